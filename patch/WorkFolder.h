// The applier's work folder (kWorkDir): where new files are built, where
// replaced files wait as backups until the switch is committed, where the
// patcher's running images are set aside, where the journal (Journal.h) is
// kept; and the switch itself, which runs the journal's steps and which a
// later call runs again after a crash to complete it or undo it (each
// step tells from the disk whether it is done). Every path goes through one
// platform::Tree, so nothing is reached through a link. Not reentrant for one
// installation: one application at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "patch/Journal.h"
#include "patch/PatchFormat.h"
#include "patch/Result.h"
#include "platform/Files.h"

namespace patch {

// A failure with its result and a few words for the log.
struct Failure {
  ApplyResult result = ApplyResult::kApplied;
  std::string detail;
  bool failed() const { return result != ApplyResult::kApplied; }
};

Failure Fail(ApplyResult r, const std::string& detail);
// Runs body (returning a Failure) for an entry point of the library, so that
// no exception leaves it: out of memory, or anything else, is kIoError.
template <class Body>
Failure Guarded(Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return Fail(ApplyResult::kIoError, "out of memory");
  } catch (...) {
    return Fail(ApplyResult::kIoError, "unexpected failure");
  }
}
// A file error as the application's result: kLink (a path through a link)
// is kWrongSource, a full disk kDiskFull, a file in use kLocked.
Failure FailFs(platform::FsError e, const std::string& what);

// This process's running images, or the test hook's (SetRunningImagesHook).
std::vector<platform::FileId> OwnImages();

class WorkFolder {
 public:
  // tree (borrowed) is the installation.
  explicit WorkFolder(platform::Tree* tree) : tree_(tree) {}
  platform::Tree& tree() const { return *tree_; }

  // Paths inside the installation of what the work folder holds.
  static std::string New(uint32_t entry);    // the new file of an entry
  static std::string Old(uint32_t entry);    // the backup of a replaced or removed file
  static std::string Aside(uint64_t tag);    // a set-aside running image
  // A tag for a set-aside file that no earlier one had.
  static uint64_t NewTag();

  // Ends what an earlier call left: completes an interrupted switch (or,
  // when that fails, undoes it), drops the results of a call that never began
  // its switch, finishes the cleanup after a commit mark, and removes
  // set-aside images that no longer run (those that still run stay). A
  // failure leaves the folder for the next call.
  Failure Recover() const;
  // The folder for a new application: created, or kept when it holds only
  // set-aside images that still run. REQUIRES: Recover() succeeded.
  Failure Begin() const;
  // Removes what an application built before its switch began.
  void Abandon() const;
  // Writes the journal of steps and makes it durable: from then on the
  // switch is decided.
  Failure WriteJournal(const std::vector<Step>& steps) const;
  // The bytes WriteJournal writes for steps.
  static uint64_t JournalSize(const std::vector<Step>& steps);
  // Runs the journal forwards and commits; when a step fails, undoes the
  // steps done and returns that failure with nothing changed (or, when even
  // the undo failed, its failure, with the journal kept for the next call).
  Failure Switch(const std::vector<Step>& steps) const;

 private:
  Failure Forward(const Step& s) const;
  Failure Backward(const Step& s) const;
  void Commit() const;
  // Removes the work folder's files and then the folder; set-aside images
  // that still run (or cannot be removed yet) stay.
  Failure Cleanup() const;
  bool Exists(const std::string& rel) const;
  bool IsDir(const std::string& rel) const;

  platform::Tree* tree_;
};

// For the client at its start, before it reads any file of the installation:
// ends an application that an earlier run left unfinished (killed in its
// switch, say) and removes what was set aside and no longer runs. dir is the
// installation ("." for the current folder); detail, when not null, gets a
// few words for the log. kApplied when nothing is left to finish.
ApplyResult FinishEarlierApplication(const std::string& dir, std::string* detail);

}  // namespace patch
