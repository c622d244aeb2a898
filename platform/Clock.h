// The millisecond clock and pauses that the portable code uses.
// Thread-safe. Times wrap after 49.7 days: compare them as unsigned
// differences, never with < or >.
#pragma once
#include <cstdint>

namespace platform {

// Milliseconds of the system clock (the multimedia timer on Windows).
uint32_t NowMs();

// Microseconds of a monotonic clock, for durations finer than NowMs; does
// not wrap.
uint64_t NowUs();

// Gives up the processor for at least ms milliseconds (0: the time slice).
void SleepMs(uint32_t ms);

}  // namespace platform
