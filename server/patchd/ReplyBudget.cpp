#include "server/patchd/ReplyBudget.h"

#include <algorithm>

namespace {
// A full table is swept again on demand at most this often.
constexpr uint32_t kDemandSweepMs = 100;
}  // namespace

ReplyBudget::ReplyBudget(uint32_t rate, uint32_t burst, uint32_t maxSources, uint32_t globalRate)
    : global_{0, 0} {
  SetLimits(rate, burst, maxSources, globalRate);
}

void ReplyBudget::SetLimits(uint32_t rate, uint32_t burst, uint32_t maxSources, uint32_t globalRate) {
  rate_ = std::max<uint32_t>(rate, 1);
  burst_ = burst;
  maxSources_ = std::max<uint32_t>(maxSources, 1);
  globalRate_ = std::max<uint32_t>(globalRate, 1);
  for (auto& entry : buckets_) entry.second.tokens = std::min(entry.second.tokens, burst_);
  global_.tokens = std::min(global_.tokens, globalRate_);
}

double ReplyBudget::Refilled(const Bucket& b, uint32_t now, double rate, double size) {
  const uint32_t elapsed = now - b.last;  // unsigned: the clock wraps
  return std::min(size, b.tokens + static_cast<double>(elapsed) * rate / 1000.0);
}

BudgetCheck ReplyBudget::Take(uint32_t host, uint32_t bytes, uint32_t now) {
  if (!globalStarted_) {
    global_ = Bucket{globalRate_, now};
    globalStarted_ = true;
  }
  auto it = buckets_.find(host);
  if (it == buckets_.end()) {
    if (buckets_.size() >= maxSources_ && (!swept_ || now - lastSweep_ >= kDemandSweepMs)) Sweep(now);
    if (buckets_.size() >= maxSources_) {
      ++refusedFull_;
      return BudgetCheck::kAddressSpent;
    }
    it = buckets_.emplace(host, Bucket{burst_, now}).first;
  }
  Bucket& b = it->second;
  b.tokens = Refilled(b, now, rate_, burst_);
  b.last = now;
  global_.tokens = Refilled(global_, now, globalRate_, globalRate_);
  global_.last = now;
  if (b.tokens < bytes) return BudgetCheck::kAddressSpent;
  if (global_.tokens < bytes) return BudgetCheck::kGlobalSpent;
  b.tokens -= bytes;
  global_.tokens -= bytes;
  return BudgetCheck::kTaken;
}

void ReplyBudget::Sweep(uint32_t now) {
  swept_ = true;
  lastSweep_ = now;
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    if (Refilled(it->second, now, rate_, burst_) >= burst_)
      it = buckets_.erase(it);
    else
      ++it;
  }
}
