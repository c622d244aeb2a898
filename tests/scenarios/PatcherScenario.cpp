/*
 * Sets up each scenario and then runs the patcher in it. MakeInstallDir writes a scratch directory
 * of text files, and ResetSettings replaces the per-user registry key that ReadSetting and
 * ReadNumberSetting check afterwards. Patcher then starts the executable with that directory as
 * its working directory. While a test waits in Finish or WaitForDialog, both poll about every 50
 * ms and let AnswerErrorBox press OK in any visible error box, recording its text and tick count
 * in order. The launching script's environment variables supply the patch server's port and log
 * path, and WindowsPath maps their Unix paths onto the Z: drive.
 */
#include "tests/scenarios/PatcherScenario.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tests/harness/ui-driver/UiDriver.h"

namespace scenario {

const char kMessage51[] = "No patch server answers (51).";
const char kMessage82[] = "Choose the server nearest to you (82).";

namespace {
const char kSettingsPath[] = "Software\\Oltrix\\Z3K";
}  // namespace

// An unset variable reads as the empty string, which PatchdPort then turns into port 0 through
// atoi.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Only slashes are turned round, so "/tmp/patchd.log" becomes "Z:\tmp\patchd.log".
std::string WindowsPath(std::string unixPath) {
  for (char& c : unixPath)
    if (c == '/') c = '\\';
  return "Z:" + unixPath;
}

// A missing or non-numeric variable gives 0, the value the fixtures' SetUp asserts against.
uint16_t PatchdPort() { return static_cast<uint16_t>(std::atoi(Env("Z3K_PATCHD_PORT").c_str())); }

std::string PatchdAddress() { return "127.0.0.1:" + std::to_string(PatchdPort()); }

// Rereads the whole file on each call, so counting in reads taken before and after a run measures
// that run alone; a missing log gives an empty string.
std::string PatchdLog() {
  std::ifstream in(WindowsPath(Env("Z3K_PATCHD_LOG")), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Each search restarts one character past the last hit, so overlapping occurrences all count:
  // "aaa" holds "aa" twice.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Six CRLF-ended lines: the name, the address, a fixed third line, the description, the web-button
// caption and a loopback URL ending in the name.
std::string Record(const std::string& name, const std::string& address) {
  return name + "\r\n" + address + "\r\nextra\r\nAbout " + name + "\r\nVisit " + name + "\r\nhttp://127.0.0.1/" +
         name + "\r\n";
}

std::string MakeInstallDir(const std::string& name, const std::string& serverList) {
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  // The directory is named after name under the temp path, and any earlier copy is removed first
  // so a rerun starts from nothing. Its output is discarded, so an absent directory is not an
  // error.
  const std::string dir = std::string(temp) + "z3k-scenario-" + name;
  std::system(("cmd /c rmdir /s /q \"" + dir + "\" >nul 2>nul").c_str());
  CreateDirectoryA(dir.c_str(), nullptr);
  std::ofstream language(dir + "\\Language.Txt", std::ios::binary);
  for (int i = 1; i <= 200; ++i)
    language << (i == 51 ? kMessage51 : i == 82 ? kMessage82 : "message " + std::to_string(i)) << "\r\n";
  std::ofstream(dir + "\\Version.Txt", std::ios::binary) << "57\r\n";
  std::ofstream(dir + "\\ServerList.Txt", std::ios::binary) << serverList;
  std::ofstream(dir + "\\Security.Chk", std::ios::binary) << "END\r\n";
  return dir;
}

void ResetSettings(const std::map<std::string, std::string>& texts, const std::map<std::string, DWORD>& numbers) {
  // The whole key is deleted first so no value from an earlier test survives into this one.
  RegDeleteTreeA(HKEY_CURRENT_USER, kSettingsPath);
  HKEY key;
  // On failure ASSERT_EQ returns from this function, leaving the key absent and no value written.
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kSettingsPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  for (const auto& t : texts)
    RegSetValueExA(key, t.first.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(t.second.c_str()),
                   static_cast<DWORD>(t.second.size() + 1));
  for (const auto& n : numbers)
    RegSetValueExA(key, n.first.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n.second), sizeof n.second);
  RegCloseKey(key);
}

std::string ReadSetting(const char* name) {
  char value[1024] = "";
  DWORD size = sizeof value;
  // Values of another type, and texts too long for the buffer, fail here and read as "<missing>"
  // just like absent ones.
  if (RegGetValueA(HKEY_CURRENT_USER, kSettingsPath, name, RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
    return "<missing>";
  return value;
}

DWORD ReadNumberSetting(const char* name, DWORD absent) {
  DWORD value = 0;
  DWORD size = sizeof value;
  if (RegGetValueA(HKEY_CURRENT_USER, kSettingsPath, name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS)
    return absent;
  return value;
}

Patcher::Patcher(const std::string& dir, const std::string& arguments) {
  const std::string exe = WindowsPath(Z3K_PATCH_EXE);
  // The quoted executable path comes first and the arguments follow after one space;
  // CreateProcessA may write into the command line, so it gets a mutable buffer.
  std::string commandLine = "\"" + exe + "\"" + (arguments.empty() ? "" : " " + arguments);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(exe.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, dir.c_str(), &si, &pi)) {
    ADD_FAILURE() << "cannot start " << exe;
    // process_ stays null, so Started is false and Finish returns 0xDEAD.
    return;
  }
  // Only the process handle is kept; the thread handle is not needed and is closed at once.
  CloseHandle(pi.hThread);
  process_ = pi.hProcess;
}

Patcher::~Patcher() {
  if (process_ == nullptr) return;
  // A patcher still running when the test ends is terminated, so the next scenario starts without
  // it.
  if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
    TerminateProcess(process_, 0xBEEF);
    WaitForSingleObject(process_, 5000);
  }
  CloseHandle(process_);
}

bool Patcher::AnswerErrorBox() {
  // One box is handled per call; further boxes are taken on later polls.
  HWND box = uidriver::FindVisibleWindow(uidriver::kDialogClass, "Error Message");
  if (box == nullptr) return false;
  std::string text;
  uidriver::ReadText(box, uidriver::kMessageBoxText, &text);
  errorBoxes_.push_back(text);
  errorBoxTimes_.push_back(GetTickCount());
  uidriver::PressOk(box, 5000);
  return true;
}

DWORD Patcher::Finish(DWORD timeoutMs) {
  if (process_ == nullptr) return 0xDEAD;
  const DWORD start = GetTickCount();
  // Between 50 ms waits an error box is answered, so texts and times are recorded in the order the
  // boxes appear.
  while (WaitForSingleObject(process_, 50) == WAIT_TIMEOUT) {
    if (GetTickCount() - start > timeoutMs) {
      ADD_FAILURE() << "the patcher did not end within " << timeoutMs << " ms";
      // After a timeout the returned code is whatever the terminated process reports.
      TerminateProcess(process_, 0xBEEF);
      WaitForSingleObject(process_, 5000);
      break;
    }
    AnswerErrorBox();
  }
  DWORD code = 0xDEAD;
  GetExitCodeProcess(process_, &code);
  return code;
}

HWND Patcher::WaitForDialog(const char* caption, DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  while (GetTickCount() - start < timeoutMs) {
    if (HWND dialog = uidriver::FindVisibleWindow(uidriver::kDialogClass, caption)) return dialog;
    // Returns null as soon as the process has ended, so a test does not wait the full timeout on a
    // patcher that already exited.
    if (process_ == nullptr || WaitForSingleObject(process_, 0) != WAIT_TIMEOUT) return nullptr;
    AnswerErrorBox();
    Sleep(50);
  }
  return nullptr;
}

}  // namespace scenario
