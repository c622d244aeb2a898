/*
 * Tests KVXPacket through its public interface. Write tests compare the wire image from GetBuffer
 * against expected payload bytes and capacities. Read tests run step lists of Gets and Seeks,
 * checking each value, thrown code and cursor. The borrowed-buffer test confirms that adopted
 * bytes are copied before growth and never changed. The scrambling tests swap the process-wide
 * calendar clock for a fake, compare EncryptPacket with an independent restatement of the scheme,
 * and check that DecryptPacket detects damage.
 */
#include "net/KVXPacket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <type_traits>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Copies exactly the length GetBuffer reports, so image size checks WrittenLength + 4.
Bytes WireImage(const KVXPacket& p) {
  uint8_t* buffer = nullptr;
  int32_t length = 0;
  p.GetBuffer(&buffer, &length);
  return Bytes(buffer, buffer + length);
}

// Runs f and returns the code of the KVXPacketException* it throws, or 0.
int32_t ThrownCode(const std::function<void()>& f) {
  try {
    f();
  } catch (KVXPacketException* e) {
    int32_t code = e->GetCode();
    delete e;
    return code;
  }
  return 0;
}

static_assert(!std::is_copy_constructible<KVXPacket>::value, "a copy would share the buffer");
static_assert(!std::is_copy_assignable<KVXPacket>::value, "a copy would share the buffer");

TEST(KVXPacket, Writes) {
  struct Case {
    const char* name;
    std::function<void(KVXPacket&)> write;
    Bytes payload;        // the wire image after the 4 header bytes
    int32_t payloadSize;  // capacity after the writes (exact growth + 5)
  };
  // Capacities follow QueryBufferSpace: a first write of n bytes gives n + 5, so an int32 gives 9
  // and a char 6. The 12 in the just-fits case comes from regrowing at offset 6 + 1 + 5.
  const Case cases[] = {
      {"16-bit 258", [](KVXPacket& p) { p << int16_t{258}; }, {1, 2}, 7},
      {"16-bit -2", [](KVXPacket& p) { p << int16_t{-2}; }, {0xFF, 0xFE}, 7},
      {"unsigned 16-bit stays 2 bytes", [](KVXPacket& p) { p << uint16_t{0xABCD}; }, {0xAB, 0xCD}, 7},
      {"32-bit", [](KVXPacket& p) { p << int32_t{0x01020304}; }, {1, 2, 3, 4}, 9},
      {"char", [](KVXPacket& p) { p << 'A'; }, {'A'}, 6},
      {"text without terminator or length", [](KVXPacket& p) { p << "abc"; }, {'a', 'b', 'c'}, 8},
      {"empty text still makes room", [](KVXPacket& p) { p << ""; }, {}, 5},
      {"ID and a 32-bit field: length 10",
       [](KVXPacket& p) { p << int16_t{65} << int32_t{7}; }, {0, 65, 0, 0, 0, 7}, 7},
      {"a write that just fits grows",
       [](KVXPacket& p) { p << int16_t{1} << int32_t{2} << char{3}; }, {0, 1, 0, 0, 0, 2, 3}, 12},
      {"Seek(3, 1) leaves a zero gap",
       [](KVXPacket& p) { p.Seek(3, 1); p << int16_t{0x0506}; }, {0, 0, 0, 5, 6}, 10},
      {"Seek with mode 2 does nothing",
       [](KVXPacket& p) { p << char{9}; p.Seek(40, 2); p << char{8}; }, {9, 8}, 6},
      {"Seek(0, 0) rewinds: the length follows the cursor",
       [](KVXPacket& p) { p << int32_t{0x01020304}; p.Seek(0, 0); p << int16_t{0x0A0B}; }, {0x0A, 0x0B}, 9},
  };
  // The rewind case wrote 4 payload bytes but shows only the 2 before the cursor, because the
  // image length follows Position.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KVXPacket p;
    c.write(p);
    Bytes image = WireImage(p);
    ASSERT_EQ(image.size(), c.payload.size() + 4);
    EXPECT_EQ(Bytes(image.begin() + 4, image.end()), c.payload);
    EXPECT_EQ(p.GetPayloadSize(), c.payloadSize);
    EXPECT_FALSE(p.IsBorrowed());
  }
}

