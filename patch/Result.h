// The results of an application, which are also those of PATCHW32.dll and
// the exit codes of z3k-applypatch. Values are fixed: callers test them.
// Constants only; thread-safe.
#pragma once

namespace patch {

enum class ApplyResult : int {
  kApplied = 0,       // the whole patch is in place (or already was)
  kBadArguments = 1,  // the call itself is wrong (no file name, bad option or flags)
  kBadPatch = 2,      // the patch file cannot be read, is corrupt, or of another format
  kWrongSource = 3,   // a file the patch changes is neither at its old nor at its new state, or a path
                      // it touches goes through a symbolic link, junction or other reparse point
  kDiskFull = 4,      // no room for the new files
  kLocked = 5,        // a file is held open by another program (the game running)
  kIoError = 6,       // any other failure to read or write the installation
  kUntrusted = 7,     // the installation has a key list and the patch is not signed by a key it lists
};

const char* ResultName(ApplyResult r);

}  // namespace patch
