/*
 * Checks LcgRandom draws against the recurrence worked by hand, including a single-value range and
 * an upper bound of -1. It also checks that many draws stay within their bounds.
 */
#include "net/LcgRandom.h"

#include <gtest/gtest.h>

TEST(LcgRandom, DrawsFollowTheRecurrence) {
  struct Case {
    int32_t low, high;
    uint32_t seed;
    uint32_t first, second;
  };
  // state' = state * 7563921 + 1 (mod 2^32); draw = low + state' mod (high - low + 1)
  const Case cases[] = {
      {0, 9, 0, 1, (7563921u + 1u) % 10},               // seed 0: state 1, then 7563922
      {0, 0, 12345, 0, 0},                              // one value only
      {0, -1, 99, 0, 0},                                // upper bound -1: highPlusOne == low
      {0, 255, 1, (7563922u) & 0xFF, (7563922u * 7563921u + 1u) & 0xFF},
      {5, 7, 0, 5 + 1 % 3, 5 + 7563922u % 3},
      {0, 512, 1700000000u, (1700000000u * 7563921u + 1u) % 513,
       ((1700000000u * 7563921u + 1u) * 7563921u + 1u) % 513},
  };
  // Two draws per case confirm that the state carries over from one draw to the next.
  for (const Case& c : cases) {
    LcgRandom r(c.low, c.high, c.seed);
    EXPECT_EQ(r.Next(), c.first) << c.low << ".." << c.high << " seed " << c.seed;
    EXPECT_EQ(r.Next(), c.second) << c.low << ".." << c.high << " seed " << c.seed;
  }
}

TEST(LcgRandom, StaysWithinBounds) {
  // Range 10..20 uses modulus 11, so each draw is 10 plus the state mod 11.
  LcgRandom r(10, 20, 4242);
  for (int i = 0; i < 10000; ++i) {
    uint32_t v = r.Next();
    ASSERT_GE(v, 10u);
    ASSERT_LE(v, 20u);
  }
}
