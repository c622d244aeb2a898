/*
 * Keeps token buckets of reply bytes, one per IPv4 host plus one shared by every host, all behind
 * one mutex. Take refills the host's bucket and the global bucket from the milliseconds since each
 * was last touched, then debits both or neither. A new host's bucket starts full at burst. When
 * the map reaches maxSources, buckets that have refilled completely are dropped to make room.
 * Sweep does the same cleanup on a timer, and SetLimits clamps zero limits and trims existing
 * contents.
 */
#include "server/patchd/ReplyBudget.h"

#include <algorithm>

namespace {
// Interval between sweeps done through Sweep.
constexpr uint32_t kSweepEveryMs = 1000;
// A full table is swept again on demand at most this often.
constexpr uint32_t kDemandSweepMs = 100;

// Milliseconds from then to now; 0 when now is earlier (another thread
// read the clock a moment later than this one).
uint32_t Since(uint32_t then, uint32_t now) {
  // The signed difference survives a clock wrap: then=0xFFFFFFF0, now=0x10 gives d=32. A slightly
  // earlier now gives a negative d, which counts as 0.
  const int32_t d = static_cast<int32_t>(now - then);
  return d > 0 ? static_cast<uint32_t>(d) : 0;
}
}  // namespace

ReplyBudget::ReplyBudget(uint32_t rate, uint32_t burst, uint32_t maxSources, uint32_t globalRate)
    : global_{0, 0} {
  SetLimits(rate, burst, maxSources, globalRate);
}

void ReplyBudget::SetLimits(uint32_t rate, uint32_t burst, uint32_t maxSources, uint32_t globalRate) {
  std::lock_guard<std::mutex> hold(mutex_);
  // A rate of 0 becomes 1 byte per second. Burst is not clamped: with burst 0, every Take of one
  // byte or more is refused.
  rate_ = std::max<uint32_t>(rate, 1);
  burst_ = burst;
  maxSources_ = std::max<uint32_t>(maxSources, 1);
  globalRate_ = std::max<uint32_t>(globalRate, 1);
  // Existing contents are cut, never raised: a bucket holding 5000 under a new burst of 2000 keeps
  // 2000.
  for (auto& entry : buckets_) entry.second.tokens = std::min(entry.second.tokens, burst_);
  global_.tokens = std::min(global_.tokens, globalRate_);
}

size_t ReplyBudget::Sources() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return buckets_.size();
}

double ReplyBudget::Refilled(const Bucket& b, uint32_t now, double rate, double size) {
  // Example: 100 tokens, 250 ms since last, rate 2000 per second gives 100 + 500 = 600, capped at
  // size.
  return std::min(size, b.tokens + static_cast<double>(Since(b.last, now)) * rate / 1000.0);
}

BudgetCheck ReplyBudget::Take(uint32_t host, uint32_t bytes, uint32_t now) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!globalStarted_) {
    // Starts full with one second's worth, globalRate_.
    global_ = Bucket{globalRate_, now};
    globalStarted_ = true;
  }
  auto it = buckets_.find(host);
  if (it == buckets_.end()) {
    // This sweeps only when the table is full, and then at most once per 100 ms. A flood of new
    // hosts therefore does not rescan the whole map on every request.
    if (buckets_.size() >= maxSources_ && (!swept_ || Since(lastSweep_, now) >= kDemandSweepMs)) SweepLocked(now);
    if (buckets_.size() >= maxSources_) return BudgetCheck::kAddressSpent;
    it = buckets_.emplace(host, Bucket{burst_, now}).first;
  }
  Bucket& b = it->second;
  b.tokens = Refilled(b, now, rate_, burst_);
  // last moves only forward, so a thread with an older clock reading cannot roll it back.
  if (Since(b.last, now) > 0) b.last = now;
  global_.tokens = Refilled(global_, now, globalRate_, globalRate_);
  if (Since(global_.last, now) > 0) global_.last = now;
  // Both buckets are checked before either is debited, so a refusal costs nothing. The host is
  // checked first, so kAddressSpent wins when both buckets are short.
  if (b.tokens < bytes) return BudgetCheck::kAddressSpent;
  if (global_.tokens < bytes) return BudgetCheck::kGlobalSpent;
  b.tokens -= bytes;
  global_.tokens -= bytes;
  return BudgetCheck::kTaken;
}

void ReplyBudget::Sweep(uint32_t now) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (swept_ && Since(lastSweep_, now) < kSweepEveryMs) return;
  SweepLocked(now);
}

void ReplyBudget::SweepLocked(uint32_t now) {
  swept_ = true;
  lastSweep_ = now;
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    // A full bucket is indistinguishable from a new one, which also starts at burst_, so dropping
    // it changes no result.
    if (Refilled(it->second, now, rate_, burst_) >= burst_)
      it = buckets_.erase(it);
    else
      ++it;
  }
}
