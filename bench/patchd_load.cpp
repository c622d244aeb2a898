// Load generator for z3k-patchd: many simulated patchers on loopback, each
// with a UDP socket of its own (so the server sees one client per address
// and port), each asking for the version as fast as it is answered: a
// reliable version request (the 18-byte datagram of the patcher), the
// server's acknowledgement, the reply (checked: checksum, fields, version),
// our acknowledgement of the reply, the next request. A request unanswered
// for a second counts as lost and is replaced by a new one.
//
// Prints the answered requests per second over the measured interval, the
// latency from request to reply (percentiles), and how often each download
// server came first in a reply (the one a patcher uses).
//
// With --server-pid it also reads the server's CPU time (/proc) at the start
// and the end of the measured interval: the cores it used and its CPU time
// per answered request.
//
// With --once each simulated patcher asks once, as a player's patcher does
// at start (asking again after a second without a reply), and the run ends
// when every one has its reply: the spread of players over the download
// servers. With --connect each then opens a TCP connection to the first
// download server of its reply and waits for its ready byte, as the
// patcher's download step begins: the download servers see the spread.
//
// Usage: z3k-patchd-load --port N [--clients 1000] [--seconds 10]
//                        [--warmup 2] [--version V] [--server-pid PID]
//                        [--once [--connect]]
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
#include <map>
#include <string>
#include <vector>

#include "net/DatagramHeader.h"
#include "net/KVXPacket.h"
#include "net/VersionMessages.h"

namespace {

uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

struct Client {
  int fd = -1;
  uint32_t sequence = 0;
  uint64_t sentNs = 0;
  bool waiting = false;         // a request of ours is unanswered
  bool replied = false;
  uint32_t lastReply = 0;       // sequence number of the last reply taken
  std::string head;             // first download server of the reply (--once)
};

// A TCP connection to "a.b.c.d:port" that gets the download server's ready
// byte within 5 s.
bool GetsReadyByte(const std::string& server) {
  const size_t colon = server.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(server.c_str() + colon + 1)));
  if (colon == std::string::npos || inet_pton(AF_INET, server.substr(0, colon).c_str(), &a.sin_addr) != 1)
    return false;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  uint8_t ready = 0;
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && recv(fd, &ready, 1, 0) == 1;
  close(fd);
  return ok && ready == 1;
}

struct Totals {
  uint64_t answered = 0;
  uint64_t lost = 0;
  uint64_t bad = 0;       // a message that was not the expected reply
  uint64_t repeated = 0;  // a reply the server sent again (our acknowledgement was late or lost)
  std::vector<uint32_t> latencyUs;
};

// True for a reply with the expected version; *head: its first download
// server ("host:port", or "none").
bool ValidReply(const uint8_t* body, size_t length, long expectVersion, std::string* head) {
  uint8_t copy[datagram::kMaxDatagram];
  if (length > sizeof copy) return false;
  std::memcpy(copy, body, length);
  KVXPacket packet;
  if (packet.SetBuffer(copy, static_cast<uint32_t>(length)) != 1 || packet.DecryptPacket() != 1) return false;
  VersionReply reply;
  if (ReadVersionReply(&packet, &reply) != ReplyCheck::kOk) return false;
  *head = reply.servers.empty() ? "none" : reply.servers[0].host + ":" + std::to_string(reply.servers[0].port);
  return expectVersion < 0 || reply.version == static_cast<uint32_t>(expectVersion);
}

