// What the patch server may send: a token bucket of reply bytes per source
// IPv4 address (not per port: a spoofer chooses ports freely) and one for
// all sources together. Spoofed requests can therefore make the server send
// one address at most `burst` bytes at once and `rate` bytes per second
// after that, and the whole world at most `globalRate` bytes per second
// (its bucket holds one second's worth), whatever the number of requests
// and addresses. Acknowledgements are not charged: they are never larger
// than the datagram they acknowledge.
//
// Not thread-safe: the server's event loop owns it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <unordered_map>

enum class BudgetCheck {
  kTaken,
  kAddressSpent,  // this address's bucket is short, or no room for a new bucket
  kGlobalSpent,   // the bucket of all sources is short
};

class ReplyBudget {
 public:
  ReplyBudget(uint32_t rate, uint32_t burst, uint32_t maxSources, uint32_t globalRate);

  // Takes bytes from the bucket of host and from the global one at time now
  // (ms), or from neither: kAddressSpent when host's bucket holds fewer, or
  // when host has no bucket and maxSources buckets are in use even after
  // dropping the full ones; kGlobalSpent when the global bucket holds fewer.
  BudgetCheck Take(uint32_t host, uint32_t bytes, uint32_t now);

  // New limits; buckets keep their contents, cut to the new sizes.
  void SetLimits(uint32_t rate, uint32_t burst, uint32_t maxSources, uint32_t globalRate);

  // Drops the buckets that have refilled completely: they behave exactly
  // like a missing one. Called about once a second.
  void Sweep(uint32_t now);

  size_t Sources() const { return buckets_.size(); }
  uint64_t RefusedForFullTable() const { return refusedFull_; }

 private:
  struct Bucket {
    double tokens;
    uint32_t last;  // ms of the last refill
  };
  static double Refilled(const Bucket& b, uint32_t now, double rate, double size);

  double rate_;
  double burst_;
  uint32_t maxSources_;
  double globalRate_;
  Bucket global_;
  bool globalStarted_ = false;
  uint32_t lastSweep_ = 0;
  bool swept_ = false;
  uint64_t refusedFull_ = 0;
  std::unordered_map<uint32_t, Bucket> buckets_;
};
