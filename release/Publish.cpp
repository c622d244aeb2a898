/*
 * Carries out z3k-release's changes to a store as transactions that resume after a crash:
 * publishing a version, rolling back, and recovering. It also checks the store and reports its
 * status. Each changing command takes an exclusive flock on the store. It then finishes or undoes
 * whatever pending/ holds: with pending/commit the transaction is carried through by Finish,
 * without it Undo removes it. A transaction stages its intent, tree, patches, new manifest and
 * list of moved files under pending/, checks the release directory as the servers do, and writes
 * commit. Finish then switches the manifest, signals z3k-downloadd before z3k-patchd, and probes
 * both, calling the step hook at each named point.
 */
#include "release/Publish.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>

#include "patch/Maker.h"
#include "release/Chain.h"
#include "release/FileKind.h"
#include "release/InstallTree.h"
#include "release/Manifest.h"
#include "release/Probe.h"
#include "release/ReleaseCheck.h"
#include "sign/Keys.h"
#include "sign/SecretKey.h"
#include "state/InstallationFiles.h"

namespace release {
namespace {

// Process-wide. Set through SetStepHook and SetServerWaits, and read by Reached and by the waits
// in TellDownloadServers and TellPatchServer.
StepHook g_hook = nullptr;
ServerWaits g_waits;

// The highest version Version.Txt can carry: the client reads its first 8
// characters.
constexpr uint32_t kMaxVersion = 99999999;

// A step of a transaction is done (the test hook may end the process here).
void Reached(const char* name) {
  if (g_hook != nullptr) g_hook(name);
}

// lstat, so no symbolic link is followed and a dangling link still counts as existing.
bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Example: {57, 58} gives "57, 58"; an empty list gives "none".
std::string Versions(const std::vector<uint32_t>& versions) {
  std::string text;
  for (uint32_t v : versions) text += (text.empty() ? "" : ", ") + std::to_string(v);
  return text.empty() ? "none" : text;
}

// The store's lock, held for the whole command: a second z3k-release on the
// same store is refused instead of mixing two transactions.
class StoreLock {
 public:
  ~StoreLock() {
    if (fd_ >= 0) close(fd_);
  }
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting. The lock lasts
  // until the destructor closes the descriptor, that is, until the command returns.
  bool Take(const Store& store, Report* r) {
    fd_ = open(store.LockFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    r->errors.push_back(errno == EWOULDBLOCK ? "another z3k-release is changing " + store.Root() + " now"
                                             : "cannot lock " + store.LockFile() + ": " + strerror(errno));
    return false;
  }

 private:
  int fd_ = -1;
};

// Renames between the store's folders are atomic only on one file system.
bool OneFileSystem(const Store& store, Report* r) {
  // Each of the four folders must exist, be a directory and share the root's st_dev; the first one
  // that fails ends the test.
  struct stat root {};
  if (stat(store.Root().c_str(), &root) != 0) {
    r->errors.push_back("cannot read " + store.Root());
    return false;
  }
  for (const std::string& dir : {store.ReleasesDir(), store.VersionsDir(), store.RollbackDir(), store.ManifestsDir()}) {
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      r->errors.push_back(dir + " is missing or not a folder");
      return false;
    }
    if (st.st_dev != root.st_dev) {
      r->errors.push_back(dir + " is on another file system than the store " + store.Root() +
                          ": files cannot be switched into it in one step (rename); keep it inside the store's "
                          "file system");
      return false;
    }
  }
  return true;
}

// STORE/pending/intent: what the transaction does, and how to see that the
// download servers took the new manifest (ask FROM; expect FILE, or "-" for
// a refusal as the newest version).
struct Intent {
  std::string action;  // "publish" or "rollback"
  uint32_t version = 0;
  bool ask = false;
  uint32_t askVersion = 0;
  std::string expect;  // a file name, or "-"
};

// Example: a publish of 59 over live 58 writes "action publish", "version 59" and "ask 58 FILE",
// one per line.
std::string IntentText(const Intent& i) {
  std::string text = "action " + i.action + "\nversion " + std::to_string(i.version) + "\n";
  if (i.ask) text += "ask " + std::to_string(i.askVersion) + " " + i.expect + "\n";
  return text;
}

// Reads each line as up to three words and ignores unknown names. An ask line counts only with a
// valid version and a non-empty expectation. A missing file or version line, or an action other
// than publish or rollback, returns false with the fields partly set.
bool ReadIntent(const Store& store, Intent* i) {
  std::string text;
  if (!ReadSmallFile(store.PendingDir() + "/intent", 4096, &text)) return false;
  std::istringstream lines(text);
  std::string line;
  bool haveVersion = false;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string name, a, b;
    f >> name >> a >> b;
    if (name == "action") i->action = a;
    if (name == "version") haveVersion = ParseVersion(a, &i->version);
    if (name == "ask" && ParseVersion(a, &i->askVersion) && !b.empty()) {
      i->ask = true;
      i->expect = b;
    }
  }
  return haveVersion && (i->action == "publish" || i->action == "rollback");
}

// The manifest players are served now (an empty one before the first step).
bool LiveManifest(const Store& store, Manifest* m, std::string* error) {
  // A store that never published has no manifest file. An empty Manifest is returned for it, so
  // callers treat both cases alike.
  if (!Exists(store.ReleasesDir() + "/" + kManifestName)) {
    *m = Manifest();
    return true;
  }
  return ReadManifest(store.ReleasesDir(), m, error);
}

// The keys a release of this store must be signed by (store.conf
// require-signed); false with an error when the list cannot be read.
bool RequiredKeys(const Store& store, sign::KeyRing* keys, bool* required, Report* r) {
  *required = !store.Settings().requireSigned.empty();
  if (!*required) return true;
  std::string error;
  // An empty require-signed setting returns above with keys untouched, so unsigned releases pass.
  if (sign::LoadRequiredKeyList(store.Settings().requireSigned, keys, &error, nullptr)) return true;
  r->errors.push_back("store.conf require-signed: " + error);
  return false;
}

// ---- telling the servers ---------------------------------------------------

enum class Told { kTold, kNotRunning, kFailed };

// SIGHUP to the process a pid file names.
Told SignalReload(const std::string& pidFile, const char* server, Report* r) {
  std::string text;
  // A pid file that is missing or unreadable is not an error: the server counts as not running and
  // the transaction goes on.
  if (!ReadSmallFile(pidFile, 64, &text)) {
    r->notes.push_back(std::string(server) + ": not running (no pid file " + pidFile + ")");
    return Told::kNotRunning;
  }
  uint32_t pid = 0;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // ParseVersion serves as a digits-only parser. Pids 0 and 1 are refused, since kill(0, ...)
  // signals the caller's process group and 1 is init. Values above INT_MAX would turn negative as
  // pid_t, which kill treats as a group.
  if (!ParseVersion(text, &pid) || pid < 2 || pid > static_cast<uint32_t>(INT_MAX)) {
    r->errors.push_back(std::string(server) + ": " + pidFile + " holds no process id");
    return Told::kFailed;
  }
  if (kill(static_cast<pid_t>(pid), SIGHUP) == 0) {
    r->notes.push_back(std::string(server) + " (pid " + text + ") told to reload");
    return Told::kTold;
  }
  // ESRCH means no such process, so the pid file is stale. Any other errno, such as EPERM, stops
  // the transaction.
  if (errno == ESRCH) {
    r->notes.push_back(std::string(server) + ": not running (stale pid file " + pidFile + ")");
    return Told::kNotRunning;
  }
  r->errors.push_back(std::string(server) + " (pid " + text + ", " + pidFile + ") cannot be told to reload: " +
                      strerror(errno) + " (run z3k-release as the servers' user)");
  return Told::kFailed;
}

void SleepMs(uint32_t ms) {
  timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  nanosleep(&t, nullptr);
}

// Wraps at 2^32 ms. AskUntil only uses NowMs() - start, which stays correct across one wrap.
uint32_t NowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint32_t>(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

// "-" expects a refusal with reason 3, the answer at or beyond the newest version. Any other
// expectation must be a non-refused offer of exactly that file name.
bool Serves(const Offer& offer, const std::string& expect) {
  return expect == "-" ? offer.refused && offer.reason == 3 : !offer.refused && offer.file == expect;
}

// Asks `ask` until `done` says the server serves the new release, for up to
// waitMs when the server was told to reload; a server that was not told
// (not running) is asked once. False when it never answered.
template <typename Ask, typename Done>
bool AskUntil(bool told, uint32_t waitMs, Ask ask, Done done) {
  // answered stays true once any ask succeeded, so a later failed ask does not hide an earlier
  // answer. The loop ends when an answer satisfies done, at once when the server was not told, or
  // once waitMs has passed. Between asks it sleeps 100 ms, on top of each ask's own time.
  const uint32_t start = NowMs();
  bool answered = false;
  for (;;) {
    answered = ask() || answered;
    if ((answered && done()) || !told || NowMs() - start > waitMs) return answered;
    SleepMs(100);
  }
}

// Signals every download server and, where store.conf names their
// addresses, asks each until it serves what the new manifest says. False
// when one could not be told or still serves the old release.
bool TellDownloadServers(const Store& store, const Intent& intent, Report* r) {
  // Every pid file is signalled before any address is asked. A server that is not running does not
  // stop the transaction; one that cannot be signalled does.
  bool told = false;
  for (const std::string& pidFile : store.Settings().downloaddPidFiles) {
    const Told t = SignalReload(pidFile, "z3k-downloadd", r);
    if (t == Told::kFailed) return false;
    told = told || t == Told::kTold;
  }
  // Without an ask line in the intent, as for a store's first publish, no download server is
  // asked.
  if (!intent.ask) return true;
  for (const std::string& address : store.Settings().downloaddAddresses) {
    Offer offer;
    std::string error;
    const bool answered = AskUntil(
        told, g_waits.downloaddMs, [&] { return AskDownload(address, intent.askVersion, 2000, &offer, &error); },
        [&] { return Serves(offer, intent.expect); });
    // No answer is only noted. A server answering with the old release fails Finish before
    // z3k-patchd is told, leaving pending/ for the next command to finish.
    if (!answered) {
      r->notes.push_back("z3k-downloadd at " + address + ": no answer (" + error +
                         "); a stopped server serves the new release when it starts");
    } else if (!Serves(offer, intent.expect)) {
      r->errors.push_back("z3k-downloadd at " + address + " still serves the old release" +
                          (told ? " after " + std::to_string(g_waits.downloaddMs / 1000) + " s" : "") +
                          " (asked for " + std::to_string(intent.askVersion) + ": " + Describe(offer) + "); " +
                          (told ? "see its log" : "it was not told: is its pid file in store.conf?") +
                          ". The patch server was not told; the next z3k-release publish or rollback tries again");
      return false;
    } else {
      r->notes.push_back("z3k-downloadd at " + address + " serves the new release");
    }
  }
  return true;
}

bool TellPatchServer(const Store& store, uint32_t version, Report* r) {
  // A server that was not signalled is asked once; with no patchd address nothing is asked at all.
  const Told told = SignalReload(store.Settings().patchdPidFile, "z3k-patchd", r);
  if (told == Told::kFailed) return false;
  const std::string& address = store.Settings().patchdAddress;
  if (address.empty()) return true;
  uint32_t announced = 0;
  std::string error;
  const bool answered = AskUntil(
      told == Told::kTold, g_waits.patchdMs, [&] { return AskAnnounced(address, 3000, &announced, &error); },
      [&] { return announced == version; });
  if (!answered) {
    r->notes.push_back("z3k-patchd at " + address + ": no answer (" + error + "); a stopped server announces " +
                       std::to_string(version) + " when it starts");
    return true;
  }
  // A wrong announcement fails Finish before pending/ is removed, so the next command resumes here
  // with every earlier step found done on disk.
  if (announced != version) {
    r->errors.push_back("z3k-patchd at " + address + " still announces " + std::to_string(announced) +
                        (told == Told::kTold ? " after " + std::to_string(g_waits.patchdMs / 1000) + " s; see its log"
                                             : "; it was not told: is its pid file in store.conf?") +
                        " (does its configuration include " + store.AnnounceFile() +
                        "?). The next z3k-release publish or rollback tries again");
    return false;
  }
  r->notes.push_back("z3k-patchd at " + address + " announces " + std::to_string(version));
  return true;
}

// ---- the transaction -------------------------------------------------------

// Removes what an undecided transaction made: the files it moved into the
// release directory (unless the live manifest names one) and pending/.
bool Undo(const Store& store, Report* r) {
  // moved names, one per line, the patch files renamed into the release directory. Each name is
  // written before its rename, so a listed name may never have arrived, and unlinking it simply
  // fails.
  std::string moved;
  ReadSmallFile(store.PendingDir() + "/moved", 1 << 20, &moved);
  Manifest live;
  std::string error;
  // Read failures here are not reported; Undo still goes on to remove pending/.
  LiveManifest(store, &live, &error);
  std::istringstream names(moved);
  std::string name;
  while (std::getline(names, name)) {
    bool served = false;
    for (const Step& s : live.Steps()) served = served || s.file == name;
    // A name containing a slash, or one the live manifest serves, is never unlinked. Only files
    // this transaction brought in are removed.
    if (!name.empty() && !served && name.find('/') == std::string::npos)
      unlink((store.ReleasesDir() + "/" + name).c_str());
  }
  SyncFolder(store.ReleasesDir());
  if (!RemoveTree(store.PendingDir())) {
    r->errors.push_back("cannot remove " + store.PendingDir() + ": " + strerror(errno));
    return false;
  }
  return true;
}

// Carries a decided transaction through to its end; every step can tell
// from the disk whether it is done, so a second call picks up where a
// killed one stopped.
bool Finish(const Store& store, Report* r) {
  Intent intent;
  if (!ReadIntent(store, &intent)) {
    r->errors.push_back(store.PendingDir() + "/intent is missing or damaged: remove " + store.PendingDir() +
                        " after looking at it");
    return false;
  }
  const std::string pending = store.PendingDir();
  std::string error;
  if (intent.action == "publish") {
    const std::string tree = pending + "/tree";
    // Each step tests for its own input in pending/; once renamed away the source is gone, so a
    // repeated call skips the step. Example: killed after this rename, a second call finds no
    // pending/tree and goes on to the roll-back patch.
    if (Exists(tree)) {
      if (rename(tree.c_str(), store.VersionDir(intent.version).c_str()) != 0) {
        r->errors.push_back("cannot move " + tree + " to " + store.VersionDir(intent.version) + ": " +
                            strerror(errno));
        return false;
      }
      SyncFolder(store.VersionsDir());
    }
    Reached("version-stored");
    // The staged roll-back patch exists only when the publish made one (--rollback).
    const std::string rtp = RollbackName(intent.version, intent.version - 1);
    if (Exists(pending + "/rollback/" + rtp)) {
      if (rename((pending + "/rollback/" + rtp).c_str(), (store.RollbackDir() + "/" + rtp).c_str()) != 0) {
        r->errors.push_back("cannot move " + rtp + " into " + store.RollbackDir() + ": " + strerror(errno));
        return false;
      }
      SyncFolder(store.RollbackDir());
    }
    // Copied, not renamed, so pending/manifest.txt stays for the switch below; a repeated call
    // copies it again.
    if (Exists(pending + "/manifest.txt") &&
        !CopyFileDurably(pending + "/manifest.txt", store.SavedManifest(intent.version), &error)) {
      r->errors.push_back(error);
      return false;
    }
  }
  // The switch of the served manifest, done with one rename. A rollback takes this path too, with
  // the saved manifest of the older version as pending/manifest.txt.
  if (Exists(pending + "/manifest.txt")) {
    const std::string served = store.ReleasesDir() + "/" + kManifestName;
    if (rename((pending + "/manifest.txt").c_str(), served.c_str()) != 0) {
      r->errors.push_back("cannot switch " + served + ": " + strerror(errno));
      return false;
    }
    SyncFolder(store.ReleasesDir());
    r->notes.push_back("switched " + served);
  }
  Reached("manifest-switched");
  if (!TellDownloadServers(store, intent, r)) return false;
  Reached("downloadd-told");
  uint32_t live = 0;
  // The announce file is rewritten only when it does not already name the version, so a resumed
  // call does not write it again.
  if (!store.Live(&live, &error) || live != intent.version) {
    if (!WriteFileDurably(store.AnnounceFile(), store.AnnounceText(intent.version), &error)) {
      r->errors.push_back(error);
      return false;
    }
    r->notes.push_back("wrote " + store.AnnounceFile() + ": version " + std::to_string(intent.version));
  }
  Reached("announced");
  // z3k-patchd is told only after the download servers were told and, where asked, answered with
  // the new manifest.
  if (!TellPatchServer(store, intent.version, r)) return false;
  Reached("patchd-told");
  // Removing pending/ ends the transaction; syncing the root makes the removal durable.
  if (!RemoveTree(pending)) {
    r->errors.push_back("cannot remove " + pending + ": " + strerror(errno));
    return false;
  }
  SyncFolder(store.Root());
  return true;
}

bool RecoverLocked(const Store& store, Report* r) {
  // pending/commit decides the direction. Present means the switch may have begun, so the change
  // goes forward; absent means nothing was switched, so it is removed.
  if (!Exists(store.PendingDir())) return true;
  Intent intent;
  const bool known = ReadIntent(store, &intent);
  const std::string what = known ? intent.action + " of " + std::to_string(intent.version) : "change";
  if (Exists(store.PendingDir() + "/commit")) {
    if (!Finish(store, r)) return false;
    r->notes.push_back("finished an interrupted " + what);
    return true;
  }
  if (!Undo(store, r)) return false;
  r->notes.push_back("undid an interrupted " + what + " (nothing had been switched)");
  return true;
}

// Decides the transaction (pending/commit) and carries it through.
bool Commit(const Store& store, Report* r) {
  std::string error;
  // Without a written commit nothing live has changed yet, so the transaction is undone.
  if (!WriteFileDurably(store.PendingDir() + "/commit", "decided\n", &error)) {
    r->errors.push_back(error);
    Undo(store, r);
    return false;
  }
  Reached("committed");
  return Finish(store, r);
}

// Checks the release directory as the servers will check it, announcing
// version (patches signed by keys, when given); on a problem undoes the
// transaction, otherwise decides it and carries it through.
bool CheckThenCommit(const Store& store, uint32_t version, const sign::KeyRing* keys, const std::string* manifestText,
                     Report* r) {
  // The new manifest's text is passed in, because the served manifest.txt is not switched until
  // Finish.
  ReleaseCheckOptions check;
  check.kind.depth = CheckDepth::kWhole;
  check.kind.keys = keys;
  check.announcedKnown = true;
  check.announced = version;
  const std::vector<std::string> problems = CheckReleaseDirectory(store.ReleasesDir(), check, manifestText);
  Reached("checked");
  if (!problems.empty()) {
    r->errors.insert(r->errors.end(), problems.begin(), problems.end());
    Undo(store, r);
    return false;
  }
  return Commit(store, r);
}

bool Fail(const Store& store, Report* r, const std::string& error) {
  r->errors.push_back(error);
  Undo(store, r);
  return false;
}

// The tree's own spelling of a top-level name, or the name itself.
std::string SpelledAs(const std::vector<TreeFile>& files, const std::string& name) {
  // Matches case-insensitively, so a tree holding VERSION.TXT keeps that spelling and is
  // overwritten rather than joined by a second file.
  for (const TreeFile& f : files)
    if (f.path.size() == name.size() && strcasecmp(f.path.c_str(), name.c_str()) == 0) return f.path;
  return name;
}

}  // namespace

void SetStepHook(StepHook hook) { g_hook = hook; }
void SetServerWaits(const ServerWaits& waits) { g_waits = waits; }

bool Recover(const Store& store, Report* report) {
  StoreLock lock;
  return lock.Take(store, report) && RecoverLocked(store, report);
}

bool Publish(const Store& store, const PublishOptions& o, Report* r) {
  StoreLock lock;
  // Recovery runs first under the same lock, so a new publish never starts over an unfinished one.
  if (!lock.Take(store, r) || !OneFileSystem(store, r) || !RecoverLocked(store, r)) return false;

  // Where the store stands.
  const std::vector<uint32_t> versions = store.Versions();
  uint32_t live = 0;
  std::string error;
  const bool hasLive = store.Live(&live, &error);
  // Only a store without published versions may lack a readable announce file.
  if (!versions.empty() && !hasLive) {
    r->errors.push_back(error + ", but versions are published (" + Versions(versions) + ")");
    return false;
  }
  if (hasLive && !std::binary_search(versions.begin(), versions.end(), live)) {
    r->errors.push_back(store.AnnounceFile() + " names version " + std::to_string(live) + ", which " +
                        store.VersionsDir() + " does not hold");
    return false;
  }
  uint32_t version = o.version;
  if (!o.versionGiven) {
    if (versions.empty()) {
      r->errors.push_back(store.Root() + " holds no version yet: give the first one with --version N");
      return false;
    }
    // The next number after the highest published version, not after the live one, so withdrawn
    // numbers are never reused. Example: versions 57 to 60 with live 58 give 61.
    version = versions.back() + 1;
  }
  if (version == 0 || version > kMaxVersion) {
    r->errors.push_back("version " + std::to_string(version) + " does not fit Version.Txt (1 to 99999999)");
    return false;
  }
  if (!versions.empty() && version <= versions.back()) {
    r->errors.push_back("version " + std::to_string(version) + " goes backwards: " + std::to_string(versions.back()) +
                        " is published already (versions are never published twice, nor below a newer one)");
    return false;
  }
  if (!hasLive && (!o.from.empty() || o.rollback)) {
    r->errors.push_back("version " + std::to_string(version) +
                        " is the store's first: there is nothing to patch from or roll back to");
    return false;
  }
  // Example: live 58 with 59 and 60 withdrawn makes the next version 61. A roll-back patch from 61
  // to 60 would not lead to 58, so --rollback is refused.
  if (o.rollback && version != live + 1) {
    r->errors.push_back("--rollback: version " + std::to_string(version) + " would follow the live " +
                        std::to_string(live) + ", but the client steps back one number at a time (" +
                        RollbackName(version, version - 1) + " would have to lead to " + std::to_string(live) +
                        "): publish without --rollback; the version after it can have one again");
    return false;
  }
  // The patches: from the live version, from each --from version, and from
  // every withdrawn version, whose players must reach the new one too.
  std::vector<uint32_t> sources;
  // Example: live 58, --from 56, versions 55 to 60 published: sources are 58, 56, 59 and 60.
  if (hasLive) sources.push_back(live);
  for (uint32_t f : o.from) {
    if (f == live) continue;  // its patch is made anyway
    // A --from must be published and not newer than live; live itself was skipped above, and
    // duplicates are dropped.
    if (!std::binary_search(versions.begin(), versions.end(), f) || f > live) {
      r->errors.push_back("--from " + std::to_string(f) + ": not a published version older than the live " +
                          std::to_string(live) + " (published: " + Versions(versions) + ")");
      return false;
    }
    if (std::find(sources.begin(), sources.end(), f) == sources.end()) sources.push_back(f);
  }
  for (uint32_t v : versions)
    if (v > live) sources.push_back(v);

  // The signing key, and the keys the store's release must be signed by.
  sign::SecretKey key;
  sign::KeyRing keys;
  bool signedRequired = false;
  if (!RequiredKeys(store, &keys, &signedRequired, r)) return false;
  // With require-signed the key must be in the listed keys. Without it, the key's public half
  // alone becomes the check's key ring, so patches are checked against the key that signed them.
  if (!o.secretKeyFile.empty()) {
    if (!sign::ReadSecretKeyFile(o.secretKeyFile, &key, &error)) {
      r->errors.push_back(error);
      return false;
    }
    if (signedRequired && keys.Find(key.Id()) == nullptr) {
      r->errors.push_back(o.secretKeyFile + ": key " + sign::KeyIdText(key.Id()) + " is not in " +
                          store.Settings().requireSigned + " (store.conf require-signed)");
      return false;
    }
    if (!signedRequired) keys.Add(key.Public());
  } else if (signedRequired) {
    r->errors.push_back(store.Root() + " publishes signed releases only (store.conf require-signed " +
                        store.Settings().requireSigned + "): give --sign SECRET_FILE");
    return false;
  }
  // A null signer when key.Valid() is false, as when no --sign was given; the patches are then
  // made unsigned.
  const sign::SecretKey* signer = key.Valid() ? &key : nullptr;

  // The tree, never one of the store's own folders.
  char resolved[PATH_MAX];
  // realpath resolves links and relative parts before the test below. Comparing with Root() plus
  // "/" keeps a sibling such as /srv/store2 from matching /srv/store.
  if (realpath(o.tree.c_str(), resolved) == nullptr) {
    r->errors.push_back("the tree " + o.tree + " cannot be found: " + strerror(errno));
    return false;
  }
  const std::string tree = resolved;
  if (tree == store.Root() || tree.compare(0, store.Root().size() + 1, store.Root() + "/") == 0) {
    r->errors.push_back("the tree " + o.tree + " lies inside the store " + store.Root() +
                        ": give the folder the new version was built in");
    return false;
  }

  // 1. Everything new, in pending/.
  const std::string pending = store.PendingDir();
  // mkdir fails if pending/ exists. RecoverLocked has just removed any, so a leftover here is
  // reported, not joined.
  if (mkdir(pending.c_str(), 0755) != 0) {
    r->errors.push_back("cannot make " + pending + ": " + strerror(errno));
    return false;
  }
  Intent intent;
  intent.action = "publish";
  intent.version = version;
  if (hasLive) {
    intent.ask = true;
    intent.askVersion = live;
    intent.expect = PatchName(live, version);
  }
  // The intent is written before anything else, so after a crash at any later point RecoverLocked
  // can name the change.
  if (!WriteFileDurably(pending + "/intent", IntentText(intent), &error)) return Fail(store, r, error);
  Reached("intent");
  const std::string staged = pending + "/tree";
  std::vector<TreeFile> files;
  if (!TakeTree(tree, staged, &files, &error)) return Fail(store, r, error);
  Reached("tree-copied");
  // The tree's own spellings are used, so the staged Version.Txt and Security.Chk replace the
  // tree's files instead of adding copies in another case.
  const std::string versionName = SpelledAs(files, kVersionFileName);
  const std::string checkName = SpelledAs(files, kSecurityCheckFileName);
  std::string listed, checkText;
  if (Exists(tree + "/" + checkName) && !ReadSmallFile(tree + "/" + checkName, 16 << 20, &listed))
    return Fail(store, r, tree + "/" + checkName + " cannot be read");
  if (!WriteFileDurably(staged + "/" + versionName, VersionFileText(version), &error)) return Fail(store, r, error);
  files.erase(std::remove_if(files.begin(), files.end(), [&](const TreeFile& f) { return f.path == versionName; }),
              files.end());
  // The list gets the rewritten Version.Txt's size, so the Security.Chk text built next matches
  // the staged file.
  files.push_back(TreeFile{versionName, VersionFileText(version).size()});
  if (!SecurityCheckText(files, listed, &checkText, &error)) return Fail(store, r, tree + "/" + error);
  if (!WriteFileDurably(staged + "/" + checkName, checkText, &error)) return Fail(store, r, error);
  if (hasLive) {
    // An empty result is taken as identical trees apart from the two excluded names, and the
    // publish is refused.
    const std::string same = TreeDifference(staged, store.VersionDir(live), {versionName, checkName});
    if (same.empty())
      return Fail(store, r,
                  "the tree " + o.tree + " holds the same installation as the published version " +
                      std::to_string(live) + " (apart from Version.Txt and Security.Chk): nothing to publish");
  }

  // The roll-back patch, and the patches that lead to the new version.
  for (const std::string& dir : {pending + "/files", pending + "/rollback"})
    if (mkdir(dir.c_str(), 0755) != 0) return Fail(store, r, "cannot make " + dir + ": " + strerror(errno));
  patch::MakeReport made;
  // --rollback requires version == live + 1, so this name equals RollbackName(version, version -
  // 1), which Finish moves into the store.
  const std::string ownRollback = pending + "/rollback/" + RollbackName(version, live);
  if (o.rollback) {
    // Made from the staged new tree to the live tree, the reverse direction of the forward patches
    // below.
    error = patch::MakePatch(staged, store.VersionDir(live), ownRollback, &made, signer);
    if (!error.empty()) return Fail(store, r, "roll-back patch " + RollbackName(version, live) + ": " + error);
    r->notes.push_back("made " + RollbackName(version, live) + " (" + std::to_string(made.patchBytes) + " bytes)");
    Reached("rollback-made");
  }
  for (uint32_t source : sources) {
    // A patch carries the roll-back patches from the new version down to its
    // source, where they exist without a gap: the player's folder then holds
    // every one a roll-back to any of them needs.
    std::vector<std::string> carried;
    if (o.rollback) {
      // Example: version 61, live 60, source 58, with roll-backs stored for 60 and 59. Carried are
      // the new one plus those of 60 and 59, stopping at 58. A missing stored roll-back ends the
      // run there.
      for (uint32_t v = version; v > source; --v) {
        const std::string name = RollbackName(v, v - 1);
        const std::string from = v == version ? ownRollback : store.RollbackDir() + "/" + name;
        if (v != version && (v > live || !store.HasRollback(v))) break;
        if (!CopyFileDurably(from, staged + "/" + name, &error)) return Fail(store, r, error);
        carried.push_back(name);
      }
    }
    const std::string name = PatchName(source, version);
    error = patch::MakePatch(store.VersionDir(source), staged, pending + "/files/" + name, &made, signer);
    // The carried files sit in the staged tree only while this patch is made. Removing them keeps
    // them out of the next source's patch and out of the stored version.
    for (const std::string& c : carried) unlink((staged + "/" + c).c_str());
    if (!error.empty()) return Fail(store, r, "patch " + name + ": " + error);
    std::string note = "made " + name + " (" + std::to_string(made.patchBytes) + " bytes";
    if (!carried.empty()) note += ", carries " + std::to_string(carried.size()) + " roll-back patch" +
                                  (carried.size() == 1 ? "" : "es");
    r->notes.push_back(note + ")");
    Reached("patch-made");
  }

  // The new manifest: the live one with the new steps.
  Manifest manifest;
  if (!LiveManifest(store, &manifest, &error)) return Fail(store, r, error);
  // before keeps the live steps; they are used below to refuse a target name the live manifest
  // already serves.
  const Manifest before = manifest;
  // Set replaces an existing step from the same source, so a withdrawn version's old step is
  // redirected to the new version.
  for (uint32_t source : sources) manifest.Set(Step{source, version, PatchName(source, version)});
  const std::string manifestText = manifest.Format();
  if (!WriteFileDurably(pending + "/manifest.txt", manifestText, &error)) return Fail(store, r, error);

  // Into the release directory under names no manifest uses yet.
  for (uint32_t source : sources) {
    const std::string name = PatchName(source, version);
    const std::string target = store.ReleasesDir() + "/" + name;
    for (const Step& s : before.Steps())
      if (s.file == name) return Fail(store, r, target + " is served already (step " + std::to_string(s.from) + ")");
    std::string moved;
    ReadSmallFile(pending + "/moved", 1 << 20, &moved);
    // The name is recorded before the rename, so Undo can remove it after a crash between the two.
    if (!WriteFileDurably(pending + "/moved", moved + name + "\n", &error)) return Fail(store, r, error);
    if (rename((pending + "/files/" + name).c_str(), target.c_str()) != 0)
      return Fail(store, r, "cannot move " + name + " into " + store.ReleasesDir() + ": " + strerror(errno));
    Reached("file-moved");
  }
  SyncFolder(store.ReleasesDir());

  // 2. What players would be served, checked as the servers check it.
  // 3 and 4.
  if (!CheckThenCommit(store, version, keys.Empty() ? nullptr : &keys, &manifestText, r)) return false;
  r->notes.push_back("published version " + std::to_string(version) +
                     (hasLive ? " (from " + Versions(sources) + ")" : " (the store's first)"));
  return true;
}

bool RollBack(const Store& store, uint32_t version, Report* r) {
  StoreLock lock;
  if (!lock.Take(store, r) || !OneFileSystem(store, r) || !RecoverLocked(store, r)) return false;
  const std::vector<uint32_t> versions = store.Versions();
  uint32_t live = 0;
  std::string error;
  if (!store.Live(&live, &error)) {
    r->errors.push_back(error);
    return false;
  }
  if (!std::binary_search(versions.begin(), versions.end(), version)) {
    r->errors.push_back("version " + std::to_string(version) + " was never published (published: " +
                        Versions(versions) + ")");
    return false;
  }
  // Only a published version strictly older than the live one qualifies.
  if (version >= live) {
    r->errors.push_back("version " + std::to_string(version) + " is not older than the live version " +
                        std::to_string(live) + " (a roll-back only goes back; publish a new version to go on)");
    return false;
  }
  // Every version from live down to version + 1 needs a stored roll-back patch, since players step
  // back one number at a time. Example: live 60 back to 58 needs those of 60 and 59.
  for (uint32_t v = live; v > version; --v) {
    if (!store.HasRollback(v)) {
      r->errors.push_back("version " + std::to_string(v) + " was published without --rollback: players at " +
                          std::to_string(v) + " hold no " + RollbackName(v, v - 1) + " to step back to " +
                          std::to_string(v - 1));
      return false;
    }
  }
  std::string manifestText;
  // The manifest saved when version was published becomes the served one again; no patch is made.
  if (!ReadSmallFile(store.SavedManifest(version), kMaxManifestSize, &manifestText)) {
    r->errors.push_back(store.SavedManifest(version) + " (the manifest of version " + std::to_string(version) +
                        ") cannot be read");
    return false;
  }
  sign::KeyRing keys;
  bool signedRequired = false;
  if (!RequiredKeys(store, &keys, &signedRequired, r)) return false;

  const std::string pending = store.PendingDir();
  if (mkdir(pending.c_str(), 0755) != 0) {
    r->errors.push_back("cannot make " + pending + ": " + strerror(errno));
    return false;
  }
  Intent intent;
  intent.action = "rollback";
  intent.version = version;
  intent.ask = true;
  // Asking the target version itself expects the refusal "-". Its saved manifest has no step
  // leading on from it, so the answer is reason 3.
  intent.askVersion = version;
  intent.expect = "-";
  if (!WriteFileDurably(pending + "/intent", IntentText(intent), &error) ||
      !WriteFileDurably(pending + "/manifest.txt", manifestText, &error))
    return Fail(store, r, error);
  Reached("intent");
  // Unlike Publish, the store's keys reach the check only when require-signed is set.
  if (!CheckThenCommit(store, version, signedRequired ? &keys : nullptr, &manifestText, r)) return false;
  // Example: version 58 with live 60 gives "versions 59 to 60 are".
  const std::string withdrawn = version + 1 == live ? "version " + std::to_string(live) + " is"
                                                   : "versions " + std::to_string(version + 1) + " to " +
                                                         std::to_string(live) + " are";
  r->notes.push_back("rolled back to version " + std::to_string(version) + "; players above it step back through "
                     "their roll-back patches, and " + withdrawn + " withdrawn (never published again)");
  return true;
}

bool CheckStore(const Store& store, Report* r) {
  std::vector<std::string>& problems = r->errors;
  // OneFileSystem's errors go through a scratch report and are appended, so its failure does not
  // stop the other checks.
  Report scratch;
  if (!OneFileSystem(store, &scratch)) problems.insert(problems.end(), scratch.errors.begin(), scratch.errors.end());
  if (Exists(store.PendingDir())) {
    Intent intent;
    const bool known = ReadIntent(store, &intent);
    problems.push_back(store.PendingDir() + " holds an unfinished " +
                       (known ? intent.action + " of " + std::to_string(intent.version) : std::string("change")) +
                       ": the next z3k-release publish or rollback " +
                       (Exists(store.PendingDir() + "/commit") ? "finishes" : "undoes") + " it");
  }
  uint32_t live = 0;
  std::string error;
  const bool hasLive = store.Live(&live, &error);
  if (!hasLive) problems.push_back(error);
  sign::KeyRing keys;
  bool signedRequired = false;
  // An unreadable require-signed list is the one problem that ends the check early.
  if (!RequiredKeys(store, &keys, &signedRequired, r)) return false;

  ReleaseCheckOptions check;
  check.kind.depth = CheckDepth::kWhole;
  check.kind.keys = signedRequired ? &keys : nullptr;
  check.announcedKnown = hasLive;
  check.announced = live;
  Manifest manifest;
  // Without a served manifest the release directory is not checked and manifest stays empty, so no
  // steps are asked below.
  const std::vector<std::string> found = Exists(store.ReleasesDir() + "/" + kManifestName)
                                             ? CheckReleaseDirectory(store.ReleasesDir(), check, nullptr, &manifest)
                                             : std::vector<std::string>();
  problems.insert(problems.end(), found.begin(), found.end());

  const std::vector<uint32_t> versions = store.Versions();
  if (hasLive && !std::binary_search(versions.begin(), versions.end(), live))
    problems.push_back(store.AnnounceFile() + " names version " + std::to_string(live) + ", which " +
                       store.VersionsDir() + " does not hold");
  for (uint32_t v : versions) {
    std::string text;
    const std::string path = store.VersionDir(v) + "/" + kVersionFileName;
    // Each stored version's Version.Txt must be exactly what VersionFileText makes for that
    // number.
    if (!ReadSmallFile(path, kMaxVersionFileSize, &text) || text != VersionFileText(v))
      problems.push_back(path + " does not hold " + std::to_string(v) +
                         ": clients at this version would report it as another");
  }
  if (hasLive) {
    std::string saved, served;
    // A served manifest that differs from the one saved with the live version is reported; a file
    // missing on either side is not.
    if (ReadSmallFile(store.SavedManifest(live), kMaxManifestSize, &saved) &&
        ReadSmallFile(store.ReleasesDir() + "/" + kManifestName, kMaxManifestSize, &served) && saved != served)
      problems.push_back(store.ReleasesDir() + "/" + kManifestName + " differs from " + store.SavedManifest(live) +
                         ", the manifest published with " + std::to_string(live) + " (changed by hand?)");
  }

  // What the servers serve, where store.conf names their addresses.
  if (!store.Settings().patchdAddress.empty() && hasLive) {
    uint32_t announced = 0;
    if (!AskAnnounced(store.Settings().patchdAddress, 3000, &announced, &error))
      problems.push_back(error);
    else if (announced != live)
      problems.push_back("z3k-patchd at " + store.Settings().patchdAddress + " announces " +
                         std::to_string(announced) + ", the store's live version is " + std::to_string(live));
  }
  for (const std::string& address : store.Settings().downloaddAddresses) {
    Offer offer;
    // Asking the live version should bring the reason-3 refusal; any other answer is reported as a
    // server serving another release directory.
    if (hasLive && AskDownload(address, live, 3000, &offer, &error) && !Serves(offer, "-"))
      problems.push_back("z3k-downloadd at " + address + " answers " + std::to_string(live) + " with " +
                         Describe(offer) + ": it serves another release than " + store.ReleasesDir());
    // For each step the server must offer that step's file. The first failure per address stops
    // asking that address.
    for (const Step& s : manifest.Steps()) {
      if (!AskDownload(address, s.from, 3000, &offer, &error)) {
        problems.push_back(error);
        break;
      }
      if (!Serves(offer, s.file)) {
        problems.push_back("z3k-downloadd at " + address + " answers " + std::to_string(s.from) + " with " +
                           Describe(offer) + ", the manifest says " + s.file);
        break;
      }
    }
  }
  return problems.empty();
}

void Status(const Store& store, Report* r) {
  std::vector<std::string>& out = r->notes;
  out.push_back("store " + store.Root());
  uint32_t live = 0;
  std::string error;
  const bool hasLive = store.Live(&live, &error);
  std::string line = "versions:";
  const std::vector<uint32_t> versions = store.Versions();
  for (uint32_t v : versions) {
    line += " " + std::to_string(v);
    if (hasLive && v == live) line += " (live)";
    if (hasLive && v > live) line += " (withdrawn)";
  }
  out.push_back(versions.empty() ? "versions: none" : line);
  if (hasLive) {
    // Walks down from live while each version has a roll-back patch and the next lower version is
    // published. Example: live 60, roll-backs for 60 and 59, versions 57 to 60: lowest becomes 58,
    // shown as "possible to 58 .. 59".
    uint32_t lowest = live;
    while (lowest > 0 && store.HasRollback(lowest) &&
           std::binary_search(versions.begin(), versions.end(), lowest - 1))
      --lowest;
    out.push_back(lowest == live ? "roll-back: none possible from " + std::to_string(live)
                                 : "roll-back: possible to " + std::to_string(lowest) +
                                       (lowest + 1 == live ? "" : " .. " + std::to_string(live - 1)));
  }
  out.push_back(hasLive ? "announced (" + store.AnnounceFile() + "): " + std::to_string(live) : error);
  Manifest manifest;
  if (!Exists(store.ReleasesDir() + "/" + kManifestName)) {
    out.push_back("manifest: none yet (" + store.ReleasesDir() + ")");
  } else if (!ReadManifest(store.ReleasesDir(), &manifest, &error)) {
    out.push_back("manifest: " + error);
  } else {
    out.push_back("manifest (" + store.ReleasesDir() + "/" + kManifestName + "): " +
                  std::to_string(manifest.Steps().size()) + " steps, newest " + std::to_string(manifest.Newest()));
    for (const Step& s : manifest.Steps())
      out.push_back("  " + std::to_string(s.from) + " -> " + std::to_string(s.to) + "  " + s.file);
  }
  auto pidLine = [&out](const char* server, const std::string& pidFile) {
    std::string text;
    uint32_t pid = 0;
    if (!ReadSmallFile(pidFile, 64, &text)) {
      out.push_back(std::string(server) + ": not running (no " + pidFile + ")");
      return;
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Signal 0 only tests whether the process exists. EPERM means it exists under another user, so
    // it still counts as running.
    const bool running = ParseVersion(text, &pid) && pid > 1 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
    out.push_back(std::string(server) + ": " + (running ? "running, pid " + text : "not running (stale " + pidFile + ")"));
  };
  pidLine("z3k-patchd", store.Settings().patchdPidFile);
  for (const std::string& f : store.Settings().downloaddPidFiles) pidLine("z3k-downloadd", f);
  if (!store.Settings().patchdAddress.empty()) {
    uint32_t announced = 0;
    out.push_back(AskAnnounced(store.Settings().patchdAddress, 3000, &announced, &error)
                      ? "z3k-patchd at " + store.Settings().patchdAddress + " announces " + std::to_string(announced)
                      : error);
  }
  if (hasLive) {
    for (const std::string& address : store.Settings().downloaddAddresses) {
      Offer offer;
      // Asks the FROM of the last step, the highest since steps are sorted; with no steps it asks
      // the live version.
      const uint32_t ask = manifest.Empty() ? live : manifest.Steps().back().from;
      out.push_back(AskDownload(address, ask, 3000, &offer, &error)
                        ? "z3k-downloadd at " + address + " answers " + std::to_string(ask) + ": " + Describe(offer)
                        : error);
    }
  }
  if (Exists(store.PendingDir())) {
    Intent intent;
    const bool known = ReadIntent(store, &intent);
    out.push_back("unfinished: " + (known ? intent.action + " of " + std::to_string(intent.version) : "a change") +
                  " (the next publish or rollback " +
                  (Exists(store.PendingDir() + "/commit") ? "finishes" : "undoes") + " it)");
  }
}

}  // namespace release
