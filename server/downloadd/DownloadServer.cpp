#include "server/downloadd/DownloadServer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "download/DownloadProtocol.h"
#include "platform/Service.h"
#include "server/common/LogLine.h"
#include "server/common/Metrics.h"
#include "server/downloadd/ReleaseIndex.h"
#include "server/downloadd/ReleaseSignatures.h"
#include "server/downloadd/SlotPolicy.h"
#include "sign/Keys.h"

namespace {

using namespace download;

constexpr uint8_t kReadyByteValue = 1;
constexpr size_t kTurnBytes = 1 << 20;     // file bytes per connection per loop turn
// File bytes are read, checked unchanged, then copied into the socket (not
// spliced from the page cache by sendfile, which would send whatever a change
// in place writes before the bytes leave).
constexpr size_t kChunkBytes = 64 << 10;
// Descriptors the server keeps for itself (standard streams, the listener,
// the event loop, the wake pipe, the release directory and manifest at a
// reload) besides one per connection and two per release file.
constexpr uint64_t kOwnDescriptors = 16;
constexpr uint32_t kSweepEveryMs = 1000;
constexpr uint64_t kMaxUnexpectedBytes = 4096;

uint32_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + ts.tv_nsec / 1000000);
}

// For the durations in log lines, finer than the deadlines need.
uint64_t NowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// How a connection ended, for its log line.
enum class Outcome {
  kComplete,
  kRefused,          // a refusal was sent (the reason is the connection's)
  kClientClosed,     // before the end
  kOffsetBeyondEnd,
  kReset,
  kSendError,
  kReceiveError,
  kUnexpectedBytes,  // more than the protocol has room for
  kFileChanged,      // changed in place while being sent
  kFileShort,
  kFileReadError,
  kRequestTimeout,
  kIdleTimeout,
  kTooSlow,
  kServerStopping,
  kDrainTimeout,
};

const char* Name(Outcome o) {
  switch (o) {
    case Outcome::kComplete: return "complete";
    case Outcome::kRefused: return "refused";
    case Outcome::kClientClosed: return "client_closed";
    case Outcome::kOffsetBeyondEnd: return "offset_beyond_end";
    case Outcome::kReset: return "reset";
    case Outcome::kSendError: return "send_error";
    case Outcome::kReceiveError: return "receive_error";
    case Outcome::kUnexpectedBytes: return "unexpected_bytes";
    case Outcome::kFileChanged: return "file_changed";
    case Outcome::kFileShort: return "file_short";
    case Outcome::kFileReadError: return "file_read_error";
    case Outcome::kRequestTimeout: return "request_timeout";
    case Outcome::kIdleTimeout: return "idle_timeout";
    case Outcome::kTooSlow: return "too_slow";
    case Outcome::kServerStopping: return "server_stopping";
    case Outcome::kDrainTimeout: return "drain_timeout";
  }
  return "unknown";
}

// The refusal reasons of the download protocol by name.
const char* RefusalName(uint8_t reason) {
  switch (reason) {
    case kNoValidPatch: return "no_valid_patch";
    case kServerFull: return "server_full";
    case kServerNotUpToDate: return "not_up_to_date";
  }
  return "other";
}

// True when time t has come (times wrap: compared as a signed difference).
bool Reached(uint32_t t, uint32_t now) { return static_cast<int32_t>(t - now) <= 0; }

enum class Phase {
  Version,  // waiting for the version request
  Offset,   // header sent or queued, waiting for the resume offset
  File,     // sending the file
  Done,     // everything sent; waiting for the client to close
};

struct Connection {
  int fd = -1;
  size_t index = 0;  // in DownloadServer::Impl::connections_
  uint32_t address = 0;  // the client's IPv4 address, host order: its slot
  Phase phase = Phase::Version;
  bool closeWhenFlushed = false;
  bool clientDone = false;  // the client half-closed after its resume offset
  uint8_t in[4] = {};
  size_t inLength = 0;
  std::string out;  // small messages not yet sent
  size_t outSent = 0;
  std::shared_ptr<ReleaseFile> file;  // kept until the end, whatever the release directory does
  FileIdentity fileState;             // the file as it was when the connection took it
  uint64_t fileSize = 0;
  uint64_t offset = 0;
  uint64_t startOffset = 0;
  uint32_t version = 0;
  uint32_t offered = 0;
  std::string fileName;
  bool asked = false;          // the version request came
  uint8_t refusal = 0;         // the reason of a refusal sent
  bool refusedChanged = false;  // ... because the file changed in place
  uint64_t acceptedAtUs = 0;
  SlotClock clock;
  uint64_t unexpected = 0;
  uint32_t interest = 0;
  char peer[32] = "?";
};

