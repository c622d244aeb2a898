// Links for the hostile-tree tests on Windows: a junction, made with
// FSCTL_SET_REPARSE_POINT as "mklink /J" does. Wine 8 makes none of them
// ("mklink /J" fails, CreateSymbolicLinkW reports success and makes nothing,
// FSCTL_SET_REPARSE_POINT answers ERROR_NOT_SUPPORTED); the one folder link
// it shows to programs is a Unix symbolic link, reported as a folder with
// FILE_ATTRIBUTE_REPARSE_POINT. Under Wine the test makes that one, with the
// system's ln, which Wine starts like any program.
#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <string>
#include <vector>

#include "patch/tests/TreeFixture.h"

namespace patch_test {
namespace {

bool UnderWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// The layout of a mount point's reparse data (ntifs.h's
// REPARSE_DATA_BUFFER, MountPointReparseBuffer).
struct MountPoint {
  DWORD tag;
  WORD dataLength;
  WORD reserved;
  WORD substituteOffset, substituteLength, printOffset, printLength;
  WCHAR names[1024];
};

bool Junction(const fs::path& link, const fs::path& target) {
  const std::wstring substitute = L"\\??\\" + fs::absolute(target).wstring();
  const std::wstring print = fs::absolute(target).wstring();
  if ((substitute.size() + print.size() + 2) * sizeof(WCHAR) > sizeof(MountPoint::names)) return false;
  if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
  HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    RemoveDirectoryW(link.c_str());
    return false;
  }
  MountPoint m = {};
  m.tag = IO_REPARSE_TAG_MOUNT_POINT;
  m.substituteLength = static_cast<WORD>(substitute.size() * sizeof(WCHAR));
  m.printOffset = static_cast<WORD>(m.substituteLength + sizeof(WCHAR));
  m.printLength = static_cast<WORD>(print.size() * sizeof(WCHAR));
  std::memcpy(m.names, substitute.c_str(), m.substituteLength);
  std::memcpy(reinterpret_cast<char*>(m.names) + m.printOffset, print.c_str(), m.printLength);
  m.dataLength = static_cast<WORD>(8 + m.printOffset + m.printLength + sizeof(WCHAR));
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, &m, 8 + m.dataLength, nullptr, 0, &returned, nullptr);
  CloseHandle(h);
  if (!ok) RemoveDirectoryW(link.c_str());
  return ok;
}

// Wine's Unix name of a Windows path (kernel32's wine_get_unix_file_name).
std::string UnixName(const fs::path& p) {
  using Convert = char*(CDECL*)(LPCWSTR);
  auto convert = reinterpret_cast<Convert>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (convert == nullptr) return "";
  char* name = convert(fs::absolute(p).c_str());
  if (name == nullptr) return "";
  std::string s = name;
  HeapFree(GetProcessHeap(), 0, name);
  return s;
}

bool UnixSymlink(const fs::path& link, const fs::path& target) {
  const std::string from = UnixName(target), to = UnixName(link.parent_path());
  if (from.empty() || to.empty()) return false;
  std::string line = "/bin/ln -s \"" + from + "\" \"" + to + "/" + link.filename().string() + "\"";
  std::vector<wchar_t> command(line.begin(), line.end());
  command.push_back(L'\0');
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
    return false;
  WaitForSingleObject(process.hProcess, 30000);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  // Wine may report the end of a Unix program before it is done.
  for (int i = 0; i < 100; ++i, Sleep(50))
    if (GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  return false;
}

}  // namespace

void MakeFolderLink(const fs::path& link, const fs::path& target) {
  ASSERT_TRUE(Junction(link, target) || (UnderWine() && UnixSymlink(link, target)))
      << "no link to a folder could be made at " << link;
  WriteFile(link / "probe", "through the link");
  EXPECT_EQ(ReadFile(target / "probe"), "through the link");
  fs::remove(target / "probe");
}

bool MakeFileLink(const fs::path&, const fs::path&) { return false; }

}  // namespace patch_test
