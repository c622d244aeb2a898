// A process killed at each step of an application (a forked child that the
// test hook ends with _exit), then a new call: the installation must end at
// the new state byte for byte, with no work folder left; also when the patch
// sets aside the patcher's own running program and library. Native only.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <tuple>

#include "patch/Apply.h"
#include "patch/Blake2b.h"
#include "patch/WorkFolder.h"
#include "patch/tests/TreeFixture.h"
#include "platform/Files.h"
#include "sign/Keys.h"
#include "sign/SecretKey.h"

namespace patch_test {
namespace {

int g_points = 0;
int g_killAt = -1;
std::set<std::string> g_seen;

bool CountOrDie(const char* step) {
  g_seen.insert(step);
  if (++g_points == g_killAt) _exit(77);
  return false;
}

std::vector<platform::FileId> g_running;
std::vector<platform::FileId> Running() { return g_running; }

bool KillAtRenameIn(const char* step) {
  if (std::string(step) == "rename-in") _exit(77);
  return false;
}

// Applies patchFile to dir in a forked child whose fault hook ends it
// (_exit(77)) at a fault point of its choice, and waits for it: a kill there.
::testing::AssertionResult KilledWhileApplying(const std::string& patchFile, const fs::path& dir,
                                               patch::FaultHook hook, patch::ImagesHook images = nullptr) {
  pid_t pid = fork();
  if (pid < 0) return ::testing::AssertionFailure() << "fork failed";
  if (pid == 0) {
    patch::SetFaultHook(hook);
    patch::SetRunningImagesHook(images);
    patch::ApplyPatch(patchFile, dir.string(), nullptr);
    _exit(0);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return ::testing::AssertionFailure() << "waitpid failed";
  if (!WIFEXITED(status)) return ::testing::AssertionFailure() << "the child did not exit";
  if (WEXITSTATUS(status) != 77)
    return ::testing::AssertionFailure() << "the child exited with " << WEXITSTATUS(status) << ", not at the fault point";
  return ::testing::AssertionSuccess();
}

const Tree kOld = {{"a.txt", "hello world"}, {"bin/game.exe", Noise(300000, 21)},
                   {"gone.dat", "bye"}, {"x", std::nullopt}, {"x/y", "in a folder"}, {"f", "file"}};
const Tree kNew = {{"a.txt", "hello new world"}, {"bin/game.exe", Edited(Noise(300000, 21), 22)},
                   {"added/deep/n.dat", Noise(1000, 23)}, {"x", "a file now"},
                   {"f", std::nullopt}, {"f/inner", "folder now"}};

// The same with the patcher's program and library, which run while the
// patch goes in: set aside (the test hook names them running images).
Tree WithPatcher(Tree t, uint32_t seed) {
  t["Z3K Patch.exe"] = Noise(150000, seed);
  t["PATCHW32.dll"] = Noise(90000, seed + 1);
  return t;
}

TEST(PatchCrash, KilledAtEveryStepThenCalledAgainEndsAtTheNewState) {
  const struct {
    const char* name;
    Tree oldTree, newTree;
    std::vector<const char*> running;  // files that stand for running images
    std::vector<const char*> steps;    // steps the application must go through
  } cases[] = {
      {"game files", kOld, kNew, {}, {"rename-out", "rename-in", "rmdir", "mkdir", "commit", "cleanup"}},
      {"the patcher's program and library as well", WithPatcher(kOld, 24), WithPatcher(kNew, 26),
       {"Z3K Patch.exe", "PATCHW32.dll"}, {"rename-out", "rename-in", "set-aside", "swap-in", "commit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    std::string p = MakePatchBetween(s, c.oldTree, c.newTree);
    fs::path dir = s.path() / "install";
    // The running images, named by the hook, in the process being killed only.
    auto prepare = [&] {
      fs::remove_all(dir);
      WriteTree(dir, c.oldTree);
      g_running.clear();
      platform::Tree tree;
      ASSERT_EQ(tree.Open(dir.string()), platform::FsError::kOk);
      for (const char* n : c.running) {
        platform::FileId id;
        ASSERT_EQ(tree.Identify(n, &id), platform::FsError::kOk);
        g_running.push_back(id);
      }
    };

    // A clean run counts the steps.
    prepare();
    g_points = 0;
    g_killAt = -1;
    g_seen.clear();
    patch::SetFaultHook(CountOrDie);
    patch::SetRunningImagesHook(Running);
    ASSERT_EQ(patch::ApplyPatch(p, dir.string(), nullptr), patch::ApplyResult::kApplied);
    patch::SetFaultHook(nullptr);
    patch::SetRunningImagesHook(nullptr);
    const int steps = g_points;
    ASSERT_GT(steps, 15);
    for (const char* step : c.steps) EXPECT_TRUE(g_seen.count(step)) << "never went through " << step;

    for (int k = 1; k <= steps; ++k) {
      SCOPED_TRACE("killed at step " + std::to_string(k));
      prepare();
      g_points = 0;
      g_killAt = k;  // read by CountOrDie in the child
      EXPECT_TRUE(KilledWhileApplying(p, dir, CountOrDie, Running));
      // The killed process ran the images: the next call, in another
      // process, finds them free.
      std::string detail;
      EXPECT_EQ(patch::ApplyPatch(p, dir.string(), &detail), patch::ApplyResult::kApplied) << detail;
      EXPECT_EQ(Summary(ReadTree(dir)), Summary(c.newTree));
    }
  }
}

// Killed during the switch, then handed a different (corrupt) patch: the
// next call still completes the interrupted one before refusing the new one.
TEST(PatchCrash, InterruptedSwitchIsCompletedWhateverTheNextPatch) {
  Scratch s;
  std::string p = MakePatchBetween(s, kOld, kNew);
  fs::path dir = s.path() / "install";
  WriteTree(dir, kOld);
  ASSERT_TRUE(KilledWhileApplying(p, dir, KillAtRenameIn));
  ASSERT_NE(Summary(ReadTree(dir)), Summary(kNew));
  WriteFile(s.path() / "junk.z3k", "not a patch");
  EXPECT_EQ(patch::ApplyPatch((s.path() / "junk.z3k").string(), dir.string(), nullptr),
            patch::ApplyResult::kBadPatch);
  EXPECT_EQ(Summary(ReadTree(dir)), Summary(kNew));
}

// A signed patch that brings a new key list, killed during its switch: the
// next call finishes it first and only then reads the key list, so a patch
// signed by the new key goes in and one signed by the old key no longer does.
TEST(PatchCrash, InterruptedSwitchIsCompletedBeforeTheKeyListIsRead) {
  sign::SecretKey oldKey, newKey;
  ASSERT_TRUE(oldKey.Generate() && newKey.Generate());
  Tree v1 = kOld, v2 = kNew, v3 = kNew;
  v1[sign::kKeyListFileName] = sign::FormatPublicKeyFile(oldKey.Public());
  v2[sign::kKeyListFileName] = sign::FormatPublicKeyFile(newKey.Public());
  v3[sign::kKeyListFileName] = v2[sign::kKeyListFileName];
  v3["a.txt"] = "hello newer world";
  Scratch s;
  std::string p12 = MakePatchBetween(s, v1, v2, "p12.z3k", &oldKey);
  std::string p23old = MakePatchBetween(s, v2, v3, "p23old.z3k", &oldKey);
  std::string p23 = MakePatchBetween(s, v2, v3, "p23.z3k", &newKey);
  fs::path dir = s.path() / "install";
  WriteTree(dir, v1);
  ASSERT_TRUE(KilledWhileApplying(p12, dir, KillAtRenameIn));
  ASSERT_NE(Summary(ReadTree(dir)), Summary(v2));
  std::string detail;
  EXPECT_EQ(patch::ApplyPatch(p23old, dir.string(), &detail), patch::ApplyResult::kUntrusted) << detail;
  EXPECT_EQ(Summary(ReadTree(dir)), Summary(v2));
  EXPECT_EQ(patch::ApplyPatch(p23, dir.string(), &detail), patch::ApplyResult::kApplied) << detail;
  EXPECT_EQ(Summary(ReadTree(dir)), Summary(v3));
}

// A switch interrupted while the library wrote journals of the first format
// (no set-aside step), then a newer library installed by hand: it finishes
// that switch as the older one would have.
TEST(PatchCrash, JournalOfTheFirstFormatIsFinished) {
  Scratch s;
  const fs::path dir = s.path() / "install";
  // a.txt backed up (entry 0), its new file not yet in; b.dat new (entry 1).
  WriteTree(dir, {{".z3kpatch/o0", "old a"}, {".z3kpatch/n0", "new a"}, {".z3kpatch/n1", "new b"}});
  std::string j = "Z3KJRNL1";
  auto put = [&j](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) j += static_cast<char>(v >> (8 * i));
  };
  put(3, 4);
  for (auto step : {std::make_tuple(0, 0, 1, 1, "a.txt"), std::make_tuple(1, 0, 1, 1, "a.txt"),
                    std::make_tuple(1, 1, 0, 1, "b.dat")}) {
    put(std::get<0>(step), 1);
    put(std::get<1>(step), 4);
    put(std::get<2>(step), 1);
    put(std::get<3>(step), 1);
    put(std::strlen(std::get<4>(step)), 2);
    j += std::get<4>(step);
  }
  uint8_t hash[patch::kHashSize];
  patch::HashBytes(j.data(), j.size(), hash);
  WriteFile(dir / ".z3kpatch/journal", j + std::string(reinterpret_cast<const char*>(hash), sizeof hash));
  std::string detail;
  EXPECT_EQ(patch::FinishEarlierApplication(dir.string(), &detail), patch::ApplyResult::kApplied) << detail;
  EXPECT_EQ(Summary(ReadTree(dir)), Summary({{"a.txt", "new a"}, {"b.dat", "new b"}}));
}

}  // namespace
}  // namespace patch_test
