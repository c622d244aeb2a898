// Signatures: the file trailer and the patch header's signature block, each
// against a table of damaged copies and key lists, and a file signed in place.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "sign/FileSource.h"
#include "sign/HeaderSignature.h"
#include "sign/SecretKey.h"
#include "sign/Signature.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using sign::KeyRing;
using sign::SecretKey;
using sign::Verdict;

// Deterministic filler: each byte is the low 8 bits of one Mersenne Twister draw, so the same n
// and seed give the same bytes and a failing case repeats exactly.
Bytes Noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (uint8_t& c : b) c = static_cast<uint8_t>(rng());
  return b;
}

// The file layout the verifier expects: the content, then kTrailerSize trailer bytes computed over
// all of it. EXPECT rather than ASSERT, because this helper returns a value.
Bytes Signed(const Bytes& content, const SecretKey& key) {
  sign::MemorySource source(content.data(), content.size());
  uint8_t trailer[sign::kTrailerSize];
  EXPECT_TRUE(sign::MakeTrailer(source, content.size(), key, trailer));
  Bytes out = content;
  out.insert(out.end(), trailer, trailer + sizeof trailer);
  return out;
}

// The whole file is the source; the verifier finds the trailer at its end by itself.
Verdict Check(const Bytes& file, const KeyRing& keys) {
  sign::MemorySource source(file.data(), file.size());
  return sign::VerifyTrailer(source, keys);
}

// Overwrites four bytes that already exist, lowest byte first; for example 89 becomes 59 00 00 00.
void Put32(Bytes* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Each test gets two freshly generated key pairs and four rings: only a, only b, both (a key
// rotation), and an empty ring.
class Keys : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both keys must generate, or every verdict below would be meaningless.
    ASSERT_TRUE(a_.Generate() && b_.Generate());
    onlyA_.Add(a_.Public());
    onlyB_.Add(b_.Public());
    both_.Add(a_.Public());
    both_.Add(b_.Public());
  }
  SecretKey a_, b_;
  KeyRing onlyA_, onlyB_, both_, none_;
};

using Trailer = Keys;

