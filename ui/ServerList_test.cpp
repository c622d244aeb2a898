/*
 * Feeds server lists through a temporary file into ReadServerList. It checks the returned count
 * and the fields stored in the shared ServerTable: where a list ends, how overlong lines split,
 * and how the table bound is kept.
 */
#include "ui/ServerList.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Six lines, each derived from the name, so every field can be checked.
std::string Record(const std::string& name) {
  return name + "\n" + name + ".example:11677\nextra\nAbout " + name + "\nVisit " + name + "\nhttp://" + name +
         "/\n";
}

int ReadFrom(const std::string& text) {
  FILE* f = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), f);
  std::rewind(f);
  int n = ReadServerList(f);
  std::fclose(f);
  return n;
}

TEST(ServerList, ReadsUntilTwoEqualNames) {
  struct Case {
    const char* label;
    std::string file;
    int expected;
    std::vector<std::string> names;
  };
  // In "A, B, B" the repeated B ends the list, and the first B is dropped as well, which leaves
  // one entry. An empty file reads two empty names and so yields zero.
  const Case cases[] = {
      {"three records", Record("A") + Record("B") + Record("C"), 3, {"A", "B", "C"}},
      {"A, B, B", Record("A") + Record("B") + Record("B") + Record("D"), 1, {"A"}},
      {"two empty names end it", Record("A") + Record("") + Record("") + Record("D"), 1, {"A"}},
      {"one empty name is an entry", Record("A") + Record("") + Record("C"), 3, {"A", "", "C"}},
      {"empty file", "", 0, {}},
      {"CR LF line ends", "X\r\nhost:1\r\n\r\nDesc\r\nCap\r\nweb\r\n", 1, {"X"}},
      {"last line without line end", "X\nh\ne\nd\nc\nw", 1, {"X"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadFrom(c.file), c.expected) << c.label;
    // ServerTable is not cleared between reads, so only the first expected entries are checked.
    for (size_t i = 0; i < c.names.size(); ++i) EXPECT_EQ(ServerTable[i].name, c.names[i]) << c.label;
  }
  ReadFrom(Record("A") + Record("B"));
  EXPECT_STREQ(ServerTable[1].address, "B.example:11677");
  EXPECT_STREQ(ServerTable[1].description, "About B");
  EXPECT_STREQ(ServerTable[1].webAddress, "http://B/");
}

TEST(ServerList, LongLineSpillsIntoTheNextField) {
  const std::string longName(600, 'n');
  // The rest of the long line shifts every later field by one.
  EXPECT_EQ(ReadFrom(longName + "\naddr\nx\nd\nc\nw\n"), 2);
  // fgets puts 499 bytes into name and the other 101 into address. The record's last line, w, then
  // starts a second record.
  EXPECT_EQ(std::string(ServerTable[0].name), std::string(499, 'n'));
  EXPECT_EQ(std::string(ServerTable[0].address), std::string(101, 'n'));
  EXPECT_STREQ(ServerTable[0].extra, "addr");
  EXPECT_STREQ(ServerTable[1].name, "w");
}

TEST(ServerList, NeverReadsPastTheTable) {
  struct Case {
    int records;
    int expected;
  };
  // With 200 records, the two empty reads past the end land in the scratch entries and match. From
  // 201 records on, the loop runs out and returns 200.
  for (Case c : {Case{198, 198}, Case{199, 199}, Case{200, 200}, Case{201, 200}, Case{500, 200}}) {
    std::string file;
    for (int i = 0; i < c.records; ++i) file += Record("S" + std::to_string(i));
    EXPECT_EQ(ReadFrom(file), c.expected) << c.records << " records";
    EXPECT_EQ(std::string(ServerTable[c.expected - 1].name), "S" + std::to_string(c.expected - 1));
  }
}

TEST(ServerList, FindsTheFirstEqualName) {
  ReadFrom(Record("Alpha") + Record("Beta"));
  ASSERT_NE(FindServerEntry("Beta"), nullptr);
  EXPECT_STREQ(FindServerEntry("Beta")->address, "Beta.example:11677");
  // Names match case-sensitively.
  EXPECT_EQ(FindServerEntry("beta"), nullptr);
  EXPECT_EQ(FindServerEntry("Gamma"), nullptr);
}

}  // namespace
