// The secret half of a release signing key (Ed25519, with its minisign key
// id), and minisign's unencrypted secret key file, so that Debian's minisign
// can make and use our keys and we can use its keys. Secret bytes are wiped
// (sodium_memzero) when their object goes. One object per thread.
//
// Secret key file: an "untrusted comment:" line, then the base64 of
//   "Ed"  kdf "\0\0"  "B2"  salt[32]  opslimit[8]  memlimit[8]
//   key id[8]  secret key[64] (seed, then public key)  checksum[32]
// checksum = BLAKE2b-256("Ed" || key id || secret key). minisign itself
// writes an all-zero checksum in the keys it does not encrypt (-W): such a
// file is accepted, its secret key still checked against its public half.
// A key encrypted with a password (kdf "Sc") is refused.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sign/Keys.h"

struct crypto_sign_ed25519ph_state;

namespace sign {

constexpr size_t kSecretKeyBytes = 64;
constexpr size_t kSignatureBytes = 64;
// A secret key file larger than this is not read.
constexpr size_t kMaxSecretKeyFileBytes = 4096;

// Bytes wiped when dropped. Sized once: it never reallocates (and so never
// leaves a copy behind).
class WipedBytes {
 public:
  explicit WipedBytes(size_t size) : bytes_(size) {}
  ~WipedBytes();
  // A move hands the buffer itself over: no copy is left to wipe.
  WipedBytes(WipedBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  WipedBytes& operator=(WipedBytes&&) = delete;
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

class SecretKey {
 public:
  SecretKey() = default;
  ~SecretKey();
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;

  // A new random key pair with a random key id. False only when libsodium
  // cannot start.
  bool Generate();
  bool Valid() const { return valid_; }
  PublicKey Public() const;
  const uint8_t* Id() const { return id_; }

  // REQUIRES: Valid(). Pure Ed25519 of message (the patch signature block).
  void Sign(const uint8_t* message, size_t length, uint8_t signature[kSignatureBytes]) const;
  // REQUIRES: Valid(). Ends a multi-part Ed25519ph signature (the trailer).
  void SignStream(crypto_sign_ed25519ph_state* state, uint8_t signature[kSignatureBytes]) const;

  // REQUIRES: Valid(). The text of a secret key file (minisign's,
  // unencrypted, with its checksum).
  WipedBytes Format() const;
  // Parses a secret key file's text. False with a reason: not a key, an
  // encrypted key, a checksum mismatch, a secret key that does not match its
  // public half.
  bool Parse(std::string_view text, std::string* error);

 private:
  uint8_t id_[kKeyIdSize] = {};
  uint8_t key_[kSecretKeyBytes] = {};
  bool valid_ = false;
};

// Reads a secret key file; the error names the file.
bool ReadSecretKeyFile(const std::string& path, SecretKey* key, std::string* error);
// Writes a new key pair's files: the secret one readable by its owner only,
// the public one by everyone; neither may exist already. On failure neither
// is left behind. The error names the file.
bool WriteKeyFiles(const SecretKey& key, const std::string& secretPath, const std::string& publicPath,
                   std::string* error);

}  // namespace sign
