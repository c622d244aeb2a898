/*
 * Runs a single-threaded epoll server that hands release files to download clients. Open loads and
 * checks the release, fits the connection limit to the open-file limit, binds or inherits the
 * listening socket, and registers it and a wake pipe with epoll. Run then loops: it accepts
 * clients through the slot table, feeds each DownloadConnection the bytes it receives, and pumps
 * its queued messages and file chunks back out. Deadlines are swept about once a second. The
 * Request calls only set atomic flags and write a byte to the wake pipe, so Run acts on them on
 * its next turn; each Link is owned by connections_ and freed only by Close.
 */
#include "server/downloadd/DownloadServer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "download/DownloadProtocol.h"
#include "platform/Clock.h"
#include "platform/Service.h"
#include "server/common/LogLine.h"
#include "server/common/Metrics.h"
#include "server/downloadd/DownloadConnection.h"
#include "server/downloadd/ReleaseIndex.h"
#include "server/downloadd/ReleaseSignatures.h"
#include "server/downloadd/SlotPolicy.h"
#include "sign/Keys.h"

namespace {

using namespace download;

// Keeps one fast client from holding the loop: with 64 KiB chunks, one connection gets at most 16
// full chunks before the loop serves other events.
constexpr size_t kTurnBytes = 1 << 20;     // file bytes per connection per loop turn
// File bytes are read, checked unchanged, then copied into the socket (not
// spliced from the page cache by sendfile, which would send whatever a change
// in place writes before the bytes leave).
constexpr size_t kChunkBytes = 64 << 10;
// Descriptors the server keeps for itself (standard streams, the listener,
// the event loop, the wake pipe, the release directory and manifest at a
// reload) besides one per connection and two per release file.
constexpr uint64_t kOwnDescriptors = 16;
// Run's epoll timeout is cut to the time left until the next sweep, so deadlines are checked
// roughly this often even when no socket is active.
constexpr uint32_t kSweepEveryMs = 1000;
// The receive buffer sits on OnReadable's stack; a longer request simply takes several receive
// calls, since OnReadable loops while the connection is still reading.
constexpr size_t kReceiveBytes = 512;      // client bytes taken per receive call

using platform::NowMs;

// True when time t has come (times wrap: compared as a signed difference).
bool Reached(uint32_t t, uint32_t now) { return static_cast<int32_t>(t - now) <= 0; }

// A connection's socket and its place in the event loop, around its state.
struct Link {
  // Each connection starts with the shared context and the time it was accepted, which its
  // deadlines count from.
  Link(ConnectionContext* context, uint32_t now) : connection(context, now) {}
  int fd = -1;
  // Kept equal to the Link's position in connections_, so Close can remove it by swapping in the
  // last entry instead of searching.
  size_t index = 0;      // in DownloadServer::Impl::connections_
  // The key given back to slots_.Release when the connection closes, matching the slots_.Take made
  // when it was accepted.
  uint32_t address = 0;  // the client's IPv4 address, host order: its slot
  // The epoll events last registered, so UpdateInterest can skip an epoll_ctl call when nothing
  // changed.
  uint32_t interest = 0;
  uint64_t acceptedAtUs = 0;
  char peer[32] = "?";
  DownloadConnection connection;
};

// How many connections an open-file limit leaves room for; *warning says so
// when that is fewer than wanted ("" when all fit).
int ConnectionsWithin(uint64_t limit, uint64_t reserved, int wanted, std::string* warning) {
  // Example: limit 1024 and 36 reserved leave room for 988; wanting 500 returns 500 with no
  // warning, while wanting 2000 returns 988 with a warning.
  warning->clear();
  const uint64_t room = limit > reserved ? limit - reserved : 0;
  if (room >= static_cast<uint64_t>(wanted)) return wanted;
  char line[320];
  // With no room at all, 1 connection is still allowed, so the server starts rather than refusing
  // everyone.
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
// Only their distinct addresses matter: Run compares each event's data pointer with them, and any
// other pointer is taken to be a Link.
char wakeTag;

// The server signals go to (InstallSignalHandlers); cleared when it is
// destroyed, so that a signal arriving after Run has returned finds
// nothing to do.
std::atomic<DownloadServer*> signalTarget{nullptr};

}  // namespace

class DownloadServer::Impl {
 public:
  // Metrics-file errors go to the log as warnings. The context holds pointers into this object,
  // which therefore has to stay at one address; the server keeps it behind a unique_ptr.
  explicit Impl(const ServerOptions& options)
      : options_(options),
        log_(options.logFormat),
        metrics_(options.metricsFile, [this](const std::string& e) { Warn(e); }) {
    context_.index = &index_;
    context_.otherServers = options_.otherServers;
    context_.stats = &stats_;
    context_.log = &log_;
  }
  // Connections are closed first, because Close still needs the epoll descriptor to deregister
  // them.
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
  // Built with default limits, then replaced in Open once the open-file limit has fixed the real
  // connection count.
  SlotTable slots_{SlotLimits()};
  ReleaseIndex index_;
  PublishedNames published_;  // every name served since the start and its file
  // One buffer for all connections: only one connection at a time reads into it, and bytes the
  // socket does not take are read again from the file.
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
  // drain_ is the cross-thread request; draining_ is Run's own record that BeginDrain has already
  // run, so the drain starts only once.
  bool draining_ = false;
  uint32_t drainDeadline_ = 0;
  ConnectionContext context_;  // what the connections share
  std::vector<Link*> connections_;
  ServerStats stats_;
  // When accepting may resume after running out of descriptors or memory; it counts only while
  // acceptPaused_ is set.
  uint32_t acceptPausedUntil_ = 0;
  bool acceptPaused_ = false;
  // Encoded once in Open. It is sent both when the server is full and when an address has used up
  // its share.
  std::string fullRefusal_;

