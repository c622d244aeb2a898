/*
 * Tests the message table against real files: each case writes Language.Txt into its own scratch
 * directory, which becomes the current directory, then reads messages back through Get or GetCopy.
 * The cases cover which lines count, how long lines split into 4999-byte pieces, numbers of zero
 * or below, a missing file and a bounded copy.
 */
#include "tests/support/ScratchPath.h"
#include "ui/MessageTable.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

// Each case writes "Language.Txt" into a fresh current directory.
class MessageTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    dir_ = ScratchPath("z3k-msg-" +
                         std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // A directory left by an interrupted run is removed first, so each case starts without a
    // Language.Txt.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    // The table is closed before the directory goes, so its stream no longer holds the file being
    // removed.
    MessageTable::Close();
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  void Write(const std::string& bytes) {
    // Binary mode writes the bytes unchanged and keeps the carriage returns that some cases test.
    FILE* f = std::fopen("Language.Txt", "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    MessageTable::Open();
  }
  fs::path old_, dir_;
};

TEST_F(MessageTableTest, CountsAndCleansLines) {
  struct Case {
    const char* name;
    std::string file;
    int32_t number;
    std::string expected;
  };
  // ReadPiece stops at 4999 bytes. long6000 therefore gives message 1 as the 4999 'a's and message
  // 2 as the 1001 'b's. In longStar the second piece begins with '*', so it is skipped as a
  // comment.
  const std::string long6000 = std::string(4999, 'a') + std::string(1001, 'b') + "\n";
  const std::string longStar = std::string(4999, 'a') + "*" + std::string(1000, 'b') + "\nnext\n";
  const Case cases[] = {
      {"comment and empty line are skipped", "*comment\n\r\nFirst\n", 1, "First"},
      {"LF-only empty line is skipped", "\nOne\nTwo\n", 2, "Two"},
      {"underscores are dropped", "Hello_World\n", 1, "HelloWorld"},
      {"a lone underscore is an empty message", "_\nAfter\n", 1, ""},
      {"CR LF removed", "Text\r\nMore\r\n", 1, "Text"},
      {"last line without line end", "a\nLast_Line", 2, "LastLine"},
      {"blank first byte counts", " spaced\nx\n", 1, " spaced"},
      {"beyond the last gives the last", "one\ntwo\n*tail comment\n", 9, "two"},
      {"placeholders are kept", "Size %s %d\n", 1, "Size %s %d"},
      {"6000-byte line is two messages", long6000 + "third\n", 2, std::string(1001, 'b')},
      {"6000-byte line, third message", long6000 + "third\n", 3, "third"},
      {"second piece starting with * is a comment", longStar, 2, "next"},
      {"no message at all", "*only\n\n", 1, ""},
      {"empty file", "", 3, ""},
  };
  for (const Case& c : cases) {
    Write(c.file);
    EXPECT_EQ(MessageTable::Get(c.number), c.expected) << c.name;
  }
}

TEST_F(MessageTableTest, NumberZeroReprocessesThePreviousText) {
  Write("alpha\nbeta\n");
  EXPECT_STREQ(MessageTable::Get(2), "beta");
  // Numbers of zero or below skip the file and only clean the buffer again, so the last message
  // read comes back.
  EXPECT_STREQ(MessageTable::Get(0), "beta");
  EXPECT_STREQ(MessageTable::Get(-4), "beta");
}

TEST_F(MessageTableTest, MissingFileGivesEmptyTexts) {
  MessageTable::Open();  // no Language.Txt here
  EXPECT_STREQ(MessageTable::Get(1), "");
  char out[8] = "junk";
  EXPECT_EQ(MessageTable::GetCopy(85, out, sizeof out), 0u);
  EXPECT_STREQ(out, "");
}

TEST_F(MessageTableTest, CopyIsBounded) {
  Write(std::string(1500, 'x') + "\n");
  char slot[1000];
  EXPECT_EQ(MessageTable::GetCopy(1, slot, sizeof slot), 999u);
  EXPECT_EQ(std::string(slot), std::string(999, 'x'));
}
