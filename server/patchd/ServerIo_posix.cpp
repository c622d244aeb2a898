/*
 * Implements the patch server's socket and signal handling with POSIX calls. Each ServerSocket
 * owns a UDP socket and an eventfd. Receive and Send batch through recvmmsg and sendmmsg, reusing
 * headers kept in Impl. Wait sleeps in ppoll on both descriptors, and Wake writes the eventfd to
 * end that sleep. Open must succeed before the other calls. The stop and reload signals are
 * blocked in every thread and collected synchronously by sigtimedwait on the control thread.
 */
#include "server/patchd/ServerIo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace {

// Upper bound of one sendmmsg call; it sizes the fixed send arrays in Impl.
constexpr int kSendBatch = 256;

sigset_t OurSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void InstallServerSignals() {
  // Blocked in every thread (threads inherit the mask) and taken only by
  // sigtimedwait on the control thread: no handler, nothing async.
  const sigset_t ours = OurSignals();
  // This must run before any thread starts, since threads inherit the mask. A thread created
  // earlier would leave these signals unblocked with their default actions.
  pthread_sigmask(SIG_BLOCK, &ours, nullptr);
  // With SIGPIPE ignored, writing to a closed pipe fails with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
}

ServerSignal WaitForServerSignal(uint32_t timeoutMs) {
  const sigset_t ours = OurSignals();
  // Example: 1500 ms becomes 1 s and 500000000 ns.
  timespec ts{static_cast<time_t>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000) * 1000000L};
  for (;;) {
    const int s = sigtimedwait(&ours, nullptr, &ts);
    if (s == SIGHUP) return ServerSignal::kReload;
    if (s == SIGTERM || s == SIGINT) return ServerSignal::kStop;
    // An interrupted wait retries with the same timespec, so the full timeout starts again.
    if (s < 0 && errno == EINTR) continue;
    // A timeout or any other failure reports no signal.
    return ServerSignal::kNone;
  }
}

bool ThreadsCanSharePort() { return true; }

// hardware_concurrency returns 0 when unknown, and max turns that into one thread.
uint32_t DefaultServerThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

struct ServerSocket::Impl {
  int fd = -1;
  int wake = -1;  // eventfd: readable once Wake was called
  platform::Ipv4Address local;
  // Reused between calls: no allocation on the busy path.
  std::vector<mmsghdr> receiveHeaders;
  std::vector<iovec> receiveVectors;
  std::vector<sockaddr_in> receiveNames;
  // Fixed-size arrays overwritten for every batch of up to kSendBatch datagrams.
  mmsghdr sendHeaders[kSendBatch];
  iovec sendVectors[kSendBatch][2];
  sockaddr_in sendNames[kSendBatch];
};

ServerSocket::ServerSocket() : impl_(new Impl) {}

ServerSocket::~ServerSocket() {
  if (impl_->fd >= 0) ::close(impl_->fd);
  if (impl_->wake >= 0) ::close(impl_->wake);
}

bool ServerSocket::Open(uint32_t host, uint16_t port, bool shared, std::string* error) {
  // Non-blocking, so Wait's drain never blocks. Repeated Wakes add up in the counter, and one read
  // clears them all.
  impl_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->wake < 0) {
    *error = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  // Room for bursts of many clients; the kernel caps what it grants.
  int size = 4 << 20;
  // Both buffer requests ask for 4 MiB; a failure is ignored and the socket keeps the kernel's
  // default.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  const int on = 1;
  // SO_REUSEPORT must be set before bind for the port to be shared.
  if (shared && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    *error = std::string("SO_REUSEPORT: ") + std::strerror(errno);
    ::close(fd);
    return false;
  }
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(host);
  socklen_t length = sizeof sa;
  // getsockname reads back the bound address, which gives the real port when port 0 was asked for.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
    *error = std::string("bind: ") + std::strerror(errno);
    ::close(fd);
    return false;
  }
  impl_->fd = fd;
  impl_->local = platform::Ipv4Address{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
  return true;
}

platform::Ipv4Address ServerSocket::LocalAddress() const { return impl_->local; }

