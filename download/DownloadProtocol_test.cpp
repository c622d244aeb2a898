#include "download/DownloadProtocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace download {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(DownloadProtocol, NumbersAreBigEndian) {
  EXPECT_EQ(EncodeNumber(57), B({0, 0, 0, 57}));
  EXPECT_EQ(EncodeNumber(0x01020304), B({1, 2, 3, 4}));
  EXPECT_EQ(EncodeNumber(0xFFFFFFFEu), B({0xFF, 0xFF, 0xFF, 0xFE}));
  uint32_t v = 0;
  Bytes four = B({0x80, 0, 0, 1});
  ASSERT_TRUE(DecodeNumber(four.data(), 4, &v));
  EXPECT_EQ(v, 0x80000001u);
  EXPECT_FALSE(DecodeNumber(four.data(), 3, &v));
  EXPECT_FALSE(DecodeNumber(four.data(), 5, &v));
}

TEST(DownloadProtocol, EncodesHeaderAndRefusalByteForByte) {
  ReplyHeader h;
  h.version = 58;
  h.fileSize = 0x00012345;
  h.fileName = "57to58.pat";
  EXPECT_EQ(EncodeReplyHeader(h), Cat(B({0, 0, 0, 58, 0, 1, 0x23, 0x45, 0, 10}), Text("57to58.pat")));

  Refusal r;
  r.reason = kServerFull;
  r.entries = {{11678, "dl2"}, {0x1234, "127.0.0.7"}};
  EXPECT_EQ(EncodeRefusal(r), Cat(Cat(Cat(B({0, 0, 0, 0, 2, 0, 2, 0x2D, 0x9E, 0, 3}), Text("dl2")),
                                      B({0x12, 0x34, 0, 9})),
                                  Text("127.0.0.7")));
  EXPECT_EQ(EncodeRefusal(Refusal{kNoValidPatch, {}}), B({0, 0, 0, 0, 1, 0, 0}));
}

TEST(DownloadProtocol, ParsesWhatItEncodesAndIgnoresTrailingBytes) {
  ReplyHeader h{59, 1000, "Version59.txt"};
  Bytes wire = EncodeReplyHeader(h);
  const size_t headerSize = wire.size();
  wire.push_back(0xAA);
  ParsedReply p = ParseReply(wire.data(), wire.size());
  ASSERT_EQ(p.kind, ReplyKind::Header);
  EXPECT_EQ(p.size, headerSize);
  EXPECT_EQ(p.header.version, 59u);
  EXPECT_EQ(p.header.fileSize, 1000u);
  EXPECT_EQ(p.header.fileName, "Version59.txt");

  Refusal r{kServerNotUpToDate, {{1, "a"}, {65535, std::string(99, 'h')}, {7, ""}}};
  wire = EncodeRefusal(r);
  p = ParseReply(wire.data(), wire.size());
  ASSERT_EQ(p.kind, ReplyKind::Refusal);
  EXPECT_EQ(p.size, wire.size());
  EXPECT_EQ(p.refusal.reason, kServerNotUpToDate);
  ASSERT_EQ(p.refusal.entries.size(), 3u);
  EXPECT_EQ(p.refusal.entries[1].port, 65535);
  EXPECT_EQ(p.refusal.entries[1].host, std::string(99, 'h'));
  EXPECT_EQ(p.refusal.entries[2].host, "");
}

// Every strict prefix of a valid reply is Incomplete, never misread.
TEST(DownloadProtocol, EveryPrefixIsIncomplete) {
  const Bytes replies[] = {
      EncodeReplyHeader(ReplyHeader{2, 5, "a.pat"}),
      EncodeReplyHeader(ReplyHeader{2, 0, ""}),
      EncodeRefusal(Refusal{kServerFull, {{10, "host-a"}, {11, "b"}}}),
      EncodeRefusal(Refusal{kNoValidPatch, {}}),
  };
  for (const Bytes& wire : replies) {
    for (size_t n = 0; n < wire.size(); ++n)
      EXPECT_EQ(ParseReply(wire.data(), n).kind, ReplyKind::Incomplete) << "prefix " << n << " of " << wire.size();
    EXPECT_NE(ParseReply(wire.data(), wire.size()).kind, ReplyKind::Incomplete);
  }
}