// Each case damages a copy of one good file. Offsets count from t, the trailer's start: the
// signature at t to t+63, the key id from t+64, the size field at t+72, a reserved byte at t+79,
// and the magic in the last 8 bytes, up to t+87.
TEST_F(Trailer, EveryStateOfAFileEnd) {
  // Larger than the verifier's read chunk, so that the stream is read in pieces.
  const Bytes content = Noise(200000, 1);
  const Bytes good = Signed(content, a_);
  const size_t t = content.size();  // where the trailer starts
  // damage edits the copy in place; keys points at one of the fixture's rings, which outlive the
  // loop.
  const struct {
    const char* name;
    std::function<void(Bytes*)> damage;
    const KeyRing* keys;
    Verdict want;
  } cases[] = {
      {"signed by a listed key", [](Bytes*) {}, &onlyA_, Verdict::kValid},
      {"signed by one key of a rotation", [](Bytes*) {}, &both_, Verdict::kValid},
      {"signed by a key not listed", [](Bytes*) {}, &onlyB_, Verdict::kUnknownKey},
      {"no keys at all", [](Bytes*) {}, &none_, Verdict::kUnknownKey},
      {"first byte flipped", [](Bytes* f) { (*f)[0] ^= 1; }, &onlyA_, Verdict::kBadSignature},
      {"a middle byte flipped", [&](Bytes* f) { (*f)[t / 2] ^= 0x80; }, &onlyA_, Verdict::kBadSignature},
      {"last content byte flipped", [&](Bytes* f) { (*f)[t - 1] ^= 1; }, &onlyA_, Verdict::kBadSignature},
      {"a byte inserted", [](Bytes* f) { f->insert(f->begin() + 10, 0); }, &onlyA_, Verdict::kBadSignature},
      {"a byte cut", [](Bytes* f) { f->erase(f->begin() + 10); }, &onlyA_, Verdict::kBadSignature},
      {"signature byte flipped", [&](Bytes* f) { (*f)[t + 5] ^= 1; }, &onlyA_, Verdict::kBadSignature},
      {"key id byte flipped", [&](Bytes* f) { (*f)[t + 64] ^= 1; }, &onlyA_, Verdict::kUnknownKey},
      {"size field 89", [&](Bytes* f) { Put32(f, t + 72, 89); }, &onlyA_, Verdict::kMalformed},
      {"size field beyond the file", [&](Bytes* f) { Put32(f, t + 72, 0xFFFFFFF0u); }, &onlyA_, Verdict::kMalformed},
      {"reserved field set", [&](Bytes* f) { (*f)[t + 79] = 1; }, &onlyA_, Verdict::kMalformed},
      {"magic byte flipped", [&](Bytes* f) { (*f)[t + 87] ^= 1; }, &onlyA_, Verdict::kUnsigned},
      {"last byte cut", [](Bytes* f) { f->pop_back(); }, &onlyA_, Verdict::kUnsigned},
      {"bytes after the trailer", [](Bytes* f) { f->push_back('x'); }, &onlyA_, Verdict::kUnsigned},
      {"no trailer", [&](Bytes* f) { f->resize(t); }, &onlyA_, Verdict::kUnsigned},
      {"trailer longer than the file", [](Bytes* f) { f->erase(f->begin(), f->end() - 40); }, &onlyA_,
       Verdict::kMalformed},
      {"the magic alone", [](Bytes* f) { f->erase(f->begin(), f->end() - 8); }, &onlyA_, Verdict::kMalformed},
      {"empty file", [](Bytes* f) { f->clear(); }, &onlyA_, Verdict::kUnsigned},
      {"trailer of another file", [&](Bytes* f) {
         // A valid trailer of another 100-byte file, signed by the same key: its magic, layout and
         // key id are all acceptable, so only the signature check can reject it.
         Bytes other = Signed(Noise(100, 2), a_);
         std::copy(other.end() - 88, other.end(), f->end() - 88);
       }, &onlyA_, Verdict::kBadSignature},
  };
  // Each case starts from an undamaged copy, so damage never carries over from one case to the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes f = good;
    c.damage(&f);
    // On failure, the streamed text shows the name of the verdict that was actually returned.
    EXPECT_EQ(Check(f, *c.keys), c.want) << sign::VerdictName(Check(f, *c.keys));
  }
  // The smallest signed file: nothing but the trailer.
  EXPECT_EQ(Check(Signed({}, b_), onlyB_), Verdict::kValid);
}

// A source that fails is never taken for a signed or an unsigned file.
TEST_F(Trailer, ReadFailureIsUnreadable) {
  // Size always succeeds and only reads fail, so the verifier has to report the failed read itself
  // rather than treat it as a missing or damaged trailer.
  class Failing : public sign::ByteSource {
   public:
    Failing(const Bytes& b, uint64_t failFrom) : bytes_(b), failFrom_(failFrom) {}
    bool Size(uint64_t* s) override {
      *s = bytes_.size();
      return true;
    }
    bool ReadAt(uint64_t offset, void* buf, size_t len) override {
      // A read fails as soon as it reaches byte failFrom: with 0 every read that asks for at least
      // one byte fails, and with size - 1 only reads that touch the last byte, the trailer's end,
      // fail.
      if (offset + len > failFrom_) return false;
      std::memcpy(buf, bytes_.data() + offset, len);
      return true;
    }

   private:
    // A reference: good outlives every Failing made from it.
    const Bytes& bytes_;
    uint64_t failFrom_;
  };
  const Bytes good = Signed(Noise(5000, 3), a_);
  for (uint64_t failFrom : {uint64_t(0), uint64_t(100), uint64_t(good.size() - 1)}) {
    Failing f(good, failFrom);
    EXPECT_EQ(sign::VerifyTrailer(f, onlyA_), Verdict::kUnreadable) << failFrom;
  }
}

