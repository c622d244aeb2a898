// Release stores for tests: the versions of a small game, what players are
// served (to see that a refused command changed none of it), a player's
// folder brought along the manifest by the engine itself, and z3k-release
// run as the operator runs it. Linux.
#pragma once
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "patch/tests/TreeFixture.h"
#include "release/Publish.h"
#include "release/Store.h"

namespace release_test {

namespace fs = std::filesystem;
using patch_test::Tree;

// The game at a version as its build leaves it: changed, added and removed
// files, a folder and a file named beyond ASCII, and (from 60 on) a new
// build of the patcher itself. Its Version.Txt is stale on purpose:
// z3k-release writes the right one.
Tree Game(uint32_t version);

// A store as players see it (the manifest, the files it names, announce.conf)
// and the rest of it (the other files of the release directory, the
// published versions).
struct Served {
  std::string manifest;
  std::string announce;
  std::vector<std::string> files;   // "name size" per file the manifest names
  std::vector<std::string> others;  // "name size" per other file of the release directory
  std::vector<uint32_t> versions;
  bool SameForPlayers(const Served& other) const {
    return manifest == other.manifest && announce == other.announce && files == other.files;
  }
  bool operator==(const Served& other) const {
    return SameForPlayers(other) && others == other.others && versions == other.versions;
  }
};
Served ServedBy(const release::Store& store);
std::string Describe(const Served& served);
void PrintTo(const Served& served, std::ostream* out);

struct ToolRun {
  int code = -1;
  std::string out, err;
};
// z3k-release with these arguments.
ToolRun RunTool(const std::vector<std::string>& args);
// Any program, ended (SIGKILL, code 128 + 9) when it runs longer than
// limitMs.
ToolRun RunProgram(const std::string& exe, const std::vector<std::string>& args, int limitMs = 120000);

// Opens (making it when missing) a store; fails the test otherwise.
release::Store OpenStore(const fs::path& root);

// A player's installation: a copy of versions/N.
void InstallPlayer(const release::Store& store, uint32_t version, const fs::path& dir);
// The player's folder without its roll-back files: what the versions hold.
Tree WithoutRollbackFiles(const fs::path& dir);
// The roll-back files the folder holds, by name.
std::vector<std::string> RollbackFiles(const fs::path& dir);

// Takes the player's installation at `from` step by step along the store's
// manifest, each patch applied by the engine, to the newest version; the
// versions reached are appended to *path. Fails the test when a step is not
// applied or the folder is not the version it reached.
void PatchAlong(const release::Store& store, uint32_t from, const fs::path& dir, std::vector<uint32_t>* path);

}  // namespace release_test
