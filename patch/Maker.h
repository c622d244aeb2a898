// The patch builder: compares two installation trees and writes one patch
// file that turns the old tree into the new one (PatchFormat.h). Files are
// hashed and matched on several threads; the patch is the same byte for byte
// whatever their number. Memory stays within MakeOptions::memory whatever the
// file sizes: old files whose suffix array fits go through MakeDelta (the
// smallest patches), larger ones through the large-file matcher
// (LargeDelta.h), in segments; streams beyond a few megabytes are coded on
// the fly into temporary files beside the patch. MakePatch may run in several
// threads at once for different output files.
#pragma once
#include <cstdint>
#include <string>

namespace sign {
class SecretKey;
}

namespace patch {

constexpr uint64_t kDefaultMakeMemory = uint64_t(896) << 20;
constexpr uint64_t kMinMakeMemory = uint64_t(192) << 20;

struct MakeOptions {
  // Threads that hash and match (0: one per core). The stream coders run on
  // three more when this is above 1.
  unsigned threads = 0;
  // What the builder plans to use at most, its coders included; below
  // kMinMakeMemory it plans for kMinMakeMemory.
  uint64_t memory = kDefaultMakeMemory;
  // Old files of at least this many bytes go through the large-file matcher
  // even when their suffix array would fit (0: only those that do not fit).
  uint64_t largeFrom = 0;
  // The large-file matcher's segment in bytes, a multiple of 64 KiB (0: from
  // memory). Tests make it small.
  uint64_t segment = 0;
  // Whether executables are tried with the x86 transform.
  bool x86 = true;
};

struct MakeReport {
  uint32_t entries = 0;
  uint32_t deltas = 0;          // files rebuilt from an old file
  uint32_t transformed = 0;     // of which with the x86 transform
  uint32_t large = 0;           // of which through the large-file matcher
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
                      const std::string& outFile, MakeReport* report, const sign::SecretKey* key = nullptr,
                      const MakeOptions& options = MakeOptions());

}  // namespace patch
