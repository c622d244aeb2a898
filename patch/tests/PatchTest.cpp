// The patch engine end to end: trees patched and patched back, corrupt and
// truncated patches, installations at neither state, the call's text.
#include <gtest/gtest.h>

#include <algorithm>

#include "patch/Apply.h"
#include "patch/Blake2b.h"
#include "patch/PatchFormat.h"
#include "patch/PatchLibrary.h"
#include "patch/WorkFolder.h"
#include "patch/tests/TreeFixture.h"
#include "platform/Files.h"

namespace patch_test {
namespace {

using patch::ApplyPatch;
using patch::ApplyResult;

// Built once when the file loads and shared by several cases, so each Edited variant starts from
// the same base; 700 << 10 is 716,800 bytes.
const std::string kBig = Noise(700 << 10, 7);  // spans several read windows

// One named pair of trees. An entry with std::nullopt instead of content stands for a folder, as
// the cases below use it, and the round-trip test makes patches both ways between the two trees.
struct TreeCase {
  const char* name;
  Tree oldTree, newTree;
};

// Each case stresses one kind of change. A renamed path has no rename of its own: it shows up as a
// deleted old path plus an added new one with edited content. The "delete" case also removes the
// nested folders d and d/e, and the two folder/file cases swap a path's kind in both directions.
std::vector<TreeCase> Cases() {
  return {
      {"modify", {{"a.txt", "hello world"}, {"game.exe", kBig}},
       {{"a.txt", "hello there, world"}, {"game.exe", Edited(kBig, 1)}}},
      {"add", {{"a.txt", "x"}}, {{"a.txt", "x"}, {"b.txt", "new"}, {"d", std::nullopt}, {"d/e/f.bin", Noise(5000, 2)}}},
      {"delete", {{"a.txt", "x"}, {"d", std::nullopt}, {"d/e", std::nullopt}, {"d/e/f.bin", Noise(5000, 3)}, {"g", "y"}},
       {{"a.txt", "x"}}},
      {"rename as delete and add", {{"data/old.pak", kBig}, {"lib.so.1.2", Noise(90000, 4)}},
       {{"data/new.pak", Edited(kBig, 5)}, {"lib.so.1.3", Edited(Noise(90000, 4), 6)}}},
      {"empty files", {{"e1", ""}, {"e2", "content"}, {"e3", ""}},
       {{"e1", "now something"}, {"e2", ""}, {"e4", ""}}},
      {"folder becomes a file", {{"x", std::nullopt}, {"x/a", "1"}, {"x/b", std::nullopt}, {"x/b/c", "2"}},
       {{"x", "a file now"}}},
      {"file becomes a folder", {{"x", "a file"}, {"y", "keep"}},
       {{"x", std::nullopt}, {"x/a", "1"}, {"x/b", std::nullopt}, {"y", "keep"}}},
      // Paths are UTF-8 on every system: names beyond ASCII (and beyond any
      // one ANSI code page) changed, added in a new folder and removed.
      {"names in other scripts", {{"Trésor.dat", "gold"}, {"Карта.dat", Noise(3000, 12)}, {"a.txt", "x"}},
       {{"Trésor.dat", "more gold"}, {"Карта.dat", Edited(Noise(3000, 12), 13)}, {"a.txt", "x"},
        {"地図/宝.dat", "treasure"}, {"😀.dat", ""}, {"🗺️.dat", "map"}}},
  };
}

// Each case is applied forward, forward again, then backward. The second forward call must see
// that the tree is already at the new state and still report kApplied, without changing it.
TEST(PatchRoundTrip, EveryCaseForwardsTwiceAndBack) {
  for (const TreeCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    // A fresh Scratch per case keeps the patches and the installation of one case away from the
    // next.
    Scratch s;
    std::string fwd = MakePatchBetween(s, c.oldTree, c.newTree, "fwd.z3k");
    std::string back = MakePatchBetween(s, c.newTree, c.oldTree, "zurück.z3k");
    // The installation path itself holds a space and characters beyond ASCII, so path handling is
    // tested on the folder too and not only on the names inside it.
    fs::path dir = s.path() / U8("Zarkhold 游戏");  // the installation folder's name is UTF-8 too
    WriteTree(dir, c.oldTree);
    std::string detail;
    EXPECT_EQ(ApplyPatch(fwd, dir.string(), &detail), ApplyResult::kApplied) << detail;
    EXPECT_EQ(Summary(ReadTree(dir)), Summary(c.newTree));
    // The driver may call twice: the second call finds the new state.
    EXPECT_EQ(ApplyPatch(fwd, dir.string(), &detail), ApplyResult::kApplied) << detail;
    EXPECT_EQ(Summary(ReadTree(dir)), Summary(c.newTree));
    // The back patch was made from newTree to oldTree, so it must undo everything, including
    // folder/file swaps and removing the added folders.
    EXPECT_EQ(ApplyPatch(back, dir.string(), &detail), ApplyResult::kApplied) << detail;
    EXPECT_EQ(Summary(ReadTree(dir)), Summary(c.oldTree));
  }
}

// Files that are in neither tree are not the patch's business: "b" is deleted as the patch says,
// but save.dat, which is unknown to it, must survive.
TEST(PatchRoundTrip, UnknownFilesOutsideThePatchAreKept) {
  Scratch s;
  Tree oldTree = {{"a", "1"}, {"b", "2"}};
  Tree newTree = {{"a", "one"}};
  std::string p = MakePatchBetween(s, oldTree, newTree);
  fs::path dir = s.path() / "install";
  WriteTree(dir, oldTree);
  WriteFile(dir / "save.dat", "player's file");
  // A null detail pointer is accepted here.
  EXPECT_EQ(ApplyPatch(p, dir.string(), nullptr), ApplyResult::kApplied);
  Tree want = newTree;
  want["save.dat"] = "player's file";
  EXPECT_EQ(Summary(ReadTree(dir)), Summary(want));
}

// Every byte of a patch matters: a changed one anywhere, or a cut, refuses
// the patch with the installation untouched.
TEST(PatchIntegrity, CorruptOrTruncatedPatchChangesNothing) {
  Scratch s;
  Tree oldTree = {{"a.txt", "hello world"}, {"bin", Noise(3000, 9)}, {"gone", "x"}};
  Tree newTree = {{"a.txt", "hello patched world"}, {"bin", Edited(Noise(3000, 9), 10)}, {"new/n", "n"}};
  std::string p = MakePatchBetween(s, oldTree, newTree);
  std::string good = ReadFile(p);
  fs::path dir = s.path() / "install";
  WriteTree(dir, oldTree);
  std::string bad = s.Str("bad.z3k");
  // Flips one bit per byte, rotating through the bit positions: byte 10 is XORed with 0x01 << 2 =
  // 0x04. ASSERT stops at the first byte that is not refused instead of reporting thousands of
  // failures. Each refusal must leave dir at the old state, which is checked once at the end.
  for (size_t i = 0; i < good.size(); ++i) {
    std::string b = good;
    b[i] ^= static_cast<char>(0x01 << (i % 8));
    WriteFile(bad, b);
    ASSERT_EQ(ApplyPatch(bad, dir.string(), nullptr), ApplyResult::kBadPatch) << "byte " << i;
  }
  // Cuts to empty, to a few small fixed lengths, to half and to one byte short must all be
  // refused.
  for (size_t len : {size_t(0), size_t(7), size_t(63), size_t(64), good.size() / 2, good.size() - 1}) {
    WriteFile(bad, good.substr(0, len));
    EXPECT_EQ(ApplyPatch(bad, dir.string(), nullptr), ApplyResult::kBadPatch) << "length " << len;
  }
  // One extra trailing byte is refused too, so the length has to match exactly.
  WriteFile(bad, good + "x");
  EXPECT_EQ(ApplyPatch(bad, dir.string(), nullptr), ApplyResult::kBadPatch);
  // A patch path that does not exist counts as a bad patch, not as an I/O error.
  EXPECT_EQ(ApplyPatch(s.Str("missing.z3k"), dir.string(), nullptr), ApplyResult::kBadPatch);
  EXPECT_EQ(Summary(ReadTree(dir)), Summary(oldTree));
  // The good patch still applies after all the refusals, which shows they left nothing behind that
  // would block it.
  EXPECT_EQ(ApplyPatch(p, dir.string(), nullptr), ApplyResult::kApplied);
  EXPECT_EQ(Summary(ReadTree(dir)), Summary(newTree));
}

// Each mutation moves the installation off the old state in a way the new state does not match
// either. The call must answer kWrongSource and leave the mutated tree exactly as it was.
TEST(PatchIntegrity, InstallationAtNeitherStateChangesNothing) {
  Tree oldTree = {{"a.txt", "hello world"}, {"big", kBig}, {"dir", std::nullopt}, {"dir/x", "x"}};
  Tree newTree = {{"a.txt", "hello patched world"}, {"big", Edited(kBig, 11)}, {"c", "new"}};
  // A plain function pointer is enough because the lambdas below capture nothing and convert to
  // it.
  struct Mutation {
    const char* name;
    void (*apply)(const fs::path& dir);
  };
  const Mutation mutations[] = {
      {"same size, one byte off", [](const fs::path& d) { WriteFile(d / "a.txt", "hello World"); }},
      {"other size", [](const fs::path& d) { WriteFile(d / "a.txt", "hello"); }},
      {"missing file", [](const fs::path& d) { fs::remove(d / "big"); }},
      {"folder instead of a file", [](const fs::path& d) { fs::remove(d / "a.txt"); fs::create_directory(d / "a.txt"); }},
      {"added file already there, other content", [](const fs::path& d) { WriteFile(d / "c", "not new"); }},
      {"unknown file in a folder that goes", [](const fs::path& d) { WriteFile(d / "dir/save", "mine"); }},
  };
  for (const Mutation& m : mutations) {
    SCOPED_TRACE(m.name);
    // The patch and the installation are rebuilt for each mutation so that one mutation never sees
    // another's changes.
    Scratch s;
    std::string p = MakePatchBetween(s, oldTree, newTree);
    fs::path dir = s.path() / "install";
    WriteTree(dir, oldTree);
    m.apply(dir);
    // This snapshot is taken after the mutation, so the check below compares against the mutated
    // tree, not oldTree.
    Tree before = ReadTree(dir);
    EXPECT_EQ(ApplyPatch(p, dir.string(), nullptr), ApplyResult::kWrongSource);
    EXPECT_EQ(Summary(ReadTree(dir)), Summary(before));
  }
}

// An installation half at the old, half at the new state (files put back by
// hand) is completed: each entry is judged on its own.
TEST(PatchIntegrity, MixedStateIsCompleted) {
  // "a" already holds its new content and is left as it is, while "b" still holds its old content
  // and is patched; the call succeeds as a whole.
  Scratch s;
  Tree oldTree = {{"a", "old a"}, {"b", "old b"}};
  Tree newTree = {{"a", "new a"}, {"b", "new b"}};
  std::string p = MakePatchBetween(s, oldTree, newTree);
  fs::path dir = s.path() / "install";
  WriteTree(dir, {{"a", "new a"}, {"b", "old b"}});
  EXPECT_EQ(ApplyPatch(p, dir.string(), nullptr), ApplyResult::kApplied);
  EXPECT_EQ(Summary(ReadTree(dir)), Summary(newTree));
}

// The patch "modify" of patch/fuzz/corpus, made while BLAKE2b was still our
// own code: its header hash, its files' hashes and its streams must all check
// with libsodium's, so the format has stayed the same byte for byte.
const uint8_t kEarlierPatch[] = {
    0x5a, 0x33, 0x4b, 0x50, 0x41, 0x54, 0x43, 0x48, 0x01, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x16, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xda, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x08, 0x66, 0x21, 0x8f, 0xec, 0x53, 0xf8, 0xd7, 0xe3, 0x09, 0xcb, 0x08, 0xee, 0x47, 0x3f, 0x68,
    0x3e, 0x42, 0x84, 0x96, 0x39, 0x26, 0x16, 0x45, 0x22, 0xef, 0x8d, 0x4c, 0x81, 0x11, 0xa0, 0xdd,
    0x0c, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0xe0, 0x01, 0x0b, 0x00,
    0xc6, 0x5d, 0x00, 0x01, 0x00, 0x38, 0x97, 0x35, 0x1b, 0xcf, 0xf1, 0x60, 0xeb, 0xdc, 0xfd, 0x22,
    0x98, 0x87, 0xc3, 0xfb, 0x14, 0x3e, 0x13, 0x78, 0x4b, 0xbc, 0x46, 0xc3, 0xbb, 0x3a, 0xf5, 0x0a,
    0x0a, 0x33, 0xd6, 0xac, 0xc4, 0xbf, 0x0b, 0x13, 0xbc, 0x70, 0x67, 0xfb, 0x5b, 0xee, 0x6b, 0xc9,
    0xfa, 0x36, 0xae, 0xb8, 0x2a, 0x90, 0x98, 0xac, 0x34, 0x41, 0x44, 0xd5, 0xa7, 0xe9, 0x7a, 0x26,
    0x45, 0xa2, 0xe2, 0xff, 0x22, 0x9a, 0x11, 0xc1, 0x22, 0xa5, 0x3c, 0x77, 0x6c, 0xbd, 0xac, 0xa6,
    0x00, 0xec, 0x7c, 0x1e, 0x28, 0x48, 0xb8, 0x51, 0x75, 0x6a, 0x09, 0x6c, 0xb2, 0x7f, 0x4d, 0x40,
    0x40, 0x88, 0x78, 0x3c, 0xc9, 0x44, 0xbd, 0x7f, 0x12, 0x4b, 0xba, 0x77, 0x33, 0xcd, 0xc8, 0xe8,
    0x76, 0x20, 0x01, 0x5c, 0xf3, 0x87, 0x8e, 0xff, 0x50, 0x29, 0xe0, 0x8a, 0x96, 0x39, 0xdb, 0xa1,
    0xb5, 0xbc, 0x3e, 0xa6, 0x6d, 0x2a, 0x9e, 0xbd, 0x58, 0xa0, 0x2b, 0x8c, 0xf4, 0x80, 0x5c, 0xba,
    0xb1, 0x0c, 0x3a, 0xae, 0xab, 0x69, 0x8a, 0x2e, 0x9f, 0x90, 0xb9, 0x2a, 0x06, 0x6f, 0x75, 0x8c,
    0x6a, 0x19, 0x8d, 0xc0, 0xab, 0x6f, 0x20, 0xcb, 0x86, 0xe5, 0x82, 0xb9, 0x2a, 0x0c, 0x0d, 0x73,
    0xdc, 0x8e, 0xde, 0x9e, 0xd9, 0x54, 0xdc, 0x08, 0xb6, 0x1a, 0x1b, 0xa8, 0x09, 0x00, 0x5b, 0xbb,
    0x13, 0x10, 0xfb, 0x19, 0x15, 0x7a, 0xc0, 0x48, 0x00, 0x00, 0xf0, 0x01, 0x14, 0x19, 0x80, 0x10,
    0x00, 0xab, 0x10, 0xe0, 0x08, 0xef, 0x00, 0x17, 0x5d, 0x00, 0x00, 0x6f, 0xfd, 0xff, 0xff, 0xa3,
    0xb7, 0xff, 0x3d, 0x74, 0xfd, 0x01, 0xb3, 0x1d, 0x77, 0x3c, 0x8e, 0xa2, 0xdf, 0xce, 0x68, 0x0a,
    0x00, 0x00, 0x68, 0x65, 0x6c, 0x6c, 0x6f, 0x20, 0x70, 0x61, 0x74, 0x63, 0x68, 0x65, 0x64, 0x20,
    0x77, 0x6f, 0x72, 0x6c, 0x64, 0x0a,
};

// Feeds data to the hasher in pieces of chunk bytes, with a shorter last piece: 1,000,003 bytes in
// pieces of 128 are 7,812 full pieces plus one of 67. The digest is then written as lowercase hex,
// high nibble first, two characters per byte.
std::string HashHex(const std::string& data, size_t chunk) {
  patch::Blake2b h;
  for (size_t i = 0; i < data.size(); i += chunk) h.Update(data.data() + i, std::min(chunk, data.size() - i));
  uint8_t out[patch::kHashSize];
  h.Final(out);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : out) hex += std::string(1, kHex[b >> 4]) + kHex[b & 15];
  return hex;
}

// Apart from the two fixed answers, the same digest must come out for every way of splitting the
// input. 127, 128 and 129 sit around BLAKE2b's 128-byte block, and 1,000,003 is no multiple of it,
// so buffering across block edges is exercised.
TEST(PatchFormat, HashKnownAnswersAndAPatchOfTheEarlierHash) {
  EXPECT_EQ(HashHex("", 1), "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
  EXPECT_EQ(HashHex("abc", 1), "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
  std::string pattern(1000003, '\0');
  // Byte i is (i * 7) ^ (i >> 3) cut to a char: for i = 10 that is 70 ^ 1 = 71.
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>((i * 7) ^ (i >> 3));
  for (size_t chunk : {size_t(1), size_t(127), size_t(128), size_t(129), size_t(65536), pattern.size()})
    EXPECT_EQ(HashHex(pattern, chunk), "22bcbf965076669e8171bc232db169e2ad0eb889f9265602ea337b65d04fe515") << chunk;

  // Rebuilds the exact source tree the stored patch expects: twenty "hello world" lines, and 2048
  // bytes from the same formula as above.
  Scratch s;
  std::string a, b;
  for (int i = 0; i < 20; ++i) a += "hello world\n";
  for (int i = 0; i < 2048; ++i) b += static_cast<char>((i * 7) ^ (i >> 3));
  fs::path dir = s.path() / "install";
  WriteTree(dir, {{"a.txt", a}, {"d", std::nullopt}, {"d/b.bin", b}});
  WriteFile(s.path() / "modify.z3k", std::string(reinterpret_cast<const char*>(kEarlierPatch), sizeof kEarlierPatch));
  std::string detail;
  ASSERT_EQ(ApplyPatch(s.Str("modify.z3k"), dir.string(), &detail), ApplyResult::kApplied) << detail;
  // After the stored patch, b differs only in bytes 1000 and 1001, which become 1 and 2.
  b[1000] = 1;
  b[1001] = 2;
  EXPECT_EQ(Summary(ReadTree(dir)), Summary({{"a.txt", a + "hello patched world\n"}, {"d/b.bin", b}}));
}

// Accepted paths are relative, use '/' and have no empty, "." or ".." parts. Refused are drive
// prefixes, backslashes, reserved device names in any folder and any case, with an extension or a
// trailing space, names ending in a dot or a space, control characters, wildcard and redirection
// characters, and the work folder at the top in any case. COM10 passes where COM9 does not.
TEST(PatchFormat, PathsAPatchMayName) {
  const struct {
    const char* path;
    bool ok;
  } cases[] = {
      {"a.txt", true}, {"data/maps/m1.map", true}, {"with blank.txt", true},
      {"", false}, {"/etc/passwd", false}, {"a//b", false}, {"a/", false},
      {"..", false}, {"a/../../b", false}, {"./a", false}, {"C:/x", false}, {"C:x", false},
      {"a\\b", false}, {"CON", false}, {"con.txt", false}, {"dir/LPT1.dat", false}, {"NUL ", false},
      {"COM9", false}, {"COM10", true}, {"a.", false}, {"a ", false}, {"x\x01y", false},
      {"a*b", false}, {"a?b", false}, {"a|b", false}, {"a<b", false}, {"a\"b", false},
      {".z3kpatch/journal", false}, {".Z3KPATCH", false}, {"sub/.z3kpatch", true},
  };
  for (const auto& c : cases) EXPECT_EQ(patch::ValidPath(c.path), c.ok) << c.path;
  // A whole path of 1025 characters and a single name of 256 characters are both refused.
  EXPECT_FALSE(patch::ValidPath(std::string(1025, 'a')));
  EXPECT_FALSE(patch::ValidPath(std::string(256, 'a')));
}

// The text must end in "-u" after whitespace. The name is everything before the last "-u",
// trimmed, with surrounding quotes removed, so "a -u b.pat -u" keeps its inner "-u". An empty
// name, an unclosed quote, a missing or glued "-u" and empty text are all refused.
TEST(PatchLibrary, CommandLineText) {
  const struct {
    const char* text;
    const char* name;  // nullptr: refused
  } cases[] = {
      {"58.pat -u", "58.pat"},
      {"7to6.rtp -u", "7to6.rtp"},
      {"my patch 58.pat -u", "my patch 58.pat"},
      {"\"my patch.pat\" -u", "my patch.pat"},
      {"  spaced.pat   -u  \r\n", "spaced.pat"},
      {"a -u b.pat -u", "a -u b.pat"},
      {"58.pat", nullptr},
      {"58.pat-u", nullptr},
      {"58.pat -x", nullptr},
      {" -u", nullptr},
      {"-u", nullptr},
      {"\"\" -u", nullptr},
      {"\"open.pat -u", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    std::string name;
    bool ok = patch::ParseCommandLine(c.text, &name);
    EXPECT_EQ(ok, c.name != nullptr) << c.text;
    // The name is compared only when the text was accepted.
    if (ok && c.name) {
      EXPECT_EQ(name, c.name) << c.text;
    }
  }
  std::string name;
  EXPECT_FALSE(patch::ParseCommandLine(nullptr, &name));
  // Null text and a 5000-character name are refused too.
  EXPECT_FALSE(patch::ParseCommandLine((std::string(5000, 'a') + " -u").c_str(), &name));
}

// Only a null pointer together with 1 is accepted as the other arguments. Each refused call must
// return kBadArguments and leave the installation untouched, and so must a text without "-u".
// After that, the same text applies to the folder given, though the patch's name contains a space.
TEST(PatchLibrary, CallAppliesToTheGivenFolderAndRefusesBadArguments) {
  Scratch s;
  Tree oldTree = {{"a", "1"}};
  Tree newTree = {{"a", "2"}};
  std::string p = MakePatchBetween(s, oldTree, newTree, "the patch.pat");
  fs::path dir = s.path() / "install";
  WriteTree(dir, oldTree);
  std::string cmd = p + " -u";
  int dummy = 0;
  EXPECT_EQ(patch::ApplyCommandLine(cmd.c_str(), &dummy, 1, dir.string()), ApplyResult::kBadArguments);
  EXPECT_EQ(patch::ApplyCommandLine(cmd.c_str(), nullptr, 0, dir.string()), ApplyResult::kBadArguments);
  EXPECT_EQ(patch::ApplyCommandLine(nullptr, nullptr, 1, dir.string()), ApplyResult::kBadArguments);
  EXPECT_EQ(patch::ApplyCommandLine(p.c_str(), nullptr, 1, dir.string()), ApplyResult::kBadArguments);
  EXPECT_EQ(Summary(ReadTree(dir)), Summary(oldTree));
  EXPECT_EQ(patch::ApplyCommandLine(cmd.c_str(), nullptr, 1, dir.string()), ApplyResult::kApplied);
  EXPECT_EQ(Summary(ReadTree(dir)), Summary(newTree));
}

}  // namespace
}  // namespace patch_test

namespace patch_test {
namespace {

// Number of fault-hook calls so far in the current apply.
int g_step = 0;
// The call at which the hook reports a failure. With -1 it never fires, since g_step counts up
// from 1.
int g_failAt = -1;

// Installed as the fault hook. It ignores the step name, counts every call, and fails only the
// g_failAt-th.
bool CountOrFail(const char*) { return ++g_step == g_failAt; }

std::vector<platform::FileId> g_running;
// Installed as the running-images hook; it reports whatever prepare last put in g_running.
std::vector<platform::FileId> Running() { return g_running; }

// A failure at any step (a disk error, a file that gets locked between the
// checks and the switch) ends at the old state with nothing left over, or, past
// the switch, at the new state; a later call then completes the patch. Also
// when the patch sets aside the patcher's running program and library (named
// by the test hook): they are back under their names after an undo.
TEST(PatchFailure, FailureAtEveryStepLeavesOldOrNewState) {
  const Tree oldTree = {{"a.txt", "hello world"}, {"bin/game.exe", Noise(200000, 31)},
                        {"gone.dat", "bye"}, {"x", std::nullopt}, {"x/y", "in a folder"}};
  const Tree newTree = {{"a.txt", "hello new world"}, {"bin/game.exe", Edited(Noise(200000, 31), 32)},
                        {"added/n.dat", "n"}, {"x", "a file now"}};
  // The self-update variant adds the patcher's program and library, both edited by the patch, so
  // the failure walk also passes through their set-aside.
  Tree oldSelf = oldTree, newSelf = newTree;
  oldSelf["Z3K Patch.exe"] = Noise(100000, 33);
  oldSelf["PATCHW32.dll"] = Noise(80000, 34);
  newSelf["Z3K Patch.exe"] = Edited(Noise(100000, 33), 35);
  newSelf["PATCHW32.dll"] = Edited(Noise(80000, 34), 36);
  const struct {
    const char* name;
    const Tree &oldTree, &newTree;
    bool selfUpdate;
  } cases[] = {{"game files", oldTree, newTree, false}, {"the patcher as well", oldSelf, newSelf, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    std::string p = MakePatchBetween(s, c.oldTree, c.newTree);
    fs::path dir = s.path() / "install";
    // Resets the installation to the old tree, then records the two patcher files as running, but
    // only for the self-update case. This has to come after WriteTree, because the ids belong to
    // the freshly written files.
    auto prepare = [&] {
      fs::remove_all(dir);
      WriteTree(dir, c.oldTree);
      g_running.clear();
      platform::Tree tree;
      ASSERT_EQ(tree.Open(dir.string()), platform::FsError::kOk);
      for (const char* n : {"Z3K Patch.exe", "PATCHW32.dll"}) {
        platform::FileId id;
        if (c.selfUpdate && tree.Identify(n, &id) == platform::FsError::kOk) g_running.push_back(id);
      }
    };
    prepare();
    g_step = 0;
    g_failAt = -1;
    patch::SetFaultHook(CountOrFail);
    patch::SetRunningImagesHook(Running);
    // A clean run counts the hook calls, so the loop below can fail each step from 1 to steps in
    // turn.
    ASSERT_EQ(ApplyPatch(p, dir.string(), nullptr), ApplyResult::kApplied);
    const int steps = g_step;
    for (int k = 1; k <= steps; ++k) {
      SCOPED_TRACE("failed at step " + std::to_string(k));
      prepare();
      g_step = 0;
      g_failAt = k;
      ApplyResult r = ApplyPatch(p, dir.string(), nullptr);
      // The work folder is left out here because, after a successful apply, set-aside files may
      // still sit in it.
      Tree after = ReadTree(dir, {patch::kWorkDir});
      if (r == ApplyResult::kApplied) {
        EXPECT_EQ(Summary(after), Summary(c.newTree));
      } else {
        // Any result other than success must be kIoError with a full rollback. The tree is read
        // without leaving anything out, so a leftover work folder would fail the check.
        EXPECT_EQ(r, ApplyResult::kIoError);
        EXPECT_EQ(Summary(ReadTree(dir)), Summary(c.oldTree));  // no work folder either
      }
      g_failAt = -1;
      // With no fault, a second call must complete the patch from whichever state the failure
      // left.
      EXPECT_EQ(ApplyPatch(p, dir.string(), nullptr), ApplyResult::kApplied);
      // What still runs stays aside until the process ends.
      patch::SetRunningImagesHook(nullptr);
      EXPECT_EQ(patch::FinishEarlierApplication(dir.string(), nullptr), ApplyResult::kApplied);
      patch::SetRunningImagesHook(Running);
      EXPECT_EQ(Summary(ReadTree(dir)), Summary(c.newTree));
    }
    // The hooks are global, so they are cleared before the next case and before any later test.
    patch::SetFaultHook(nullptr);
    patch::SetRunningImagesHook(nullptr);
  }
}

}  // namespace
}  // namespace patch_test
