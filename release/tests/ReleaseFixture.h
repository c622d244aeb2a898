// Release files for tests: files that pass the servers' kind check without
// being whole patches (a patch header whose sizes match, then filler bytes),
// and the text a version-only file holds.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "patch/PatchFormat.h"

namespace release_test {

// size bytes (at least patch::kHeaderSize + patch::kManifestBlockHeader)
// that start with a patch header describing exactly this file; the body is
// filler from seed, so the header's hash does not match it.
inline std::string PatchLike(size_t size, uint32_t seed) {
  patch::Header h;
  h.bodySize = size - patch::kHeaderSize;
  h.manifestSize = patch::kManifestBlockHeader;
  uint8_t header[patch::kHeaderSize];
  patch::EncodeHeader(h, header);
  std::string out(reinterpret_cast<const char*>(header), sizeof header);
  uint32_t x = seed;
  while (out.size() < size) {
    x = x * 1103515245u + 12345u;
    out += static_cast<char>(x >> 16);
  }
  return out;
}

}  // namespace release_test
