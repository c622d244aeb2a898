/*
 * Builds and checks the 80-byte signature block of a patch header. Signing and checking build
 * their message through the same function, the context with its NUL followed by the 64 header
 * bytes, so both sides always agree on what is signed. SignHeader writes magic, version, zero
 * reserved bytes, key id and signature; VerifyHeader checks the block's shape, then looks up its
 * key id, then checks the Ed25519 signature.
 */
#include "sign/HeaderSignature.h"

#include <sodium.h>

#include <cstring>

#include "sign/SecretKey.h"
#include "sign/Sodium.h"

namespace sign {
namespace {

// Field offsets in the block; the static_assert ties the last one to the size: 16 + 64 = 80.
constexpr size_t kVersionAt = 4;
constexpr size_t kReservedAt = 6;
constexpr size_t kKeyIdAt = 8;
constexpr size_t kSignatureAt = 16;
static_assert(kSignatureAt + kSignatureBytes == kSignatureBlockSize, "block layout");

// What is signed: the context with its NUL, then the header.
constexpr size_t kMessageSize = sizeof kHeaderContext + kSignedHeaderSize;

void Message(const uint8_t header[kSignedHeaderSize], uint8_t out[kMessageSize]) {
  std::memcpy(out, kHeaderContext, sizeof kHeaderContext);
  std::memcpy(out + sizeof kHeaderContext, header, kSignedHeaderSize);
}

// The version is read little-endian from two bytes, so 01 00 reads as 1; both reserved bytes must
// be 0.
bool WellFormed(const uint8_t* block, size_t blockSize) {
  return blockSize == kSignatureBlockSize &&
         std::memcmp(block, kSignatureBlockMagic, sizeof kSignatureBlockMagic) == 0 &&
         (block[kVersionAt] | block[kVersionAt + 1] << 8) == kSignatureBlockVersion && block[kReservedAt] == 0 &&
         block[kReservedAt + 1] == 0;
}

}  // namespace

void SignHeader(const uint8_t header[kSignedHeaderSize], const SecretKey& key, uint8_t block[kSignatureBlockSize]) {
  uint8_t message[kMessageSize];
  Message(header, message);
  // Zeroing first leaves the reserved bytes 0, as WellFormed requires.
  std::memset(block, 0, kSignatureBlockSize);
  std::memcpy(block, kSignatureBlockMagic, sizeof kSignatureBlockMagic);
  block[kVersionAt] = static_cast<uint8_t>(kSignatureBlockVersion);
  block[kVersionAt + 1] = static_cast<uint8_t>(kSignatureBlockVersion >> 8);
  std::memcpy(block + kKeyIdAt, key.Id(), kKeyIdSize);
  key.Sign(message, sizeof message, block + kSignatureAt);
}

bool BlockKeyId(const uint8_t* block, size_t blockSize, uint8_t id[kKeyIdSize]) {
  if (!WellFormed(block, blockSize)) return false;
  std::memcpy(id, block + kKeyIdAt, kKeyIdSize);
  return true;
}

Verdict VerifyHeader(const uint8_t header[kSignedHeaderSize], const uint8_t* block, size_t blockSize,
                     const KeyRing& keys) {
  // Order decides the verdict: no block is kUnsigned before any shape check, and an unknown key is
  // reported before the crypto library is needed.
  if (blockSize == 0) return Verdict::kUnsigned;
  if (!WellFormed(block, blockSize)) return Verdict::kMalformed;
  const PublicKey* key = keys.Find(block + kKeyIdAt);
  if (!key) return Verdict::kUnknownKey;
  if (!SodiumReady()) return Verdict::kUnreadable;
  uint8_t message[kMessageSize];
  Message(header, message);
  return crypto_sign_verify_detached(block + kSignatureAt, message, sizeof message, key->key) == 0
             ? Verdict::kValid
             : Verdict::kBadSignature;
}

}  // namespace sign