// How many connections an open-file limit leaves room for; *warning says so
// when that is fewer than wanted ("" when all fit).
int ConnectionsWithin(uint64_t limit, uint64_t reserved, int wanted, std::string* warning) {
  warning->clear();
  const uint64_t room = limit > reserved ? limit - reserved : 0;
  if (room >= static_cast<uint64_t>(wanted)) return wanted;
  char line[320];
  if (room == 0) {
    snprintf(line, sizeof line,
             "open-file limit %llu is not above the %llu descriptors kept for the server and its release files: "
             "serving at most 1 connection (raise the limit: ulimit -n, or LimitNOFILE= for a service)",
             static_cast<unsigned long long>(limit), static_cast<unsigned long long>(reserved));
    *warning = line;
    return 1;
  }
  snprintf(line, sizeof line,
           "open-file limit %llu leaves room for %llu connections (one descriptor each, besides %llu for the "
           "server and its release files): serving at most %llu connections, not the %d asked for",
           static_cast<unsigned long long>(limit), static_cast<unsigned long long>(room),
           static_cast<unsigned long long>(reserved), static_cast<unsigned long long>(room), wanted);
  *warning = line;
  return static_cast<int>(room);
}

// Sentinels for the epoll records of the listener and the wake pipe.
char listenTag;
char wakeTag;

// The server signals go to (InstallSignalHandlers); cleared when it is
// destroyed, so that a signal arriving after Run has returned finds
// nothing to do.
std::atomic<DownloadServer*> signalTarget{nullptr};

}  // namespace

class DownloadServer::Impl {
 public:
  explicit Impl(const ServerOptions& options)
      : options_(options),
        log_(options.logFormat),
        metrics_(options.metricsFile, [this](const std::string& e) { Warn(e); }) {}
  ~Impl() {
    CloseConnections();
    // The wake pipe lives as long as the object: RequestStop may write to it
    // from another thread at any time before that.
    for (int* fd : {&listen_, &epoll_, &wake_[0], &wake_[1]}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }

  bool Open(std::string* error, bool* badRelease);
  int Run();
  void CloseConnections();
  bool LoadRelease(ReleaseIndex* index, std::string* error);

  ServerOptions options_;
  LogSink log_;
  MetricsFile metrics_;
  double startTime_ = 0;  // seconds since 1970
  SlotLimits limits_;
  SlotTable slots_{SlotLimits()};
  ReleaseIndex index_;
  PublishedNames published_;  // every name served since the start and its file
  std::vector<uint8_t> chunk_ = std::vector<uint8_t>(kChunkBytes);
  std::string keyNote_;  // with --require-signed: what the key list held
  int listen_ = -1;
  int epoll_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::string address_;  // where it listens, "0.0.0.0:11678"
  std::atomic<bool> stop_{false};
  std::atomic<bool> drain_{false};
  std::atomic<bool> reload_{false};
  bool draining_ = false;
  uint32_t drainDeadline_ = 0;
  std::vector<Connection*> connections_;
  ServerStats stats_;
  uint32_t acceptPausedUntil_ = 0;
  bool acceptPaused_ = false;
  std::string fullRefusal_;

  void Warn(const std::string& message) { log_.Write(LogLine("warning").Text("message", message)); }
  void Error(const std::string& message) { log_.Write(LogLine("error").Text("message", message)); }
  bool Listen(std::string* error, bool* badSetting);
  void BeginDrain(uint32_t now);
  void WriteMetrics(uint32_t now);
  std::string Status() const;
  void AcceptAll();
  void Handle(Connection* c, uint32_t events);
  bool OnReadable(Connection* c);
  bool Pump(Connection* c);
  bool OnVersion(Connection* c);
  bool OnOffset(Connection* c);
  void Refuse(Connection* c, uint8_t reason);
  void FinishFile(Connection* c);
  bool SendFileBytes(Connection* c);
  void UpdateInterest(Connection* c);
  void Close(Connection* c, Outcome outcome);
  void Sweep(uint32_t now);
  void Reload();
  void SetListening(bool on);
};

// The release directory; with --require-signed also the key list (read
// afresh each time, so that a reload picks up a rotation) and every patch's
// signature. A name served before must still stand for the same file.
bool DownloadServer::Impl::LoadRelease(ReleaseIndex* index, std::string* error) {
  sign::KeyRing keys;
  std::string note;
  if (!options_.requireSigned.empty() && !sign::LoadRequiredKeyList(options_.requireSigned, &keys, error, &note)) {
    *error = "--require-signed: " + *error;
    return false;
  }
  if (!ReleaseIndex::Load(options_.releases, index, error)) return false;
  if (!published_.Check(*index, error)) return false;
  if (!options_.requireSigned.empty() && !CheckReleaseSignatures(*index, keys, error)) return false;
  published_.Record(*index);
  keyNote_ = note;
  return true;
}

bool DownloadServer::Impl::Open(std::string* error, bool* badRelease) {
  if (badRelease) *badRelease = true;
  if (!LoadRelease(&index_, error)) return false;
  if (badRelease) *badRelease = false;
  fullRefusal_ = [&] {
    const std::vector<uint8_t> r = EncodeRefusal(Refusal{kServerFull, options_.otherServers});
    return std::string(r.begin(), r.end());
  }();

  // One descriptor per connection (the release files are shared), two per
  // release file (the old and the new ones during a reload), a few of our own.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    if (limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      setrlimit(RLIMIT_NOFILE, &limit);
      getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur != RLIM_INFINITY) {
      std::string warning;
      options_.maxConnections = ConnectionsWithin(limit.rlim_cur, kOwnDescriptors + 2 * index_.Steps().size(),
                                                  options_.maxConnections, &warning);
      if (!warning.empty()) Warn(warning);
    }
  }
  limits_.maxConnections = static_cast<uint32_t>(options_.maxConnections);
  limits_.maxPerAddress = static_cast<uint32_t>(options_.maxPerAddress);
  limits_.requestTimeoutMs = options_.requestTimeoutMs;
  limits_.idleTimeoutMs = options_.idleTimeoutMs;
  limits_.minRate = options_.minRate;
  limits_.rateWindowMs = options_.rateWindowMs;
  slots_ = SlotTable(limits_);

  if (!Listen(error, badRelease)) return false;

  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0 || pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) {
    *error = std::string("cannot set up the event loop: ") + strerror(errno);
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &wakeTag;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_[0], &ev);
  ev.data.ptr = &listenTag;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, listen_, &ev);
  return true;
}

