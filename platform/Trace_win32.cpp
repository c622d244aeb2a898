/*
 * Sends each trace text to the attached debugger through OutputDebugStringA.
 */
#include "platform/Trace.h"

#include <windows.h>

namespace platform {

void Trace(const char* text) { OutputDebugStringA(text); }

}  // namespace platform
