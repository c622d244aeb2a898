// TcpLink on loopback under Wine: failed attempts give their socket and
// their Windows Sockets start-up back, over-long hosts fail the attempt
// instead of naming another host, and a connected link carries bytes both
// ways. (A closed connection ending the process with 233 is covered by the
// download scenarios.)
#include "download/TcpLink.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// A listening loopback socket with its own start-up, or a port nobody
// listens on once it is closed.
class Listener {
 public:
  Listener() {
    WSAStartup(0x0202, &wsa_);
    socket_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(socket_, 4);
    int length = sizeof a;
    getsockname(socket_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { Stop(); }
  void Stop() {
    if (socket_ == INVALID_SOCKET) return;
    closesocket(socket_);
    socket_ = INVALID_SOCKET;
    WSACleanup();
  }
  SOCKET Accept() { return accept(socket_, nullptr, nullptr); }
  uint16_t Port() const { return port_; }

 private:
  WSADATA wsa_;
  SOCKET socket_ = INVALID_SOCKET;
  uint16_t port_ = 0;
};

void Configure(TcpLink& link, const std::string& host, uint16_t port) {
  link.SetHost(host.c_str());
  link.SetPort(port);
  link.SetSocketType(1);
  link.SetWaitMode(1, 1);
}

// True while this process holds a Windows Sockets start-up.
bool SocketsStarted() {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return WSAGetLastError() != WSANOTINITIALISED;
  closesocket(s);
  return true;
}

TEST(TcpLink, FailedAttemptsReleaseTheirSocketAndStartUp) {
  Listener gone;
  const uint16_t closedPort = gone.Port();
  gone.Stop();
  ASSERT_FALSE(SocketsStarted());

  TcpLink link;
  Configure(link, "127.0.0.1", closedPort);
  EXPECT_EQ(link.Connect(), 0);
  EXPECT_EQ(link.Started, 1);
  EXPECT_EQ(link.Socket, INVALID_SOCKET) << "the failed attempt's socket is kept";
  EXPECT_EQ(link.Connect(), 0);
  EXPECT_EQ(link.Connect(), 0);
  link.Close();
  EXPECT_EQ(link.Started, 0);
  EXPECT_FALSE(SocketsStarted()) << "start-ups of failed attempts were not given back";
  link.Close();  // a second Close does nothing
}

TEST(TcpLink, HostTextLongerThan99CharactersFailsTheAttempt) {
  TcpLink link;
  const std::string fits(99, 'h');
  link.SetHost(fits.c_str());
  EXPECT_EQ(std::string(link.HostName), fits);
  const std::string tooLong = "127.0.0.1" + std::string(100, '0');
  Configure(link, tooLong, 1);
  EXPECT_EQ(std::string(link.HostName), "");
  EXPECT_EQ(link.Connect(), 0) << "no lookup, no connection";
  link.Close();
}

TEST(TcpLink, ConnectedLinkCarriesBytesAndPacesEmptySends) {
  Listener server;
  TcpLink link;
  Configure(link, "127.0.0.1", server.Port());
  ASSERT_EQ(link.Connect(), 1);
  SOCKET peer = server.Accept();
  ASSERT_NE(peer, INVALID_SOCKET);

  const char request[4] = {0, 0, 0, 57};
  link.Send(request, 4);
  char got[4] = {};
  EXPECT_EQ(recv(peer, got, 4, 0), 4);
  EXPECT_EQ(got[3], 57);

  send(peer, "abc", 3, 0);
  char buffer[2500];
  EXPECT_EQ(link.Receive(buffer, sizeof buffer), 3);

  const DWORD start = GetTickCount();
  link.Send(nullptr, 0);
  EXPECT_GE(GetTickCount() - start, 9u) << "an empty send still pauses";
  closesocket(peer);
  link.Close();
  link.Close();
}

}  // namespace