TEST(DownloadProtocol, HostileLengthsAreMalformedBeforeTheBytesArrive) {
  struct Case {
    const char* what;
    Bytes wire;
    size_t maxSize;
  };
  const Case cases[] = {
      {"name longer than the bound", B({0, 0, 0, 9, 0, 0, 0, 1, 0, 129}), kMaxReplySize},
      {"name length 65535", B({0, 0, 0, 9, 0, 0, 0, 1, 0xFF, 0xFF}), kMaxReplySize},
      {"refusal host beyond the reply bound", B({0, 0, 0, 0, 2, 0, 1, 0, 1, 0xFF, 0xFF}), 1000},
      {"refusal with more entries than fit", B({0, 0, 0, 0, 2, 0xFF, 0xFF}), 100},
      {"header beyond a small bound", B({0, 0, 0, 9, 0, 0, 0, 1, 0, 20}), 25},
  };
  for (const Case& c : cases) {
    ParsedReply p = ParseReply(c.wire.data(), c.wire.size(), c.maxSize);
    EXPECT_EQ(p.kind, ReplyKind::Malformed) << c.what;
  }
  // 65535 entries of 4 bytes each fit the default bound only in part.
  Bytes many = B({0, 0, 0, 0, 2, 0xFF, 0xFF});
  many.resize(kMaxReplySize, 0);
  EXPECT_EQ(ParseReply(many.data(), many.size()).kind, ReplyKind::Malformed);
}

