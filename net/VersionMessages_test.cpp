/*
 * Tests the version codec against hand-built big-endian payloads, through a scrambled round trip,
 * a table of malformed replies, the request recogniser and random input. Be16, Be32, Text and Cat
 * assemble payloads byte by byte. Read places a payload into a KVXPacket and moves the cursor
 * before calling ReadVersionReply, so every case goes through one path.
 */
#include "net/VersionMessages.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "net/KVXPacket.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Be16(65) is {0, 65}; Be16(0xFFFF) is {0xFF, 0xFF}, which the reader's int16_t sees as -1.
Bytes Be16(int v) { return {static_cast<uint8_t>((v >> 8) & 0xFF), static_cast<uint8_t>(v & 0xFF)}; }
Bytes Be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Reads an unscrambled payload (ID first) as a reply.
ReplyCheck Read(const Bytes& payload, VersionReply* out) {
  // Four zero bytes stand in front of the payload, matching the 4 + VersionReplyPayloadSize wire
  // size checked in the round-trip test.
  Bytes wire(4, 0);
  wire.insert(wire.end(), payload.begin(), payload.end());
  KVXPacket packet;
  // If SetBuffer refuses the bytes, the reader still runs on the packet as it stands, so the case
  // gets a verdict rather than being skipped.
  if (packet.SetBuffer(wire.data(), static_cast<uint32_t>(wire.size())) != 1) return ReadVersionReply(&packet, out);
  packet.Seek(3, 0);  // the reader must not depend on where the cursor stands
  return ReadVersionReply(&packet, out);
}

TEST(VersionMessages, RequestIsTheIdAloneAndEighteenBytesOnTheWire) {
  KVXPacket request;
  WriteVersionRequest(&request);
  uint8_t* bytes = nullptr;
  int32_t length = 0;
  request.GetBuffer(&bytes, &length);
  // The buffer holds 4 header bytes plus the 2-byte ID, and bytes 4 and 5 are 65 in big-endian
  // order.
  ASSERT_EQ(length, 6);  // + the 12-byte datagram header = 18
  EXPECT_EQ(bytes[4], 0);
  EXPECT_EQ(bytes[5], 65);
  const Bytes scrambled = ScrambledVersionRequest();
  EXPECT_TRUE(IsVersionRequest(scrambled.data(), scrambled.size()));
}

TEST(VersionMessages, ReplyRoundTripsThroughScrambling) {
  VersionReply reply;
  reply.version = 0xFFFFFFFEu;
  // These are boundary values the reader must accept: port 65535, port 1, and a host of exactly
  // kMaxDownloadHostLength bytes.
  reply.servers = {{11680, "dl1.example.com"}, {65535, "127.0.0.2"}, {1, std::string(kMaxDownloadHostLength, 'h')}};
  const Bytes wire = ScrambledVersionReply(reply);
  // The payload is 8 + (4 + 15) + (4 + 9) + (4 + 255) = 299, so the wire image is 303 bytes.
  EXPECT_EQ(wire.size(), 4 + VersionReplyPayloadSize(reply));

  Bytes copy = wire;
  KVXPacket packet;
  ASSERT_EQ(packet.SetBuffer(copy.data(), static_cast<uint32_t>(copy.size())), 1);
  ASSERT_EQ(packet.DecryptPacket(), 1);
  VersionReply read;
  ASSERT_EQ(ReadVersionReply(&packet, &read), ReplyCheck::kOk);
  EXPECT_EQ(read.version, reply.version);
  ASSERT_EQ(read.servers.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(read.servers[i].port, reply.servers[i].port);
    EXPECT_EQ(read.servers[i].host, reply.servers[i].host);
  }
  // A reply carries ID 65 as well, but its size differs from the request's, so the exact-size test
  // refuses it.
  EXPECT_FALSE(IsVersionRequest(wire.data(), wire.size())) << "a reply is not a request";
}

