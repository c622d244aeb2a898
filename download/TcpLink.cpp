/*
 * Implements the one download-server link over Windows Sockets 1.1. The setters fill the host,
 * port, socket type and wait flags. Connect starts Windows Sockets, finds the address and
 * connects. Send and Receive loop on the socket as the wait flags say, and Close gives back the
 * socket and the start-up. Started records whether a start-up is held, so Connect, Close and the
 * destructor release it at most once each. Fatal failures go through ReportFatalError, which never
 * returns.
 */
#include "download/TcpLink.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/Trace.h"
#include "state/ExitCode.h"
#include "ui/MessageBoxes.h"
#include "ui/MessageNumbers.h"

TcpLink PatchLink;

TcpLink::TcpLink()
    : WsaData(), Address(), Socket(INVALID_SOCKET), HostEntry(nullptr), HostName(), Port(0), SocketType(0),
      Started(0), SendWaits(0), ReceiveWaits(0) {}

TcpLink::~TcpLink() {
  if (Started) Close();
}

void TcpLink::SetHost(const char* host) {
  // A null host is treated as empty text, so it ends up as an empty HostName and the next Connect
  // fails.
  const size_t length = host != nullptr ? std::strlen(host) : 0;
  if (length >= sizeof HostName) {
    // Cut, it would name another host; empty, the attempt fails and the
    // driver moves on to its next server.
    platform::Trace("Host name too long\r\n");
    HostName[0] = '\0';
    return;
  }
  // Copying length + 1 bytes includes the terminator, so 99 characters plus the terminator exactly
  // fill the 100-byte field.
  std::memcpy(HostName, host != nullptr ? host : "", length + 1);
}

void TcpLink::SetPort(uint16_t port) { Port = port; }
void TcpLink::SetSocketType(uint32_t type) { SocketType = type; }

void TcpLink::SetWaitMode(uint8_t sendWaits, uint8_t receiveWaits) {
  SendWaits = sendWaits;
  ReceiveWaits = receiveWaits;
}

int TcpLink::Connect() {
  if (Started) {
    // The start-up of an earlier attempt (its socket is closed already, or
    // this is a link connected twice): give it back before a new one.
    if (Socket != INVALID_SOCKET) closesocket(Socket);
    Socket = INVALID_SOCKET;
    WSACleanup();
  }
  Started = 1;
  if (WSAStartup(0x0101, &WsaData) != 0) {
    platform::Trace("Error 3\r\n");
    ReportFatalError();
  }
  Socket = socket(AF_INET, static_cast<int>(SocketType), 0);
  std::memset(&Address, 0, sizeof Address);
  Address.sin_family = AF_INET;
  Address.sin_port = htons(Port);
  // A leading digit makes the text a dotted address for inet_addr, with no lookup. Any other
  // non-empty text is resolved by name, and the first listed address is copied, capped at the size
  // of sin_addr.
  if (HostName[0] >= '0' && HostName[0] <= '9') {
    Address.sin_addr.s_addr = inet_addr(HostName);
  } else if (HostName[0] != '\0') {
    HostEntry = gethostbyname(HostName);
    if (HostEntry == nullptr) {
      platform::Trace("Error 4\r\n");
      ReportFatalError();
    }
    const size_t length = static_cast<size_t>(HostEntry->h_length);
    std::memcpy(&Address.sin_addr, HostEntry->h_addr_list[0],
                length < sizeof Address.sin_addr ? length : sizeof Address.sin_addr);
  }
  // An empty host skips connect entirely, so the attempt fails with 0 and nothing is resolved.
  if (HostName[0] == '\0' || connect(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof Address) == SOCKET_ERROR) {
    // Nothing traced; the socket of the failed attempt is released now.
    if (Socket != INVALID_SOCKET) closesocket(Socket);
    Socket = INVALID_SOCKET;
    return 0;
  }
  // The socket stays blocking only when both wait flags are set. For example, SetWaitMode(1, 0)
  // makes it non-blocking, and Receive then returns 0 when nothing has arrived.
  u_long nonBlocking = (SendWaits && ReceiveWaits) ? 0 : 1;
  ioctlsocket(Socket, static_cast<long>(FIONBIO), &nonBlocking);
  return 1;
}

void TcpLink::Send(const void* buffer, int length) {
  const char* bytes = static_cast<const char*>(buffer);
  for (;;) {
    const int r = send(Socket, bytes, length, 0);
    const int error = WSAGetLastError();
    if (r == SOCKET_ERROR && error != WSAEWOULDBLOCK) platform::Trace("Error !!!!!!!!!!!!!!!!!!!!!!!!");
    platform::TraceF("Byte send [%d] - [%d]\r\n", r, error);
    platform::Trace("Sending ");
    for (int i = 0; i < r; ++i) platform::TraceF("[%d] ", static_cast<int>(static_cast<signed char>(bytes[i])));
    // The loop repeats only while the call would block and SendWaits is set. Any other result ends
    // it after a single call.
    if (!(r == SOCKET_ERROR && error == WSAEWOULDBLOCK && SendWaits)) break;
  }
  Sleep(10);
  platform::Trace("Send Packet!\r\n");
}

int TcpLink::Receive(void* buffer, int capacity) {
  for (;;) {
    const int r = recv(Socket, static_cast<char*>(buffer), capacity, 0);
    if (r > 0) return r;
    // recv returning 0 means the peer closed the connection, which is treated as fatal like any
    // other error.
    if (r == 0) {
      platform::TraceF("Error # [%d]\r\n", WSAGetLastError());
      platform::Trace("Error 2\r\n");
      ReportFatalError();
    }
    if (WSAGetLastError() != WSAEWOULDBLOCK) {
      platform::Trace("Error 1\r\n");
      ReportFatalError();
    }
    if (!ReceiveWaits) return 0;
  }
}

void TcpLink::Close() {
  if (!Started) return;
  Started = 0;
  // The sending direction is shut down before the socket is closed.
  shutdown(Socket, 1);
  closesocket(Socket);
  Socket = INVALID_SOCKET;
  WSACleanup();
}

void TcpLink::ReportFatalError() {
  char number[16];
  std::snprintf(number, sizeof number, "%d", WSAGetLastError());
  platform::Trace(number);
  ShowErrorMessageNumber(kDownloadFailedMessage);
  EndRun(ExitCode::kNoDownloadServer);
}

void SendOnPatchLink(const void* buffer, int length) { PatchLink.Send(buffer, length); }
