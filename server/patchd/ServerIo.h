// The patch server's socket and process signals: the only operating-system
// code of z3k-patchd (ServerIo_posix.cpp: recvmmsg, sendmmsg, ppoll and
// signal handlers; ServerIo_win32.cpp: Winsock and the console handler).
//
// Thread-safety: one thread, the event loop, uses the socket.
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

  // Binds host:port (port 0: a free one). False with *error on failure.
  bool Open(uint32_t host, uint16_t port, std::string* error);
  platform::Ipv4Address LocalAddress() const;

  // The datagrams waiting now, at most max, without waiting; datagrams
  // longer than kMaxDatagram are dropped. Returns how many were stored.
  int Receive(ReceivedDatagram* slots, int max);

  // Sends every datagram, in order; one that fails is skipped.
  void Send(const std::vector<OutgoingDatagram>& out);

  // Returns when a datagram is waiting, a stop or reload was requested, or
  // timeoutMs passed.
  void Wait(uint32_t timeoutMs);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// SIGTERM and SIGINT (Windows: the console's Ctrl+C, Ctrl+Break and close)
// request a stop; SIGHUP a reload (Windows has none: a new configuration
// takes a restart there). Install before Wait.
void InstallServerSignals();
bool StopRequested();
// True once per reload request.
bool TakeReloadRequest();