  void Warn(const std::string& message) { log_.Write(LogLine("warning").Text("message", message)); }
  void Error(const std::string& message) { log_.Write(LogLine("error").Text("message", message)); }
  bool Listen(std::string* error, bool* badSetting);
  void BeginDrain(uint32_t now);
  void WriteMetrics(uint32_t now);
  std::string Status() const;
  void AcceptAll();
  void Handle(Link* c, uint32_t events);
  bool OnReadable(Link* c);
  bool Pump(Link* c);
  bool SendFileBytes(Link* c);
  void UpdateInterest(Link* c);
  void Close(Link* c, Outcome outcome);
  void Sweep(uint32_t now);
  void Reload();
  void SetListening(bool on);
};

// The release directory; with --require-signed also the key list (read
// afresh each time, so that a reload picks up a rotation) and every patch's
// signature. A name served before must still stand for the same file.
bool DownloadServer::Impl::LoadRelease(ReleaseIndex* index, std::string* error) {
  // Every check must pass before anything is recorded: names are added to published_, and keyNote_
  // is set, only after the whole release has passed. A failed reload therefore leaves both exactly
  // as they were.
  sign::KeyRing keys;
  std::string note;
  if (!options_.requireSigned.empty() && !sign::LoadRequiredKeyList(options_.requireSigned, &keys, error, &note)) {
    *error = "--require-signed: " + *error;
    return false;
  }
  // Loaded into the caller's index, which during a reload is a fresh one, so the served index_ is
  // untouched until the load succeeds.
  if (!ReleaseIndex::Load(options_.releases, index, error)) return false;
  if (!published_.Check(*index, error)) return false;
  if (!options_.requireSigned.empty() && !CheckReleaseSignatures(*index, keys, error)) return false;
  published_.Record(*index);
  // Without --require-signed, note stays empty, which clears any key note left from before.
  keyNote_ = note;
  return true;
}

bool DownloadServer::Impl::Open(std::string* error, bool* badRelease) {
  // Set first so that any failure in LoadRelease reads as a configuration error. It is cleared
  // once the release loads, and Listen may set it again for a bad inherited socket.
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
    // Raises the soft limit to the hard one, then reads it back, because setrlimit's result is not
    // checked and the limit actually in force is what counts.
    if (limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      setrlimit(RLIMIT_NOFILE, &limit);
      getrlimit(RLIMIT_NOFILE, &limit);
    }
    // An unlimited limit leaves maxConnections as configured. Otherwise the reserve is, for
    // example, 16 plus 2 × 10 steps = 36 descriptors.
    if (limit.rlim_cur != RLIM_INFINITY) {
      std::string warning;
      options_.maxConnections = ConnectionsWithin(limit.rlim_cur, kOwnDescriptors + 2 * index_.Steps().size(),
                                                  options_.maxConnections, &warning);
      if (!warning.empty()) Warn(warning);
    }
  }
  // These limits go both to the slot table (admission) and to Sweep (deadlines through
  // CheckDeadlines).
  limits_.maxConnections = static_cast<uint32_t>(options_.maxConnections);
  limits_.maxPerAddress = static_cast<uint32_t>(options_.maxPerAddress);
  limits_.requestTimeoutMs = options_.requestTimeoutMs;
  limits_.idleTimeoutMs = options_.idleTimeoutMs;
  limits_.minRate = options_.minRate;
  limits_.rateWindowMs = options_.rateWindowMs;
  slots_ = SlotTable(limits_);

