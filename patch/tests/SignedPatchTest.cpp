// Signed patches against an installation's key list (PatchKeys.Txt): a table
// of signature states and key lists, each ending at the documented result
// with the installation at the new state (applied) or untouched; a key
// rotation as an operator does it; the check of a patch without applying it.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "patch/Apply.h"
#include "patch/PatchFormat.h"
#include "patch/tests/TreeFixture.h"
#include "sign/Keys.h"
#include "sign/SecretKey.h"

namespace patch_test {
namespace {

using patch::ApplyPatch;
using patch::ApplyResult;
using sign::SecretKey;

// The installation before and after: a 90000-byte program changed by Edited, one data file
// rewritten and one added, so a patch between them edits, replaces and creates files; "data" is a
// folder (nullopt).
const Tree kOld = {{"Z3K.EXE", Noise(90000, 51)}, {"data", std::nullopt}, {"data/map.dat", "old map"}};
const Tree kNew = {{"Z3K.EXE", Edited(Noise(90000, 51), 52)}, {"data", std::nullopt},
                   {"data/map.dat", "new map"}, {"data/quest.dat", "added"}};

// One newline-terminated key-list line per key, so lines can be concatenated into a list of
// several keys.
std::string KeyLine(const SecretKey& k) { return sign::FormatPublicKeyLine(k.Public()) + "\n"; }

class SignedPatch : public ::testing::Test {
 protected:
  // ASSERT_TRUE in SetUp ends the test before its body when any of the three keys fails to
  // generate.
  void SetUp() override { ASSERT_TRUE(old_.Generate() && new_.Generate() && stranger_.Generate()); }
  SecretKey old_, new_, stranger_;
};

// What the installation holds at the key list's name.
struct KeyList {
  // kNone writes nothing at the key list's name, kText a file holding text, and kFolder an empty
  // folder in its place.
  enum Kind { kNone, kText, kFolder } kind;
  std::string text;
};

TEST_F(SignedPatch, SignatureStatesAgainstKeyLists) {
  const KeyList none{KeyList::kNone, ""};
  const KeyList listsOld{KeyList::kText, "# Zarkhold release keys\n" + KeyLine(old_)};
  const KeyList rotating{KeyList::kText, KeyLine(old_) + KeyLine(new_)};
  const KeyList rotatedOut{KeyList::kText, KeyLine(new_)};
  // A garbage line, one valid line and the valid line with its first three characters cut off: one
  // readable line is enough to trust old_, while allJunk below has none.
  const KeyList withJunk{KeyList::kText, "garbage\n" + KeyLine(old_) + KeyLine(old_).substr(3)};
  const KeyList allJunk{KeyList::kText, "garbage\n" + KeyLine(old_).substr(3)};
  const KeyList empty{KeyList::kText, ""};
  const KeyList folder{KeyList::kFolder, ""};
  // Offsets into a signed patch: the header's hash field, the middle of the
  // body, the key id and the last byte of the signature block.
  auto flip = [](size_t (*at)(size_t size)) {
    // The offset is computed from the patch's size after making, so each row works whatever the
    // patch's length. XOR 0x01 changes one bit, and a captureless lambda converts to the function
    // pointer at.
    return [at](std::string* p) { (*p)[at(p->size())] ^= 0x01; };
  };
  const std::function<void(std::string*)> intact = [](std::string*) {};
  // Each row gives who signs (nullptr makes an unsigned patch), how the written patch is damaged,
  // what key list the installation holds and the result ApplyPatch must give.
  const struct {
    const char* name;
    const SecretKey* signer;
    std::function<void(std::string*)> damage;
    const KeyList* keys;
    ApplyResult want;
  } cases[] = {
      {"signed by the listed key", &old_, intact, &listsOld, ApplyResult::kApplied},
      {"signed by a key not listed", &stranger_, intact, &listsOld, ApplyResult::kUntrusted},
      {"signed by the new key of a rotation", &new_, intact, &rotating, ApplyResult::kApplied},
      {"signed by a key rotated out", &old_, intact, &rotatedOut, ApplyResult::kUntrusted},
      {"not signed", nullptr, intact, &listsOld, ApplyResult::kUntrusted},
      {"header byte flipped", &old_, flip([](size_t) { return size_t(40); }), &listsOld, ApplyResult::kUntrusted},
      {"body byte flipped", &old_, flip([](size_t n) { return (n - patch::kSignatureBlockSize) / 2 + 32; }),
       &listsOld, ApplyResult::kBadPatch},
      {"key id flipped", &old_, flip([](size_t n) { return n - 72; }), &listsOld, ApplyResult::kUntrusted},
      {"signature byte flipped", &old_, flip([](size_t n) { return n - 1; }), &listsOld, ApplyResult::kUntrusted},
      {"key list with junk lines", &old_, intact, &withJunk, ApplyResult::kApplied},
      {"key list of junk only", &old_, intact, &allJunk, ApplyResult::kUntrusted},
      {"empty key list", &old_, intact, &empty, ApplyResult::kUntrusted},
      {"key list unreadable (a folder)", &old_, intact, &folder, ApplyResult::kUntrusted},
      {"no key list, not signed", nullptr, intact, &none, ApplyResult::kApplied},
      {"no key list, signed", &old_, intact, &none, ApplyResult::kApplied},
      {"no key list, signature damaged: ignored", &stranger_, flip([](size_t n) { return n - 1; }), &none,
       ApplyResult::kApplied},
  };
  // Only body damage is expected as kBadPatch. For n bytes and a signature block of B, (n - B) / 2
  // + 32 lands inside the body: n = 1000 and B = 200 give 432. With no key list every row applies,
  // even a stranger's broken signature.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts in its own Scratch, so installations, patches and key lists never carry over
    // between rows.
    Scratch s;
    std::string p = MakePatchBetween(s, kOld, kNew, "59.pat", c.signer);
    std::string bytes = ReadFile(p);
    // The damage goes to the file on disk after making, so the signature was valid when made and
    // only the flipped byte differs.
    c.damage(&bytes);
    WriteFile(p, bytes);
    fs::path dir = s.path() / "install";
    WriteTree(dir, kOld);
    // extra holds the key list as the installation must still have it afterwards, whatever the
    // result: a file with its text or a folder (nullopt); kNone leaves extra empty.
    Tree extra;
    if (c.keys->kind == KeyList::kText) {
      WriteFile(dir / sign::kKeyListFileName, c.keys->text);
      extra[sign::kKeyListFileName] = c.keys->text;
    } else if (c.keys->kind == KeyList::kFolder) {
      fs::create_directory(dir / sign::kKeyListFileName);
      extra[sign::kKeyListFileName] = std::nullopt;
    }
    std::string detail;
    EXPECT_EQ(ApplyPatch(p, dir.string(), &detail), c.want) << detail;
    // Applied means exactly kNew and any other result exactly kOld: a refused patch must leave no
    // file changed or added.
    Tree want = c.want == ApplyResult::kApplied ? kNew : kOld;
    want.insert(extra.begin(), extra.end());
    EXPECT_EQ(Summary(ReadTree(dir)), Summary(want));
    // A refusal's detail must contain the key list's file name.
    if (c.want == ApplyResult::kUntrusted) {
      EXPECT_NE(detail.find(sign::kKeyListFileName), std::string::npos) << "names the key list: " << detail;
    }
  }
}

// The rotation of the README: a patch signed with the old key installs a key
// list of both keys; patches signed with the new key go in; a later one
// drops the old key, after which the old key is refused.
TEST_F(SignedPatch, KeyRotationByPatches) {
  Scratch s;
  const std::string both = KeyLine(old_) + KeyLine(new_);
  // The key list ships inside the trees. v1 lists old_, v2 and v3 list both, and v4 lists only
  // new_; each later step also changes data/map.dat.
  Tree v1 = kOld, v2 = kNew, v3 = kNew, v4 = kNew;
  v1[sign::kKeyListFileName] = KeyLine(old_);
  v2[sign::kKeyListFileName] = both;
  v3[sign::kKeyListFileName] = both;
  v3["data/map.dat"] = "map of v3";
  v4[sign::kKeyListFileName] = KeyLine(new_);
  v4["data/map.dat"] = "map of v4";
  Tree v5 = v4;
  v5["data/map.dat"] = "map of v5";
  const std::string p12 = MakePatchBetween(s, v1, v2, "1to2.pat", &old_);
  const std::string p23 = MakePatchBetween(s, v2, v3, "2to3.pat", &new_);
  const std::string p34 = MakePatchBetween(s, v3, v4, "3to4.pat", &new_);
  const std::string p45old = MakePatchBetween(s, v4, v5, "4to5old.pat", &old_);
  const std::string p45new = MakePatchBetween(s, v4, v5, "4to5new.pat", &new_);
  // The v1-to-v2 change signed by new_ instead, used to show that new_ is refused while the
  // installation lists only old_.
  const std::string p12new = MakePatchBetween(s, v1, v2, "1to2new.pat", &new_);
  fs::path dir = s.path() / "install";
  WriteTree(dir, v1);
  std::string detail;
  // The refusal leaves v1 in place, which lets p12 apply on the next line.
  EXPECT_EQ(ApplyPatch(p12new, dir.string(), &detail), ApplyResult::kUntrusted) << "new key before it is shipped";
  // Applying p12 installs the two-key list, so patches signed by new_ are trusted from here on.
  EXPECT_EQ(ApplyPatch(p12, dir.string(), &detail), ApplyResult::kApplied) << detail;
  EXPECT_EQ(ApplyPatch(p23, dir.string(), &detail), ApplyResult::kApplied) << detail;
  // p34 is checked against v3's two-key list and writes v4's list of new_ alone.
  EXPECT_EQ(ApplyPatch(p34, dir.string(), &detail), ApplyResult::kApplied) << detail;
  EXPECT_EQ(Summary(ReadTree(dir)), Summary(v4));
  // With old_ gone from the list, the same change signed by old_ is refused and v4 stays as it
  // was.
  EXPECT_EQ(ApplyPatch(p45old, dir.string(), &detail), ApplyResult::kUntrusted) << "old key dropped";
  EXPECT_EQ(Summary(ReadTree(dir)), Summary(v4));
  EXPECT_EQ(ApplyPatch(p45new, dir.string(), &detail), ApplyResult::kApplied) << detail;
  EXPECT_EQ(Summary(ReadTree(dir)), Summary(v5));
}

TEST_F(SignedPatch, VerifyWithoutApplying) {
  Scratch s;
  const std::string signedPatch = MakePatchBetween(s, kOld, kNew, "signed.pat", &old_);
  // With no key given, MakePatchBetween makes an unsigned patch.
  const std::string unsignedPatch = MakePatchBetween(s, kOld, kNew, "unsigned.pat");
  std::string bodyFlipped = ReadFile(signedPatch);
  // Flips one bit three bytes past the header, inside the body, while header and signature block
  // stay intact.
  bodyFlipped[patch::kHeaderSize + 3] ^= 0x10;
  WriteFile(s.path() / "body.pat", bodyFlipped);
  // Two rings checked without any installation: keys holds old_, and others holds only stranger_.
  sign::KeyRing keys;
  keys.Add(old_.Public());
  sign::KeyRing others;
  others.Add(stranger_.Public());
  std::string detail;
  // VerifyPatch reports a patch that would be accepted as kApplied, though nothing is written.
  EXPECT_EQ(patch::VerifyPatch(signedPatch, keys, &detail), ApplyResult::kApplied) << detail;
  EXPECT_EQ(patch::VerifyPatch(signedPatch, others, &detail), ApplyResult::kUntrusted);
  EXPECT_EQ(patch::VerifyPatch(unsignedPatch, keys, &detail), ApplyResult::kUntrusted);
  EXPECT_NE(detail.find("not signed"), std::string::npos) << detail;
  // A damaged body and a missing file both come back as kBadPatch rather than kUntrusted.
  EXPECT_EQ(patch::VerifyPatch(s.Str("body.pat"), keys, &detail), ApplyResult::kBadPatch);
  EXPECT_EQ(patch::VerifyPatch(s.Str("absent.pat"), keys, &detail), ApplyResult::kBadPatch);
}

}  // namespace
}  // namespace patch_test