// The file of z3k-sign: signed in place, signed again with another key (the
// trailer replaced, not stacked), never over a malformed trailer.
TEST_F(Trailer, FileSignedInPlace) {
  // A random suffix, so that runs at the same time do not share a directory.
  const fs::path dir = fs::temp_directory_path() / ("z3k-sign-file-" + std::to_string(std::random_device()()));
  fs::create_directories(dir);
  const std::string path = (dir / "58to59.exe").string();
  const Bytes content = Noise(300000, 4);
  // The temporary ofstream is closed at the end of the statement, so the file is complete before
  // SignFile opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), content.size());
  auto read = [&] {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  };
  auto verify = [&](const KeyRing& keys) {
    // Verifies through the file-backed source, the path a program reading from disk takes, rather
    // than through memory.
    platform::File f;
    EXPECT_EQ(f.OpenRead(path), platform::FsError::kOk);
    sign::FileSource source(&f);
    return sign::VerifyTrailer(source, keys);
  };

  sign::SignFileReport report;
  std::string error;
  ASSERT_TRUE(sign::SignFile(path, a_, &report, &error)) << error;
  // The first signing finds no trailer, so nothing is replaced, and the reported content size is
  // the original length.
  EXPECT_FALSE(report.replaced);
  EXPECT_EQ(report.contentSize, content.size());
  EXPECT_EQ(verify(onlyA_), Verdict::kValid);
  Bytes once = read();
  // Signing only appends: the content prefix is byte-for-byte the original.
  EXPECT_EQ(Bytes(once.begin(), once.begin() + content.size()), content);

  // Signing again with b replaces a's trailer: the report names a's key id, and the file grows by
  // one trailer, not two.
  ASSERT_TRUE(sign::SignFile(path, b_, &report, &error)) << error;
  EXPECT_TRUE(report.replaced);
  EXPECT_EQ(0, std::memcmp(report.oldKeyId, a_.Id(), sign::kKeyIdSize));
  EXPECT_EQ(read().size(), content.size() + sign::kTrailerSize);
  EXPECT_EQ(verify(onlyB_), Verdict::kValid);
  // a's signature is gone, so a ring with only a no longer recognizes the key.
  EXPECT_EQ(verify(onlyA_), Verdict::kUnknownKey);

  Bytes bad = read();
  // With an 88-byte trailer, size - 16 is t + 72.
  Put32(&bad, bad.size() - 16, 7);  // the size field
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bad.data()), bad.size());
  // A malformed trailer makes SignFile refuse: the error names the file and the file is left
  // unchanged.
  EXPECT_FALSE(sign::SignFile(path, a_, &report, &error));
  EXPECT_NE(error.find("58to59.exe"), std::string::npos) << error;
  EXPECT_EQ(read(), bad);
  EXPECT_FALSE(sign::SignFile((dir / "absent.exe").string(), a_, &report, &error));
  // After a refused signing and a missing file, the directory holds only the one file, so any
  // temporary copy SignFile makes must be gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "no copy left behind";
  fs::remove_all(dir);
}

using HeaderBlock = Keys;

