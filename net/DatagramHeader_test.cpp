/*
 * Checks the header codec and the slicing against hand-computed bytes and counts. It then gives
 * Classify valid datagrams of each kind next to datagrams whose header contradicts their length,
 * flags or slot. Datagram builds a datagram from an encoded header followed by filler body bytes,
 * so a case can state a header that lies about the body it carries.
 */
#include "net/DatagramHeader.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace datagram;
using Bytes = std::vector<uint8_t>;

Bytes Datagram(uint8_t index, uint8_t flags, uint16_t total, uint32_t seq, uint32_t group,
               size_t body) {
  // Body bytes keep the fill value, and only the first 12 bytes are overwritten by the encoded
  // header.
  Bytes d(kHeaderSize + body, 0x5A);
  Header h;
  h.fragmentIndex = index;
  h.flags = flags;
  h.totalLength = total;
  h.sequence = seq;
  h.fragmentGroup = group;
  EncodeHeader(h, d.data());
  return d;
}

TEST(DatagramHeader, LittleEndianLayout) {
  Header h;
  h.fragmentIndex = 3;
  h.flags = kFlagReliable | kFlagFragment;
  // A different byte value at each position makes any swapped or misplaced byte show in the
  // expected array.
  h.totalLength = 0x0807;
  h.sequence = 0x0C0B0A09;
  h.fragmentGroup = 0x100F0E0D;
  uint8_t out[kHeaderSize];
  EncodeHeader(h, out);
  // Each field is written lowest byte first: 0x0807 becomes 7, 8, and the sequence 0x0C0B0A09
  // becomes 9, 10, 11, 12.
  EXPECT_EQ(Bytes(out, out + kHeaderSize), (Bytes{3, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  Header back = DecodeHeader(out);
  EXPECT_EQ(back.fragmentIndex, 3);
  EXPECT_EQ(back.flags, 6);
  EXPECT_EQ(back.totalLength, 0x0807);
  EXPECT_EQ(back.sequence, 0x0C0B0A09u);
  EXPECT_EQ(back.fragmentGroup, 0x100F0E0Du);
  // An acknowledgement carries only flag 1 and the sequence, and all its other fields stay 0.
  EncodeHeader(AckHeader(0xDEADBEEF), out);
  EXPECT_EQ(Bytes(out, out + kHeaderSize), (Bytes{0, 1, 0, 0, 0xEF, 0xBE, 0xAD, 0xDE, 0, 0, 0, 0}));
}

TEST(DatagramHeader, FragmentSlices) {
  const struct {
    uint32_t total;
    std::vector<uint32_t> bodies;
  } cases[] = {
      {1025, {1012, 1}},              // one byte over a datagram
      {12 + 2024, {1012, 1012, 0}},   // whole slices end with an empty fragment
      {12 + 3000, {1012, 1012, 976}},
      {65535, std::vector<uint32_t>(64, 1012)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    std::vector<uint32_t> expected = c.bodies;
    // Total 65535 has a body of 65523: 64 full slices take 64768 bytes, which leaves 755 bytes for
    // a 65th fragment.
    if (c.total == 65535) expected.push_back(65523 - 64 * 1012);
    ASSERT_EQ(FragmentCount(c.total), expected.size());
    for (uint32_t i = 0; i < expected.size(); ++i) EXPECT_EQ(FragmentBodySize(c.total, i), expected[i]);
    // An index equal to the count is out of range and reports no body.
    EXPECT_EQ(FragmentBodySize(c.total, static_cast<uint32_t>(expected.size())), 0u);
  }
}

TEST(DatagramHeader, ClassifyRefusesLyingHeaders) {
  const struct {
    const char* name;
    Bytes datagram;
    Kind kind;
  } cases[] = {
      {"bare acknowledgement", Datagram(0, kFlagAck, 0, 7, 0, 0), Kind::kAck},
      {"message", Datagram(0, 0, 20, 7, 0, 8), Kind::kMessage},
      {"reliable message of 1024", Datagram(0, kFlagReliable, 1024, 7, 0, 1012), Kind::kMessage},
      {"header-only message", Datagram(0, 0, 12, 7, 0, 0), Kind::kMessage},
      {"first fragment", Datagram(0, kFlagFragment, 1025, 7, 7, 1012), Kind::kFragment},
      {"last fragment", Datagram(1, kFlagFragment | kFlagReliable, 1025, 8, 7, 1), Kind::kFragment},
      {"empty last fragment", Datagram(2, kFlagFragment, 2036, 9, 7, 0), Kind::kFragment},
      {"11 bytes", Bytes(11, 0), Kind::kMalformed},
      {"over 1024 bytes", Datagram(0, 0, 1025, 7, 0, 1013), Kind::kMalformed},
      {"acknowledgement with data", Datagram(0, kFlagAck, 0, 7, 0, 4), Kind::kMalformed},
      {"acknowledgement with a length", Datagram(0, kFlagAck, 12, 7, 0, 0), Kind::kMalformed},
      {"reliable acknowledgement", Datagram(0, kFlagAck | kFlagReliable, 0, 7, 0, 0), Kind::kMalformed},
      {"unknown flag", Datagram(0, 0x08, 20, 7, 0, 8), Kind::kMalformed},
      {"total below 12", Datagram(0, 0, 5, 7, 0, 0), Kind::kMalformed},
      {"total above the datagram", Datagram(0, 0, 30, 7, 0, 8), Kind::kMalformed},
      {"total below the datagram", Datagram(0, 0, 15, 7, 0, 8), Kind::kMalformed},
      {"message with an index", Datagram(1, 0, 20, 7, 0, 8), Kind::kMalformed},
      {"message with a group", Datagram(0, 0, 20, 7, 3, 8), Kind::kMalformed},
      {"fragment of a short message", Datagram(0, kFlagFragment, 1024, 7, 7, 1012), Kind::kMalformed},
      {"fragment total below 12", Datagram(0, kFlagFragment, 4, 7, 7, 0), Kind::kMalformed},
      {"index beyond the count", Datagram(2, kFlagFragment, 1025, 7, 7, 0), Kind::kMalformed},
      {"index 255", Datagram(255, kFlagFragment, 65535, 7, 7, 0), Kind::kMalformed},
      {"body longer than its slot", Datagram(1, kFlagFragment, 1025, 7, 7, 2), Kind::kMalformed},
      {"body shorter than its slot", Datagram(0, kFlagFragment, 1025, 7, 7, 1000), Kind::kMalformed},
  };
  // For example, "index beyond the count" uses total 1025, which splits into 2 fragments, so index
  // 2 is refused.
  for (const auto& c : cases) {
    Header h;
    // h is not checked, since Classify fills it only for the accepted kinds.
    EXPECT_EQ(Classify(c.datagram.data(), c.datagram.size(), &h), c.kind) << c.name;
  }
  Header h;
  // A null pointer is refused before any byte is read, even with a length of 12.
  EXPECT_EQ(Classify(nullptr, 12, &h), Kind::kMalformed);
}

}  // namespace
