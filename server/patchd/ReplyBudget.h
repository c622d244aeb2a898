// What the patch server may send to one source address: a token bucket of
// reply bytes per IPv4 address (not per port: a spoofer chooses ports
// freely). A spoofed request can therefore make the server send an address
// at most `burst` bytes at once and `rate` bytes per second after that,
// whatever the number of requests. Acknowledgements are not charged: they
// are never larger than the datagram they acknowledge.
//
// Not thread-safe: the server's event loop owns it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <unordered_map>

class ReplyBudget {
 public:
  ReplyBudget(uint32_t rate, uint32_t burst, uint32_t maxSources);

  // Takes bytes from the bucket of host at time now (ms); false (nothing
  // taken) when the bucket holds fewer, or when host has no bucket and
  // maxSources buckets are in use even after dropping the full ones.
  bool Take(uint32_t host, uint32_t bytes, uint32_t now);

  // New limits; buckets keep their contents, cut to the new burst.
  void SetLimits(uint32_t rate, uint32_t burst, uint32_t maxSources);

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
  double Refilled(const Bucket& b, uint32_t now) const;

  double rate_;
  double burst_;
  uint32_t maxSources_;
  uint32_t lastSweep_ = 0;
  bool swept_ = false;
  uint64_t refusedFull_ = 0;
  std::unordered_map<uint32_t, Bucket> buckets_;
};
