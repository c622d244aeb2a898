/*
 * Formats a printf-style trace into a 1024-byte stack line, which vsnprintf cuts to fit, and hands
 * it to Trace.
 */
#include "platform/Trace.h"

#include <cstdarg>
#include <cstdio>

namespace platform {

void TraceF(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  Trace(line);
}

}  // namespace platform
