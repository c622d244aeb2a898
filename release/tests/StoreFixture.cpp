/*
 * Builds what the release tests work on: game trees for each version, a snapshot of what a store
 * serves to players, and child runs of the tools with their output captured. It also opens stores,
 * copies a published version as a player's installation and walks the manifest's patches. ServedBy
 * and Describe give the snapshots that the tests compare before and after a publish or roll-back.
 * PatchAlong reads the same manifest and checks each step against the published trees.
 */
#include "release/tests/StoreFixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "patch/Apply.h"
#include "release/Manifest.h"
#include "release/ReleaseCheck.h"

extern char** environ;

namespace release_test {

using patch_test::Edited;
using patch_test::Noise;

// Each version applies its own edits on top of the previous one: Game(59) edits the engine with
// seeds 58 and then 59, and replaces 64 bytes of the world at offsets 58000 and 59000.
// old-intro.dat is dropped at 59 and quests.txt added at 58. The two patcher files change only
// from 60 on.
Tree Game(uint32_t version) {
  Tree t;
  std::string engine = Noise(200000, 57), world = Noise(300000, 58);
  for (uint32_t v = 58; v <= version; ++v) {
    engine = Edited(engine, v);
    world.replace(1000 * v, 64, Noise(64, v));
  }
  t["Game.EXE"] = engine;
  t["data/world.dat"] = world;
  // The tree's own version file stays at 57 for every version; publishing writes the store's
  // Version.Txt.
  t["Version.Txt"] = "57\r\n";
  t["readme.txt"] = "Zarkhold " + std::to_string(version) + "\r\n";
  t["Trésor/地図.dat"] = "map of " + std::to_string(version);
  t["empty"] = std::nullopt;
  if (version < 59) t["data/old-intro.dat"] = Noise(5000, 60);
  if (version >= 58) t["data/quests.txt"] = "quests of version " + std::to_string(version);
  t["Z3K Patch.exe"] = "MZ" + Noise(20000, version >= 60 ? 61 : 62);
  t["PATCHW32.dll"] = "MZ" + Noise(10000, version >= 60 ? 63 : 64);
  return t;
}

Served ServedBy(const release::Store& store) {
  Served s;
  s.manifest = patch_test::ReadFile(store.ReleasesDir() + "/manifest.txt");
  s.announce = patch_test::ReadFile(store.AnnounceFile());
  release::Manifest m;
  std::string error;
  // A parse error is ignored on purpose: with no steps, every release file is counted among the
  // others, and the snapshot still differs.
  release::Manifest::Parse(s.manifest, &m, &error);
  // A fresh store may have no release directory yet.
  if (fs::exists(store.ReleasesDir())) {
    for (const auto& e : fs::directory_iterator(store.ReleasesDir())) {
      const std::string name = e.path().filename().string();
      if (name == "manifest.txt") continue;
      bool named = false;
      for (const release::Step& step : m.Steps()) named = named || step.file == name;
      (named ? s.files : s.others).push_back(name + " " + std::to_string(fs::file_size(e.path())));
    }
  }
  // Sorted so that the directory's order does not make two equal snapshots differ.
  std::sort(s.files.begin(), s.files.end());
  std::sort(s.others.begin(), s.others.end());
  s.versions = store.Versions();
  return s;
}

std::string Describe(const Served& served) {
  std::string text = "manifest:\n" + served.manifest + "announce:\n" + served.announce + "files:";
  for (const std::string& f : served.files) text += " " + f;
  text += "\nother files:";
  for (const std::string& f : served.others) text += " " + f;
  text += "\nversions:";
  for (uint32_t v : served.versions) text += " " + std::to_string(v);
  return text + "\n";
}

// gtest calls this to print a Served value when a comparison fails.
void PrintTo(const Served& served, std::ostream* out) { *out << Describe(served); }

ToolRun RunTool(const std::vector<std::string>& args) { return RunProgram(Z3K_RELEASE_EXE, args); }

// The child's stdout and stderr go to temporary files, which are read and removed after it ends.
// The parent polls every 10 ms; once limitMs has passed, each poll sends SIGKILL until the child
// is reaped. The code follows the shell's convention: the exit status, or 128 plus the signal, so
// a kill gives 137.
ToolRun RunProgram(const std::string& exe, const std::vector<std::string>& args, int limitMs) {
  char outName[] = "/tmp/z3k-release-out-XXXXXX", errName[] = "/tmp/z3k-release-err-XXXXXX";
  const int out = mkstemp(outName), err = mkstemp(errName);
  std::vector<std::string> all = {exe};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // posix_spawn needs mutable char pointers; they point into all, which lives until the call
  // returns.
  for (std::string& a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  ToolRun run;
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    for (int waited = 0; waitpid(pid, &status, WNOHANG) == 0; waited += 10) {
      if (waited > limitMs) kill(pid, SIGKILL);
      usleep(10000);
    }
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(out);
  close(err);
  run.out = patch_test::ReadFile(outName);
  run.err = patch_test::ReadFile(errName);
  unlink(outName);
  unlink(errName);
  return run;
}

release::Store OpenStore(const fs::path& root) {
  release::Store store;
  std::string error;
  // With create set, a missing store is made; a failure is recorded and an empty Store is still
  // returned.
  EXPECT_TRUE(release::Store::Open(root.string(), true, &store, &error)) << error;
  return store;
}

void InstallPlayer(const release::Store& store, uint32_t version, const fs::path& dir) {
  fs::remove_all(dir);
  fs::copy(store.VersionDir(version), dir, fs::copy_options::recursive);
}

// Only the top level of dir is searched, for names whose extension is exactly ".rtp".
std::vector<std::string> RollbackFiles(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".rtp") names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A player's tree is compared without the roll-back patches that the patches bring with them,
// since the published version trees do not hold them.
Tree WithoutRollbackFiles(const fs::path& dir) { return patch_test::ReadTree(dir, RollbackFiles(dir)); }

void PatchAlong(const release::Store& store, uint32_t from, const fs::path& dir, std::vector<uint32_t>* path) {
  release::Manifest m;
  std::string error;
  ASSERT_TRUE(release::ReadManifest(store.ReleasesDir(), &m, &error)) << error;
  uint32_t at = from;
  size_t index = 0;
  // The cap of 100 steps ends a manifest that cycles; the check after the loop then reports where
  // the walk stopped.
  for (int steps = 0; m.Find(at, &index) == release::Answer::kPatch && steps < 100; ++steps) {
    const release::Step& step = m.Steps()[index];
    std::string detail;
    ASSERT_EQ(patch::ApplyPatch(store.ReleasesDir() + "/" + step.file, dir.string(), &detail),
              patch::ApplyResult::kApplied)
        << step.file << " at " << at << ": " << detail;
    at = step.to;
    path->push_back(at);
    EXPECT_EQ(patch_test::Summary(WithoutRollbackFiles(dir)),
              patch_test::Summary(patch_test::ReadTree(store.VersionDir(at))))
        << "after " << step.file;
  }
  EXPECT_EQ(at, m.Newest()) << "stranded at " << at;
}

}  // namespace release_test
