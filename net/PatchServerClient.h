// PatchServerClient: the UDP client of the patch server. It owns one
// ReliableTransport at a time, sends scrambled KVXPackets to one server and
// collects the packets that come back. Also the portable part of the version
// conversation: splitting the server's address text and the request loop.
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
  TransportOptions Options;
  std::unique_ptr<ReliableTransport> Transport;
  platform::Ipv4Address ServerAddress_;
  bool AddressKnown = false;
  bool HoldsSocketLibrary = false;  // a NetStartup of Connect not yet given back
  std::string HostName_;
  uint16_t Port_ = 0;

  mutable std::mutex ReceivedLock;
  std::deque<std::unique_ptr<KVXPacket>> ReceivedPackets;  // guarded by ReceivedLock
  // Where replies may come from; none while no address is known. Guarded by
  // ReceivedLock: the delivery thread reads it while Connect sets it.
  bool ReplySourceKnown = false;
  platform::Ipv4Address ReplySource;
};

// The process-wide client. Never destroyed: the last conversation's
// transport runs until the process ends and its delivery thread may still
// queue packets; at exit only the received list is emptied.
extern PatchServerClient& PatchClient;

// The transport callback of the process-wide client (delivery thread):
// QueueReceivedFrom of PatchClient.
void QueueReceivedPacket(platform::Ipv4Address from, const uint8_t* body, uint32_t length);

// An address text "host" or "host:port" as the server list and the player
// give it. The text is split at ":" (leading colons skipped, a run of them
// counts as one); the second token, when there is one, is a decimal port
// (leading blanks and trailing characters ignored, as atoi reads it).
// Returns false for a text without a host, or with a port outside 1..65535;
// without a port defaultPort is used (the patch server's; the driver's proxy
// address has its own).
bool SplitServerAddress(const char* text, std::string* host, uint16_t* port,
                        uint16_t defaultPort = kDefaultPatchServerPort);

// The conversation's request loop on the caller's thread (run state of
// state/RunState.h: PhaseDone, LastTick, ServerVersion, and
// DownloadServerQueue under DownloadServerLock).
//
// Each pass: sleep 15 ms; when more than 1000 ms passed since LastTick, count
// an attempt (above 15 sets PhaseDone: exhausted), set LastTick and send a
// version request (also in the exhausting pass); then take the received
// packets: a valid version reply is read (ServerVersion, the download
// servers appended, PhaseDone set) and ends the loop; anything else is
// dropped. The loop also ends when PhaseDone is set. Returns the attempt
// count.
struct ConversationClock {
  std::function<uint32_t()> now;         // empty: platform::NowMs
  std::function<void(uint32_t)> sleep;   // empty: platform::SleepMs
};
uint8_t RunVersionRequests(PatchServerClient& client, uint8_t attempts,
                           const ConversationClock& clock = ConversationClock());

// Sets up the conversation with the server of the address text: empties the
// received list (a late reply to an earlier conversation is not this one's),
// splits the text, sets host and port and connects with handler (empty: the
// client's own QueueReceivedFrom). Returns the attempt count to start the loop
// with: 0, or 15 when the address is unusable or cannot be resolved (the
// next request then exhausts the attempts).
uint8_t StartConversation(PatchServerClient& client, const char* addressText,
                          ReliableTransport::Callback handler = nullptr);
