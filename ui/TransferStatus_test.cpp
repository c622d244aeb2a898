/*
 * Checks the text and bar position that the transfer-status functions produce, against
 * table-driven cases. Each case traces a worked number: rounding, resumed files, hours, clock
 * wrap, 32-bit extremes, unit switches and cutting to capacity.
 */
#include "ui/TransferStatus.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The 100-byte buffer is larger than any expected line, so only LineIsCutToCapacity exercises
// truncation.
std::string Status(TransferSample first, TransferSample now, uint32_t expected) {
  char line[100];
  ComposeTransferStatus(line, sizeof line, first, now, expected);
  return line;
}

TEST(TransferStatus, PercentSpeedAndTimeLeft) {
  struct Case {
    const char* what;
    TransferSample first, now;
    uint32_t expected;
    const char* line;
  };
  // For example, "hours" gives 100000 B in 1000 s, which is 100 B/s; the remaining 400000 B take
  // 4000 s, shown as 1:06:40. "Clock wraps" gives 0x300 - 0xFFFFFF00 = 1024 ms for 1024 B, which
  // is 1000 B/s; 1047552 B then take 1047.6 s, rounded up to 17:28. "Largest sizes" gives about
  // 1073742 B/s, and 2^31 B left take just over 2000 s, hence 33:21.
  const Case cases[] = {
      {"first sample", {0, 5000}, {0, 5000}, 4000000, "0%, measuring speed..."},
      {"just under a second", {0, 5000}, {250000, 5999}, 1000000, "25%, measuring speed..."},
      // 250 kB in this run's second: the million bytes of the earlier run are no speed.
      {"resumed file", {1000000, 0}, {1250000, 1000}, 2000000, "62%, 250 kB/s, 0:03 left"},
      {"last byte rounds up", {0, 0}, {9999, 10000}, 10000, "99%, 999 B/s, 0:01 left"},
      {"hours", {0, 0}, {100000, 1000000}, 500000, "20%, 100 B/s, 1:06:40 left"},
      {"beyond 99 hours", {0, 0}, {1000, 1000000}, 4000000000u, "0%, 1 B/s, more than 99 hours left"},
      {"no byte in this run", {400, 1000}, {400, 6000}, 1000, "40%, waiting for data"},
      {"whole file", {0, 0}, {3200000, 500}, 3200000, "100%"},
      {"empty file", {0, 0}, {0, 0}, 0, "100%"},
      {"clock wraps", {0, 0xFFFFFF00u}, {1024, 0x00000300u}, 1u << 20, "0%, 1.0 kB/s, 17:28 left"},
      {"bytes went back", {5000, 0}, {100, 9000}, 10000, "1%, measuring speed..."},
      {"largest sizes", {0, 0}, {0x7FFFFFFFu, 2000000}, 0xFFFFFFFFu, "49%, 1.0 MB/s, 33:21 left"},
  };
  // The case name is streamed into the failure message, so a failing row names itself.
  for (const Case& c : cases) EXPECT_EQ(Status(c.first, c.now, c.expected), c.line) << c.what;
}

TEST(TransferStatus, SpeedUnits) {
  const struct {
    uint32_t bytesPerSecond;
    const char* text;
  } cases[] = {
      {999, "999 B/s"},   {1000, "1.0 kB/s"},  {9999, "9.9 kB/s"},     {10000, "10 kB/s"},
      {999999, "999 kB/s"}, {1000000, "1.0 MB/s"}, {12345678, "12 MB/s"},
  };
  for (const auto& c : cases) {
    // One second of this run at that speed, the file far from complete.
    const std::string line = Status({0, 0}, {c.bytesPerSecond, 1000}, 0xFFFFFFFFu);
    EXPECT_NE(line.find(std::string(", ") + c.text + ", "), std::string::npos) << line;
  }
}

TEST(TransferStatus, LineIsCutToCapacity) {
  char line[8];
  // The full line would start "25%, 250 kB/s"; 8 bytes hold 7 characters plus the terminator.
  ComposeTransferStatus(line, sizeof line, {0, 0}, {250000, 1000}, 1000000);
  EXPECT_STREQ(line, "25%, 25");
}

TEST(TransferStatus, BarPosition) {
  const struct {
    uint32_t received, expected;
    int position;
  } cases[] = {
      {0, 1000, 0},          {1, 1000, 1},     {999, 1000, 999},
      {1000, 1000, 1000},    {0, 0, 1000},     {0xFFFFFFFEu, 0xFFFFFFFFu, 999},
      {5000, 1000, 1000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TransferBarPosition(c.received, c.expected), c.position) << c.received << " of " << c.expected;
}

}  // namespace
