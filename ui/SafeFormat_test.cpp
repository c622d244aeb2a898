/*
 * Checks which formats FormatChecked fills and which it copies as they stand, and that the output
 * is cut to capacity.
 */
#include "ui/SafeFormat.h"

#include <gtest/gtest.h>

#include <string>

TEST(SafeFormat, SubstitutesOnlyMatchingConversions) {
  struct Case {
    const char* format;
    const char* expected;
    bool substituted;
  };
  char out[64];
  const Case cases[] = {
      {"Server is at %d.", "Server is at 59.", true},
      {"%5d|%%", "   59|%", true},
      {"%-4x|", "3b  |", true},
      {"no conversion", "no conversion", true},
      {"%s here", "%s here", false},       // a text where a number comes: used as it stands
      {"%d and %d", "%d and %d", false},   // more conversions than arguments
      {"%*d", "%*d", false},               // width from the arguments
      {"%n", "%n", false},
      {"tail %", "tail %", false},
  };
  for (const Case& c : cases) {
    // Each case offers one int, 59, so only formats with at most one integer conversion are
    // filled. %-4x left-aligns hex 3b in four columns.
    EXPECT_EQ(FormatChecked(out, sizeof out, c.format, "d", 59), c.substituted) << c.format;
    EXPECT_STREQ(out, c.expected) << c.format;
  }
}

TEST(SafeFormat, MixedArgumentsAndBound) {
  char out[100];
  // %.2lf is accepted as a double.
  EXPECT_TRUE(FormatChecked(out, sizeof out, "%s: %.1f%c of %.2lf%c", "sfcfc", "5to4.rtp", 2.5, 'M', 10.0, 'M'));
  EXPECT_STREQ(out, "5to4.rtp: 2.5M of 10.00M");
  char small[8];
  // An 8-byte buffer keeps seven characters and the terminator.
  EXPECT_TRUE(FormatChecked(small, sizeof small, "%s", "s", "a long file name"));
  EXPECT_STREQ(small, "a long ");
  EXPECT_TRUE(FormatChecked(small, sizeof small, "%d%s", "ds", 1, "x"));
  EXPECT_STREQ(small, "1x");
}
