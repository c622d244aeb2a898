/*
 * Checks the size units at their boundaries, and checks that the progress line is filled, cut and
 * guarded.
 */
#include "ui/ProgressText.h"

#include <gtest/gtest.h>

#include <string>

TEST(ProgressText, SizesGetTheirUnit) {
  struct Case {
    uint32_t bytes;
    double amount;
    char unit;
  };
  // The boundaries are strict: 1000 stays in bytes, and 1000000 gives 1000 'k'.
  const Case cases[] = {
      {0, 0, 'b'},           {1000, 1000, 'b'},          {1001, 1, 'k'},
      {1999, 1, 'k'},        {1000000, 1000, 'k'},       {1000001, 1.000001, 'M'},
      {2500000, 2.5, 'M'},   {0xFFFFFFFFu, 4294.967296, 'M'},
  };
  for (const Case& c : cases) {
    SizeText s = FormatSize(c.bytes);
    EXPECT_NEAR(s.amount, c.amount, c.amount * 1e-6) << c.bytes;
    EXPECT_EQ(s.unit, c.unit) << c.bytes;
  }
}

TEST(ProgressText, LineIsFilledAndBounded) {
  char line[100];
  ComposeProgressLine(line, sizeof line, "Downloading %s: %.0f%c of %.1f%c", "58.pat", 1999, 2500000);
  EXPECT_STREQ(line, "Downloading 58.pat: 1k of 2.5M");
  const std::string longName(300, 'n');
  // A 300-byte name overflows the 100-byte line and leaves 99 characters.
  ComposeProgressLine(line, sizeof line, "%s %f%c %f%c", longName.c_str(), 1, 2);
  EXPECT_EQ(std::string(line), std::string(99, 'n'));
  // The format's %d cannot take the file name, so FormatChecked copies the format unchanged.
  ComposeProgressLine(line, sizeof line, "%d bytes", "x", 1, 2);  // wrong placeholders: text as it is
  EXPECT_STREQ(line, "%d bytes");
}
