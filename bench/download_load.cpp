// Load generator for the download benchmark: N concurrent downloads of one
// file, over the Z3K download protocol or over HTTP/1.1, from one epoll
// thread. Prints the aggregate throughput of the file bytes.
//
//   z3k-download-load --protocol z3k|http --port P [--host 127.0.0.1]
//                     [--clients N] [--version V] [--path /file]
//
// z3k: ready byte, version request, reply header, offset 0, the file.
// http: GET PATH with "Connection: close", the headers, Content-Length bytes.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "download/DownloadProtocol.h"

namespace {

using namespace download;

// Ready means the z3k client still waits for the server's ready byte, or the HTTP client has not
// yet sent its request. Header means reply bytes are being collected in head. Body means file
// bytes are being counted. Done and Failed end the client, and the event loop then closes its
// socket.
enum class Phase { Ready, Header, Body, Done, Failed };

struct Client {
  int fd = -1;
  Phase phase = Phase::Ready;
  std::string head;  // reply header or HTTP headers read so far
  // The file size, taken from the z3k reply header or from the HTTP Content-Length value.
  uint64_t expected = 0;
  // Counts the file bytes received so far, including any that arrived in the same read as the
  // header.
  uint64_t received = 0;
};

struct Settings {
  bool http = false;
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  int clients = 100;
  uint32_t version = 57;
  std::string path = "/";
};

bool SendAll(int fd, const void* data, size_t size) {
  // Only a complete write counts as success; a partial send marks the client Failed.
  return send(fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);  // a few bytes on a fresh socket
}

// Consumes bytes of the reply header / HTTP header in c.head; moves to Body.
void TakeHead(Client& c, const Settings& s) {
  if (!s.http) {
    const ParsedReply r = ParseReply(reinterpret_cast<const uint8_t*>(c.head.data()), c.head.size());
    if (r.kind == ReplyKind::kIncomplete) return;
    if (r.kind != ReplyKind::kHeader) {
      c.phase = Phase::Failed;
      return;
    }
    c.expected = r.header.fileSize;
    // r.size is how many header bytes the reply used, so the rest is already file data: a 30-byte
    // head with r.size 20 gives received 10.
    c.received = c.head.size() - r.size;
    const std::vector<uint8_t> offset = EncodeNumber(0);
    c.phase = SendAll(c.fd, offset.data(), offset.size()) ? Phase::Body : Phase::Failed;
    return;
  }
  const size_t end = c.head.find("\r\n\r\n");
  if (end == std::string::npos) return;
  const size_t at = c.head.find("Content-Length:");
  // The status must be 200, and Content-Length must appear before the blank line. The match is
  // case-sensitive, so a lowercase header name fails the client.
  if (c.head.compare(0, 12, "HTTP/1.1 200") != 0 || at == std::string::npos || at > end) {
    c.phase = Phase::Failed;
    return;
  }
  // The offset 15 skips the text "Content-Length:"; strtoull then skips the blanks before the
  // number.
  c.expected = std::strtoull(c.head.c_str() + at + 15, nullptr, 10);
  // The headers end 4 bytes after end: with a 120-byte head and end at 96, 20 body bytes are
  // already here.
  c.received = c.head.size() - (end + 4);
  c.phase = Phase::Body;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  // Flags are read in pairs, so a trailing flag with no value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    // Any value other than "http" selects the z3k protocol.
    if (flag == "--protocol") s.http = value == "http";
    else if (flag == "--host") s.host = value;
    else if (flag == "--port") s.port = static_cast<uint16_t>(std::atoi(value.c_str()));
    else if (flag == "--clients") s.clients = std::atoi(value.c_str());
    else if (flag == "--version") s.version = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    else if (flag == "--path") s.path = value;
    else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  if (s.port == 0 || s.clients < 1) {
    std::fprintf(stderr, "usage: z3k-download-load --protocol z3k|http --port P [--clients N] [--version V] [--path /f]\n");
    return 2;
  }
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // Raises the open-file limit to its hard maximum so that every client can have a socket.
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(s.port);
  inet_pton(AF_INET, s.host.c_str(), &address.sin_addr);
  const int ep = epoll_create1(0);
  // The vector is never resized after this point, because epoll keeps raw pointers to its
  // elements.
  std::vector<Client> clients(static_cast<size_t>(s.clients));
  const auto start = std::chrono::steady_clock::now();
  for (Client& c : clients) {
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    // A non-blocking connect normally returns EINPROGRESS. A client that fails here is never
    // registered with epoll and is left out of open.
    if (connect(c.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
      c.phase = Phase::Failed;
      continue;
    }
    epoll_event ev{};
    // HTTP needs EPOLLOUT to learn that the connect finished before it sends the request; z3k
    // waits for the ready byte through EPOLLIN.
    ev.events = EPOLLIN | (s.http ? EPOLLOUT : 0u);
    ev.data.ptr = &c;
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    if (s.http) c.phase = Phase::Ready;  // Ready: request not sent yet
  }
  const std::string request = "GET " + s.path + " HTTP/1.1\r\nHost: " + s.host + "\r\nConnection: close\r\n\r\n";
  std::vector<char> buffer(1 << 18);
  std::vector<epoll_event> events(1024);
  int open = 0;
  for (const Client& c : clients) open += c.phase != Phase::Failed;
  uint64_t total = 0;
  while (open > 0) {
    // If no event arrives for 30 s, the loop ends; the clients still open are then counted as
    // failed.
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 30000);
    if (n == 0) {
      std::fprintf(stderr, "no progress for 30 s; %d downloads unfinished\n", open);
      break;
    }
    for (int i = 0; i < n; ++i) {
      Client& c = *static_cast<Client*>(events[i].data.ptr);
      if (s.http && c.phase == Phase::Ready && (events[i].events & EPOLLOUT)) {
        c.phase = SendAll(c.fd, request.data(), request.size()) ? Phase::Header : Phase::Failed;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = &c;
        // Watching EPOLLIN only from here on stops level-triggered EPOLLOUT from waking this
        // client again.
        epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
      }
      while (c.phase != Phase::Failed && c.phase != Phase::Done) {
        const ssize_t r = recv(c.fd, buffer.data(), buffer.size(), 0);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (r <= 0) {
          // A close or an error counts as success only when the whole body has arrived.
          c.phase = (c.phase == Phase::Body && c.received == c.expected) ? Phase::Done : Phase::Failed;
          break;
        }
        if (c.phase == Phase::Ready) {  // z3k: the ready byte, or a refusal
          // The ready byte must arrive alone; a zero byte is a refusal.
          if (r != 1 || buffer[0] == 0) {
            c.phase = Phase::Failed;
            break;
          }
          const std::vector<uint8_t> v = EncodeNumber(s.version);
          c.phase = SendAll(c.fd, v.data(), v.size()) ? Phase::Header : Phase::Failed;
        } else if (c.phase == Phase::Header) {
          c.head.append(buffer.data(), static_cast<size_t>(r));
          TakeHead(c, s);
          if (c.phase == Phase::Body) total += c.received;
        } else {
          c.received += static_cast<uint64_t>(r);
          total += static_cast<uint64_t>(r);
        }
        // A client is Done as soon as expected bytes have arrived, and is closed without waiting
        // for the server to close.
        if (c.phase == Phase::Body && c.received >= c.expected) c.phase = Phase::Done;
      }
      if (c.phase == Phase::Done || c.phase == Phase::Failed) {
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        close(c.fd);
        c.fd = -1;
        --open;
      }
    }
  }
  // The time includes connecting, since start was taken before the sockets were opened.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int done = 0, failed = 0;
  for (const Client& c : clients) {
    if (c.phase == Phase::Done) ++done;
    else ++failed;
  }
  // MBps is total / seconds / 1e6: 500e6 bytes in 2 s prints 250.0. total also includes bytes that
  // failed clients received.
  std::printf("%s clients=%d complete=%d failed=%d bytes=%llu seconds=%.3f MBps=%.1f\n", s.http ? "http" : "z3k",
              s.clients, done, failed, static_cast<unsigned long long>(total), seconds, total / seconds / 1e6);
  return failed == 0 ? 0 : 1;
}
