// The z3k-downloadd program stopped and restarted under running downloads,
// on loopback: a new instance on the port while the old one drains
// (SO_REUSEPORT), the same under a service manager that holds the port
// (socket activation) and hears of readiness, reload and stop (a fake
// NOTIFY_SOCKET), the drain cut short by a second SIGTERM or by its
// timeout; and what it writes for operators: metrics and JSON log lines.
#include <gtest/gtest.h>

#include <sys/un.h>

#include <memory>

#include "download/DownloadProtocol.h"
#include "server/downloadd/TestSupport.h"

namespace {

using namespace download;
using namespace downloadd_test;

constexpr size_t kFileSize = 4 << 20;

// A unix datagram socket standing for systemd's notification socket.
class FakeNotifySocket {
 public:
  explicit FakeNotifySocket(const fs::path& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~FakeNotifySocket() {
    close(fd_);
    fs::remove(path_);
  }
  // The next message, or "" when none comes within ms.
  std::string Next(int ms = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return "";
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
  int fd_ = -1;
};

// A download of 57to58.z3p from its start, read as the test says.
class Download {
 public:
  // receiveBuffer small: the server cannot run far ahead of the reading.
  explicit Download(uint16_t port, int receiveBuffer = 65536) : client_(port, receiveBuffer) {}

  // The ready byte, the request, the header, the offset. False if any is missing.
  bool Start(int readyWithinMs = 5000) {
    pollfd p{client_.fd(), POLLIN, 0};
    if (poll(&p, 1, readyWithinMs) != 1 || client_.Read(1) != Bytes{1}) return false;
    client_.Send(EncodeNumber(57));
    const Bytes header = EncodeReplyHeader(ReplyHeader{58, static_cast<uint32_t>(kFileSize), "57to58.z3p"});
    if (client_.Read(header.size()) != header) return false;
    client_.Send(EncodeNumber(0));
    return true;
  }
  // True when no byte arrives within ms (the connection waits in a queue).
  bool SilentFor(int ms) {
    pollfd p{client_.fd(), POLLIN, 0};
    return poll(&p, 1, ms) == 0;
  }
  void Read(size_t n) {
    const Bytes b = client_.Read(n);
    got_.insert(got_.end(), b.begin(), b.end());
  }
  // The rest, until the server half-closes.
  void Finish() {
    Read(kFileSize - got_.size());
    client_.HalfClose();
  }
  const Bytes& Got() const { return got_; }
  Client& Socket() { return client_; }

 private:
  Client client_;
  Bytes got_;
};

class RestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTestDir("z3k-downloadd-restart-");
    fs::create_directories(dir_ / "releases");
    file_ = PatchLike(kFileSize, 7);  // a file the release check takes for a library patch
    WriteFile(dir_ / "releases" / "57to58.z3p", file_);
    std::ofstream(dir_ / "releases" / "manifest.txt") << "57 58 57to58.z3p\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A server whose log says it serves (its start line is `serving`).
  std::unique_ptr<ServerProcess> Start(const std::string& name, std::vector<std::string> flags,
                                       int passedSocket = -1, const std::string& serving = "event=serving ") {
    std::vector<std::string> args = {"--releases", (dir_ / "releases").string(), "--listen", "127.0.0.1"};
    args.insert(args.end(), flags.begin(), flags.end());
    std::unique_ptr<ServerProcess> p(
        new ServerProcess(Z3K_DOWNLOADD_EXE, args, dir_ / (name + ".log"), 0, passedSocket));
    EXPECT_TRUE(p->WaitForLog(serving)) << p->Log();
    return p;
  }

  fs::path dir_;
  Bytes file_;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A restart with no moment where the port refuses: the new instance starts
// on the port beside the old one (SO_REUSEPORT), then the old one is told
// to stop; it drains its running download while the new one serves a new
// client. Both downloads complete, byte for byte.
TEST_F(RestartTest, ADownloadInProgressSurvivesARestart) {
  auto old = Start("old", {"--port", "0"});
  const uint16_t port = LoggedPort(old->Log());
  ASSERT_NE(port, 0) << old->Log();
  Download running(port);
  ASSERT_TRUE(running.Start());
  running.Read(256 << 10);

  auto fresh = Start("new", {"--port", std::to_string(port)});
  ASSERT_EQ(LoggedPort(fresh->Log()), port) << "listening beside the running instance: " << fresh->Log();
  old->Signal(SIGTERM);
  ASSERT_TRUE(old->WaitForLog("event=drain connections=1 timeout_s=60")) << old->Log();

  Download newcomer(port);
  ASSERT_TRUE(newcomer.Start()) << fresh->Log();
  newcomer.Finish();
  EXPECT_TRUE(newcomer.Got() == file_) << "the new instance's download";

  running.Finish();
  EXPECT_TRUE(running.Got() == file_) << "the download across the restart";
  EXPECT_EQ(old->Wait(5000), 0) << "the old instance ends once its download has: " << old->Log();
  EXPECT_EQ(Count(old->Log(), "event=connection client=127.0.0.1:"), 1u) << old->Log();
  EXPECT_NE(old->Log().find("version=57 offered=58 file=57to58.z3p offset=0 result=complete bytes=4194304 "),
            std::string::npos)
      << old->Log();
  EXPECT_NE(old->Log().find("event=stop accepted=1 completed=1 bytes_sent=4194304 closed_at_stop=0\n"),
            std::string::npos)
      << old->Log();
  ASSERT_TRUE(fresh->WaitForLog("result=complete bytes=4194304 ")) << fresh->Log();
  EXPECT_EQ(fresh->Stop(), 0);
}

// The same under a service manager: it holds the listening socket, so that
// a connection made while the old instance drains waits in its queue for
// the new one. It hears READY=1 when each serves, RELOADING=1 and READY=1
// around a reload, STOPPING=1 when the drain starts.
TEST_F(RestartTest, UnderAServiceManagerNewConnectionsWaitForTheNextInstance) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 64), 0);
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
  const uint16_t port = ntohs(a.sin_port);

