// The release manifest: for each version a player may have, the file that
// leads on and the version it leads to. Read by z3k-downloadd (which serves
// it), z3k-patchd (which checks its announced version against it) and
// z3k-release (which writes it), so that all three read the same lines.
//
//   # from  to  file
//   57      58  57to58.z3p
//   58      59  58to59.z3p
//
// Blank lines and lines starting with '#' are ignored; a line ends in LF or
// CR LF. Versions are decimal unsigned 32-bit numbers, TO greater than FROM;
// each FROM appears once; FILE is a plain file name the client accepts
// (download::CheckFileName).
//
// Thread-safety: a Manifest is a plain value.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace release {

constexpr const char* kManifestName = "manifest.txt";
constexpr size_t kMaxManifestSize = 1 << 20;

struct Step {
  uint32_t from = 0;
  uint32_t to = 0;
  std::string file;  // a name inside the release directory
};

// What a client at some version is answered.
enum class Answer {
  kPatch,        // a step leads on from that version
  kNoPatch,      // refusal reason 1
  kNotUpToDate,  // at or beyond the newest version: refusal reason 3
};

// Decimal digits only, at most 2^32 - 1.
bool ParseVersion(const std::string& text, uint32_t* value);

class Manifest {
 public:
  // False with a message naming the line ("manifest line 3: ...").
  static bool Parse(const std::string& text, Manifest* out, std::string* error);
  // The text Parse reads back: a comment line, then one step per line.
  std::string Format() const;

  // The step from version (its index in Steps()), or the refusal.
  Answer Find(uint32_t version, size_t* index) const;
  // Adds a step, or replaces the step from the same version.
  // REQUIRES: step.to > step.from.
  void Set(const Step& step);

  const std::vector<Step>& Steps() const { return steps_; }  // sorted by from
  // The highest TO; 0 for a manifest without steps.
  uint32_t Newest() const { return newest_; }
  bool Empty() const { return steps_.empty(); }

 private:
  std::vector<Step> steps_;
  uint32_t newest_ = 0;
};

}  // namespace release
