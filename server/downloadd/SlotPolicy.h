// Who may hold one of z3k-downloadd's connection slots, and for how long:
// admission by the total and by client address, and the deadlines a
// connection must meet. No sockets and no clock: addresses and times (ms)
// go in, answers come out, so that tests drive it directly.
//
// Deadlines, measured from what the client cannot fake:
//   request phase (accept to the resume offset): requestTimeoutMs in all,
//     whatever bytes trickle in meanwhile;
//   idle: idleTimeoutMs without a file byte delivered (from the accept, the
//     resume offset or the last file byte);
//   rate: while the file is sent, fewer than minRate bytes per second over
//     a window of rateWindowMs.
//
// Not thread-safe: the event loop owns it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <unordered_map>

// The server fills these from its options (Options.h holds the defaults).
struct SlotLimits {
  uint32_t maxConnections = 0;
  uint32_t maxPerAddress = 0;
  uint32_t requestTimeoutMs = 0;
  uint32_t idleTimeoutMs = 0;
  uint32_t minRate = 0;  // bytes per second; 0: no rate check
  uint32_t rateWindowMs = 0;
};

enum class Admission {
  kAdmitted,
  kServerFull,   // every slot is taken
  kAddressFull,  // the client's address holds maxPerAddress slots
};

// Slots in use, in all and per IPv4 address (host order). One record per
// address that holds a slot, so the table never outgrows the connections.
class SlotTable {
 public:
  explicit SlotTable(const SlotLimits& limits) : limits_(limits) {}

  Admission Take(uint32_t address);
  // REQUIRES: a slot that Take admitted for address and not yet released.
  void Release(uint32_t address);

  size_t InUse() const { return inUse_; }
  uint32_t HeldBy(uint32_t address) const;
  size_t Addresses() const { return perAddress_.size(); }

 private:
  SlotLimits limits_;
  size_t inUse_ = 0;
  std::unordered_map<uint32_t, uint32_t> perAddress_;
};

enum class Expiry {
  kNone,
  kRequestDeadline,  // no resume offset within the request timeout
  kIdle,             // no file byte delivered within the idle timeout
  kTooSlow,          // below the minimum rate over a window
};

const char* Describe(Expiry expiry);

// One connection's times. Only file bytes delivered count as progress.
class SlotClock {
 public:
  void Accepted(uint32_t now);
  // The resume offset arrived: the file is sent from now on.
  void RequestDone(uint32_t now);
  void Delivered(uint64_t fileBytes, uint32_t now);
  // The whole file is out: no rate is asked for any more.
  void FileDone() { sending_ = false; }

  // What has expired at now, if anything; starts a new rate window when
  // one has passed at the rate asked for.
  Expiry Check(const SlotLimits& limits, uint32_t now);

 private:
  uint32_t acceptedAt_ = 0;
  uint32_t lastProgress_ = 0;
  bool requestDone_ = false;
  bool sending_ = false;
  uint32_t windowStart_ = 0;
  uint64_t windowBytes_ = 0;
};
