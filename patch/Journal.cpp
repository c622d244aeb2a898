/*
 * Encodes, decodes, writes and reads the switch journal. EncodeJournal writes the current magic,
 * then each step's fields little-endian, then a BLAKE2b trailer over everything before it.
 * DecodeJournal accepts either magic, checks that trailer before parsing any field, and rejects
 * the whole journal on any bound it breaks. WriteJournalFile makes the bytes durable under a
 * temporary name before renaming them into place. ReadJournalFile caps the size before it
 * allocates, then decodes.
 */
#include "patch/Journal.h"

#include <cstring>

#include "patch/Blake2b.h"
#include "patch/FaultPoint.h"

namespace patch {
namespace {

using platform::FsError;

// Journals of version 1 knew no set-aside step; they are still read, so that
// an application interrupted before an update of the library is finished by it.
constexpr char kJournalMagic1[8] = {'Z', '3', 'K', 'J', 'R', 'N', 'L', '1'};
// EncodeJournal writes only this magic; DecodeJournal also accepts kJournalMagic1.
constexpr char kJournalMagic[8] = {'Z', '3', 'K', 'J', 'R', 'N', 'L', '2'};

}  // namespace

std::vector<uint8_t> EncodeJournal(const std::vector<Step>& steps) {
  std::vector<uint8_t> out(kJournalMagic, kJournalMagic + 8);
  // Appends the low n bytes of v, least significant first: put(0x0102, 2) appends 02 then 01.
  auto put = [&](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put(steps.size(), 4);
  for (const Step& s : steps) {
    put(static_cast<uint8_t>(s.kind), 1);
    put(s.entry, 4);
    put(static_cast<uint8_t>(s.oldType), 1);
    put(static_cast<uint8_t>(s.newType), 1);
    put(s.path.size(), 2);
    out.insert(out.end(), s.path.begin(), s.path.end());
    // Only set-aside steps carry a tag, matching the decoder, which reads the 8 tag bytes only for
    // that kind.
    if (s.kind == StepKind::kSetAside) put(s.tag, 8);
  }
  uint8_t h[kHashSize];
  HashBytes(out.data(), out.size(), h);
  out.insert(out.end(), h, h + kHashSize);
  return out;
}

bool DecodeJournal(const std::vector<uint8_t>& in, std::vector<Step>* steps) {
  // A journal with zero steps is exactly 44 bytes: magic, count and hash.
  if (in.size() < 8 + 4 + kHashSize) return false;
  const bool v1 = std::memcmp(in.data(), kJournalMagic1, 8) == 0;
  if (!v1 && std::memcmp(in.data(), kJournalMagic, 8) != 0) return false;
  // body ends before the trailing hash, and every get is bounded by body, so no field is ever read
  // out of the hash.
  size_t body = in.size() - kHashSize;
  uint8_t h[kHashSize];
  HashBytes(in.data(), body, h);
  if (std::memcmp(h, in.data() + body, kHashSize) != 0) return false;
  size_t pos = 8;
  auto get = [&](int n, uint64_t* v) {
    // pos never passes body, so this subtraction cannot wrap.
    if (body - pos < static_cast<size_t>(n)) return false;
    *v = 0;
    for (int i = n - 1; i >= 0; --i) *v = (*v << 8) | in[pos + i];
    pos += n;
    return true;
  };
  uint64_t count;
  // Each step takes at least 9 bytes (1+4+1+1+2), so a count above body/9 cannot fit and is
  // refused before any loop runs on it.
  if (!get(4, &count) || count > body / 9) return false;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t kind, entry, ot, nt, len, tag = 0;
    if (!get(1, &kind) || !get(4, &entry) || !get(1, &ot) || !get(1, &nt) || !get(2, &len)) return false;
    // Kind 2 (set-aside) is refused under the first magic, and type values above 2 are refused
    // under either.
    if (kind > (v1 ? 1u : 2u) || ot > 2 || nt > 2 || body - pos < len) return false;
    std::string path(reinterpret_cast<const char*>(&in[pos]), len);
    pos += len;
    if (kind == static_cast<uint8_t>(StepKind::kSetAside) &&
        (!get(8, &tag) || ot != static_cast<uint8_t>(NodeType::kFile) || nt != static_cast<uint8_t>(NodeType::kFile)))
      return false;
    if (!ValidPath(path)) return false;
    steps->push_back(Step{static_cast<StepKind>(kind), static_cast<uint32_t>(entry), static_cast<NodeType>(ot),
                          static_cast<NodeType>(nt), std::move(path), tag});
  }
  // Bytes left between the last step and the hash make the journal invalid.
  return pos == body;
}

FsError WriteJournalFile(platform::Tree& tree, const std::string& tmp, const std::string& path,
                         const std::vector<Step>& steps) {
  std::vector<uint8_t> journal = EncodeJournal(steps);
  FsError e;
  {
    platform::File jf;
    e = AtFaultPoint("journal", [&] { return tree.CreateNew(tmp, &jf); });
    if (e == FsError::kOk) e = jf.Write(journal.data(), journal.size());
    if (e == FsError::kOk) e = AtFaultPoint("journal-sync", [&] { return tree.Keep(&jf); });
    jf.Close();  // an open file cannot be removed on Windows
    if (e != FsError::kOk) return e;
  }
  // The rename comes only after the sync, so path names either nothing or the whole durable
  // journal.
  e = AtFaultPoint("journal-rename", [&] { return tree.Rename(tmp, path); });
  if (e == FsError::kOk) e = AtFaultPoint("journal-flush", [&] { return tree.Flush(); });
  return e;
}

bool ReadJournalFile(platform::Tree& tree, const std::string& path, std::vector<Step>* steps) {
  platform::File f;
  uint64_t size = 0;
  // Size is checked before the buffer is allocated, so an oversized file never gets one.
  if (tree.OpenRead(path, &f) != FsError::kOk || f.Size(&size) != FsError::kOk || size > kMaxJournalBytes)
    return false;
  std::vector<uint8_t> data(static_cast<size_t>(size));
  size_t got = 0;
  // A short read counts as failure, the same as a read error.
  return f.ReadAt(0, data.data(), data.size(), &got) == FsError::kOk && got == data.size() && DecodeJournal(data, steps);
}

}  // namespace patch
