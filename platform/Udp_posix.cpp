/*
 * Implements the UDP layer over BSD sockets, where no library startup is needed, so NetStartup and
 * NetCleanup do nothing. Open binds and records the address getsockname reports. SendTo and
 * ReceiveFrom check handle_ and the shut_ flag. Shutdown sets the flag and shuts the socket down,
 * so a receive blocked in poll wakes and returns kFailed. Close releases the descriptor, and Open
 * clears shut_ again for a reopened socket.
 */
#include "platform/Udp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

sockaddr_in ToSockaddr(const Ipv4Address& a) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(a.port);
  sa.sin_addr.s_addr = htonl(a.host);
  return sa;
}

Ipv4Address FromSockaddr(const sockaddr_in& sa) {
  return Ipv4Address{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

}  // namespace

bool NetStartup() { return true; }
void NetCleanup() {}

bool ResolveIpv4(const char* name, uint32_t* host) {
  if (name == nullptr || *name == '\0') return false;
  // A dotted address skips name resolution.
  if (ParseIpv4(name, host)) return true;
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &list) != 0 || list == nullptr) return false;
  bool found = false;
  // The first IPv4 entry wins; the size check keeps the memcpy inside that entry's address.
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in sa;
      std::memcpy(&sa, ai->ai_addr, sizeof sa);
      *host = ntohl(sa.sin_addr.s_addr);
      found = true;
      break;
    }
  }
  freeaddrinfo(list);
  return found;
}

bool UdpSocket::Open(uint32_t localHost, uint16_t localPort) {
  if (IsOpen()) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa = ToSockaddr(Ipv4Address{localHost, localPort});
  sockaddr_in bound;
  socklen_t boundLength = sizeof bound;
  // getsockname reports the port the system picked when localPort was 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) {
    ::close(fd);
    return false;
  }
  handle_ = fd;
  local_ = FromSockaddr(bound);
  shut_ = false;
  return true;
}

bool UdpSocket::SendTo(const Ipv4Address& to, const void* data, size_t length) {
  if (!IsOpen() || shut_) return false;
  sockaddr_in sa = ToSockaddr(to);
  ssize_t sent = ::sendto(static_cast<int>(handle_), data, length, 0,
                          reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return sent == static_cast<ssize_t>(length);
}

int UdpSocket::ReceiveFrom(void* buffer, size_t capacity, Ipv4Address* from, uint32_t timeoutMs) {
  if (!IsOpen() || shut_) return kFailed;
  const int fd = static_cast<int>(handle_);
  pollfd p{fd, POLLIN, 0};
  // poll takes an int, so a timeout above INT_MAX waits without limit.
  int ready = ::poll(&p, 1, timeoutMs > 0x7FFFFFFFu ? -1 : static_cast<int>(timeoutMs));
  if (shut_) return kFailed;
  if (ready == 0) return kTimedOut;
  // A signal during the wait reads as a timeout rather than a failure.
  if (ready < 0) return errno == EINTR ? kTimedOut : kFailed;
  sockaddr_in sa;
  socklen_t saLength = sizeof sa;
  // MSG_TRUNC makes the result the datagram's real length, so an oversized
  // one is recognised and refused instead of being cut silently.
  ssize_t n = ::recvfrom(fd, buffer, capacity, MSG_TRUNC | MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&sa), &saLength);
  if (shut_) return kFailed;
  // MSG_DONTWAIT means that if another thread took the datagram poll announced, the call returns
  // EAGAIN instead of blocking, and this reports kTimedOut.
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? kTimedOut : kFailed;
  // With MSG_TRUNC, a 1500-byte datagram read into a 1024-byte buffer returns 1500 and is refused
  // here; the datagram is consumed either way.
  if (static_cast<size_t>(n) > capacity || n > 0x7FFFFFFF) return kFailed;
  if (from != nullptr) *from = FromSockaddr(sa);
  return static_cast<int>(n);
}

void UdpSocket::Shutdown() {
  shut_ = true;
  // Wakes a thread blocked in poll at once (Linux does this for UDP too).
  if (IsOpen()) ::shutdown(static_cast<int>(handle_), SHUT_RDWR);
}

void UdpSocket::Close() {
  if (!IsOpen()) return;
  ::close(static_cast<int>(handle_));
  // shut_ keeps its value here; only Open clears it.
  handle_ = kNoHandle;
  local_ = Ipv4Address{};
}

}  // namespace platform
