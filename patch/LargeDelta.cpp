/*
 * Implements the large-file matcher. OldBlocks serves the old file in 64 KiB blocks through 128
 * cached slots, replacing the least recently stamped, and applies the x86 transform to each block
 * as it is read. OldIndex hashes 32-byte windows at every stride-th offset into an open-addressing
 * table keyed by the top hash bits, with a 32-bit fingerprint stored beside each sample number.
 * MakeSegmentDelta reads one new segment and finds exact anchors, first at the previous match's
 * offset and then through the index. It extends each anchor exactly, fills the gaps with
 * approximate diffs and extra bytes, and emits everything in new-file order. MakeCodeSegmentDelta
 * also runs MakeDelta on an old window around the median copy offset, and keeps whichever result
 * CodedEstimate rates lower.
 */
#include "patch/LargeDelta.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "patch/X86Transform.h"

namespace patch {
namespace {

// Multiplier of the polynomial window hash; all hash arithmetic wraps mod 2^64.
constexpr uint64_t kPrime = 0x100000001B3ull;
// Multiplies the hash before it is split into slot bits (top) and fingerprint bits (low 32).
constexpr uint64_t kMix = 0x9E3779B97F4A7C15ull;
// Approximate extension stops once it has gained nothing for this many bytes.
constexpr int64_t kGiveUp = 4096;
// Diff turns zero runs of at least this many bytes into copies.
constexpr uint64_t kCopyRun = 1024;

// kPrime raised to kIndexedBytes-1 (the 31st power for 32 bytes), the weight of a window's first
// byte, which Roll needs to remove it.
uint64_t PrimePow() {
  uint64_t p = 1;
  for (size_t i = 1; i < OldIndex::kIndexedBytes; ++i) p *= kPrime;
  return p;
}
const uint64_t kTopPow = PrimePow();

// How many bytes a and b have in common from their start, at most n.
size_t CommonPrefix(const uint8_t* a, const uint8_t* b, size_t n) {
  // Compares 8 bytes at a time through memcpy, which needs no alignment, then finishes byte by
  // byte past the first differing word or in the tail.
  size_t i = 0;
  while (i + 8 <= n) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) break;
    i += 8;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// One exact match: q is its offset in the segment and p its offset in the old file.
struct Anchor {
  uint64_t q;  // in the segment
  uint64_t p;  // in the old file
  uint64_t len;
};

}  // namespace

// ReadAt may return fewer bytes than asked, so this loops; got 0 is an error, so reading past end
// of file throws instead of spinning.
void ReadExactly(platform::File& f, uint64_t pos, uint8_t* buf, size_t len, const std::string& path) {
  size_t done = 0;
  while (done < len) {
    size_t got = 0;
    if (f.ReadAt(pos + done, buf + done, len - done, &got) != platform::FsError::kOk || got == 0)
      throw std::runtime_error("cannot read " + path);
    done += got;
  }
}

OldBlocks::OldBlocks(const std::string& path, uint64_t size, Transform transform)
    : path_(path), size_(size), transform_(transform) {
  if (file_.OpenRead(path) != platform::FsError::kOk) throw std::runtime_error("cannot read " + path);
}

static_assert(OldBlocks::kBlock % kX86Block == 0, "blocks are transformed whole");

const uint8_t* OldBlocks::At(uint64_t pos, size_t* avail) {
  // Block-aligned start: pos 70000 lies in the block at 65536.
  const uint64_t start = pos - pos % kBlock;
  // The block used last is checked first, since neighbouring bytes are asked for in a row.
  Slot* s = &slots_[last_];
  if (s->start != start) {
    size_t pick = 0;
    // Either finds the slot already holding this block, or picks the one with the smallest used
    // stamp; never-used slots have stamp 0 and go first.
    for (size_t i = 0; i < kCached; ++i) {
      if (slots_[i].start == start) {
        pick = i;
        break;
      }
      if (slots_[i].used < slots_[pick].used) pick = i;
    }
    s = &slots_[pick];
    last_ = pick;
    if (s->start != start) {
      const size_t len = static_cast<size_t>(std::min<uint64_t>(kBlock, size_ - start));
      s->data.resize(len);
      // Marked empty before the read, so a slot whose read threw never passes for this block with
      // partial data.
      s->start = UINT64_MAX;
      ReadExactly(file_, start, s->data.data(), len, path_);
      // The transform is given the block's file position, and blocks are whole transform blocks,
      // so cached bytes match a transform of the whole file.
      if (transform_ == Transform::kX86) X86EncodeBlocks(s->data.data(), len, start);
      s->start = start;
    }
  }
  s->used = ++clock_;
  *avail = static_cast<size_t>(start + s->data.size() - pos);
  return s->data.data() + (pos - start);
}

// h = sum of p[i]·kPrime^(31-i), which Roll can update one byte at a time.
uint64_t OldIndex::Hash(const uint8_t* p) {
  uint64_t h = 0;
  for (size_t i = 0; i < kIndexedBytes; ++i) h = h * kPrime + p[i];
  return h;
}

// Removes out's weight, shifts by one power, adds in: the same value Hash gives for the next
// window, since wrapping arithmetic keeps the identity.
uint64_t OldIndex::Roll(uint64_t h, uint8_t out, uint8_t in) { return (h - out * kTopPow) * kPrime + in; }

void OldIndex::Build(const std::string& path, uint64_t size, Transform transform, unsigned slotsLog2) {
  log2_ = slotsLog2;
  // 0 marks an empty slot; a stored entry is never 0, because its low half holds a sample number
  // plus 1.
  slots_.assign(size_t(1) << slotsLog2, 0);
  const uint64_t samples = (uint64_t(1) << slotsLog2) / 2;
  // At least 16 bytes apart, and few enough samples to fill at most half the slots: 2^20 slots
  // allow 2^19 samples, so a 2^30-byte file gets stride 2048.
  stride_ = std::max<uint64_t>(kIndexedBytes / 2, (size + samples - 1) / samples);
  // Keeps p / stride + 1 within the 32-bit low half of an entry.
  stride_ = std::max<uint64_t>(stride_, size / 0xFFFFFFF0u + 1);  // sample numbers fit in 32 bits
  // A file shorter than one window leaves the table all empty, so Find finds nothing.
  if (size < kIndexedBytes) return;
  platform::File f;
  if (f.OpenRead(path) != platform::FsError::kOk) throw std::runtime_error("cannot read " + path);
  // Chunks of whole transform blocks, with the next block too so that the
  // windows that start near a chunk's end see their bytes as converted.
  constexpr size_t kChunk = 64 * kX86Block;
  // One transform block more than the chunk is read, so a window starting near the chunk's end
  // still has its following bytes.
  std::vector<uint8_t> buf(kChunk + kX86Block);
  for (uint64_t cs = 0; cs + kIndexedBytes <= size; cs += kChunk) {
    const size_t len = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - cs));
    ReadExactly(f, cs, buf.data(), len, path);
    if (transform == Transform::kX86) X86EncodeBlocks(buf.data(), len, cs);
    // First multiple of stride at or after cs; each chunk indexes only windows starting inside it,
    // so none is indexed twice.
    uint64_t first = (cs + stride_ - 1) / stride_ * stride_;
    for (uint64_t p = first; p < cs + kChunk && p + kIndexedBytes <= size; p += stride_) {
      const uint64_t key = Hash(buf.data() + (p - cs)) * kMix;
      const uint64_t fp = (key & 0xFFFFFFFFu) << 32;
      const uint64_t entry = fp | (p / stride_ + 1);
      size_t slot = static_cast<size_t>(key >> (64 - log2_));
      // Linear probing over at most kProbes slots, wrapping at the table's end; a sample that
      // finds them all taken by other fingerprints is dropped.
      for (size_t k = 0; k < kProbes; ++k, slot = (slot + 1) & (slots_.size() - 1)) {
        if (slots_[slot] == 0) {
          slots_[slot] = entry;
          break;
        }
        if ((slots_[slot] & 0xFFFFFFFF00000000ull) == fp) break;  // the first of equal windows stays
      }
    }
  }
}