TEST(KVXPacket, Reads) {
  enum Op { kGet8, kGet16, kGetU16, kGet32, kGetId, kSeek0, kSeek1 };
  struct Step {
    Op op;
    int64_t expect;   // value read (0 after a throw); for seeks the offset
    bool throws;
    int32_t position; // cursor afterwards
  };
  struct Case {
    const char* name;
    bool adopt;        // SetBuffer(datagram) first
    Bytes datagram;    // header + payload
    int setResult;
    int32_t payloadSize;
    std::vector<Step> steps;
  };
  // In the mid-way case the payload is 00 41 00 00 01 00 7F. Skipping 2 bytes, the int32 reads 00
  // 00 01 00 = 256, and GetPacketID still gives 65 with the cursor at 6. With 3 bytes left, an
  // int32 at cursor 2 needs 2 + 4 = 6 > 5 and throws.
  const Case cases[] = {
      {"new packet: no ID, every Get throws", false, {}, 0, 0,
       {{kGetId, 0, false, 0}, {kGet16, 0, true, 0}, {kGet8, 0, true, 0}}},
      {"5-byte datagram refused", true, {1, 2, 3, 4, 5}, 0, 0, {{kGetId, 0, false, 0}}},
      {"6-byte datagram: the ID and nothing more", true, {0, 0, 0, 0, 0, 65}, 1, 2,
       {{kGetId, 65, false, 0}, {kGet16, 65, false, 2}, {kGet8, 0, true, 2}}},
      {"ID read mid-way leaves the cursor", true, {0, 0, 0, 0, 0, 65, 0, 0, 1, 0, 0x7F}, 1, 7,
       {{kSeek1, 2, false, 2}, {kGet32, 256, false, 6}, {kGetId, 65, false, 6}, {kGet8, 0x7F, false, 7}}},
      {"4 bytes wanted, 3 left", true, {0, 0, 0, 0, 0, 1, 9, 9, 9}, 1, 5,
       {{kGet16, 1, false, 2}, {kGet32, 0, true, 2}, {kGet16, 0x0909, false, 4}}},
      {"signed and unsigned 16-bit", true, {0, 0, 0, 0, 0xFF, 0xFE, 0xFF, 0xFE}, 1, 4,
       {{kGet16, -2, false, 2}, {kGetU16, 0xFFFE, false, 4}}},
      {"negative cursor never reads the header", true, {0, 0, 0, 0, 0, 65}, 1, 2,
       {{kSeek0, -4, false, -4}, {kGet16, 0, true, -4}, {kGetId, 65, false, -4}}},
      {"cursor far past the end", true, {0, 0, 0, 0, 0, 65}, 1, 2,
       {{kSeek0, 0x7FFFFFFF, false, 0x7FFFFFFF}, {kGet32, 0, true, 0x7FFFFFFF}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KVXPacket p;
    // SetBuffer takes a non-const pointer, so the case's const bytes are copied first.
    Bytes datagram = c.datagram;
    if (c.adopt) {
      EXPECT_EQ(p.SetBuffer(datagram.data(), static_cast<uint32_t>(datagram.size())), c.setResult);
    }
    EXPECT_EQ(p.GetPayloadSize(), c.payloadSize);
    // Only a successful adoption marks the buffer borrowed; a refused one keeps the packet's own
    // empty block.
    EXPECT_EQ(p.IsBorrowed(), c.setResult == 1);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE(i);
      int64_t got = 0;
      int32_t code = 0;
      // Outputs start at 0xAA or 0x55, so a Get that throws must be seen to reset them to 0.
      switch (s.op) {
        case kGet8: { unsigned char v = 0xAA; code = ThrownCode([&] { p.Get(&v); }); got = v; break; }
        case kGet16: { int16_t v = 0x55; code = ThrownCode([&] { p.Get(&v); }); got = v; break; }
        case kGetU16: { uint16_t v = 0x55; code = ThrownCode([&] { p.Get(&v); }); got = v; break; }
        case kGet32: { int32_t v = 0x55; code = ThrownCode([&] { p.Get(&v); }); got = v; break; }
        case kGetId: got = p.GetPacketID(); break;
        case kSeek0: p.Seek(static_cast<int32_t>(s.expect), 0); got = s.expect; break;
        case kSeek1: p.Seek(static_cast<int32_t>(s.expect), 1); got = s.expect; break;
      }
      EXPECT_EQ(got, s.expect);
      EXPECT_EQ(code, s.throws ? KVXPacketException::kReadPastEnd : 0);
      EXPECT_EQ(p.GetPosition(), s.position);
    }
  }
}

TEST(KVXPacket, BorrowedBufferIsNeverFreedOrOverrun) {
  Bytes datagram = {0, 0, 0, 0, 0, 65, 1, 2};
  {
    KVXPacket p;
    ASSERT_EQ(p.SetBuffer(datagram.data(), static_cast<uint32_t>(datagram.size())), 1);
    p.Seek(4, 0);
    // PayloadSize is 4, so this write ends at 8 and grows the capacity to 13, copying all 8
    // adopted bytes into an owned block.
    p << int32_t{0x0A0B0C0D};  // does not fit: copied into a block of its own
    EXPECT_FALSE(p.IsBorrowed());
    Bytes image = WireImage(p);
    EXPECT_EQ(image, (Bytes{0, 0, 0, 0, 0, 65, 1, 2, 0x0A, 0x0B, 0x0C, 0x0D}));
    p.Destroy();
    EXPECT_EQ(p.GetPayloadSize(), 0);
    EXPECT_EQ(p.GetPosition(), 0);
  }
  // Runs after p is gone, confirming that neither the growth, the destructor nor Destroy wrote to
  // or freed the caller's vector.
  EXPECT_EQ(datagram, (Bytes{0, 0, 0, 0, 0, 65, 1, 2}));  // the caller's bytes are untouched
  KVXPacket q;
  q.Seek(-1, 0);
  // A negative cursor is refused by QueryBufferSpace before any byte is written.
  EXPECT_EQ(ThrownCode([&] { q << int16_t{1}; }), KVXPacketException::kWriteOutside);
  uint8_t one = 0;
  EXPECT_EQ(q.SetBuffer(nullptr, 10), 0);
  // 0x80000000 exceeds the 2 GB limit, so SetBuffer refuses without using the pointer.
  EXPECT_EQ(q.SetBuffer(&one, 0x80000000u), 0);
}

// --- scrambling ---

uint32_t g_fakeSeconds = 0;
uint32_t FakeSeconds() { return g_fakeSeconds; }

class Scrambling : public ::testing::Test {
 protected:
  // Every packet reads one process-wide clock, so each test installs the fake and restores
  // whatever was set before.
  void SetUp() override { previous_ = KVXPacket::SetCalendarClock(&FakeSeconds); }
  void TearDown() override { KVXPacket::SetCalendarClock(previous_); }
  KVXPacket::CalendarClock previous_ = nullptr;
};

Bytes Scrambled(const Bytes& payload, uint32_t seconds) {
  g_fakeSeconds = seconds;
  KVXPacket p;
  // Writing byte by byte makes the written length equal the payload length, whatever capacity
  // growth leaves.
  for (uint8_t b : payload) p << static_cast<char>(b);
  p.EncryptPacket();
  return WireImage(p);
}

// Independent restatement of the scheme: seed = first draw in 0..512 from
// the clock, keystream = low bytes of the following states.
Bytes Reference(const Bytes& payload, uint32_t seconds) {
  // Bounds 0..512 mean a modulus of 513 on the first state, seconds * 7563921 + 1. For seconds 0
  // that gives seed 1.
  const uint32_t seed = (seconds * 7563921u + 1u) % 513u;
  uint32_t sum = 0;
  for (uint8_t b : payload) sum += b;
  Bytes out = {static_cast<uint8_t>(seed), static_cast<uint8_t>(seed >> 8),
               static_cast<uint8_t>(sum), static_cast<uint8_t>(sum >> 8)};
  uint32_t state = seed;
  for (uint8_t b : payload) {
    // Bounds 0..255 mean a modulus of 256, which is the low byte of each new state.
    state = state * 7563921u + 1u;
    out.push_back(static_cast<uint8_t>(b ^ (state & 0xFF)));
  }
  return out;
}

TEST_F(Scrambling, RoundTripMatchesTheScheme) {
  Bytes large(1000);
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 7 + 3);
  const struct {
    Bytes payload;
    uint32_t seconds;
  } cases[] = {{{}, 1700000000u}, {{0, 65}, 0}, {{0, 65, 0, 0, 0, 59, 0, 1}, 1234567}, {large, 0xFFFFFFFFu}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.size());
    Bytes image = Scrambled(c.payload, c.seconds);
    EXPECT_EQ(image, Reference(c.payload, c.seconds));
    KVXPacket back;
    // The empty payload gives a 4-byte image, which SetBuffer refuses, so only its scrambling is
    // compared.
    ASSERT_EQ(back.SetBuffer(image.data(), static_cast<uint32_t>(image.size())), image.size() >= 6 ? 1 : 0);
    if (image.size() < 6) continue;
    EXPECT_EQ(back.DecryptPacket(), 1);
    EXPECT_EQ(Bytes(image.begin() + 4, image.end()), c.payload);
  }
}

