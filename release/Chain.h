// How a manifest's steps lead on: from every FROM version, step after step,
// to the newest version, and that newest version against the one the patch
// server announces. A client follows the steps one download at a time, so a
// step that leads to a version from which nothing leads on strands every
// player who takes it; and a patch server that announces a version the
// manifest does not reach makes every client report "patched" with nothing
// applied.
//
// Thread-safety: plain functions.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "release/Manifest.h"

namespace release {

// One line per step from which the newest version cannot be reached, and
// per version-only step into the newest version (the client records the
// version, but Version.Txt keeps the old one, and every later start patches
// again); none when every step leads there through a patch. (TO > FROM in
// every step rules out cycles; the walk is bounded all the same.)
std::vector<std::string> ChainProblems(const Manifest& manifest);

// "" when the patch server's announced version agrees with the manifest:
// it is the newest version the manifest leads to (any version when the
// manifest has no step: a first release that nobody patches to yet).
// Otherwise why not.
std::string AnnouncedProblem(const Manifest& manifest, uint32_t announced);

}  // namespace release
