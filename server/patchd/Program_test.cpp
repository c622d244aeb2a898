// The real z3k-patchd program on loopback, asked by the patcher's own client
// code: directly, through a lossy relay, after a reload, and stopped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "net/DatagramHeader.h"
#include "net/KVXPacket.h"
#include "net/PatchServerClient.h"
#include "net/VersionConversation.h"
#include "net/VersionMessages.h"
#include "platform/Clock.h"
#include "platform/Udp.h"
#include "state/DownloadServerQueue.h"
#include "state/RunState.h"
#include "tests/relay/relay.h"

extern char** environ;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

template <typename Pred>
bool WaitFor(Pred pred, uint32_t ms = 5000) {
  const uint32_t start = platform::NowMs();
  while (!pred()) {
    if (platform::NowMs() - start > ms) return false;
    platform::SleepMs(10);
  }
  return true;
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One z3k-patchd process with its stderr in a file of a scratch directory.
class Patchd {
 public:
  explicit Patchd(std::vector<std::string> flags) {
    char name[] = "/tmp/patchd-test-XXXXXX";
    dir_ = mkdtemp(name);
    log_ = dir_ + "/stderr.log";
    portFile_ = dir_ + "/port";
    flags.insert(flags.begin(), {Z3K_PATCHD_EXE, "--port-file", portFile_});
    std::vector<char*> argv;
    for (std::string& f : flags) argv.push_back(&f[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Patchd() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::remove(portFile_.c_str());
    std::remove(log_.c_str());
    std::remove((dir_ + "/patchd.conf").c_str());
    rmdir(dir_.c_str());
  }

  // The bound port, once the server listens; 0 if it never does.
  uint16_t Port() {
    for (int i = 0; i < 500 && port_ == 0; ++i) {
      const std::string text = ReadFile(portFile_);
      if (!text.empty()) port_ = static_cast<uint16_t>(std::stoi(text));
      else usleep(10000);
    }
    return port_;
  }
  std::string Log() const { return ReadFile(log_); }
  const std::string& Dir() const { return dir_; }
  void Signal(int s) { kill(pid_, s); }
  // The exit status after a stop, or -1 when it did not end within ms.
  int WaitExit(uint32_t ms) {
    for (uint32_t waited = 0; waited < ms; waited += 10) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(10000);
    }
    return -1;
  }

 private:
  std::string dir_, log_, portFile_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

void ResetRunState() {
  PhaseDone = 0;
  LastTick = 0;
  ServerVersion = 0;
  DownloadServerLock hold(DownloadServerQueue);
  while (DownloadServerQueue.PopFront(hold)) {
  }
}

std::vector<std::string> TakeDownloadServers() {
  std::vector<std::string> out;
  DownloadServerLock hold(DownloadServerQueue);
  while (auto e = DownloadServerQueue.PopFront(hold)) out.push_back(e->Host + ":" + std::to_string(e->Port));
  return out;
}

// One whole conversation of the patcher with the server at address.
uint8_t Converse(const std::string& address) {
  ResetRunState();
  PatchServerClient client;
  const uint8_t start = StartConversation(client, address.c_str());
  return RunVersionRequests(client, start);
}

TEST(PatchdProgram, AnswersThePatchersConversation) {
  Patchd server({"--listen", "127.0.0.1", "--port", "0", "--version", "57", "--download", "dl.example:11678",
                 "--download", "127.0.0.3:11680"});
  const uint16_t port = server.Port();
  ASSERT_NE(port, 0) << server.Log();
  EXPECT_EQ(Converse("127.0.0.1:" + std::to_string(port)), 1);
  EXPECT_EQ(ServerVersion.load(), 57u);
  EXPECT_EQ(TakeDownloadServers(), (std::vector<std::string>{"dl.example:11678", "127.0.0.3:11680"}));
  EXPECT_TRUE(WaitFor([&] { return Count(server.Log(), "version request: answered version 57") == 1; }))
      << server.Log();
}

TEST(PatchdProgram, ServesManyClientsAtOnce) {
  Patchd server({"--listen", "127.0.0.1", "--port", "0", "--version", "9"});
  const uint16_t port = server.Port();
  ASSERT_NE(port, 0) << server.Log();
  constexpr int kClients = 40;
  std::vector<std::unique_ptr<PatchServerClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(new PatchServerClient);
    PatchServerClient* c = clients.back().get();
    c->SetHost("127.0.0.1");
    c->SetPort(port);
    ASSERT_EQ(c->Connect([c](platform::Ipv4Address, const uint8_t* b, uint32_t n) { c->QueueReceived(b, n); }), 1);
    KVXPacket request;
    WriteVersionRequest(&request);
    ASSERT_EQ(c->SendPacket(&request), 1);
  }
  for (auto& c : clients) {
    std::unique_ptr<KVXPacket> reply;
    ASSERT_TRUE(WaitFor([&] { return c->PopPacket(&reply) == 1; }));
    VersionReply r;
    ASSERT_EQ(ReadVersionReply(reply.get(), &r), ReplyCheck::kOk);
    EXPECT_EQ(r.version, 9u);
  }
  platform::SleepMs(200);
  for (auto& c : clients) EXPECT_EQ(c->ReceivedCount(), 0u) << "one reply per request";
}

// 30 % of the datagrams lost each way: the transport's resends on both
// sides still bring every conversation to its reply.
TEST(PatchdProgram, ConversationsSurviveLossThroughTheRelay) {
  Patchd server({"--listen", "127.0.0.1", "--port", "0", "--version", "41", "--download", "dl.example:11678"});
  const uint16_t port = server.Port();
  ASSERT_NE(port, 0) << server.Log();
  relay::Impairment lossy;
  lossy.dropRate = 0.3;
  lossy.duplicateRate = 0.1;
  lossy.maxDelayMs = 20;
  relay::Relay relay(platform::Ipv4Address::Loopback(port), 77, lossy, lossy);
  ASSERT_TRUE(relay.Start());
  const std::string address = "127.0.0.1:" + std::to_string(relay.Address().port);
  for (int run = 0; run < 5; ++run) {
    const uint8_t attempts = Converse(address);
    EXPECT_LE(attempts, 15) << "run " << run;
    EXPECT_EQ(ServerVersion.load(), 41u) << "run " << run;
    EXPECT_EQ(TakeDownloadServers(), (std::vector<std::string>{"dl.example:11678"})) << "run " << run;
  }
  EXPECT_GT(relay.Count(relay::Direction::kToTarget).dropped + relay.Count(relay::Direction::kToClient).dropped, 0u);
}

TEST(PatchdProgram, ReloadsOnHangupAndStopsOnTerminate) {
  Patchd probe({"--help"});
  EXPECT_EQ(probe.WaitExit(5000), 0);

  char name[] = "/tmp/patchd-conf-XXXXXX";
  const std::string dir = mkdtemp(name);
  const std::string config = dir + "/patchd.conf";
  // Eleven download servers make a large reply: a warning at start and at
  // each reload that serves them.
  std::string eleven;
  for (int i = 0; i < 11; ++i) eleven += "download dl.example:" + std::to_string(i + 1) + "\n";
  const std::string kWarning = "warning: the download servers make the reply 178 bytes";
  WriteFile(config, "version 57\n" + eleven);
  Patchd server({"--config", config, "--listen", "127.0.0.1", "--port", "0"});
  const uint16_t port = server.Port();
  ASSERT_NE(port, 0) << server.Log();
  EXPECT_TRUE(WaitFor([&] { return Count(server.Log(), kWarning) == 1; })) << server.Log();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(Converse(address), 1);
  EXPECT_EQ(ServerVersion.load(), 57u);
  TakeDownloadServers();

  WriteFile(config, "version 58\ndownload b.example:2\n");
  server.Signal(SIGHUP);
  ASSERT_TRUE(WaitFor([&] { return Count(server.Log(), "configuration reloaded") == 1; })) << server.Log();
  EXPECT_EQ(Converse(address), 1);
  EXPECT_EQ(ServerVersion.load(), 58u);
  EXPECT_EQ(TakeDownloadServers(), (std::vector<std::string>{"b.example:2"}));

  WriteFile(config, "version fifty-nine\n");
  server.Signal(SIGHUP);
  ASSERT_TRUE(WaitFor([&] { return Count(server.Log(), "configuration not reloaded") == 1; })) << server.Log();
  EXPECT_EQ(Converse(address), 1);
  EXPECT_EQ(ServerVersion.load(), 58u) << "a broken file keeps what was served";
  TakeDownloadServers();

  WriteFile(config, "version 59\n" + eleven);
  server.Signal(SIGHUP);
  ASSERT_TRUE(WaitFor([&] { return Count(server.Log(), "configuration reloaded") == 2; })) << server.Log();
  EXPECT_TRUE(WaitFor([&] { return Count(server.Log(), kWarning) == 2; })) << server.Log();

  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(3000), 0);
  const std::string log = server.Log();
  EXPECT_EQ(Count(log, "version request: answered"), 3u) << log;
  EXPECT_NE(log.find("stopping: 3 answered"), std::string::npos) << log;
  std::remove(config.c_str());
  rmdir(dir.c_str());
}

// 20,000 copies of one request from one port: the server acknowledges each
// and answers once; its log holds three request lines, its counters every
// copy.
TEST(PatchdProgram, RepeatsFromOnePortAreSummedUpInTheLog) {
  Patchd server({"--listen", "127.0.0.1", "--port", "0", "--version", "57", "--download", "127.0.0.1:11678"});
  const uint16_t port = server.Port();
  ASSERT_NE(port, 0) << server.Log();
  platform::UdpSocket socket;
  ASSERT_TRUE(socket.Open(platform::kLoopbackAddress, 0));
  const platform::Ipv4Address to = platform::Ipv4Address::Loopback(port);
  datagram::Header h;
  h.flags = datagram::kFlagReliable;
  h.sequence = 4242;
  const std::vector<uint8_t> body = ScrambledVersionRequest();
  h.totalLength = static_cast<uint16_t>(datagram::kHeaderSize + body.size());
  std::vector<uint8_t> request(datagram::kHeaderSize);
  datagram::EncodeHeader(h, request.data());
  request.insert(request.end(), body.begin(), body.end());
  constexpr int kCopies = 20000, kBatch = 200;
  int acknowledged = 0;
  for (int sent = 0; sent < kCopies; sent += kBatch) {
    // A batch at a time, each acknowledged before the next: nothing is lost
    // to a full receive queue.
    for (int i = 0; i < kBatch; ++i) socket.SendTo(to, request.data(), static_cast<uint32_t>(request.size()));
    uint8_t in[datagram::kMaxDatagram];
    platform::Ipv4Address from;
    while (acknowledged < sent + kBatch) {
      const int n = socket.ReceiveFrom(in, sizeof in, &from, 2000);
      ASSERT_GT(n, 0) << "no acknowledgement within 2 s after " << acknowledged;
      if (n == static_cast<int>(datagram::kHeaderSize) && (in[1] & datagram::kFlagAck)) ++acknowledged;
    }
  }
  server.Signal(SIGTERM);
  ASSERT_EQ(server.WaitExit(5000), 0);
  const std::string log = server.Log();
  const std::string source = "127.0.0.1:" + std::to_string(socket.LocalAddress().port);
  EXPECT_EQ(Count(log, "version request"), 3u) << log;
  EXPECT_EQ(Count(log, source + " version request: answered version 57"), 1u) << log;
  EXPECT_EQ(Count(log, source + " version request: resent, acknowledged again ... and 19,998 more from " + source), 1u)
      << log;
  EXPECT_NE(log.find("stopping: 1 answered, 19999 resent requests"), std::string::npos) << log;
  EXPECT_NE(log.find("request log: 3 lines, 19998 events summed up, 0 over the line cap"), std::string::npos) << log;
}

TEST(PatchdProgram, RefusesBadFlags) {
  Patchd noVersion({"--port", "0"});
  EXPECT_EQ(noVersion.WaitExit(5000), 2);
  EXPECT_NE(noVersion.Log().find("--version N is required"), std::string::npos) << noVersion.Log();
}

}  // namespace
