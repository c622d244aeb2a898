/*
 * Runs the patch server's request and reply protocol on datagrams held in memory. Handle
 * classifies each arrival, acknowledges reliable ones, charges the shared ReplyBudget, and answers
 * a new version request with a reply body scrambled in advance and picked by ReplyTurns, keeping
 * one Peer per address-and-port key. Tick works through two queues kept in time order, resends and
 * expiries, and checks each entry against its Peer before acting, since entries can go stale. It
 * also sweeps the budget about once a second. NextTickIn tells the event loop how long it may
 * sleep, and the constructor's empty reply makes Handle usable before the first SetReply.
 */
#include "server/patchd/PatchServer.h"

#include <sodium.h>

#include <algorithm>

#include "net/DatagramHeader.h"

namespace {

constexpr uint32_t kForgetAfterMs = datagram::kHistoryKeepMs;  // as long as a client remembers a sequence number
// An acknowledgement proves a source reachable for this long: a spoofer
// cannot keep a proof alive with requests alone.
constexpr uint32_t kProofKeepMs = 15000;
// How often Tick asks the budget to sweep; it also bounds how long NextTickIn lets the loop wait.
constexpr uint32_t kSweepEveryMs = 1000;

// True when time t has come (times wrap: compared as a signed difference).
bool Reached(uint32_t t, uint32_t now) { return static_cast<int32_t>(t - now) <= 0; }

// Milliseconds left until t, or 0 once it is reached: t = now + 300 gives 300, and a t 5 ms in the
// past gives 0 rather than a wrapped value near 2^32.
uint32_t Until(uint32_t t, uint32_t now) { return Reached(t, now) ? 0 : t - now; }

}  // namespace

// A budget passed in keeps its own settings, because only SetLimits pushes limits into it; with
// none passed, a private budget is built from these limits.
PatchServer::PatchServer(const ServerLimits& limits, std::shared_ptr<ReplyBudget> budget)
    : limits_(limits),
      budget_(budget ? std::move(budget)
                     : std::make_shared<ReplyBudget>(limits.rate, limits.burst, limits.maxSources, limits.globalRate)) {
  // Idempotent; the program checks its result at start. Had it failed,
  // randombytes would abort rather than hand out predictable bytes.
  [[maybe_unused]] const int initialised = sodium_init();
  // An empty reply still gives replies_ one element, so ReplyDatagramLength and
  // replies_[lastFirst_] can be used before a real reply is set.
  SetReply(VersionReply());
}

// Builds one scrambled body per rotation up front, so Handle never encodes a reply per request:
// with servers a, b, c, replies_ holds abc, bca and cab, and replies_[i] starts at server i.
void PatchServer::SetReply(const VersionReply& reply, std::shared_ptr<ReplyTurns> turns) {
  const size_t n = reply.servers.size();
  // Without given turns each server gets weight 1, which means plain round robin.
  turns_ = turns ? std::move(turns) : std::make_shared<ReplyTurns>(std::vector<uint32_t>(n, 1));
  // Reset so that LastFirst does not report an index left over from the previous list.
  lastFirst_ = 0;
  replies_.clear();
  // With no servers there is a single body, and Handle always picks index 0 because
  // replies_.size() is 1.
  if (n == 0) {
    replies_.push_back(std::make_shared<const std::vector<uint8_t>>(ScrambledVersionReply(reply)));
    return;
  }
  VersionReply turn = reply;
  for (size_t first = 0; first < n; ++first) {
    // Rotation by first: position k takes server (first + k) % n, so with n = 3 and first = 1
    // positions 0, 1, 2 take servers 1, 2, 0.
    for (size_t k = 0; k < n; ++k) turn.servers[k] = reply.servers[(first + k) % n];
    replies_.push_back(std::make_shared<const std::vector<uint8_t>>(ScrambledVersionReply(turn)));
  }
}

// Applies rate, burst, source, peer and global limits here and in the budget; when the budget is
// shared, every engine using it sees the change.
void PatchServer::SetLimits(const ServerLimits& limits) {
  limits_.rate = limits.rate;
  limits_.burst = limits.burst;
  limits_.maxSources = limits.maxSources;
  limits_.maxPeers = limits.maxPeers;
  limits_.globalRate = limits.globalRate;
  budget_->SetLimits(limits.rate, limits.burst, limits.maxSources, limits.globalRate);
}

