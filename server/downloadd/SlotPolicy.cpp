/*
 * Counts connection slots and checks a connection's deadlines from times passed in. SlotTable
 * keeps one total and one count per address. SlotClock records accept, request and delivery times,
 * and Check compares them with SlotLimits.
 */
#include "server/downloadd/SlotPolicy.h"

// The total limit is checked before the address limit, so a full server answers kServerFull even
// to an address already at its own limit.
Admission SlotTable::Take(uint32_t address) {
  if (inUse_ >= limits_.maxConnections) return Admission::kServerFull;
  auto it = perAddress_.find(address);
  if ((it == perAddress_.end() ? 0 : it->second) >= limits_.maxPerAddress) return Admission::kAddressFull;
  if (it == perAddress_.end())
    perAddress_.emplace(address, 1);
  else
    ++it->second;
  ++inUse_;
  return Admission::kAdmitted;
}

void SlotTable::Release(uint32_t address) {
  auto it = perAddress_.find(address);
  // An unknown address, or one at zero, changes nothing, so inUse_ cannot go below the slots
  // actually held.
  if (it == perAddress_.end() || it->second == 0) return;
  if (--it->second == 0) perAddress_.erase(it);
  --inUse_;
}

uint32_t SlotTable::HeldBy(uint32_t address) const {
  auto it = perAddress_.find(address);
  return it == perAddress_.end() ? 0 : it->second;
}

const char* Describe(Expiry expiry) {
  switch (expiry) {
    case Expiry::kNone: return "not expired";
    case Expiry::kRequestDeadline: return "no resume offset within the request timeout";
    case Expiry::kIdle: return "idle timeout: no file byte delivered";
    case Expiry::kTooSlow: return "below the minimum rate";
  }
  return "?";
}

void SlotClock::Accepted(uint32_t now) {
  acceptedAt_ = lastProgress_ = now;
  requestDone_ = sending_ = false;
}

void SlotClock::RequestDone(uint32_t now) {
  requestDone_ = sending_ = true;
  lastProgress_ = windowStart_ = now;
  windowBytes_ = 0;
}

void SlotClock::Delivered(uint64_t fileBytes, uint32_t now) {
  if (fileBytes == 0) return;
  lastProgress_ = now;
  windowBytes_ += fileBytes;
}

// Checks run in order: request deadline, then idle, then rate, so an earlier expiry hides a later
// one.
Expiry SlotClock::Check(const SlotLimits& limits, uint32_t now) {
  // Unsigned differences: the millisecond clock may wrap.
  if (!requestDone_ && now - acceptedAt_ >= limits.requestTimeoutMs) return Expiry::kRequestDeadline;
  if (now - lastProgress_ >= limits.idleTimeoutMs) return Expiry::kIdle;
  if (sending_ && limits.minRate > 0 && now - windowStart_ >= limits.rateWindowMs) {
    const uint64_t elapsed = now - windowStart_;
    // With minRate 1000 and 5000 ms elapsed, 4000 bytes gives 4000000 < 5000000, which is
    // kTooSlow; enough bytes start a fresh window instead.
    if (windowBytes_ * 1000 < static_cast<uint64_t>(limits.minRate) * elapsed) return Expiry::kTooSlow;
    windowStart_ = now;
    windowBytes_ = 0;
  }
  return Expiry::kNone;
}
