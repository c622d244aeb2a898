/*
 * Builds and checks the 88-byte signature trailer appended to a file. TrailerSigner and
 * VerifyTrailer both start an Ed25519ph state with kFileContext, including its NUL, and then feed
 * the content bytes. The signer finishes by writing the signature, key id, size, reserved word and
 * magic. The verifier parses the trailer through ReadTrailer, looks up its key id in a KeyRing,
 * and checks the signature over every byte before the trailer. Content is streamed in 64 KiB
 * pieces, so memory stays bounded for any file size, and LocateTrailer exposes the parse alone.
 */
#include "sign/Signature.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "sign/SecretKey.h"
#include "sign/Sodium.h"

namespace sign {
namespace {

// Offsets within the trailer; together with the 8-byte magic they fill 88 bytes.
constexpr size_t kSignatureAt = 0;
constexpr size_t kKeyIdAt = 64;
constexpr size_t kSizeAt = 72;
constexpr size_t kReservedAt = 76;
constexpr size_t kMagicAt = 80;
// 64 KiB, that is 65536 bytes.
constexpr size_t kChunk = 64u << 10;

// Little-endian whatever the host order: bytes 58 00 00 00 read as 88.
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Feeds bytes [0, length) of file to update, in bounded pieces.
template <typename Update>
bool Stream(ByteSource& file, uint64_t length, Update update) {
  std::vector<uint8_t> buf(kChunk);
  for (uint64_t pos = 0; pos < length;) {
    // For a length of 150000 the pieces are 65536, 65536 and 18928. A length of 0 reads nothing
    // and returns true.
    size_t n = static_cast<size_t>(length - pos < kChunk ? length - pos : kChunk);
    // A failed read stops the stream before update sees the piece.
    if (!file.ReadAt(pos, buf.data(), n)) return false;
    update(buf.data(), n);
    pos += n;
  }
  return true;
}

}  // namespace

const char* VerdictName(Verdict v) {
  switch (v) {
    case Verdict::kValid: return "valid signature";
    case Verdict::kUnsigned: return "not signed";
    case Verdict::kMalformed: return "malformed signature";
    case Verdict::kUnknownKey: return "signed by a key that is not listed";
    case Verdict::kBadSignature: return "signature does not match";
    case Verdict::kUnreadable: return "cannot be read";
  }
  // Reached only for a value outside the enum's cases.
  return "?";
}

// Keeps libsodium's state type out of the header; it is owned through state_.
struct TrailerSigner::State {
  crypto_sign_state sodium;
};

TrailerSigner::TrailerSigner() : state_(new State) {
  // Makes sure sodium_init has run before the first libsodium call below.
  SodiumReady();
  crypto_sign_init(&state_->sodium);
  // sizeof counts the NUL, so 19 context bytes are hashed, the same as the verifier hashes.
  crypto_sign_update(&state_->sodium, reinterpret_cast<const unsigned char*>(kFileContext), sizeof kFileContext);
}

TrailerSigner::~TrailerSigner() = default;

void TrailerSigner::Update(const void* data, size_t length) {
  crypto_sign_update(&state_->sodium, static_cast<const unsigned char*>(data), length);
}

void TrailerSigner::Finish(const SecretKey& key, uint8_t trailer[kTrailerSize]) {
  // Zeroed first, so the reserved field and every unwritten byte are 0.
  std::memset(trailer, 0, kTrailerSize);
  // Consumes the hashing state, so Finish may run only once.
  key.SignStream(&state_->sodium, trailer + kSignatureAt);
  std::memcpy(trailer + kKeyIdAt, key.Id(), kKeyIdSize);
  Put32(trailer + kSizeAt, kTrailerSize);
  Put32(trailer + kReservedAt, 0);
  std::memcpy(trailer + kMagicAt, kTrailerMagic, sizeof kTrailerMagic);
}

namespace {

// Reads the end of file once: the state, where the content ends, and the
// trailer's bytes when there is one.
TrailerState ReadTrailer(ByteSource& file, uint64_t* contentSize, uint8_t t[kTrailerSize]) {
  uint64_t size = 0;
  if (!file.Size(&size)) return TrailerState::kUnreadable;
  *contentSize = size;
  const size_t tail = static_cast<size_t>(size < kTrailerSize ? size : kTrailerSize);
  // For a 20-byte file, its bytes land in t[68..87], so t + 80 still compares the file's last 8
  // bytes; the magic then yields kMalformed because 20 < 88. The earlier bytes of t stay unset,
  // but they are read only when tail is 88.
  uint8_t* end = t + kTrailerSize - tail;  // the file's last bytes, aligned to the trailer's end
  if (tail > 0 && !file.ReadAt(size - tail, end, tail)) return TrailerState::kUnreadable;
  // Fewer than 8 bytes cannot hold the magic, so such a file is simply unsigned.
  if (tail < sizeof kTrailerMagic || std::memcmp(t + kMagicAt, kTrailerMagic, sizeof kTrailerMagic) != 0)
    return TrailerState::kNone;
  if (tail < kTrailerSize) return TrailerState::kMalformed;
  if (Get32(t + kSizeAt) != kTrailerSize || Get32(t + kReservedAt) != 0) return TrailerState::kMalformed;
  *contentSize = size - kTrailerSize;
  return TrailerState::kPresent;
}

}  // namespace

TrailerState LocateTrailer(ByteSource& file, uint64_t* contentSize, uint8_t keyId[kKeyIdSize]) {
  uint8_t t[kTrailerSize];
  TrailerState state = ReadTrailer(file, contentSize, t);
  // keyId is optional.
  if (state == TrailerState::kPresent && keyId) std::memcpy(keyId, t + kKeyIdAt, kKeyIdSize);
  return state;
}

Verdict VerifyTrailer(ByteSource& file, const KeyRing& keys) {
  uint64_t content = 0;
  uint8_t t[kTrailerSize];
  switch (ReadTrailer(file, &content, t)) {
    case TrailerState::kNone: return Verdict::kUnsigned;
    case TrailerState::kMalformed: return Verdict::kMalformed;
    case TrailerState::kUnreadable: return Verdict::kUnreadable;
    case TrailerState::kPresent: break;
  }
  // The key is looked up before any hashing, so a trailer from an unlisted key costs one tail
  // read.
  const PublicKey* key = keys.Find(t + kKeyIdAt);
  if (!key) return Verdict::kUnknownKey;
  if (!SodiumReady()) return Verdict::kUnreadable;
  crypto_sign_state state;
  crypto_sign_init(&state);
  crypto_sign_update(&state, reinterpret_cast<const unsigned char*>(kFileContext), sizeof kFileContext);
  if (!Stream(file, content, [&](const uint8_t* p, size_t n) { crypto_sign_update(&state, p, n); }))
    return Verdict::kUnreadable;
  // Ends the same context-plus-content stream that TrailerSigner fed, checked with the listed
  // public key.
  return crypto_sign_final_verify(&state, t + kSignatureAt, key->key) == 0 ? Verdict::kValid
                                                                           : Verdict::kBadSignature;
}

bool MakeTrailer(ByteSource& file, uint64_t contentSize, const SecretKey& key, uint8_t trailer[kTrailerSize]) {
  TrailerSigner signer;
  // Only [0, contentSize) is signed, whatever follows in the file.
  if (!Stream(file, contentSize, [&](const uint8_t* p, size_t n) { signer.Update(p, n); })) return false;
  signer.Finish(key, trailer);
  return true;
}

}  // namespace sign
