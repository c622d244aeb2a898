// A process killed at each step of an application (a forked child that the
// test hook ends with _exit), then a new call: the installation must end at
// the new state byte for byte, with no work folder left. Native only.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "patch/Apply.h"
#include "patch/tests/TreeFixture.h"
#include "sign/Keys.h"
#include "sign/SecretKey.h"

namespace patch_test {
namespace {

int g_points = 0;
int g_killAt = -1;

bool CountOrDie(const char*) {
  if (++g_points == g_killAt) _exit(77);
  return false;
}

const Tree kOld = {{"a.txt", "hello world"}, {"bin/game.exe", Noise(300000, 21)},
                   {"gone.dat", "bye"}, {"x", std::nullopt}, {"x/y", "in a folder"}, {"f", "file"}};
const Tree kNew = {{"a.txt", "hello new world"}, {"bin/game.exe", Edited(Noise(300000, 21), 22)},
                   {"added/deep/n.dat", Noise(1000, 23)}, {"x", "a file now"},
                   {"f", std::nullopt}, {"f/inner", "folder now"}};

TEST(PatchCrash, KilledAtEveryStepThenCalledAgainEndsAtTheNewState) {
  Scratch s;
  std::string p = MakePatchBetween(s, kOld, kNew);
  fs::path dir = s.path() / "install";

  // A clean run counts the steps.
  WriteTree(dir, kOld);
  g_points = 0;
  g_killAt = -1;
  patch::SetFaultHook(CountOrDie);
  ASSERT_EQ(patch::ApplyPatch(p, dir.string(), nullptr), patch::ApplyResult::kApplied);
  patch::SetFaultHook(nullptr);
  const int steps = g_points;
  ASSERT_GT(steps, 15);

  for (int k = 1; k <= steps; ++k) {
    SCOPED_TRACE("killed at step " + std::to_string(k));
    fs::remove_all(dir);
    WriteTree(dir, kOld);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      g_points = 0;
      g_killAt = k;
      patch::SetFaultHook(CountOrDie);
      patch::ApplyPatch(p, dir.string(), nullptr);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 77);
    std::string detail;
    EXPECT_EQ(patch::ApplyPatch(p, dir.string(), &detail), patch::ApplyResult::kApplied) << detail;
    EXPECT_EQ(Summary(ReadTree(dir)), Summary(kNew));
  }
}

// Killed during the switch, then handed a different (corrupt) patch: the
// next call still completes the interrupted one before refusing the new one.
TEST(PatchCrash, InterruptedSwitchIsCompletedWhateverTheNextPatch) {
  Scratch s;
  std::string p = MakePatchBetween(s, kOld, kNew);
  fs::path dir = s.path() / "install";
  WriteTree(dir, kOld);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    patch::SetFaultHook([](const char* step) -> bool {
      if (std::string(step) == "rename-in") _exit(77);
      return false;
    });
    patch::ApplyPatch(p, dir.string(), nullptr);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_EQ(WEXITSTATUS(status), 77);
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
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    patch::SetFaultHook([](const char* step) -> bool {
      if (std::string(step) == "rename-in") _exit(77);
      return false;
    });
    patch::ApplyPatch(p12, dir.string(), nullptr);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_EQ(WEXITSTATUS(status), 77);
  ASSERT_NE(Summary(ReadTree(dir)), Summary(v2));
  std::string detail;
  EXPECT_EQ(patch::ApplyPatch(p23old, dir.string(), &detail), patch::ApplyResult::kUntrusted) << detail;
  EXPECT_EQ(Summary(ReadTree(dir)), Summary(v2));
  EXPECT_EQ(patch::ApplyPatch(p23, dir.string(), &detail), patch::ApplyResult::kApplied) << detail;
  EXPECT_EQ(Summary(ReadTree(dir)), Summary(v3));
}

}  // namespace
}  // namespace patch_test
