// Installations and patches made to hurt: links inside the installation that
// lead out of it (every case refused with result 3, nothing changed inside
// or outside), and patches whose declared files do not fit on the disk
// (result 4 before anything is written) or whose data runs past a declared
// size (result 2). Natively and under Wine (see Links_win32.cpp for the links
// Wine can show).
#include <gtest/gtest.h>

#include <functional>
#include <iostream>

#include "patch/Apply.h"
#include "patch/Blake2b.h"
#include "patch/ControlRecord.h"
#include "patch/PatchFormat.h"
#include "patch/Streams.h"
#include "patch/tests/TreeFixture.h"

namespace patch_test {
namespace {

using patch::ApplyPatch;
using patch::ApplyResult;

// What a case plants in the installation (at the patch's old state) and in a
// folder outside it; false when this platform cannot show such a link.
using Plant = std::function<bool(const fs::path& install, const fs::path& outside)>;

struct LinkCase {
  const char* name;
  Tree oldTree, newTree;
  Tree outside;  // what lies outside, where the link leads
  Plant plant;
};

// Replaces a folder of the installation by a link to outside.
Plant FolderLinkAt(const std::string& rel) {
  return [rel](const fs::path& install, const fs::path& outside) {
    fs::remove_all(install / U8(rel));
    MakeFolderLink(install / U8(rel), outside);
    return true;
  };
}

std::vector<LinkCase> LinkCases() {
  const std::string map = "the map of version 1", other = "another file";
  return {
      // The first three changed, created and deleted files outside before.
      {"a folder link on the way to a changed file",
       {{"data/map.dat", map}, {"a.txt", "a"}}, {{"data/map.dat", "the map of version 2"}, {"a.txt", "a"}},
       {{"map.dat", map}}, FolderLinkAt("data")},
      {"a folder link on the way to an added file",
       {{"data", std::nullopt}, {"a.txt", "a"}}, {{"data/new.dat", "new"}, {"a.txt", "b"}},
       {{"keep.dat", other}}, FolderLinkAt("data")},
      {"a folder link on the way to a removed file",
       {{"data/gone.dat", other}, {"a.txt", "a"}}, {{"data", std::nullopt}, {"a.txt", "b"}},
       {{"gone.dat", other}}, FolderLinkAt("data")},
      {"a folder link deeper down",
       {{"a/b/c.dat", map}}, {{"a/b/c.dat", "changed"}}, {{"c.dat", map}}, FolderLinkAt("a/b")},
      // Windows and Wine report a junction as a folder: without the check the
      // patch removed what it found behind it, or added to it.
      {"a folder link where the patch removes a folder",
       {{"data/x.dat", other}, {"a.txt", "a"}}, {{"a.txt", "a"}}, {{"x.dat", other}}, FolderLinkAt("data")},
      {"a folder link where the patch adds a folder",
       {{"a.txt", "a"}}, {{"a.txt", "a"}, {"data/new.dat", "new"}}, {{"keep.dat", other}}, FolderLinkAt("data")},
      // Windows and Wine took the junction for the work folder of an
      // interrupted call and emptied the folder behind it.
      {"the work folder is a link",
       {{"a.txt", "a"}}, {{"a.txt", "b"}}, {{"n0", other}, {"journal.tmp", other}}, FolderLinkAt(patch::kWorkDir)},
      {"a link to a file in place of a changed file",
       {{"a.txt", map}}, {{"a.txt", "changed"}}, {{"a.txt", map}},
       [](const fs::path& install, const fs::path& outside) {
         fs::remove(install / "a.txt");
         return MakeFileLink(install / "a.txt", outside / "a.txt");
       }},
  };
}

TEST(HostileInstallation, LinksOnTheWayAreRefusedWithNothingChanged) {
  for (const LinkCase& c : LinkCases()) {
    SCOPED_TRACE(c.name);
    Scratch s;
    const std::string p = MakePatchBetween(s, c.oldTree, c.newTree);
    const fs::path install = s.path() / "install", outside = s.path() / "outside";
    WriteTree(install, c.oldTree);
    WriteTree(outside, c.outside);
    if (!c.plant(install, outside)) {
      std::cout << "[ SKIPPED  ] " << c.name << ": this platform shows no such link to programs\n";
      continue;
    }
    if (HasFatalFailure()) return;  // no link could be made
    const Tree before = ReadTree(install);
    std::string detail;
    EXPECT_EQ(ApplyPatch(p, install.string(), &detail), ApplyResult::kWrongSource) << detail;
    EXPECT_NE(detail.find("link"), std::string::npos) << "names the link: " << detail;
    EXPECT_EQ(fs::exists(outside) ? Summary(ReadTree(outside)) : "(removed)", Summary(c.outside));
    EXPECT_EQ(Summary(ReadTree(install)), Summary(before));
  }
}

// ---- Patches made by hand: entries as given, streams stored as they are,
// and a hash that matches, so that only the engine's own checks stand in the
// way.

std::string Varints(std::initializer_list<uint64_t> values) {
  std::string out;
  for (uint64_t v : values) {
    uint8_t b[10];
    out.append(reinterpret_cast<const char*>(b), patch::PutVarint(v, b));
  }
  return out;
}

patch::Entry NewFile(const std::string& path, uint64_t size) {
  patch::Entry e;
  e.path = path;
  e.newType = patch::NodeType::kFile;
  e.newFile.size = size;
  return e;
}

// a.txt rebuilt from its old content (what the installation holds) into a
// new file of newSize bytes.
patch::Entry OldFile(const std::string& path, const std::string& content, uint64_t newSize) {
  patch::Entry e = NewFile(path, newSize);
  e.oldType = patch::NodeType::kFile;
  e.oldFile.size = content.size();
  patch::HashBytes(content.data(), content.size(), e.oldFile.hash);
  e.base = 0;
  return e;
}

std::string CraftPatch(const Scratch& s, const std::vector<patch::Entry>& entries, const std::string& control,
                       const std::string& diff, const std::string& extra) {
  patch::Manifest m;
  m.entries = entries;
  for (const std::string* stream : {&control, &diff, &extra}) {
    patch::StreamInfo info;
    info.stored = info.decoded = stream->size();
    m.streams.push_back(info);
  }
  std::vector<uint8_t> block = patch::EncodeManifestBlock(patch::EncodeManifest(m));
  std::string body(block.begin(), block.end());
  body += control + diff + extra;
  patch::Header h;
  h.bodySize = body.size();
  h.manifestSize = static_cast<uint32_t>(block.size());
  uint8_t header[patch::kHeaderSize];
  patch::EncodeHeader(h, header);
  patch::Blake2b hash;
  hash.Update(header, patch::kHashedHeaderBytes);
  hash.Update(body.data(), body.size());
  hash.Final(h.hash);
  patch::EncodeHeader(h, header);
  static int n = 0;
  const std::string path = s.Str("crafted-" + std::to_string(++n) + ".z3k");
  WriteFile(path, std::string(reinterpret_cast<const char*>(header), sizeof header) + body);
  return path;
}

TEST(HostilePatch, DeclaredSizesThatDoNotFitOrDataPastThemChangeNothing) {
  Scratch s;
  const fs::path install = s.path() / "install";
  const Tree tree = {{"a.txt", "a"}};
  WriteTree(install, tree);
  const uint64_t free = fs::space(install).available;
  // Each case's data is a single 16-byte record: the engine that starts
  // building finds the patch corrupt (2) after its first bytes; one that
  // checks the room first refuses it (4) before writing any.
  const std::string record = Varints({0, 0, 16, 0}), sixteen(16, 'x');
  const struct {
    const char* name;
    std::vector<patch::Entry> entries;
    std::string control, extra;
    ApplyResult want;
  } cases[] = {
      {"one file larger than any disk", {NewFile("big.dat", uint64_t(1) << 60)}, record, sixteen,
       ApplyResult::kDiskFull},
      {"two files that fit alone, not together",
       {NewFile("one.dat", free / 8 * 5), NewFile("two.dat", free / 8 * 5)}, record, sixteen,
       ApplyResult::kDiskFull},
      {"sizes whose sum overflows",
       {NewFile("one.dat", UINT64_MAX - 8), NewFile("two.dat", 16)}, record, sixteen, ApplyResult::kDiskFull},
      // The data of a 10-byte file carries a megabyte: the rebuild stops at
      // the record that would pass the declared size.
      {"data past a declared size", {NewFile("small.dat", 10)}, Varints({0, 0, 1 << 20, 0}),
       std::string(1 << 20, '\0'), ApplyResult::kBadPatch},
      // Copies that pass the declared size, or the end of their base.
      {"copy past a declared size", {OldFile("a.txt", "a", 16)}, Varints({17, 0, 0, 0}), "", ApplyResult::kBadPatch},
      {"copy past the end of its base", {OldFile("a.txt", "a", 16)}, Varints({2, 0, 14, 0}), std::string(14, 'x'),
       ApplyResult::kBadPatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = CraftPatch(s, c.entries, c.control, "", c.extra);
    std::string detail;
    EXPECT_EQ(ApplyPatch(p, install.string(), &detail), c.want) << detail;
    EXPECT_EQ(Summary(ReadTree(install)), Summary(tree));  // no work folder either
  }
}

}  // namespace
}  // namespace patch_test
