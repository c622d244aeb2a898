// What the patch server may send: a token bucket of reply bytes per source
// IPv4 address (not per port: a spoofer chooses ports freely) and one for
// all sources together. Spoofed requests can therefore make the server send
// one address at most `burst` bytes at once and `rate` bytes per second
// after that, and the whole world at most `globalRate` bytes per second
// (its bucket holds one second's worth), whatever the number of requests,
// addresses and server threads. Acknowledgements are not charged: they are
// never larger than the datagram they acknowledge.
//
// Thread-safe: one budget is shared by the engines of every server thread
// (the ports of one address reach different threads). Threads read the
// clock at slightly different moments, so a time earlier than the last one
// seen counts as no time passed, never as a wrap of the clock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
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
  // like a missing one. Does its work at most once a second, however many
  // threads call it.
  void Sweep(uint32_t now);

  size_t Sources() const;

 private:
  struct Bucket {
    double tokens;
    uint32_t last;  // ms of the last refill
  };
  // The bucket refilled up to now; REQUIRES: mutex_ held.
  static double Refilled(const Bucket& b, uint32_t now, double rate, double size);
  void SweepLocked(uint32_t now);

  mutable std::mutex mutex_;
  double rate_;
  double burst_;
  uint32_t maxSources_;
  double globalRate_;
  Bucket global_;
  bool globalStarted_ = false;
  uint32_t lastSweep_ = 0;
  bool swept_ = false;
  std::unordered_map<uint32_t, Bucket> buckets_;
};
