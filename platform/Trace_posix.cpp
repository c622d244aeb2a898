/*
 * Writes traces to standard error only when Z3K_TRACE is set.
 */
#include "platform/Trace.h"

#include <cstdio>
#include <cstdlib>

namespace platform {

void Trace(const char* text) {
  // Read once, on the first trace; setting the variable later changes nothing.
  static const bool enabled = std::getenv("Z3K_TRACE") != nullptr;
  if (enabled) std::fputs(text, stderr);
}

}  // namespace platform