  if (!Listen(error, badRelease)) return false;

  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  // The wake pipe is non-blocking, so a write from a signal handler never blocks, and Run can read
  // it until empty.
  if (epoll_ < 0 || pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) {
    *error = std::string("cannot set up the event loop: ") + strerror(errno);
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &wakeTag;
  // Both start with EPOLLIN. SetListening later switches the listener's interest off and on
  // without removing it.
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
  // Parsed even when a socket is inherited, because the configured address is still compared with
  // the bound one below.
  if (inet_pton(AF_INET, options_.listen.c_str(), &address.sin_addr) != 1) {
    *error = "--listen wants an IPv4 address, not " + options_.listen;
    return false;
  }
  std::string problem;
  // A descriptor of -1 with no problem means none was passed, and the server opens and binds its
  // own.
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
  // Reads back where the socket really is: with port 0 configured, the kernel picks the port, and
  // Port() reports it.
  getsockname(listen_, reinterpret_cast<sockaddr*>(&bound), &length);
  port_ = ntohs(bound.sin_port);
  char host[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &bound.sin_addr, host, sizeof host);
  address_ = std::string(host) + ":" + std::to_string(port_);
  // Warns only for an inherited socket that differs; a configured port of 0 accepts any bound
  // port.
  if (inherited && (bound.sin_addr.s_addr != address.sin_addr.s_addr || (options_.port != 0 && port_ != options_.port)))
    Warn("listening on " + address_ + ", the socket the service manager passed, not on " + options_.listen + ":" +
         std::to_string(options_.port) + " as configured");
  return true;
}

void DownloadServer::Impl::SetListening(bool on) {
  if (listen_ < 0) return;
  epoll_event ev{};
  // Interest 0 keeps the registration but delivers no readiness events, which is how accepting
  // pauses.
  ev.events = on ? static_cast<uint32_t>(EPOLLIN) : 0u;
  ev.data.ptr = &listenTag;
  epoll_ctl(epoll_, EPOLL_CTL_MOD, listen_, &ev);
}

std::string DownloadServer::Impl::Status() const {
  return "STATUS=serving " + std::to_string(index_.Steps().size()) + " steps, newest version " +
         std::to_string(index_.Newest()) + ", " + std::to_string(connections_.size()) + " connections";
}

int DownloadServer::Impl::Run() {
  // Wall-clock time for the start-time metric; all other timing uses NowMs, which wraps and is
  // compared by difference.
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
  // Tells the service manager the server is ready only once Open has succeeded and the log line is
  // written.
  platform::NotifyService("READY=1\n" + Status());
  std::vector<epoll_event> events(256);
  uint32_t lastSweep = NowMs();
  // Set one interval in the past so the first turn writes metrics at once.
  uint32_t lastMetrics = lastSweep - options_.metricsIntervalMs;
  for (;;) {
    const uint32_t before = NowMs();
    if (stop_.load()) break;
    if (drain_.load() && !draining_) BeginDrain(before);
    // A drain ends when the last connection has closed or its deadline has come, whichever is
    // first.
    if (draining_ && (connections_.empty() || Reached(drainDeadline_, before))) break;
    if (!draining_ && metrics_.Enabled() && before - lastMetrics >= options_.metricsIntervalMs) {
      lastMetrics = before;
      WriteMetrics(before);
    }
    const uint32_t sinceSweep = before - lastSweep;
    // Example: 300 ms after the last sweep the wait is 700 ms; 1000 ms or more gives 0, and the
    // sweep runs this turn.
    int timeout = sinceSweep >= kSweepEveryMs ? 0 : static_cast<int>(kSweepEveryMs - sinceSweep);
    // While accepting is paused, the loop wakes at least every 100 ms to check whether it can
    // resume.
    if (acceptPaused_) timeout = std::min(timeout, 100);
    // When draining, the wait ends no later than the drain deadline, so a timed-out drain is
    // noticed promptly.
    if (draining_) timeout = std::min(timeout, static_cast<int>(Reached(drainDeadline_, before) ? 0 : drainDeadline_ - before));
    // Flushed before blocking, so lines written this turn are not held while the loop waits.
    log_.Flush();
    const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
    // A signal interrupting the wait gives EINTR. n is then negative, the event loop below does
    // nothing, and the flags are checked on the next turn.
    if (n < 0 && errno != EINTR) {
      Error(std::string("epoll_wait: ") + strerror(errno));
      break;
    }
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &listenTag) {
        if (listen_ >= 0) AcceptAll();
      } else if (tag == &wakeTag) {
        // The bytes carry no meaning and only wake the wait. The pipe is read until empty so it
        // does not stay readable and spin the loop.
        char drain[64];
        while (read(wake_[0], drain, sizeof drain) > 0) {
        }
      } else {
        Handle(static_cast<Link*>(tag), events[i].events);
      }
    }
    const uint32_t now = NowMs();
    // The signed difference keeps this correct across the wrap of NowMs.
    if (acceptPaused_ && static_cast<int32_t>(now - acceptPausedUntil_) >= 0) {
      acceptPaused_ = false;
      SetListening(true);
    }
    if (now - lastSweep >= kSweepEveryMs) {
      lastSweep = now;
      Sweep(now);
    }
    // exchange clears the flag, so several requests before this point make one reload. A reload
    // asked for while draining is dropped, not deferred.
    if (reload_.exchange(false)) {
      if (draining_)
        Warn("draining: the reload asked for is not made");
      else
        Reload();
    }
  }
  const size_t left = connections_.size();
  // A drain that was overtaken by RequestStop is logged as a stop rather than as a drain timeout.
  const Outcome outcome = draining_ && !stop_.load() ? Outcome::kDrainTimeout : Outcome::kServerStopping;
  while (!connections_.empty()) Close(connections_.back(), outcome);
  if (listen_ >= 0) close(listen_);
  listen_ = -1;
  LogLine stopLine("stop");
  stopLine.Number("accepted", stats_.accepted)
      .Number("completed", stats_.completed)
      .Number("bytes_sent", stats_.bytesSent)
      .Number("closed_at_stop", left);
  if (left > 0) stopLine.Text("closed_as", OutcomeName(outcome));
  log_.Write(stopLine);
  // The final metrics are written only if no drain began, in keeping with metrics being written
  // only while not draining.
  if (metrics_.Enabled() && !draining_) WriteMetrics(NowMs());
  log_.Flush();
  return 0;
}