// The socket the service manager holds for us, or our own, shared with an
// instance that may start beside this one (SO_REUSEPORT).
bool DownloadServer::Impl::Listen(std::string* error, bool* badSetting) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options_.port);
  if (inet_pton(AF_INET, options_.listen.c_str(), &address.sin_addr) != 1) {
    *error = "--listen wants an IPv4 address, not " + options_.listen;
    return false;
  }
  std::string problem;
  listen_ = platform::InheritedListenSocket(&problem);
  if (!problem.empty()) {
    // The unit's socket settings, not a passing failure: no restart mends it.
    *error = problem;
    if (badSetting) *badSetting = true;
    return false;
  }
  const bool inherited = listen_ >= 0;
  if (!inherited) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(listen_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listen_, options_.backlog) != 0) {
      *error = "cannot listen on " + options_.listen + ":" + std::to_string(options_.port) + ": " + strerror(errno);
      return false;
    }
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  getsockname(listen_, reinterpret_cast<sockaddr*>(&bound), &length);
  port_ = ntohs(bound.sin_port);
  char host[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &bound.sin_addr, host, sizeof host);
  address_ = std::string(host) + ":" + std::to_string(port_);
  if (inherited && (bound.sin_addr.s_addr != address.sin_addr.s_addr || (options_.port != 0 && port_ != options_.port)))
    Warn("listening on " + address_ + ", the socket the service manager passed, not on " + options_.listen + ":" +
         std::to_string(options_.port) + " as configured");
  return true;
}

void DownloadServer::Impl::SetListening(bool on) {
  if (listen_ < 0) return;
  epoll_event ev{};
  ev.events = on ? static_cast<uint32_t>(EPOLLIN) : 0u;
  ev.data.ptr = &listenTag;
  epoll_ctl(epoll_, EPOLL_CTL_MOD, listen_, &ev);
}

std::string DownloadServer::Impl::Status() const {
  return "STATUS=serving " + std::to_string(index_.Steps().size()) + " steps, newest version " +
         std::to_string(index_.Newest()) + ", " + std::to_string(connections_.size()) + " connections";
}

