// The patcher's start-up through the patch-server conversation and the
// dispatch, end to end under Wine: the real `Z3K Patch.exe` in a scratch
// installation directory, with the dialog suppressed ("Vediv Orir"), against
// the real z3k-patchd (started natively by tests/scenarios/with-patchd,
// serving version 57 and one download server on Z3K_DL_PORT) or a silent
// UDP listener of this test. Message boxes are answered like a player does.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/ui-driver/UiDriver.h"

namespace {

const char kMessage51[] = "No patch server answers (51).";
const char kSettingsPath[] = "Software\\Oltrix\\Z3K";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string WindowsPath(std::string unixPath) {
  for (char& c : unixPath)
    if (c == '/') c = '\\';
  return "Z:" + unixPath;
}

uint16_t PatchdPort() { return static_cast<uint16_t>(std::atoi(Env("Z3K_PATCHD_PORT").c_str())); }

std::string PatchdLog() {
  std::ifstream in(WindowsPath(Env("Z3K_PATCHD_LOG")), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string Record(const std::string& name, const std::string& address) {
  return name + "\r\n" + address + "\r\nextra\r\nAbout " + name + "\r\nVisit\r\nhttp://example.invalid/\r\n";
}

// A scratch installation: messages, installed version, server list and an
// installation list with nothing to check.
std::string MakeInstallDir(const std::string& name, const std::string& serverList) {
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  const std::string dir = std::string(temp) + "z3k-conv-" + name;
  std::system(("cmd /c rmdir /s /q \"" + dir + "\" >nul 2>nul").c_str());
  CreateDirectoryA(dir.c_str(), nullptr);
  std::ofstream language(dir + "\\Language.Txt", std::ios::binary);
  for (int i = 1; i <= 200; ++i) language << (i == 51 ? kMessage51 : "message " + std::to_string(i)) << "\r\n";
  std::ofstream(dir + "\\Version.Txt", std::ios::binary) << "57\r\n";
  std::ofstream(dir + "\\ServerList.Txt", std::ios::binary) << serverList;
  std::ofstream(dir + "\\Security.Chk", std::ios::binary) << "END\r\n";
  return dir;
}

// The settings key as a returning player has it: only the values given.
void ResetSettings(const std::map<std::string, std::string>& texts, const std::map<std::string, DWORD>& numbers) {
  RegDeleteTreeA(HKEY_CURRENT_USER, kSettingsPath);
  HKEY key;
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
  if (RegGetValueA(HKEY_CURRENT_USER, kSettingsPath, name, RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
    return "<missing>";
  return value;
}

struct PatcherRun {
  DWORD exitCode = 0xDEAD;
  std::vector<std::string> errorBoxes;  // texts of the "Error Message" boxes, in order
  std::vector<DWORD> errorBoxTimes;     // GetTickCount when each appeared
};

// Runs the patcher with the dialog-suppressing token in dir, pressing OK in
// every "Error Message" box.
PatcherRun RunPatcher(const std::string& dir, DWORD timeoutMs) {
  PatcherRun run;
  const std::string exe = WindowsPath(Z3K_PATCH_EXE);
  std::string commandLine = "\"" + exe + "\" Vediv Orir";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(exe.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, dir.c_str(), &si, &pi)) {
    ADD_FAILURE() << "cannot start " << exe;
    return run;
  }
  const DWORD start = GetTickCount();
  while (WaitForSingleObject(pi.hProcess, 50) == WAIT_TIMEOUT) {
    if (GetTickCount() - start > timeoutMs) {
      ADD_FAILURE() << "the patcher did not end within " << timeoutMs << " ms";
      TerminateProcess(pi.hProcess, 0xBEEF);
      WaitForSingleObject(pi.hProcess, 5000);
      break;
    }
    if (HWND box = uidriver::FindVisibleWindow(uidriver::kDialogClass, "Error Message")) {
      std::string text;
      uidriver::ReadText(box, uidriver::kMessageBoxText, &text);
      run.errorBoxes.push_back(text);
      run.errorBoxTimes.push_back(GetTickCount());
      uidriver::PressOk(box, 5000);
    }
  }
  GetExitCodeProcess(pi.hProcess, &run.exitCode);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return run;
}

class WinsockUse {
 public:
  WinsockUse() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~WinsockUse() { WSACleanup(); }
};

// The download server's port, held by a listener that only notices
// connection attempts.
class TcpSentinel {
 public:
  explicit TcpSentinel(uint16_t port) {
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(socket_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(socket_, 8) == 0;
  }
  ~TcpSentinel() { closesocket(socket_); }
  bool Bound() const { return bound_; }
  bool ConnectionAttempted() const {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket_, &readable);
    timeval none{0, 0};
    return ::select(0, &readable, nullptr, nullptr, &none) > 0;
  }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  bool bound_ = false;
};

// A patch server that never answers: records when each datagram sequence
// number first arrives (resends of a request carry the same number).
class SilentServer {
 public:
  SilentServer() {
    socket_ = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(socket_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    int length = sizeof sa;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&sa), &length);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~SilentServer() {
    running_ = false;
    thread_.join();
    closesocket(socket_);
  }
  uint16_t Port() const { return port_; }
  // Arrival times (GetTickCount) of each distinct request, in order.
  std::vector<DWORD> Requests() const {
    std::lock_guard<std::mutex> hold(lock_);
    return firstSeen_;
  }

 private:
  void Run() {
    char buffer[2048];
    while (running_) {
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(socket_, &readable);
      timeval slice{0, 50000};
      if (::select(0, &readable, nullptr, nullptr, &slice) <= 0) continue;
      const int n = ::recv(socket_, buffer, sizeof buffer, 0);
      // 12-byte header + 4-byte scrambling header + 2-byte ID: a request.
      if (n != 18) continue;
      uint32_t sequence = 0;
      for (int i = 0; i < 4; ++i) sequence |= static_cast<uint32_t>(static_cast<uint8_t>(buffer[4 + i])) << (8 * i);
      std::lock_guard<std::mutex> hold(lock_);
      if (sequences_.emplace(sequence, 0).second) firstSeen_.push_back(GetTickCount());
    }
  }

  SOCKET socket_ = INVALID_SOCKET;
  uint16_t port_ = 0;
  std::atomic<bool> running_{true};
  std::thread thread_;
  mutable std::mutex lock_;
  std::map<uint32_t, int> sequences_;  // guarded by lock_
  std::vector<DWORD> firstSeen_;       // guarded by lock_
};

class Conversation : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(PatchdPort(), 0) << "run through tests/scenarios/with-patchd"; }
  WinsockUse winsock_;
};

// The patch server answers with the installed version: exit 232, and the
// download server it named is never contacted.
TEST_F(Conversation, UpToDateEndsWith232WithoutTcpConnection) {
  const std::string patchd = "127.0.0.1:" + std::to_string(PatchdPort());
  struct Case {
    const char* label;
    std::string serverList;
    std::map<std::string, std::string> stored;
    std::string expectedAddress;  // "Z3KServerIP2" afterwards
  };
  const Case cases[] = {
      {"a listed name, drawn from the list", Record("Zarkhold Test", patchd), {}, patchd},
      {"a typed address, stored", Record("Elsewhere", "192.0.2.1:9"), {{"Z3KServerIP", patchd}}, patchd},
  };
  TcpSentinel download(static_cast<uint16_t>(std::atoi(Env("Z3K_DL_PORT").c_str())));
  ASSERT_TRUE(download.Bound());
  for (const Case& c : cases) {
    const size_t answeredBefore = Count(PatchdLog(), "answered version 57");
    ResetSettings(c.stored, {});
    const std::string dir = MakeInstallDir("uptodate", c.serverList);
    const PatcherRun run = RunPatcher(dir, 30000);
    EXPECT_EQ(run.exitCode, 232u) << c.label;
    EXPECT_TRUE(run.errorBoxes.empty()) << c.label << ": " << run.errorBoxes.size() << " boxes";
    EXPECT_EQ(ReadSetting("Z3KServerIP2"), c.expectedAddress) << c.label;
    EXPECT_EQ(Count(PatchdLog(), "answered version 57"), answeredBefore + 1) << c.label << "\n" << PatchdLog();
  }
  EXPECT_FALSE(download.ConnectionAttempted()) << "a TCP connection was attempted";
}

// No usable server, "Zelmar's Word" 1: message 51, then exit 234 - at once
// when the address cannot be used at all.
TEST_F(Conversation, UnusableAddressGivesMessage51Then234) {
  const std::string longHost(150, 'h');
  struct Case {
    const char* label;
    std::string serverList;
    std::map<std::string, std::string> stored;
    std::string expectedAddress;
  };
  const Case cases[] = {
      {"only a colon", "", {{"Z3KServerIP", ":"}}, ":"},
      {"empty", "", {{"Z3KServerIP", ""}}, ""},
      {"a name that does not resolve", "", {{"Z3KServerIP", "patch.invalid:11677"}}, "patch.invalid:11677"},
      // Stored names are not looked up when the dialog is suppressed: the
      // list is not read, so the name itself is taken as the address.
      {"a stored list name, list not read", Record("Zarkhold Test", "127.0.0.1:1"),
       {{"Z3KServerIP", "Zarkhold Test"}}, "Zarkhold Test"},
      {"a listed address over 99 characters", Record("Long", longHost + ":11677"), {}, longHost.substr(0, 99)},
  };
  for (const Case& c : cases) {
    ResetSettings(c.stored, {{"Zelmar's Word", 1}});
    const std::string dir = MakeInstallDir("unusable", c.serverList);
    const DWORD start = GetTickCount();
    const PatcherRun run = RunPatcher(dir, 30000);
    EXPECT_EQ(run.exitCode, 234u) << c.label;
    EXPECT_EQ(run.errorBoxes, std::vector<std::string>{kMessage51}) << c.label;
    EXPECT_LT(GetTickCount() - start, 10000u) << c.label << ": should not wait for 16 requests";
    EXPECT_EQ(ReadSetting("Z3KServerIP2"), c.expectedAddress) << c.label;
  }
}

// A server that never answers gets exactly 16 requests about a second
// apart; then message 51 and, with "Zelmar's Word" 1, exit 234.
TEST_F(Conversation, SilentServerGetsSixteenRequestsThenMessage51) {
  SilentServer silent;
  const std::string address = "127.0.0.1:" + std::to_string(silent.Port());
  ResetSettings({{"Z3KServerIP", address}}, {{"Zelmar's Word", 1}});
  const std::string dir = MakeInstallDir("silent", "");
  const PatcherRun run = RunPatcher(dir, 60000);
  EXPECT_EQ(run.exitCode, 234u);
  ASSERT_EQ(run.errorBoxes, std::vector<std::string>{kMessage51});
  Sleep(300);
  const std::vector<DWORD> requests = silent.Requests();
  ASSERT_EQ(requests.size(), 16u);
  for (size_t i = 1; i < requests.size(); ++i) {
    const DWORD gap = requests[i] - requests[i - 1];
    EXPECT_GE(gap, 900u) << "between requests " << i << " and " << i + 1;
    EXPECT_LE(gap, 1600u) << "between requests " << i << " and " << i + 1;
  }
  EXPECT_LT(run.errorBoxTimes[0] - requests.back(), 5000u) << "message 51 follows the exhausting request";
  EXPECT_EQ(ReadSetting("Z3KServerIP2"), address);
}

}  // namespace
