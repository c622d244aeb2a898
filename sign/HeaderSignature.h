// The signature block of a patch file: 80 bytes after the body that sign the
// patch's 64 header bytes, which hold the body's hash (patch/PatchFormat.h).
// Pure Ed25519 (crypto_sign_detached) of kHeaderContext, with its NUL,
// followed by the 64 header bytes: the context keeps a header signature from
// being valid for anything else. A verifier needs only the header, the block
// and the keys. All numbers little-endian.
//
//   offset  size  field
//   0       4     magic "Z3KS"
//   4       2     block version (1)
//   6       2     reserved (0)
//   8       8     key id
//   16      64    Ed25519 signature
//
// How a block reads: none at all (size 0): kUnsigned. Another size, magic,
// version, or a reserved field not 0: kMalformed. Otherwise the key id
// decides between kUnknownKey and a check of the signature.
//
// No shared state.
#pragma once
#include <cstddef>
#include <cstdint>

#include "sign/Keys.h"
#include "sign/Signature.h"

namespace sign {

class SecretKey;

constexpr size_t kSignedHeaderSize = 64;
constexpr size_t kSignatureBlockSize = 80;
constexpr char kSignatureBlockMagic[4] = {'Z', '3', 'K', 'S'};
constexpr uint16_t kSignatureBlockVersion = 1;
constexpr char kHeaderContext[] = "Z3K patch header v1";  // signed with its NUL

// REQUIRES: key.Valid().
void SignHeader(const uint8_t header[kSignedHeaderSize], const SecretKey& key, uint8_t block[kSignatureBlockSize]);
// The key id a block names, for messages; false when the block is not one.
bool BlockKeyId(const uint8_t* block, size_t blockSize, uint8_t id[kKeyIdSize]);
// block: the blockSize bytes after the body (blockSize 0: none).
Verdict VerifyHeader(const uint8_t header[kSignedHeaderSize], const uint8_t* block, size_t blockSize,
                     const KeyRing& keys);

}  // namespace sign
