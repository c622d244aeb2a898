// PATCHW32.dll: the patch library of the client. One entry, exported by
// ordinal 1 without a name (PATCHW32.def); see PatchLibrary.h for its
// command line and results. No exception leaves it.
#include <windows.h>

#include "patch/PatchLibrary.h"

extern "C" int WINAPI PatchApply(const char* commandLine, void* reserved, int flags) {
  try {
    return static_cast<int>(patch::ApplyCommandLine(commandLine, reserved, flags, "."));
  } catch (...) {
    return static_cast<int>(patch::ApplyResult::kIoError);
  }
}

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
