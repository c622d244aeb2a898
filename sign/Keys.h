// Public keys of signed releases and an installation's key list
// ("PatchKeys.Txt"). Keys are written as minisign writes them, so that a
// public key file of z3k-keygen or of Debian's minisign is itself a key list
// of one key, and several lines allow a key rotation.
//
// Thread-safety: a KeyRing is filled by one thread, then read by any number.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "state/InstallationFiles.h"

namespace sign {

// The installation's key list, beside the patcher.
constexpr const char* kKeyListFileName = kPatchKeysFileName;
constexpr size_t kKeyIdSize = 8;
constexpr size_t kPublicKeyBytes = 32;
// A key list larger than this is not read at all (kUnreadable).
constexpr size_t kMaxKeyListBytes = 64u << 10;

struct PublicKey {
  uint8_t id[kKeyIdSize];
  uint8_t key[kPublicKeyBytes];
};

class KeyRing {
 public:
  // A key whose id is listed already is not added again (the first stays).
  void Add(const PublicKey& key);
  const PublicKey* Find(const uint8_t id[kKeyIdSize]) const;  // null when not listed
  bool Empty() const;
  size_t Size() const;

 private:
  std::vector<PublicKey> keys_;
};

enum class KeyListState { kAbsent, kLoaded, kUnreadable };

// Reads a key list into ring (left empty unless kLoaded). kAbsent only when nothing exists at path (then unsigned
// releases are accepted); kUnreadable when something is there but cannot be
// read (a folder, no permission, larger than kMaxKeyListBytes): it then
// accepts nothing. kLoaded may hold zero keys (an empty or all-junk file): it
// then accepts nothing. detail (may be null) gets a short explanation: the
// number of keys and the junk line numbers, or why nothing was read.
//
// Lines: one key per line (the base64 line of a public key file); blank
// lines, lines starting with '#', and "untrusted comment:" lines are skipped;
// any other line that is not a valid key is junk, skipped and named.
KeyListState LoadKeyList(const std::string& path, KeyRing* ring, std::string* detail);

// A key list named to a tool or a server (--verify, --require-signed): it
// must exist, be readable and list at least one key. False with an error
// that names the file; on success, note (may be null) gets LoadKeyList's
// detail (junk lines are skipped, not fatal).
bool LoadRequiredKeyList(const std::string& path, KeyRing* ring, std::string* error, std::string* note);

// The same rules on text already read: adds the keys found to ring and
// returns the junk lines, as "lines 3, 7 are not keys" ("" when none).
std::string ParseKeyList(std::string_view text, KeyRing* ring);

// minisign's public key line: base64 of "Ed", the key id, the Ed25519 key.
// Blanks around the line are allowed.
bool ParsePublicKeyLine(std::string_view line, PublicKey* key);
std::string FormatPublicKeyLine(const PublicKey& key);
// A whole public key file: an "untrusted comment:" line that names the key
// id, then the key line.
std::string FormatPublicKeyFile(const PublicKey& key);

// The key id as minisign shows it: the 8 bytes read as a little-endian
// number, in 16 upper-case hex digits.
std::string KeyIdText(const uint8_t id[kKeyIdSize]);

}  // namespace sign
