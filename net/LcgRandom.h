// The program's linear congruential generator, shared by the server choice,
// the server selection dialog and packet scrambling; the patch server
// scrambles with it too, so its arithmetic is part of the wire format.
// Not thread-safe: each user makes its own generator as a local object.
#pragma once
#include <cstdint>

class LcgRandom {
 public:
  // Bounds are inclusive. highPlusOne wraps: bounds 0 and -1 make it equal
  // to low, and every draw then returns low.
  LcgRandom(int32_t lowerBound, int32_t upperBound, uint32_t seed)
      : state(seed),
        low(lowerBound),
        highPlusOne(static_cast<int32_t>(static_cast<uint32_t>(upperBound) + 1u)) {}
  virtual ~LcgRandom() = default;

  // Advances the state and returns a value in [low, upper bound].
  virtual uint32_t Next();
  virtual void Reserved() {}

  uint32_t State() const { return state; }

 private:
  uint32_t state;
  int32_t low;
  int32_t highPlusOne;
};
