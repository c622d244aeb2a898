/*
 * Streaming BLAKE2b on libsodium's generic hash: each object holds its own unkeyed state, takes
 * Update calls in order, then one Final; HashBytes does all three over one buffer.
 */
#include "patch/Blake2b.h"

#include "sign/Sodium.h"

namespace patch {

static_assert(kHashSize == crypto_generichash_BYTES, "the patch format's hash is BLAKE2b-256");

Blake2b::Blake2b() {
  sign::SodiumReady();
  crypto_generichash_init(&state_, nullptr, 0, kHashSize);
}

void Blake2b::Update(const void* data, size_t len) {
  crypto_generichash_update(&state_, static_cast<const unsigned char*>(data), len);
}

void Blake2b::Final(uint8_t out[kHashSize]) { crypto_generichash_final(&state_, out, kHashSize); }

void HashBytes(const void* data, size_t len, uint8_t out[kHashSize]) {
  Blake2b h;
  h.Update(data, len);
  h.Final(out);
}

}  // namespace patch