// Nothing new is accepted from now on; what the listening socket holds
// already is taken first, so that no client queued there is turned away.
void DownloadServer::Impl::BeginDrain(uint32_t now) {
  // The deadline wraps like all NowMs times and is tested with Reached.
  draining_ = true;
  drainDeadline_ = now + options_.drainTimeoutMs;
  if (listen_ >= 0) {
    // Takes what is already queued on the listener first. While accepting is paused, that step is
    // skipped, since accept has just failed for lack of resources.
    if (!acceptPaused_) AcceptAll();
    // Removed from epoll before it is closed, and listen_ is set to -1, so SetListening and Run's
    // accept path both see that there is no listener.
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
  // The whole text is rebuilt from the current counters each time; it is written only from Run's
  // thread.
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
  // RELOADING and then READY with a fresh status bracket the reload for the service manager,
  // whether it succeeds or fails.
  platform::NotifyService("RELOADING=1");
  // Loaded beside the served index, so a failed load leaves index_ as it was.
  ReleaseIndex fresh;
  std::string error;
  if (!LoadRelease(&fresh, &error)) {
    ++stats_.failedReloads;
    log_.Write(LogLine("reload").Text("result", "failed").Text("error", error).Text("kept", "the old release"));
  } else {
    ++stats_.reloads;
    // Replaces the served index. Per DownloadServer.h, connections already sending keep the file
    // they started with.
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
    // Accepted sockets are non-blocking, like everything else in the loop, and are not inherited
    // by child processes.
    const int fd = accept4(listen_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Both are passing conditions: a signal, or a client that gave up while queued, so the next
      // one is taken.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Running out of descriptors or memory would leave the level-triggered listener readable on
      // every wait. Listening is switched off for 100 ms, and Run switches it back on.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        Warn(std::string("cannot accept: ") + strerror(errno) + "; pausing for 100 ms");
        acceptPaused_ = true;
        acceptPausedUntil_ = NowMs() + 100;
        SetListening(false);
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        Error(std::string("accept: ") + strerror(errno));
      }
      // EAGAIN ends the loop normally, once the queue is empty.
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
    // The Link's index is its position before push_back, which keeps the index invariant that
    // Close relies on.
    Link* c = new Link(&context_, NowMs());
    c->fd = fd;
    c->address = address;
    c->index = connections_.size();
    connections_.push_back(c);
    snprintf(c->peer, sizeof c->peer, "%s:%u", host, ntohs(peer.sin_port));
    c->acceptedAtUs = platform::NowUs();
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = c;
    c->interest = ev.events;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    // Pumped at once, so anything the connection already has queued goes out without waiting for
    // an event. If Pump closed it, c is gone and is not touched again.
    if (Pump(c)) UpdateInterest(c);
  }
}

void DownloadServer::Impl::Handle(Link* c, uint32_t events) {
  // An error closes the connection as a reset before anything more is read or sent.
  if (events & EPOLLERR) {
    Close(c, Outcome::kReset);
    return;
  }
  // A hangup is passed to OnReadable too, where recv then returns 0 and the connection decides the
  // outcome.
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) && !OnReadable(c)) return;
  // Pumped after reading even without EPOLLOUT, because a request just received may have queued a
  // reply.
  if (!Pump(c)) return;
  UpdateInterest(c);
}

