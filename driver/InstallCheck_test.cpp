// Reading "Security.Chk": line ends, the END line, and bad lists (no END,
// empty lines, lines longer than their buffers) that must neither crash nor
// shift the entries after them.
#include "driver/InstallCheck.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// What a walk over the list saw: "F path|expected|sizeLine", "END" or "TRUNCATED".
std::vector<std::string> Walk(const std::string& bytes) {
  // Written in binary mode so CR, LF and every other byte reach the reader exactly as given in the
  // case.
  const char* name = "install_list_test.tmp";
  FILE* f = std::fopen(name, "wb");
  EXPECT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  // Reopened with "rb", since ReadListedFile expects a list opened in binary mode.
  f = std::fopen(name, "rb");
  std::vector<std::string> seen;
  ListedFile entry;
  // The guard caps a walk at 100 entries, so a reader that never returns kEnd or kTruncated fails
  // the comparison instead of hanging the test.
  for (int guard = 0; guard < 100; ++guard) {
    const ListStep step = ReadListedFile(f, &entry);
    if (step == ListStep::kEnd) {
      seen.push_back("END");
      break;
    }
    if (step == ListStep::kTruncated) {
      seen.push_back("TRUNCATED");
      break;
    }
    // sizeLine goes in raw, so its line end is part of the expected text, e.g. "a.dat\r\n10\r\n"
    // gives "F a.dat|10|10\r\n".
    seen.push_back("F " + std::string(entry.path) + "|" + std::to_string(entry.expectedSize) + "|" + entry.sizeLine);
  }
  std::fclose(f);
  std::remove(name);
  return seen;
}

struct ListCase {
  const char* what;
  std::string bytes;
  std::vector<std::string> expected;
};

TEST(SecurityList, ReadsEntriesUntilTheEndLine) {
  // 1500 characters overflow the 1000-byte path buffer: the reader keeps 999 'p' and must skip the
  // other 501 and the line end. The 150 digits likewise keep 99 of 100 bytes, so no line end is
  // stored.
  const std::string longPath(1500, 'p');
  const std::string longSize(150, '1');
  // The cut size line's number comes from ParseListedSize itself rather than a written constant.
  // In "\r\r\n" only the closing CR LF is removed, so the path is a lone CR.
  const ListCase cases[] = {
      {"two entries", "a.dat\r\n10\r\ndata\\b.dat\r\n0\r\nEND\r\n",
       {"F a.dat|10|10\r\n", "F data\\b.dat|0|0\r\n", "END"}},
      {"only END", "END\r\n", {"END"}},
      {"lines after END are not read", "END\r\nx\r\n1\r\n", {"END"}},
      {"END without a line end", "a\r\n5\r\nEND", {"F a|5|5\r\n", "END"}},
      {"END with a bare CR at the end", "END\r", {"END"}},
      {"bare LF line ends", "a\n5\nEND\n", {"F a|5|5\n", "END"}},
      {"no END", "a\r\n5\r\n", {"F a|5|5\r\n", "TRUNCATED"}},
      {"path without its size line", "a\r\n5\r\nb\r\n", {"F a|5|5\r\n", "TRUNCATED"}},
      {"size line without a line end", "a\r\n5", {"F a|5|5", "TRUNCATED"}},
      {"empty file", "", {"TRUNCATED"}},
      {"empty lines where a path is due are skipped", "\r\n\n\r\na\r\n5\r\n\r\nEND\r\n", {"F a|5|5\r\n", "END"}},
      {"an empty size line is size 0", "a\r\n\r\nEND\r\n", {"F a|0|\r\n", "END"}},
      {"one-character lines", "x\r\n7\nEND\r\n", {"F x|7|7\n", "END"}},
      {"END is exact and case-sensitive", "end\r\n1\r\nEND \r\n2\r\nEND\r\n", {"F end|1|1\r\n", "F END |2|2\r\n", "END"}},
      {"a path longer than its buffer is cut, the rest of its line skipped",
       longPath + "\r\n7\r\nb\r\n3\r\nEND\r\n",
       {"F " + std::string(999, 'p') + "|7|7\r\n", "F b|3|3\r\n", "END"}},
      {"a size line longer than its buffer is cut, the rest skipped",
       "a\r\n" + longSize + "\r\nb\r\n3\r\nEND\r\n",
       {"F a|" + std::to_string(ParseListedSize(longSize.c_str())) + "|" + std::string(99, '1'), "F b|3|3\r\n", "END"}},
      {"a path line that is all line end", "\r\r\n1\r\nEND\r\n", {"F \r|1|1\r\n", "END"}},
      {"absolute paths are read as they stand", "C:\\Game\\a.dat\r\n4\r\n\\\\host\\x\r\n1\r\nEND\r\n",
       {"F C:\\Game\\a.dat|4|4\r\n", "F \\\\host\\x|1|1\r\n", "END"}},
  };
  // Each case gets a fresh temporary list; c.what names the failing one.
  for (const ListCase& c : cases) EXPECT_EQ(Walk(c.bytes), c.expected) << c.what;
}

// Values wrap modulo 2^32, as in unsigned arithmetic: "-1" gives 0xFFFFFFFF, and 4294967301 is
// 2^32 + 5, so it gives 5.
TEST(SecurityList, SizeLineIsReadLikeAtoiWithoutOverflow) {
  const struct {
    const char* text;
    uint32_t expected;
  } cases[] = {
      {"123\r\n", 123},       {"  42", 42},       {"\t+7", 7},           {"12abc", 12},
      {"abc", 0},             {"", 0},            {"-1", 0xFFFFFFFFu},   {"2147483647", 2147483647u},
      {"4294967295", 0xFFFFFFFFu}, {"4294967296", 0}, {"4294967301", 5}, {"99999999999999999999999", 4135583743u},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseListedSize(c.text), c.expected) << c.text;
}

// "COM10" and "CONSOLE.dat" are not reserved names. A mixed "\\/" prefix still counts as two
// leading slashes. A drive prefix ("C:NUL") or a blank before the extension ("lpt1 .txt") still
// makes a device name. The empty path counts as local.
TEST(SecurityList, NetworkAndDeviceNamesAreNeverOpened) {
  const struct {
    const char* path;
    bool local;
  } cases[] = {
      {"a.dat", true},
      {"data\\a.dat", true},
      {"C:\\Game\\a.dat", true},
      {"\\Game\\a.dat", true},
      {"data/a.dat", true},
      {"CONSOLE.dat", true},
      {"COM10", true},
      {"", true},
      {"\\\\server\\share\\a.dat", false},
      {"//server/share/a.dat", false},
      {"\\/server\\a.dat", false},
      {"\\\\.\\PhysicalDrive0", false},
      {"\\\\?\\C:\\a.dat", false},
      {"CON", false},
      {"nul.txt", false},
      {"data\\Com1.dat", false},
      {"C:NUL", false},
      {"lpt1 .txt", false},
      {"CONOUT$", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NamesLocalFile(c.path), c.local) << c.path;
}

}  // namespace
