// The patch phase: roll-back passes over local patch files when the server
// is behind, or download steps (connect, download on the download thread,
// apply, record the version) until the installation reaches the server's
// version. Main thread.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "download/DownloadProtocol.h"
#include "download/DownloadThread.h"
#include "download/TcpLink.h"
#include "driver/PatchPrograms.h"
#include "driver/RegKeyHandler.h"
#include "driver/RunSteps.h"
#include "driver/SettingsNames.h"
#include "net/VersionConversation.h"
#include "patch/Apply.h"
#include "patch/PatchLibrary.h"
#include "patch/WorkFolder.h"
#include "platform/Trace.h"
#include "state/DownloadServerQueue.h"
#include "state/ExitCode.h"
#include "state/InstallationFiles.h"
#include "state/RunState.h"
#include "ui/MessageBoxes.h"
#include "ui/MessageNumbers.h"
#include "ui/MessageTable.h"
#include "ui/ProgressDialogs.h"
#include "ui/SafeFormat.h"

namespace {

constexpr uint16_t kDefaultProxyPort = 11679;
constexpr int kMaxServerSwitches = 10;
// Roll-back passes in one run. The loop stops there, and a run that stops
// there still behind the server ends with the patch-system error.
constexpr int kRollBackBound = 50;
// A downloaded patch that the library rejects is deleted and fetched again;
// the same step rejected this many times in one run ends the run with the
// patch-system error instead of downloading it for ever.
constexpr int kRejectionsPerStep = 2;
// The patch library's result when the library itself cannot be loaded.
constexpr int kNoPatchLibrary = -1;
// The library's result for a patch not signed by a listed key, also given to
// an executable patch that is refused for its signature.
constexpr int kUntrustedResult = static_cast<int>(patch::ApplyResult::kUntrusted);
constexpr char kPatchSystemError[] =
    "An Error occured with the patch system, please close everything and run Z3K.EXE again.";

int ServerSwitches = 0;

DownloadServerEntry RememberedServer;  // where the first (or last switched) connection went

// The patch library's entry, exported by ordinal 1. Loaded when first needed,
// so that a missing library fails the application instead of the program's
// start.
using PatchEntry = int(WINAPI*)(const char* commandLine, void* reserved, int flags);

PatchEntry LoadPatchEntry() {
  static PatchEntry entry = [] {
    HMODULE library = LoadLibraryA(kPatchLibraryFileName);
    if (library == nullptr) {
      platform::Trace("PATCHW32.dll cannot be loaded\r\n");
      return PatchEntry(nullptr);
    }
    return reinterpret_cast<PatchEntry>(reinterpret_cast<void*>(GetProcAddress(library, MAKEINTRESOURCEA(1))));
  }();
  return entry;
}

// Applies a patch file through the library, a second time when the first
// call fails. Returns 0 when one of them applied it, else the second call's
// result (kNoPatchLibrary when the library cannot be loaded).
int ApplyPatchFile(const char* fileName) {
  PatchEntry entry = LoadPatchEntry();
  if (entry == nullptr) return kNoPatchLibrary;
  const std::string commandLine = patch::MakeCommandLine(fileName);
  int result = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    result = entry(commandLine.c_str(), nullptr, 1);
    if (result == 0) return 0;
    platform::TraceF("PATCHW32 call %d on %s: result %d\r\n", attempt + 1, fileName, result);
  }
  return result;
}

void RecordVersion(uint32_t version) { SettingsKey.WriteProfileInt(kVersionValue, version); }

[[noreturn]] void FailPatchSystem() {
  ShowErrorMessage(kPatchSystemError);
  EndRun(ExitCode::kPatchSystemError);
}

// Times each step (installed version, offered version) was rejected in this run.
std::map<std::pair<uint32_t, uint32_t>, int> RejectedSteps;

// A step went in: an earlier failure no longer describes the installation.
void ClearLastPatchError() {
  if (SettingsKey.GetProfileStringA(kLastPatchErrorValue, "", nullptr)[0] != '\0')
    SettingsKey.WriteProfileStringA(kLastPatchErrorValue, "");
}

