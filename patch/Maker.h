// The patch builder: compares two installation trees and writes one patch
// file that turns the old tree into the new one (PatchFormat.h). Memory grows
// with the largest file (the delta maker keeps one old and one new file and
// the old file's suffix array). Single-threaded.
#pragma once
#include <cstdint>
#include <string>

namespace sign {
class SecretKey;
}

namespace patch {

struct MakeReport {
  uint32_t entries = 0;
  uint32_t deltas = 0;          // files rebuilt from an old file
  uint64_t newBytes = 0;        // bytes of the new files in the patch
  uint64_t patchBytes = 0;
  uint64_t stored[3] = {};      // coded bytes per stream
  uint64_t decoded[3] = {};     // decoded bytes per stream
  std::string skipped;          // names that are neither files nor folders
};

// Writes outFile (through outFile + ".tmp" and a rename). With key (valid),
// the patch carries a signature block by it; without, none. Returns "" or the
// reason it failed.
std::string MakePatch(const std::string& oldDir, const std::string& newDir,
                      const std::string& outFile, MakeReport* report, const sign::SecretKey* key = nullptr);

}  // namespace patch
