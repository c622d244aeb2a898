/*
 * Holds an Ed25519 secret key with its key id, converts it to and from minisign's unencrypted
 * secret key file, and reads and writes such files. The file is one comment line plus the base64
 * of a 158-byte blob. Format builds and encodes that blob. Parse finds the single base64 line,
 * decodes it, and checks the algorithm, the key derivation, the checksum and that the seed
 * rebuilds the stored public half; only then does it take the id and key. ReadSecretKeyFile and
 * WriteKeyFiles wrap Parse and Format with a size cap, owner-only writing and cleanup, and keep
 * intermediate secret copies in WipedBytes or zero them with sodium_memzero.
 */
#include "sign/SecretKey.h"

#include <sodium.h>

#include <cstring>

#include "platform/Files.h"
#include "platform/NewFile.h"
#include "sign/Sodium.h"

namespace sign {
namespace {

// The secret key blob, field by field (see SecretKey.h).
constexpr size_t kAlgorithmAt = 0;
constexpr size_t kKdfAt = 2;
constexpr size_t kChecksumAlgorithmAt = 4;
constexpr size_t kKeyIdAt = 54;  // after salt[32], opslimit[8], memlimit[8]
// With the 8-byte key id of the blob layout, the key starts at 62, the checksum at 126, and the
// blob is 158 bytes.
constexpr size_t kKeyAt = kKeyIdAt + kKeyIdSize;
constexpr size_t kChecksumAt = kKeyAt + kSecretKeyBytes;
constexpr size_t kChecksumBytes = 32;
constexpr size_t kBlobBytes = kChecksumAt + kChecksumBytes;
// 158 bytes make 53 groups of 4, so the line is 212 characters. ENCODED_LEN also counts a
// terminating NUL, hence the -1.
constexpr size_t kBlobText = sodium_base64_ENCODED_LEN(kBlobBytes, sodium_base64_VARIANT_ORIGINAL) - 1;

// Matched at the start of a trimmed line. sizeof - 1 leaves the NUL out of the comparison.
constexpr char kCommentPrefix[] = "untrusted comment:";
constexpr char kNoKdf[2] = {0, 0};
constexpr char kScryptKdf[2] = {'S', 'c'};

// Includes '\r', so files with CRLF line ends parse like LF ones.
bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// BLAKE2b-256 of "Ed", the key id and the secret key, as minisign checks it.
void Checksum(const uint8_t* blob, uint8_t out[kChecksumBytes]) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, kChecksumBytes);
  // Only bytes 0-1 and the id and key are hashed. The kdf, salt, limits and checksum bytes can
  // change without changing the sum.
  crypto_generichash_update(&state, blob + kAlgorithmAt, 2);
  crypto_generichash_update(&state, blob + kKeyIdAt, kKeyIdSize);
  crypto_generichash_update(&state, blob + kKeyAt, kSecretKeyBytes);
  crypto_generichash_final(&state, out, kChecksumBytes);
  // The hashing state held secret key bytes, so it is wiped before the stack frame is reused.
  sodium_memzero(&state, sizeof state);
}

// Gives the text that follows the path in an error. Every error not listed reads as an
// input/output error.
const char* Describe(platform::FsError e) {
  switch (e) {
    case platform::FsError::kExists: return "exists already (a key is never overwritten)";
    case platform::FsError::kNotFound: return "its folder does not exist";
    case platform::FsError::kDenied: return "access denied";
    case platform::FsError::kDiskFull: return "disk full";
    default: return "input/output error";
  }
}

}  // namespace

// A moved-from object has a cleared vector, so its destructor wipes zero bytes.
WipedBytes::~WipedBytes() { sodium_memzero(bytes_.data(), bytes_.size()); }

SecretKey::~SecretKey() {
  sodium_memzero(key_, sizeof key_);
  sodium_memzero(id_, sizeof id_);
}

// The id is random and not derived from the key. key_ receives the 64 bytes of seed then public
// key. The separate pk copy is dropped because Public() recomputes it from key_.
bool SecretKey::Generate() {
  if (!SodiumReady()) return false;
  uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  randombytes_buf(id_, sizeof id_);
  valid_ = crypto_sign_keypair(pk, key_) == 0;
  return valid_;
}

