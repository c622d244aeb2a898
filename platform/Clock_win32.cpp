#include "platform/Clock.h"

#include <windows.h>
#include <mmsystem.h>

namespace platform {

uint32_t NowMs() { return timeGetTime(); }

void SleepMs(uint32_t ms) { Sleep(ms); }

}  // namespace platform