// Repeats Build's slot and fingerprint computation and stops at the first empty slot; Build never
// empties a slot, so no entry lies past one. A returned offset only shares a 32-bit fingerprint
// with h, so callers compare the bytes.
size_t OldIndex::Find(uint64_t h, uint64_t* offsets) const {
  if (slots_.empty()) return 0;
  const uint64_t key = h * kMix;
  const uint64_t fp = (key & 0xFFFFFFFFu) << 32;
  size_t n = 0;
  size_t slot = static_cast<size_t>(key >> (64 - log2_));
  for (size_t k = 0; k < kProbes; ++k, slot = (slot + 1) & (slots_.size() - 1)) {
    const uint64_t v = slots_[slot];
    if (v == 0) break;
    // Undoes the +1 of Build and turns the sample number back into its offset.
    if ((v & 0xFFFFFFFF00000000ull) == fp) offsets[n++] = ((v & 0xFFFFFFFFu) - 1) * stride_;
  }
  return n;
}

void MakeSegmentDelta(const OldIndex& index, OldBlocks& old, const std::string& newPath, uint64_t start,
                      size_t len, Transform transform, DeltaOps* out) {
  constexpr size_t K = OldIndex::kIndexedBytes;
  std::vector<uint8_t> nw(len);
  {
    platform::File f;
    if (f.OpenRead(newPath) != platform::FsError::kOk) throw std::runtime_error("cannot read " + newPath);
    ReadExactly(f, start, nw.data(), len, newPath);
  }
  // The segment is transformed at its file position; with start a multiple of kX86Block, its
  // blocks line up with the old file's.
  if (transform == Transform::kX86) X86EncodeBlocks(nw.data(), len, start);
  const uint64_t oldSize = old.size();
  // Counts equal bytes of old from p and segment from q, at most n and never past the old file's
  // end, crossing blocks through At.
  auto matchForward = [&](uint64_t p, size_t q, size_t n) -> size_t {
    size_t done = 0;
    while (done < n && p + done < oldSize) {
      size_t avail;
      const uint8_t* o = old.At(p + done, &avail);
      const size_t k = std::min(avail, n - done);
      const size_t m = CommonPrefix(o, nw.data() + q + done, k);
      done += m;
      if (m < k) break;
    }
    return done;
  };

  // Exact matches of at least K bytes, in order, not overlapping in the new file.
  std::vector<Anchor> anchors;
  if (oldSize >= K) {
    // Starting at 0 first tries the old offset equal to the new one.
    int64_t lastOff = 0;  // old minus new offset of the last match: edits in place keep it
    size_t q = 0, prevEnd = 0;
    uint64_t h = len >= K ? OldIndex::Hash(nw.data()) : 0;
    uint64_t cands[OldIndex::kProbes];
    while (q + K <= len) {
      uint64_t found = UINT64_MAX;
      const int64_t cont = static_cast<int64_t>(start + q) + lastOff;
      // The continuation of the last match's offset is tried only where q is a multiple of 4, and
      // only where it lies wholly inside the old file.
      if (q % 4 == 0 && cont >= 0 && static_cast<uint64_t>(cont) + K <= oldSize &&
          matchForward(static_cast<uint64_t>(cont), q, K) == K)
        found = static_cast<uint64_t>(cont);
      if (found == UINT64_MAX) {
        // Candidates are checked against K actual bytes, because fingerprints can collide.
        const size_t n = index.Find(h, cands);
        for (size_t i = 0; i < n && found == UINT64_MAX; ++i)
          if (cands[i] + K <= oldSize && matchForward(cands[i], q, K) == K) found = cands[i];
      }
      if (found != UINT64_MAX) {
        size_t back = 0;
        while (q - back > prevEnd && found - back > 0 && old.Byte(found - back - 1) == nw[q - back - 1]) ++back;
        // Past the K verified bytes, extends forwards up to the segment's end.
        const size_t fwd = K + matchForward(found + K, q + K, len - q - K);
        anchors.push_back(Anchor{q - back, found - back, back + fwd});
        lastOff = static_cast<int64_t>(found) - static_cast<int64_t>(start + q);
        q += fwd;
        prevEnd = q;
        // After a jump the window is hashed afresh; rolling only steps one byte.
        if (q + K <= len) h = OldIndex::Hash(nw.data() + q);
        continue;
      }
      // With q + K == len there is no next byte to roll in.
      if (q + K >= len) break;
      h = OldIndex::Roll(h, nw[q], nw[q + K]);
      ++q;
    }
  }

  // Between two matches: the first extended forwards and the second
  // backwards as long as more than half of the bytes agree (overlap split at
  // its best point), the rest new bytes.
  std::vector<uint8_t> diff;
  // Stores new minus old per byte, mod 256, so equal bytes become zeros for the coder.
  auto emitDiff = [&](uint64_t p, size_t q, size_t n) {
    diff.resize(n);
    for (size_t i = 0; i < n; ++i) diff[i] = static_cast<uint8_t>(nw[q + i] - old.Byte(p + i));
    out->Diff(p, diff.data(), n, kCopyRun);
  };
  const Anchor* prev = nullptr;
  // Runs once past the last anchor to cover the tail gap; with no anchors, the whole segment
  // becomes extra bytes.
  for (size_t i = 0; i <= anchors.size(); ++i) {
    const Anchor* a = i < anchors.size() ? &anchors[i] : nullptr;
    const size_t gapStart = prev ? prev->q + prev->len : 0;
    const size_t gapEnd = a ? a->q : len;
    int64_t lenf = 0, lenb = 0;
    if (prev) {
      // Keeps the length with the largest 2·matches − length: for match, match, miss, match, the
      // scores are 1, 2, 1, 2, and only a strict gain moves lenf, so lenf = 2.
      int64_t s = 0, sf = 0;
      const uint64_t p0 = prev->p + prev->len;
      for (int64_t k = 0; gapStart + k < gapEnd && p0 + k < oldSize;) {
        if (old.Byte(p0 + k) == nw[gapStart + k]) ++s;
        ++k;
        if (s * 2 - k > sf * 2 - lenf) {
          sf = s;
          lenf = k;
        }
        // Gives up once kGiveUp bytes pass without a better score.
        if (k - lenf > kGiveUp) break;
      }
    }
    if (a) {
      int64_t s = 0, sb = 0;
      // Walks back from the anchor, not into the gap's start and not below old offset 0.
      for (int64_t k = 1; a->q >= gapStart + static_cast<uint64_t>(k) && a->p >= static_cast<uint64_t>(k); ++k) {
        if (old.Byte(a->p - k) == nw[a->q - k]) ++s;
        if (s * 2 - k > sb * 2 - lenb) {
          sb = s;
          lenb = k;
        }
        if (k - lenb > kGiveUp) break;
      }
    }
    // The two extensions overlap. s adds 1 where the forward side matches and subtracts 1 where
    // the backward side matches; the first k with the highest s becomes the split, or 0 when s
    // never rises. After the adjustment, gapStart + lenf equals gapEnd - lenb, so no extra bytes
    // remain.
    if (prev && a && static_cast<int64_t>(gapStart) + lenf > static_cast<int64_t>(gapEnd) - lenb) {
      const int64_t overlap = static_cast<int64_t>(gapStart) + lenf - (static_cast<int64_t>(gapEnd) - lenb);
      const uint64_t p0 = prev->p + prev->len;
      int64_t s = 0, ss = 0, lens = 0;
      for (int64_t k = 0; k < overlap; ++k) {
        const int64_t qf = lenf - overlap + k;
        if (nw[gapStart + qf] == old.Byte(p0 + qf)) ++s;
        const int64_t qb = static_cast<int64_t>(gapEnd) - lenb + k;
        if (nw[qb] == old.Byte(a->p - lenb + k)) --s;
        if (s > ss) {
          ss = s;
          lens = k + 1;
        }
      }
      lenf += lens - overlap;
      lenb -= lens;
    }
    // Order matters, since the ops rebuild the segment in order: forward diff, extra, backward
    // diff, then the anchor's copy.
    if (prev) emitDiff(prev->p + prev->len, gapStart, static_cast<size_t>(lenf));
    const size_t extraStart = gapStart + static_cast<size_t>(lenf);
    const size_t extraEnd = gapEnd - static_cast<size_t>(lenb);
    out->Extra(nw.data() + extraStart, extraEnd - extraStart);
    if (a) {
      emitDiff(a->p - lenb, a->q - lenb, static_cast<size_t>(lenb));
      out->Copy(a->p, a->len);
    }
    prev = a;
  }
}

