/*
 * Reads and writes the patch's fixed header and its manifest, every number a little-endian field
 * of fixed width. Parsing goes through Reader, a bounded cursor over the input: ParseHeader checks
 * the header's sizes against the file's length, and ParseManifest checks stream sizes against the
 * room given, entry types, paths, case-folded uniqueness and base indexes. EncodeManifest and
 * EncodeHeader write the same layouts without checking anything. ValidPath is shared by both sides
 * and rejects names that Windows treats specially.
 */
#include "patch/PatchFormat.h"

#include <cstring>
#include <set>

namespace patch {
namespace {

// Builds the value from the highest byte down, so bytes 0x34 0x12 with n = 2 give 0x1234.
uint64_t Get(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Appends the n low bytes of v, lowest first; any higher bits are dropped, so v = 0x10000 with n =
// 2 writes 00 00.
void Put(std::vector<uint8_t>* out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Same layout as Put, written in place into a buffer the caller sized.
void PutAt(uint8_t* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A cursor over untrusted bytes: every read checks the room left first and
// a failed read makes every later one fail.
class Reader {
 public:
  Reader(const uint8_t* p, size_t len) : p_(p), left_(len) {}
  bool ok() const { return ok_; }
  size_t left() const { return left_; }
  // A failed read returns 0 and consumes nothing; callers check ok() after a group of reads, so
  // those zeros are never kept.
  uint64_t Num(int n) {
    if (!ok_ || left_ < static_cast<size_t>(n)) return Fail();
    uint64_t v = Get(p_, n);
    p_ += n;
    left_ -= n;
    return v;
  }
  const uint8_t* Bytes(size_t n) {
    if (!ok_ || left_ < n) {
      Fail();
      return nullptr;
    }
    const uint8_t* r = p_;
    p_ += n;
    left_ -= n;
    return r;
  }

 private:
  // Sticky: once set, every later Num and Bytes fails too, even one that would fit.
  uint64_t Fail() {
    ok_ = false;
    return 0;
  }
  const uint8_t* p_;
  size_t left_;
  bool ok_ = true;
};

// Only the three values 0, 1 and 2 are accepted.
bool ValidType(uint64_t t) { return t <= 2; }

// Upper-cases ASCII letters only; other bytes stay as they are, so non-ASCII names compare byte
// for byte.
std::string Folded(const std::string& s) {
  std::string r = s;
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

// Trailing spaces go before the compare, so "nul .txt" gives stem "NUL" and is rejected.
bool ReservedDevice(const std::string& comp) {
  // The part before the first dot, without case: CON.txt is CON to Windows.
  std::string stem = Folded(comp.substr(0, comp.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  static const char* const kNames[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
  for (const char* n : kNames)
    if (stem == n) return true;
  // Exactly one digit after COM or LPT: "com1.log" is reserved, "COM10" is five characters and
  // passes.
  if (stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
      stem[3] >= '0' && stem[3] <= '9')
    return true;
  return false;
}

}  // namespace

// Splits on '/' and checks each component; since the loop runs while start <= size, "a/" ends in
// an empty component and fails, as do "/a" and "a//b".
bool ValidPath(const std::string& path) {
  if (path.empty() || path.size() > kMaxPathBytes) return false;
  size_t start = 0;
  bool first = true;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string comp = path.substr(start, end - start);
    if (comp.empty() || comp.size() > kMaxComponentBytes) return false;
    if (comp == "." || comp == "..") return false;
    for (unsigned char c : comp) {
      if (c < 0x20 || c == 0x7f) return false;
      if (std::strchr("\\:*?\"<>|", c)) return false;
    }
    if (comp.back() == '.' || comp.back() == ' ') return false;
    if (ReservedDevice(comp)) return false;
    // Only the top-level component is compared with kWorkDir, case-folded; a deeper folder of that
    // name is allowed.
    if (first && Folded(comp) == Folded(kWorkDir)) return false;
    first = false;
    start = end + 1;
  }
  return true;
}

// b must hold kHeaderSize readable bytes; fileSize is checked against kHeaderSize first, so the
// later subtractions cannot wrap.
ParseError ParseHeader(const uint8_t* b, uint64_t fileSize, Header* out) {
  if (fileSize < kHeaderSize || std::memcmp(b, kMagic, 8) != 0) return ParseError::kBadMagic;
  const uint64_t version = Get(b + 8, 2);
  if (version < kFirstFormatVersion || version > kFormatVersion) return ParseError::kBadVersion;
  if (Get(b + 10, 2) != kHeaderSize || Get(b + 12, 4) != 0) return ParseError::kMalformed;
  Header h;
  h.version = static_cast<uint16_t>(version);
  h.bodySize = Get(b + 16, 8);
  h.manifestSize = static_cast<uint32_t>(Get(b + 24, 4));
  h.signatureSize = static_cast<uint32_t>(Get(b + 28, 4));
  std::memcpy(h.hash, b + 32, kHashSize);
  if (h.manifestSize < kManifestBlockHeader || h.manifestSize > kMaxManifestSize)
    return ParseError::kMalformed;
  if (h.signatureSize > kMaxSignatureSize) return ParseError::kMalformed;
  // Body and signature must fill the rest exactly: with fileSize = kHeaderSize + 1000 and bodySize
  // 900, signatureSize must be 100.
  if (h.bodySize < h.manifestSize || h.bodySize > fileSize - kHeaderSize ||
      fileSize - kHeaderSize - h.bodySize != h.signatureSize)
    return ParseError::kMalformed;
  *out = h;
  return ParseError::kOk;
}

ParseError ParseManifest(const uint8_t* bytes, size_t len, uint64_t streamRoom, uint16_t version,
                         Manifest* out) {
  if (version < kFirstFormatVersion || version > kFormatVersion) return ParseError::kBadVersion;
  Reader r(bytes, len);
  uint64_t count = r.Num(4);
  uint64_t streams = r.Num(4);
  // The smallest entry takes 6 bytes: a count beyond that is a lie.
  if (!r.ok() || streams != kStreamCount || count > len / 6) return ParseError::kMalformed;
  Manifest m;
  m.version = version;
  uint64_t payload = 0, dictionaries = 0;
  uint64_t room = streamRoom;
  // The streams' stored sizes must add up to exactly streamRoom; comparing with room - payload,
  // which never goes below zero, keeps the running sum from overflowing.
  for (uint64_t i = 0; i < streams; ++i) {
    StreamInfo s;
    uint64_t codec = r.Num(1);
    uint64_t reserved = r.Num(3);
    s.dictionary = static_cast<uint32_t>(r.Num(4));
    s.stored = r.Num(8);
    s.decoded = r.Num(8);
    if (!r.ok() || reserved != 0 || codec > 1) return ParseError::kMalformed;
    s.codec = static_cast<Codec>(codec);
    if (s.codec == Codec::kStored && (s.stored != s.decoded || s.dictionary != 0))
      return ParseError::kMalformed;
    if (s.codec == Codec::kLzma2 && (s.dictionary < 4096 || s.dictionary > kMaxDictionary))
      return ParseError::kMalformed;
    if (s.stored > room - payload) return ParseError::kMalformed;
    payload += s.stored;
    dictionaries += s.dictionary;
    if (dictionaries > kMaxDictionaryTotal) return ParseError::kMalformed;
    m.streams.push_back(s);
  }
  // A shortfall is rejected as well as an excess, so no bytes of the body are left unaccounted
  // for.
  if (payload != room) return ParseError::kMalformed;
  m.entries.reserve(static_cast<size_t>(count));
  std::set<std::string> seen;
  for (uint64_t i = 0; i < count; ++i) {
    Entry e;
    uint64_t ot = r.Num(1), nt = r.Num(1), plen = r.Num(2);
    // Equal old and new types are allowed only for type 1; both 0 or both 2 is rejected.
    if (!r.ok() || !ValidType(ot) || !ValidType(nt) || (ot == nt && ot != 1) || plen == 0 ||
        plen > kMaxPathBytes)
      return ParseError::kMalformed;
    const uint8_t* p = r.Bytes(static_cast<size_t>(plen));
    if (!p) return ParseError::kMalformed;
    e.path.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(plen));
    // Uniqueness is checked case-folded, so "Lib/a" and "LIB/A" in one manifest are rejected.
    if (!ValidPath(e.path) || !seen.insert(Folded(e.path)).second) return ParseError::kMalformed;
    e.oldType = static_cast<NodeType>(ot);
    e.newType = static_cast<NodeType>(nt);
    if (e.oldType == NodeType::kFile) {
      e.oldFile.size = r.Num(8);
      const uint8_t* h = r.Bytes(kHashSize);
      if (!h) return ParseError::kMalformed;
      std::memcpy(e.oldFile.hash, h, kHashSize);
    }
    if (e.newType == NodeType::kFile) {
      e.newFile.size = r.Num(8);
      const uint8_t* h = r.Bytes(kHashSize);
      if (!h) return ParseError::kMalformed;
      std::memcpy(e.newFile.hash, h, kHashSize);
      e.base = static_cast<uint32_t>(r.Num(4));
      // From version 2, each new file carries a transform byte and three zero bytes; version 1
      // leaves the transform at its default.
      if (version >= 2) {
        uint64_t transform = r.Num(1), reserved = r.Num(3);
        if (!r.ok() || transform > static_cast<uint8_t>(Transform::kX86) || reserved != 0)
          return ParseError::kMalformed;
        e.transform = static_cast<Transform>(transform);
      }
      // Catches a failed size or base read, whose zero would otherwise be stored.
      if (!r.ok()) return ParseError::kMalformed;
    }
    m.entries.push_back(std::move(e));
  }
  // Every byte must be consumed; trailing data is rejected.
  if (!r.ok() || r.left() != 0) return ParseError::kMalformed;
  // Bases are checked only after all entries are read, because a base may point forward, as the
  // appended base-only entries do.
  for (const Entry& e : m.entries) {
    if (e.newType != NodeType::kFile || e.base == kNoBase) continue;
    if (e.base >= m.entries.size() || m.entries[e.base].oldType != NodeType::kFile)
      return ParseError::kMalformed;
  }
  *out = std::move(m);
  return ParseError::kOk;
}

// Field order mirrors ParseManifest; m.version alone decides whether the transform fields are
// written.
std::vector<uint8_t> EncodeManifest(const Manifest& m) {
  std::vector<uint8_t> out;
  Put(&out, m.entries.size(), 4);
  Put(&out, m.streams.size(), 4);
  for (const StreamInfo& s : m.streams) {
    Put(&out, static_cast<uint8_t>(s.codec), 1);
    Put(&out, 0, 3);
    Put(&out, s.dictionary, 4);
    Put(&out, s.stored, 8);
    Put(&out, s.decoded, 8);
  }
  for (const Entry& e : m.entries) {
    Put(&out, static_cast<uint8_t>(e.oldType), 1);
    Put(&out, static_cast<uint8_t>(e.newType), 1);
    Put(&out, e.path.size(), 2);
    out.insert(out.end(), e.path.begin(), e.path.end());
    if (e.oldType == NodeType::kFile) {
      Put(&out, e.oldFile.size, 8);
      out.insert(out.end(), e.oldFile.hash, e.oldFile.hash + kHashSize);
    }
    if (e.newType == NodeType::kFile) {
      Put(&out, e.newFile.size, 8);
      out.insert(out.end(), e.newFile.hash, e.newFile.hash + kHashSize);
      Put(&out, e.base, 4);
      if (m.version >= 2) {
        Put(&out, static_cast<uint8_t>(e.transform), 1);
        Put(&out, 0, 3);
      }
    }
  }
  return out;
}

// Zero-fills first, so every byte not set here, including those after the hash, is zero; offsets
// match ParseHeader.
void EncodeHeader(const Header& h, uint8_t out[kHeaderSize]) {
  std::memset(out, 0, kHeaderSize);
  std::memcpy(out, kMagic, 8);
  PutAt(out + 8, h.version, 2);
  PutAt(out + 10, kHeaderSize, 2);
  PutAt(out + 12, 0, 4);
  PutAt(out + 16, h.bodySize, 8);
  PutAt(out + 24, h.manifestSize, 4);
  PutAt(out + 28, h.signatureSize, 4);
  std::memcpy(out + 32, h.hash, kHashSize);
}

}  // namespace patch
