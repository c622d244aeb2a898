#include "server/patchd/ReplyBudget.h"

#include <algorithm>

namespace {
// A full table is swept again on demand at most this often.
constexpr uint32_t kDemandSweepMs = 100;
}  // namespace

ReplyBudget::ReplyBudget(uint32_t rate, uint32_t burst, uint32_t maxSources) { SetLimits(rate, burst, maxSources); }

void ReplyBudget::SetLimits(uint32_t rate, uint32_t burst, uint32_t maxSources) {
  rate_ = std::max<uint32_t>(rate, 1);
  burst_ = burst;
  maxSources_ = std::max<uint32_t>(maxSources, 1);
  for (auto& entry : buckets_) entry.second.tokens = std::min(entry.second.tokens, burst_);
}

double ReplyBudget::Refilled(const Bucket& b, uint32_t now) const {
  const uint32_t elapsed = now - b.last;  // unsigned: the clock wraps
  return std::min(burst_, b.tokens + static_cast<double>(elapsed) * rate_ / 1000.0);
}

bool ReplyBudget::Take(uint32_t host, uint32_t bytes, uint32_t now) {
  auto it = buckets_.find(host);
  if (it == buckets_.end()) {
    if (buckets_.size() >= maxSources_ && (!swept_ || now - lastSweep_ >= kDemandSweepMs)) Sweep(now);
    if (buckets_.size() >= maxSources_) {
      ++refusedFull_;
      return false;
    }
    it = buckets_.emplace(host, Bucket{burst_, now}).first;
  }
  Bucket& b = it->second;
  b.tokens = Refilled(b, now);
  b.last = now;
  if (b.tokens < bytes) return false;
  b.tokens -= bytes;
  return true;
}

void ReplyBudget::Sweep(uint32_t now) {
  swept_ = true;
  lastSweep_ = now;
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    if (Refilled(it->second, now) >= burst_)
      it = buckets_.erase(it);
    else
      ++it;
  }
}
