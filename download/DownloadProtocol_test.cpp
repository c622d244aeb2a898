/*
 * Tests the download protocol with GoogleTest: byte-for-byte encodings, encoder-to-parser round
 * trips, Incomplete for every cut-short reply, Malformed for length fields that break the bounds,
 * the full table of file-name checks, and the sorting of offered names. The helpers B, Cat and
 * Text build expected byte vectors from integer lists, from concatenation and from strings.
 */
#include "download/DownloadProtocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace download {
namespace {

using Bytes = std::vector<uint8_t>;

// Each int is cut to its low byte, so the values are written as 0-255.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}

// a is taken by value and returned extended, so calls can nest.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Gives the string's bytes as they are, with no terminator.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(DownloadProtocol, NumbersAreBigEndian) {
  EXPECT_EQ(EncodeNumber(57), B({0, 0, 0, 57}));
  EXPECT_EQ(EncodeNumber(0x01020304), B({1, 2, 3, 4}));
  EXPECT_EQ(EncodeNumber(0xFFFFFFFEu), B({0xFF, 0xFF, 0xFF, 0xFE}));
  uint32_t v = 0;
  // The 0x80 top byte checks that decoding does not sign-extend.
  Bytes four = B({0x80, 0, 0, 1});
  ASSERT_TRUE(DecodeNumber(four.data(), 4, &v));
  EXPECT_EQ(v, 0x80000001u);
  // Sizes of 3 and 5 are both refused, even though the buffer holds four bytes.
  EXPECT_FALSE(DecodeNumber(four.data(), 3, &v));
  EXPECT_FALSE(DecodeNumber(four.data(), 5, &v));
}

TEST(DownloadProtocol, EncodesHeaderAndRefusalByteForByte) {
  ReplyHeader h;
  h.version = 58;
  h.fileSize = 0x00012345;
  h.fileName = "57to58.pat";
  // Version 58 gives 00 00 00 58, file size 0x00012345 gives 00 01 23 45, and the name length 10
  // gives 00 0A, followed by the name.
  EXPECT_EQ(EncodeReplyHeader(h), Cat(B({0, 0, 0, 58, 0, 1, 0x23, 0x45, 0, 10}), Text("57to58.pat")));

  Refusal r;
  r.reason = kServerFull;
  // Port 11678 is 0x2D9E, hence 0x2D, 0x9E. Each port is followed by its host length, 3 and then
  // 9.
  r.entries = {{11678, "dl2"}, {0x1234, "127.0.0.7"}};
  EXPECT_EQ(EncodeRefusal(r), Cat(Cat(Cat(B({0, 0, 0, 0, 2, 0, 2, 0x2D, 0x9E, 0, 3}), Text("dl2")),
                                      B({0x12, 0x34, 0, 9})),
                                  Text("127.0.0.7")));
  // A refusal with no entries is exactly the 7 fixed bytes.
  EXPECT_EQ(EncodeRefusal(Refusal{kNoValidPatch, {}}), B({0, 0, 0, 0, 1, 0, 0}));
}

TEST(DownloadProtocol, ParsesWhatItEncodesAndIgnoresTrailingBytes) {
  ReplyHeader h{59, 1000, "Version59.txt"};
  Bytes wire = EncodeReplyHeader(h);
  const size_t headerSize = wire.size();
  // The extra byte after the header must not be counted in p.size.
  wire.push_back(0xAA);
  ParsedReply p = ParseReply(wire.data(), wire.size());
  ASSERT_EQ(p.kind, ReplyKind::kHeader);
  EXPECT_EQ(p.size, headerSize);
  EXPECT_EQ(p.header.version, 59u);
  EXPECT_EQ(p.header.fileSize, 1000u);
  EXPECT_EQ(p.header.fileName, "Version59.txt");

  // Covers the highest port, a host of kMaxHostLength bytes and an empty host.
  Refusal r{kServerNotUpToDate, {{1, "a"}, {65535, std::string(99, 'h')}, {7, ""}}};
  wire = EncodeRefusal(r);
  p = ParseReply(wire.data(), wire.size());
  ASSERT_EQ(p.kind, ReplyKind::kRefusal);
  EXPECT_EQ(p.size, wire.size());
  EXPECT_EQ(p.refusal.reason, kServerNotUpToDate);
  ASSERT_EQ(p.refusal.entries.size(), 3u);
  EXPECT_EQ(p.refusal.entries[1].port, 65535);
  EXPECT_EQ(p.refusal.entries[1].host, std::string(99, 'h'));
  EXPECT_EQ(p.refusal.entries[2].host, "");
}