// Fills the pool from libsodium only when it is empty and hands values out from its end, so most
// calls make no library call and no value is handed out twice from one fill.
uint32_t PatchServer::NextSequence() {
  if (randomLeft_ == 0) {
    randombytes_buf(randomPool_, sizeof randomPool_);
    randomLeft_ = sizeof randomPool_ / sizeof randomPool_[0];
  }
  return randomPool_[--randomLeft_];
}

// An acknowledgement takes its header from AckHeader and carries no body; any other datagram sets
// flags, sequence and a length that counts header plus body.
void PatchServer::Emit(const platform::Ipv4Address& to, uint8_t flags, uint32_t sequence,
                       const std::shared_ptr<const std::vector<uint8_t>>& body, std::vector<OutgoingDatagram>* out) {
  datagram::Header h;
  if (flags == datagram::kFlagAck) {
    h = datagram::AckHeader(sequence);
  } else {
    h.flags = flags;
    // The 16-bit length assumes a reply that fits one datagram.
    h.totalLength = static_cast<uint16_t>(datagram::kHeaderSize + body->size());
    h.sequence = sequence;
  }
  OutgoingDatagram d;
  d.to = to;
  datagram::EncodeHeader(h, d.header);
  // Only the pointer is stored, so every datagram and peer served the same turn refers to one
  // buffer.
  d.body = body;
  out->push_back(std::move(d));
}

// The order of steps matters: malformed input is dropped, acknowledgements are matched, reliable
// datagrams are acknowledged, non-requests and duplicates stop, and only then is budget taken, a
// sequence drawn and state written.
Handled PatchServer::Handle(const platform::Ipv4Address& from, const uint8_t* data, size_t length, uint32_t now,
                            std::vector<OutgoingDatagram>* out) {
  datagram::Header h;
  const datagram::Kind kind = datagram::Classify(data, length, &h);
  if (kind == datagram::Kind::kMalformed) {
    ++counters_.ignored;
    return Handled::kIgnored;
  }
  // Host and port together form the key, so two ports of one address are separate peers while the
  // budget is charged per host.
  const uint64_t key = Key(from);
  auto it = peers_.find(key);
  if (kind == datagram::Kind::kAck) {
    // Only the address and port a reply went to can have seen its random
    // sequence number: this proves the source reachable.
    if (it != peers_.end() && it->second.awaitingAck && it->second.replySequence == h.sequence) {
      Peer& p = it->second;
      p.awaitingAck = false;
      p.resending = false;
      p.body.reset();
      p.proven = true;
      p.provenAt = now;
      ++counters_.acknowledged;
    }
    // An acknowledgement that matches nothing still reports kAcknowledgement and changes no state.
    return Handled::kAcknowledgement;
  }
  // As the transport does: acknowledged before anything else is looked at,
  // so that a resent datagram whose acknowledgement was lost is
  // acknowledged again.
  if (h.flags & datagram::kFlagReliable) Emit(from, datagram::kFlagAck, h.sequence, nullptr, out);
  // Reliable datagrams that are not the request have already been acknowledged above; here they
  // are only counted as ignored.
  if (kind != datagram::Kind::kMessage ||
      !IsVersionRequest(data + datagram::kHeaderSize, length - datagram::kHeaderSize)) {
    ++counters_.ignored;
    return Handled::kIgnored;
  }
  // Repeating the last answered sequence earns only the acknowledgement, with no budget charged
  // and no expiry moved. After the peer is forgotten, the same number counts as new.
  if (it != peers_.end() && it->second.lastRequest == h.sequence) {
    ++counters_.duplicates;
    return Handled::kDuplicate;
  }
  // Budget is taken before any peer state exists, so a refused request leaves peers_ untouched;
  // every turn's reply has the same length.
  switch (budget_->Take(from.host, static_cast<uint32_t>(ReplyDatagramLength()), now)) {
    case BudgetCheck::kTaken:
      break;
    case BudgetCheck::kAddressSpent:
      ++counters_.overBudget;
      return Handled::kOverBudget;
    case BudgetCheck::kGlobalSpent:
      ++counters_.overGlobalBudget;
      return Handled::kOverGlobalBudget;
  }
  const uint32_t sequence = NextSequence();
  ++counters_.answered;
  // ReplyTurns is consulted only when there is a choice; with one server or none, every reply uses
  // index 0.
  lastFirst_ = replies_.size() > 1 ? turns_->Next() : 0;
  const std::shared_ptr<const std::vector<uint8_t>>& reply = replies_[lastFirst_];
  if (it == peers_.end()) {
    // The peer limit applies only to new keys, so peers already known are still updated when the
    // table is full.
    if (peers_.size() >= limits_.maxPeers) {
      // No room for any state: the reply goes out once and asks for nothing.
      ++counters_.unrecorded;
      Emit(from, 0, sequence, reply, out);
      return Handled::kAnswered;
    }
    it = peers_.emplace(key, Peer()).first;
    // An expiry entry is queued only when the peer is created; later requests just move p.expiry,
    // and Tick requeues the entry when it finds it early.
    expiries_.push_back(Due{key, 0, now + kForgetAfterMs});
  }
  Peer& p = it->second;
  p.lastRequest = h.sequence;
  p.expiry = now + kForgetAfterMs;
  p.awaitingAck = true;
  p.replySequence = sequence;
  // A proof lapses kProofKeepMs after its acknowledgement and is checked only here: proven at 0
  // and asked again at 15100 ms, the 15000 mark has been reached and the proof is cleared.
  if (p.proven && Reached(p.provenAt + kProofKeepMs, now)) p.proven = false;
  // Resending needs both a live proof and tries above 0; with tries 0 every reply is sent once.
  p.resending = p.proven && limits_.tries > 0;
  p.triesLeft = limits_.tries;
  // Only a resending peer holds the body, so a peer that has not been proven keeps no reply
  // buffer.
  p.body = p.resending ? reply : nullptr;
  if (p.resending)
    resends_.push_back(Due{key, sequence, now + limits_.resendIntervalMs});
  else
    ++counters_.sentOnce;
  // Reliable either way: the client's acknowledgement is the proof.
  Emit(from, datagram::kFlagReliable, sequence, reply, out);
  return Handled::kAnswered;
}

