// Keys: minisign's public key lines and secret key files, the key list's
// rules, and what LoadKeyList makes of what it finds at a path.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "sign/Keys.h"
#include "sign/SecretKey.h"

namespace {

namespace fs = std::filesystem;
using sign::KeyListState;
using sign::KeyRing;
using sign::PublicKey;
using sign::SecretKey;

// A key pair made by Debian's minisign 0.11 (minisign -G -W), kept as a
// known answer: its secret key file carries the all-zero checksum that
// minisign writes for keys it does not encrypt.
const char kMinisignPublic[] =
    "untrusted comment: minisign public key 1628CF963F19DB95\n"
    "RWSV2xk/ls8oFg4TqrCD832KPuy6LgTHkEQYJ58Ebu1KPruW2S7Icxo6\n";
// The secret file of the pair above. The test below checks that its public half formats to the
// same line as kMinisignPublic.
const char kMinisignSecret[] =
    "untrusted comment: minisign encrypted secret key\n"
    "RWQAAEIyAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAldsZP5bPKBZGjXmZElvQqXX0UYh8aGr/"
    "ZmEgsbZGEm232YWSA0P89Q4TqrCD832KPuy6LgTHkEQYJ58Ebu1KPruW2S7Icxo6AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
    "=\n";

class ScratchDir {
 public:
  ScratchDir() {
    std::random_device rd;
    // A random suffix keeps concurrent test runs apart.
    path_ = fs::temp_directory_path() / ("z3k-sign-test-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    fs::remove_all(path_, ec);
  }
  std::string Str(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

void Write(const std::string& path, const std::string& text) {
  // Binary mode with truncation writes the text's exact bytes, CRs included.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The 56-character public key line of a generated key.
std::string Line(const SecretKey& k) { return sign::FormatPublicKeyLine(k.Public()); }

TEST(PublicKeyLine, MinisignKeyReadsAndRoundTrips) {
  PublicKey key;
  // Leading blanks and a trailing blank plus '\r' are trimmed before parsing.
  ASSERT_TRUE(sign::ParsePublicKeyLine("  RWSV2xk/ls8oFg4TqrCD832KPuy6LgTHkEQYJ58Ebu1KPruW2S7Icxo6 \r", &key));
  EXPECT_EQ(sign::KeyIdText(key.id), "1628CF963F19DB95");
  EXPECT_EQ(sign::FormatPublicKeyLine(key), "RWSV2xk/ls8oFg4TqrCD832KPuy6LgTHkEQYJ58Ebu1KPruW2S7Icxo6");

  const char* bad[] = {
      "",
      "RWSV2xk/ls8oFg4TqrCD832KPuy6LgTHkEQYJ58Ebu1KPruW2S7Icxo",    // one character short
      "RWSV2xk/ls8oFg4TqrCD832KPuy6LgTHkEQYJ58Ebu1KPruW2S7Icxo6A",  // one too many
      "RWSV2xk/ls8oFg4TqrCD832KPuy6LgTHkEQYJ58Ebu1KPruW2S7Icxo!",   // not base64
      "RVSV2xk/ls8oFg4TqrCD832KPuy6LgTHkEQYJ58Ebu1KPruW2S7Icxo6",   // algorithm "EU", not "Ed"
      "RWSV2xk/ls8oFg4TqrCD832KPuy6 LgTHkEQYJ58Ebu1KPruW2S7Icxo6",  // a blank inside
  };
  // Each entry differs from the good line by one defect.
  for (const char* line : bad) EXPECT_FALSE(sign::ParsePublicKeyLine(line, &key)) << line;
}

TEST(KeyList, LinesAreKeysCommentsOrNamedJunk) {
  SecretKey a, b, c;
  ASSERT_TRUE(a.Generate() && b.Generate() && c.Generate());
  PublicKey clash = c.Public();
  // c's public key under a's id: its line is well formed but claims an id already listed.
  std::memcpy(clash.id, a.Id(), sign::kKeyIdSize);  // a's id, another key
  const struct {
    const char* name;
    std::string text;
    size_t keys;
    std::string junk;
  } cases[] = {
      {"empty", "", 0, ""},
      {"only comments", "# keys of the game\n\n   \nuntrusted comment: nothing\n", 0, ""},
      {"a public key file", sign::FormatPublicKeyFile(a.Public()), 1, ""},
      {"minisign's public key file", kMinisignPublic, 1, ""},
      {"two keys, CRLF", "# rotation\r\n" + Line(a) + "\r\n\r\n" + Line(b) + "\r\n", 2, ""},
      {"no final newline", Line(a), 1, ""},
      {"junk named", Line(a) + "\nnot a key\n# fine\n" + Line(b).substr(4) + "\n", 1, "lines 2, 4 are not keys"},
      {"one junk line", "ssh-ed25519 AAAA\n", 0, "line 1 is not a key"},
      {"same key twice", Line(a) + "\n" + Line(a) + "\n", 1, ""},
      {"a listed id with another key", Line(a) + "\n" + sign::FormatPublicKeyLine(clash) + "\n", 1,
       "line 2 is not a key"},
      {"many junk lines", std::string(12, '\n') + "x\nx\nx\nx\nx\nx\nx\nx\nx\nx\nx\nx\n", 0,
       "lines 13, 14, 15, 16, 17, 18, 19, 20, 21, 22 and 2 more are not keys"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyRing ring;
    EXPECT_EQ(sign::ParseKeyList(c.text, &ring), c.junk);
    EXPECT_EQ(ring.Size(), c.keys);
  }
  // The first key of an id stays: a clashing line cannot replace it.
  KeyRing ring;
  // The clashing line comes first here, so it owns a's id and a's own line is the one refused.
  sign::ParseKeyList(sign::FormatPublicKeyLine(clash) + "\n" + Line(a) + "\n", &ring);
  ASSERT_NE(ring.Find(a.Id()), nullptr);
  EXPECT_EQ(0, std::memcmp(ring.Find(a.Id())->key, clash.key, sign::kPublicKeyBytes));
  EXPECT_EQ(ring.Find(b.Id()), nullptr);
}

// Only nothing at the path turns checks off; anything there that cannot be
// read accepts nothing.
TEST(KeyList, LoadStates) {
  // "at-limit" is exactly kMaxKeyListBytes bytes and "large" one byte more. "absent/inside" sits
  // under a folder that does not exist.
  ScratchDir dir;
  SecretKey a;
  ASSERT_TRUE(a.Generate());
  Write(dir.Str("one"), sign::FormatPublicKeyFile(a.Public()));
  Write(dir.Str("junk"), "# list\n" + Line(a) + "\nrubbish\n");
  Write(dir.Str("empty"), "");
  Write(dir.Str("large"), std::string(sign::kMaxKeyListBytes + 1, '#'));
  Write(dir.Str("at-limit"), Line(a) + "\n" + std::string(sign::kMaxKeyListBytes - Line(a).size() - 1, '\n'));
  fs::create_directory(dir.Str("folder"));
  const struct {
    const char* name;
    KeyListState state;
    size_t keys;
    const char* detailHas;
  } cases[] = {
      {"absent", KeyListState::kAbsent, 0, "absent"},
      {"one", KeyListState::kLoaded, 1, "1 key"},
      {"junk", KeyListState::kLoaded, 1, "line 3 is not a key"},
      {"empty", KeyListState::kLoaded, 0, "no key"},
      {"at-limit", KeyListState::kLoaded, 1, "1 key"},
      {"large", KeyListState::kUnreadable, 0, "larger than"},
      {"folder", KeyListState::kUnreadable, 0, "folder"},
      {"absent/inside", KeyListState::kAbsent, 0, "absent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyRing ring;
    // The "empty" case expecting 0 keys shows that a load clears the ring first.
    ring.Add(a.Public());  // left over from an earlier load: must not survive
    std::string detail;
    EXPECT_EQ(sign::LoadKeyList(dir.Str(c.name), &ring, &detail), c.state);
    EXPECT_EQ(ring.Size(), c.keys);
    EXPECT_NE(detail.find(c.detailHas), std::string::npos) << detail;
    EXPECT_NE(detail.find(c.name), std::string::npos) << "the detail names the file: " << detail;
  }
  KeyRing ring;
  std::string error, note;
  // The required form accepts a list with junk and reports it in the note, but refuses every path
  // that yields no key.
  EXPECT_TRUE(sign::LoadRequiredKeyList(dir.Str("junk"), &ring, &error, &note));
  EXPECT_NE(note.find("line 3"), std::string::npos);
  for (const char* name : {"absent", "empty", "folder", "large"}) {
    EXPECT_FALSE(sign::LoadRequiredKeyList(dir.Str(name), &ring, &error, &note)) << name;
    EXPECT_NE(error.find(name), std::string::npos) << error;
  }
}

// The blob of a secret key file, taken apart so that a case can damage it.
struct SecretBlob {
  std::vector<uint8_t> bytes;
  static SecretBlob Of(const std::string& text) {
    // The blob is the second line, the one after the first '\n'.
    std::string line = text.substr(text.find('\n') + 1);
    line = line.substr(0, line.find('\n'));
    SecretBlob b;
    // Blob offsets used below: kdf 2-3, key id 54-61, seed 62-93, public half 94-125, checksum
    // 126-157.
    b.bytes.resize(158);
    size_t got = 0;
    EXPECT_EQ(sodium_base642bin(b.bytes.data(), b.bytes.size(), line.data(), line.size(), nullptr, &got, nullptr,
                                sodium_base64_VARIANT_ORIGINAL),
              0);
    EXPECT_EQ(got, 158u);
    return b;
  }
  // The checksum minisign computes: BLAKE2b-256 of "Ed", key id, secret key.
  void Resum() {
    crypto_generichash_state st;
    crypto_generichash_init(&st, nullptr, 0, 32);
    crypto_generichash_update(&st, bytes.data(), 2);
    // The key id and key are adjacent, so one 72-byte update covers both.
    crypto_generichash_update(&st, bytes.data() + 54, 8 + 64);
    crypto_generichash_final(&st, bytes.data() + 126, 32);
  }
  std::string Text() const {
    // ENCODED_LEN counts the NUL that sodium writes, and pop_back removes it, leaving 212
    // characters.
    std::string out(sodium_base64_ENCODED_LEN(158, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(&out[0], out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return "untrusted comment: test\n" + out + "\n";
  }
};

// Copies the wiped buffer into an ordinary string; acceptable in a test.
std::string Text(const sign::WipedBytes& w) { return std::string(reinterpret_cast<const char*>(w.data()), w.size()); }

TEST(SecretKeyFile, RoundTripAndMinisignsOwnKey) {
  SecretKey a, back;
  ASSERT_TRUE(a.Generate());
  std::string error;
  ASSERT_TRUE(back.Parse(Text(a.Format()), &error)) << error;
  EXPECT_EQ(Line(back), Line(a));
  EXPECT_EQ(sign::KeyIdText(back.Id()), sign::KeyIdText(a.Id()));
  // Our file carries the real checksum, which minisign would check on an
  // encrypted key.
  SecretBlob ours = SecretBlob::Of(Text(a.Format()));
  SecretBlob summed = ours;
  summed.Resum();
  // Equality after re-summing shows Format writes the real checksum, not zeros.
  EXPECT_EQ(ours.bytes, summed.bytes);

  SecretKey m;
  ASSERT_TRUE(m.Parse(kMinisignSecret, &error)) << error;
  EXPECT_EQ(sign::FormatPublicKeyLine(m.Public()), "RWSV2xk/ls8oFg4TqrCD832KPuy6LgTHkEQYJ58Ebu1KPruW2S7Icxo6");
}

TEST(SecretKeyFile, DamagedOrEncryptedFilesAreRefusedWithTheReason) {
  SecretKey a;
  ASSERT_TRUE(a.Generate());
  // Each case below damages a fresh copy of this blob.
  const SecretBlob good = SecretBlob::Of(Text(a.Format()));
  const struct {
    const char* name;
    void (*damage)(SecretBlob* b);
    const char* reasonHas;  // nullptr: accepted
  } cases[] = {
      {"as written", [](SecretBlob*) {}, nullptr},
      {"no checksum, as minisign -W writes", [](SecretBlob* b) { std::fill(b->bytes.begin() + 126, b->bytes.end(), 0); },
       nullptr},
      {"encrypted", [](SecretBlob* b) { b->bytes[2] = 'S', b->bytes[3] = 'c'; }, "minisign -G -W"},
      {"unknown derivation", [](SecretBlob* b) { b->bytes[2] = 'X'; }, "unknown key derivation"},
      {"other algorithm", [](SecretBlob* b) { b->bytes[1] = 'D'; }, "Ed25519"},
      {"checksum off by one bit", [](SecretBlob* b) { b->bytes[140] ^= 1; }, "checksum"},
      {"key id changed", [](SecretBlob* b) { b->bytes[55] ^= 1; }, "checksum"},
      {"secret half changed, checksum made to match",
       [](SecretBlob* b) {
         // Flips the first seed byte and re-sums, so only the seed-to-public-half check can
         // notice.
         b->bytes[62] ^= 1;
         b->Resum();
       },
       "public half"},
      {"public half changed, no checksum",
       [](SecretBlob* b) {
         // Byte 100 is in the public half. With a zero checksum, nothing but the rebuilt key can
         // catch it.
         b->bytes[100] ^= 1;
         std::fill(b->bytes.begin() + 126, b->bytes.end(), 0);
       },
       "public half"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SecretBlob b = good;
    c.damage(&b);
    SecretKey k;
    std::string error;
    bool ok = k.Parse(b.Text(), &error);
    EXPECT_EQ(ok, c.reasonHas == nullptr) << error;
    // Valid() must agree with Parse's result in every case.
    EXPECT_EQ(k.Valid(), ok);
    if (c.reasonHas) {
      EXPECT_NE(error.find(c.reasonHas), std::string::npos) << error;
    }
  }
  // In order: empty text, a comment alone, a 56-character public key line, the key line twice, and
  // a line cut to 210 characters.
  for (const std::string& text : {std::string(), std::string("untrusted comment: x\n"), std::string(kMinisignPublic),
                                  good.Text() + good.Text().substr(good.Text().find('\n') + 1),
                                  good.Text().substr(0, good.Text().size() - 3) + "\n"}) {
    SecretKey k;
    std::string error;
    EXPECT_FALSE(k.Parse(text, &error)) << text;
    EXPECT_FALSE(error.empty());
  }
}

TEST(SecretKeyFile, KeyFilesAreWrittenNewOnly) {
  ScratchDir dir;
  SecretKey a;
  ASSERT_TRUE(a.Generate());
  std::string error;
  ASSERT_TRUE(sign::WriteKeyFiles(a, dir.Str("k.key"), dir.Str("k.pub"), &error)) << error;
  SecretKey back;
  ASSERT_TRUE(sign::ReadSecretKeyFile(dir.Str("k.key"), &back, &error)) << error;
  EXPECT_EQ(Line(back), Line(a));
  KeyRing ring;
  // The public key file written beside the secret one also reads as a one-key list.
  EXPECT_EQ(sign::LoadKeyList(dir.Str("k.pub"), &ring, nullptr), KeyListState::kLoaded);
  ASSERT_NE(ring.Find(a.Id()), nullptr);

  // A second key never replaces the first, and leaves no half pair behind.
  SecretKey b;
  ASSERT_TRUE(b.Generate());
  const std::string before = Read(dir.Str("k.key"));
  // Both names are checked before anything is written, so the refusal over k.key leaves other.pub
  // uncreated.
  EXPECT_FALSE(sign::WriteKeyFiles(b, dir.Str("k.key"), dir.Str("other.pub"), &error));
  EXPECT_NE(error.find("k.key"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(dir.Str("other.pub")));
  EXPECT_FALSE(sign::WriteKeyFiles(b, dir.Str("other.key"), dir.Str("k.pub"), &error));
  EXPECT_NE(error.find("k.pub"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(dir.Str("other.key")));
  // The refused attempts left the first secret key file byte for byte as it was.
  EXPECT_EQ(Read(dir.Str("k.key")), before);
  // A missing folder refuses the pair, and the public file is not created either.
  EXPECT_FALSE(sign::WriteKeyFiles(b, dir.Str("no/such/folder.key"), dir.Str("x.pub"), &error));
  EXPECT_FALSE(fs::exists(dir.Str("x.pub")));

  // The public file's key line is 56 characters, not 212, so it is refused as a secret key and the
  // error names it.
  EXPECT_FALSE(sign::ReadSecretKeyFile(dir.Str("k.pub"), &back, &error));
  EXPECT_NE(error.find("k.pub"), std::string::npos) << error;
  EXPECT_FALSE(sign::ReadSecretKeyFile(dir.Str("absent.key"), &back, &error));
  EXPECT_NE(error.find("absent.key"), std::string::npos) << error;
}

}  // namespace