  FakeNotifySocket manager(dir_ / "notify");
  setenv("NOTIFY_SOCKET", manager.Path().c_str(), 1);
  auto old = Start("old", {"--port", "0"}, listener);
  unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(LoggedPort(old->Log()), port) << old->Log();
  EXPECT_EQ(manager.Next().substr(0, 8), "READY=1\n");
  old->Signal(SIGHUP);
  EXPECT_EQ(manager.Next(), "RELOADING=1");
  EXPECT_EQ(manager.Next().substr(0, 8), "READY=1\n");
  ASSERT_TRUE(old->WaitForLog("event=reload result=ok")) << old->Log();

  Download running(port);
  ASSERT_TRUE(running.Start());
  running.Read(256 << 10);
  old->Signal(SIGTERM);
  EXPECT_EQ(manager.Next().substr(0, 11), "STOPPING=1\n");
  ASSERT_TRUE(old->WaitForLog("event=drain connections=1")) << old->Log();

  Download queued(port);
  ASSERT_TRUE(queued.Socket().Connected()) << "the manager's socket still takes connections";
  EXPECT_TRUE(queued.SilentFor(300)) << "nobody accepts it during the drain";
  auto fresh = Start("new", {"--port", "0"}, listener);
  ASSERT_TRUE(queued.Start()) << fresh->Log();
  queued.Finish();
  EXPECT_TRUE(queued.Got() == file_);

  running.Finish();
  EXPECT_TRUE(running.Got() == file_) << "the download across the restart";
  EXPECT_EQ(old->Wait(5000), 0) << old->Log();
  EXPECT_EQ(fresh->Stop(), 0);
  close(listener);
}

