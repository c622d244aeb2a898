#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <cstring>

#include "server/patchd/ServerIo.h"

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace {

std::atomic<bool> g_stop{false};

// Runs on a thread of the console; the control thread sees the flag
// within one slice of its wait.
BOOL WINAPI OnConsoleEvent(DWORD) {
  g_stop = true;
  return TRUE;
}

// A stop request, or a Wake, is noticed within this time even while
// nothing arrives.
constexpr uint32_t kLongestWaitMs = 100;

}  // namespace

void InstallServerSignals() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

// Windows has no hang-up signal: a new configuration takes a restart.
ServerSignal WaitForServerSignal(uint32_t timeoutMs) {
  for (uint32_t waited = 0;; waited += kLongestWaitMs) {
    if (g_stop) return ServerSignal::kStop;
    if (waited >= timeoutMs) return ServerSignal::kNone;
    Sleep(timeoutMs - waited < kLongestWaitMs ? timeoutMs - waited : kLongestWaitMs);
  }
}

// Windows lets several sockets bind one UDP port but gives each datagram
// to one of them without regard to its sender: one thread only.
bool ThreadsCanSharePort() { return false; }
uint32_t DefaultServerThreads() { return 1; }

struct ServerSocket::Impl {
  SOCKET socket = INVALID_SOCKET;
  bool netUp = false;
  platform::Ipv4Address local;
  std::atomic<bool> woken{false};
};

ServerSocket::ServerSocket() : impl_(new Impl) {}

ServerSocket::~ServerSocket() {
  if (impl_->socket != INVALID_SOCKET) closesocket(impl_->socket);
  if (impl_->netUp) platform::NetCleanup();
}

bool ServerSocket::Open(uint32_t host, uint16_t port, bool, std::string* error) {
  if (!platform::NetStartup()) {
    *error = "Winsock cannot be started";
    return false;
  }
  impl_->netUp = true;
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) {
    *error = "socket: error " + std::to_string(WSAGetLastError());
    return false;
  }
  int size = 4 << 20;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(host);
  int length = sizeof sa;
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
    *error = "bind: error " + std::to_string(WSAGetLastError());
    closesocket(s);
    return false;
  }
  // A datagram to a closed port must not make the next receive fail.
  BOOL report = FALSE;
  DWORD unused = 0;
  WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &unused, nullptr, nullptr);
  u_long nonBlocking = 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  impl_->socket = s;
  impl_->local = platform::Ipv4Address{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
  return true;
}

platform::Ipv4Address ServerSocket::LocalAddress() const { return impl_->local; }

int ServerSocket::Receive(ReceivedDatagram* slots, int max) {
  int kept = 0;
  while (kept < max) {
    sockaddr_in from;
    int fromLength = sizeof from;
    const int n = ::recvfrom(impl_->socket, reinterpret_cast<char*>(slots[kept].data), sizeof slots[kept].data, 0,
                             reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n == SOCKET_ERROR) {
      const int e = WSAGetLastError();
      if (e == WSAEMSGSIZE || e == WSAECONNRESET) continue;  // an oversized datagram is dropped
      break;                                                // WSAEWOULDBLOCK: nothing more now
    }
    slots[kept].from = platform::Ipv4Address{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
    slots[kept].length = static_cast<uint32_t>(n);
    ++kept;
  }
  return kept;
}

void ServerSocket::Send(const std::vector<OutgoingDatagram>& out) {
  for (const OutgoingDatagram& d : out) {
    sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(d.to.port);
    to.sin_addr.s_addr = htonl(d.to.host);
    WSABUF buffers[2];
    buffers[0].buf = reinterpret_cast<char*>(const_cast<uint8_t*>(d.header));
    buffers[0].len = sizeof d.header;
    DWORD count = 1;
    if (d.body && !d.body->empty()) {
      buffers[1].buf = reinterpret_cast<char*>(const_cast<uint8_t*>(d.body->data()));
      buffers[1].len = static_cast<ULONG>(d.body->size());
      count = 2;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
      DWORD sent = 0;
      if (WSASendTo(impl_->socket, buffers, count, &sent, 0, reinterpret_cast<sockaddr*>(&to), sizeof to, nullptr,
                    nullptr) == 0 ||
          WSAGetLastError() != WSAEWOULDBLOCK)
        break;
      // The send buffer is full: wait for room once, then drop it.
      fd_set writable;
      FD_ZERO(&writable);
      FD_SET(impl_->socket, &writable);
      timeval tv{0, 100000};
      ::select(0, nullptr, &writable, nullptr, &tv);
    }
  }
}

void ServerSocket::Wake() { impl_->woken = true; }

void ServerSocket::Wait(uint32_t timeoutMs) {
  if (impl_->woken.exchange(false)) return;
  const uint32_t ms = timeoutMs < kLongestWaitMs ? timeoutMs : kLongestWaitMs;
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(impl_->socket, &readable);
  timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
  ::select(0, &readable, nullptr, nullptr, &tv);
}
