#include "patch/X86Transform.h"

namespace patch {
namespace {

// A target kept in the same 25-bit signed range as the displacement it came
// from: its top byte stays 0x00 or 0xFF, so the decoder recognises the
// instructions the encoder converted. An opcode whose displacement is not in
// that range is left alone, and so are the four bytes after it: a later
// conversion changing them would change what the decoder sees there.
void Convert(uint8_t* data, size_t len, uint64_t start, bool encode) {
  size_t keep = 0;  // bytes before this offset stay as they are
  for (size_t i = 0; i + 5 <= len;) {
    if ((data[i] & 0xFE) != 0xE8) {
      ++i;
      continue;
    }
    if (i + 1 < keep || (data[i + 4] != 0x00 && data[i + 4] != 0xFF)) {
      keep = i + 5;
      ++i;
      continue;
    }
    uint8_t* p = data + i + 1;
    uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                 static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    const uint32_t next = static_cast<uint32_t>(start + i + 5);
    v = encode ? v + next : v - next;
    v &= 0x01FFFFFFu;
    if (v & 0x01000000u) v |= 0xFE000000u;
    for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
    i += 5;
  }
}

void Blocks(uint8_t* data, size_t len, uint64_t start, bool encode) {
  for (size_t off = 0; off < len; off += kX86Block) {
    size_t n = len - off < kX86Block ? len - off : kX86Block;
    Convert(data + off, n, start + off, encode);
  }
}

}  // namespace

void X86Encode(uint8_t* data, size_t len, uint64_t start) { Convert(data, len, start, true); }
void X86Decode(uint8_t* data, size_t len, uint64_t start) { Convert(data, len, start, false); }
void X86EncodeBlocks(uint8_t* data, size_t len, uint64_t start) { Blocks(data, len, start, true); }
void X86DecodeBlocks(uint8_t* data, size_t len, uint64_t start) { Blocks(data, len, start, false); }

bool LooksLikeX86Code(const uint8_t* head, size_t len) {
  if (len >= 2 && head[0] == 'M' && head[1] == 'Z') return true;
  if (len >= 20 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') {
    const unsigned machine = head[5] == 2 ? (head[18] << 8 | head[19]) : (head[19] << 8 | head[18]);
    return machine == 3 || machine == 62;  // EM_386, EM_X86_64
  }
  return false;
}

}  // namespace patch
