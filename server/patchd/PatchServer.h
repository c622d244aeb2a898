// The patch server's protocol engine, without any socket: datagrams in,
// datagrams out, on the wire format of net/DatagramHeader.h. It answers the
// version request with the configured reply and behaves towards clients as
// their reliable transport expects: every reliable datagram is acknowledged,
// a resent request is acknowledged again but answered once, and the reply
// asks for an acknowledgement.
//
// Bounds against hostile senders, whose source address may be spoofed:
// - A source (address and port) that has not proved it is reachable gets one
//   reply and one acknowledgement per request, never a resend. The client
//   asks again every second by itself, so a lost reply is recovered by its
//   next request.
// - A source proves it is reachable by acknowledging a reply we sent it;
//   for 15 s after that its replies are resent every second, five times at
//   most, until acknowledged. Reply sequence numbers are random (libsodium),
//   so that such an acknowledgement cannot be made without seeing the reply.
// - A reply always fits one datagram; reply bytes (resends included) come
//   from a ReplyBudget, per source address and for all sources together.
// - The state kept per client (address and port) is one small record, at
//   most maxPeers of them, each forgotten 15 s after its last request.
//
// Successive replies name the download servers in turns (ReplyTurns): each
// reply starts with the server whose turn it is and goes on with the others
// in their configured order, wrapping around. A resend repeats the reply as
// first sent.
//
// Not thread-safe: one event loop owns it. The engines of several server
// threads may share one ReplyBudget and one ReplyTurns, which are.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "net/DatagramHeader.h"
#include "net/VersionMessages.h"
#include "platform/Udp.h"
#include "server/patchd/ReplyBudget.h"
#include "server/patchd/ReplyTurns.h"

struct OutgoingDatagram {
  platform::Ipv4Address to;
  uint8_t header[datagram::kHeaderSize];
  std::shared_ptr<const std::vector<uint8_t>> body;  // null for an acknowledgement
  size_t Length() const { return datagram::kHeaderSize + (body ? body->size() : 0); }
};

struct ServerLimits {
  uint32_t rate = 32768;           // reply bytes per second per source address
  uint32_t burst = 65536;
  uint32_t maxSources = 65536;
  uint32_t maxPeers = 65536;
  uint32_t globalRate = 1u << 20;  // reply bytes per second over all sources
  uint32_t resendIntervalMs = 1000;
  int32_t tries = 5;               // resends after the first transmission (proved sources only)
};

// What one received datagram was, for the request log.
enum class Handled {
  kIgnored,           // malformed, a fragment, or a message other than the request
  kAcknowledgement,
  kAnswered,          // a version request, answered
  kDuplicate,         // a resent version request: acknowledged, not answered again
  kOverBudget,        // a version request refused: its source address's reply budget is spent
  kOverGlobalBudget,  // a version request refused: the reply budget of all sources is spent
};

struct ServerCounters {
  uint64_t answered = 0;
  uint64_t duplicates = 0;
  uint64_t overBudget = 0;
  uint64_t overGlobalBudget = 0;
  uint64_t ignored = 0;
  uint64_t acknowledged = 0;     // replies whose acknowledgement came
  uint64_t sentOnce = 0;         // replies to a source not proved reachable: no resends
  uint64_t resent = 0;
  uint64_t resendsWithheld = 0;  // due resends the budget did not allow
  uint64_t givenUp = 0;          // replies still unacknowledged after their last resend
  uint64_t unrecorded = 0;       // answered once, without state: peer table full
};

class PatchServer {
 public:
  // With a budget of its own, or one shared with other engines.
  explicit PatchServer(const ServerLimits& limits, std::shared_ptr<ReplyBudget> budget = nullptr);

  // What the version request is answered with from now on, the download
  // servers taking turns at the head of the list (null: one turn each).
  // REQUIRES: turns null or with one weight per download server.
  void SetReply(const VersionReply& reply, std::shared_ptr<ReplyTurns> turns = nullptr);
  // Limits of this engine and of its budget.
  void SetLimits(const ServerLimits& limits);

  // One received datagram from `from` at time now (ms). Appends what must
  // be sent to *out.
  Handled Handle(const platform::Ipv4Address& from, const uint8_t* data, size_t length, uint32_t now,
                 std::vector<OutgoingDatagram>* out);

  // Resends that fell due, forgetting of idle clients and full budgets.
  void Tick(uint32_t now, std::vector<OutgoingDatagram>* out);
  // Milliseconds until Tick has something to do (at most 1000).
  uint32_t NextTickIn(uint32_t now) const;

  // Bytes of the reply datagram now served (the same in every turn).
  size_t ReplyDatagramLength() const { return datagram::kHeaderSize + replies_[0]->size(); }
  // Which download server (index in the configured order) headed the last
  // reply answered; 0 when there are none.
  size_t LastFirst() const { return lastFirst_; }
  const ServerCounters& Counters() const { return counters_; }
  size_t Peers() const { return peers_.size(); }
  size_t Sources() const { return budget_->Sources(); }

 private:
  struct Peer {
    uint32_t lastRequest = 0;  // sequence number of the last request answered
    uint32_t expiry = 0;       // forgotten at this time unless a request came since
    bool awaitingAck = false;  // the last reply sent is not acknowledged yet
    uint32_t replySequence = 0;
    bool proven = false;       // acknowledged a reply of ours at provenAt
    uint32_t provenAt = 0;
    bool resending = false;    // the reply is resent until acknowledged
    int32_t triesLeft = 0;
    std::shared_ptr<const std::vector<uint8_t>> body;  // the reply as first sent, while resending
  };
  struct Due {
    uint64_t key;
    uint32_t sequence;  // of the reply (resends) or the peer's expiry time (expiries)
    uint32_t time;
  };

  static uint64_t Key(const platform::Ipv4Address& a) { return (uint64_t{a.host} << 16) | a.port; }
  static platform::Ipv4Address Address(uint64_t key) {
    return platform::Ipv4Address{static_cast<uint32_t>(key >> 16), static_cast<uint16_t>(key & 0xFFFF)};
  }
  void Emit(const platform::Ipv4Address& to, uint8_t flags, uint32_t sequence,
            const std::shared_ptr<const std::vector<uint8_t>>& body, std::vector<OutgoingDatagram>* out);
  // An unpredictable sequence number for a reply.
  uint32_t NextSequence();

  ServerLimits limits_;
  std::shared_ptr<ReplyBudget> budget_;
  // Scrambled reply bodies: replies_[i] names the servers from server i on.
  std::vector<std::shared_ptr<const std::vector<uint8_t>>> replies_;
  std::shared_ptr<ReplyTurns> turns_;
  size_t lastFirst_ = 0;
  uint32_t randomPool_[64];                            // sequence numbers drawn ahead
  size_t randomLeft_ = 0;
  std::unordered_map<uint64_t, Peer> peers_;
  std::deque<Due> resends_;   // in time order: every interval is the same
  std::deque<Due> expiries_;  // in time order, likewise
  uint32_t lastSweep_ = 0;
  ServerCounters counters_;
};
