// The real z3k-patchd program on loopback, asked by the patcher's own client
// code: directly, through a lossy relay, after a reload, and stopped; its
// threads sharing the reply budget; its word to a (fake) service manager,
// its metrics file and its JSON log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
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

// Starts the real z3k-patchd binary as a child process with its stderr in a scratch file, learns
// its ephemeral port from a port file, and then drives it with the patcher's own client code, with
// hand-built datagrams or through an impairing relay. Each test checks what comes back: replies,
// acknowledgements, log lines, service-manager messages, the pid file and the metrics file. The
// client side writes into process-wide run state (ServerVersion, DownloadServerQueue), which
// Converse resets and TakeDownloadServers drains, so conversations in one test process must not
// overlap. A test calls Port() before talking to the server and Signal then WaitExit before
// reading the final stop line of the log.
extern char** environ;

namespace {

// A file that is missing or still empty reads as the empty string; Port and the pid-file checks
// rely on that to mean "not yet".
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls every 10 ms until pred holds or ms have passed, and returns false on timeout. Unsigned
// subtraction of the clock keeps the elapsed time right across a wrap of NowMs.
template <typename Pred>
bool WaitFor(Pred pred, uint32_t ms = 5000) {
  const uint32_t start = platform::NowMs();
  while (!pred()) {
    if (platform::NowMs() - start > ms) return false;
    platform::SleepMs(10);
  }
  return true;
}

// Truncates and replaces the whole file, so a config rewritten before SIGHUP holds only the new
// text.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search restarts one character past each match, so overlapping matches count: "aa" occurs
  // twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A unix datagram socket standing for systemd's notification socket: what
// the server tells its service manager arrives here.
class FakeNotifySocket {
 public:
  // mkdtemp fills in the X's in place, giving a private directory for the socket. snprintf
  // truncates to sun_path (108 bytes on Linux), which this short /tmp path stays within. A failed
  // bind is reported, but the object is still built.
  FakeNotifySocket() {
    char name[] = "/tmp/patchd-notify-XXXXXX";
    dir_ = mkdtemp(name);
    path_ = dir_ + "/notify";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  // The socket file is unlinked before rmdir, because rmdir only removes an empty directory.
  ~FakeNotifySocket() {
    close(fd_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  // Handed to Patchd as its extra environment entry, so the child sends its notifications to this
  // socket.
  std::string Environment() const { return "NOTIFY_SOCKET=" + path_; }
  // The next message, or "" when none comes within ms.
  std::string Next(int ms = 5000) {
    // poll returning 0 (timeout) or -1 (error) both give "", which callers treat as "no more
    // messages". One recv takes exactly one datagram; anything beyond 4096 bytes is cut off.
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return "";
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

 private:
  std::string dir_, path_;
  int fd_ = -1;
};

// One z3k-patchd process with its stderr in a file of a scratch directory.
class Patchd {
 public:
  // Every run gets --port-file first, so the server can be asked for port 0 and still be found.
  // The argv pointers point into the by-value flags vector, which outlives the posix_spawn call.
  // Only descriptor 2 is redirected, truncating the log file first.
  explicit Patchd(std::vector<std::string> flags, const std::string& environment = "") {
    char name[] = "/tmp/patchd-test-XXXXXX";
    dir_ = mkdtemp(name);
    log_ = dir_ + "/stderr.log";
    portFile_ = dir_ + "/port";
    flags.insert(flags.begin(), {Z3K_PATCHD_EXE, "--port-file", portFile_});
    std::vector<char*> argv;
    for (std::string& f : flags) argv.push_back(&f[0]);
    argv.push_back(nullptr);
    std::vector<std::string> env;
    // 14 is the length of "NOTIFY_SOCKET=". An inherited notify socket is dropped, so the child
    // only ever sees the one a test passes in.
    for (char** e = environ; *e != nullptr; ++e)
      if (std::string(*e).compare(0, 14, "NOTIFY_SOCKET=") != 0) env.push_back(*e);
    if (!environment.empty()) env.push_back(environment);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // posix_spawn does not search PATH, so argv[0] must be the full path in Z3K_PATCHD_EXE.
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  // A process still running (pid_ > 0, not yet reaped by WaitExit) is killed and reaped. The known
  // files are then removed so that rmdir, which needs an empty directory, can succeed.
  ~Patchd() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (const char* name : {"/port", "/stderr.log", "/patchd.conf", "/patchd.pid", "/metrics.prom"})
      std::remove((dir_ + name).c_str());
    rmdir(dir_.c_str());
  }

  // The bound port, once the server listens; 0 if it never does.
  uint16_t Port() {
    // At most 500 tries 10 ms apart, so about 5 s before giving up with 0. A port once read is
    // cached in port_.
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
  pid_t Pid() const { return pid_; }
  // The exit status after a stop, or -1 when it did not end within ms.
  int WaitExit(uint32_t ms) {
    // Polls with WNOHANG every 10 ms. The status follows the shell convention: an exit code as is,
    // a signal as 128 plus its number, so SIGKILL gives 137. pid_ becomes -1 so the destructor
    // does not signal a reaped pid.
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

// Clears the globals the client fills in, so a value left by the previous conversation cannot pass
// for this one's. The queue is drained while its lock is held.
void ResetRunState() {
  HandOver.PhaseDone = 0;
  LastTick = 0;
  ServerVersion = 0;
  DownloadServerLock hold(DownloadServerQueue);
  while (DownloadServerQueue.PopFront(hold)) {
  }
}

// Drains the queue in its own order as "host:port" strings; the tests compare that order to the
// order the server rotates to.
std::vector<std::string> TakeDownloadServers() {
  std::vector<std::string> out;
  DownloadServerLock hold(DownloadServerQueue);
  while (auto e = DownloadServerQueue.PopFront(hold)) out.push_back(e->Host + ":" + std::to_string(e->Port));
  return out;
}

// One whole conversation of the patcher with the server at address.
uint8_t Converse(const std::string& address) {
  // The tests read the returned value as the number of attempts: 1 on a clean loopback link, up to
  // 15 through the lossy relay.
  ResetRunState();
  PatchServerClient client;
  const uint8_t start = StartConversation(client, address.c_str());
  return RunVersionRequests(client, start);
}

// Two conversations in a row: the download servers take turns at the head
// of the reply, whichever server thread answers.
TEST(PatchdProgram, AnswersThePatchersConversation) {
  // Two server threads and two download servers. The second conversation expects the rotated order
  // whichever thread answers it, so the rotation state is shared across threads.
  Patchd server({"--listen", "127.0.0.1", "--port", "0", "--version", "57", "--download", "dl.example:11678",
                 "--download", "127.0.0.3:11680", "--threads", "2"});
  const uint16_t port = server.Port();
  ASSERT_NE(port, 0) << server.Log();
  EXPECT_EQ(Converse("127.0.0.1:" + std::to_string(port)), 1);
  EXPECT_EQ(ServerVersion.load(), 57u);
  EXPECT_EQ(TakeDownloadServers(), (std::vector<std::string>{"dl.example:11678", "127.0.0.3:11680"}));
  EXPECT_EQ(Converse("127.0.0.1:" + std::to_string(port)), 1);
  EXPECT_EQ(TakeDownloadServers(), (std::vector<std::string>{"127.0.0.3:11680", "dl.example:11678"}));
  // The log line may be written after the reply has arrived, so it is waited for. Each head server
  // must appear exactly once, once per conversation.
  EXPECT_TRUE(WaitFor([&] {
    return Count(server.Log(), "result=answered version=57 servers=2 first=dl.example:11678 bytes=51") == 1 &&
           Count(server.Log(), "result=answered version=57 servers=2 first=127.0.0.3:11680 bytes=51") == 1;
  })) << server.Log();
}

TEST(PatchdProgram, ServesManyClientsAtOnce) {
  Patchd server({"--listen", "127.0.0.1", "--port", "0", "--version", "9"});
  const uint16_t port = server.Port();
  ASSERT_NE(port, 0) << server.Log();
  // All 40 clients send before any reply is read, so the requests reach the server together and
  // not one at a time.
  constexpr int kClients = 40;
  std::vector<std::unique_ptr<PatchServerClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(new PatchServerClient);
    PatchServerClient* c = clients.back().get();
    c->SetHost("127.0.0.1");
    c->SetPort(port);
    // The receive callback feeds each datagram back into the same client, where PopPacket later
    // finds the assembled reply.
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
  // After the one expected reply is popped, a 200 ms pause gives any second reply time to arrive;
  // ReceivedCount must then still be 0.
  platform::SleepMs(200);
  for (auto& c : clients) EXPECT_EQ(c->ReceivedCount(), 0u) << "one reply per request";
}

// 30 % of the datagrams lost each way: the transport's resends on both
// sides still bring every conversation to its reply.
TEST(PatchdProgram, ConversationsSurviveLossThroughTheRelay) {
  Patchd server({"--listen", "127.0.0.1", "--port", "0", "--version", "41", "--download", "dl.example:11678"});
  const uint16_t port = server.Port();
  ASSERT_NE(port, 0) << server.Log();
  // The same impairment applies in both directions: 30 % dropped, 10 % duplicated, up to 20 ms
  // delay.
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
  // Checks that the relay really dropped datagrams, so the five successful runs actually went
  // through loss.
  EXPECT_GT(relay.Count(relay::Direction::kToTarget).dropped + relay.Count(relay::Direction::kToClient).dropped, 0u);
}

// A reload (good, broken, good again) and a stop, as a service manager
// sees them: READY=1 once listening, RELOADING=1 and READY=1 around each
// reload, STOPPING=1; a SIGTERM right behind a SIGHUP still stops it
// cleanly. The pid file lives as long as the process.
TEST(PatchdProgram, ReloadsOnHangupAndStopsOnTerminate) {
  // A --help run must exit 0 on its own before the long test starts. The probe also gets its own
  // scratch directory, like any Patchd.
  Patchd probe({"--help"});
  EXPECT_EQ(probe.WaitExit(5000), 0);

  char name[] = "/tmp/patchd-conf-XXXXXX";
  const std::string dir = mkdtemp(name);
  const std::string config = dir + "/patchd.conf";
  // Eleven download servers make a large reply: a warning at start and at
  // each reload that serves them.
  std::string eleven;
  for (int i = 0; i < 11; ++i) eleven += "download dl.example:" + std::to_string(i + 1) + "\n";
  // The same warning is expected once at start and once more after the last reload serves the
  // eleven servers again; the reload to two servers must not add one.
  const std::string kWarning = "event=warning message=\"the download servers make the reply 178 bytes";
  WriteFile(config, "version 57\n" + eleven);
  FakeNotifySocket manager;
  const std::string pidFile = dir + "/patchd.pid";
  Patchd server({"--config", config, "--listen", "127.0.0.1", "--port", "0", "--pid-file", pidFile},
                manager.Environment());
  const uint16_t port = server.Port();
  ASSERT_NE(port, 0) << server.Log();
  // Only the first eight bytes are compared, so READY=1 may be followed by further lines in the
  // same message.
  EXPECT_EQ(manager.Next().substr(0, 8), "READY=1\n") << server.Log();
  EXPECT_TRUE(WaitFor([&] { return !ReadFile(pidFile).empty(); }));
  EXPECT_EQ(ReadFile(pidFile), std::to_string(server.Pid()) + "\n");
  EXPECT_TRUE(WaitFor([&] { return Count(server.Log(), kWarning) == 1; })) << server.Log();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(Converse(address), 1);
  EXPECT_EQ(ServerVersion.load(), 57u);
  TakeDownloadServers();

  // A good reload: the server must announce RELOADING=1 and then READY=1, and the next
  // conversation must see version 58 and the single new download server.
  WriteFile(config, "version 58\ndownload b.example:2\n");
  server.Signal(SIGHUP);
  EXPECT_EQ(manager.Next(), "RELOADING=1");
  EXPECT_EQ(manager.Next().substr(0, 8), "READY=1\n");
  ASSERT_TRUE(WaitFor([&] { return Count(server.Log(), "event=reload result=ok version=58") == 1; }))
      << server.Log();
  EXPECT_EQ(Converse(address), 1);
  EXPECT_EQ(ServerVersion.load(), 58u);
  EXPECT_EQ(TakeDownloadServers(), (std::vector<std::string>{"b.example:2"}));

  // A version that is not a number makes the reload fail. The server still sends READY=1 and keeps
  // serving version 58.
  WriteFile(config, "version fifty-nine\n");
  server.Signal(SIGHUP);
  EXPECT_EQ(manager.Next(), "RELOADING=1");
  EXPECT_EQ(manager.Next().substr(0, 8), "READY=1\n");
  ASSERT_TRUE(WaitFor([&] { return Count(server.Log(), "event=reload result=failed error=") == 1; }))
      << server.Log();
  EXPECT_EQ(Converse(address), 1);
  EXPECT_EQ(ServerVersion.load(), 58u) << "a broken file keeps what was served";
  TakeDownloadServers();

  WriteFile(config, "version 59\n" + eleven);
  server.Signal(SIGHUP);
  // The log is waited on first and the notify messages read afterwards. Both have arrived by then,
  // so the order in which they are read does not matter.
  ASSERT_TRUE(WaitFor([&] { return Count(server.Log(), "event=reload result=ok version=59") == 1; }))
      << server.Log();
  EXPECT_TRUE(WaitFor([&] { return Count(server.Log(), kWarning) == 2; })) << server.Log();
  EXPECT_EQ(manager.Next(), "RELOADING=1");
  EXPECT_EQ(manager.Next().substr(0, 8), "READY=1\n");

  // SIGTERM sent right behind SIGHUP must still end the process with exit code 0 within 3 s.
  server.Signal(SIGHUP);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(3000), 0);
  const std::string log = server.Log();
  // Three request lines, one for each conversation at the three earlier Converse calls, and a stop
  // line counting three answered.
  EXPECT_EQ(Count(log, "event=request client=127.0.0.1:"), 3u) << log;
  EXPECT_NE(log.find("event=stop answered=3 "), std::string::npos) << log;
  std::string last;
  // Reads with 500 ms timeouts until none is left; only the last message, which must be
  // STOPPING=1, is kept.
  for (std::string m = manager.Next(500); !m.empty(); m = manager.Next(500)) last = m;
  EXPECT_EQ(last, "STOPPING=1");
  // The pid file is gone after exit, and a missing file reads as "".
  EXPECT_EQ(ReadFile(pidFile), "") << "removed at exit";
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
  // A reliable datagram with a fixed sequence number, so every copy is the same request to the
  // server and is answered at most once.
  h.flags = datagram::kFlagReliable;
  h.sequence = 4242;
  const std::vector<uint8_t> body = ScrambledVersionRequest();
  h.totalLength = static_cast<uint16_t>(datagram::kHeaderSize + body.size());
  std::vector<uint8_t> request(datagram::kHeaderSize);
  datagram::EncodeHeader(h, request.data());
  request.insert(request.end(), body.begin(), body.end());
  constexpr int kCopies = 20000, kBatch = 200;
  int acknowledged = 0;
  // 100 batches of 200. All acknowledgements of a batch are collected before the next batch goes
  // out.
  for (int sent = 0; sent < kCopies; sent += kBatch) {
    // A batch at a time, each acknowledged before the next: nothing is lost
    // to a full receive queue.
    for (int i = 0; i < kBatch; ++i) socket.SendTo(to, request.data(), static_cast<uint32_t>(request.size()));
    uint8_t in[datagram::kMaxDatagram];
    platform::Ipv4Address from;
    while (acknowledged < sent + kBatch) {
      const int n = socket.ReceiveFrom(in, sizeof in, &from, 2000);
      ASSERT_GT(n, 0) << "no acknowledgement within 2 s after " << acknowledged;
      // An acknowledgement is a bare header with the ack flag in byte 1. The longer reply datagram
      // is received too but not counted.
      if (n == static_cast<int>(datagram::kHeaderSize) && (in[1] & datagram::kFlagAck)) ++acknowledged;
    }
  }
  server.Signal(SIGTERM);
  ASSERT_EQ(server.WaitExit(5000), 0);
  const std::string log = server.Log();
  const std::string source = "127.0.0.1:" + std::to_string(socket.LocalAddress().port);
  // 20000 copies break down into 1 answered, 1 logged duplicate and 19998 duplicates summed into
  // one repeats line. That gives three log lines and 19999 duplicates in the stop line.
  EXPECT_EQ(Count(log, "event=request ") + Count(log, "event=repeats "), 3u) << log;
  EXPECT_EQ(Count(log, "event=request client=" + source + " result=answered version=57"), 1u) << log;
  EXPECT_EQ(Count(log, "event=request client=" + source + " result=duplicate"), 1u) << log;
  EXPECT_EQ(Count(log, "event=repeats client=" + source + " result=duplicate count=19998 "), 1u) << log;
  EXPECT_NE(log.find("event=stop answered=1 duplicate=19999 "), std::string::npos) << log;
  EXPECT_NE(log.find("log_lines=3 log_summarised=19998 log_not_written=0 "), std::string::npos) << log;
}

// The request datagram of the patcher, with a sequence number.
std::vector<uint8_t> RequestDatagram(uint32_t sequence) {
  // Builds a reliable header of the given sequence number over the scrambled version request;
  // totalLength covers header and body.
  datagram::Header h;
  h.flags = datagram::kFlagReliable;
  h.sequence = sequence;
  const std::vector<uint8_t> body = ScrambledVersionRequest();
  h.totalLength = static_cast<uint16_t>(datagram::kHeaderSize + body.size());
  std::vector<uint8_t> request(datagram::kHeaderSize);
  datagram::EncodeHeader(h, request.data());
  request.insert(request.end(), body.begin(), body.end());
  return request;
}

// 200 ports of one address ask once each; the kernel spreads them over the
// two server threads, which share the address's reply budget: 10 replies
// at once, then one a second, whichever thread answers.
TEST(PatchdProgram, ThreadsShareTheReplyBudgetOfAnAddress) {
  // Two threads and a per-address budget of burst 370 refilling at 37 a second, which the test
  // expects to allow 10 immediate replies and then one a second.
  Patchd server({"--listen", "127.0.0.1", "--port", "0", "--version", "57", "--download", "127.0.0.1:11678",
                 "--threads", "2", "--burst", "370", "--rate", "37"});
  const uint16_t port = server.Port();
  ASSERT_NE(port, 0) << server.Log();
  constexpr int kPorts = 200;
  std::vector<std::unique_ptr<platform::UdpSocket>> sockets;
  // Every socket sends the same sequence 77. Each comes from its own port, so none is a duplicate
  // of another.
  const std::vector<uint8_t> request = RequestDatagram(77);
  const uint32_t start = platform::NowMs();
  for (int i = 0; i < kPorts; ++i) {
    sockets.emplace_back(new platform::UdpSocket);
    ASSERT_TRUE(sockets.back()->Open(platform::kLoopbackAddress, 0));
    sockets.back()->SendTo(platform::Ipv4Address::Loopback(port), request.data(), request.size());
  }
  int replies = 0, acknowledgements = 0;
  // Nothing is resent to these sources: what arrives, arrives at once.
  while (acknowledgements < kPorts && platform::NowMs() - start < 3000) {
    platform::SleepMs(100);
    for (auto& s : sockets) {
      uint8_t in[datagram::kMaxDatagram];
      platform::Ipv4Address from;
      for (int n; (n = s->ReceiveFrom(in, sizeof in, &from, 0)) > 0;)
        (n == static_cast<int>(datagram::kHeaderSize) ? acknowledgements : replies) += 1;
    }
  }
  // Elapsed time rounded up to whole seconds: 2400 ms gives (2400 + 999) / 1000 = 3, so at most 13
  // replies are allowed.
  const uint32_t seconds = (platform::NowMs() - start + 999) / 1000;
  EXPECT_EQ(acknowledgements, kPorts) << "every request is acknowledged";
  EXPECT_GE(replies, 10);
  EXPECT_LE(replies, 10 + static_cast<int>(seconds)) << "burst 370 and 37 bytes a second, over " << seconds << " s";
  server.Signal(SIGTERM);
  ASSERT_EQ(server.WaitExit(5000), 0);
  const std::string log = server.Log();
  // The stop line lists per-thread request counts. Both must be non-zero and add up to 200, which
  // shows the kernel spread the ports over both threads.
  const size_t at = log.find("requests_per_thread=");
  ASSERT_NE(at, std::string::npos) << log;
  int a = 0, b = 0;
  ASSERT_EQ(std::sscanf(log.c_str() + at, "requests_per_thread=%d,%d", &a, &b), 2) << log;
  EXPECT_EQ(a + b, kPorts);
  EXPECT_GT(a, 0) << "both threads took requests";
  EXPECT_GT(b, 0) << "both threads took requests";
}

// Runs a check in Debian's Python over a file; its output on failure.
std::string PythonCheck(const std::string& script, const std::string& path) {
  // The script goes inside shell single quotes, so it must not contain one; the scripts use double
  // quotes instead. stderr is merged so a traceback ends up in the returned text.
  const std::string command = "/usr/bin/python3 -c '" + script + "' " + path + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  std::string out;
  char buffer[512];
  while (p != nullptr && std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
  const int status = p != nullptr ? pclose(p) : -1;
  // An empty result means exit status 0. A failed popen gives status -1 and a failure message.
  return status == 0 ? "" : "python3 check failed (" + std::to_string(status) + "): " + out;
}

// The metrics file, read by Prometheus's own parser (Debian's
// python3-prometheus-client), and a log of JSON objects.
TEST(PatchdProgram, WritesMetricsAndJsonLines) {
  char name[] = "/tmp/patchd-metrics-XXXXXX";
  const std::string dir = mkdtemp(name);
  const std::string metrics = dir + "/metrics.prom";
  // With these --download flags the test expects a.example:1 at the head of three of the four
  // replies and b.example:2 of one. The metrics are rewritten every second, and the log is in
  // JSON.
  Patchd server({"--listen", "127.0.0.1", "--port", "0", "--version", "57", "--download", "a.example:1@3",
                 "--download", "b.example:2", "--metrics-file", metrics, "--metrics-interval", "1", "--log-format",
                 "json"});
  const uint16_t port = server.Port();
  ASSERT_NE(port, 0) << server.Log();
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Converse("127.0.0.1:" + std::to_string(port)), 1);
  // Waits up to 4 s, long enough for at least one rewrite of the metrics file after the fourth
  // conversation.
  ASSERT_TRUE(WaitFor([&] { return Count(ReadFile(metrics), "z3k_patchd_requests_total{result=\"answered\"} 4") == 1; },
                      4000))
      << ReadFile(metrics);
  const std::string text = ReadFile(metrics);
  EXPECT_EQ(Count(text, "z3k_patchd_replies_by_first_server_total{server=\"a.example:1\"} 3\n"), 1u) << text;
  EXPECT_EQ(Count(text, "z3k_patchd_replies_by_first_server_total{server=\"b.example:2\"} 1\n"), 1u) << text;
  EXPECT_EQ(Count(text, "z3k_patchd_replies_acknowledged_total 4\n"), 1u) << text;
  EXPECT_EQ(Count(text, "z3k_patchd_version 57\n"), 1u) << text;
  // Prometheus's parser must accept the file. There must be at least 15 families, each named with
  // the z3k_patchd_ prefix and carrying help text.
  EXPECT_EQ(PythonCheck("import sys\n"
                        "from prometheus_client.parser import text_string_to_metric_families as parse\n"
                        "families = list(parse(open(sys.argv[1]).read()))\n"
                        "assert len(families) >= 15, len(families)\n"
                        "assert all(f.name.startswith(\"z3k_patchd_\") and f.documentation for f in families)\n",
                        metrics),
            "");
  server.Signal(SIGTERM);
  ASSERT_EQ(server.WaitExit(5000), 0);
  // The final log is copied to a file in this test's directory, so the Python check can open it by
  // path.
  std::ofstream(dir + "/stderr.log") << server.Log();
  // Every line must parse as a JSON object. The first two events must be listening and serving,
  // and the last one stop with four answered.
  EXPECT_EQ(PythonCheck("import sys, json\n"
                        "lines = [json.loads(l) for l in open(sys.argv[1])]\n"
                        "assert [l[\"event\"] for l in lines][:2] == [\"listening\", \"serving\"]\n"
                        "assert sum(l[\"event\"] == \"request\" for l in lines) == 4, lines\n"
                        "assert lines[-1][\"event\"] == \"stop\" and lines[-1][\"answered\"] == 4\n",
                        dir + "/stderr.log"),
            "");
  std::remove((dir + "/stderr.log").c_str());
  std::remove(metrics.c_str());
  rmdir(dir.c_str());
}

// A metrics file that cannot be written: one warning, and the server goes
// on answering.
TEST(PatchdProgram, UnwritableMetricsFileIsNotFatal) {
  Patchd server({"--listen", "127.0.0.1", "--port", "0", "--version", "57", "--metrics-file",
                 "/nonexistent-z3k/metrics.prom", "--metrics-interval", "1"});
  const uint16_t port = server.Port();
  ASSERT_NE(port, 0) << server.Log();
  // 2.5 s spans at least two metrics intervals. The expected single warning means a repeated write
  // failure is not logged again.
  platform::SleepMs(2500);
  EXPECT_EQ(Converse("127.0.0.1:" + std::to_string(port)), 1);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(5000), 0);
  const std::string log = server.Log();
  EXPECT_EQ(Count(log, "event=warning message=\"cannot write /nonexistent-z3k/metrics.prom: no such folder"), 1u)
      << log;
}

// A bad flag: one line naming it (and where the flags are listed), exit 2.
TEST(PatchdProgram, RefusesBadFlags) {
  struct Case {
    std::vector<std::string> flags;
    const char* message;
  };
  // Each case is expected to produce its exact message on stderr, followed by the hint line.
  const Case cases[] = {
      {{"--port", "0"}, "z3k-patchd: --version N is required\n"},
      {{"--version", "1", "--threads", "many"}, "z3k-patchd: --threads wants a number from 1 to 64\n"},
      {{"--version", "1", "--log-format", "xml"}, "z3k-patchd: --log-format wants keyvalue or json\n"},
  };
  for (const Case& c : cases) {
    Patchd server(c.flags);
    // Exit code 2, with the full stderr equal to the one message plus the pointer to --help.
    EXPECT_EQ(server.WaitExit(5000), 2);
    EXPECT_EQ(server.Log(), std::string(c.message) + "(z3k-patchd --help lists the flags)\n");
  }
}

}  // namespace