TEST(VersionMessages, HostileRepliesAreRefusedWithoutPartialResults) {
  struct Case {
    const char* label;
    Bytes payload;
    ReplyCheck expected;
    size_t servers;  // when kOk
  };
  const Bytes id = Be16(65);
  const Bytes v57 = Be32(57);
  // Traces through the cases: the bare request passes the ID check and then fails reading the
  // version. Count 65535 fails on the first port. Length 256 is refused as kBadHostLength before
  // any position check. Length 200 with five bytes present is caught by the position check before
  // reserve. A zero-length host is accepted as one entry.
  const Case cases[] = {
      {"no payload at all", {}, ReplyCheck::kNoPacketId, 0},
      {"another ID", Cat({Be16(66), v57, Be16(0)}), ReplyCheck::kOtherPacketId, 0},
      {"the bare request", id, ReplyCheck::kTruncated, 0},
      {"version cut short", Cat({id, Bytes{0, 0, 57}}), ReplyCheck::kTruncated, 0},
      {"count missing", Cat({id, v57}), ReplyCheck::kTruncated, 0},
      {"no entries", Cat({id, v57, Be16(0)}), ReplyCheck::kOk, 0},
      {"trailing bytes ignored", Cat({id, v57, Be16(0), Bytes{1, 2, 3}}), ReplyCheck::kOk, 0},
      {"two entries", Cat({id, v57, Be16(2), Be16(11680), Be16(1), Text("a"), Be16(80), Be16(2), Text("bc")}),
       ReplyCheck::kOk, 2},
      {"count above the entries", Cat({id, v57, Be16(2), Be16(11680), Be16(1), Text("a")}), ReplyCheck::kTruncated, 0},
      {"count 65535, nothing behind", Cat({id, v57, Be16(65535)}), ReplyCheck::kTruncated, 0},
      {"port cut short", Cat({id, v57, Be16(1), Bytes{0x2D}}), ReplyCheck::kTruncated, 0},
      {"host length missing", Cat({id, v57, Be16(1), Be16(11680)}), ReplyCheck::kTruncated, 0},
      {"host length -1", Cat({id, v57, Be16(1), Be16(11680), Be16(0xFFFF), Text("abc")}),
       ReplyCheck::kBadHostLength, 0},
      {"host length -32768", Cat({id, v57, Be16(1), Be16(11680), Be16(0x8000)}), ReplyCheck::kBadHostLength, 0},
      {"host length above any name", Cat({id, v57, Be16(1), Be16(1), Be16(256), Bytes(256, 'x')}),
       ReplyCheck::kBadHostLength, 0},
      {"host longer than the packet", Cat({id, v57, Be16(1), Be16(1), Be16(200), Text("short")}),
       ReplyCheck::kTruncated, 0},
      {"host holds a zero byte", Cat({id, v57, Be16(1), Be16(1), Be16(3), Bytes{'a', 0, 'b'}}), ReplyCheck::kBadHost,
       0},
      {"empty host", Cat({id, v57, Be16(1), Be16(1), Be16(0)}), ReplyCheck::kOk, 1},
  };
  for (const Case& c : cases) {
    VersionReply out;
    // Seeding the output with 12345 exposes any write that a refused reply makes.
    out.version = 12345;
    const ReplyCheck got = Read(c.payload, &out);
    EXPECT_EQ(got, c.expected) << c.label << ": " << ReplyCheckName(got);
    if (c.expected == ReplyCheck::kOk) {
      EXPECT_EQ(out.version, 57u) << c.label;
      EXPECT_EQ(out.servers.size(), c.servers) << c.label;
    } else {
      EXPECT_EQ(out.version, 12345u) << c.label << ": a refused reply changed the output";
      EXPECT_TRUE(out.servers.empty()) << c.label;
    }
  }
}

TEST(VersionMessages, RequestCheckRefusesAnythingButTheExactRequest) {
  const Bytes request = ScrambledVersionRequest();
  struct Case {
    const char* label;
    Bytes body;
    bool expected;
  };
  Bytes flipped = request;
  // Flipping one bit of the scrambled image must be refused, either by DecryptPacket's result or
  // by the ID comparison.
  flipped[5] ^= 0x01;
  Bytes longer = request;
  longer.push_back(0);
  Bytes otherId;
  {
    // This is built by hand because WriteVersionRequest always writes 65; its length matches the
    // request, so only decryption and the ID comparison can reject it.
    KVXPacket p;
    p << static_cast<int16_t>(66);
    p.EncryptPacket();
    uint8_t* b;
    int32_t n;
    p.GetBuffer(&b, &n);
    otherId.assign(b, b + n);
  }
  const Case cases[] = {
      {"request", request, true},
      {"payload byte changed", flipped, false},
      {"one byte more", longer, false},
      {"five bytes", Bytes(request.begin(), request.begin() + 5), false},
      {"empty", {}, false},
      {"ID 66", otherId, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsVersionRequest(c.body.data(), c.body.size()), c.expected) << c.label;
}

// Random payloads behind ID 65: whatever they hold, the reader returns a
// verdict without reading outside the packet (the sanitizers watch).
TEST(VersionMessages, RandomRepliesNeverReadOutsideThePacket) {
  // The fixed seed makes the 20000 rounds repeatable.
  std::mt19937 random(5);
  for (int round = 0; round < 20000; ++round) {
    Bytes payload = Be16(65);
    const size_t extra = random() % 64;
    // About a quarter of the bytes are forced to zero, so zero counts, lengths and host bytes come
    // up often.
    for (size_t i = 0; i < extra; ++i) payload.push_back(static_cast<uint8_t>(random() % 4 == 0 ? 0 : random()));
    VersionReply out;
    const ReplyCheck got = Read(payload, &out);
    if (got == ReplyCheck::kOk) {
      size_t size = 0;
      for (const DownloadServerAddress& s : out.servers) size += 4 + s.host.size();
      // Each accepted entry consumed four bytes plus its host, and the fixed fields eight. A
      // 14-byte payload, for example, can yield at most one entry with a 2-byte host.
      ASSERT_LE(8 + size, payload.size());
    }
  }
}

}  // namespace
