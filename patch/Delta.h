// The delta maker: finds, for a new file, the stretches of an old file that it
// was made from (a suffix array of the old file, bsdiff-style approximate
// matches), and writes the control records, the byte differences and the new
// bytes that rebuild it (PatchFormat.h). Used by the patch builder only; its
// memory grows with the old file (about 9 bytes a byte). No shared state.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace patch {

// The suffix array of data[0..n): the starting positions of its suffixes in
// sorted order (SA-IS, linear time).
std::vector<int32_t> SuffixArray(const uint8_t* data, size_t n);

struct DeltaOut {
  std::vector<uint8_t>* control;
  std::vector<uint8_t>* diff;
  std::vector<uint8_t>* extra;
};

// Appends the records that rebuild nw[0..newSize) from old[0..oldSize);
// sa is SuffixArray(old, oldSize). With oldSize 0 (no base) the whole file
// goes to the extra bytes.
void MakeDelta(const uint8_t* old, size_t oldSize, const std::vector<int32_t>& sa,
               const uint8_t* nw, size_t newSize, DeltaOut out);

}  // namespace patch
