/*
 * Parses and writes public key lines in minisign's form and loads a key list into a KeyRing.
 * ParseKeyList splits text into lines, skips blanks and comments, adds each valid key through
 * ParsePublicKeyLine and counts every other line as junk for a message. LoadKeyList reads the file
 * and tells an absent list from an unreadable or loaded one; LoadRequiredKeyList also requires at
 * least one key. A KeyRing keeps keys in the order added and finds them by linear search on the
 * id.
 */
#include "sign/Keys.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>

#include "platform/Files.h"
#include "sign/Sodium.h"

namespace sign {
namespace {

constexpr char kSignatureAlgorithm[2] = {'E', 'd'};
// 2 + 8 + 32 = 42 bytes, whose base64 is 56 characters.
constexpr size_t kPublicKeyBlob = sizeof kSignatureAlgorithm + kKeyIdSize + kPublicKeyBytes;
constexpr char kCommentPrefix[] = "untrusted comment:";
// Junk lines named one by one in a detail; beyond that only counted.
constexpr size_t kJunkNamed = 10;

// The six ASCII blanks, tested directly, so the result does not depend on the locale.
bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  return s;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool SameKey(const PublicKey& a, const PublicKey& b) {
  return std::memcmp(a.id, b.id, kKeyIdSize) == 0 && std::memcmp(a.key, b.key, kPublicKeyBytes) == 0;
}

std::string Plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// A second key with an id already held is ignored even if its key bytes differ; ParseKeyList
// checks for that case first.
void KeyRing::Add(const PublicKey& key) {
  if (!Find(key.id)) keys_.push_back(key);
}

const PublicKey* KeyRing::Find(const uint8_t id[kKeyIdSize]) const {
  for (const PublicKey& k : keys_)
    if (std::memcmp(k.id, id, kKeyIdSize) == 0) return &k;
  return nullptr;
}

bool KeyRing::Empty() const { return keys_.empty(); }
size_t KeyRing::Size() const { return keys_.size(); }

bool ParsePublicKeyLine(std::string_view line, PublicKey* key) {
  if (!SodiumReady()) return false;
  line = Trimmed(line);
  // Exactly the base64 of one key blob: no more, and nothing after it.
  if (line.size() != sodium_base64_ENCODED_LEN(kPublicKeyBlob, sodium_base64_VARIANT_ORIGINAL) - 1) return false;
  uint8_t blob[kPublicKeyBlob];
  size_t got = 0;
  const char* end = nullptr;
  // got must equal 42 and end must reach the line's end, so leftover characters are refused.
  if (sodium_base642bin(blob, sizeof blob, line.data(), line.size(), nullptr, &got, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      got != sizeof blob || end != line.data() + line.size())
    return false;
  // Layout of the blob: "Ed" at 0, key id at 2 to 9, key at 10 to 41.
  if (std::memcmp(blob, kSignatureAlgorithm, sizeof kSignatureAlgorithm) != 0) return false;
  std::memcpy(key->id, blob + 2, kKeyIdSize);
  std::memcpy(key->key, blob + 2 + kKeyIdSize, kPublicKeyBytes);
  return true;
}

std::string FormatPublicKeyLine(const PublicKey& key) {
  SodiumReady();
  uint8_t blob[kPublicKeyBlob];
  std::memcpy(blob, kSignatureAlgorithm, sizeof kSignatureAlgorithm);
  std::memcpy(blob + 2, key.id, kKeyIdSize);
  std::memcpy(blob + 2 + kKeyIdSize, key.key, kPublicKeyBytes);
  // 57 bytes: the 56 characters and a NUL.
  char text[sodium_base64_ENCODED_LEN(kPublicKeyBlob, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(text, sizeof text, blob, sizeof blob, sodium_base64_VARIANT_ORIGINAL);
  return text;
}

std::string FormatPublicKeyFile(const PublicKey& key) {
  return std::string(kCommentPrefix) + " Z3K release signing key " + KeyIdText(key.id) + "\n" +
         FormatPublicKeyLine(key) + "\n";
}

std::string KeyIdText(const uint8_t id[kKeyIdSize]) {
  char text[2 * kKeyIdSize + 1];
  // Writes the bytes last to first: id bytes 01 02 03 04 05 06 07 08 give "0807060504030201".
  for (size_t i = 0; i < kKeyIdSize; ++i) std::snprintf(text + 2 * i, 3, "%02X", id[kKeyIdSize - 1 - i]);
  return text;
}

std::string ParseKeyList(std::string_view text, KeyRing* ring) {
  std::string named;
  size_t junk = 0, number = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = Trimmed(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Every line, skipped ones included, is counted from 1, so the numbers match the file's lines;
    // a last line without a newline is still read, and a CR before the newline is trimmed away.
    ++number;
    if (line.empty() || line.front() == '#' || StartsWith(line, kCommentPrefix)) continue;
    PublicKey key;
    const PublicKey* listed = nullptr;
    // A key id listed twice with two different keys is ambiguous: the first wins.
    if (ParsePublicKeyLine(line, &key) && (!(listed = ring->Find(key.id)) || SameKey(*listed, key))) {
      ring->Add(key);
      continue;
    }
    if (++junk <= kJunkNamed) named += (named.empty() ? "" : ", ") + std::to_string(number);
  }
  if (junk == 0) return "";
  if (junk > kJunkNamed) named += " and " + std::to_string(junk - kJunkNamed) + " more";
  return (junk == 1 ? "line " : "lines ") + named + (junk == 1 ? " is not a key" : " are not keys");
}

KeyListState LoadKeyList(const std::string& path, KeyRing* ring, std::string* detail) {
  *ring = KeyRing();
  std::string note;
  KeyListState state = KeyListState::kUnreadable;
  platform::File f;
  platform::FsError e = f.OpenRead(path);
  uint64_t size = 0;
  if (e != platform::FsError::kOk) {
    // Only nothing at all means "no key list"; anything else there that
    // cannot be read must not turn signature checks off.
    platform::FsInfo info;
    // Only a Stat that succeeds and reports nothing there gives kAbsent; a failing Stat leaves
    // kUnreadable, so signature checks stay on.
    platform::FsError s = platform::Stat(path, &info);
    if (s == platform::FsError::kOk && !info.exists) {
      state = KeyListState::kAbsent;
      note = path + " is absent";
    } else {
      note = path + (info.isDir ? " is a folder" : " cannot be read");
    }
  } else if (f.Size(&size) != platform::FsError::kOk) {
    note = path + " cannot be read";
  } else if (size > kMaxKeyListBytes) {
    note = path + " is larger than " + std::to_string(kMaxKeyListBytes) + " bytes";
  } else {
    std::string text(static_cast<size_t>(size), '\0');
    size_t got = 0;
    // A file that shrinks between Size and ReadAt reads fewer bytes than expected and counts as
    // unreadable.
    if (f.ReadAt(0, &text[0], text.size(), &got) != platform::FsError::kOk || got != text.size()) {
      note = path + " cannot be read";
    } else {
      KeyRing found;
      std::string junk = ParseKeyList(text, &found);
      // kLoaded even with zero keys or only junk; callers decide what an empty ring means.
      state = KeyListState::kLoaded;
      note = path + ": " + (found.Empty() ? "no key" : Plural(found.Size(), "key", "keys")) +
             (junk.empty() ? "" : "; " + junk);
      *ring = found;
    }
  }
  if (detail) *detail = note;
  return state;
}

// An absent list is an error here; a list of comments only fails with "path: no key (a key list
// needs at least one key)".
bool LoadRequiredKeyList(const std::string& path, KeyRing* ring, std::string* error, std::string* note) {
  std::string detail;
  switch (LoadKeyList(path, ring, &detail)) {
    case KeyListState::kAbsent:
      *error = path + ": no such key list";
      return false;
    case KeyListState::kUnreadable:
      *error = detail;
      return false;
    case KeyListState::kLoaded:
      break;
  }
  if (ring->Empty()) {
    *error = detail + " (a key list needs at least one key)";
    return false;
  }
  if (note) *note = detail;
  return true;
}

}  // namespace sign
