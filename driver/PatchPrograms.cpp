/*
 * Starts a patch program, checking it first against the keys in the patch key list.
 * StartPatchProgram loads that list on every call; when it is absent, the program is started
 * unchecked. Otherwise it refuses a name without an extension and opens the file with read sharing
 * only. It then verifies the signature trailer through that same handle via HandleSource and keeps
 * the handle open until CreateProcessA has returned. TraceReleaseTrust loads the list separately
 * and only traces its state.
 */
#include "driver/PatchPrograms.h"

#include <windows.h>

#include <cstring>
#include <string>

#include "platform/Trace.h"
#include "sign/Keys.h"
#include "sign/Signature.h"
#include "state/InstallationFiles.h"

namespace {

// The bytes of an open file, read through the handle that is then kept
// open while the program starts.
class HandleSource : public sign::ByteSource {
 public:
  explicit HandleSource(HANDLE file) : file_(file) {}
  bool Size(uint64_t* size) override {
    LARGE_INTEGER li;
    if (!GetFileSizeEx(file_, &li)) return false;
    *size = static_cast<uint64_t>(li.QuadPart);
    return true;
  }
  // Reads in pieces of at most 1 MiB (1u << 20), each at an explicit offset set in OVERLAPPED. A 3
  // MiB request takes three reads. A zero-byte read at the end of the file returns false, so a
  // request past the end fails rather than coming back short.
  bool ReadAt(uint64_t offset, void* buffer, size_t length) override {
    char* out = static_cast<char*>(buffer);
    while (length > 0) {
      OVERLAPPED at = {};
      at.Offset = static_cast<DWORD>(offset);
      at.OffsetHigh = static_cast<DWORD>(offset >> 32);
      const DWORD want = length > (1u << 20) ? (1u << 20) : static_cast<DWORD>(length);
      DWORD got = 0;
      if (!ReadFile(file_, out, want, &got, &at) || got == 0) return false;
      out += got;
      offset += got;
      length -= got;
    }
    return true;
  }

 private:
  HANDLE file_;
};

// Fails the build for any target where STARTUPINFOA is not 68 bytes.
static_assert(sizeof(STARTUPINFOA) == 68, "the start-up record of a 32-bit program");

// No command line and no inherited handles. Both returned handles are closed at once, so the
// patcher neither waits for the process nor tracks it.
bool CreatePatchProcess(const char* fileName) {
  STARTUPINFOA startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  if (!CreateProcessA(fileName, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
    return false;
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

}  // namespace

ProgramStart StartPatchProgram(const char* fileName) {
  sign::KeyRing keys;
  std::string detail;
  // Only kAbsent skips the check; a kUnreadable list still goes through verification with whatever
  // keys were loaded.
  const sign::KeyListState list = sign::LoadKeyList(kPatchKeysFileName, &keys, &detail);
  if (list == sign::KeyListState::kAbsent)
    return CreatePatchProcess(fileName) ? ProgramStart::kStarted : ProgramStart::kNotStarted;

  // Windows adds ".exe" to a name without an extension: the program started
  // would not be the file checked.
  if (std::strchr(fileName, '.') == nullptr) {
    platform::TraceF("Patch program %s not started: no extension\r\n", fileName);
    return ProgramStart::kRefused;
  }
  // Kept open without write or delete sharing from the check until the
  // process exists, so that nobody can swap the file in between.
  HANDLE file = CreateFileA(fileName, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  // A file that cannot be opened counts as not started rather than refused.
  if (file == INVALID_HANDLE_VALUE) return ProgramStart::kNotStarted;
  HandleSource source(file);
  const sign::Verdict verdict = sign::VerifyTrailer(source, keys);
  // Any verdict but kValid refuses the start. The trace names the verdict and adds the key list's
  // detail text when there is one.
  if (verdict != sign::Verdict::kValid) {
    platform::TraceF("Patch program %s not started: %s (%s%s%s)\r\n", fileName, sign::VerdictName(verdict),
                     kPatchKeysFileName, detail.empty() ? "" : ": ", detail.c_str());
    CloseHandle(file);
    return ProgramStart::kRefused;
  }
  const bool started = CreatePatchProcess(fileName);
  CloseHandle(file);
  return started ? ProgramStart::kStarted : ProgramStart::kNotStarted;
}

// Loads the list on its own; since StartPatchProgram reloads it on each call, the state traced
// here is the state at start only.
void TraceReleaseTrust() {
  sign::KeyRing keys;
  std::string detail;
  switch (sign::LoadKeyList(kPatchKeysFileName, &keys, &detail)) {
    case sign::KeyListState::kAbsent:
      platform::Trace("unsigned releases accepted\r\n");
      break;
    case sign::KeyListState::kLoaded:
      platform::TraceF("%s: %u keys; only releases signed by one of them are accepted%s%s\r\n", kPatchKeysFileName,
                       static_cast<unsigned>(keys.Size()), detail.empty() ? "" : "; ", detail.c_str());
      break;
    case sign::KeyListState::kUnreadable:
      platform::TraceF("%s unreadable, nothing is accepted: %s\r\n", kPatchKeysFileName, detail.c_str());
      break;
  }
}
