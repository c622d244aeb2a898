// A release file against the kind its name gives it: the client applies,
// starts or merely counts a file by the last letter of its name, so a file
// of another kind must be refused before players are served it.
#include <gtest/gtest.h>

#include <cstring>

#include "patch/tests/TreeFixture.h"
#include "release/FileKind.h"
#include "release/tests/ReleaseFixture.h"
#include "sign/FileSource.h"
#include "sign/SecretKey.h"

namespace release {
namespace {

using patch_test::Scratch;

// Returns content followed by the trailer that sign::MakeTrailer computes over all of content with
// key, the form the trusted cases below expect of a signed program.
std::string Signed(const std::string& content, const sign::SecretKey& key) {
  sign::MemorySource source(content.data(), content.size());
  uint8_t trailer[sign::kTrailerSize];
  EXPECT_TRUE(sign::MakeTrailer(source, content.size(), key, trailer));
  return content + std::string(reinterpret_cast<const char*>(trailer), sizeof trailer);
}

// Each case runs CheckFileKind on a name, some bytes and a set of options, and expects either no
// problem or a message that contains a given phrase.
TEST(ReleaseFileKind, BytesMustBeOfTheKindTheNameSays) {
  Scratch s;
  sign::SecretKey key, other;
  ASSERT_TRUE(key.Generate() && other.Generate());
  sign::KeyRing keys;
  keys.Add(key.Public());
  // The two trees differ only by one edit of game.dat, so every patch made between them has a real
  // body to damage.
  const patch_test::Tree oldTree = {{"game.dat", patch_test::Noise(5000, 1)}};
  const patch_test::Tree newTree = {{"game.dat", patch_test::Edited(patch_test::Noise(5000, 1), 2)}};
  // The same change is made three times: unsigned, signed by the key in the ring, and signed by a
  // key the ring does not hold, so the cases can tell a missing signature from a wrong one.
  const std::string unsignedPatch = patch_test::ReadFile(patch_test::MakePatchBetween(s, oldTree, newTree, "u.z3p"));
  const std::string signedPatch =
      patch_test::ReadFile(patch_test::MakePatchBetween(s, oldTree, newTree, "s.z3p", &key));
  const std::string otherPatch =
      patch_test::ReadFile(patch_test::MakePatchBetween(s, oldTree, newTree, "o.z3p", &other));
  std::string damaged = signedPatch;
  damaged[patch::kHeaderSize + 20] ^= 0x40;  // in the body: the header still reads well
  std::string otherFormat = unsignedPatch;
  // The case "another format version" expects this changed byte to be reported under "format
  // version".
  otherFormat[8] = 9;
  // Bytes that start with "MZ" are what the cases below accept as a program; the "not a program"
  // case shows that plain text named .exe is refused.
  const std::string program = "MZ" + patch_test::Noise(3000, 3);

  // header keeps the default options, which check only the header: the damaged body passes with
  // header and fails with whole. trusted adds the key ring on top of the whole check.
  KindOptions header, whole, trusted;
  whole.depth = CheckDepth::kWhole;
  trusted.depth = CheckDepth::kWhole;
  trusted.keys = &keys;
  struct Case {
    const char* what;
    const char* name;
    std::string bytes;
    const KindOptions* options;
    const char* problem;  // a part of the message; "" when the file passes
  };
  const Case cases[] = {
      {"library patch", "57to58.z3p", unsignedPatch, &whole, ""},
      {"signed library patch", "57to58.z3p", signedPatch, &trusted, ""},
      {"a patch named .pat (last letter t)", "1to2.pat", unsignedPatch, &header,
       "is a library patch, but a name ending in 't' makes the client take it as a version-only file"},
      {"a patch named .X", "1to2.PATX", unsignedPatch, &header, "a name ending in 'X'"},
      {"a patch named .exe", "1to2.exe", unsignedPatch, &header, "makes the client start it as a program"},
      {"a program named as a patch", "1to2.z3p", program, &header, "is a program, but a name ending in 'p'"},
      {"a program named .txt", "Version2.txt", program, &header, "is a program, but a name ending in 't'"},
      {"junk named as a patch", "1to2.z3p", patch_test::Noise(500, 4), &header, "is not a patch file"},
      {"an empty patch", "1to2.z3p", "", &header, "shorter than a patch header"},
      {"a patch cut short", "1to2.z3p", unsignedPatch.substr(0, unsignedPatch.size() - 1), &header,
       "sizes do not match the file"},
      {"another format version", "1to2.z3p", otherFormat, &header, "format version"},
      {"a damaged body, header only", "1to2.z3p", damaged, &header, ""},
      {"a damaged body, whole", "1to2.z3p", damaged, &whole, "is a damaged patch"},
      {"unsigned where keys are listed", "1to2.z3p", unsignedPatch, &trusted, "signature does not verify: not signed"},
      {"signed by a key not listed", "1to2.z3p", otherPatch, &trusted, "signed by a key that is not listed"},
      {"version file", "Version60.txt", "60\r\n", &header, ""},
      {"a note in UTF-8, upper-case X", "Notes60.TXX", "Zarkhold 60:\tTr\xC3\xA9sor\r\n", &header, ""},
      {"empty version file", "Version60.txt", "", &header, ""},
      {"binary bytes", "Version60.txt", std::string("60\0\x1A", 4), &header, "is not a short text"},
      {"a text too long", "Version60.txt", std::string(kMaxVersionFileSize + 1, 'a'), &header,
       "is not a short text"},
      {"executable patch", "60setup.exe", program, &header, ""},
      {"signed executable patch", "60setup.exe", Signed(program, key), &trusted, ""},
      {"unsigned executable patch where keys are listed", "60setup.exe", program, &trusted, "trailer does not verify: not signed"},
      {"executable signed by another key", "60setup.exe", Signed(program, other), &trusted, "signed by a key that is not listed"},
      {"not a program", "60setup.exe", "just text", &header, "is not a Windows program"},
  };
  for (const Case& c : cases) {
    sign::MemorySource source(c.bytes.data(), c.bytes.size());
    const std::string why = CheckFileKind(c.name, source, *c.options);
    // An empty problem needs an exactly empty answer; otherwise only the phrase must appear, so a
    // message may carry more, such as the file's name.
    if (*c.problem == '\0')
      EXPECT_EQ(why, "") << c.what;
    else
      EXPECT_NE(why.find(c.problem), std::string::npos) << c.what << ": " << why;
  }
}

// PatchLike writes a header whose sizes match the file but whose body is filler. The default
// header check therefore accepts it, and the whole check, which reads the body, refuses it.
TEST(ReleaseFileKind, TheFixtureFilePassesTheServersCheckOnly) {
  const std::string like = release_test::PatchLike(1000, 7);
  sign::MemorySource source(like.data(), like.size());
  KindOptions whole;
  whole.depth = CheckDepth::kWhole;
  EXPECT_EQ(CheckFileKind("a.z3p", source, KindOptions()), "");
  EXPECT_NE(CheckFileKind("a.z3p", source, whole), "");
}

}  // namespace
}  // namespace release
