// The journal of a switch: the list of renames that moves an installation
// from a patch's old state to its new one (WorkFolder.h runs it), its
// encoding, and its file in the work folder, written durably before the
// switch begins and read back by the next call after a crash. A journal
// that is not exactly as written (short, a byte changed, a count, kind or
// path out of bounds) is refused as a whole: none of its steps is run (the
// work folder then stays as it is, WorkFolder::Recover). No shared state.
//
//   8      magic "Z3KJRNL2" ("Z3KJRNL1": the first format, no kSetAside step)
//   4      step count
//   per step: u8 kind, u32 entry, u8 old type, u8 new type, u16 path bytes,
//          path, [kSetAside: u64 tag]
//   32     BLAKE2b-256 of all the bytes before it
//
// All numbers little-endian; types as in PatchFormat.h; every path passes
// ValidPath.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "patch/PatchFormat.h"
#include "platform/Files.h"

namespace patch {

enum class StepKind : uint8_t {
  kOut = 0,       // a file or folder leaves: a file into the work folder as its backup
  kIn = 1,        // a file or folder comes: a new file out of the work folder
  kSetAside = 2,  // a running image is renamed into the work folder and its new
                  // file into its place, back to back (its name is empty only
                  // between those two renames)
};

struct Step {
  StepKind kind;
  uint32_t entry;
  NodeType oldType, newType;
  std::string path;
  uint64_t tag = 0;  // kSetAside: names the set-aside file, unique to it
};

// The largest journal file that is read back.
constexpr uint64_t kMaxJournalBytes = 64u << 20;

std::vector<uint8_t> EncodeJournal(const std::vector<Step>& steps);
// Appends the steps of in to *steps; false (with *steps in any state) when
// in is not a whole, intact journal of either format.
bool DecodeJournal(const std::vector<uint8_t>& in, std::vector<Step>* steps);

// Writes the journal of steps as tmp, makes it durable and renames it to
// path (both inside tree), then flushes the rename: from then on the journal
// is there whole, or not at all. Each change is a fault point ("journal",
// "journal-sync", "journal-rename", "journal-flush").
platform::FsError WriteJournalFile(platform::Tree& tree, const std::string& tmp, const std::string& path,
                                   const std::vector<Step>& steps);
// Reads back the journal at path in tree; false when it cannot be read, is
// larger than kMaxJournalBytes, or does not decode.
bool ReadJournalFile(platform::Tree& tree, const std::string& path, std::vector<Step>* steps);

}  // namespace patch