int DownloadServer::Impl::Run() {
  startTime_ = static_cast<double>(time(nullptr));
  LogLine serving("serving");
  serving.Text("releases", options_.releases)
      .Number("steps", index_.Steps().size())
      .Number("newest", index_.Newest())
      .Text("address", address_)
      .Number("max_connections", static_cast<uint64_t>(options_.maxConnections))
      .Number("max_per_address", static_cast<uint64_t>(options_.maxPerAddress));
  if (!keyNote_.empty()) serving.Text("signed_by", keyNote_);
  log_.Write(serving);
  log_.Flush();
  platform::NotifyService("READY=1\n" + Status());
  std::vector<epoll_event> events(256);
  uint32_t lastSweep = NowMs();
  uint32_t lastMetrics = lastSweep - options_.metricsIntervalMs;
  for (;;) {
    const uint32_t before = NowMs();
    if (stop_.load()) break;
    if (drain_.load() && !draining_) BeginDrain(before);
    if (draining_ && (connections_.empty() || Reached(drainDeadline_, before))) break;
    if (!draining_ && metrics_.Enabled() && before - lastMetrics >= options_.metricsIntervalMs) {
      lastMetrics = before;
      WriteMetrics(before);
    }
    const uint32_t sinceSweep = before - lastSweep;
    int timeout = sinceSweep >= kSweepEveryMs ? 0 : static_cast<int>(kSweepEveryMs - sinceSweep);
    if (acceptPaused_) timeout = std::min(timeout, 100);
    if (draining_) timeout = std::min(timeout, static_cast<int>(Reached(drainDeadline_, before) ? 0 : drainDeadline_ - before));
    log_.Flush();
    const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0 && errno != EINTR) {
      Error(std::string("epoll_wait: ") + strerror(errno));
      break;
    }
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &listenTag) {
        if (listen_ >= 0) AcceptAll();
      } else if (tag == &wakeTag) {
        char drain[64];
        while (read(wake_[0], drain, sizeof drain) > 0) {
        }
      } else {
        Handle(static_cast<Connection*>(tag), events[i].events);
      }
    }
    const uint32_t now = NowMs();
    if (acceptPaused_ && static_cast<int32_t>(now - acceptPausedUntil_) >= 0) {
      acceptPaused_ = false;
      SetListening(true);
    }
    if (now - lastSweep >= kSweepEveryMs) {
      lastSweep = now;
      Sweep(now);
    }
    if (reload_.exchange(false)) {
      if (draining_)
        Warn("draining: the reload asked for is not made");
      else
        Reload();
    }
  }
  const size_t left = connections_.size();
  const Outcome outcome = draining_ && !stop_.load() ? Outcome::kDrainTimeout : Outcome::kServerStopping;
  while (!connections_.empty()) Close(connections_.back(), outcome);
  if (listen_ >= 0) close(listen_);
  listen_ = -1;
  LogLine stopLine("stop");
  stopLine.Number("accepted", stats_.accepted)
      .Number("completed", stats_.completed)
      .Number("bytes_sent", stats_.bytesSent)
      .Number("closed_at_stop", left);
  if (left > 0) stopLine.Text("closed_as", Name(outcome));
  log_.Write(stopLine);
  if (metrics_.Enabled() && !draining_) WriteMetrics(NowMs());
  log_.Flush();
  return 0;
}

// Nothing new is accepted from now on; what the listening socket holds
// already is taken first, so that no client queued there is turned away.
void DownloadServer::Impl::BeginDrain(uint32_t now) {
  draining_ = true;
  drainDeadline_ = now + options_.drainTimeoutMs;
  if (listen_ >= 0) {
    if (!acceptPaused_) AcceptAll();
    epoll_ctl(epoll_, EPOLL_CTL_DEL, listen_, nullptr);
    close(listen_);
    listen_ = -1;
  }
  log_.Write(LogLine("drain").Number("connections", connections_.size()).Number("timeout_s",
                                                                                 options_.drainTimeoutMs / 1000));
  log_.Flush();
  platform::NotifyService("STOPPING=1\nSTATUS=draining " + std::to_string(connections_.size()) + " connections");
}

