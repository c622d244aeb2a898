// Patches that replace the patcher's own program and library while they run
// (set aside into the work folder, see Apply.h), with the running images
// named by the test hook: natively nothing keeps such files in place, so the
// hook stands for Windows. Patchw32Test.cpp loads a real library from an
// installation under Wine.
#include <gtest/gtest.h>

#include <algorithm>

#include "patch/Apply.h"
#include "patch/WorkFolder.h"
#include "patch/tests/TreeFixture.h"
#include "platform/Files.h"

namespace patch_test {
namespace {

using patch::ApplyPatch;
using patch::ApplyResult;

std::vector<platform::FileId> g_running;
std::vector<platform::FileId> Running() { return g_running; }

// The identities of files of an installation, as the engine sees them.
std::vector<platform::FileId> Ids(const fs::path& dir, std::initializer_list<const char*> names) {
  platform::Tree tree;
  EXPECT_EQ(tree.Open(dir.string()), platform::FsError::kOk);
  std::vector<platform::FileId> ids;
  for (const char* n : names) {
    platform::FileId id;
    EXPECT_EQ(tree.Identify(n, &id), platform::FsError::kOk) << n;
    ids.push_back(id);
  }
  return ids;
}

// The contents of the files in the work folder, sorted.
std::vector<std::string> WorkFiles(const fs::path& dir) {
  std::vector<std::string> files;
  if (!fs::exists(dir / patch::kWorkDir)) return files;
  for (const auto& e : fs::directory_iterator(dir / patch::kWorkDir)) files.push_back(ReadFile(e.path()));
  std::sort(files.begin(), files.end());
  return files;
}

const std::string kProgram1 = Noise(200000, 61), kLibrary1 = Noise(120000, 62);
const Tree kV1 = {{"Z3K Patch.exe", kProgram1}, {"PATCHW32.dll", kLibrary1}, {"data/map.dat", "map 1"}};
const Tree kV2 = {{"Z3K Patch.exe", Edited(kProgram1, 63)}, {"PATCHW32.dll", Edited(kLibrary1, 64)},
                  {"data/map.dat", "map 2"}, {"data/new.dat", "new"}};
Tree V3() {
  Tree t = kV2;
  t["PATCHW32.dll"] = Edited(*kV2.at("PATCHW32.dll"), 65);
  return t;
}

class SelfUpdate : public ::testing::Test {
 protected:
  void TearDown() override { patch::SetRunningImagesHook(nullptr); }
};

TEST_F(SelfUpdate, RunningImagesAreSetAsideUntilNothingRunsFromThem) {
  Scratch s;
  const std::string p12 = MakePatchBetween(s, kV1, kV2, "p12.z3k"), p23 = MakePatchBetween(s, kV2, V3(), "p23.z3k");
  const fs::path dir = s.path() / "install";
  WriteTree(dir, kV1);
  g_running = Ids(dir, {"Z3K Patch.exe", "PATCHW32.dll"});
  patch::SetRunningImagesHook(Running);
  std::string detail;
  ASSERT_EQ(ApplyPatch(p12, dir.string(), &detail), ApplyResult::kApplied) << detail;
  EXPECT_EQ(Summary(ReadTree(dir, {patch::kWorkDir})), Summary(kV2));
  std::vector<std::string> aside = {kProgram1, kLibrary1};
  std::sort(aside.begin(), aside.end());
  EXPECT_EQ(WorkFiles(dir), aside) << "the old program and library, still running, set aside";

  // A later step of the same run, through the library loaded before: the new
  // library file is replaced as any file, the running ones stay aside.
  ASSERT_EQ(ApplyPatch(p23, dir.string(), &detail), ApplyResult::kApplied) << detail;
  EXPECT_EQ(Summary(ReadTree(dir, {patch::kWorkDir})), Summary(V3()));
  EXPECT_EQ(WorkFiles(dir), aside);

  // The next run: nothing runs from them any more.
  patch::SetRunningImagesHook(nullptr);
  EXPECT_EQ(patch::FinishEarlierApplication(dir.string(), &detail), ApplyResult::kApplied) << detail;
  EXPECT_EQ(Summary(ReadTree(dir)), Summary(V3()));
}

// Rolled back by a failure after the set-aside, the old program is back
// under its name and nothing is left over.
TEST_F(SelfUpdate, FailureAfterTheSetAsideRestoresTheOldProgram) {
  Scratch s;
  const std::string p12 = MakePatchBetween(s, kV1, kV2);
  const fs::path dir = s.path() / "install";
  WriteTree(dir, kV1);
  g_running = Ids(dir, {"Z3K Patch.exe", "PATCHW32.dll"});
  patch::SetRunningImagesHook(Running);
  // The second set-aside fails: the first is undone.
  static int setAsides;
  setAsides = 0;
  patch::SetFaultHook([](const char* step) { return std::string(step) == "set-aside" && ++setAsides == 2; });
  EXPECT_EQ(ApplyPatch(p12, dir.string(), nullptr), ApplyResult::kIoError);
  patch::SetFaultHook(nullptr);
  EXPECT_EQ(setAsides, 2);
  EXPECT_EQ(Summary(ReadTree(dir)), Summary(kV1));
}

}  // namespace
}  // namespace patch_test
