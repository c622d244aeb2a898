// The maker at scale: the large-file matcher across its segments (made tiny
// here), the same patch whatever the number of threads, the x86 transform.
// Also run under ThreadSanitizer (label threads).
#include <gtest/gtest.h>

#include <random>

#include "patch/Apply.h"
#include "patch/Maker.h"
#include "patch/X86Transform.h"
#include "patch/tests/TreeFixture.h"

namespace patch_test {
namespace {

using patch::ApplyPatch;
using patch::ApplyResult;

constexpr size_t kSeg = 64 << 10;  // the segment the tests give the large-file matcher

std::string Make(const Scratch& s, const Tree& oldTree, const Tree& newTree, const patch::MakeOptions& o,
                 const std::string& name, patch::MakeReport* r) {
  const fs::path od = s.path() / (name + "-old"), nd = s.path() / (name + "-new");
  fs::remove_all(od);
  fs::remove_all(nd);
  WriteTree(od, oldTree);
  WriteTree(nd, newTree);
  const std::string out = s.Str(name + ".z3k");
  EXPECT_EQ(patch::MakePatch(od.string(), nd.string(), out, r, nullptr, o), "");
  return out;
}

patch::MakeOptions Large(unsigned threads) {
  patch::MakeOptions o;
  o.threads = threads;
  o.largeFrom = 1;
  o.segment = kSeg;
  return o;
}

std::string Moved(const std::string& d, size_t from, size_t len, size_t to) {
  std::string block = d.substr(from, len), rest = d.substr(0, from) + d.substr(from + len);
  return rest.substr(0, to) + block + rest.substr(to);
}

// Every case round-trips through the large-file matcher, comes out the same
// with one and with two threads, and (but for the file without a base) finds
// the old bytes: the patch stays far below the new file.
TEST(LargeFiles, RoundTripsAcrossSegments) {
  const std::string old = Noise(16 * kSeg + 12345, 41);  // does not end on a segment
  std::string edges = old;
  for (size_t at : {kSeg - 1, kSeg, 2 * kSeg + 3, 16 * kSeg}) edges[at] ^= 0x5A;
  std::string slight = old;
  for (size_t at = 5 * kSeg; at < 11 * kSeg; at += 97) slight[at] ^= 0x21;
  std::string insdel = old.substr(0, 100000) + Noise(70000, 42) + old.substr(100000, 400000) + old.substr(600000);
  const struct {
    const char* name;
    std::string oldFile, newFile;
    size_t maxPatch;
  } cases[] = {
      {"edits at segment boundaries", old, edges, 4000},
      {"block longer than a segment moved", old, Moved(old, 3 * kSeg + 100, 5 * kSeg + 7, 10 * kSeg), 4000},
      {"blocks inserted and deleted", old, insdel, 80000},
      {"block slightly changed throughout", old, slight, 30000},
      {"grows by a segment and a half", old, old + Noise(kSeg + kSeg / 2, 43), kSeg * 2},
      {"shrinks to less than a segment", old, old.substr(7 * kSeg, kSeg - 10), 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    const Tree oldTree = {{"data/assets.pak", c.oldFile}, {"a.txt", "a"}};
    const Tree newTree = {{"data/assets.pak", c.newFile}, {"a.txt", "a"}, {"b.pak", Noise(3 * kSeg + 5, 44)}};
    patch::MakeReport r1, r2;
    const std::string p1 = Make(s, oldTree, newTree, Large(1), "j1", &r1);
    const std::string p2 = Make(s, oldTree, newTree, Large(2), "j2", &r2);
    EXPECT_EQ(r1.large, 1u);
    EXPECT_EQ(ReadFile(p1), ReadFile(p2));
    // b.pak has no base: its bytes are all in the patch.
    EXPECT_LT(r1.patchBytes, c.maxPatch + 3 * kSeg + 500);
    const fs::path dir = s.path() / "install";
    WriteTree(dir, oldTree);
    std::string detail;
    EXPECT_EQ(ApplyPatch(p1, dir.string(), &detail), ApplyResult::kApplied) << detail;
    EXPECT_EQ(Summary(ReadTree(dir)), Summary(newTree));
  }
}

TEST(LargeFiles, SamePatchWhateverTheThreads) {
  Tree oldTree, newTree;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "lib" + std::to_string(i) + ".dll";
    oldTree[name] = Noise(20000 + 3000 * i, 50 + i);
    newTree[name] = Edited(oldTree[name].value(), 70 + i);
  }
  newTree["new.dat"] = Noise(5000, 90);
  Scratch s;
  std::string first;
  for (unsigned threads : {1u, 2u, 3u}) {
    SCOPED_TRACE(threads);
    patch::MakeOptions o;
    o.threads = threads;
    patch::MakeReport r;
    const std::string p = Make(s, oldTree, newTree, o, "t" + std::to_string(threads), &r);
    if (first.empty()) first = ReadFile(p);
    EXPECT_EQ(ReadFile(p), first);
  }
}

TEST(X86Transform, DecodeUndoesEncodeOnAnyBytes) {
  std::mt19937 rng(7);
  for (size_t len : {size_t(0), size_t(4), size_t(5), size_t(1000), patch::kX86Block, 3 * patch::kX86Block + 17}) {
    // Bytes dense in opcodes and in displacements of 0x00 and 0xFF.
    std::string d(len, '\0');
    for (char& c : d) {
      const unsigned v = rng() % 6;
      c = static_cast<char>(v == 0 ? 0xE8 : v == 1 ? 0xE9 : v == 2 ? 0x00 : v == 3 ? 0xFF : rng());
    }
    std::string t = d;
    auto* p = reinterpret_cast<uint8_t*>(&t[0]);
    patch::X86EncodeBlocks(p, t.size(), 5 * patch::kX86Block);
    if (len >= patch::kX86Block) {
      EXPECT_NE(t, d);
    }
    patch::X86DecodeBlocks(p, t.size(), 5 * patch::kX86Block);
    EXPECT_EQ(t, d) << len;
  }
}

// A stand-in for a program: calls to a few functions spread over its code,
// each with its displacement. A new build inserts code near the start: every
// displacement after it changes, the targets do not.
std::string Program(size_t insertAt, size_t inserted) {
  std::mt19937 rng(9);
  std::string code = "MZ";
  const uint32_t targets[] = {1000, 50000, 90000, 110000};
  const size_t shift = inserted;
  while (code.size() < 120000) {
    if (code.size() >= insertAt && inserted > 0) {
      code += Noise(inserted, 10);
      inserted = 0;
    }
    const size_t pos = code.size();
    code += static_cast<char>(0xE8);
    uint32_t target = targets[rng() % 4];
    if (target >= insertAt) target += static_cast<uint32_t>(shift);
    const uint32_t rel = target - static_cast<uint32_t>(pos + 5);
    for (int k = 0; k < 4; ++k) code += static_cast<char>(rel >> (8 * k));
    code += Noise(3 + rng() % 12, static_cast<uint32_t>(pos % 5));  // other instructions, from a few patterns
  }
  return code;
}

TEST(X86Transform, ProgramsTakeItWhereThePatchShrinks) {
  const Tree oldTree = {{"game.exe", Program(SIZE_MAX, 0)}, {"data.bin", Noise(200000, 11)}};
  const Tree newTree = {{"game.exe", Program(20000, 37)}, {"data.bin", Edited(Noise(200000, 11), 12)}};
  Scratch s;
  patch::MakeOptions with, without;
  without.x86 = false;
  patch::MakeReport rw, ro;
  const std::string p = Make(s, oldTree, newTree, with, "with", &rw);
  Make(s, oldTree, newTree, without, "without", &ro);
  EXPECT_EQ(rw.transformed, 1u);  // the program only: data.bin is no program
  EXPECT_LT(rw.patchBytes, ro.patchBytes * 3 / 4);
  const fs::path dir = s.path() / "install";
  WriteTree(dir, oldTree);
  std::string detail;
  EXPECT_EQ(ApplyPatch(p, dir.string(), &detail), ApplyResult::kApplied) << detail;
  EXPECT_EQ(Summary(ReadTree(dir)), Summary(newTree));
}

// A program too large for the suffix array (here: made so by the options)
// is matched segment by segment against a window of the old program too.
// Calls whose displacements changed everywhere leave few exact matches: the
// patch must still beat the program coded without a base. (The large-file
// matcher does not try the x86 transform, so the whole-file matcher does
// better on this program.)
TEST(LargeFiles, ProgramsMatchedAgainstAWindowOfTheOld) {
  const Tree oldTree = {{"game.exe", Program(SIZE_MAX, 0)}};
  const Tree newTree = {{"game.exe", Program(20000, 37)}};
  Scratch s;
  patch::MakeReport r1, r2;
  const std::string p1 = Make(s, oldTree, newTree, Large(1), "j1", &r1);
  const std::string p2 = Make(s, oldTree, newTree, Large(2), "j2", &r2);
  EXPECT_EQ(r1.large, 1u);
  EXPECT_EQ(ReadFile(p1), ReadFile(p2));
  patch::MakeReport unbased;
  Make(s, {{"readme.txt", "x"}}, newTree, patch::MakeOptions(), "unbased", &unbased);
  EXPECT_EQ(unbased.deltas, 0u);
  EXPECT_LT(r1.patchBytes, unbased.patchBytes * 9 / 10);
  const fs::path dir = s.path() / "install";
  WriteTree(dir, oldTree);
  std::string detail;
  EXPECT_EQ(ApplyPatch(p1, dir.string(), &detail), ApplyResult::kApplied) << detail;
  EXPECT_EQ(Summary(ReadTree(dir)), Summary(newTree));
}

}  // namespace
}  // namespace patch_test
