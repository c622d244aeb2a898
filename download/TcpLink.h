// The patcher's TCP stream connection to a download server, over Windows
// Sockets 1.1. One instance exists, PatchLink: the driver configures,
// connects, sends the version request and closes it between steps; the
// download thread receives on it and sends the resume offset. A failed
// connection attempt is reported to the caller and a failed send is only
// traced; every other socket failure shows message 85 and ends the process
// with exit code 233 (the exit handlers then close the link).
//
// Thread-safety: no lock. Configuration, Connect and Close happen on the
// main thread while no download thread is in its loop; one thread may send
// while the other waits in Receive.
#pragma once
#include <winsock2.h>

#include <cstdint>

class TcpLink {
 public:
  TcpLink();
  ~TcpLink();
  TcpLink(const TcpLink&) = delete;
  TcpLink& operator=(const TcpLink&) = delete;

  // A host text of more than 99 characters cannot be held whole: the host
  // is then left empty and the next Connect fails its attempt.
  void SetHost(const char* host);
  void SetPort(uint16_t port);
  void SetSocketType(uint32_t type);
  void SetWaitMode(uint8_t sendWaits, uint8_t receiveWaits);

  // 1 connected, 0 the attempt failed (its socket is released at once).
  // Start-up and name-resolution failures do not return.
  int Connect();
  // Send errors are traced only. Length 0 sends nothing; the 10 ms pause
  // after every send paces the download loop.
  void Send(const void* buffer, int length);
  // Bytes received (> 0), or 0 when nothing was available and ReceiveWaits
  // is clear. A closed connection or an error does not return.
  int Receive(void* buffer, int capacity);
  void Close();
  [[noreturn]] void ReportFatalError();

  // Fields in the order of the link's record.
  WSADATA WsaData;
  sockaddr_in Address;
  SOCKET Socket;
  hostent* HostEntry;
  char HostName[100];
  uint16_t Port;
  uint32_t SocketType;
  uint8_t Started;
  uint8_t SendWaits;
  uint8_t ReceiveWaits;
};

// The process-wide link, constructed before the entry point runs and closed
// by the exit handlers.
extern TcpLink PatchLink;

// Send on PatchLink, for the download thread and the driver.
void SendOnPatchLink(const void* buffer, int length);

