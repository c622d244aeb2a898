#include "server/patchd/ReplyTurns.h"

ReplyTurns::ReplyTurns(const std::vector<uint32_t>& weights) : servers_(weights.size()) {
  int64_t total = 0;
  for (uint32_t w : weights) total += w;
  if (total <= 0) {
    schedule_.push_back(0);
    return;
  }
  // Every server gains its weight, the richest takes the turn and pays the
  // total: over one cycle each takes exactly its weight of turns, spread
  // out rather than in runs.
  std::vector<int64_t> credit(weights.size(), 0);
  schedule_.reserve(static_cast<size_t>(total));
  for (int64_t turn = 0; turn < total; ++turn) {
    size_t best = 0;
    for (size_t i = 0; i < weights.size(); ++i) {
      credit[i] += weights[i];
      if (credit[i] > credit[best]) best = i;
    }
    credit[best] -= total;
    schedule_.push_back(static_cast<uint16_t>(best));
  }
}

size_t ReplyTurns::Next() {
  return schedule_[next_.fetch_add(1, std::memory_order_relaxed) % schedule_.size()];
}