// Hands what the client sent to its connection; returns false when the
// connection is gone.
bool DownloadServer::Impl::OnReadable(Link* c) {
  DownloadConnection& connection = c->connection;
  uint8_t bytes[kReceiveBytes];
  // Stops taking bytes once the connection no longer reads (after its request, or after a
  // half-close), leaving the rest in the socket.
  while (connection.Reading()) {
    const ssize_t r = recv(c->fd, bytes, sizeof bytes, 0);
    Outcome outcome = Outcome::kOpen;
    if (r > 0) {
      outcome = connection.Received(bytes, static_cast<size_t>(r), NowMs());
    } else if (r == 0) {
      // The client's end of stream is not necessarily fatal: the connection may still return
      // kOpen, and sending continues.
      outcome = connection.ReceivedEnd();
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return true;
    } else {
      outcome = Outcome::kReceiveError;
    }
    if (outcome != Outcome::kOpen) {
      Close(c, outcome);
      return false;
    }
    // The connection decides when the server's send side should close. TakeHalfClose reports that
    // once, and shutdown then sends the end of stream.
    if (connection.TakeHalfClose()) shutdown(c->fd, SHUT_WR);
    // After end of stream another recv would return 0 again, so reading stops here.
    if (r == 0) return true;
  }
  return true;
}

