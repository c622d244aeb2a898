// Slots and deadlines without sockets: admission per address, and the
// clock a connection must beat, across a wrap of the millisecond clock.
#include "server/downloadd/SlotPolicy.h"

#include <gtest/gtest.h>

namespace {

TEST(SlotTable, AdmitsByTotalAndByAddress) {
  SlotLimits limits;
  limits.maxConnections = 5;
  limits.maxPerAddress = 2;
  SlotTable slots(limits);
  const uint32_t a = 0x7F000001, b = 0x7F000002, c = 0x7F000003;
  const struct {
    uint32_t address;
    bool take;  // false: release
    Admission expected;
  } steps[] = {
      {a, true, Admission::kAdmitted},    {a, true, Admission::kAdmitted},  {a, true, Admission::kAddressFull},
      {b, true, Admission::kAdmitted},    {b, true, Admission::kAdmitted},  {c, true, Admission::kAdmitted},
      {c, true, Admission::kServerFull},  // all 5 taken: full before the address counts
      {a, false, Admission::kAdmitted},   {a, true, Admission::kAdmitted},  {a, true, Admission::kServerFull},
  };
  for (const auto& s : steps) {
    if (!s.take) {
      slots.Release(s.address);
      continue;
    }
    EXPECT_EQ(slots.Take(s.address), s.expected) << std::hex << s.address << " with " << slots.InUse() << " in use";
  }
  for (uint32_t address : {a, a, b, b, c}) slots.Release(address);
  EXPECT_EQ(slots.InUse(), 0u);
  EXPECT_EQ(slots.Addresses(), 0u) << "no record left for an address without a slot";
}

TEST(SlotClock, DeadlinesCountOnlyWhatTheClientCannotFake) {
  // Start just below the wrap of the 32-bit millisecond clock.
  const uint32_t t0 = 0xFFFFFFFFu - 2000;
  const struct {
    const char* name;
    uint32_t idleMs;
    uint32_t requestAt;  // 0: never
    uint64_t bytesEachSecond;
    uint32_t at;  // checked at t0 + at, after one Check per second before it
    Expiry expected;
  } cases[] = {
      {"silent before its request: idle first", 4000, 0, 0, 4000, Expiry::kIdle},
      {"request never done, idle timeout longer than the request's", 60000, 0, 0, 10000, Expiry::kRequestDeadline},
      {"request in time, file flowing", 4000, 3000, 2000, 20000, Expiry::kNone},
      {"request in time, nothing delivered", 4000, 3000, 0, 7000, Expiry::kIdle},
      {"request in time, too slow over a window", 4000, 3000, 500, 8000, Expiry::kTooSlow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlotLimits l;
    l.requestTimeoutMs = 10000;
    l.idleTimeoutMs = c.idleMs;
    l.minRate = 1000;
    l.rateWindowMs = 5000;
    SlotClock clock;
    clock.Accepted(t0);
    Expiry seen = Expiry::kNone;
    for (uint32_t ms = 1000; ms <= c.at && seen == Expiry::kNone; ms += 1000) {
      if (c.requestAt != 0 && ms == c.requestAt) clock.RequestDone(t0 + ms);
      if (c.requestAt != 0 && ms > c.requestAt) clock.Delivered(c.bytesEachSecond, t0 + ms);
      seen = clock.Check(l, t0 + ms);
      if (seen != Expiry::kNone) {
        EXPECT_EQ(ms, c.at) << "expired early: " << Describe(seen);
      }
    }
    EXPECT_EQ(seen, c.expected) << Describe(seen);
  }
}

}  // namespace
