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
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "download/DownloadProtocol.h"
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

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
  char stamp[32];
  const time_t now = time(nullptr);
  tm utc{};
  gmtime_r(&now, &utc);
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  fprintf(stderr, "%s z3k-downloadd: %s\n", stamp, line);
}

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

}  // namespace

class DownloadServer::Impl {
 public:
  explicit Impl(const ServerOptions& options) : options_(options) {}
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
  std::atomic<bool> stop_{false};
  std::atomic<bool> reload_{false};
  std::vector<Connection*> connections_;
  ServerStats stats_;
  uint32_t acceptPausedUntil_ = 0;
  bool acceptPaused_ = false;
  std::string fullRefusal_;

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
  void Close(Connection* c, const char* why);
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
      if (!warning.empty()) Log("warning: %s", warning.c_str());
    }
  }
  limits_.maxConnections = static_cast<uint32_t>(options_.maxConnections);
  limits_.maxPerAddress = static_cast<uint32_t>(options_.maxPerAddress);
  limits_.requestTimeoutMs = options_.requestTimeoutMs;
  limits_.idleTimeoutMs = options_.idleTimeoutMs;
  limits_.minRate = options_.minRate;
  limits_.rateWindowMs = options_.rateWindowMs;
  slots_ = SlotTable(limits_);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options_.port);
  if (inet_pton(AF_INET, options_.listen.c_str(), &address.sin_addr) != 1) {
    *error = "--listen wants an IPv4 address, not " + options_.listen;
    return false;
  }
  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listen_, options_.backlog) != 0) {
    *error = "cannot listen on " + options_.listen + ":" + std::to_string(options_.port) + ": " + strerror(errno);
    return false;
  }
  socklen_t length = sizeof address;
  getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);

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

void DownloadServer::Impl::SetListening(bool on) {
  epoll_event ev{};
  ev.events = on ? static_cast<uint32_t>(EPOLLIN) : 0u;
  ev.data.ptr = &listenTag;
  epoll_ctl(epoll_, EPOLL_CTL_MOD, listen_, &ev);
}

int DownloadServer::Impl::Run() {
  Log("serving %s (%zu steps, newest version %u) on %s:%u, at most %d connection%s, %d per address%s%s",
      options_.releases.c_str(), index_.Steps().size(), index_.Newest(), options_.listen.c_str(), port_,
      options_.maxConnections, options_.maxConnections == 1 ? "" : "s", options_.maxPerAddress,
      keyNote_.empty() ? "" : "; signed by a key of ", keyNote_.c_str());
  std::vector<epoll_event> events(256);
  uint32_t lastSweep = NowMs();
  while (!stop_.load()) {
    const uint32_t sinceSweep = NowMs() - lastSweep;
    int timeout = sinceSweep >= kSweepEveryMs ? 0 : static_cast<int>(kSweepEveryMs - sinceSweep);
    if (acceptPaused_) timeout = std::min(timeout, 100);
    const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0 && errno != EINTR) {
      Log("error: epoll_wait: %s", strerror(errno));
      break;
    }
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &listenTag) {
        AcceptAll();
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
    if (reload_.exchange(false)) Reload();
  }
  Log("stopping: closing %zu connections; %llu accepted, %llu complete, %llu bytes sent", connections_.size(),
      static_cast<unsigned long long>(stats_.accepted), static_cast<unsigned long long>(stats_.completed),
      static_cast<unsigned long long>(stats_.bytesSent));
  CloseConnections();
  close(listen_);
  listen_ = -1;
  return 0;
}

void DownloadServer::Impl::CloseConnections() {
  while (!connections_.empty()) Close(connections_.back(), "server stopping");
}

void DownloadServer::Impl::Reload() {
  ReleaseIndex fresh;
  std::string error;
  if (!LoadRelease(&fresh, &error)) {
    Log("error: reload failed, keeping the old release: %s", error.c_str());
    return;
  }
  index_ = std::move(fresh);
  Log("reloaded %s: %zu steps, newest version %u%s%s", options_.releases.c_str(), index_.Steps().size(),
      index_.Newest(), keyNote_.empty() ? "" : "; signed by a key of ", keyNote_.c_str());
}

