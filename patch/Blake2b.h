// BLAKE2b (RFC 7693) with a 32-byte digest: the strong hash that identifies
// every file state and the patch file itself. libsodium's crypto_generichash
// behind a small streaming interface. No state shared between objects.
#pragma once
#include <sodium/crypto_generichash.h>

#include <cstddef>
#include <cstdint>

namespace patch {

constexpr size_t kHashSize = 32;

class Blake2b {
 public:
  Blake2b();
  void Update(const void* data, size_t len);
  // Once; the object is spent afterwards.
  void Final(uint8_t out[kHashSize]);

 private:
  crypto_generichash_state state_;
};

void HashBytes(const void* data, size_t len, uint8_t out[kHashSize]);

}  // namespace patch