PublicKey SecretKey::Public() const {
  PublicKey p;
  std::memcpy(p.id, id_, kKeyIdSize);
  // The public half is the last 32 bytes of key_.
  crypto_sign_ed25519_sk_to_pk(p.key, key_);
  return p;
}

void SecretKey::Sign(const uint8_t* message, size_t length, uint8_t signature[kSignatureBytes]) const {
  // The signature length output is skipped because an Ed25519 signature is always kSignatureBytes
  // long.
  crypto_sign_detached(signature, nullptr, message, length, key_);
}

void SecretKey::SignStream(crypto_sign_ed25519ph_state* state, uint8_t signature[kSignatureBytes]) const {
  // Finalizes the Ed25519ph state that the caller has fed, so that state yields this one
  // signature.
  crypto_sign_final_create(state, signature, nullptr, key_);
}

WipedBytes SecretKey::Format() const {
  WipedBytes blob(kBlobBytes);
  uint8_t* b = blob.data();
  std::memset(b, 0, kBlobBytes);  // no salt or limits: the key is not encrypted
  std::memcpy(b + kAlgorithmAt, "Ed", 2);
  std::memcpy(b + kKdfAt, kNoKdf, 2);
  std::memcpy(b + kChecksumAlgorithmAt, "B2", 2);
  std::memcpy(b + kKeyIdAt, id_, kKeyIdSize);
  std::memcpy(b + kKeyAt, key_, kSecretKeyBytes);
  // Runs after the id and key are in place because it covers them. It writes into the blob's last
  // 32 bytes.
  Checksum(b, b + kChecksumAt);
  const std::string comment =
      std::string(kCommentPrefix) + " Z3K release signing secret key " + KeyIdText(id_) + "\n";
  // Room for the comment line, the 212 base64 characters and one more byte.
  WipedBytes text(comment.size() + kBlobText + 1);
  std::memcpy(text.data(), comment.data(), comment.size());
  char* line = reinterpret_cast<char*>(text.data()) + comment.size();
  // sodium writes a NUL at index kBlobText, and the next line replaces it with the newline. The
  // text therefore ends in '\n' and holds no NUL.
  sodium_bin2base64(line, kBlobText + 1, b, kBlobBytes, sodium_base64_VARIANT_ORIGINAL);
  line[kBlobText] = '\n';
  return text;
}

bool SecretKey::Parse(std::string_view text, std::string* error) {
  // Cleared first, so every failing return leaves Valid() false, matching the return value. id_
  // and key_ are only replaced at the end.
  valid_ = false;
  if (!SodiumReady()) {
    *error = "the crypto library cannot start";
    return false;
  }
  // Comment lines and blank lines around one base64 line.
  std::string_view line;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view l = text.substr(0, end);
    // A last line without '\n' is still taken: npos consumes the rest of the text.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    while (!l.empty() && Blank(l.front())) l.remove_prefix(1);
    while (!l.empty() && Blank(l.back())) l.remove_suffix(1);
    // Comment lines are skipped only before the key line. After it, a comment counts as a second
    // key line and is refused. Blank lines are skipped anywhere.
    if (l.empty() || (line.empty() && l.compare(0, sizeof kCommentPrefix - 1, kCommentPrefix) == 0)) continue;
    if (!line.empty()) {
      *error = "not a secret key file (more than one key line)";
      return false;
    }
    line = l;
  }
  // Decoded into WipedBytes, so the secret blob is wiped on every return below.
  WipedBytes blob(kBlobBytes);
  size_t got = 0;
  const char* end = nullptr;
  // With no key line, line is empty and fails the 212-character test, so it gets the same error as
  // a wrong-length line. The end check refuses a decode that stops before the line's end.
  if (line.size() != kBlobText ||
      sodium_base642bin(blob.data(), kBlobBytes, line.data(), line.size(), nullptr, &got, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      got != kBlobBytes || end != line.data() + line.size()) {
    *error = "not a minisign secret key file";
    return false;
  }
  const uint8_t* b = blob.data();
  // The two fixed tags are checked before the kdf, so a non-Ed25519 blob is reported as such even
  // when encrypted.
  if (std::memcmp(b + kAlgorithmAt, "Ed", 2) != 0 || std::memcmp(b + kChecksumAlgorithmAt, "B2", 2) != 0) {
    *error = "not a minisign Ed25519 secret key";
    return false;
  }
  // The password-encrypted kdf gets its own message. Any other non-zero kdf is refused just below.
  if (std::memcmp(b + kKdfAt, kScryptKdf, 2) == 0) {
    *error =
        "the secret key is encrypted with a password; make an unencrypted one with "
        "\"minisign -G -W\" or z3k-keygen";
    return false;
  }
  if (std::memcmp(b + kKdfAt, kNoKdf, 2) != 0) {
    *error = "secret key with an unknown key derivation";
    return false;
  }
  // minisign leaves the checksum of an unencrypted key at zero; any other
  // value must be right.
  uint8_t sum[kChecksumBytes];
  Checksum(b, sum);
  // sodium_memcmp compares in constant time.
  bool sumOk = sodium_is_zero(b + kChecksumAt, kChecksumBytes) || sodium_memcmp(sum, b + kChecksumAt, kChecksumBytes) == 0;
  sodium_memzero(sum, sizeof sum);
  if (!sumOk) {
    *error = "secret key checksum mismatch (damaged file)";
    return false;
  }
  // The key must be its seed's key: seed and public half belong together.
  uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  WipedBytes again(kSecretKeyBytes), seed(crypto_sign_SEEDBYTES);
  // The seed is the first 32 bytes of the key. Rebuilding the whole 64 bytes from it and comparing
  // catches a changed public half, even in a file whose zero checksum checks nothing.
  crypto_sign_ed25519_sk_to_seed(seed.data(), b + kKeyAt);
  crypto_sign_seed_keypair(pk, again.data(), seed.data());
  if (sodium_memcmp(again.data(), b + kKeyAt, kSecretKeyBytes) != 0) {
    *error = "the secret key does not match its public half (damaged file)";
    return false;
  }
  // Reached only after every check, so a refused file never replaces a previously parsed key.
  std::memcpy(id_, b + kKeyIdAt, kKeyIdSize);
  std::memcpy(key_, b + kKeyAt, kSecretKeyBytes);
  valid_ = true;
  return true;
}