void DownloadServer::Impl::WriteMetrics(uint32_t now) {
  const ServerStats& s = stats_;
  MetricsText m;
  m.Counter("z3k_downloadd_connections_total", "Connections accepted.", s.accepted);
  m.Gauge("z3k_downloadd_connections_active", "Connections open now.", static_cast<double>(connections_.size()));
  m.Family("z3k_downloadd_refusals_total", "counter",
           "Refusals sent, by reason (server_full and address_full at the connection, the others at the "
           "version request).");
  m.Sample("z3k_downloadd_refusals_total", {{"reason", "server_full"}}, static_cast<double>(s.refusedFull));
  m.Sample("z3k_downloadd_refusals_total", {{"reason", "address_full"}}, static_cast<double>(s.refusedAddressFull));
  m.Sample("z3k_downloadd_refusals_total", {{"reason", "no_valid_patch"}}, static_cast<double>(s.refusedNoPatch));
  m.Sample("z3k_downloadd_refusals_total", {{"reason", "not_up_to_date"}},
           static_cast<double>(s.refusedNotUpToDate));
  m.Family("z3k_downloadd_timeouts_total", "counter", "Connections closed by a deadline, by deadline.");
  m.Sample("z3k_downloadd_timeouts_total", {{"deadline", "request"}}, static_cast<double>(s.requestTimeouts));
  m.Sample("z3k_downloadd_timeouts_total", {{"deadline", "idle"}}, static_cast<double>(s.idleTimeouts));
  m.Sample("z3k_downloadd_timeouts_total", {{"deadline", "min_rate"}}, static_cast<double>(s.tooSlow));
  m.Counter("z3k_downloadd_resumes_total", "Downloads asked from an offset above 0.", s.resumes);
  m.Counter("z3k_downloadd_downloads_completed_total", "Files sent to their end.", s.completed);
  m.Counter("z3k_downloadd_bytes_sent_total", "File bytes sent.", s.bytesSent);
  m.Family("z3k_downloadd_file_changed_total", "counter",
           "Release files found changed in place: requests refused, connections closed.");
  m.Sample("z3k_downloadd_file_changed_total", {{"action", "refused"}}, static_cast<double>(s.refusedChanged));
  m.Sample("z3k_downloadd_file_changed_total", {{"action", "closed"}}, static_cast<double>(s.closedChanged));
  m.Family("z3k_downloadd_reloads_total", "counter", "Release reloads (SIGHUP), by result.");
  m.Sample("z3k_downloadd_reloads_total", {{"result", "ok"}}, static_cast<double>(s.reloads));
  m.Sample("z3k_downloadd_reloads_total", {{"result", "failed"}}, static_cast<double>(s.failedReloads));
  m.Gauge("z3k_downloadd_release_steps", "Steps of the manifest served.", static_cast<double>(index_.Steps().size()));
  m.Gauge("z3k_downloadd_release_newest_version", "The newest version the release leads to.", index_.Newest());
  m.Gauge("z3k_downloadd_max_connections", "Connections served at once at most.", options_.maxConnections);
  m.Gauge("z3k_downloadd_start_time_seconds", "When the server started, in seconds since 1970.", startTime_);
  metrics_.Write(m.Text(), now);
}

void DownloadServer::Impl::CloseConnections() {
  while (!connections_.empty()) Close(connections_.back(), Outcome::kServerStopping);
}

void DownloadServer::Impl::Reload() {
  platform::NotifyService("RELOADING=1");
  ReleaseIndex fresh;
  std::string error;
  if (!LoadRelease(&fresh, &error)) {
    ++stats_.failedReloads;
    log_.Write(LogLine("reload").Text("result", "failed").Text("error", error).Text("kept", "the old release"));
  } else {
    ++stats_.reloads;
    index_ = std::move(fresh);
    LogLine line("reload");
    line.Text("result", "ok").Text("releases", options_.releases).Number("steps", index_.Steps().size()).Number(
        "newest", index_.Newest());
    if (!keyNote_.empty()) line.Text("signed_by", keyNote_);
    log_.Write(line);
  }
  log_.Flush();
  platform::NotifyService("READY=1\n" + Status());
}

