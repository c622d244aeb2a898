#include "patch/WorkFolder.h"

#include <sodium/randombytes.h>

#include <algorithm>

#include "patch/Apply.h"
#include "patch/FaultPoint.h"
#include "patch/Journal.h"
#include "sign/Sodium.h"

namespace patch {
namespace {

using platform::FsError;
using platform::FsInfo;

ImagesHook g_imagesHook = nullptr;

constexpr char kJournal[] = "journal";
constexpr char kJournalTmp[] = "journal.tmp";
constexpr char kCommit[] = "commit";

std::string InWork(const std::string& name) { return std::string(kWorkDir) + "/" + name; }

std::string Hex(uint64_t v) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) s[i] = kDigits[v & 15];
  return s;
}

// "a" and 16 hex digits: the name of a set-aside image in the work folder.
bool IsAsideName(const std::string& name) {
  if (name.size() != 17 || name[0] != 'a') return false;
  return std::all_of(name.begin() + 1, name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool Contains(const std::vector<platform::FileId>& ids, const platform::FileId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

Failure Fail(ApplyResult r, const std::string& detail) { return Failure{r, detail}; }

Failure FailFs(FsError e, const std::string& what) {
  switch (e) {
    case FsError::kOk: return Failure();
    case FsError::kDiskFull: return Failure{ApplyResult::kDiskFull, what};
    case FsError::kLocked: return Failure{ApplyResult::kLocked, what};
    case FsError::kLink: return Failure{ApplyResult::kWrongSource, what + ": a symbolic link or junction on the way"};
    default: return Failure{ApplyResult::kIoError, what};
  }
}

std::vector<platform::FileId> OwnImages() { return g_imagesHook ? g_imagesHook() : platform::RunningImages(); }

void SetRunningImagesHook(ImagesHook hook) { g_imagesHook = hook; }

std::string WorkFolder::New(uint32_t entry) { return InWork("n" + std::to_string(entry)); }
std::string WorkFolder::Old(uint32_t entry) { return InWork("o" + std::to_string(entry)); }
std::string WorkFolder::Aside(uint64_t tag) { return InWork("a" + Hex(tag)); }

uint64_t WorkFolder::NewTag() {
  // Random rather than counted: Windows may remove a set-aside file of that
  // name at its next start (RemoveAtRestart), so a name is never used twice.
  sign::SodiumReady();
  uint64_t tag = 0;
  randombytes_buf(&tag, sizeof tag);
  return tag;
}

bool WorkFolder::Exists(const std::string& rel) const {
  FsInfo i;
  return tree_->Stat(rel, &i) == FsError::kOk && i.exists;
}

bool WorkFolder::IsDir(const std::string& rel) const {
  FsInfo i;
  return tree_->Stat(rel, &i) == FsError::kOk && i.isDir;
}

// ---- The switch. Each step can tell from the disk whether it is done, so
// running the steps again after a crash finishes the switch, and undoing them
// in reverse order restores the old state.

Failure WorkFolder::Forward(const Step& s) const {
  platform::Tree& t = *tree_;
  FsError e = FsError::kOk;
  switch (s.kind) {
    case StepKind::kOut:
      if (s.oldType == NodeType::kFile) {
        // Done when backed up, or when the new file already took its place.
        if (Exists(Old(s.entry))) return Failure();
        if (s.newType == NodeType::kFile && !Exists(New(s.entry))) return Failure();
        e = AtFaultPoint("rename-out", [&] { return t.Rename(s.path, Old(s.entry)); });
      } else {
        if (!IsDir(s.path)) return Failure();
        e = AtFaultPoint("rmdir", [&] { return t.RemoveDir(s.path); });
      }
      break;
    case StepKind::kIn:
      if (s.newType == NodeType::kFile) {
        if (!Exists(New(s.entry))) return Failure();
        e = AtFaultPoint("rename-in", [&] { return t.Rename(New(s.entry), s.path); });
      } else {
        if (IsDir(s.path)) return Failure();
        e = AtFaultPoint("mkdir", [&] { return t.MakeDir(s.path); });
      }
      break;
    case StepKind::kSetAside:
      // Not started: no set-aside file, the new one waiting. Half done: both
      // in the work folder, nothing under the name. Done: the new file gone
      // from the work folder into its place.
      if (!Exists(New(s.entry))) return Failure();
      if (!Exists(Aside(s.tag))) {
        e = AtFaultPoint("set-aside", [&] { return t.Rename(s.path, Aside(s.tag)); });
        if (e != FsError::kOk) break;
      }
      e = AtFaultPoint("swap-in", [&] { return t.Rename(New(s.entry), s.path); });
      break;
  }
  return e == FsError::kOk ? Failure() : FailFs(e, "cannot switch " + s.path);
}

Failure WorkFolder::Backward(const Step& s) const {
  platform::Tree& t = *tree_;
  FsError e = FsError::kOk;
  switch (s.kind) {
    case StepKind::kIn:
      if (s.newType == NodeType::kFile) {
        if (Exists(New(s.entry))) return Failure();
        e = AtFaultPoint("undo-rename-in", [&] { return t.Rename(s.path, New(s.entry)); });
      } else {
        if (!IsDir(s.path)) return Failure();
        e = AtFaultPoint("undo-mkdir", [&] { return t.RemoveDir(s.path); });
      }
      break;
    case StepKind::kOut:
      if (s.oldType == NodeType::kFile) {
        if (!Exists(Old(s.entry))) return Failure();
        e = AtFaultPoint("undo-rename-out", [&] { return t.Rename(Old(s.entry), s.path); });
      } else {
        if (Exists(s.path)) return Failure();
        e = AtFaultPoint("undo-rmdir", [&] { return t.MakeDir(s.path); });
      }
      break;
    case StepKind::kSetAside:
      if (!Exists(New(s.entry))) {
        e = AtFaultPoint("undo-swap-in", [&] { return t.Rename(s.path, New(s.entry)); });
        if (e != FsError::kOk) break;
      }
      if (!Exists(Aside(s.tag))) return Failure();
      e = AtFaultPoint("undo-set-aside", [&] { return t.Rename(Aside(s.tag), s.path); });
      break;
  }
  return e == FsError::kOk ? Failure() : FailFs(e, "cannot undo " + s.path);
}

Failure WorkFolder::Cleanup() const {
  platform::Tree& t = *tree_;
  std::vector<std::string> names;
  FsError e = t.ListDir(kWorkDir, &names);
  if (e != FsError::kOk) return FailFs(e, "cannot list the work folder");
  // The commit mark goes last: until then a crash resumes the cleanup.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return (a == kCommit) < (b == kCommit) || ((a == kCommit) == (b == kCommit) && a < b);
  });
  const std::vector<platform::FileId> images = OwnImages();
  bool kept = false;
  for (const std::string& n : names) {
    const std::string rel = InWork(n);
    if (IsAsideName(n)) {
      // This process still runs from it (a library loaded before it was
      // replaced, or the program itself): Windows would refuse, and it must
      // stay until the process ends anyway.
      platform::FileId id;
      if (t.Identify(rel, &id) == FsError::kOk && Contains(images, id)) {
        kept = true;
        continue;
      }
      e = AtFaultPoint("remove-aside", [&] { return t.RemoveFile(rel); });
      if (e != FsError::kOk && e != FsError::kNotFound) {
        // Still running in another process: tried again at the next call,
        // and left to Windows at its next start in case no call comes.
        t.RemoveAtRestart(rel);
        kept = true;
      }
      continue;
    }
    e = AtFaultPoint("cleanup", [&] { return t.RemoveFile(rel); });
    if (e != FsError::kOk && e != FsError::kNotFound) return FailFs(e, "cannot remove " + n);
  }
  if (!kept) {
    e = AtFaultPoint("cleanup-dir", [&] { return t.RemoveDir(kWorkDir); });
    if (e != FsError::kOk && e != FsError::kNotFound) return FailFs(e, "cannot remove the work folder");
  }
  t.Flush();
  return Failure();
}

// The switch is complete on the disk: mark it so, then drop the backups.
// The new state is in place whatever happens here: a mark or a cleanup that
// fails is finished by the next call, so this cannot fail the application.
void WorkFolder::Commit() const {
  platform::Tree& t = *tree_;
  t.Flush();  // every rename of the switch
  FsError e = AtFaultPoint("commit", [&] { return t.Rename(InWork(kJournal), InWork(kCommit)); });
  if (e != FsError::kOk) return;
  if (t.Flush() != FsError::kOk) return;  // the mark before the backups go
  Cleanup();
}

Failure WorkFolder::Switch(const std::vector<Step>& steps) const {
  Failure f;
  for (const Step& s : steps) {
    f = Forward(s);
    if (f.failed()) break;
  }
  if (!f.failed()) {
    Commit();
    return Failure();
  }
  for (size_t i = steps.size(); i-- > 0;) {
    Failure u = Backward(steps[i]);
    if (u.failed()) return u;
  }
  tree_->Flush();
  FsError e = AtFaultPoint("drop-journal", [&] { return tree_->RemoveFile(InWork(kJournal)); });
  if (e != FsError::kOk) return FailFs(e, "cannot drop the journal");
  Cleanup();
  return f;
}

Failure WorkFolder::Recover() const {
  platform::Tree& t = *tree_;
  FsInfo wi;
  FsError e = t.Stat(kWorkDir, &wi);
  if (e != FsError::kOk) return FailFs(e, "cannot look at the work folder");
  if (!wi.exists) return Failure();
  if (wi.isLink) return Fail(ApplyResult::kWrongSource, std::string(kWorkDir) + " is a symbolic link or junction");
  if (!wi.isDir) {
    e = AtFaultPoint("cleanup", [&] { return t.RemoveFile(kWorkDir); });
    return e == FsError::kOk ? Failure() : FailFs(e, "cannot remove a stray work file");
  }
  if (Exists(InWork(kCommit))) {
    Cleanup();  // leftovers of a complete application; harmless if it fails
    return Failure();
  }
  if (Exists(InWork(kJournal))) {
    std::vector<Step> steps;
    if (!ReadJournalFile(t, InWork(kJournal), &steps))
      return Fail(ApplyResult::kIoError, "the journal of an earlier application is unreadable");
    Failure f = Switch(steps);
    if (f.failed() && Exists(InWork(kJournal))) return f;
    // Undone or done: either way the folder is consistent again.
    return f;
  }
  return Cleanup();  // results of a call that never began its switch, or set-aside images
}

Failure WorkFolder::Begin() const {
  FsError e = AtFaultPoint("mkdir-work", [&] { return tree_->MakeDir(kWorkDir); });
  if (e == FsError::kOk) return Failure();
  if (e == FsError::kExists) {
    // What Recover kept: images that still run. Anything else there is
    // an earlier application's, which must not mix with this one.
    std::vector<std::string> names;
    if (tree_->ListDir(kWorkDir, &names) == FsError::kOk && std::all_of(names.begin(), names.end(), IsAsideName))
      return Failure();
  }
  return FailFs(e, "cannot create the work folder");
}

void WorkFolder::Abandon() const { Cleanup(); }

uint64_t WorkFolder::JournalSize(const std::vector<Step>& steps) { return EncodeJournal(steps).size(); }

Failure WorkFolder::WriteJournal(const std::vector<Step>& steps) const {
  FsError e = WriteJournalFile(*tree_, InWork(kJournalTmp), InWork(kJournal), steps);
  return e == FsError::kOk ? Failure() : FailFs(e, "cannot write the journal");
}

ApplyResult FinishEarlierApplication(const std::string& dir, std::string* detail) {
  Failure f = Guarded([&] {
    platform::Tree tree;
    FsError e = tree.Open(dir.empty() ? "." : dir);
    return e != FsError::kOk ? FailFs(e, "cannot open the installation folder") : WorkFolder(&tree).Recover();
  });
  if (detail) *detail = f.detail;
  return f.result;
}

}  // namespace patch
