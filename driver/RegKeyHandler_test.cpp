/*
 * Tests the handler against a real key under HKEY_CURRENT_USER. The fixture deletes the key, shows
 * that Open fails on it and then creates it, so each test starts from an empty key that TearDown
 * deletes again. The tests cover number defaults, the 250-byte string limit, the shared string
 * buffer, a REG_DWORD read as text, and a failed Open that drops the key.
 */
#include "driver/RegKeyHandler.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr const char* kTestKey = "Software\\Oltrix\\Z3KRegKeyHandlerTest";

class RegKeyHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegDeleteKeyA(HKEY_CURRENT_USER, kTestKey);
    // Open must fail here, which shows the delete took effect before Create makes a fresh key.
    ASSERT_EQ(key_.Open(HKEY_CURRENT_USER, kTestKey), 0);
    ASSERT_EQ(key_.Create(HKEY_CURRENT_USER, kTestKey), 1);
  }
  void TearDown() override { RegDeleteKeyA(HKEY_CURRENT_USER, kTestKey); }
  RegKeyHandler key_;
};

TEST_F(RegKeyHandlerTest, NumberReadsFallBackToTheDefault) {
  key_.WriteProfileStringA("Text", "57");
  key_.WriteProfileInt("Number", 0x01020304u);
  struct Case {
    const char* name;
    uint32_t defaultValue, expected;
  };
  const Case cases[] = {
      {"Number", 7, 0x01020304u},
      {"Text", 7, 7},                      // a string is not a number
      {"Missing", 0xFFFFFFFFu, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) EXPECT_EQ(key_.GetProfileIntA(c.name, c.defaultValue), c.expected) << c.name;
}

TEST_F(RegKeyHandlerTest, StringLimitIs250BytesWithTerminator) {
  const std::string fits(249, 'a');    // 250 bytes with its terminator
  const std::string tooLong(250, 'b');  // 251 bytes
  key_.WriteProfileStringA("Fits", fits.c_str());
  key_.WriteProfileStringA("TooLong", tooLong.c_str());
  // result starts at -1, so the later check for 0 shows that the call wrote it.
  int32_t result = -1;
  EXPECT_EQ(std::string(key_.GetProfileStringA("Fits", "dflt", &result)), fits);
  EXPECT_EQ(result, 0);
  EXPECT_STREQ(key_.GetProfileStringA("TooLong", "dflt", &result), "dflt");
  EXPECT_NE(result, 0);
  EXPECT_STREQ(key_.GetProfileStringA("Missing", "Not Found", nullptr), "Not Found");
}

TEST_F(RegKeyHandlerTest, StringReadsShareOneBuffer) {
  key_.WriteProfileStringA("Long", "a rather long text value");
  key_.WriteProfileStringA("Short", "abc");
  const char* first = key_.GetProfileStringA("Long", "", nullptr);
  const char* second = key_.GetProfileStringA("Short", "", nullptr);
  // Both reads return the address of the same ValueBuffer.
  EXPECT_EQ(first, second);
  EXPECT_STREQ(first, "abc");  // no tail of the longer text left behind
}

TEST_F(RegKeyHandlerTest, NumberWithoutTerminatorIsReadAsText) {
  // The string read adds its own terminator at index 4, after the four stored bytes.
  key_.WriteProfileInt("Number", 0x00636261u);  // "abc\0" in memory
  EXPECT_STREQ(key_.GetProfileStringA("Number", "", nullptr), "abc");
}

TEST_F(RegKeyHandlerTest, OpenReplacesTheKeyAndFailureLeavesNone) {
  key_.WriteProfileInt("Kept", 5);
  RegKeyHandler other;
  ASSERT_EQ(other.Open(HKEY_CURRENT_USER, kTestKey), 1);
  EXPECT_EQ(other.GetProfileIntA("Kept", 0), 5u);
  // The failed Open has already closed the earlier handle, so IsOpen is false.
  EXPECT_EQ(other.Open(HKEY_CURRENT_USER, "Software\\Oltrix\\Z3KNoSuchKey"), 0);
  EXPECT_FALSE(other.IsOpen());
  EXPECT_EQ(other.GetProfileIntA("Kept", 9), 9u);
  other.WriteProfileInt("Ignored", 1);  // no key: nothing happens
  EXPECT_EQ(key_.GetProfileIntA("Ignored", 0), 0u);
}

}  // namespace