void MakeCodeSegmentDelta(const OldIndex& index, OldBlocks& old, const std::string& newPath, uint64_t start,
                          size_t len, size_t window, DeltaOps* out) {
  DeltaOps byIndex;
  MakeSegmentDelta(index, old, newPath, start, len, Transform::kNone, &byIndex);
  // Where the segment came from: the median offset of its copied bytes.
  std::vector<std::pair<int64_t, uint64_t>> offsets;  // old minus new, bytes
  uint64_t q = start, copied = 0;
  for (const DeltaOps::Op& op : byIndex.ops) {
    if (op.kind == DeltaOps::kCopy) {
      // Every op kind advances the new position by its len, so q stays the new offset of each
      // copy.
      offsets.emplace_back(static_cast<int64_t>(op.oldPos) - static_cast<int64_t>(q), op.len);
      copied += op.len;
    }
    q += op.len;
  }
  int64_t offset = 0;
  if (copied > 0) {
    // Weighted median: for (−100, 300 bytes), (50, 100) and (200, 200), copied is 600, and 300·2 ≥
    // 600 already at −100.
    std::sort(offsets.begin(), offsets.end());
    uint64_t seen = 0;
    for (const auto& o : offsets) {
      seen += o.second;
      if (seen * 2 >= copied) {
        offset = o.first;
        break;
      }
    }
  }
  const uint64_t oldSize = old.size();
  const uint64_t wlen = std::min<uint64_t>(window, oldSize);
  // The window is centred where the segment's middle maps in the old file, then clamped into [0,
  // oldSize − wlen].
  const int64_t centre = static_cast<int64_t>(start) + offset + static_cast<int64_t>(len / 2);
  int64_t ws = centre - static_cast<int64_t>(wlen / 2);
  ws = std::max<int64_t>(0, std::min<int64_t>(ws, static_cast<int64_t>(oldSize - wlen)));
  DeltaOps bySa;
  {
    std::vector<uint8_t> w(static_cast<size_t>(wlen)), nw(len);
    // At stops at block ends, so the window is assembled one block piece at a time.
    for (uint64_t at = 0; at < wlen;) {
      size_t avail;
      const uint8_t* p = old.At(static_cast<uint64_t>(ws) + at, &avail);
      const size_t n = static_cast<size_t>(std::min<uint64_t>(avail, wlen - at));
      std::memcpy(w.data() + at, p, n);
      at += n;
    }
    platform::File f;
    if (f.OpenRead(newPath) != platform::FsError::kOk) throw std::runtime_error("cannot read " + newPath);
    ReadExactly(f, start, nw.data(), len, newPath);
    // SuffixArray takes sizes below 2^31, which bounds window.
    std::vector<int32_t> sa = SuffixArray(w.data(), w.size());
    MakeDelta(w.data(), w.size(), sa, nw.data(), nw.size(), &bySa);
  }
  // MakeDelta's positions are relative to the window, so they are shifted to old-file positions;
  // extra ops have none.
  for (DeltaOps::Op& op : bySa.ops)
    if (op.kind != DeltaOps::kExtra) op.oldPos += static_cast<uint64_t>(ws);
  *out = CodedEstimate(bySa) < CodedEstimate(byIndex) ? std::move(bySa) : std::move(byIndex);
}

}  // namespace patch
