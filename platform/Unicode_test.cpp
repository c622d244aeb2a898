// The UTF-8 <-> UTF-16 codec behind Windows paths: names of every script both
// ways, and every kind of malformed input refused rather than read as
// something else.
#include "platform/Unicode.h"

#include <gtest/gtest.h>

namespace {

TEST(Unicode, NamesConvertBothWaysUnchanged) {
  const struct {
    const char* utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"a.txt", u"a.txt"},
      {"Trésor.dat", u"Tr\u00e9sor.dat"},
      {"Карта.dat", u"\u041a\u0430\u0440\u0442\u0430.dat"},
      {"地図/宝.dat", u"\u5730\u56f3/\u5b9d.dat"},
      {"😀.dat", u"\xd83d\xde00.dat"},
      {"🗺️.dat", u"\xd83d\xddfa\ufe0f.dat"},
      // The edges of each length and around the surrogates.
      {"\x7f", u"\x7f"},
      {"\xc2\x80", u"\x80"},
      {"\xdf\xbf", u"\x7ff"},
      {"\xe0\xa0\x80", u"\x800"},
      {"\xed\x9f\xbf", u"\xd7ff"},
      {"\xee\x80\x80", u"\xe000"},
      {"\xef\xbf\xbf", u"\xffff"},
      {"\xf0\x90\x80\x80", u"\xd800\xdc00"},
      {"\xf4\x8f\xbf\xbf", u"\xdbff\xdfff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    std::u16string wide;
    ASSERT_TRUE(platform::Utf8ToUtf16(c.utf8, &wide));
    EXPECT_EQ(wide, c.utf16);
    std::string back;
    ASSERT_TRUE(platform::Utf16ToUtf8(wide, &back));
    EXPECT_EQ(back, c.utf8);
  }
}

TEST(Unicode, MalformedUtf8IsRefused) {
  const char* const cases[] = {
      "\x80",                  // a continuation byte without a lead
      "a\xbf",
      "Tr\xe9sor.dat",         // Latin-1 / Windows-1252, not UTF-8
      "\xc3",                  // cut short at the end
      "\xe2\x82",
      "\xf0\x9f\x98",
      "\xc3(",                 // a lead followed by no continuation
      "\xe2\x28\xa1",
      "\xc0\x80",              // overlong forms, the NUL of some encoders among them
      "\xc1\xbf",
      "\xe0\x80\xaf",
      "\xe0\x9f\xbf",
      "\xf0\x8f\xbf\xbf",
      "\xed\xa0\x80",          // surrogates encoded on their own
      "\xed\xbf\xbf",
      "\xed\xa0\xbd\xed\xb8\x80",
      "\xf4\x90\x80\x80",      // beyond U+10FFFF
      "\xf5\x80\x80\x80",
      "\xf8\x88\x80\x80\x80",  // five and six byte forms
      "\xfc\x84\x80\x80\x80\x80",
      "\xfe",
      "\xff",
  };
  for (const char* c : cases) {
    std::u16string wide;
    EXPECT_FALSE(platform::Utf8ToUtf16(c, &wide)) << ::testing::PrintToString(std::string(c));
  }
}

TEST(Unicode, LoneSurrogatesAreRefused) {
  const std::u16string cases[] = {
      u"\xd800",
      u"a\xdc00",
      u"\xd83d.dat",       // a high half followed by no low half
      u"x\xd83d",          // a high half at the end
      u"\xde00\xd83d",     // the halves swapped
  };
  for (const std::u16string& c : cases) {
    std::string utf8;
    EXPECT_FALSE(platform::Utf16ToUtf8(c, &utf8)) << c.size() << " units";
  }
}

}  // namespace
