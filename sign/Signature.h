// Signatures of released files: the verdicts of a check, the bytes a
// verifier reads, and the signature trailer that signs any file (executable
// patches above all) by 88 bytes appended at its very end. Windows starts a
// program so signed as before: its loader ignores bytes after the image.
//
//   offset from the trailer's start  size  field
//   0                                64    Ed25519ph signature
//   64                               8     key id
//   72                               4     trailer size (88), little-endian
//   76                               4     reserved (0)
//   80                               8     magic "Z3KSIGN1", the file's last 8 bytes
//
// The signature is Ed25519ph (libsodium's multi-part crypto_sign_init /
// _update / _final_*) of kFileContext followed by every byte before the
// trailer, so a file of any size is signed and checked in bounded memory,
// and the signature is good for nothing but a signed file of ours.
//
// How a file's end reads: no magic in the last 8 bytes: kUnsigned. The magic
// but a file shorter than the trailer, a size field other than 88, or a
// reserved field not 0: kMalformed. Otherwise the key id decides between
// kUnknownKey and a check of the signature (kValid or kBadSignature).
//
// No shared state: one call, one thread (a KeyRing may be shared).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "sign/Keys.h"

namespace sign {

class SecretKey;

enum class Verdict { kValid, kUnsigned, kMalformed, kUnknownKey, kBadSignature, kUnreadable };
const char* VerdictName(Verdict v);

// Random-access bytes of a file, so that the caller verifies exactly the
// handle it then uses.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual bool Size(uint64_t* size) = 0;
  virtual bool ReadAt(uint64_t offset, void* buffer, size_t length) = 0;  // exactly length bytes, or false
};

constexpr size_t kTrailerSize = 88;
constexpr char kTrailerMagic[8] = {'Z', '3', 'K', 'S', 'I', 'G', 'N', '1'};
constexpr char kFileContext[] = "Z3K signed file v1";  // signed with its NUL

// Checks the signature trailer at the end of file against keys.
Verdict VerifyTrailer(ByteSource& file, const KeyRing& keys);

enum class TrailerState { kNone, kPresent, kMalformed, kUnreadable };
// Where the signed bytes of file end: kNone (no trailer: *contentSize is the
// file size), kPresent (*contentSize is where the trailer starts; keyId, when
// not null, receives its key id), kMalformed or kUnreadable.
TrailerState LocateTrailer(ByteSource& file, uint64_t* contentSize, uint8_t keyId[kKeyIdSize]);

// The trailer of bytes fed piece by piece (a file being copied), then
// signed once: Ed25519ph's state is all it keeps.
class TrailerSigner {
 public:
  TrailerSigner();
  ~TrailerSigner();
  TrailerSigner(const TrailerSigner&) = delete;
  TrailerSigner& operator=(const TrailerSigner&) = delete;
  void Update(const void* data, size_t length);
  // REQUIRES: key.Valid(); once.
  void Finish(const SecretKey& key, uint8_t trailer[kTrailerSize]);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The trailer that signs the first contentSize bytes of file. False when
// they cannot be read. REQUIRES: key.Valid().
bool MakeTrailer(ByteSource& file, uint64_t contentSize, const SecretKey& key, uint8_t trailer[kTrailerSize]);

}  // namespace sign