// Resends come before expiries, so a peer whose last resend falls due at the same moment as its
// expiry is still found.
void PatchServer::Tick(uint32_t now, std::vector<OutgoingDatagram>* out) {
  // Entries are appended with the same interval, which keeps the front the earliest one due.
  while (!resends_.empty() && Reached(resends_.front().time, now)) {
    const Due d = resends_.front();
    resends_.pop_front();
    auto it = peers_.find(d.key);
    // Stale entries are dropped: the peer was forgotten, acknowledged or gave up, or a newer reply
    // replaced replySequence.
    if (it == peers_.end() || !it->second.resending || it->second.replySequence != d.sequence) continue;
    Peer& p = it->second;
    // A try is spent even when the budget withholds the resend, so an exhausted budget cannot
    // stretch resending past limits_.tries.
    --p.triesLeft;
    const platform::Ipv4Address to = Address(d.key);
    if (budget_->Take(to.host, static_cast<uint32_t>(datagram::kHeaderSize + p.body->size()), now) ==
        BudgetCheck::kTaken) {
      Emit(to, datagram::kFlagReliable, p.replySequence, p.body, out);
      ++counters_.resent;
    } else {
      ++counters_.resendsWithheld;
    }
    // With tries 5, the entries at +1 s through +5 s each spend one; after the fifth, triesLeft is
    // 0 and the body is released, six transmissions in all.
    if (p.triesLeft <= 0) {
      p.resending = false;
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
    // A request since this entry was queued moved expiry later, so the entry is requeued at the
    // new time instead of the peer being forgotten.
    if (!Reached(it->second.expiry, now)) {
      expiries_.push_back(Due{d.key, 0, it->second.expiry});  // a request came since
    } else if (it->second.resending) {
      // A peer still resending is kept and checked again one interval later, so its resend cycle
      // runs to the end.
      expiries_.push_back(Due{d.key, 0, now + limits_.resendIntervalMs});
    } else {
      peers_.erase(it);
    }
  }
  // Unsigned subtraction keeps this interval correct across clock wrap.
  if (now - lastSweep_ >= kSweepEveryMs) {
    budget_->Sweep(now);
    lastSweep_ = now;
  }
}

// Returns the earliest of the next sweep and the two queue fronts, capped at 1000 ms; 0 means
// something is already due.
uint32_t PatchServer::NextTickIn(uint32_t now) const {
  uint32_t wait = Until(lastSweep_ + kSweepEveryMs, now);
  if (!resends_.empty()) wait = std::min(wait, Until(resends_.front().time, now));
  if (!expiries_.empty()) wait = std::min(wait, Until(expiries_.front().time, now));
  return std::min<uint32_t>(wait, 1000);
}
