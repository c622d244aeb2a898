#include "patch/Blake2b.h"

#include <cstring>

namespace patch {
namespace {

const uint64_t kIv[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                         0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                         0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

const uint8_t kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3}};

inline uint64_t Rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

Blake2b::Blake2b() : t_{0, 0}, buf_{}, fill_(0) {
  for (int i = 0; i < 8; ++i) h_[i] = kIv[i];
  h_[0] ^= 0x01010000ULL ^ kHashSize;  // no key, digest length 32
}

void Blake2b::Compress(const uint8_t block[128], bool last) {
  uint64_t m[16], v[16];
  for (int i = 0; i < 16; ++i) m[i] = Load64(block + 8 * i);
  for (int i = 0; i < 8; ++i) {
    v[i] = h_[i];
    v[i + 8] = kIv[i];
  }
  v[12] ^= t_[0];
  v[13] ^= t_[1];
  if (last) v[14] = ~v[14];
#define Z3K_G(a, b, c, d, x, y)   \
  a = a + b + x;                  \
  d = Rotr(d ^ a, 32);            \
  c = c + d;                      \
  b = Rotr(b ^ c, 24);            \
  a = a + b + y;                  \
  d = Rotr(d ^ a, 16);            \
  c = c + d;                      \
  b = Rotr(b ^ c, 63);
  for (int r = 0; r < 12; ++r) {
    const uint8_t* s = kSigma[r];
    Z3K_G(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
    Z3K_G(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
    Z3K_G(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
    Z3K_G(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
    Z3K_G(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
    Z3K_G(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
    Z3K_G(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
    Z3K_G(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
  }
#undef Z3K_G
  for (int i = 0; i < 8; ++i) h_[i] ^= v[i] ^ v[i + 8];
}

void Blake2b::Update(const void* data, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    // Keep the last block buffered: it must be compressed with the final flag.
    if (fill_ == 128) {
      t_[0] += 128;
      if (t_[0] < 128) ++t_[1];
      Compress(buf_, false);
      fill_ = 0;
    }
    if (fill_ == 0 && len > 128) {
      t_[0] += 128;
      if (t_[0] < 128) ++t_[1];
      Compress(p, false);
      p += 128;
      len -= 128;
      continue;
    }
    size_t n = 128 - fill_;
    if (n > len) n = len;
    std::memcpy(buf_ + fill_, p, n);
    fill_ += n;
    p += n;
    len -= n;
  }
}

void Blake2b::Final(uint8_t out[kHashSize]) {
  t_[0] += fill_;
  if (t_[0] < fill_) ++t_[1];
  std::memset(buf_ + fill_, 0, 128 - fill_);
  Compress(buf_, true);
  for (size_t i = 0; i < kHashSize; ++i) out[i] = static_cast<uint8_t>(h_[i / 8] >> (8 * (i % 8)));
}

void HashBytes(const void* data, size_t len, uint8_t out[kHashSize]) {
  Blake2b h;
  h.Update(data, len);
  h.Final(out);
}

}  // namespace patch