void DownloadServer::Impl::AcceptAll() {
  for (;;) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = accept4(listen_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        Warn(std::string("cannot accept: ") + strerror(errno) + "; pausing for 100 ms");
        acceptPaused_ = true;
        acceptPausedUntil_ = NowMs() + 100;
        SetListening(false);
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        Error(std::string("accept: ") + strerror(errno));
      }
      return;
    }
    ++stats_.accepted;
    char host[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
    const uint32_t address = ntohl(peer.sin_addr.s_addr);
    const Admission admission = slots_.Take(address);
    if (admission != Admission::kAdmitted) {
      // A fresh socket takes this small message whole.
      send(fd, fullRefusal_.data(), fullRefusal_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      close(fd);
      if (admission == Admission::kServerFull) ++stats_.refusedFull;
      else ++stats_.refusedAddressFull;
      if (!options_.quiet)
        log_.Write(LogLine("connection")
                       .Text("client", std::string(host) + ":" + std::to_string(ntohs(peer.sin_port)))
                       .Text("result", "refused")
                       .Text("reason", admission == Admission::kServerFull ? "server_full" : "address_full"));
      continue;
    }
    Connection* c = new Connection;
    c->fd = fd;
    c->address = address;
    c->index = connections_.size();
    connections_.push_back(c);
    snprintf(c->peer, sizeof c->peer, "%s:%u", host, ntohs(peer.sin_port));
    c->acceptedAtUs = NowUs();
    c->clock.Accepted(NowMs());
    c->out.assign(1, static_cast<char>(kReadyByteValue));
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = c;
    c->interest = ev.events;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    if (Pump(c)) UpdateInterest(c);
  }
}

void DownloadServer::Impl::Handle(Connection* c, uint32_t events) {
  if (events & EPOLLERR) {
    Close(c, Outcome::kReset);
    return;
  }
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) && !OnReadable(c)) return;
  if (!Pump(c)) return;
  UpdateInterest(c);
}

