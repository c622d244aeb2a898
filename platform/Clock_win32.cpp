/*
 * Windows clocks: NowMs comes from timeGetTime and NowUs from the performance counter.
 */
#include "platform/Clock.h"

#include <windows.h>
#include <mmsystem.h>

namespace platform {

uint32_t NowMs() { return timeGetTime(); }

uint64_t NowUs() {
  LARGE_INTEGER frequency{};
  LARGE_INTEGER count{};
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&count);
  const uint64_t hz = static_cast<uint64_t>(frequency.QuadPart);
  const uint64_t ticks = static_cast<uint64_t>(count.QuadPart);
  // Whole seconds and the remainder are scaled separately so that ticks * 1000000 cannot overflow.
  return ticks / hz * 1000000u + ticks % hz * 1000000u / hz;
}

void SleepMs(uint32_t ms) { Sleep(ms); }

}  // namespace platform
