// The patch server's sockets and process signals: the only operating-system
// code of z3k-patchd (ServerIo_posix.cpp: recvmmsg, sendmmsg, ppoll, an
// eventfd to wake a thread, SO_REUSEPORT, signals taken by sigtimedwait;
// ServerIo_win32.cpp: Winsock and the console handler, one thread).
//
// Thread-safety: each server thread has its own ServerSocket; Wake may be
// called from any thread. The signal functions belong to the control
// thread.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/DatagramHeader.h"
#include "platform/Udp.h"
#include "server/patchd/PatchServer.h"

struct ReceivedDatagram {
  platform::Ipv4Address from;
  uint32_t length = 0;
  uint8_t data[datagram::kMaxDatagram];
};

class ServerSocket {
 public:
  ServerSocket();
  ~ServerSocket();
  ServerSocket(const ServerSocket&) = delete;
  ServerSocket& operator=(const ServerSocket&) = delete;

  // Binds host:port (port 0: a free one). shared: with SO_REUSEPORT, so that
  // the sockets of several threads (or of an instance started beside this
  // one) share the port; the kernel gives each client (address and port)
  // to one of them. False with *error on failure.
  bool Open(uint32_t host, uint16_t port, bool shared, std::string* error);
  platform::Ipv4Address LocalAddress() const;

  // The datagrams waiting now, at most max, without waiting; datagrams
  // longer than kMaxDatagram are dropped. Returns how many were stored.
  int Receive(ReceivedDatagram* slots, int max);

  // Sends every datagram, in order; one that fails is skipped.
  void Send(const std::vector<OutgoingDatagram>& out);

  // Returns when a datagram is waiting, Wake was called since the last
  // return, or timeoutMs passed.
  void Wait(uint32_t timeoutMs);
  // Ends the current or next Wait at once. Any thread.
  void Wake();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether several sockets can share one port (SO_REUSEPORT), so that more
// than one server thread can run, and how many threads to run by default
// (one per core where they can share).
bool ThreadsCanSharePort();
uint32_t DefaultServerThreads();

enum class ServerSignal {
  kNone,    // the wait timed out
  kStop,    // SIGTERM or SIGINT (Windows: Ctrl+C, Ctrl+Break, the console closing)
  kReload,  // SIGHUP (Windows has none: a new configuration takes a restart there)
};

// Takes our signals away from their default actions; every thread started
// afterwards leaves them to WaitForServerSignal. Call before any thread.
void InstallServerSignals();
// The next signal, waiting at most timeoutMs.
ServerSignal WaitForServerSignal(uint32_t timeoutMs);
