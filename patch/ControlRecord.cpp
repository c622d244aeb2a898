/*
 * Encodes and decodes CONTROL records: AppendControlRecord packs the four fields as varints, with
 * the seek zig-zag coded, and ReadControlRecord reads them back with ReadVarint, skipping the copy
 * field in version 1.
 */
#include "patch/ControlRecord.h"

namespace patch {
namespace {

StreamStatus ReadVarint(StreamReader* in, uint64_t* v) {
  *v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    uint8_t b;
    StreamStatus s = in->Read(&b, 1);
    if (s != StreamStatus::kOk) return s;
    // At shift 63 only one bit of the uint64_t is left, so a byte above 1 would overflow or
    // continue past it, and it is refused.
    if (shift == 63 && b > 1) return StreamStatus::kCorrupt;
    *v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return StreamStatus::kOk;
  }
  return StreamStatus::kCorrupt;
}

}  // namespace

size_t PutVarint(uint64_t v, uint8_t* out) {
  size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<uint8_t>(v);
  return n;
}

void AppendControlRecord(const ControlRecord& r, std::vector<uint8_t>* control) {
  // Four varints of at most 10 bytes each.
  uint8_t buf[40];
  size_t n = PutVarint(r.copy, buf);
  n += PutVarint(r.diff, buf + n);
  n += PutVarint(r.extra, buf + n);
  // ZigZag maps -3 to 5 and 3 to 6, so small seeks either way stay short.
  n += PutVarint(ZigZag(r.seek), buf + n);
  control->insert(control->end(), buf, buf + n);
}

StreamStatus ReadControlRecord(StreamReader* control, uint16_t version, ControlRecord* r) {
  uint64_t zs = 0;
  r->copy = 0;
  StreamStatus s = version >= 2 ? ReadVarint(control, &r->copy) : StreamStatus::kOk;
  if (s == StreamStatus::kOk) s = ReadVarint(control, &r->diff);
  if (s == StreamStatus::kOk) s = ReadVarint(control, &r->extra);
  if (s == StreamStatus::kOk) s = ReadVarint(control, &zs);
  if (s == StreamStatus::kOk) r->seek = UnZigZag(zs);
  return s;
}

}  // namespace patch