int ServerSocket::Receive(ReceivedDatagram* slots, int max) {
  Impl& m = *impl_;
  if (static_cast<int>(m.receiveHeaders.size()) < max) {
    m.receiveHeaders.resize(static_cast<size_t>(max));
    m.receiveVectors.resize(static_cast<size_t>(max));
    m.receiveNames.resize(static_cast<size_t>(max));
  }
  for (int i = 0; i < max; ++i) {
    // Datagrams land directly in the caller's slots, with no extra copy.
    m.receiveVectors[i].iov_base = slots[i].data;
    m.receiveVectors[i].iov_len = sizeof slots[i].data;
    msghdr& h = m.receiveHeaders[i].msg_hdr;
    // Cleared each call because recvmmsg overwrites msg_namelen and msg_flags.
    std::memset(&h, 0, sizeof h);
    h.msg_name = &m.receiveNames[i];
    h.msg_namelen = sizeof(sockaddr_in);
    h.msg_iov = &m.receiveVectors[i];
    h.msg_iovlen = 1;
  }
  const int n = ::recvmmsg(m.fd, m.receiveHeaders.data(), static_cast<unsigned>(max), MSG_DONTWAIT, nullptr);
  // A call with nothing waiting fails with EAGAIN and lands here, returning 0.
  if (n <= 0) return 0;
  int kept = 0;
  for (int i = 0; i < n; ++i) {
    const msghdr& h = m.receiveHeaders[i].msg_hdr;
    // A datagram is dropped if it was cut to fit the slot or its sender's address came back short.
    if ((h.msg_flags & MSG_TRUNC) != 0 || h.msg_namelen < sizeof(sockaddr_in)) continue;
    const sockaddr_in& from = m.receiveNames[i];
    // Kept datagrams move down over dropped ones: if slot 1 was dropped, slot 2 is copied into
    // slot 1. Only msg_len bytes are copied, and kept < i means the source slot is read before it
    // can be overwritten.
    if (kept != i) std::memcpy(slots[kept].data, slots[i].data, m.receiveHeaders[i].msg_len);
    slots[kept].from = platform::Ipv4Address{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
    slots[kept].length = m.receiveHeaders[i].msg_len;
    ++kept;
  }
  return kept;
}

void ServerSocket::Send(const std::vector<OutgoingDatagram>& out) {
  Impl& m = *impl_;
  size_t next = 0;
  while (next < out.size()) {
    // Example: 600 datagrams go out in batches of 256, 256 and 88.
    const size_t count = std::min<size_t>(kSendBatch, out.size() - next);
    for (size_t i = 0; i < count; ++i) {
      const OutgoingDatagram& d = out[next + i];
      sockaddr_in& to = m.sendNames[i];
      std::memset(&to, 0, sizeof to);
      to.sin_family = AF_INET;
      to.sin_port = htons(d.to.port);
      to.sin_addr.s_addr = htonl(d.to.host);
      // The header and body are gathered into one datagram from two buffers without copying; an
      // absent or empty body needs only one vector.
      m.sendVectors[i][0].iov_base = const_cast<uint8_t*>(d.header);
      m.sendVectors[i][0].iov_len = sizeof d.header;
      size_t vectors = 1;
      if (d.body && !d.body->empty()) {
        m.sendVectors[i][1].iov_base = const_cast<uint8_t*>(d.body->data());
        m.sendVectors[i][1].iov_len = d.body->size();
        vectors = 2;
      }
      msghdr& h = m.sendHeaders[i].msg_hdr;
      std::memset(&h, 0, sizeof h);
      h.msg_name = &to;
      h.msg_namelen = sizeof to;
      h.msg_iov = m.sendVectors[i];
      h.msg_iovlen = vectors;
    }
    const int sent = ::sendmmsg(m.fd, m.sendHeaders, static_cast<unsigned>(count), 0);
    if (sent < 0) {
      // An interrupted call sent nothing, so the same batch is rebuilt and retried.
      if (errno == EINTR) continue;
      ++next;  // the first one failed (an unreachable address): skip it
    } else {
      // A partial send resumes at the first unsent datagram. A return of 0 skips one, so the loop
      // always advances.
      next += sent > 0 ? static_cast<size_t>(sent) : 1;
    }
  }
}

void ServerSocket::Wait(uint32_t timeoutMs) {
  pollfd p[2] = {{impl_->fd, POLLIN, 0}, {impl_->wake, POLLIN, 0}};
  timespec ts{static_cast<time_t>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000) * 1000000L};
  // The eventfd is drained only when it reported readable, so the next Wait blocks again. A
  // waiting datagram is left for Receive, and a Wake made while no Wait was running keeps the next
  // Wait from blocking.
  if (::ppoll(p, 2, &ts, nullptr) > 0 && (p[1].revents & POLLIN) != 0) {
    uint64_t count = 0;
    (void)!::read(impl_->wake, &count, sizeof count);
  }
}

void ServerSocket::Wake() {
  // The write adds 1 to the eventfd counter; a failure is ignored.
  const uint64_t one = 1;
  (void)!::write(impl_->wake, &one, sizeof one);
}
