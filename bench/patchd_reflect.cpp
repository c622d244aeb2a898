// Reflection probe for z3k-patchd: what the server sends to sources that
// never prove they asked. Each of --ports UDP sockets on loopback stands for
// a spoofed source address and port: it sends --copies copies of one
// version request (the patcher's 18-byte datagram, one sequence number per
// socket), acknowledges nothing, and counts every byte the server sends it
// during --seconds. A victim whose socket is open but silent receives
// everything, the worst case for it.
//
// Prints the bytes sent and received and their ratio (bytes out of the
// server per byte in), with what the received bytes were: acknowledgements,
// first transmissions of a reply, resends of a reply.
//
// Usage: z3k-patchd-reflect --port N [--host 127.0.0.1] [--ports 500]
//                           [--copies 1] [--pace 70000] [--seconds 8]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "net/DatagramHeader.h"
#include "net/VersionMessages.h"

namespace {

uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

struct Tally {
  uint64_t datagrams = 0;
  uint64_t bytes = 0;
  void Add(size_t length) {
    ++datagrams;
    bytes += length;
  }
};

struct Received {
  Tally acks, replies, resends, other;
  uint64_t Bytes() const { return acks.bytes + replies.bytes + resends.bytes + other.bytes; }
};

int Usage() {
  std::fputs(
      "Usage: z3k-patchd-reflect --port N [--host 127.0.0.1] [--ports 500] [--copies 1] [--pace 70000]\n"
      "                          [--seconds 8]\n"
      "Sends COPIES copies of one version request from each of PORTS sockets that never acknowledge\n"
      "(PACE datagrams a second at most), listens SECONDS after the last one, and prints the bytes\n"
      "the server sent back per byte sent to it.\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 0, ports = 500;
  long copies = 1, pace = 70000;
  double seconds = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* v = argv[i + 1];
    if (flag == "--host") host = v;
    else if (flag == "--port") port = std::atoi(v);
    else if (flag == "--ports") ports = std::atoi(v);
    else if (flag == "--copies") copies = std::atol(v);
    else if (flag == "--pace") pace = std::atol(v);
    else if (flag == "--seconds") seconds = std::atof(v);
    else return Usage();
  }
  if (argc % 2 == 0 || port <= 0 || port > 65535 || ports <= 0 || copies <= 0 || pace <= 0 || seconds < 0)
    return Usage();

  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &server.sin_addr) != 1) return Usage();

  const int epoll = epoll_create1(0);
  std::vector<int> fds(static_cast<size_t>(ports), -1);
  std::vector<std::vector<uint8_t>> requests(fds.size());
  const std::vector<uint8_t> body = ScrambledVersionRequest();
  for (size_t i = 0; i < fds.size(); ++i) {
    int& fd = fds[i];
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = 4 << 20;
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
      std::fprintf(stderr, "z3k-patchd-reflect: socket %zu: %s\n", i, std::strerror(errno));
      return 1;
    }
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e);
    datagram::Header h;
    h.flags = datagram::kFlagReliable;
    h.totalLength = static_cast<uint16_t>(datagram::kHeaderSize + body.size());
    h.sequence = 0x5000000u + static_cast<uint32_t>(i);
    requests[i].resize(datagram::kHeaderSize);
    datagram::EncodeHeader(h, requests[i].data());
    requests[i].insert(requests[i].end(), body.begin(), body.end());
  }

  Received received;
  std::set<std::pair<size_t, uint32_t>> repliesSeen;  // (socket, reply sequence)
  auto drain = [&](int timeoutMs) {
    epoll_event events[256];
    const int ready = epoll_wait(epoll, events, 256, timeoutMs);
    for (int k = 0; k < ready; ++k) {
      const size_t index = events[k].data.u32;
      uint8_t buffer[datagram::kMaxDatagram + 1];
      for (;;) {
        const ssize_t n = recv(fds[index], buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0) break;
        datagram::Header h;
        const datagram::Kind kind = datagram::Classify(buffer, static_cast<size_t>(n), &h);
        if (kind == datagram::Kind::kAck) {
          received.acks.Add(static_cast<size_t>(n));
        } else if (kind == datagram::Kind::kMessage) {
          (repliesSeen.insert({index, h.sequence}).second ? received.replies : received.resends)
              .Add(static_cast<size_t>(n));
        } else {
          received.other.Add(static_cast<size_t>(n));
        }
      }
    }
  };

  // Sending, paced, round robin over the sockets; whatever comes back is
  // taken in between so that no receive buffer overflows.
  Tally sent;
  uint64_t lost = 0;  // sends the kernel refused (full buffer)
  const uint64_t total = static_cast<uint64_t>(ports) * static_cast<uint64_t>(copies);
  const uint64_t start = NowNs();
  uint64_t next = 0;
  while (next < total) {
    const uint64_t allowed =
        std::min<uint64_t>(total, (NowNs() - start) * static_cast<uint64_t>(pace) / 1000000000u + 1);
    for (; next < allowed; ++next) {
      const size_t index = static_cast<size_t>(next % static_cast<uint64_t>(ports));
      if (send(fds[index], requests[index].data(), requests[index].size(), 0) < 0)
        ++lost;
      else
        sent.Add(requests[index].size());
    }
    drain(0);
    if (next < total) {
      timespec pause{0, 200000};
      nanosleep(&pause, nullptr);
    }
  }
  const double sendSeconds = static_cast<double>(NowNs() - start) / 1e9;
  const uint64_t listenUntil = NowNs() + static_cast<uint64_t>(seconds * 1e9);
  for (uint64_t now = NowNs(); now < listenUntil; now = NowNs())
    drain(static_cast<int>(std::max<uint64_t>(1, (listenUntil - now) / 1000000u)));

  std::printf("sent %llu requests (%llu bytes) from %d ports in %.1f s%s; listened %.0f s more\n",
              static_cast<unsigned long long>(sent.datagrams), static_cast<unsigned long long>(sent.bytes), ports,
              sendSeconds, lost != 0 ? (", " + std::to_string(lost) + " not sent").c_str() : "", seconds);
  auto line = [](const char* what, const Tally& t) {
    std::printf("  %-28s %9llu datagrams %11llu bytes\n", what, static_cast<unsigned long long>(t.datagrams),
                static_cast<unsigned long long>(t.bytes));
  };
  std::printf("received from the server:\n");
  line("acknowledgements", received.acks);
  line("replies, first transmission", received.replies);
  line("replies, resent", received.resends);
  if (received.other.datagrams != 0) line("other", received.other);
  const double ratio = sent.bytes != 0 ? static_cast<double>(received.Bytes()) / static_cast<double>(sent.bytes) : 0;
  std::printf("bytes out per byte in: %.2f\n", ratio);
  for (int fd : fds) close(fd);
  close(epoll);
  return sent.datagrams != 0 ? 0 : 1;
}
