#include "server/patchd/PatchServer.h"

#include <algorithm>

#include "net/DatagramHeader.h"

namespace {

constexpr uint32_t kForgetAfterMs = datagram::kHistoryKeepMs;  // as long as a client remembers a sequence number
constexpr uint32_t kSweepEveryMs = 1000;

// True when time t has come (times wrap: compared as a signed difference).
bool Reached(uint32_t t, uint32_t now) { return static_cast<int32_t>(t - now) <= 0; }

uint32_t Until(uint32_t t, uint32_t now) { return Reached(t, now) ? 0 : t - now; }

}  // namespace

PatchServer::PatchServer(const ServerLimits& limits)
    : limits_(limits),
      budget_(limits.rate, limits.burst, limits.maxSources),
      reply_(std::make_shared<const std::vector<uint8_t>>(ScrambledVersionReply(VersionReply()))) {}

void PatchServer::SetReply(const VersionReply& reply) {
  reply_ = std::make_shared<const std::vector<uint8_t>>(ScrambledVersionReply(reply));
}

void PatchServer::SetLimits(const ServerLimits& limits) {
  limits_.rate = limits.rate;
  limits_.burst = limits.burst;
  limits_.maxSources = limits.maxSources;
  limits_.maxPeers = limits.maxPeers;
  budget_.SetLimits(limits.rate, limits.burst, limits.maxSources);
}

void PatchServer::Emit(const platform::Ipv4Address& to, uint8_t flags, uint32_t sequence,
                       const std::shared_ptr<const std::vector<uint8_t>>& body, std::vector<OutgoingDatagram>* out) {
  datagram::Header h;
  if (flags == datagram::kFlagAck) {
    h = datagram::AckHeader(sequence);
  } else {
    h.flags = flags;
    h.totalLength = static_cast<uint16_t>(datagram::kHeaderSize + body->size());
    h.sequence = sequence;
  }
  OutgoingDatagram d;
  d.to = to;
  datagram::EncodeHeader(h, d.header);
  d.body = body;
  out->push_back(std::move(d));
}

Handled PatchServer::Handle(const platform::Ipv4Address& from, const uint8_t* data, size_t length, uint32_t now,
                            std::vector<OutgoingDatagram>* out) {
  datagram::Header h;
  const datagram::Kind kind = datagram::Classify(data, length, &h);
  if (kind == datagram::Kind::kMalformed) {
    ++counters_.ignored;
    return Handled::kIgnored;
  }
  const uint64_t key = Key(from);
  auto it = peers_.find(key);
  if (kind == datagram::Kind::kAck) {
    if (it != peers_.end() && it->second.pending && it->second.replySequence == h.sequence) {
      it->second.pending = false;
      it->second.body.reset();
      ++counters_.acknowledged;
    }
    return Handled::kAcknowledgement;
  }
  // As the transport does: acknowledged before anything else is looked at,
  // so that a resent datagram whose acknowledgement was lost is
  // acknowledged again.
  if (h.flags & datagram::kFlagReliable) Emit(from, datagram::kFlagAck, h.sequence, nullptr, out);
  if (kind != datagram::Kind::kMessage ||
      !IsVersionRequest(data + datagram::kHeaderSize, length - datagram::kHeaderSize)) {
    ++counters_.ignored;
    return Handled::kIgnored;
  }
  if (it != peers_.end() && it->second.lastRequest == h.sequence) {
    ++counters_.duplicates;
    return Handled::kDuplicate;
  }
  if (!budget_.Take(from.host, static_cast<uint32_t>(ReplyDatagramLength()), now)) {
    ++counters_.overBudget;
    return Handled::kOverBudget;
  }
  const uint32_t sequence = sequence_++;
  ++counters_.answered;
  if (it == peers_.end()) {
    if (peers_.size() >= limits_.maxPeers) {
      // No room for resend state: the reply goes out once, unreliable.
      ++counters_.unrecorded;
      Emit(from, 0, sequence, reply_, out);
      return Handled::kAnswered;
    }
    it = peers_.emplace(key, Peer()).first;
    expiries_.push_back(Due{key, 0, now + kForgetAfterMs});
  }
  Peer& p = it->second;
  p.lastRequest = h.sequence;
  p.expiry = now + kForgetAfterMs;
  const bool reliable = limits_.tries > 0;
  p.pending = reliable;
  p.replySequence = sequence;
  p.triesLeft = limits_.tries;
  p.body = reliable ? reply_ : nullptr;
  if (reliable) resends_.push_back(Due{key, sequence, now + limits_.resendIntervalMs});
  Emit(from, reliable ? datagram::kFlagReliable : 0, sequence, reply_, out);
  return Handled::kAnswered;
}

void PatchServer::Tick(uint32_t now, std::vector<OutgoingDatagram>* out) {
  while (!resends_.empty() && Reached(resends_.front().time, now)) {
    const Due d = resends_.front();
    resends_.pop_front();
    auto it = peers_.find(d.key);
    if (it == peers_.end() || !it->second.pending || it->second.replySequence != d.sequence) continue;
    Peer& p = it->second;
    --p.triesLeft;
    const platform::Ipv4Address to = Address(d.key);
    if (budget_.Take(to.host, static_cast<uint32_t>(datagram::kHeaderSize + p.body->size()), now)) {
      Emit(to, datagram::kFlagReliable, p.replySequence, p.body, out);
      ++counters_.resent;
    } else {
      ++counters_.resendsWithheld;
    }
    if (p.triesLeft <= 0) {
      p.pending = false;
      p.body.reset();
      ++counters_.givenUp;
    } else {
      resends_.push_back(Due{d.key, d.sequence, now + limits_.resendIntervalMs});
    }
  }
  while (!expiries_.empty() && Reached(expiries_.front().time, now)) {
    const Due d = expiries_.front();
    expiries_.pop_front();
    auto it = peers_.find(d.key);
    if (it == peers_.end()) continue;
    if (!Reached(it->second.expiry, now)) {
      expiries_.push_back(Due{d.key, 0, it->second.expiry});  // a request came since
    } else if (it->second.pending) {
      expiries_.push_back(Due{d.key, 0, now + limits_.resendIntervalMs});
    } else {
      peers_.erase(it);
    }
  }
  if (now - lastSweep_ >= kSweepEveryMs) {
    budget_.Sweep(now);
    lastSweep_ = now;
  }
}

uint32_t PatchServer::NextTickIn(uint32_t now) const {
  uint32_t wait = Until(lastSweep_ + kSweepEveryMs, now);
  if (!resends_.empty()) wait = std::min(wait, Until(resends_.front().time, now));
  if (!expiries_.empty()) wait = std::min(wait, Until(expiries_.front().time, now));
  return std::min<uint32_t>(wait, 1000);
}
