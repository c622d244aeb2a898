// Journals as a crash or a bad disk may leave them: cut short, a byte
// changed, a count, a path or a step kind out of bounds. Each is refused as a
// whole, and the call that finds one in the work folder then changes
// nothing: it reports an I/O error and leaves the installation and the work
// folder as they are (backups included) rather than run a switch it cannot
// trust; every later call does the same until the folder is dealt with.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "patch/Apply.h"
#include "patch/Blake2b.h"
#include "patch/Journal.h"
#include "patch/WorkFolder.h"
#include "patch/tests/TreeFixture.h"

namespace patch_test {
namespace {

using patch::ApplyResult;
using patch::NodeType;
using patch::Step;
using patch::StepKind;
using Bytes = std::vector<uint8_t>;

// An interrupted switch of a.txt as its journal names it.
const std::vector<Step> kSteps = {
    {StepKind::kOut, 0, NodeType::kFile, NodeType::kFile, "a.txt"},
    {StepKind::kOut, 1, NodeType::kDir, NodeType::kNone, "old"},
    {StepKind::kIn, 0, NodeType::kFile, NodeType::kFile, "a.txt"},
    {StepKind::kIn, 2, NodeType::kNone, NodeType::kDir, "new/sub"},
    {StepKind::kSetAside, 3, NodeType::kFile, NodeType::kFile, "PATCHW32.dll", 0x1122334455667788u},
};
// Where the first step's fields lie in its encoding.
constexpr size_t kCountAt = 8, kFirstKindAt = 12, kFirstPathAt = 21;

Bytes Journal(const std::vector<Step>& steps) { return patch::EncodeJournal(steps); }
Bytes OneStep(StepKind kind, const std::string& path) {
  return Journal({{kind, 0, NodeType::kFile, NodeType::kFile, path, kind == StepKind::kSetAside ? 7u : 0u}});
}

// The same bytes with a hash that matches them again: damage that only the
// decoder's own bounds can catch.
Bytes Rehashed(Bytes b) {
  b.resize(b.size() - patch::kHashSize);
  uint8_t h[patch::kHashSize];
  patch::HashBytes(b.data(), b.size(), h);
  b.insert(b.end(), h, h + patch::kHashSize);
  return b;
}
Bytes Cut(Bytes b, size_t n) {
  b.resize(n);
  return b;
}
Bytes CutBody(const Bytes& b, size_t n) {  // the body cut to n bytes, hashed again
  Bytes body(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
  body.resize(n + patch::kHashSize);
  return Rehashed(body);
}
Bytes Flipped(Bytes b, size_t at) {
  b[at] ^= 0x01;
  return b;
}
Bytes WithCount(Bytes b, uint32_t count) {
  for (int i = 0; i < 4; ++i) b[kCountAt + i] = static_cast<uint8_t>(count >> (8 * i));
  return Rehashed(b);
}
Bytes WithByte(Bytes b, size_t at, uint8_t v) {
  b[at] = v;
  return Rehashed(b);
}

std::string LongPath(size_t atLeast) {
  std::string p = std::string(100, 'd');
  while (p.size() < atLeast) p += "/" + std::string(100, 'd');
  return p;
}

bool SameSteps(const std::vector<Step>& a, const std::vector<Step>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].kind != b[i].kind || a[i].entry != b[i].entry || a[i].oldType != b[i].oldType ||
        a[i].newType != b[i].newType || a[i].path != b[i].path || a[i].tag != b[i].tag)
      return false;
  return true;
}

TEST(PatchJournal, IntactJournalsReadBackAsWritten) {
  std::vector<Step> back;
  ASSERT_TRUE(patch::DecodeJournal(Journal(kSteps), &back));
  EXPECT_TRUE(SameSteps(back, kSteps));
  back.clear();
  ASSERT_TRUE(patch::DecodeJournal(Journal({}), &back));
  EXPECT_TRUE(back.empty());
  // Paths are bytes: one that is not UTF-8 is kept as it is, as a patch may
  // name such a file (it reaches no file on Windows, where it counts as
  // missing), so that an interrupted switch of such a patch still ends.
  const std::string notUtf8 = "caf\xe9.dat";
  back.clear();
  ASSERT_TRUE(patch::DecodeJournal(OneStep(StepKind::kIn, notUtf8), &back));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].path, notUtf8);
}

