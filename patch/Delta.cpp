/*
 * Builds the delta a patch carries from an old file to a new one. SuffixArray sorts every suffix
 * of the old file with SA-IS. MakeDelta then scans the new file bsdiff-style, finds long matches
 * with Search over that array, and emits copy, diff and extra operations into DeltaOps, which
 * merges neighbours of a kind and turns long zero runs of differences into copies. RecordWriter
 * packs those operations into CONTROL records plus the DIFF and EXTRA streams, and must be ended
 * with Finish. CodedEstimate runs that writer and LZMA2 to price a set of operations.
 */
#include "patch/Delta.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <lzma.h>

#include "patch/ControlRecord.h"
#include "patch/PatchFormat.h"

namespace patch {
namespace {

// ---- SA-IS (Nong, Zhang and Chan): s[n-1] is a unique smallest sentinel.

void Buckets(const int32_t* s, int32_t n, int32_t k, std::vector<int32_t>& bkt, bool end) {
  // Counts each symbol, then turns the counts into bucket starts or, with end, bucket ends: counts
  // 1,2,1 give starts 0,1,3 and ends 1,3,4.
  std::fill(bkt.begin(), bkt.end(), 0);
  for (int32_t i = 0; i < n; ++i) ++bkt[s[i]];
  int32_t sum = 0;
  for (int32_t i = 0; i < k; ++i) {
    sum += bkt[i];
    bkt[i] = end ? sum : sum - bkt[i];
  }
}

void Sais(const int32_t* s, int32_t* sa, int32_t n, int32_t k) {
  std::vector<uint8_t> t(n);  // 1: S-type, 0: L-type
  // The sentinel is S-type and, being the smallest symbol, makes the symbol before it L-type.
  t[n - 1] = 1;
  if (n > 1) t[n - 2] = 0;
  for (int32_t i = n - 3; i >= 0; --i)
    t[i] = (s[i] < s[i + 1] || (s[i] == s[i + 1] && t[i + 1])) ? 1 : 0;
  auto lms = [&](int32_t i) { return i > 0 && t[i] && !t[i - 1]; };
  std::vector<int32_t> bkt(k);

  // Induced sort: a left-to-right pass puts each L-type predecessor at its bucket head, then a
  // right-to-left pass puts each S-type predecessor at its bucket tail.
  auto induce = [&]() {
    Buckets(s, n, k, bkt, false);
    for (int32_t i = 0; i < n; ++i) {
      int32_t j = sa[i] - 1;
      if (sa[i] > 0 && !t[j]) sa[bkt[s[j]]++] = j;
    }
    Buckets(s, n, k, bkt, true);
    for (int32_t i = n - 1; i >= 0; --i) {
      int32_t j = sa[i] - 1;
      if (sa[i] > 0 && t[j]) sa[--bkt[s[j]]] = j;
    }
  };

  Buckets(s, n, k, bkt, true);
  std::fill(sa, sa + n, -1);
  for (int32_t i = 1; i < n; ++i)
    if (lms(i)) sa[--bkt[s[i]]] = i;
  induce();

  int32_t n1 = 0;
  // After induce the LMS substrings are in sorted order; only their positions are kept, in that
  // order, at the front of sa.
  for (int32_t i = 0; i < n; ++i)
    if (lms(sa[i])) sa[n1++] = sa[i];
  std::fill(sa + n1, sa + n, -1);
  int32_t name = 0, prev = -1;
  for (int32_t i = 0; i < n1; ++i) {
    int32_t pos = sa[i];
    bool diff = false;
    // Compares the substring with the previous one, symbol and type together, up to the next LMS
    // position; an unequal one gets a new name.
    for (int32_t d = 0; d < n; ++d) {
      if (prev == -1 || s[pos + d] != s[prev + d] || t[pos + d] != t[prev + d]) {
        diff = true;
        break;
      }
      if (d > 0 && (lms(pos + d) || lms(prev + d))) break;
    }
    if (diff) {
      ++name;
      prev = pos;
    }
    // LMS positions are never adjacent, so pos/2 gives each one its own slot past n1.
    sa[n1 + pos / 2] = name - 1;
  }
  // Packs the names to the end of sa in text order, forming the reduced string s1.
  for (int32_t i = n - 1, j = n - 1; i >= n1; --i)
    if (sa[i] >= 0) sa[j--] = sa[i];

  int32_t* s1 = sa + n - n1;
  // Repeated names need a recursive sort; all-distinct names give the order directly.
  if (name < n1) {
    Sais(s1, sa, n1, name);
  } else {
    for (int32_t i = 0; i < n1; ++i) sa[s1[i]] = i;
  }

  Buckets(s, n, k, bkt, true);
  for (int32_t i = 1, j = 0; i < n; ++i)
    if (lms(i)) s1[j++] = i;
  for (int32_t i = 0; i < n1; ++i) sa[i] = s1[sa[i]];
  std::fill(sa + n1, sa + n, -1);
  // Places the sorted LMS suffixes at their bucket ends, last first, for the final induce.
  for (int32_t i = n1 - 1; i >= 0; --i) {
    int32_t j = sa[i];
    sa[i] = -1;
    sa[--bkt[s[j]]] = j;
  }
  induce();
}

// ---- bsdiff-style matching.

size_t MatchLen(const uint8_t* a, size_t an, const uint8_t* b, size_t bn) {
  size_t n = std::min(an, bn), i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// The longest match of nw[0..nn) among the suffixes sa[st..en] of old.
size_t Search(const std::vector<int32_t>& sa, const uint8_t* old, size_t on, const uint8_t* nw,
              size_t nn, size_t st, size_t en, size_t* pos) {
  // The binary search keeps the wanted suffix between sa[st] and sa[en]; both ends are then
  // measured and the longer match wins, with en taken on a tie.
  while (en - st >= 2) {
    size_t x = st + (en - st) / 2;
    size_t p = static_cast<size_t>(sa[x]);
    size_t m = std::min(on - p, nn);
    if (std::memcmp(old + p, nw, m) < 0)
      st = x;
    else
      en = x;
  }
  size_t x = MatchLen(old + sa[st], on - sa[st], nw, nn);
  size_t y = MatchLen(old + sa[en], on - sa[en], nw, nn);
  if (x > y) {
    *pos = static_cast<size_t>(sa[st]);
    return x;
  }
  *pos = static_cast<size_t>(sa[en]);
  return y;
}

}  // namespace

std::vector<int32_t> SuffixArray(const uint8_t* data, size_t n) {
  // Every position and the sentinel must fit in int32_t.
  if (n >= 0x7fffffffu) throw std::length_error("file too large for the delta maker");
  std::vector<int32_t> s(n + 1);
  // Bytes shift to 1..256 so that 0 is free for the sentinel, hence 257 symbols.
  for (size_t i = 0; i < n; ++i) s[i] = data[i] + 1;
  s[n] = 0;
  std::vector<int32_t> sa(n + 1);
  Sais(s.data(), sa.data(), static_cast<int32_t>(n + 1), 257);
  sa.erase(sa.begin());  // the sentinel sorts first
  return sa;
}

void DeltaOps::Copy(uint64_t oldPos, uint64_t len) {
  if (len == 0) return;
  if (!ops.empty() && ops.back().kind == kCopy && ops.back().oldPos + ops.back().len == oldPos) {
    ops.back().len += len;
    return;
  }
  ops.push_back(Op{kCopy, oldPos, len});
}

void DeltaOps::Diff(uint64_t oldPos, const uint8_t* bytes, uint64_t len, uint64_t copyRun) {
  uint64_t i = 0;
  while (i < len) {
    // The next run of zeros long enough to become a copy.
    uint64_t runStart = len, runEnd = len;
    // A zero difference means the old byte is kept, so a run of copyRun zeros becomes a copy: with
    // copyRun 1024 and zeros at 500..1600 of 2000 bytes, the ops are diff 0..500, copy 500..1600,
    // diff 1600..2000.
    if (copyRun > 0) {
      for (uint64_t j = i; j < len;) {
        if (bytes[j] != 0) {
          ++j;
          continue;
        }
        uint64_t k = j;
        while (k < len && bytes[k] == 0) ++k;
        if (k - j >= copyRun) {
          runStart = j;
          runEnd = k;
          break;
        }
        j = k;
      }
    }
    if (runStart > i) {
      if (!ops.empty() && ops.back().kind == kDiff && ops.back().oldPos + ops.back().len == oldPos + i)
        ops.back().len += runStart - i;
      else
        ops.push_back(Op{kDiff, oldPos + i, runStart - i});
      diff.insert(diff.end(), bytes + i, bytes + runStart);
    }
    Copy(oldPos + runStart, runEnd - runStart);
    i = runEnd;
  }
}

void DeltaOps::Extra(const uint8_t* bytes, uint64_t len) {
  if (len == 0) return;
  if (!ops.empty() && ops.back().kind == kExtra)
    ops.back().len += len;
  else
    ops.push_back(Op{kExtra, 0, len});
  extra.insert(extra.end(), bytes, bytes + len);
}

// A record takes, in this order, copied bytes, differences and new bytes; an
// operation that cannot follow the open record's (another place in the old
// file, or a kind that comes earlier) closes it with a seek to its own place.
void RecordWriter::Add(const DeltaOps& in) {
  const uint8_t* d = in.diff.data();
  const uint8_t* x = in.extra.data();
  for (const DeltaOps::Op& op : in.ops) {
    if (op.len == 0) continue;
    if (op.kind == DeltaOps::kExtra) {
      if (!open_) {
        open_ = true;
        copy_ = diffLen_ = extraLen_ = 0;
      }
      extraLen_ += op.len;
      extra_->insert(extra_->end(), x, x + op.len);
      x += op.len;
      continue;
    }
    // An op joins the open record only when no extra bytes are in it yet, the op starts at the
    // record's cursor, and it is a diff or no diff came yet; this keeps the copy, diff, extra
    // order.
    const bool fits = open_ && extraLen_ == 0 && start_ + copy_ + diffLen_ == op.oldPos &&
                      (op.kind == DeltaOps::kDiff || diffLen_ == 0);
    if (!fits) {
      Close(op.oldPos);
      open_ = true;
      start_ = op.oldPos;
      copy_ = diffLen_ = extraLen_ = 0;
    }
    if (op.kind == DeltaOps::kCopy) {
      copy_ += op.len;
    } else {
      diffLen_ += op.len;
      diff_->insert(diff_->end(), d, d + op.len);
      d += op.len;
    }
  }
}

void RecordWriter::Close(uint64_t next) {
  if (!open_) {
    // No record open (the file's start): one that only moves the cursor.
    if (next != start_) AppendControlRecord(ControlRecord{0, 0, 0, static_cast<int64_t>(next - start_)}, control_);
    return;
  }
  const uint64_t cursor = start_ + copy_ + diffLen_;
  // The seek runs from the cursor after the copied and differenced bytes; extra bytes do not move
  // it.
  AppendControlRecord(ControlRecord{copy_, diffLen_, extraLen_, static_cast<int64_t>(next - cursor)}, control_);
  // A record of new bytes only leaves the cursor where it was.
  start_ = next;
  open_ = false;
}

void RecordWriter::Finish() {
  if (open_) Close(start_ + copy_ + diffLen_);
  open_ = false;
  start_ = 0;
}

void MakeDelta(const uint8_t* old, size_t oldSize, const std::vector<int32_t>& sa,
               const uint8_t* nw, size_t newSize, DeltaOps* out) {
  // Differences of at least this many zeros are cheaper to apply as copies
  // and cost next to nothing in size.
  constexpr uint64_t kCopyRun = 1024;
  // With nothing to match against or nothing to build, the whole new file goes out as extra bytes.
  if (oldSize == 0 || newSize == 0) {
    out->Extra(nw, newSize);
    return;
  }
  std::vector<uint8_t> diff;
  size_t scan = 0, len = 0, pos = 0, lastscan = 0, lastpos = 0;
  int64_t lastoffset = 0;
  auto oldAt = [&](int64_t i) -> int { return (i >= 0 && static_cast<size_t>(i) < oldSize) ? old[i] : -1; };
  while (scan < newSize) {
    size_t oldscore = 0;
    // Scanning resumes after the last match; oldscore counts how many bytes of the window the
    // previous offset already predicts.
    size_t scsc = scan += len;
    for (; scan < newSize; ++scan) {
      len = Search(sa, old, oldSize, nw + scan, newSize - scan, 0, oldSize - 1, &pos);
      for (; scsc < scan + len; ++scsc)
        if (oldAt(static_cast<int64_t>(scsc) + lastoffset) == nw[scsc]) ++oldscore;
      // Stops when the previous offset predicts the whole match, which the next test then skips,
      // or when the new match beats it by more than 8 bytes.
      if ((len == oldscore && len != 0) || len > oldscore + 8) break;
      if (oldAt(static_cast<int64_t>(scan) + lastoffset) == nw[scan]) --oldscore;
    }
    if (len != oldscore || scan == newSize) {
      // Extend the previous match forwards and this one backwards, as far as
      // more than half of the bytes agree; split any overlap at its best point.
      int64_t s = 0, sf = 0, lenf = 0;
      // lenf ends where matches most exceed mismatches: 3 matches in 4 bytes score 2.
      for (int64_t i = 0; lastscan + i < scan && lastpos + i < oldSize;) {
        if (old[lastpos + i] == nw[lastscan + i]) ++s;
        ++i;
        if (s * 2 - i > sf * 2 - lenf) {
          sf = s;
          lenf = i;
        }
      }
      int64_t lenb = 0;
      if (scan < newSize) {
        int64_t sb = 0;
        s = 0;
        for (int64_t i = 1; static_cast<int64_t>(scan) >= static_cast<int64_t>(lastscan) + i &&
                            static_cast<int64_t>(pos) >= i;
             ++i) {
          if (old[pos - i] == nw[scan - i]) ++s;
          if (s * 2 - i > sb * 2 - lenb) {
            sb = s;
            lenb = i;
          }
        }
      }
      // The forward and backward extensions overlap; lens splits the overlap so each side keeps
      // the bytes where it agrees more.
      if (static_cast<int64_t>(lastscan) + lenf > static_cast<int64_t>(scan) - lenb) {
        int64_t overlap = (static_cast<int64_t>(lastscan) + lenf) - (static_cast<int64_t>(scan) - lenb);
        int64_t ss = 0, lens = 0;
        s = 0;
        for (int64_t i = 0; i < overlap; ++i) {
          if (nw[lastscan + lenf - overlap + i] == old[lastpos + lenf - overlap + i]) ++s;
          if (nw[scan - lenb + i] == old[pos - lenb + i]) --s;
          if (s > ss) {
            ss = s;
            lens = i + 1;
          }
        }
        lenf += lens - overlap;
        lenb -= lens;
      }
      diff.resize(static_cast<size_t>(lenf));
      // Differences wrap modulo 256, as the applier adds them back.
      for (int64_t i = 0; i < lenf; ++i) diff[i] = static_cast<uint8_t>(nw[lastscan + i] - old[lastpos + i]);
      out->Diff(lastpos, diff.data(), static_cast<uint64_t>(lenf), kCopyRun);
      size_t extraStart = lastscan + lenf, extraEnd = scan - lenb;
      out->Extra(nw + extraStart, extraEnd - extraStart);
      // The next forward extension starts where this backward one began.
      lastscan = scan - lenb;
      lastpos = pos - lenb;
      lastoffset = static_cast<int64_t>(pos) - static_cast<int64_t>(scan);
    }
  }
}

// What the three streams of a piece would cost coded: to choose between the
// file as it is and the x86 transform.
uint64_t CodedEstimate(const DeltaOps& ops) {
  std::vector<uint8_t> c, d, x;
  RecordWriter w(&c, &d, &x);
  w.Add(ops);
  w.Finish();
  uint64_t total = 0;
  for (const std::vector<uint8_t>* s : {&c, &d, &x}) {
    if (s->empty()) continue;
    // Dictionary size is the smallest power of two from 4096 that holds the stream, capped at
    // kMaxDictionary; 10000 bytes get 16384.
    uint32_t dict = 4096;
    while (dict < s->size() && dict < kMaxDictionary) dict *= 2;
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 1);
    opt.dict_size = dict;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    // Leaves room for incompressible data; if encoding still fails, the raw size stands as the
    // cost.
    std::vector<uint8_t> out(s->size() + s->size() / 16 + 1024);
    size_t pos = 0;
    if (lzma_raw_buffer_encode(filters, nullptr, s->data(), s->size(), out.data(), &pos, out.size()) != LZMA_OK)
      pos = s->size();
    total += pos;
  }
  return total;
}

}  // namespace patch
