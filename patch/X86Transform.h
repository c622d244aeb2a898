// The branch target transform for x86 and x86-64 code: the 32-bit relative
// target of each CALL (E8) and JMP (E9) becomes an absolute one, so that
// code moved by an edit elsewhere keeps the same bytes and the delta between
// two builds shrinks. The file is cut into blocks of kX86Block bytes at fixed
// offsets and each block is converted on its own (an instruction across a
// block's end stays as it is), so that any block of a file can be converted
// without the bytes before it. Encode and Decode are exact inverses for any
// bytes, code or not. Pure functions: thread-safe.
#pragma once
#include <cstddef>
#include <cstdint>

namespace patch {

constexpr size_t kX86Block = 4 << 10;

// Converts data[0..len) in place, the block at file offset start (a multiple
// of kX86Block), len at most kX86Block.
void X86Encode(uint8_t* data, size_t len, uint64_t start);
void X86Decode(uint8_t* data, size_t len, uint64_t start);

// Converts a run of whole blocks (and a last, shorter one) starting at file
// offset start, a multiple of kX86Block.
void X86EncodeBlocks(uint8_t* data, size_t len, uint64_t start);
void X86DecodeBlocks(uint8_t* data, size_t len, uint64_t start);

// Whether a file that begins with these bytes is worth trying the transform
// on: a Windows program or library (MZ) or an ELF file for x86 or x86-64.
bool LooksLikeX86Code(const uint8_t* head, size_t len);

}  // namespace patch
