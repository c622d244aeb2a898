// The floor under z3k-patchd's throughput: a server that exchanges the same
// datagrams as z3k-patchd on the same kind of sockets, with nothing else.
// For each 18-byte datagram it sends back a 12-byte acknowledgement and a
// reply datagram built once at start (a fresh sequence number each time);
// the load generator's acknowledgements of those replies are read and
// dropped. No engine, no budget, no log: what is left is the kernel's
// loopback UDP path and the batch calls (recvmmsg, sendmmsg, ppoll), in
// --threads threads with sockets sharing the port (SO_REUSEPORT).
//
// Usage: z3k-udp-floor --port-file FILE [--port 0] [--threads 1]
//                      [--version 57] [--download HOST:PORT ...]
// Runs until SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/DatagramHeader.h"
#include "net/VersionMessages.h"

namespace {

constexpr int kBatch = 64;
std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop = true; }

int OpenShared(uint16_t port, uint16_t* bound) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1, size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    std::perror("z3k-udp-floor: bind");
    std::exit(1);
  }
  *bound = ntohs(a.sin_port);
  return fd;
}

void Serve(int fd, const std::vector<uint8_t>& reply, uint32_t seed) {
  uint8_t in[kBatch][datagram::kMaxDatagram];
  iovec inVectors[kBatch];
  sockaddr_in names[kBatch];
  mmsghdr received[kBatch];
  uint8_t headers[2 * kBatch][datagram::kHeaderSize];
  iovec outVectors[2 * kBatch][2];
  mmsghdr sent[2 * kBatch];
  uint32_t sequence = seed;
  while (!g_stop) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    for (int i = 0; i < kBatch; ++i) {
      inVectors[i] = {in[i], sizeof in[i]};
      std::memset(&received[i], 0, sizeof received[i]);
      received[i].msg_hdr.msg_name = &names[i];
      received[i].msg_hdr.msg_namelen = sizeof names[i];
      received[i].msg_hdr.msg_iov = &inVectors[i];
      received[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = recvmmsg(fd, received, kBatch, MSG_DONTWAIT, nullptr);
    int out = 0;
    for (int i = 0; i < n; ++i) {
      if (received[i].msg_len != 18) continue;  // the load generator's acknowledgements
      const datagram::Header request = datagram::DecodeHeader(in[i]);
      datagram::EncodeHeader(datagram::AckHeader(request.sequence), headers[out]);
      outVectors[out][0] = {headers[out], datagram::kHeaderSize};
      datagram::Header h;
      h.flags = datagram::kFlagReliable;
      h.totalLength = static_cast<uint16_t>(datagram::kHeaderSize + reply.size());
      h.sequence = sequence++;
      datagram::EncodeHeader(h, headers[out + 1]);
      outVectors[out + 1][0] = {headers[out + 1], datagram::kHeaderSize};
      outVectors[out + 1][1] = {const_cast<uint8_t*>(reply.data()), reply.size()};
      for (int k = 0; k < 2; ++k) {
        std::memset(&sent[out + k], 0, sizeof sent[out + k]);
        sent[out + k].msg_hdr.msg_name = &names[i];
        sent[out + k].msg_hdr.msg_namelen = sizeof names[i];
        sent[out + k].msg_hdr.msg_iov = outVectors[out + k];
        sent[out + k].msg_hdr.msg_iovlen = k == 0 ? 1 : 2;
      }
      out += 2;
    }
    for (int done = 0; done < out;) {
      const int r = sendmmsg(fd, sent + done, static_cast<unsigned>(out - done), 0);
      done += r > 0 ? r : 1;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string portFile;
  int port = 0, threads = 1;
  VersionReply r;
  r.version = 57;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--port-file") portFile = value;
    else if (flag == "--port") port = std::atoi(value.c_str());
    else if (flag == "--threads") threads = std::atoi(value.c_str());
    else if (flag == "--version") r.version = static_cast<uint32_t>(std::atol(value.c_str()));
    else if (flag == "--download") {
      const size_t colon = value.find(':');
      r.servers.push_back({static_cast<uint16_t>(std::atoi(value.c_str() + colon + 1)), value.substr(0, colon)});
    } else {
      std::fputs("Usage: z3k-udp-floor --port-file FILE [--port 0] [--threads 1] [--version 57]"
                 " [--download HOST:PORT ...]\n",
                 stderr);
      return 2;
    }
  }
  if (portFile.empty() || threads < 1 || threads > 64) return 2;
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  const std::vector<uint8_t> reply = ScrambledVersionReply(r);
  std::vector<int> sockets;
  uint16_t bound = static_cast<uint16_t>(port);
  for (int t = 0; t < threads; ++t) sockets.push_back(OpenShared(bound, &bound));
  FILE* f = std::fopen((portFile + ".tmp").c_str(), "w");
  std::fprintf(f, "%u\n", bound);
  std::fclose(f);
  std::rename((portFile + ".tmp").c_str(), portFile.c_str());
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) running.emplace_back(Serve, sockets[t], std::cref(reply), t << 28);
  for (auto& t : running) t.join();
  for (int fd : sockets) close(fd);
  return 0;
}