namespace {

// One send on a non-blocking socket: the bytes taken, 0 when the socket is
// full, -1 on an error (a send that takes nothing is one).
ssize_t SendSome(int fd, const void* data, size_t length) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a signal.
    const ssize_t r = send(fd, data, length, MSG_NOSIGNAL);
    if (r > 0) return r;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return -1;
  }
}

}  // namespace

// Sends queued messages, then file bytes; returns false when the
// connection is gone.
bool DownloadServer::Impl::Pump(Link* c) {
  DownloadConnection& connection = c->connection;
  // Protocol messages go out before any file byte, so replies are never interleaved with file
  // data.
  while (connection.MessagesLeft() > 0) {
    const ssize_t r = SendSome(c->fd, connection.Messages(), connection.MessagesLeft());
    // The socket is full. Returning true lets UpdateInterest ask for EPOLLOUT, since Writing is
    // still true.
    if (r == 0) return true;
    const Outcome outcome = r < 0 ? Outcome::kSendError : connection.MessagesSent(static_cast<size_t>(r));
    if (outcome != Outcome::kOpen) {
      Close(c, outcome);
      return false;
    }
  }
  return SendFileBytes(c);
}

// File bytes from the offset, up to a turn's budget or until the socket is
// full; false when the connection is gone. Bytes read but not taken by the
// socket are read again next time.
bool DownloadServer::Impl::SendFileBytes(Link* c) {
  DownloadConnection& connection = c->connection;
  size_t budget = kTurnBytes;
  while (connection.SendingFile() && budget > 0) {
    // Example: 10,000 bytes left, a full budget and a 64 KiB buffer give 10,000; with 40,000 of
    // budget and 200,000 left, the result is 40,000.
    const size_t want = static_cast<size_t>(std::min<uint64_t>({connection.FileLeft(), budget, chunk_.size()}));
    const ReleaseFile::Read read =
        connection.File()->ReadUnchanged(connection.FileState(), connection.Offset(), chunk_.data(), want);
    if (read != ReleaseFile::Read::kOk) {
      Close(c, connection.FileUnreadable(read));
      return false;
    }
    for (size_t sent = 0; sent < want;) {
      const ssize_t r = SendSome(c->fd, chunk_.data() + sent, want - sent);
      // The socket filled partway through a chunk. FileSent has already moved the offset past the
      // bytes taken, so the rest is read again from the file next time.
      if (r == 0) return true;
      Outcome outcome = Outcome::kSendError;
      if (r > 0) {
        sent += static_cast<size_t>(r);
        // Cannot go below zero: want is never above budget, and only bytes of this chunk are
        // counted.
        budget -= static_cast<size_t>(r);
        outcome = connection.FileSent(static_cast<size_t>(r), NowMs());
        // Once the last file byte is sent, the connection may ask for the send side to be closed.
        if (connection.TakeHalfClose()) shutdown(c->fd, SHUT_WR);
      }
      if (outcome != Outcome::kOpen) {
        Close(c, outcome);
        return false;
      }
    }
  }
  return true;
}

