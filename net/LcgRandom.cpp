/*
 * Steps state = state * 7563921 + 1, then reduces it into the bounds.
 */
#include "net/LcgRandom.h"

uint32_t LcgRandom::Next() {
  state = state * 7563921u + 1u;
  const uint32_t lo = static_cast<uint32_t>(low);
  const uint32_t hi1 = static_cast<uint32_t>(highPlusOne);
  if (hi1 == lo) return lo;
  return lo + state % (hi1 - lo);
}
