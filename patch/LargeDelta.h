// The large-file matcher of the delta maker: for old files too large for a
// suffix array in the memory allowed. An index of the whole old file (a hash
// of kIndexedBytes bytes at every stride-th offset, in a table of fixed size)
// finds long matches anywhere in it, moved blocks included; the new file is
// matched segment by segment (each segment on its own, so that segments run
// in parallel and the result does not depend on how many), each match
// extended exactly, then approximately as bsdiff does, and what is left goes
// in as new bytes. Memory: the table, plus about five times a segment and a
// few cached blocks of the old file per segment at work; old and new files are
// read, never held whole, so that a 32-bit process handles files of any size.
// The index is read-only once built: segments share it across threads; an
// OldBlocks belongs to one thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "patch/Delta.h"
#include "patch/PatchFormat.h"
#include "platform/Files.h"

namespace patch {

// len bytes at pos of f (the file at path, named in the error), in as many
// reads as it takes; throws std::runtime_error when they cannot all be read.
void ReadExactly(platform::File& f, uint64_t pos, uint8_t* buf, size_t len, const std::string& path);

// Random access to an old file as the transform shows it, through a few
// cached blocks. Errors throw std::runtime_error.
class OldBlocks {
 public:
  OldBlocks(const std::string& path, uint64_t size, Transform transform);
  uint64_t size() const { return size_; }
  // The bytes at pos (< size) and how many follow in the same block.
  const uint8_t* At(uint64_t pos, size_t* avail);
  uint8_t Byte(uint64_t pos) {
    size_t avail;
    return *At(pos, &avail);
  }
  // Index candidates land all over the old file, and each costs a block
  // read when it misses: small blocks keep that read short, many of them
  // keep the same 8 MiB at hand. A multiple of the transform's block.
  static constexpr size_t kBlock = 1 << 16;
  static constexpr size_t kCached = 128;

 private:
  struct Slot {
    uint64_t start = UINT64_MAX;
    uint64_t used = 0;
    std::vector<uint8_t> data;
  };
  std::string path_;
  platform::File file_;
  uint64_t size_;
  Transform transform_;
  Slot slots_[kCached];
  uint64_t clock_ = 0;
  size_t last_ = 0;
};

class OldIndex {
 public:
  static constexpr size_t kIndexedBytes = 32;
  // Indexes the old file at path (size bytes) in a table of 2^slotsLog2
  // entries of 8 bytes: the stride is chosen so that the table is at most
  // half full.
  void Build(const std::string& path, uint64_t size, Transform transform, unsigned slotsLog2);
  uint64_t stride() const { return stride_; }
  // The first indexed offsets whose hash is h (at most kProbes).
  size_t Find(uint64_t h, uint64_t* offsets) const;
  static constexpr size_t kProbes = 8;
  static uint64_t Hash(const uint8_t* p);
  // The hash of the window one byte further: out leaves it, in enters it.
  static uint64_t Roll(uint64_t h, uint8_t out, uint8_t in);
  static uint64_t MemoryFor(unsigned slotsLog2) { return uint64_t(8) << slotsLog2; }

 private:
  std::vector<uint64_t> slots_;  // fingerprint << 32 | sample number + 1; 0: empty
  unsigned log2_ = 0;
  uint64_t stride_ = 1;
};

// Appends the operations that rebuild new[start, start + len) (the new file
// at newPath as the transform shows it; start a multiple of kX86Block) from
// the old file behind index and old.
void MakeSegmentDelta(const OldIndex& index, OldBlocks& old, const std::string& newPath, uint64_t start,
                      size_t len, Transform transform, DeltaOps* out);

// For code: the same, then the segment matched again with a suffix array of
// the old file's stretch of window bytes where the first matches say it came
// from (bsdiff's approximate matches find what the index cannot: code
// changes every few bytes); the one that codes smaller is kept.
void MakeCodeSegmentDelta(const OldIndex& index, OldBlocks& old, const std::string& newPath, uint64_t start,
                          size_t len, size_t window, DeltaOps* out);
inline uint64_t CodeSegmentMemory(uint64_t len, uint64_t window) {
  return 10 * window + 4 * len + (uint64_t(64) << 20);
}

// Memory one segment of len bytes may take at work (its copy, its output, the
// old file's cached blocks).
inline uint64_t SegmentMemory(uint64_t len) { return 5 * len + OldBlocks::kBlock * OldBlocks::kCached; }

}  // namespace patch
