// The patch applier: verifies a patch file and the installation, builds every
// new file beside the originals, and switches them in through a journal, so
// that the installation is always either at the patch's source state or at
// its target state, also after a crash or a power loss (the next call
// completes or undoes an interrupted switch). Memory is bounded whatever the
// file sizes: files are streamed and old files read through a small window.
// Not reentrant for one folder: one applier per installation at a time.
//
// Signed releases: when the installation holds a key list
// (sign::kKeyListFileName, "PatchKeys.Txt"), a patch must carry a valid
// signature block by a key it lists, or it is refused (kUntrusted) with
// nothing changed; an unreadable or keyless list accepts nothing. Without a
// key list any intact patch is accepted and a signature block is ignored.
#pragma once
#include <string>

#include "sign/Keys.h"

namespace patch {

// The results, also those of PATCHW32.dll. Values are fixed: callers test them.
enum class ApplyResult : int {
  kApplied = 0,       // the whole patch is in place (or already was)
  kBadArguments = 1,  // the call itself is wrong (no file name, bad option or flags)
  kBadPatch = 2,      // the patch file cannot be read, is corrupt, or of another format
  kWrongSource = 3,   // a file the patch changes is neither at its old nor at its new state
  kDiskFull = 4,      // no room for the new files
  kLocked = 5,        // a file is held open by another program (the game running)
  kIoError = 6,       // any other failure to read or write the installation
  kUntrusted = 7,     // the installation has a key list and the patch is not signed by a key it lists
};

const char* ResultName(ApplyResult r);

// Applies patchFile to the installation in dir ("." for the current folder).
// An application an earlier call left unfinished is ended first; then the
// key list dir/PatchKeys.Txt is read. On any result but kApplied the
// installation is as it was (apart from the work folder kept when even an
// undo could not finish: the next call ends it). detail, when not null,
// receives a short explanation for logs.
ApplyResult ApplyPatch(const std::string& patchFile, const std::string& dir, std::string* detail);

// Checks a patch without applying it: its signature block by a key of keys,
// its body against the header's hash, its manifest. kApplied (0) when all
// hold; otherwise kUntrusted (signature) or kBadPatch (unreadable, corrupt).
ApplyResult VerifyPatch(const std::string& patchFile, const sign::KeyRing& keys, std::string* detail);

// Test hook: called before each change the applier makes on the disk, with a
// short name of the step; returning true makes that change fail as an I/O
// error would. Null (the default) for none. Not thread-safe: set it before
// any application starts.
using FaultHook = bool (*)(const char* step);
void SetFaultHook(FaultHook hook);

}  // namespace patch