// A drain cut short: by a second SIGTERM at once, or by its timeout. The
// stalled client sees its connection end before the file does.
TEST_F(RestartTest, SecondTerminateOrTimeoutEndsTheDrain) {
  struct Case {
    const char* label;
    const char* drainTimeout;
    int signals;
    int exitsWithinMs;
    const char* closedAs;
  };
  const Case cases[] = {
      {"second SIGTERM", "60", 2, 1000, "closed_as=server_stopping"},
      {"drain timeout", "1", 1, 2500, "closed_as=drain_timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto server = Start(c.label[0] == 's' ? "second" : "timeout", {"--port", "0", "--drain-timeout", c.drainTimeout});
    Download stalled(LoggedPort(server->Log()), 16384);
    ASSERT_TRUE(stalled.Start());
    stalled.Read(1000);
    for (int i = 0; i < c.signals; ++i) {
      server->Signal(SIGTERM);
      if (i == 0) {
        ASSERT_TRUE(server->WaitForLog("event=drain connections=1")) << server->Log();
      }
    }
    EXPECT_EQ(server->Wait(c.exitsWithinMs), 0) << server->Log();
    EXPECT_NE(server->Log().find("closed_at_stop=1 " + std::string(c.closedAs)), std::string::npos) << server->Log();
    Bytes rest;
    EXPECT_TRUE(stalled.Socket().ClosedWithin(2000, &rest));
    EXPECT_LT(1000 + rest.size(), kFileSize);
  }
}

// A service manager's socket that is not a listening IPv4 TCP socket (a
// unit that says ListenDatagram=): one line, exit 2, no restart loop.
TEST_F(RestartTest, RefusesASocketOfTheWrongKind) {
  const int datagrams = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(datagrams, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ServerProcess server(Z3K_DOWNLOADD_EXE, {"--releases", (dir_ / "releases").string()}, dir_ / "wrong.log", 0,
                       datagrams);
  EXPECT_EQ(server.Wait(5000), 2);
  EXPECT_EQ(server.Log(), "z3k-downloadd: the socket the service manager passed is not a listening IPv4 TCP socket\n");
  close(datagrams);
}

// Runs a check in Debian's Python over a file; its output on failure.
std::string PythonCheck(const std::string& script, const fs::path& path) {
  const std::string command = "/usr/bin/python3 -c '" + script + "' " + path.string() + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  std::string out;
  char buffer[512];
  while (p != nullptr && std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
  const int status = p != nullptr ? pclose(p) : -1;
  return status == 0 ? "" : "python3 check failed (" + std::to_string(status) + "): " + out;
}

// A whole download, a resumed one and a refusal, in the metrics (read by
// Prometheus's own parser, Debian's python3-prometheus-client) and in JSON
// log lines.
TEST_F(RestartTest, WritesMetricsAndJsonLines) {
  const fs::path metrics = dir_ / "downloadd.prom";
  auto server = Start("json",
                       {"--port", "0", "--metrics-file", metrics.string(), "--metrics-interval", "1", "--log-format",
                        "json"},
                       -1, "\"event\":\"serving\"");
  const size_t at = server->Log().find("\"address\":\"127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << server->Log();
  const uint16_t port = static_cast<uint16_t>(std::stoi(server->Log().substr(at + 21)));
  Download whole(port);
  ASSERT_TRUE(whole.Start());
  whole.Finish();
  {
    Client resumed(port);
    ASSERT_EQ(resumed.Read(1), Bytes{1});
    resumed.Send(EncodeNumber(57));
    resumed.Read(EncodeReplyHeader(ReplyHeader{58, static_cast<uint32_t>(kFileSize), "57to58.z3p"}).size());
    resumed.Send(EncodeNumber(1000));
    EXPECT_EQ(resumed.Read(kFileSize - 1000).size(), kFileSize - 1000);
  }
  {
    Client ahead(port);
    ASSERT_EQ(ahead.Read(1), Bytes{1});
    ahead.Send(EncodeNumber(99));
    Bytes refusal;
    EXPECT_TRUE(ahead.ReadToEnd(&refusal));
  }
  bool written = false;
  for (int i = 0; i < 300 && !written; ++i) {
    written = Count(ReadText(metrics), "z3k_downloadd_resumes_total 1\n") == 1 &&
              Count(ReadText(metrics), "z3k_downloadd_downloads_completed_total 2\n") == 1;
    if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string text = ReadText(metrics);
  ASSERT_TRUE(written) << text;
  EXPECT_EQ(Count(text, "z3k_downloadd_connections_total 3\n"), 1u) << text;
  EXPECT_EQ(Count(text, "z3k_downloadd_refusals_total{reason=\"not_up_to_date\"} 1\n"), 1u) << text;
  EXPECT_EQ(Count(text, "z3k_downloadd_bytes_sent_total " + std::to_string(2 * kFileSize - 1000) + "\n"), 1u) << text;
  EXPECT_EQ(PythonCheck("import sys\n"
                        "from prometheus_client.parser import text_string_to_metric_families as parse\n"
                        "families = list(parse(open(sys.argv[1]).read()))\n"
                        "assert len(families) >= 13, len(families)\n"
                        "assert all(f.name.startswith(\"z3k_downloadd_\") and f.documentation for f in families)\n",
                        metrics),
            "");
  EXPECT_EQ(server->Stop(), 0);
  EXPECT_EQ(PythonCheck("import sys, json\n"
                        "lines = [json.loads(l) for l in open(sys.argv[1])]\n"
                        "c = [l for l in lines if l[\"event\"] == \"connection\"]\n"
                        "assert sorted(l[\"result\"] for l in c) == [\"complete\", \"complete\", \"refused\"], c\n"
                        "resumed = [l for l in c if l.get(\"offset\") == 1000]\n"
                        "assert len(resumed) == 1 and resumed[0][\"bytes\"] == 4193304, c\n"
                        "refused = [l for l in c if l[\"result\"] == \"refused\"][0]\n"
                        "assert refused[\"reason\"] == \"not_up_to_date\" and refused[\"version\"] == 99, c\n"
                        "assert lines[-1][\"event\"] == \"stop\"\n",
                        dir_ / "json.log"),
            "");
}

}  // namespace
