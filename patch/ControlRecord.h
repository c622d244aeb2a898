// The records of a patch's CONTROL stream (PatchFormat.h), both ways: the
// maker's encoder (RecordWriter, Delta.h) and the applier's reader, so that
// the layout of a record is written down in one place. A record is four
// varints: copy length (format version 2 only; 0 in version 1), diff
// length, extra length, and the zig-zag coded seek of the base cursor. No
// shared state.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "patch/Streams.h"

namespace patch {

struct ControlRecord {
  uint64_t copy = 0;   // bytes of the base copied as they are
  uint64_t diff = 0;   // bytes of the base, each added to a byte of DIFF
  uint64_t extra = 0;  // bytes copied from EXTRA
  int64_t seek = 0;    // how far the base cursor moves after them
};

// Varints: seven bits a byte, low bits first, the top bit set on every byte
// but the last.
size_t PutVarint(uint64_t v, uint8_t* out);  // out has room for 10 bytes
inline uint64_t ZigZag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
inline int64_t UnZigZag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

// Appends r as the maker writes it (format version 2).
void AppendControlRecord(const ControlRecord& r, std::vector<uint8_t>* control);
// Reads the next record from control as format version lays it out:
// kCorrupt when the stream ends inside it or a varint passes 64 bits; the
// lengths are not checked against any file here.
StreamStatus ReadControlRecord(StreamReader* control, uint16_t version, ControlRecord* r);

}  // namespace patch
