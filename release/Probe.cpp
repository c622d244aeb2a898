/*
 * Asks a patch server over UDP and a download server over TCP the way a player's client would, and
 * turns a download answer into one line of text. Both queries resolve HOST:PORT to an IPv4 address
 * and open one socket held by a Socket guard, so every return closes it. They wait against a
 * millisecond deadline from a wrapping 32-bit monotonic clock, always comparing signed
 * differences. The UDP query resends its request in rounds of at most a second. The TCP query
 * reads a ready byte, sends the version once, then parses the bytes gathered so far until a header
 * or a refusal is whole.
 */
#include "release/Probe.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "download/DownloadProtocol.h"
#include "net/DatagramHeader.h"
#include "net/KVXPacket.h"
#include "net/VersionMessages.h"

namespace release {
namespace {

// Truncating to 32 bits makes the value wrap about every 49.7 days. Callers only compare
// differences cast to int32_t, so a deadline just past the wrap still reads as in the future.
uint32_t NowMs() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Owns one descriptor. Copying is deleted so the descriptor is closed exactly once; a failed
// socket() leaves -1, which the destructor skips.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// "host:port" resolved to an IPv4 address.
bool Resolve(const std::string& address, sockaddr_in* out, std::string* error) {
  // rfind takes the last colon, so the port is whatever follows it. An empty host (":80") is
  // refused here; an empty port is left to getaddrinfo.
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    *error = "address " + address + " is not HOST:PORT";
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  const std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    *error = "cannot resolve " + address;
    return false;
  }
  // Only the first result is used. With AF_INET hints its ai_addr is a sockaddr_in, so sizeof *out
  // bytes fill the whole structure.
  std::memcpy(out, found->ai_addr, sizeof *out);
  freeaddrinfo(found);
  return true;
}

// Waits until fd is readable or the deadline passes.
bool WaitReadable(int fd, uint32_t deadline) {
  for (;;) {
    // Example: deadline 1000 and now 4294967000 after a wrap give left = 1296, not a huge unsigned
    // value.
    const int32_t left = static_cast<int32_t>(deadline - NowMs());
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, left);
    if (r > 0) return true;
    // EINTR retries with the time that is left; a timeout (r == 0) loops back and then fails the
    // left <= 0 test.
    if (r < 0 && errno != EINTR) return false;
  }
}

}  // namespace

bool AskAnnounced(const std::string& address, uint32_t timeoutMs, uint32_t* version, std::string* error) {
  sockaddr_in server{};
  if (!Resolve(address, &server, error)) return false;
  // connect on a datagram socket fixes the peer, so send and recv below need no address and only
  // the server's datagrams are received.
  Socket s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0 || connect(s.get(), reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    *error = "cannot reach the patch server at " + address + ": " + strerror(errno);
    return false;
  }
  const std::vector<uint8_t> body = ScrambledVersionRequest();
  const uint32_t deadline = NowMs() + timeoutMs;
  // At most three rounds, each skipped once the overall deadline is gone. With timeoutMs 3000 the
  // rounds start at about 0, 1000 and 2000 ms.
  for (uint32_t attempt = 0; attempt < 3 && static_cast<int32_t>(deadline - NowMs()) > 0; ++attempt) {
    std::vector<uint8_t> request(datagram::kHeaderSize + body.size());
    datagram::Header h;
    h.flags = datagram::kFlagReliable;
    h.totalLength = static_cast<uint16_t>(request.size());
    h.sequence = 0x52454C00u + attempt;
    datagram::EncodeHeader(h, request.data());
    std::memcpy(request.data() + datagram::kHeaderSize, body.data(), body.size());
    send(s.get(), request.data(), request.size(), 0);
    // Each round waits until one second from now or the deadline, whichever comes first. With 400
    // ms left, until is the deadline.
    const uint32_t until = static_cast<int32_t>(deadline - (NowMs() + 1000)) < 0 ? deadline : NowMs() + 1000;
    while (WaitReadable(s.get(), until)) {
      uint8_t buffer[datagram::kMaxDatagram];
      const ssize_t n = recv(s.get(), buffer, sizeof buffer, 0);
      if (n <= 0) break;
      datagram::Header got;
      if (datagram::Classify(buffer, static_cast<size_t>(n), &got) != datagram::Kind::kMessage) continue;
      // A reliable datagram is acknowledged with its own sequence before its body is read, even if
      // it then turns out not to be a version reply.
      if (got.flags & datagram::kFlagReliable) {
        uint8_t ack[datagram::kHeaderSize];
        datagram::EncodeHeader(datagram::AckHeader(got.sequence), ack);
        send(s.get(), ack, sizeof ack, 0);
      }
      KVXPacket packet;
      VersionReply reply;
      // Anything that does not decode to a valid version reply is ignored, and the wait goes on
      // within the same round.
      if (packet.SetBuffer(buffer + datagram::kHeaderSize, static_cast<uint32_t>(n) - datagram::kHeaderSize) != 1 ||
          packet.DecryptPacket() != 1 || ReadVersionReply(&packet, &reply) != ReplyCheck::kOk)
        continue;
      *version = reply.version;
      return true;
    }
  }
  *error = "the patch server at " + address + " did not answer";
  return false;
}

