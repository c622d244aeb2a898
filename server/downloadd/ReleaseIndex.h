// The release directory that z3k-downloadd serves: a manifest naming, for
// each version a player may have, the patch file that leads on and the
// version it leads to; the files lie beside it.
//
//   RELEASES/manifest.txt    one step per line: FROM TO FILE
//   RELEASES/57to58.z3p      the files named there
//
// Blank lines and lines starting with '#' are ignored. Versions are decimal
// unsigned 32-bit numbers, TO greater than FROM; each FROM appears once; FILE
// is a plain file name the client accepts (see download::CheckFileName).
//
// Thread-safety: immutable once loaded.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct ReleaseStep {
  uint32_t from = 0;
  uint32_t to = 0;
  std::string file;  // name inside the release directory
};

class ReleaseIndex {
 public:
  static constexpr const char* kManifestName = "manifest.txt";

  // Reads DIR/manifest.txt and checks that every named file is a regular
  // file shorter than 4 GiB. False with a message naming the line.
  static bool Load(const std::string& dir, ReleaseIndex* out, std::string* error);
  // The same checks on manifest text, without looking at files.
  static bool Parse(const std::string& text, ReleaseIndex* out, std::string* error);

  enum class Answer {
    Patch,        // *step names the file
    NoPatch,      // refusal reason 1
    NotUpToDate,  // the version is at or beyond the newest we have: reason 3
  };
  Answer Find(uint32_t version, const ReleaseStep** step) const;

  const std::string& Dir() const { return dir_; }
  uint32_t Newest() const { return newest_; }
  const std::vector<ReleaseStep>& Steps() const { return steps_; }

 private:
  std::string dir_;
  std::vector<ReleaseStep> steps_;  // sorted by from
  uint32_t newest_ = 0;
};
