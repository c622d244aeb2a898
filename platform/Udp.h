// UDP sockets and IPv4 addresses for the portable code (the reliable
// transport, the patch server, the test relay).
// An address is a plain value. A UdpSocket may be used by several threads at
// once for SendTo, ReceiveFrom and Shutdown; Open and Close need the socket to
// themselves.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

constexpr uint32_t kAnyAddress = 0;               // bind to every local address
constexpr uint32_t kLoopbackAddress = 0x7F000001;  // 127.0.0.1

// An IPv4 endpoint, both fields in host byte order (127.0.0.1 is 0x7F000001).
struct Ipv4Address {
  uint32_t host = 0;
  uint16_t port = 0;

  static Ipv4Address Loopback(uint16_t port) { return Ipv4Address{kLoopbackAddress, port}; }
  std::string ToString() const;  // "127.0.0.1:11677"
};

inline bool operator==(const Ipv4Address& a, const Ipv4Address& b) {
  return a.host == b.host && a.port == b.port;
}
inline bool operator!=(const Ipv4Address& a, const Ipv4Address& b) { return !(a == b); }
inline bool operator<(const Ipv4Address& a, const Ipv4Address& b) {
  return a.host != b.host ? a.host < b.host : a.port < b.port;
}

// Dotted address "a.b.c.d" (each 0..255, nothing else) into host order.
bool ParseIpv4(const char* text, uint32_t* host);

// First IPv4 address of a host name (or a dotted address). Starts and ends
// its own use of the socket library.
bool ResolveIpv4(const char* name, uint32_t* host);

// The socket library's use count (Winsock on Windows; nothing on POSIX).
// Every NetStartup that returns true needs one NetCleanup. Thread-safe.
// UdpSocket holds one use for as long as it is open.
bool NetStartup();
void NetCleanup();

class UdpSocket {
 public:
  // ReceiveFrom results other than a byte count.
  static constexpr int kFailed = -1;    // error, oversized datagram, or shut down
  static constexpr int kTimedOut = -2;  // nothing arrived in time

  UdpSocket() = default;
  ~UdpSocket() { Close(); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Creates an IPv4 datagram socket bound to localHost:localPort (port 0:
  // the system chooses). False when it cannot be created or bound; nothing
  // stays open then.
  bool Open(uint32_t localHost, uint16_t localPort);
  bool IsOpen() const { return handle_ != kNoHandle; }

  // The bound address as the socket reports it (host 0 when bound to any).
  Ipv4Address LocalAddress() const { return local_; }

  // One datagram; false on error.
  bool SendTo(const Ipv4Address& to, const void* data, size_t length);

  // Waits up to timeoutMs for one datagram and copies it into buffer.
  // Returns its length, kTimedOut, or kFailed (also for a datagram longer
  // than capacity, which is discarded, and after Shutdown).
  int ReceiveFrom(void* buffer, size_t capacity, Ipv4Address* from, uint32_t timeoutMs);

  // Makes current and later receives return kFailed (at the latest after
  // their timeout) without releasing the handle, so a thread still inside
  // ReceiveFrom never touches a reused handle. Safe from any thread.
  void Shutdown();

  // Releases the socket. REQUIRES: no other thread uses it any more.
  void Close();

 private:
  static constexpr intptr_t kNoHandle = -1;
  intptr_t handle_ = kNoHandle;
  Ipv4Address local_;
  std::atomic<bool> shut_{false};
};

}  // namespace platform