// Every strict prefix of a valid reply is Incomplete, never misread.
TEST(DownloadProtocol, EveryPrefixIsIncomplete) {
  // Includes an empty file name and an empty refusal, the shortest reply of each kind.
  const Bytes replies[] = {
      EncodeReplyHeader(ReplyHeader{2, 5, "a.pat"}),
      EncodeReplyHeader(ReplyHeader{2, 0, ""}),
      EncodeRefusal(Refusal{kServerFull, {{10, "host-a"}, {11, "b"}}}),
      EncodeRefusal(Refusal{kNoValidPatch, {}}),
  };
  for (const Bytes& wire : replies) {
    // Prefixes shorter than 4 stop at the kind word; longer ones stop at the fixed part or at a
    // length not yet met.
    for (size_t n = 0; n < wire.size(); ++n)
      EXPECT_EQ(ParseReply(wire.data(), n).kind, ReplyKind::kIncomplete) << "prefix " << n << " of " << wire.size();
    // The full bytes must give a final kind.
    EXPECT_NE(ParseReply(wire.data(), wire.size()).kind, ReplyKind::kIncomplete);
  }
}

TEST(DownloadProtocol, HostileLengthsAreMalformedBeforeTheBytesArrive) {
  struct Case {
    const char* what;
    Bytes wire;
    size_t maxSize;
  };
  // Traced through the parser: a name length of 129 exceeds 128, and so does 65535. A host length
  // of 65535 at offset 7 ends at 65546, beyond 1000. 65535 entries need at least 262147 bytes,
  // beyond 100. A name length of 20 makes a total of 30, beyond 25.
  const Case cases[] = {
      {"name longer than the bound", B({0, 0, 0, 9, 0, 0, 0, 1, 0, 129}), kMaxReplySize},
      {"name length 65535", B({0, 0, 0, 9, 0, 0, 0, 1, 0xFF, 0xFF}), kMaxReplySize},
      {"refusal host beyond the reply bound", B({0, 0, 0, 0, 2, 0, 1, 0, 1, 0xFF, 0xFF}), 1000},
      {"refusal with more entries than fit", B({0, 0, 0, 0, 2, 0xFF, 0xFF}), 100},
      {"header beyond a small bound", B({0, 0, 0, 9, 0, 0, 0, 1, 0, 20}), 25},
  };
  for (const Case& c : cases) {
    ParsedReply p = ParseReply(c.wire.data(), c.wire.size(), c.maxSize);
    EXPECT_EQ(p.kind, ReplyKind::kMalformed) << c.what;
  }
  // 65535 entries of 4 bytes each fit the default bound only in part.
  Bytes many = B({0, 0, 0, 0, 2, 0xFF, 0xFF});
  // Filling to the default bound supplies zeroed 4-byte entries, far fewer than 65535. The count
  // check rejects the reply whatever bytes are present.
  many.resize(kMaxReplySize, 0);
  EXPECT_EQ(ParseReply(many.data(), many.size()).kind, ReplyKind::kMalformed);
}