// User and system CPU time of a process, all its threads, in seconds; -1
// when it cannot be read.
double CpuSeconds(long pid) {
  if (pid <= 0) return -1;
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return -1;
  char text[1024];
  const size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[n] = 0;
  // Fields after the command name (which may hold blanks): state is the
  // 3rd field, utime the 14th, stime the 15th.
  const char* p = std::strrchr(text, ')');
  unsigned long utime = 0, stime = 0;
  if (p == nullptr || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
    return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int Usage() {
  std::fputs(
      "Usage: z3k-patchd-load --port N [--host 127.0.0.1] [--clients 1000] [--seconds 10] [--warmup 2]\n"
      "                       [--version V] [--server-pid PID] [--once [--connect]]\n"
      "Simulated patchers asking z3k-patchd for the version as fast as it answers.\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 0, clients = 1000;
  double seconds = 10, warmup = 2;
  long expectVersion = -1, serverPid = 0;
  bool once = false, connectToHead = false;
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--once" || flag == "--connect") {
      (flag == "--once" ? once : connectToHead) = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    const char* v = argv[i + 1];
    if (flag == "--host") host = v;
    else if (flag == "--port") port = std::atoi(v);
    else if (flag == "--clients") clients = std::atoi(v);
    else if (flag == "--seconds") seconds = std::atof(v);
    else if (flag == "--warmup") warmup = std::atof(v);
    else if (flag == "--version") expectVersion = std::atol(v);
    else if (flag == "--server-pid") serverPid = std::atol(v);
    else return Usage();
  }
  if (port <= 0 || port > 65535 || clients <= 0 || seconds <= 0) return Usage();

  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &server.sin_addr) != 1) return Usage();

  const std::vector<uint8_t> request = ScrambledVersionRequest();
  const int epoll = epoll_create1(0);
  std::vector<Client> all(static_cast<size_t>(clients));
  for (size_t i = 0; i < all.size(); ++i) {
    Client& c = all[i];
    c.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (c.fd < 0 || bind(c.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(c.fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
      std::fprintf(stderr, "z3k-patchd-load: socket %zu: %s\n", i, std::strerror(errno));
      return 1;
    }
    c.sequence = static_cast<uint32_t>(i) << 20;
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(epoll, EPOLL_CTL_ADD, c.fd, &e);
  }

  // Our acknowledgement of a reply, then the next request: one sendmmsg.
  auto send = [&](Client& c, const datagram::Header* ackOf) {
    uint8_t ack[12], header[12];
    datagram::Header h;
    h.flags = datagram::kFlagReliable;
    h.totalLength = static_cast<uint16_t>(12 + request.size());
    h.sequence = c.sequence++;
    datagram::EncodeHeader(h, header);
    iovec vectors[3];
    mmsghdr messages[2];
    std::memset(messages, 0, sizeof messages);
    int count = 0;
    if (ackOf != nullptr) {
      datagram::EncodeHeader(datagram::AckHeader(ackOf->sequence), ack);
      vectors[0] = {ack, sizeof ack};
      messages[count].msg_hdr.msg_iov = &vectors[0];
      messages[count].msg_hdr.msg_iovlen = 1;
      ++count;
    }
    vectors[1] = {header, sizeof header};
    vectors[2] = {const_cast<uint8_t*>(request.data()), request.size()};
    messages[count].msg_hdr.msg_iov = &vectors[1];
    messages[count].msg_hdr.msg_iovlen = 2;
    ++count;
    c.sentNs = NowNs();
    c.waiting = true;
    sendmmsg(c.fd, messages, static_cast<unsigned>(count), 0);
  };

  Totals totals;
  totals.latencyUs.reserve(static_cast<size_t>(seconds * 200000));
  std::map<std::string, uint64_t> heads;  // replies by their first download server
  if (once) warmup = 0;
  const uint64_t start = NowNs();
  const uint64_t measureFrom = start + static_cast<uint64_t>(warmup * 1e9);
  const uint64_t end = measureFrom + static_cast<uint64_t>(seconds * 1e9);
  int unanswered = clients;
  for (Client& c : all) send(c, nullptr);

  constexpr int kBatch = 8;
  uint8_t buffers[kBatch][datagram::kMaxDatagram];
  iovec vectors[kBatch];
  mmsghdr messages[kBatch];
  epoll_event events[256];
  uint64_t lastScan = start;
  uint64_t measuredAnswered = 0;
  double cpuAtStart = -1, cpuAtEnd = -1;
  for (;;) {
    const uint64_t now = NowNs();
    if (cpuAtStart < 0 && now >= measureFrom) cpuAtStart = CpuSeconds(serverPid);
    if (now >= end || (once && unanswered == 0)) {
      cpuAtEnd = CpuSeconds(serverPid);
      break;
    }
    const int ready = epoll_wait(epoll, events, 256, 10);
    for (int k = 0; k < ready; ++k) {
      Client& c = all[events[k].data.u32];
      for (;;) {
        for (int i = 0; i < kBatch; ++i) {
          vectors[i] = {buffers[i], sizeof buffers[i]};
          std::memset(&messages[i], 0, sizeof messages[i]);
          messages[i].msg_hdr.msg_iov = &vectors[i];
          messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = recvmmsg(c.fd, messages, kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) break;
        for (int i = 0; i < n; ++i) {
          datagram::Header h;
          const datagram::Kind kind = datagram::Classify(buffers[i], messages[i].msg_len, &h);
          if (kind == datagram::Kind::kAck) continue;
          std::string head;
          if (kind != datagram::Kind::kMessage ||
              !ValidReply(buffers[i] + 12, messages[i].msg_len - 12, expectVersion, &head)) {
            ++totals.bad;
            continue;
          }
          const bool reliable = (h.flags & datagram::kFlagReliable) != 0;
          if (!c.waiting || (c.replied && h.sequence == c.lastReply)) {
            // Not an answer to the request outstanding: acknowledge it again
            // if the server wants that, count nothing.
            ++totals.repeated;
            if (reliable) {
              uint8_t ack[12];
              datagram::EncodeHeader(datagram::AckHeader(h.sequence), ack);
              ::send(c.fd, ack, sizeof ack, 0);
            }
            continue;
          }
          const uint64_t t = NowNs();
          if (t >= measureFrom && t < end) {
            ++measuredAnswered;
            totals.latencyUs.push_back(static_cast<uint32_t>((t - c.sentNs) / 1000));
          }
          ++totals.answered;
          ++heads[head];
          c.head = head;
          c.waiting = false;
          c.replied = true;
          c.lastReply = h.sequence;
          if (once) {
            --unanswered;
            if (reliable) {
              uint8_t ack[12];
              datagram::EncodeHeader(datagram::AckHeader(h.sequence), ack);
              ::send(c.fd, ack, sizeof ack, 0);
            }
          } else {
            send(c, reliable ? &h : nullptr);
          }
        }
        if (n < kBatch) break;
      }
    }
    const uint64_t scan = NowNs();
    if (scan - lastScan > 50000000u) {  // every 50 ms: requests unanswered for a second are lost
      lastScan = scan;
      for (Client& c : all) {
        if (c.waiting && c.sentNs < scan && scan - c.sentNs > 1000000000u) {
          if (scan >= measureFrom) ++totals.lost;
          send(c, nullptr);
        }
      }
    }
  }

  std::vector<uint32_t>& l = totals.latencyUs;
  std::sort(l.begin(), l.end());
  auto pct = [&](double p) -> double {
    if (l.empty()) return 0;
    return l[std::min(l.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(l.size())))] / 1000.0;
  };
  if (once) {
    std::printf("clients %d, one request each: %llu answered, %d without a reply, %llu requests lost\n", clients,
                static_cast<unsigned long long>(totals.answered), unanswered,
                static_cast<unsigned long long>(totals.lost));
  } else {
    std::printf("clients %d, measured %.1f s after %.1f s warm-up\n", clients, seconds, warmup);
    std::printf("answered %llu requests: %.0f per second; lost %llu, replies repeated %llu, bad %llu\n",
                static_cast<unsigned long long>(measuredAnswered), static_cast<double>(measuredAnswered) / seconds,
                static_cast<unsigned long long>(totals.lost), static_cast<unsigned long long>(totals.repeated),
                static_cast<unsigned long long>(totals.bad));
    if (cpuAtStart >= 0 && cpuAtEnd >= 0 && measuredAnswered > 0)
      std::printf("server CPU: %.2f cores, %.2f us per answered request\n", (cpuAtEnd - cpuAtStart) / seconds,
                  (cpuAtEnd - cpuAtStart) * 1e6 / static_cast<double>(measuredAnswered));
  }
  std::printf("latency ms: p50 %.3f  p90 %.3f  p99 %.3f  p99.9 %.3f  max %.3f\n", pct(50), pct(90), pct(99),
              pct(99.9), l.empty() ? 0.0 : l.back() / 1000.0);
  std::printf("first download server of the replies:");
  for (const auto& h : heads)
    std::printf(" %s %llu (%.1f %%)", h.first.c_str(), static_cast<unsigned long long>(h.second),
                100.0 * static_cast<double>(h.second) / static_cast<double>(std::max<uint64_t>(totals.answered, 1)));
  std::printf("\n");
  if (once && connectToHead) {
    std::map<std::string, uint64_t> ready;
    uint64_t failed = 0;
    for (const Client& c : all) {
      if (c.head.empty()) continue;
      if (GetsReadyByte(c.head)) ++ready[c.head];
      else ++failed;
    }
    std::printf("ready byte from the first download server:");
    for (const auto& r : ready) std::printf(" %s %llu", r.first.c_str(), static_cast<unsigned long long>(r.second));
    std::printf("; failed %llu\n", static_cast<unsigned long long>(failed));
  }
  for (Client& c : all) close(c.fd);
  close(epoll);
  if (once) return unanswered == 0 && totals.bad == 0 ? 0 : 1;
  return measuredAnswered > 0 && totals.bad == 0 ? 0 : 1;
}