TEST_F(Scrambling, AnyChangedPayloadByteFailsTheChecksum) {
  const Bytes payload = {0, 65, 0, 0, 0, 59, 0, 2, 0x2B, 0x5D, 0, 9, 'h', 'o', 's', 't'};
  const Bytes image = Scrambled(payload, 42);
  // Starts at 4 so only payload bytes are damaged. The same keystream byte carries the mask into
  // the unscrambled byte, changing it by 1 to 255, which always moves the 16-bit sum.
  for (size_t at = 4; at < image.size(); ++at) {
    for (uint8_t mask : {0x01, 0x80, 0xFF}) {
      Bytes damaged = image;
      damaged[at] ^= mask;
      KVXPacket p;
      ASSERT_EQ(p.SetBuffer(damaged.data(), static_cast<uint32_t>(damaged.size())), 1);
      EXPECT_EQ(p.DecryptPacket(), 0) << "byte " << at << " mask " << int(mask);
    }
  }
}

TEST_F(Scrambling, SameSecondSameImageAndSeedAtMost512) {
  const Bytes payload = {0, 65, 1, 2, 3};
  EXPECT_EQ(Scrambled(payload, 99), Scrambled(payload, 99));
  EXPECT_NE(Scrambled(payload, 99), Scrambled(payload, 100));
  uint32_t highest = 0;
  // Clock values t * 4099 spread widely, exercising both the 512 bound and the reach of high
  // seeds.
  for (uint32_t t = 0; t < 200000; ++t) {
    Bytes image = Scrambled({}, t * 4099u);
    const uint32_t seed = image[0] | (image[1] << 8);
    ASSERT_LE(seed, 512u) << t;
    highest = seed > highest ? seed : highest;
  }
  EXPECT_GE(highest, 500u);  // the whole range is reached, not only low seeds
}

TEST(ScramblingClock, RealClockSeedsFromCalendarSeconds) {
  const uint32_t before = static_cast<uint32_t>(std::time(nullptr));
  KVXPacket p;
  p << int16_t{65};
  p.EncryptPacket();
  const uint32_t after = static_cast<uint32_t>(std::time(nullptr));
  const Bytes image = WireImage(p);
  const uint32_t seed = image[0] | (image[1] << 8);
  bool matches = false;
  // Each second between the two readings is tried, since the clock may tick during EncryptPacket.
  // Using != keeps the loop finite even if after is the largest uint32.
  for (uint32_t t = before; t != after + 1; ++t) matches |= seed == (t * 7563921u + 1u) % 513u;
  EXPECT_TRUE(matches) << seed;
}

}  // namespace