TEST(DownloadProtocol, FileNameCheck) {
  struct Case {
    std::string name;
    FileNameProblem expected;
  };
  // Where a name has several problems, the case expects the one tested first: ..\\evil.dll gives
  // the separator, evil.dll. gives the trailing dot, and com9.exe gives the device name.
  const Case cases[] = {
      {"57to58.pat", FileNameProblem::kNone},
      {"Version59.txt", FileNameProblem::kNone},
      {"patch 58.exe", FileNameProblem::kNone},
      {".hidden", FileNameProblem::kNone},
      {"a..b", FileNameProblem::kNone},
      {"CONSOLE.txt", FileNameProblem::kNone},
      {"COM10", FileNameProblem::kNone},
      {"LPT", FileNameProblem::kNone},
      {"nulx.pat", FileNameProblem::kNone},
      {"caf\xE9.pat", FileNameProblem::kNone},
      {std::string(kMaxFileNameLength, 'n'), FileNameProblem::kNone},
      {"", FileNameProblem::kEmpty},
      {std::string(kMaxFileNameLength + 1, 'n'), FileNameProblem::kTooLong},
      {"..\\evil.dll", FileNameProblem::kPathSeparator},
      {"../evil.dll", FileNameProblem::kPathSeparator},
      {"sub/x.pat", FileNameProblem::kPathSeparator},
      {"\\\\server\\share\\x", FileNameProblem::kPathSeparator},
      {"C:\\x", FileNameProblem::kColon},
      {"C:x", FileNameProblem::kColon},
      {"a:b", FileNameProblem::kColon},
      {"x.pat::$DATA", FileNameProblem::kColon},
      {"what?.pat", FileNameProblem::kForbiddenCharacter},
      {"*.pat", FileNameProblem::kForbiddenCharacter},
      {"a|b", FileNameProblem::kForbiddenCharacter},
      {"a<b>", FileNameProblem::kForbiddenCharacter},
      {"\"q\"", FileNameProblem::kForbiddenCharacter},
      {std::string("a\0b", 3), FileNameProblem::kControlCharacter},
      {"line\nfeed", FileNameProblem::kControlCharacter},
      {"tab\t", FileNameProblem::kControlCharacter},
      {"del\x7F", FileNameProblem::kControlCharacter},
      {".", FileNameProblem::kDotName},
      {"..", FileNameProblem::kDotName},
      {"evil.dll.", FileNameProblem::kTrailingDotOrBlank},
      {"evil.dll ", FileNameProblem::kTrailingDotOrBlank},
      {"CON", FileNameProblem::kReservedDeviceName},
      {"con", FileNameProblem::kReservedDeviceName},
      {"Con.txt", FileNameProblem::kReservedDeviceName},
      {"NUL.tar.gz", FileNameProblem::kReservedDeviceName},
      {"aux .pat", FileNameProblem::kReservedDeviceName},
      {"PRN", FileNameProblem::kReservedDeviceName},
      {"COM1", FileNameProblem::kReservedDeviceName},
      {"com9.exe", FileNameProblem::kReservedDeviceName},
      {"LPT1.pat", FileNameProblem::kReservedDeviceName},
      {"lpt0", FileNameProblem::kReservedDeviceName},
      {"COM\xB9", FileNameProblem::kReservedDeviceName},
      {"CONOUT$", FileNameProblem::kReservedDeviceName},
      {"conin$.x", FileNameProblem::kReservedDeviceName},
      // The patcher's own files, in any case.
      {"ServerList.Txt", FileNameProblem::kInstallationFile},
      {"serverlist.txt", FileNameProblem::kInstallationFile},
      {"patchw32.DLL", FileNameProblem::kInstallationFile},
      {"Z3K PATCH.EXE", FileNameProblem::kInstallationFile},
      {"Language.Txt", FileNameProblem::kInstallationFile},
      {"SECURITY.CHK", FileNameProblem::kInstallationFile},
      {"version.txt", FileNameProblem::kInstallationFile},
      {"PatchKeys.Txt", FileNameProblem::kInstallationFile},
      {"ServerList.Txt.pat", FileNameProblem::kNone},
      // Files that Windows would load or run by itself.
      {"d3d9.dll", FileNameProblem::kLoadableExtension},
      {"dinput8.DLL", FileNameProblem::kLoadableExtension},
      {"x.ocx", FileNameProblem::kLoadableExtension},
      {"run.bat", FileNameProblem::kLoadableExtension},
      {"run.Cmd", FileNameProblem::kLoadableExtension},
      {"setup.msi", FileNameProblem::kLoadableExtension},
      {"Game.lnk", FileNameProblem::kLoadableExtension},
      {"hook.asi", FileNameProblem::kLoadableExtension},
      {"Game.exe.manifest", FileNameProblem::kLoadableExtension},
      {"Game.exe.local", FileNameProblem::kLoadableExtension},
      {"a.scr", FileNameProblem::kLoadableExtension},
      {"58.com", FileNameProblem::kLoadableExtension},
      {"dll", FileNameProblem::kNone},
      {"notes.dll.txt", FileNameProblem::kNone},
      {"58setup.exe", FileNameProblem::kNone},
      // A short alias could name another file.
      {"SERVER~1.TXT", FileNameProblem::kShortNameAlias},
      {"PATCHW~1.pat", FileNameProblem::kShortNameAlias},
      {"tilde~.pat", FileNameProblem::kNone},
  };
  // On failure, the message shows the description of the problem actually found.
  for (const Case& c : cases)
    EXPECT_EQ(CheckFileName(c.name), c.expected) << '"' << c.name << "\" gave " << Describe(CheckFileName(c.name));
}

TEST(DownloadProtocol, VersionOnlyNames) {
  // Only the last character matters: text. ends in a dot and tx.y ends in y, so neither is
  // version-only.
  for (const char* yes : {"Version.txt", "V.TXT", "x", "a.X", "Notes.t"}) EXPECT_TRUE(IsVersionOnlyName(yes)) << yes;
  for (const char* no : {"", "58.exe", "58.z3p", "text.", "tx.y"}) EXPECT_FALSE(IsVersionOnlyName(no)) << no;
  // Each name ends in e after lowering, including the one-letter name e.
  for (const char* program : {"58setup.exe", "RUN.EXE", "e"})
    EXPECT_EQ(KindOfOfferedFile(program), OfferedFileKind::kExecutablePatch) << program;
  for (const char* text : {"notes.TXT", "a.x"}) EXPECT_EQ(KindOfOfferedFile(text), OfferedFileKind::kVersionOnly) << text;
  // An empty name, and any last character other than t, x or e, fall through to the library patch.
  for (const char* patch : {"57to58.z3p", "58.rtp", "", "a.bin"})
    EXPECT_EQ(KindOfOfferedFile(patch), OfferedFileKind::kLibraryPatch) << patch;
}

}  // namespace
}  // namespace download
