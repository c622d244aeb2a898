// Test fixture of the patch engine: small installation trees written to and
// read back from a scratch folder, and patches made between them.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sign {
class SecretKey;
}

namespace patch_test {

namespace fs = std::filesystem;

// A path from a UTF-8 name (as trees and the engine name files). A plain
// std::string would be read in the ANSI code page by MinGW's std::filesystem
// (its string() answers in UTF-8, so the mismatch would go unnoticed).
inline fs::path U8(const std::string& utf8) { return fs::u8path(utf8); }

// path -> content; std::nullopt stands for a folder.
using Tree = std::map<std::string, std::optional<std::string>>;

// A fresh scratch folder, removed at the end of its scope.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  const fs::path& path() const { return path_; }
  std::string Str(const std::string& sub = "") const;

 private:
  fs::path path_;
};

void WriteTree(const fs::path& root, const Tree& tree);
// Everything under root, the applier's work folder included (so that a test
// sees one left behind); names in skip are left out.
Tree ReadTree(const fs::path& root, const std::vector<std::string>& skip = {});
std::string ReadFile(const fs::path& p);
void WriteFile(const fs::path& p, const std::string& content);

// A short, comparable listing of a tree: one line per folder ("path/") and
// per file (path, size, a hash of the content); folders implied by a path are
// listed too, so a test's tree need not name them.
std::string Summary(const Tree& tree);

// Deterministic pseudo-random bytes.
std::string Noise(size_t n, uint32_t seed);
// A copy of data with a few bytes changed and a stretch inserted, as a new
// build of a program would be.
std::string Edited(const std::string& data, uint32_t seed);

// A link to a folder at link, leading to target (an existing folder): a
// symbolic link natively; on Windows a junction, or under Wine, which can
// make neither, a Unix symbolic link, which Wine shows to programs as a
// folder with the reparse-point attribute. Fails the test unless a file
// written through the link lands in target.
void MakeFolderLink(const fs::path& link, const fs::path& target);
// A symbolic link to a file where programs see it as one (natively); false
// where they cannot (Wine shows a Unix link to a file as the file itself).
bool MakeFileLink(const fs::path& link, const fs::path& target);

// Makes a patch from old to new (written under scratch), signed by key when
// one is given, and returns its path.
std::string MakePatchBetween(const Scratch& s, const Tree& oldTree, const Tree& newTree,
                             const std::string& name = "p.z3k", const sign::SecretKey* key = nullptr);

}  // namespace patch_test