// Reads what the phase expects; returns false when the connection is gone.
bool DownloadServer::Impl::OnReadable(Connection* c) {
  if (c->clientDone) return true;  // nothing more to read; a broken link shows when sending
  for (;;) {
    if (c->phase == Phase::Version || c->phase == Phase::Offset) {
      const ssize_t r = recv(c->fd, c->in + c->inLength, sizeof c->in - c->inLength, 0);
      if (r > 0) {
        // Request bytes are no progress: the request timeout runs regardless.
        c->inLength += static_cast<size_t>(r);
        if (c->inLength < sizeof c->in) continue;
        c->inLength = 0;
        const bool alive = c->phase == Phase::Version ? OnVersion(c) : OnOffset(c);
        if (!alive) return false;
        continue;
      }
      if (r == 0) {
        Close(c, Outcome::kClientClosed);
        return false;
      }
    } else {
      char scratch[512];
      const ssize_t r = recv(c->fd, scratch, sizeof scratch, 0);
      if (r > 0) {
        c->unexpected += static_cast<uint64_t>(r);
        if (c->unexpected > kMaxUnexpectedBytes) {
          Close(c, Outcome::kUnexpectedBytes);
          return false;
        }
        continue;
      }
      if (r == 0 && c->phase == Phase::File) {
        // The client has said all it has to say; the file still goes out.
        c->clientDone = true;
        return true;
      }
      if (r == 0) {
        Close(c, c->phase == Phase::Done ? Outcome::kComplete : Outcome::kClientClosed);
        return false;
      }
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    Close(c, Outcome::kReceiveError);
    return false;
  }
}

bool DownloadServer::Impl::OnVersion(Connection* c) {
  c->version = GetU32(c->in);
  c->asked = true;
  const ReleaseStep* step = nullptr;
  switch (index_.Find(c->version, &step)) {
    case release::Answer::kNoPatch:
      Refuse(c, kNoValidPatch);
      return true;
    case release::Answer::kNotUpToDate:
      Refuse(c, kServerNotUpToDate);
      return true;
    case release::Answer::kPatch:
      break;
  }
  // The file loaded with the manifest, if it still is what was loaded: a
  // change in place would give old bytes to some and new to others, and
  // join them for a client that resumes.
  FileIdentity now;
  const bool readable = step->data->Current(&now);
  if (!readable || !now.SameContent(step->data->Loaded())) {
    if (step->data->FirstChangeReport())
      Error(index_.Dir() + "/" + step->file + " " +
            (readable ? "changed in place: " + now.ChangeSince(step->data->Loaded()) : std::string("cannot be read")) +
            " since the manifest was loaded; not served (publish it under a new name)");
    ++stats_.refusedChanged;
    c->refusedChanged = true;
    Refuse(c, kNoValidPatch);
    return true;
  }
  c->file = step->data;
  c->fileState = now;
  c->fileSize = now.size;
  c->offered = step->to;
  c->fileName = step->file;
  const std::vector<uint8_t> header =
      EncodeReplyHeader(ReplyHeader{step->to, static_cast<uint32_t>(c->fileSize), step->file});
  c->out.append(header.begin(), header.end());
  c->phase = Phase::Offset;
  return true;
}

bool DownloadServer::Impl::OnOffset(Connection* c) {
  const uint32_t offset = GetU32(c->in);
  if (offset > c->fileSize) {
    // Not a part of this file: the client must not append anything to it.
    Close(c, Outcome::kOffsetBeyondEnd);
    return false;
  }
  c->offset = c->startOffset = offset;
  if (offset > 0) ++stats_.resumes;
  c->phase = Phase::File;
  c->clock.RequestDone(NowMs());
  if (c->offset == c->fileSize) FinishFile(c);
  return true;
}

void DownloadServer::Impl::Refuse(Connection* c, uint8_t reason) {
  const std::vector<uint8_t> r = EncodeRefusal(Refusal{reason, options_.otherServers});
  c->out.append(r.begin(), r.end());
  c->phase = Phase::Done;
  c->closeWhenFlushed = true;
  c->refusal = reason;
  if (reason == kServerNotUpToDate) ++stats_.refusedNotUpToDate;
  else ++stats_.refusedNoPatch;
}

void DownloadServer::Impl::FinishFile(Connection* c) {
  c->file.reset();
  c->clock.FileDone();
  c->phase = Phase::Done;
  ++stats_.completed;
  // The client keeps the link open until its next step; we stop sending.
  shutdown(c->fd, SHUT_WR);
}

// Sends queued messages, then file bytes; returns false when the
// connection is gone.
bool DownloadServer::Impl::Pump(Connection* c) {
  while (c->outSent < c->out.size()) {
    const ssize_t r = send(c->fd, c->out.data() + c->outSent, c->out.size() - c->outSent, MSG_NOSIGNAL);
    if (r > 0) {
      c->outSent += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    Close(c, Outcome::kSendError);
    return false;
  }
  if (!c->out.empty()) {
    c->out = std::string();
    c->outSent = 0;
  }
  if (c->closeWhenFlushed) {
    Close(c, Outcome::kRefused);
    return false;
  }
  if (c->phase != Phase::File) return true;
  if (!SendFileBytes(c)) return false;
  if (c->offset < c->fileSize) return true;
  FinishFile(c);
  if (c->clientDone) {
    Close(c, Outcome::kComplete);
    return false;
  }
  return true;
}

// File bytes from the offset, up to a turn's budget or until the socket is
// full; false when the connection is gone. Bytes read but not taken by the
// socket are read again next time.
bool DownloadServer::Impl::SendFileBytes(Connection* c) {
  size_t budget = kTurnBytes;
  while (c->offset < c->fileSize && budget > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>({c->fileSize - c->offset, budget, chunk_.size()}));
    switch (c->file->ReadUnchanged(c->fileState, c->offset, chunk_.data(), want)) {
      case ReleaseFile::Read::kOk:
        break;
      case ReleaseFile::Read::kChanged:
        ++stats_.closedChanged;
        if (c->file->FirstChangeReport())
          Error(index_.Dir() + "/" + c->fileName +
                " changed in place while being sent; connections taking it are closed before any changed byte "
                "(publish it under a new name)");
        Close(c, Outcome::kFileChanged);
        return false;
      case ReleaseFile::Read::kShort:
        Close(c, Outcome::kFileShort);
        return false;
      case ReleaseFile::Read::kError:
        Close(c, Outcome::kFileReadError);
        return false;
    }
    for (size_t sent = 0; sent < want;) {
      const ssize_t r = send(c->fd, chunk_.data() + sent, want - sent, MSG_NOSIGNAL);
      if (r > 0) {
        sent += static_cast<size_t>(r);
        c->offset += static_cast<uint64_t>(r);
        stats_.bytesSent += static_cast<uint64_t>(r);
        budget -= static_cast<size_t>(r);
        c->clock.Delivered(static_cast<uint64_t>(r), NowMs());
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      Close(c, Outcome::kSendError);
      return false;
    }
  }
  return true;
}

void DownloadServer::Impl::UpdateInterest(Connection* c) {
  const bool wantsWrite = c->outSent < c->out.size() || (c->phase == Phase::File && c->offset < c->fileSize);
  // After a half-close there is nothing to read; a broken link shows as
  // EPOLLERR or EPOLLHUP, which epoll reports whatever is asked.
  const uint32_t want = (c->clientDone ? 0u : EPOLLIN | EPOLLRDHUP) | (wantsWrite ? EPOLLOUT : 0u);
  if (want == c->interest) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.ptr = c;
  epoll_ctl(epoll_, EPOLL_CTL_MOD, c->fd, &ev);
  c->interest = want;
}

void DownloadServer::Impl::Close(Connection* c, Outcome outcome) {
  if (!options_.quiet) {
    LogLine line("connection");
    line.Text("client", c->peer);
    if (c->asked) line.Number("version", c->version);
    if (c->offered != 0) line.Number("offered", c->offered).Text("file", c->fileName).Number("offset", c->startOffset);
    if (outcome == Outcome::kRefused) {
      line.Text("result", "refused").Text("reason", RefusalName(c->refusal));
      if (c->refusedChanged) line.Text("cause", "file_changed");
    } else {
      line.Text("result", outcome == Outcome::kComplete ? "complete" : "closed");
      if (outcome != Outcome::kComplete) line.Text("reason", Name(outcome));
    }
    const uint64_t bytes = c->offset - c->startOffset;
    const double seconds = static_cast<double>(NowUs() - c->acceptedAtUs) / 1e6;
    line.Number("bytes", bytes).Fixed("duration_s", seconds, 6);
    if (bytes > 0 && seconds > 0) line.Number("bytes_per_s", static_cast<uint64_t>(static_cast<double>(bytes) / seconds));
    log_.Write(line);
  }
  epoll_ctl(epoll_, EPOLL_CTL_DEL, c->fd, nullptr);
  close(c->fd);
  slots_.Release(c->address);
  Connection* last = connections_.back();
  connections_[c->index] = last;
  last->index = c->index;
  connections_.pop_back();
  delete c;
}

void DownloadServer::Impl::Sweep(uint32_t now) {
  for (size_t i = connections_.size(); i-- > 0;) {
    Connection* c = connections_[i];
    const Expiry expiry = c->clock.Check(limits_, now);
    if (expiry == Expiry::kNone) continue;
    ++stats_.timedOut;
    switch (expiry) {
      case Expiry::kRequestDeadline:
        ++stats_.requestTimeouts;
        Close(c, Outcome::kRequestTimeout);
        break;
      case Expiry::kIdle:
        ++stats_.idleTimeouts;
        Close(c, Outcome::kIdleTimeout);
        break;
      default:
        ++stats_.tooSlow;
        Close(c, Outcome::kTooSlow);
        break;
    }
  }
}

DownloadServer::DownloadServer(const ServerOptions& options) : impl_(new Impl(options)) {}
DownloadServer::~DownloadServer() {
  DownloadServer* self = this;
  signalTarget.compare_exchange_strong(self, nullptr);
}
bool DownloadServer::Open(std::string* error, bool* badRelease) { return impl_->Open(error, badRelease); }
uint16_t DownloadServer::Port() const { return impl_->port_; }
int DownloadServer::Run() { return impl_->Run(); }
ServerStats DownloadServer::Stats() const { return impl_->stats_; }

void DownloadServer::RequestStop() {
  impl_->stop_.store(true);
  const char wake = 's';
  if (impl_->wake_[1] >= 0) (void)!write(impl_->wake_[1], &wake, 1);
}

void DownloadServer::RequestDrain() {
  impl_->drain_.store(true);
  const char wake = 'd';
  if (impl_->wake_[1] >= 0) (void)!write(impl_->wake_[1], &wake, 1);
}

void DownloadServer::RequestReload() {
  impl_->reload_.store(true);
  const char wake = 'r';
  if (impl_->wake_[1] >= 0) (void)!write(impl_->wake_[1], &wake, 1);
}

namespace {
volatile sig_atomic_t stopSignals = 0;

void OnSignal(int number) {
  DownloadServer* target = signalTarget.load();
  if (target == nullptr) return;
  if (number == SIGHUP) {
    target->RequestReload();
  } else if (stopSignals++ == 0) {
    target->RequestDrain();
  } else {
    target->RequestStop();
  }
}
}  // namespace

void InstallSignalHandlers(DownloadServer* server) {
  signalTarget = server;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  // One handler at a time: the count of stop signals is not torn.
  sigemptyset(&action.sa_mask);
  for (int number : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&action.sa_mask, number);
  for (int number : {SIGTERM, SIGINT, SIGHUP}) sigaction(number, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}
