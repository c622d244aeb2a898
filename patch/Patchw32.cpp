// PATCHW32.dll: the patch library of the client. One entry, exported by
// ordinal 1 without a name (PATCHW32.def); see PatchLibrary.h for its
// command line and results. No exception leaves it.
#include <windows.h>

#include <cstring>
#include <string>

#include "patch/PatchLibrary.h"
#include "platform/Unicode.h"

extern "C" int WINAPI PatchApply(const char* commandLine, void* reserved, int flags) {
  try {
    // The caller's text is in the ANSI code page, as every narrow Windows
    // text; the engine's paths are UTF-8. A text too long for the engine
    // stays too long after the conversion.
    std::string line;
    if (commandLine &&
        !platform::NarrowToUtf8({commandLine, strnlen(commandLine, patch::kMaxCommandLine + 1)}, &line))
      return static_cast<int>(patch::ApplyResult::kBadArguments);
    return static_cast<int>(patch::ApplyCommandLine(commandLine ? line.c_str() : nullptr, reserved, flags, "."));
  } catch (...) {
    return static_cast<int>(patch::ApplyResult::kIoError);
  }
}

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
