// The delta maker: finds, for a new file, the stretches of an old file that it
// was made from, as a list of operations (copy a stretch of the old file, add
// byte differences to one, insert new bytes) that RecordWriter turns into the
// control records of PatchFormat.h. Two matchers: MakeDelta, a suffix array of
// the whole old file with bsdiff-style approximate matches (the smallest
// patches; memory about 10 bytes per old byte), and the large-file matcher of
// LargeDelta.h. No shared state.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace patch {

// What rebuilds a stretch of a new file, in order.
struct DeltaOps {
  enum Kind : uint8_t { kCopy, kDiff, kExtra };
  struct Op {
    Kind kind;
    uint64_t oldPos;  // kCopy, kDiff: where in the old file
    uint64_t len;
  };
  std::vector<Op> ops;
  std::vector<uint8_t> diff;   // the kDiff ops' bytes, in order
  std::vector<uint8_t> extra;  // the kExtra ops' bytes, in order

  void Copy(uint64_t oldPos, uint64_t len);
  // Differences of len bytes at oldPos; runs of at least copyRun zeros become
  // copies (0: never).
  void Diff(uint64_t oldPos, const uint8_t* bytes, uint64_t len, uint64_t copyRun);
  void Extra(const uint8_t* bytes, uint64_t len);
  size_t Bytes() const { return ops.size() * sizeof(Op) + diff.size() + extra.size(); }
};

// Turns the operations of one new file, given piece after piece, into
// records (PatchFormat.h, version 2) and the bytes of the three streams.
class RecordWriter {
 public:
  RecordWriter(std::vector<uint8_t>* control, std::vector<uint8_t>* diff, std::vector<uint8_t>* extra)
      : control_(control), diff_(diff), extra_(extra) {}
  void Add(const DeltaOps& ops);
  // Ends the file: the last record goes out.
  void Finish();

 private:
  void Close(uint64_t next);
  std::vector<uint8_t>* control_;
  std::vector<uint8_t>* diff_;
  std::vector<uint8_t>* extra_;
  bool open_ = false;
  uint64_t start_ = 0;  // the base cursor where the open record starts
  uint64_t copy_ = 0, diffLen_ = 0, extraLen_ = 0;
};

// The suffix array of data[0..n): the starting positions of its suffixes in
// sorted order (SA-IS, linear time). n below 2^31.
std::vector<int32_t> SuffixArray(const uint8_t* data, size_t n);

// Appends the operations that rebuild nw[0..newSize) from old[0..oldSize);
// sa is SuffixArray(old, oldSize). With oldSize 0 (no base) the whole file
// goes to the extra bytes.
void MakeDelta(const uint8_t* old, size_t oldSize, const std::vector<int32_t>& sa,
               const uint8_t* nw, size_t newSize, DeltaOps* out);

// What the streams of ops would cost coded (a fast LZMA preset): to choose
// between two ways of making the same piece.
uint64_t CodedEstimate(const DeltaOps& ops);

}  // namespace patch
