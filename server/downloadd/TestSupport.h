// Helpers of z3k-downloadd's tests: byte patterns and files, a blocking
// loopback client that may speak from another 127.x address, the server
// run on a thread of the test, and the server program run as a child with
// its log in a file.
//
// Not thread-safe: one test thread uses each object.
#pragma once
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "release/tests/ReleaseFixture.h"
#include "server/downloadd/DownloadServer.h"
#include "tests/support/Pattern.h"
#include "tests/support/ScratchPath.h"

namespace downloadd_test {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

using ::Pattern;

// A file that the server takes for a library patch (a patch header whose
// sizes match it; release/tests/ReleaseFixture.h), then pattern bytes.
inline Bytes PatchLike(size_t size, uint32_t seed) {
  const std::string bytes = release_test::PatchLike(size, seed);
  return Bytes(bytes.begin(), bytes.end());
}

// What a version-only file holds: the version it leads to.
inline Bytes VersionText(uint32_t version) {
  const std::string text = std::to_string(version) + "\r\n";
  return Bytes(text.begin(), text.end());
}

// An empty scratch folder named by prefix and the running test's name.
inline fs::path FreshTestDir(const std::string& prefix) {
  const fs::path dir = ScratchPath(prefix + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

inline void WriteFile(const fs::path& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(b.data()), b.size());
}

// The server in this process, on a thread of its own: on 127.0.0.1 at a
// port of its choice, quiet, naming `others` in its refusals.
class ServerThread {
 public:
  ~ServerThread() { Stop(); }

  void Start(ServerOptions o, const fs::path& releases, const std::vector<download::RefusalEntry>& others) {
    o.releases = releases.string();
    o.listen = "127.0.0.1";
    o.port = 0;
    o.quiet = true;
    o.otherServers = others;
    server_.reset(new DownloadServer(o));
    std::string error;
    ASSERT_TRUE(server_->Open(&error)) << error;
    thread_ = std::thread([this] { server_->Run(); });
  }
  // Stops it if it runs; Stats() then holds its counters.
  void Stop() {
    if (!server_) return;
    server_->RequestStop();
    if (thread_.joinable()) thread_.join();
    stats_ = server_->Stats();
    server_.reset();
  }
  uint16_t Port() const { return server_->Port(); }
  const ServerStats& Stats() const { return stats_; }
  DownloadServer* operator->() const { return server_.get(); }

 private:
  std::unique_ptr<DownloadServer> server_;
  std::thread thread_;
  ServerStats stats_;
};

inline Bytes ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A blocking client socket with a receive timeout, connected to 127.0.0.1
// from `source` (another loopback address stands for another host).
class Client {
 public:
  explicit Client(uint16_t port, int receiveBuffer = 0, const char* source = nullptr) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (source != nullptr) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      inet_pton(AF_INET, source, &from.sin_addr);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const { return connected_; }
  void Send(const Bytes& b) { ASSERT_EQ(send(fd_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size())); }
  // Ends this side's sending; the server may still send.
  void HalfClose() { shutdown(fd_, SHUT_WR); }
  // Up to n bytes, fewer when the server closes or the timeout passes.
  Bytes Read(size_t n) {
    Bytes out(n);
    size_t got = 0;
    while (got < n) {
      const ssize_t r = recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }
  // Everything until the server closes; false on a timeout.
  bool ReadToEnd(Bytes* out) {
    uint8_t buffer[65536];
    for (;;) {
      const ssize_t r = recv(fd_, buffer, sizeof buffer, 0);
      if (r == 0) return true;
      if (r < 0) return errno == ECONNRESET;
      out->insert(out->end(), buffer, buffer + r);
    }
  }
  // True when the server has closed (end of stream or reset) within ms;
  // bytes that arrive meanwhile are appended to *got.
  bool ClosedWithin(int ms, Bytes* got) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      uint8_t buffer[4096];
      const ssize_t r = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
      if (r > 0) got->insert(got->end(), buffer, buffer + r);
    }
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The z3k-downloadd program as a child: standard error goes to a file,
// optionally under an open-file limit, optionally with a listening socket
// passed as a service manager passes it (fd 3, LISTEN_FDS, LISTEN_PID).
class ServerProcess {
 public:
  ServerProcess(const std::string& exe, const std::vector<std::string>& args, const fs::path& log,
                rlim_t fileLimit = 0, int passedSocket = -1)
      : log_(log) {
    std::vector<std::string> all = {exe};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 2);
      int keep = 3;
      if (passedSocket >= 0) {
        dup2(passedSocket, 3);
        setenv("LISTEN_FDS", "1", 1);
        setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
        keep = 4;
      }
      // Only the standard streams (and a passed socket) go on: the
      // open-file limit then counts the server's own descriptors alone.
      for (int other = keep; other < 1024; ++other) close(other);
      if (fileLimit > 0) {
        rlimit l{fileLimit, fileLimit};
        setrlimit(RLIMIT_NOFILE, &l);
      }
      execv(exe.c_str(), argv.data());
      _exit(127);
    }
  }
  ~ServerProcess() { Stop(); }

  // Waits until the log holds `text`; false after ms.
  bool WaitForLog(const std::string& text, int ms = 10000) const {
    for (int waited = 0; waited < ms; waited += 20) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string Log() const { return ReadText(log_); }
  void Signal(int number) const {
    if (pid_ > 0) kill(pid_, number);
  }
  // Two SIGTERMs (the stop without the drain) and the exit status (-1 when
  // it did not exit normally).
  int Stop() {
    if (pid_ <= 0) return status_;
    kill(pid_, SIGTERM);
    kill(pid_, SIGTERM);
    return Wait(-1);
  }
  // The exit status once it exits within ms (-1: no limit); -2 when it is
  // still running then.
  int Wait(int ms) {
    if (pid_ <= 0) return status_;
    for (int waited = 0;; waited += 10) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, ms < 0 ? 0 : WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
      }
      if (ms >= 0 && waited >= ms) return -2;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  pid_t Pid() const { return pid_; }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// The port a running z3k-downloadd logged in its "event=serving ...
// address=ADDR:PORT" line.
inline uint16_t LoggedPort(const std::string& log) {
  const size_t on = log.find(" address=127.0.0.1:");
  return on == std::string::npos ? 0 : static_cast<uint16_t>(std::stoi(log.substr(on + 19)));
}

}  // namespace downloadd_test