// The cases show the block's layout: magic at 0, a version byte at 4, a reserved byte at 7, the
// key id from 8, and the signature from 16. Every header byte is covered by the signature.
TEST_F(HeaderBlock, EveryStateOfASignatureBlock) {
  const Bytes header = Noise(sign::kSignedHeaderSize, 5);
  Bytes good(sign::kSignatureBlockSize);
  sign::SignHeader(header.data(), a_, good.data());
  const struct {
    const char* name;
    std::function<void(Bytes* h, Bytes* b)> damage;
    const KeyRing* keys;
    Verdict want;
  } cases[] = {
      {"signed by a listed key", [](Bytes*, Bytes*) {}, &onlyA_, Verdict::kValid},
      {"signed by one key of a rotation", [](Bytes*, Bytes*) {}, &both_, Verdict::kValid},
      {"signed by a key not listed", [](Bytes*, Bytes*) {}, &onlyB_, Verdict::kUnknownKey},
      {"no block", [](Bytes*, Bytes* b) { b->clear(); }, &onlyA_, Verdict::kUnsigned},
      {"header byte 0 flipped", [](Bytes* h, Bytes*) { (*h)[0] ^= 1; }, &onlyA_, Verdict::kBadSignature},
      {"signature size field flipped", [](Bytes* h, Bytes*) { (*h)[28] ^= 1; }, &onlyA_, Verdict::kBadSignature},
      {"hash byte flipped", [](Bytes* h, Bytes*) { (*h)[40] ^= 1; }, &onlyA_, Verdict::kBadSignature},
      {"last header byte flipped", [](Bytes* h, Bytes*) { (*h)[63] ^= 0x80; }, &onlyA_, Verdict::kBadSignature},
      {"signature byte flipped", [](Bytes*, Bytes* b) { (*b)[79] ^= 1; }, &onlyA_, Verdict::kBadSignature},
      {"key id byte flipped", [](Bytes*, Bytes* b) { (*b)[8] ^= 1; }, &onlyA_, Verdict::kUnknownKey},
      {"magic", [](Bytes*, Bytes* b) { (*b)[0] = 'z'; }, &onlyA_, Verdict::kMalformed},
      {"block version 2", [](Bytes*, Bytes* b) { (*b)[4] = 2; }, &onlyA_, Verdict::kMalformed},
      {"reserved set", [](Bytes*, Bytes* b) { (*b)[7] = 1; }, &onlyA_, Verdict::kMalformed},
      {"one byte short", [](Bytes*, Bytes* b) { b->pop_back(); }, &onlyA_, Verdict::kMalformed},
      {"one byte over", [](Bytes*, Bytes* b) { b->push_back(0); }, &onlyA_, Verdict::kMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies of the header and the block for each case.
    Bytes h = header, b = good;
    c.damage(&h, &b);
    // The block's length is passed, so a block one byte short or one byte over is judged Malformed
    // rather than read out of bounds.
    EXPECT_EQ(sign::VerifyHeader(h.data(), b.data(), b.size(), *c.keys), c.want);
  }
}

// What is signed starts with the context: a signature of the bare header by
// the same key is worth nothing, nor is a trailer's signature.
TEST_F(HeaderBlock, ContextIsPartOfWhatIsSigned) {
  // A key pair made directly with libsodium, so the test can sign any message it chooses, not only
  // what SignHeader signs.
  uint8_t pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  sign::PublicKey raw;
  // The id under which the ring finds this key, kKeyIdSize bytes.
  std::memcpy(raw.id, "rawkey01", sign::kKeyIdSize);
  std::memcpy(raw.key, pk, sizeof pk);
  KeyRing ring;
  ring.Add(raw);
  const Bytes header = Noise(sign::kSignedHeaderSize, 6);
  Bytes block(sign::kSignatureBlockSize, 0);
  // The block's first 16 bytes, laid out like the fields that the valid cases above keep intact,
  // followed by a zero signature.
  std::memcpy(block.data(), "Z3KS\x01\x00\x00\x00rawkey01", 16);
  // A signature over the bare header: the key is in the ring, so the verdict is BadSignature, not
  // UnknownKey.
  crypto_sign_detached(block.data() + 16, nullptr, header.data(), header.size(), sk);
  EXPECT_EQ(sign::VerifyHeader(header.data(), block.data(), block.size(), ring), Verdict::kBadSignature);
  // The same bytes under the context: valid, so the case above fails for the right reason.
  Bytes message(sign::kHeaderContext, sign::kHeaderContext + sizeof sign::kHeaderContext);
  message.insert(message.end(), header.begin(), header.end());
  // Overwrites the signature bytes from offset 16 with a signature over context plus header.
  crypto_sign_detached(block.data() + 16, nullptr, message.data(), message.size(), sk);
  EXPECT_EQ(sign::VerifyHeader(header.data(), block.data(), block.size(), ring), Verdict::kValid);
}

}  // namespace