bool ReadSecretKeyFile(const std::string& path, SecretKey* key, std::string* error) {
  platform::File f;
  uint64_t size = 0;
  if (f.OpenRead(path) != platform::FsError::kOk || f.Size(&size) != platform::FsError::kOk) {
    *error = path + ": cannot read the secret key file";
    return false;
  }
  // The size is checked before allocating, so at most kMaxSecretKeyFileBytes (4096) are ever read.
  if (size > kMaxSecretKeyFileBytes) {
    *error = path + ": not a secret key file (too large)";
    return false;
  }
  // The file text contains the key, so it is held in wiped memory.
  WipedBytes text(static_cast<size_t>(size));
  size_t got = 0;
  // A short read counts as failure.
  if (f.ReadAt(0, text.data(), text.size(), &got) != platform::FsError::kOk || got != text.size()) {
    *error = path + ": cannot read the secret key file";
    return false;
  }
  std::string why;
  if (!key->Parse(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), &why)) {
    *error = path + ": " + why;
    return false;
  }
  return true;
}

bool WriteKeyFiles(const SecretKey& key, const std::string& secretPath, const std::string& publicPath,
                   std::string* error) {
  // Both names checked first, so that a refusal leaves nothing behind.
  for (const std::string* p : {&secretPath, &publicPath}) {
    platform::FsInfo info;
    // A Stat failure also refuses, reported with the same "exists already" text as an existing
    // file.
    if (platform::Stat(*p, &info) != platform::FsError::kOk || info.exists) {
      *error = *p + ": " + Describe(platform::FsError::kExists);
      return false;
    }
  }
  WipedBytes text = key.Format();
  platform::FsError e =
      platform::WriteNewFile(secretPath, text.data(), text.size(), platform::NewFileAccess::kOwnerOnly);
  if (e != platform::FsError::kOk) {
    *error = secretPath + ": " + Describe(e);
    return false;
  }
  const std::string pub = FormatPublicKeyFile(key.Public());
  e = platform::WriteNewFile(publicPath, pub.data(), pub.size(), platform::NewFileAccess::kEveryoneReads);
  if (e != platform::FsError::kOk) {
    // If the public file cannot be written, the secret file just written is removed, so no lone
    // secret half remains.
    platform::RemoveFile(secretPath);
    *error = publicPath + ": " + Describe(e);
    return false;
  }
  return true;
}

}  // namespace sign