// The downloaded file could not be applied: it is deleted, so that the next
// step fetches it again from the start, and the reason is recorded. The
// second rejection of the same step in this run ends the run: fetching the
// same file again would only fail again.
void RejectDownloadedPatch(const char* fileName, int result) {
  const uint32_t from = RecordedVersion, to = HandOver.OfferedVersion;
  char why[64];
  std::snprintf(why, sizeof why, "%u>%u result %d", static_cast<unsigned>(from), static_cast<unsigned>(to), result);
  SettingsKey.WriteProfileStringA(kLastPatchErrorValue, why);
  CurrentVersion = from;
  DeleteFileA(fileName);
  const int rejections = ++RejectedSteps[{from, to}];
  platform::TraceF("Patch %s not applied (step %s), rejection %d of %d\r\n", fileName, why, rejections,
                   kRejectionsPerStep);
  if (rejections < kRejectionsPerStep) return;
  EndPatchingProgress();
  FailPatchSystem();
}

[[noreturn]] void FailNoServer() {
  EndSearchProgress();
  ShowErrorMessageNumber(kDownloadFailedMessage);
  MessageTable::Close();
  EndRun(ExitCode::kNoDownloadServer);
}

// Waits, handling the messages of this thread (a box that the download
// thread raises is owned by the main window and needs them).
void PumpFor(DWORD ms) {
  const DWORD start = GetTickCount();
  for (;;) {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
    const DWORD elapsed = GetTickCount() - start;
    if (elapsed >= ms) return;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, ms - elapsed, QS_ALLINPUT);
  }
}

// "host[:port]" with the proxy's default port; an unusable text gives no
// host, and the connection to it fails.
DownloadServerEntry ProxyEndpoint() {
  DownloadServerEntry proxy;
  if (!SplitServerAddress(ProxyAddress, &proxy.Host, &proxy.Port, kDefaultProxyPort)) {
    proxy.Host.clear();
    proxy.Port = 0;
  }
  return proxy;
}

int ConnectLink(const DownloadServerEntry& to) {
  PatchLink.SetHost(to.Host.c_str());
  PatchLink.SetPort(to.Port);
  PatchLink.SetSocketType(1);
  PatchLink.SetWaitMode(1, 1);
  return PatchLink.Connect();
}

// Takes servers from the queue until one accepts the connection. Entries not
// tried stay queued for a later switch; the queue's lock is held throughout.
bool ConnectToQueuedServer(const DownloadServerLock& hold, bool viaProxy, bool traceEntries) {
  while (std::unique_ptr<DownloadServerEntry> entry = DownloadServerQueue.PopFront(hold)) {
    DownloadServerEntry target = *entry;
    if (viaProxy) {
      platform::Trace("LOGGIN ON PROXY!");
      platform::Trace("Trying to connect on server ");
      platform::Trace(ProxyAddress);
      platform::Trace("\r\n");
      target = ProxyEndpoint();
    } else if (traceEntries) {
      platform::TraceF("%s : %u\r\n", entry->Host.c_str(), static_cast<unsigned>(entry->Port));
    } else {
      platform::Trace("Trying to connect on server ");
      platform::Trace(entry->Host.c_str());
      platform::Trace("\r\n");
    }
    if (ConnectLink(target) != 0) {
      RememberedServer = target;
      return true;
    }
  }
  return false;
}

void SwitchServer() {
  platform::Trace("Trying to find another Server\r\n");
  PatchLink.Close();
  platform::Trace("Step 1\r\n");
  HandOver.PhaseDone = 0;
  bool connected;
  {
    DownloadServerLock hold(DownloadServerQueue);
    connected = ConnectToQueuedServer(hold, false, true);
  }
  platform::Trace("Step 2\r\n");
  if (!connected || ServerSwitches > kMaxServerSwitches) FailNoServer();
  platform::Trace("Step 3\r\n");
  HandOver.PhaseDone = 0;
  HandOver.ServerReady = 0;
  HandOver.ServerRefused = 0;
  ++ServerSwitches;
}

void WaitForDownloadThreadToLeave() {
  while (HandOver.DownloadRunning != 0) PumpFor(10);
}

void StartDownloadThread() {
  WaitForDownloadThreadToLeave();
  uintptr_t thread = _beginthreadex(nullptr, 0, DownloadThread, nullptr, 0, nullptr);
  if (thread != 0) CloseHandle(reinterpret_cast<HANDLE>(thread));
}