bool AskDownload(const std::string& address, uint32_t version, uint32_t timeoutMs, Offer* offer,
                 std::string* error) {
  sockaddr_in server{};
  if (!Resolve(address, &server, error)) return false;
  Socket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0 || connect(s.get(), reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    *error = "cannot reach the download server at " + address + ": " + strerror(errno);
    return false;
  }
  const uint32_t deadline = NowMs() + timeoutMs;
  // The ready byte and the reply may arrive split across, or merged into, any number of recv
  // calls, so every byte is gathered here.
  std::vector<uint8_t> in;
  bool ready = false, asked = false;
  while (WaitReadable(s.get(), deadline)) {
    uint8_t buffer[4096];
    const ssize_t n = recv(s.get(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    in.insert(in.end(), buffer, buffer + n);
    if (!ready) {
      // The ready byte (ours is 1), unless the server refuses at once
      // ("server full"): a refusal starts with four zero bytes.
      if (in[0] != 0) {
        ready = true;
        in.erase(in.begin());
      } else {
        // Until a refusal is whole the loop keeps reading. A zero first byte followed by anything
        // but a refusal ends the call with an error.
        const download::ParsedReply early = download::ParseReply(in.data(), in.size());
        if (early.kind == download::ReplyKind::kIncomplete) continue;
        if (early.kind != download::ReplyKind::kRefusal) break;
        offer->refused = true;
        offer->reason = early.refusal.reason;
        return true;
      }
    }
    // The version is sent once, only after the ready byte, and the same pass goes on to parse
    // whatever followed that byte.
    if (!asked) {
      const std::vector<uint8_t> request = download::EncodeNumber(version);
      // MSG_NOSIGNAL makes a closed peer an error return instead of SIGPIPE; a short send counts
      // as a failure.
      if (send(s.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) break;
      asked = true;
    }
    // An incomplete reply falls through to the next read. Only a header, a refusal or a malformed
    // reply ends the loop early.
    const download::ParsedReply reply = download::ParseReply(in.data(), in.size());
    if (reply.kind == download::ReplyKind::kHeader) {
      offer->refused = false;
      offer->to = reply.header.version;
      offer->size = reply.header.fileSize;
      offer->file = reply.header.fileName;
      return true;
    }
    if (reply.kind == download::ReplyKind::kRefusal) {
      offer->refused = true;
      offer->reason = reply.refusal.reason;
      return true;
    }
    if (reply.kind == download::ReplyKind::kMalformed) break;
  }
  *error = "the download server at " + address + " gave no answer for version " + std::to_string(version);
  return false;
}

// A reason code not matched below still prints its number.
std::string Describe(const Offer& offer) {
  if (!offer.refused)
    return offer.file + " (to " + std::to_string(offer.to) + ", " + std::to_string(offer.size) + " bytes)";
  const char* why = offer.reason == download::kNoValidPatch      ? "no patch for that version"
                    : offer.reason == download::kServerFull        ? "server full"
                    : offer.reason == download::kServerNotUpToDate ? "at or beyond the newest version"
                                                                    : "unknown reason";
  return "refused (reason " + std::to_string(offer.reason) + ": " + why + ")";
}

}  // namespace release
