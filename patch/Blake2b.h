// BLAKE2b (RFC 7693) with a 32-byte digest: the strong hash that identifies
// every file state and the patch file itself. Streaming; no state shared.
#pragma once
#include <cstddef>
#include <cstdint>

namespace patch {

constexpr size_t kHashSize = 32;

class Blake2b {
 public:
  Blake2b();
  void Update(const void* data, size_t len);
  void Final(uint8_t out[kHashSize]);

 private:
  void Compress(const uint8_t block[128], bool last);
  uint64_t h_[8];
  uint64_t t_[2];
  uint8_t buf_[128];
  size_t fill_;
};

void HashBytes(const void* data, size_t len, uint8_t out[kHashSize]);

}  // namespace patch