void DownloadServer::Impl::UpdateInterest(Link* c) {
  // After a half-close there is nothing to read; a broken link shows as
  // EPOLLERR or EPOLLHUP, which epoll reports whatever is asked.
  const uint32_t want =
      (c->connection.Reading() ? EPOLLIN | EPOLLRDHUP : 0u) | (c->connection.Writing() ? EPOLLOUT : 0u);
  if (want == c->interest) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.ptr = c;
  epoll_ctl(epoll_, EPOLL_CTL_MOD, c->fd, &ev);
  c->interest = want;
}

void DownloadServer::Impl::Close(Link* c, Outcome outcome) {
  // Logs the connection's end line, with its duration from acceptance in microseconds, unless
  // --quiet.
  if (!options_.quiet) log_.Write(c->connection.EndLine(outcome, c->peer, platform::NowUs() - c->acceptedAtUs));
  epoll_ctl(epoll_, EPOLL_CTL_DEL, c->fd, nullptr);
  close(c->fd);
  // Gives back the connection's slot, so its address and the server total count one fewer.
  slots_.Release(c->address);
  // Swap-remove: the last Link takes c's place and its index is updated. When c is itself last, it
  // is written onto itself and popped.
  Link* last = connections_.back();
  connections_[c->index] = last;
  last->index = c->index;
  connections_.pop_back();
  // c is freed here; after Close returns false, callers must not touch it.
  delete c;
}

void DownloadServer::Impl::Sweep(uint32_t now) {
  // Walks backwards: closing entry i moves the last entry, which has already been checked, into i,
  // so none is skipped or checked twice.
  for (size_t i = connections_.size(); i-- > 0;) {
    Link* c = connections_[i];
    const Outcome outcome = c->connection.CheckDeadlines(limits_, now);
    if (outcome != Outcome::kOpen) Close(c, outcome);
  }
}

// Only allocates. Open must succeed before Run, which needs the epoll descriptor and the listener.
DownloadServer::DownloadServer(const ServerOptions& options) : impl_(new Impl(options)) {}
DownloadServer::~DownloadServer() {
  DownloadServer* self = this;
  // Clears the signal target only if it still points at this server, so a handler that fires later
  // returns without using freed state.
  signalTarget.compare_exchange_strong(self, nullptr);
}
bool DownloadServer::Open(std::string* error, bool* badRelease) { return impl_->Open(error, badRelease); }
uint16_t DownloadServer::Port() const { return impl_->port_; }
int DownloadServer::Run() { return impl_->Run(); }
// A copy of the counters. Run updates them without synchronisation, hence the rule in the header
// about when to read them.
ServerStats DownloadServer::Stats() const { return impl_->stats_; }

void DownloadServer::RequestStop() {
  // The flag is stored before the wake byte is written, so the turn that the byte wakes already
  // sees it.
  impl_->stop_.store(true);
  const char wake = 's';
  // The write result is dropped: a full pipe already holds bytes, which still wake the loop.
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
// Counts SIGTERM and SIGINT over the whole process. Because all three signals are blocked while
// the handler runs, the increment is not interrupted.
volatile sig_atomic_t stopSignals = 0;

// Example: a first SIGTERM drains; a SIGINT after it stops at once. SIGHUP reloads each time and
// never changes the count.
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
  // Set before the handlers are installed, so a signal arriving right after installation finds its
  // server.
  signalTarget = server;
  struct sigaction action {};
  // With no SA_RESTART, an interrupted epoll_wait returns EINTR, which Run tolerates, and the wake
  // byte makes the next wait return at once.
  action.sa_handler = OnSignal;
  // One handler at a time: the count of stop signals is not torn.
  sigemptyset(&action.sa_mask);
  for (int number : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&action.sa_mask, number);
  for (int number : {SIGTERM, SIGINT, SIGHUP}) sigaction(number, &action, nullptr);
  // Ignored for the whole process, so a write to a closed peer returns an error and does not end
  // the process.
  signal(SIGPIPE, SIG_IGN);
}