TEST(PatchJournal, DamagedJournalsAreRefusedAndChangeNothing) {
  const Bytes good = Journal(kSteps);
  const size_t body = good.size() - patch::kHashSize;
  const struct {
    std::string name;
    Bytes journal;
  } cases[] = {
      {"empty", {}},
      {"cut inside the magic", Cut(good, 5)},
      {"cut after the count", Cut(good, 12)},
      {"cut inside the first path", Cut(good, kFirstPathAt + 2)},
      {"cut before the hash", Cut(good, body)},
      {"cut inside the hash", Cut(good, good.size() - 1)},
      {"cut inside a step, hashed again", CutBody(good, kFirstPathAt + 2)},
      {"cut at a step's end, hashed again", CutBody(good, kFirstPathAt + 5)},
      {"cut inside the last tag, hashed again", CutBody(good, body - 3)},
      {"a byte of the magic flipped", Flipped(good, 3)},
      {"a byte of the count flipped", Flipped(good, kCountAt)},
      {"a byte of a path flipped", Flipped(good, kFirstPathAt)},
      {"a byte of the hash flipped", Flipped(good, good.size() - 5)},
      {"the first format with a set-aside step", WithByte(good, 7, '1')},
      {"count one short", WithCount(good, static_cast<uint32_t>(kSteps.size() - 1))},
      {"count one more", WithCount(good, static_cast<uint32_t>(kSteps.size() + 1))},
      {"count 2^32 - 1", WithCount(good, 0xFFFFFFFFu)},
      {"count 0 before steps", WithCount(good, 0)},
      {"a path longer than the rest of the journal", WithByte(good, kFirstPathAt - 1, 0xFF)},
      {"an old type beyond a folder", WithByte(good, kFirstKindAt + 5, 3)},
      {"unknown step kind 3", WithByte(good, kFirstKindAt, 3)},
      {"unknown step kind 255", WithByte(good, kFirstKindAt, 255)},
      {"a set-aside step of a folder",
       Journal({{StepKind::kSetAside, 0, NodeType::kDir, NodeType::kDir, "bin", 7}})},
      {"an absolute path", OneStep(StepKind::kIn, "/etc/passwd")},
      {"a drive letter", OneStep(StepKind::kIn, "C:/Windows/win.ini")},
      {"a path up and out", OneStep(StepKind::kOut, "../outside.dat")},
      {"a path up and out further in", OneStep(StepKind::kIn, "data/../../outside.dat")},
      {"a backslash path up", OneStep(StepKind::kIn, "..\\outside.dat")},
      {"an empty path", OneStep(StepKind::kOut, "")},
      {"a path into the work folder", OneStep(StepKind::kIn, ".z3kpatch/n0")},
      {"a path over 1024 bytes", OneStep(StepKind::kIn, LongPath(1025))},
      {"a name over 255 bytes", OneStep(StepKind::kIn, std::string(256, 'n'))},
      {"a device name", OneStep(StepKind::kSetAside, "bin/CON")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Step> steps;
    EXPECT_FALSE(patch::DecodeJournal(c.journal, &steps));

    // Found by the next call: a switch half done (a.txt backed up, its new
    // file waiting), which nothing may complete or undo on such a journal.
    Scratch s;
    const fs::path dir = s.path() / "install";
    const Tree before = {{"b.txt", "untouched"},
                         {".z3kpatch/o0", "old a"},
                         {".z3kpatch/n0", "new a"},
                         {".z3kpatch/journal", std::string(c.journal.begin(), c.journal.end())}};
    WriteTree(dir, before);
    std::string detail;
    EXPECT_EQ(patch::FinishEarlierApplication(dir.string(), &detail), ApplyResult::kIoError);
    EXPECT_NE(detail.find("journal"), std::string::npos) << detail;
    EXPECT_EQ(Summary(ReadTree(dir)), Summary(before));
    // A patch, any patch, finds it too and is refused before it is read.
    WriteFile(s.path() / "next.z3k", "not looked at");
    EXPECT_EQ(patch::ApplyPatch((s.path() / "next.z3k").string(), dir.string(), &detail), ApplyResult::kIoError);
    EXPECT_EQ(Summary(ReadTree(dir)), Summary(before));
  }
}

}  // namespace
}  // namespace patch_test
