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
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/scenarios/PatcherScenario.h"

namespace {

using namespace scenario;

struct PatcherRun {
  DWORD exitCode = 0xDEAD;
  std::vector<std::string> errorBoxes;  // texts of the "Error Message" boxes, in order
  std::vector<DWORD> errorBoxTimes;     // GetTickCount when each appeared
};

// Runs the patcher with the dialog-suppressing token in dir, pressing OK in
// every "Error Message" box.
PatcherRun RunPatcher(const std::string& dir, DWORD timeoutMs) {
  Patcher patcher(dir, "Vediv Orir");
  PatcherRun run;
  run.exitCode = patcher.Finish(timeoutMs);
  run.errorBoxes = patcher.ErrorBoxes();
  run.errorBoxTimes = patcher.ErrorBoxTimes();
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
  const std::string patchd = PatchdAddress();
  struct Case {
    const char* label;
    std::string serverList;
    std::map<std::string, std::string> stored;
    std::string expectedAddress;  // "Z3KServerIP2" afterwards
  };
  const Case cases[] = {
      {"a listed name, drawn from the list", Record("Zarkhold Test", patchd), {}, patchd},
      {"a typed address, stored", Record("Elsewhere", "127.0.0.1:9"), {{"Z3KServerIP", patchd}}, patchd},
  };
  TcpSentinel download(static_cast<uint16_t>(std::atoi(Env("Z3K_DL_PORT").c_str())));
  ASSERT_TRUE(download.Bound());
  for (const Case& c : cases) {
    const size_t answeredBefore = Count(PatchdLog(), "result=answered version=57");
    ResetSettings(c.stored, {});
    const std::string dir = MakeInstallDir("uptodate", c.serverList);
    const PatcherRun run = RunPatcher(dir, 30000);
    EXPECT_EQ(run.exitCode, 232u) << c.label;
    EXPECT_TRUE(run.errorBoxes.empty()) << c.label << ": " << run.errorBoxes.size() << " boxes";
    EXPECT_EQ(ReadSetting("Z3KServerIP2"), c.expectedAddress) << c.label;
    EXPECT_EQ(Count(PatchdLog(), "result=answered version=57"), answeredBefore + 1) << c.label << "\n" << PatchdLog();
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
      // The dialog is suppressed, yet a stored list name is looked up in the
      // list: its listed address is the one used.
      {"a stored list name, looked up in the list", Record("Zarkhold Test", ":"),
       {{"Z3KServerIP", "Zarkhold Test"}}, ":"},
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
