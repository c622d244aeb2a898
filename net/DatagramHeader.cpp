/*
 * Encodes and decodes the 12-byte header one byte at a time in little-endian order, whatever the
 * host byte order, and derives the fragment slices from the total length. Classify decodes a
 * received datagram and accepts it as an acknowledgement, a whole message or a fragment only when
 * every header field agrees with the datagram's own length.
 */
#include "net/DatagramHeader.h"

namespace datagram {

void EncodeHeader(const Header& h, uint8_t* out) {
  out[0] = h.fragmentIndex;
  out[1] = h.flags;
  out[2] = static_cast<uint8_t>(h.totalLength);
  out[3] = static_cast<uint8_t>(h.totalLength >> 8);
  for (int i = 0; i < 4; ++i) {
    out[4 + i] = static_cast<uint8_t>(h.sequence >> (8 * i));
    out[8 + i] = static_cast<uint8_t>(h.fragmentGroup >> (8 * i));
  }
}

Header DecodeHeader(const uint8_t* in) {
  Header h;
  h.fragmentIndex = in[0];
  h.flags = in[1];
  h.totalLength = static_cast<uint16_t>(in[2] | (in[3] << 8));
  for (int i = 0; i < 4; ++i) {
    h.sequence |= static_cast<uint32_t>(in[4 + i]) << (8 * i);
    h.fragmentGroup |= static_cast<uint32_t>(in[8 + i]) << (8 * i);
  }
  return h;
}

Header AckHeader(uint32_t sequence) {
  Header h;
  h.flags = kFlagAck;
  h.sequence = sequence;
  return h;
}

uint32_t FragmentCount(uint32_t totalLength) {
  if (totalLength < kHeaderSize) return 0;
  // Total 2036 has a body of 2024, which gives 2024 / 1012 + 1 = 3 fragments, the last of them
  // empty.
  return (totalLength - kHeaderSize) / kFragmentBody + 1;
}

uint32_t FragmentBodySize(uint32_t totalLength, uint32_t index) {
  const uint32_t count = FragmentCount(totalLength);
  if (index >= count) return 0;
  if (index + 1 < count) return kFragmentBody;
  // For the last slice, total 1025 has a body of 1013, so fragment 1 holds 1013 − 1012 = 1 byte.
  return (totalLength - kHeaderSize) - index * kFragmentBody;
}

Kind Classify(const uint8_t* data, size_t length, Header* header) {
  if (data == nullptr || length < kHeaderSize || length > kMaxDatagram) return Kind::kMalformed;
  const Header h = DecodeHeader(data);
  if (h.flags & ~(kFlagAck | kFlagReliable | kFlagFragment)) return Kind::kMalformed;
  Kind kind;
  if (h.flags & kFlagAck) {
    if (h.flags != kFlagAck || length != kHeaderSize || h.totalLength != 0 ||
        h.fragmentIndex != 0 || h.fragmentGroup != 0)
      return Kind::kMalformed;
    kind = Kind::kAck;
  } else if (h.flags & kFlagFragment) {
    if (h.totalLength <= kMaxDatagram) return Kind::kMalformed;  // would never have been split
    if (h.fragmentIndex >= FragmentCount(h.totalLength)) return Kind::kMalformed;
    // length is at least 12 here, so the subtraction cannot wrap.
    if (length - kHeaderSize != FragmentBodySize(h.totalLength, h.fragmentIndex))
      return Kind::kMalformed;
    kind = Kind::kFragment;
  } else {
    if (h.totalLength != length || h.fragmentIndex != 0 || h.fragmentGroup != 0)
      return Kind::kMalformed;
    kind = Kind::kMessage;
  }
  *header = h;
  return kind;
}

}  // namespace datagram
