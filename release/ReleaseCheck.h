// The whole check of a release directory, by name: its manifest, every file
// it names (there, a regular file and not a link, of the kind its name
// says), how the steps chain to the newest version, and the version the
// patch server announces. z3k-patchd runs it at start and at each reload
// (--releases), z3k-release before it switches anything and in its check
// command; z3k-downloadd runs the same parts on the files it holds open
// (server/downloadd/ReleaseIndex.h).
//
// Thread-safety: no shared state.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "release/FileKind.h"
#include "release/Manifest.h"

namespace release {

struct ReleaseCheckOptions {
  KindOptions kind;
  bool announcedKnown = false;  // check `announced` against the manifest
  uint32_t announced = 0;
};

// One line per problem, each naming the file, the step or the version;
// none when the release holds together. manifestText, when not null, is
// checked instead of dir's own manifest.txt (a manifest about to replace
// it). *manifest, when not null, receives the manifest read.
std::vector<std::string> CheckReleaseDirectory(const std::string& dir, const ReleaseCheckOptions& options,
                                               const std::string* manifestText = nullptr,
                                               Manifest* manifest = nullptr);

// The manifest of dir, read without following a link. False with an error
// naming the file.
bool ReadManifest(const std::string& dir, Manifest* manifest, std::string* error);

}  // namespace release