void DownloadServer::Impl::AcceptAll() {
  for (;;) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = accept4(listen_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        Log("warning: cannot accept: %s; pausing for 100 ms", strerror(errno));
        acceptPaused_ = true;
        acceptPausedUntil_ = NowMs() + 100;
        SetListening(false);
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        Log("error: accept: %s", strerror(errno));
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
        Log("%s:%u refused: %s", host, ntohs(peer.sin_port),
            admission == Admission::kServerFull ? "server full" : "its address holds --max-per-address connections");
      continue;
    }
    Connection* c = new Connection;
    c->fd = fd;
    c->address = address;
    c->index = connections_.size();
    connections_.push_back(c);
    snprintf(c->peer, sizeof c->peer, "%s:%u", host, ntohs(peer.sin_port));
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
    Close(c, "connection reset or socket error");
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
        Close(c, "client closed before the end");
        return false;
      }
    } else {
      char scratch[512];
      const ssize_t r = recv(c->fd, scratch, sizeof scratch, 0);
      if (r > 0) {
        c->unexpected += static_cast<uint64_t>(r);
        if (c->unexpected > kMaxUnexpectedBytes) {
          Close(c, "client sent bytes the protocol has no room for");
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
        Close(c, c->phase == Phase::Done ? "complete" : "client closed before the end");
        return false;
      }
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    Close(c, "receive error");
    return false;
  }
}

bool DownloadServer::Impl::OnVersion(Connection* c) {
  c->version = GetU32(c->in);
  const ReleaseStep* step = nullptr;
  switch (index_.Find(c->version, &step)) {
    case ReleaseIndex::Answer::NoPatch:
      Refuse(c, kNoValidPatch);
      return true;
    case ReleaseIndex::Answer::NotUpToDate:
      Refuse(c, kServerNotUpToDate);
      return true;
    case ReleaseIndex::Answer::Patch:
      break;
  }
  // The file loaded with the manifest, if it still is what was loaded: a
  // change in place would give old bytes to some and new to others, and
  // join them for a client that resumes.
  FileIdentity now;
  const bool readable = step->data->Current(&now);
  if (!readable || !now.SameContent(step->data->Loaded())) {
    if (step->data->FirstChangeReport())
      Log("error: %s/%s %s since the manifest was loaded; not served (publish it under a new name)",
          index_.Dir().c_str(), step->file.c_str(),
          readable ? ("changed in place: " + now.ChangeSince(step->data->Loaded())).c_str() : "cannot be read");
    ++stats_.refusedChanged;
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
    Close(c, "resume offset beyond the end of the file");
    return false;
  }
  c->offset = c->startOffset = offset;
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
    Close(c, "send error");
    return false;
  }
  if (!c->out.empty()) {
    c->out = std::string();
    c->outSent = 0;
  }
  if (c->closeWhenFlushed) {
    Close(c, "refused");
    return false;
  }
  if (c->phase != Phase::File) return true;
  if (!SendFileBytes(c)) return false;
  if (c->offset < c->fileSize) return true;
  FinishFile(c);
  if (c->clientDone) {
    Close(c, "complete");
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
          Log("error: %s/%s changed in place while being sent; connections taking it are closed before any "
              "changed byte (publish it under a new name)",
              index_.Dir().c_str(), c->fileName.c_str());
        Close(c, "file changed in place while being sent");
        return false;
      case ReleaseFile::Read::kShort:
        Close(c, "file shorter than announced");
        return false;
      case ReleaseFile::Read::kError:
        Close(c, "file read error");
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
      Close(c, "send error");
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

void DownloadServer::Impl::Close(Connection* c, const char* why) {
  if (!options_.quiet) {
    if (c->offered != 0)
      Log("%s version %u -> %u %s from %llu: %llu bytes sent; %s", c->peer, c->version, c->offered, c->fileName.c_str(),
          static_cast<unsigned long long>(c->startOffset),
          static_cast<unsigned long long>(c->offset - c->startOffset), why);
    else
      Log("%s version %u: %s", c->peer, c->version, why);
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
    Close(c, Describe(expiry));
  }
}

DownloadServer::DownloadServer(const ServerOptions& options) : impl_(new Impl(options)) {}
DownloadServer::~DownloadServer() = default;
bool DownloadServer::Open(std::string* error, bool* badRelease) { return impl_->Open(error, badRelease); }
uint16_t DownloadServer::Port() const { return impl_->port_; }
int DownloadServer::Run() { return impl_->Run(); }
ServerStats DownloadServer::Stats() const { return impl_->stats_; }

void DownloadServer::RequestStop() {
  impl_->stop_.store(true);
  const char wake = 's';
  if (impl_->wake_[1] >= 0) (void)!write(impl_->wake_[1], &wake, 1);
}

void DownloadServer::RequestReload() {
  impl_->reload_.store(true);
  const char wake = 'r';
  if (impl_->wake_[1] >= 0) (void)!write(impl_->wake_[1], &wake, 1);
}

namespace {
DownloadServer* signalTarget = nullptr;

void OnSignal(int number) {
  if (signalTarget == nullptr) return;
  if (number == SIGHUP) signalTarget->RequestReload();
  else signalTarget->RequestStop();
}
}  // namespace

void InstallSignalHandlers(DownloadServer* server) {
  signalTarget = server;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (int number : {SIGTERM, SIGINT, SIGHUP}) sigaction(number, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}
