// The applier's fault points: every change it makes on the disk is named (a
// step: "rename-in", "journal", ...) and goes through AtFaultPoint, where the
// test hook (SetFaultHook, Apply.h) may make it fail as an I/O error would,
// or end the process right there (patch/tests/CrashTest.cpp,
// patch/tests/KillAtStep.cpp). Without a hook the change simply runs. Not
// thread-safe: the hook is set before any application starts.
#pragma once
#include "platform/Files.h"

namespace patch {

// True when the test hook makes the step named step fail.
bool FaultPoint(const char* step);

// Runs change (a callable returning platform::FsError), the change of the
// step named step, or fails it with kIo without running it when the test
// hook says so.
template <class Change>
platform::FsError AtFaultPoint(const char* step, Change&& change) {
  return FaultPoint(step) ? platform::FsError::kIo : change();
}

}  // namespace patch
