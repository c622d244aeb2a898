// The patcher refuses to run beside another patcher or the running game: it
// exits with code 0 before it opens any file or key.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Adds the drive Z: and turns slashes into backslashes, so "/a/b.exe" becomes "Z:\a\b.exe".
std::string WindowsPath(std::string unixPath) {
  for (char& c : unixPath)
    if (c == '/') c = '\\';
  return "Z:" + unixPath;
}

DWORD RunPatcher(const std::string& workDir) {
  std::string exe = WindowsPath(Z3K_PATCH_EXE);
  // CreateProcessA takes the command line as a non-const buffer, and the quotes keep a path with
  // spaces as one argument.
  std::string commandLine = "\"" + exe + "\"";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(exe.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, workDir.c_str(),
                      &si, &pi))
    return 0xDEADu;
  // 0xDEAD (launch failed) and 0xBEEF (no exit within 20 seconds) are both nonzero, so either one
  // fails the check for exit code 0.
  DWORD code = 0xBEEFu;
  if (WaitForSingleObject(pi.hProcess, 20000) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
  else TerminateProcess(pi.hProcess, 0xBEEF);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code;
}

bool SettingsKeyExists() {
  HKEY key;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Oltrix\\Z3K", 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

TEST(StartupRefusal, ExitsZeroBesideAnotherPatcherOrTheGame) {
  char tempDir[MAX_PATH];
  GetTempPathA(MAX_PATH, tempDir);
  // A window of either class stands for another patcher or the running game, and each class gets
  // its own round.
  for (const char* className : {"RuridOVClass", "AppClass"}) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = className;
    ASSERT_NE(RegisterClassA(&wc), 0) << className;
    HWND w = CreateWindowExA(0, className, "any title", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                             wc.hInstance, nullptr);
    ASSERT_NE(w, nullptr) << className;
    // Deleting the key first lets the check below show that the patcher created no key.
    RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Oltrix\\Z3K");

    EXPECT_EQ(RunPatcher(tempDir), 0u) << className;
    EXPECT_FALSE(SettingsKeyExists()) << className << ": the key was touched";

    DestroyWindow(w);
    UnregisterClassA(className, wc.hInstance);
  }
}

}  // namespace