TEST(DownloadProtocol, FileNameCheck) {
  struct Case {
    std::string name;
    FileNameProblem expected;
  };
  const Case cases[] = {
      {"57to58.pat", FileNameProblem::None},
      {"Version59.txt", FileNameProblem::None},
      {"patch 58.exe", FileNameProblem::None},
      {".hidden", FileNameProblem::None},
      {"a..b", FileNameProblem::None},
      {"CONSOLE.txt", FileNameProblem::None},
      {"COM10", FileNameProblem::None},
      {"LPT", FileNameProblem::None},
      {"nulx.pat", FileNameProblem::None},
      {"caf\xE9.pat", FileNameProblem::None},
      {std::string(kMaxFileNameLength, 'n'), FileNameProblem::None},
      {"", FileNameProblem::Empty},
      {std::string(kMaxFileNameLength + 1, 'n'), FileNameProblem::TooLong},
      {"..\\evil.dll", FileNameProblem::PathSeparator},
      {"../evil.dll", FileNameProblem::PathSeparator},
      {"sub/x.pat", FileNameProblem::PathSeparator},
      {"\\\\server\\share\\x", FileNameProblem::PathSeparator},
      {"C:\\x", FileNameProblem::Colon},
      {"C:x", FileNameProblem::Colon},
      {"a:b", FileNameProblem::Colon},
      {"x.pat::$DATA", FileNameProblem::Colon},
      {"what?.pat", FileNameProblem::ForbiddenCharacter},
      {"*.pat", FileNameProblem::ForbiddenCharacter},
      {"a|b", FileNameProblem::ForbiddenCharacter},
      {"a<b>", FileNameProblem::ForbiddenCharacter},
      {"\"q\"", FileNameProblem::ForbiddenCharacter},
      {std::string("a\0b", 3), FileNameProblem::ControlCharacter},
      {"line\nfeed", FileNameProblem::ControlCharacter},
      {"tab\t", FileNameProblem::ControlCharacter},
      {"del\x7F", FileNameProblem::ControlCharacter},
      {".", FileNameProblem::DotName},
      {"..", FileNameProblem::DotName},
      {"evil.dll.", FileNameProblem::TrailingDotOrBlank},
      {"evil.dll ", FileNameProblem::TrailingDotOrBlank},
      {"CON", FileNameProblem::ReservedDeviceName},
      {"con", FileNameProblem::ReservedDeviceName},
      {"Con.txt", FileNameProblem::ReservedDeviceName},
      {"NUL.tar.gz", FileNameProblem::ReservedDeviceName},
      {"aux .pat", FileNameProblem::ReservedDeviceName},
      {"PRN", FileNameProblem::ReservedDeviceName},
      {"COM1", FileNameProblem::ReservedDeviceName},
      {"com9.exe", FileNameProblem::ReservedDeviceName},
      {"LPT1.pat", FileNameProblem::ReservedDeviceName},
      {"lpt0", FileNameProblem::ReservedDeviceName},
      {"COM\xB9", FileNameProblem::ReservedDeviceName},
      {"CONOUT$", FileNameProblem::ReservedDeviceName},
      {"conin$.x", FileNameProblem::ReservedDeviceName},
      // The patcher's own files, in any case.
      {"ServerList.Txt", FileNameProblem::InstallationFile},
      {"serverlist.txt", FileNameProblem::InstallationFile},
      {"patchw32.DLL", FileNameProblem::InstallationFile},
      {"Z3K PATCH.EXE", FileNameProblem::InstallationFile},
      {"Language.Txt", FileNameProblem::InstallationFile},
      {"SECURITY.CHK", FileNameProblem::InstallationFile},
      {"version.txt", FileNameProblem::InstallationFile},
      {"PatchKeys.Txt", FileNameProblem::InstallationFile},
      {"ServerList.Txt.pat", FileNameProblem::None},
      // Files that Windows would load or run by itself.
      {"d3d9.dll", FileNameProblem::LoadableExtension},
      {"dinput8.DLL", FileNameProblem::LoadableExtension},
      {"x.ocx", FileNameProblem::LoadableExtension},
      {"run.bat", FileNameProblem::LoadableExtension},
      {"run.Cmd", FileNameProblem::LoadableExtension},
      {"setup.msi", FileNameProblem::LoadableExtension},
      {"Game.lnk", FileNameProblem::LoadableExtension},
      {"hook.asi", FileNameProblem::LoadableExtension},
      {"Game.exe.manifest", FileNameProblem::LoadableExtension},
      {"Game.exe.local", FileNameProblem::LoadableExtension},
      {"a.scr", FileNameProblem::LoadableExtension},
      {"58.com", FileNameProblem::LoadableExtension},
      {"dll", FileNameProblem::None},
      {"notes.dll.txt", FileNameProblem::None},
      {"58setup.exe", FileNameProblem::None},
      // A short alias could name another file.
      {"SERVER~1.TXT", FileNameProblem::ShortNameAlias},
      {"PATCHW~1.pat", FileNameProblem::ShortNameAlias},
      {"tilde~.pat", FileNameProblem::None},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CheckFileName(c.name), c.expected) << '"' << c.name << "\" gave " << Describe(CheckFileName(c.name));
}

TEST(DownloadProtocol, VersionOnlyNames) {
  for (const char* yes : {"Version.txt", "V.TXT", "x", "a.X", "Notes.t"}) EXPECT_TRUE(IsVersionOnlyName(yes)) << yes;
  for (const char* no : {"", "58.exe", "58.z3p", "text.", "tx.y"}) EXPECT_FALSE(IsVersionOnlyName(no)) << no;
  for (const char* program : {"58setup.exe", "RUN.EXE", "e"})
    EXPECT_EQ(KindOfOfferedFile(program), OfferedFileKind::kExecutablePatch) << program;
  for (const char* text : {"notes.TXT", "a.x"}) EXPECT_EQ(KindOfOfferedFile(text), OfferedFileKind::kVersionOnly) << text;
  for (const char* patch : {"57to58.z3p", "58.rtp", "", "a.bin"})
    EXPECT_EQ(KindOfOfferedFile(patch), OfferedFileKind::kLibraryPatch) << patch;
}

}  // namespace
}  // namespace download
