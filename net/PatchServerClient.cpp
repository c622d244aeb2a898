/*
 * Runs the client side of the patch-server conversation over a reliable UDP transport. Connect
 * rebuilds the transport, resolves the host and records the server as both send target and only
 * accepted reply source. SendPacket scrambles a packet in place and hands its wire image to the
 * transport with resend settings. Transport threads deliver through QueueReceivedPacket, which
 * filters by source, copies, unscrambles and checksums each datagram. Good packets join a bounded
 * list that PopPacket drains oldest first. receivedLock_ guards the list and the reply source,
 * which both sides share.
 */
#include "net/PatchServerClient.h"

#include <cstring>

#include "net/KVXPacket.h"
#include "platform/Trace.h"

namespace {

// A received packet with the copy of its datagram that it reads from.
// KVXPacket never frees an adopted buffer; this packet owns it and frees it
// with itself (the destructor is virtual, so the owner may hold it as a
// KVXPacket).
class ReceivedPacket : public KVXPacket {
 public:
  // SetBuffer borrows rather than owns, so the packet keeps its own copy alive as long as itself.
  // A datagram under 6 bytes is refused, and Adopted stays false.
  ReceivedPacket(const uint8_t* body, uint32_t length) : bytes_(new uint8_t[length]) {
    std::memcpy(bytes_.get(), body, length);
    adopted_ = SetBuffer(bytes_.get(), length) == 1;
  }
  bool Adopted() const { return adopted_; }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  bool adopted_ = false;
};

// Clears the process-wide client's list at exit; the client itself lives on
// for the transport threads that may still deliver.
struct ClearAtExit {
  ~ClearAtExit() { PatchClient.ClearReceived(); }
};

}  // namespace

PatchServerClient& PatchClient = *new PatchServerClient();
static ClearAtExit clearAtExit;

PatchServerClient::PatchServerClient(TransportOptions options) : options_(std::move(options)) {}

PatchServerClient::~PatchServerClient() { Disconnect(); }

void PatchServerClient::Disconnect() {
  Transport.reset();
  addressKnown_ = false;
  {
    std::lock_guard<std::mutex> hold(receivedLock_);
    // The receiving side reads the reply source under this lock, so it is cleared under it too.
    replySourceKnown_ = false;
  }
  // NetCleanup runs only when the earlier NetStartup reported success.
  if (holdsSocketLibrary_) {
    platform::NetCleanup();
    holdsSocketLibrary_ = false;
  }
}

void PatchServerClient::SetHost(const char* text) { HostName_ = text != nullptr ? text : ""; }

void PatchServerClient::SetPort(uint16_t port) { Port_ = port; }

int PatchServerClient::Connect(ReliableTransport::Callback handler) {
  Disconnect();
  Transport.reset(new ReliableTransport(options_));
  holdsSocketLibrary_ = platform::NetStartup();
  // A failed Open is only traced, and host resolution still proceeds.
  if (!Transport->Open(std::move(handler), 0, platform::kAnyAddress))
    platform::Trace("Patch server client: the UDP socket cannot be opened\r\n");
  ServerAddress_ = platform::Ipv4Address{};
  uint32_t host = 0;
  // Disconnect already cleared addressKnown_, so after this failure SendPacket returns 0.
  if (HostName_.empty() || !platform::ResolveIpv4(HostName_.c_str(), &host)) {
    platform::TraceF("Patch server client: cannot resolve [%.99s]\r\n", HostName_.c_str());
    return 0;
  }
  ServerAddress_ = platform::Ipv4Address{host, Port_};
  addressKnown_ = true;
  {
    std::lock_guard<std::mutex> hold(receivedLock_);
    replySource_ = ServerAddress_;
    replySourceKnown_ = true;
  }
  return 1;
}

int PatchServerClient::SendPacket(KVXPacket* packet) {
  if (!addressKnown_ || !Transport) return 0;
  // Scrambling is done in place, so the caller's packet holds scrambled bytes after the send.
  packet->EncryptPacket();
  uint8_t* bytes = nullptr;
  int32_t length = 0;
  packet->GetBuffer(&bytes, &length);
  platform::Trace("Send Packet!\r\n");
  return Transport->Send(ServerAddress_, bytes, static_cast<uint32_t>(length), kResendIntervalMs, kTries);
}

int PatchServerClient::PopPacket(std::unique_ptr<KVXPacket>* out) {
  std::lock_guard<std::mutex> hold(receivedLock_);
  if (ReceivedPackets.empty()) return 0;
  *out = std::move(ReceivedPackets.front());
  ReceivedPackets.pop_front();
  return 1;
}

void PatchServerClient::QueueReceived(const uint8_t* body, uint32_t length) {
  if (body == nullptr) return;
  std::unique_ptr<ReceivedPacket> packet(new ReceivedPacket(body, length));
  if (!packet->Adopted()) {
    platform::Trace("Packet dropped: no packet ID\r\n");
    return;
  }
  // The copied bytes are unscrambled in place before the checksum decides. This runs outside the
  // lock, which then covers only the size check and the append.
  if (packet->DecryptPacket() != 1) {
    platform::Trace("Packet dropped: checksum\r\n");
    return;
  }
  std::lock_guard<std::mutex> hold(receivedLock_);
  // When the list is full, the packet is dropped without a trace.
  if (ReceivedPackets.size() >= kMaxReceivedPackets) return;
  ReceivedPackets.push_back(std::move(packet));
}

void PatchServerClient::QueueReceivedFrom(platform::Ipv4Address from, const uint8_t* body, uint32_t length) {
  {
    std::lock_guard<std::mutex> hold(receivedLock_);
    // Only the address recorded by Connect is accepted, so before Connect or after Disconnect
    // every datagram is dropped.
    if (!replySourceKnown_ || !(from == replySource_)) {
      platform::TraceF("Packet dropped: from %s, not from the patch server\r\n", from.ToString().c_str());
      return;
    }
  }
  QueueReceived(body, length);
}

void PatchServerClient::ClearReceived() {
  std::lock_guard<std::mutex> hold(receivedLock_);
  ReceivedPackets.clear();
}

size_t PatchServerClient::ReceivedCount() const {
  std::lock_guard<std::mutex> hold(receivedLock_);
  return ReceivedPackets.size();
}

uint16_t PatchServerClient::LocalPort() const { return Transport ? Transport->LocalAddress().port : 0; }

void QueueReceivedPacket(platform::Ipv4Address from, const uint8_t* body, uint32_t length) {
  PatchClient.QueueReceivedFrom(from, body, length);
}
