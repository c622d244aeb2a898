// PatchServerClient: the UDP client of the patch server. It owns one
// ReliableTransport at a time, sends scrambled KVXPackets to one server and
// collects the packets that come back. The conversation that uses it is in
// net/VersionConversation.h.
//
// Thread-safety: the received-packet list is guarded by its own lock, so
// QueueReceived (the transport's delivery thread) and PopPacket (the
// conversation on the main thread) may run at once. Everything else belongs
// to the owner's thread.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "net/ReliableTransport.h"
#include "net/VersionMessages.h"
#include "platform/Udp.h"

class KVXPacket;

class PatchServerClient {
 public:
  // Received packets kept while nobody pops them; later ones are dropped.
  static constexpr size_t kMaxReceivedPackets = 256;
  // Each request goes out reliably: resent every second, five times at most.
  static constexpr uint32_t kResendIntervalMs = 1000;
  static constexpr int32_t kTries = 5;

  explicit PatchServerClient(TransportOptions options = TransportOptions());
  ~PatchServerClient();
  PatchServerClient(const PatchServerClient&) = delete;
  PatchServerClient& operator=(const PatchServerClient&) = delete;

  // Shuts the transport down (its threads end) and gives back the socket
  // library use that Connect took. Packets already received stay queued.
  void Disconnect();

  void SetHost(const char* text);
  void SetPort(uint16_t port);

  // Opens a fresh transport (any local address, a port the system chooses;
  // a transport still open is shut down first) whose complete messages go
  // to handler, and resolves the host. Returns 1
  // when the server's address is known, 0 when the host is empty or cannot
  // be resolved (the transport stays open, nothing will be sent).
  int Connect(ReliableTransport::Callback handler);

  // Scrambles the packet in place and hands a copy of its wire image to the
  // transport (reliable, kResendIntervalMs, kTries); the caller may destroy
  // the packet at once. Returns 0 without sending when no server address is
  // known (Connect failed or was not called).
  int SendPacket(KVXPacket* packet);

  // Takes the oldest received packet (unscrambled, checksum matched).
  // Returns 0 when there is none.
  int PopPacket(std::unique_ptr<KVXPacket>* out);

  // Copies the body into a packet of its own, unscrambles it and queues it.
  // A body without a packet ID (under 6 bytes) or with a wrong checksum is
  // dropped. Any thread.
  void QueueReceived(const uint8_t* body, uint32_t length);
  // What QueueReceivedPacket does for this client: QueueReceived, but only
  // for a message from the address and port the requests go to. The reply's
  // only integrity is a 16-bit sum, so a message from anywhere else (an
  // attacker spraying forged replies at the ephemeral ports) is dropped; the
  // transport has still acknowledged it. Any thread.
  void QueueReceivedFrom(platform::Ipv4Address from, const uint8_t* body, uint32_t length);

  // Empties the received list. Any thread.
  void ClearReceived();
  size_t ReceivedCount() const;

  // The transport's bound port (0 when not connected), the server's
  // address (valid when Connect returned 1).
  uint16_t LocalPort() const;
  platform::Ipv4Address ServerAddress() const { return ServerAddress_; }
  const std::string& HostName() const { return HostName_; }
  uint16_t Port() const { return Port_; }

 private:
  TransportOptions options_;
  std::unique_ptr<ReliableTransport> Transport;
  platform::Ipv4Address ServerAddress_;
  bool addressKnown_ = false;
  bool holdsSocketLibrary_ = false;  // a NetStartup of Connect not yet given back
  std::string HostName_;
  uint16_t Port_ = 0;

  mutable std::mutex receivedLock_;
  std::deque<std::unique_ptr<KVXPacket>> ReceivedPackets;  // guarded by receivedLock_
  // Where replies may come from; none while no address is known. Guarded by
  // receivedLock_: the delivery thread reads it while Connect sets it.
  bool replySourceKnown_ = false;
  platform::Ipv4Address replySource_;
};

// The process-wide client. Never destroyed: the last conversation's
// transport runs until the process ends and its delivery thread may still
// queue packets; at exit only the received list is emptied.
extern PatchServerClient& PatchClient;

// The transport callback of the process-wide client (delivery thread):
// QueueReceivedFrom of PatchClient.
void QueueReceivedPacket(platform::Ipv4Address from, const uint8_t* body, uint32_t length);