// Applies the downloaded file by the last letter of its name.
void ApplyDownloadedFile() {
  char name[MAX_PATH];
  if (!CopyPatchFileName(name, sizeof name) || name[0] == '\0') return;
  switch (download::KindOfOfferedFile(name)) {
    case download::OfferedFileKind::kVersionOnly:
      RecordVersion(HandOver.OfferedVersion);
      RecordedVersion = CurrentVersion.load();
      Sleep(1000);
      return;
    case download::OfferedFileKind::kExecutablePatch:
      switch (StartPatchProgram(name)) {
        case ProgramStart::kStarted:
          RecordVersion(CurrentVersion);
          EndRun(ExitCode::kHandedOver);
        case ProgramStart::kRefused:
          // Not signed by a listed key: never started, handled like a patch
          // the library rejects (the signature result of the library).
          RejectDownloadedPatch(name, kUntrustedResult);
          return;
        case ProgramStart::kNotStarted:
          return;  // nothing recorded; the step counts as done
      }
      return;
    case download::OfferedFileKind::kLibraryPatch: {
      const int result = ApplyPatchFile(name);
      if (result != 0) {
        RejectDownloadedPatch(name, result);
        return;
      }
      RecordVersion(HandOver.OfferedVersion);
      RecordedVersion = CurrentVersion.load();
      ClearLastPatchError();
      return;
    }
  }
}

void SendVersionRequest() {
  const std::vector<uint8_t> request = download::EncodeNumber(RecordedVersion);
  SendOnPatchLink(request.data(), static_cast<int>(request.size()));
}

}  // namespace

void FinishEarlierPatch() {
  std::string detail;
  const patch::ApplyResult result = patch::FinishEarlierApplication(".", &detail);
  if (result != patch::ApplyResult::kApplied)
    platform::TraceF("Earlier patch not finished (result %d: %s); the next one finishes it\r\n",
                     static_cast<int>(result), detail.c_str());
}

int RunRollBack() {
  int passes = 0;
  while (ServerVersion < CurrentVersion && passes < kRollBackBound) {
    const uint32_t to = --CurrentVersion;
    ++passes;
    char name[64];
    std::snprintf(name, sizeof name, "%dto%d.exe", static_cast<int>(to + 1), static_cast<int>(to));
    StartPatchingProgress(to + 1, to);
    // A roll-back program that is not signed by a listed key is not started;
    // the roll-back patch (which the library checks) is tried instead.
    if (StartPatchProgram(name) == ProgramStart::kStarted) {
      RecordVersion(to);
      EndRun(ExitCode::kHandedOver);
    }
    std::snprintf(name, sizeof name, "%dto%d.rtp", static_cast<int>(to + 1), static_cast<int>(to));
    if (ApplyPatchFile(name) != 0) {
      char format[MessageTable::kBufferSize];
      char text[MessageTable::kBufferSize];
      MessageTable::GetCopy(kRollBackFailedMessage, format, sizeof format);
      FormatChecked(text, sizeof text, format, "d", static_cast<int>(ServerVersion.load()));
      EndSearchProgress();
      ShowErrorMessage(text);
      MessageTable::Close();
      EndRun(ExitCode::kCancelled);
    }
    RecordVersion(to);
    EndPatchingProgress();
  }
  if (ServerVersion < CurrentVersion) FailPatchSystem();
  return 1;
}

int RunDownloadAndApply() {
  platform::Trace("Passer le Serveur!");
  HandOver.PhaseDone = 0;
  bool connected;
  {
    DownloadServerLock hold(DownloadServerQueue);
    connected = ConnectToQueuedServer(hold, UseProxy != 0, false);
  }
  if (!connected) {
    platform::Trace("No Server in list\r\n");
    FailNoServer();
  }

  int stepsDone = 0;
  for (;;) {
    HandOver.PhaseDone = 0;
    if (stepsDone != 0) {
      PatchLink.Close();
      ConnectLink(RememberedServer);  // a failure shows at the first read
    }
    HandOver.FileComplete = 0;
    HandOver.ReceiveState = AwaitingHeader;
    EndSearchProgress();
    StartDownloadThread();
    // The thread ends without the ready byte only after a refusal of
    // another reason: treated like a refusal.
    while (HandOver.ServerReady == 0 && !(HandOver.PhaseDone != 0 && HandOver.DownloadRunning == 0)) PumpFor(100);
    if (HandOver.ServerRefused != 0 || HandOver.ServerReady == 0) {
      SwitchServer();
    } else {
      SendVersionRequest();
      RunDownloadDialog();
      if (HandOver.FileComplete == 0) return 1;
      StartPatchingProgress(RecordedVersion, HandOver.OfferedVersion);
      ApplyDownloadedFile();
      EndPatchingProgress();
      ++stepsDone;
      HandOver.ServerReady = 0;
      HandOver.ServerRefused = 0;
    }
    if (!(CurrentVersion < ServerVersion)) return 1;
  }
}
