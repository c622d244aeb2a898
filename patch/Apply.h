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
//
// Contained: every path is reached from the installation folder without
// following a symbolic link, junction or other reparse point on the way
// (platform::Tree); a patch that would go through one is refused with
// kWrongSource and nothing changed. Bounded: before anything is written, the
// free space must hold every new file the manifest declares plus the journal
// (kDiskFull otherwise), and no new file grows past its declared size.
//
// The patcher's own program and library: Windows keeps the files a process
// runs from open, so they cannot be replaced or removed. When the patch
// replaces one of them (platform::RunningImages), it is set aside into the
// work folder and its new file renamed into its place, in the journal like any
// other change; the set-aside file stays there while it runs and is removed by
// a later call (FinishEarlierApplication, WorkFolder.h), or by Windows at its
// next start when even that fails. Any other file held open still gives
// kLocked.
#pragma once
#include <string>
#include <vector>

#include "patch/Result.h"
#include "platform/Files.h"
#include "sign/Keys.h"

namespace patch {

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

// Test hook: the files that count as this process's running images instead
// of platform::RunningImages(). Null (the default) for the real ones. Not
// thread-safe, as SetFaultHook.
using ImagesHook = std::vector<platform::FileId> (*)();
void SetRunningImagesHook(ImagesHook hook);

}  // namespace patch
