// Whose turn it is to head the next reply: of every sum(weights) replies,
// download server i heads weights[i], interleaved (smooth weighted round
// robin, worked out once when the configuration is read). The patcher uses
// the first server of its reply, so the turns spread players over the
// servers in proportion to their weights.
//
// Thread-safe: the engines of every server thread take turns from one
// ReplyTurns, so the spread holds however the requests fall on threads.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

class ReplyTurns {
 public:
  // One weight per download server; a weight of 0 never takes a turn.
  // REQUIRES: weights empty, or not all 0.
  explicit ReplyTurns(const std::vector<uint32_t>& weights);

  // The server heading the next reply (0 when there are none).
  size_t Next();
  size_t Servers() const { return servers_; }

 private:
  size_t servers_;
  std::vector<uint16_t> schedule_;  // one cycle of turns
  std::atomic<uint64_t> next_{0};
};
