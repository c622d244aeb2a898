/*
 * Implements the UDP layer on Winsock. A process-wide use count under g_netLock pairs NetStartup
 * and NetCleanup. WSAStartup runs when the count leaves zero, and WSACleanup runs when it returns
 * there. Each open UdpSocket and each name lookup holds one use while it lasts. Shutdown here only
 * sets shut_, so ReceiveFrom waits in 50 ms select slices and checks the flag after each one.
 */
#include "platform/Udp.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <mutex>

#ifndef SIO_UDP_CONNRESET
// Defined here when the included headers do not provide this control code.
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace platform {

namespace {

std::mutex g_netLock;
int g_netUsers = 0;  // guarded by g_netLock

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

// Winsock counts WSAStartup calls itself; the count here makes the pairing
// visible and keeps one startup for the whole time any socket is open.
bool NetStartup() {
  std::lock_guard<std::mutex> hold(g_netLock);
  if (g_netUsers == 0) {
    WSADATA data;
    // On failure the count stays at zero, so the next call tries WSAStartup again.
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  }
  ++g_netUsers;
  return true;
}

void NetCleanup() {
  std::lock_guard<std::mutex> hold(g_netLock);
  // A NetCleanup without a matching startup is ignored rather than driving the count below zero.
  if (g_netUsers == 0) return;
  if (--g_netUsers == 0) WSACleanup();
}

bool ResolveIpv4(const char* name, uint32_t* host) {
  if (name == nullptr || *name == '\0') return false;
  if (ParseIpv4(name, host)) return true;
  // The library is needed only for getaddrinfo, so the use is held just around the lookup and
  // released before returning.
  if (!NetStartup()) return false;
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  bool found = false;
  if (getaddrinfo(name, nullptr, &hints, &list) == 0 && list != nullptr) {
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
  }
  NetCleanup();
  return found;
}

bool UdpSocket::Open(uint32_t localHost, uint16_t localPort) {
  if (IsOpen()) return false;
  // Every failure path after this point releases the use taken here.
  if (!NetStartup()) return false;
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) {
    NetCleanup();
    return false;
  }
  sockaddr_in sa = ToSockaddr(Ipv4Address{localHost, localPort});
  sockaddr_in bound;
  int boundLength = sizeof bound;
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) {
    ::closesocket(s);
    NetCleanup();
    return false;
  }
  // Without this a datagram sent to a closed port makes the next receive
  // fail with WSAECONNRESET.
  BOOL report = FALSE;
  DWORD unused = 0;
  // The result is not checked; a failure leaves the default reporting in place.
  WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &unused, nullptr, nullptr);
  handle_ = static_cast<intptr_t>(s);
  local_ = FromSockaddr(bound);
  shut_ = false;
  return true;
}

bool UdpSocket::SendTo(const Ipv4Address& to, const void* data, size_t length) {
  // sendto takes an int length, so longer data is refused before the cast.
  if (!IsOpen() || shut_ || length > 0x7FFFFFFF) return false;
  sockaddr_in sa = ToSockaddr(to);
  int sent = ::sendto(static_cast<SOCKET>(handle_), static_cast<const char*>(data),
                      static_cast<int>(length), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return sent == static_cast<int>(length);
}

int UdpSocket::ReceiveFrom(void* buffer, size_t capacity, Ipv4Address* from, uint32_t timeoutMs) {
  if (!IsOpen() || shut_) return kFailed;
  const SOCKET s = static_cast<SOCKET>(handle_);
  // Shutdown cannot wake a blocked Winsock receive without closing the
  // handle, so waits are cut into slices that look at the flag.
  const uint32_t kSliceMs = 50;
  for (;;) {
    // A timeout of 0 still runs one select that does not wait.
    const uint32_t slice = timeoutMs < kSliceMs ? timeoutMs : kSliceMs;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval tv;
    tv.tv_sec = static_cast<long>(slice / 1000);
    tv.tv_usec = static_cast<long>((slice % 1000) * 1000);
    // Winsock ignores select's first argument.
    int ready = ::select(0, &readable, nullptr, nullptr, &tv);
    if (shut_) return kFailed;
    if (ready < 0) return kFailed;
    if (ready > 0) break;
    // With timeoutMs 120 the waits are 50, 50 and 20 ms. When the last slice equals what remains,
    // the result is kTimedOut.
    if (timeoutMs <= slice) return kTimedOut;
    timeoutMs -= slice;
  }
  sockaddr_in sa;
  int saLength = sizeof sa;
  // recvfrom takes an int, so a capacity above INT_MAX is clamped.
  const int cap = capacity > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(capacity);
  int n = ::recvfrom(s, static_cast<char*>(buffer), cap, 0, reinterpret_cast<sockaddr*>(&sa),
                     &saLength);
  if (shut_) return kFailed;
  if (n == SOCKET_ERROR) return kFailed;  // WSAEMSGSIZE included: oversized datagrams are refused
  if (from != nullptr) *from = FromSockaddr(sa);
  return n;
}

// Nothing is woken: a waiting receive sees the flag after its current slice, within about 50 ms.
void UdpSocket::Shutdown() { shut_ = true; }

void UdpSocket::Close() {
  if (!IsOpen()) return;
  ::closesocket(static_cast<SOCKET>(handle_));
  handle_ = kNoHandle;
  local_ = Ipv4Address{};
  // Gives back the use Open took, ending Winsock when it was the last one.
  NetCleanup();
}

}  // namespace platform
