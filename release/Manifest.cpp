/*
 * Parses manifest text of FROM TO FILE lines into steps sorted by FROM, with newest_ the largest
 * TO. Find answers a client's version by binary search over that order. Set inserts or replaces a
 * step and keeps the order, and Format writes the steps back as text.
 */
#include "release/Manifest.h"

#include <algorithm>
#include <sstream>

#include "download/DownloadProtocol.h"

namespace release {

// Digits are summed in 64 bits, so a 10-digit value such as 4294967296 is caught by the range
// check instead of wrapping. Leading zeros are accepted: "0042" gives 42.
bool ParseVersion(const std::string& text, uint32_t* value) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFu) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

bool Manifest::Parse(const std::string& text, Manifest* out, std::string* error) {
  Manifest m;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream fields(line);
    std::string from, to, file, extra;
    // Blank lines and lines whose first field starts with '#' are skipped. A '#' after the three
    // fields counts as an extra field and is an error.
    if (!(fields >> from) || from[0] == '#') continue;
    const std::string where = "manifest line " + std::to_string(number) + ": ";
    Step step;
    if (!(fields >> to >> file) || (fields >> extra)) {
      *error = where + "expected FROM TO FILE";
      return false;
    }
    if (!ParseVersion(from, &step.from) || !ParseVersion(to, &step.to)) {
      *error = where + "versions are decimal numbers below 2^32";
      return false;
    }
    // Requiring TO above FROM is what keeps every chain of steps free of cycles.
    if (step.to <= step.from) {
      *error = where + "TO must be greater than FROM";
      return false;
    }
    const download::FileNameProblem problem = download::CheckFileName(file);
    if (problem != download::FileNameProblem::kNone) {
      *error = where + "file name with " + download::Describe(problem);
      return false;
    }
    step.file = file;
    m.steps_.push_back(step);
    m.newest_ = std::max(m.newest_, step.to);
  }
  // After sorting, steps sharing a FROM are adjacent, so checking neighbours finds every
  // duplicate.
  std::sort(m.steps_.begin(), m.steps_.end(), [](const Step& a, const Step& b) { return a.from < b.from; });
  for (size_t i = 1; i < m.steps_.size(); ++i) {
    if (m.steps_[i].from == m.steps_[i - 1].from) {
      *error = "manifest: version " + std::to_string(m.steps_[i].from) + " has two steps";
      return false;
    }
  }
  *out = std::move(m);
  return true;
}

std::string Manifest::Format() const {
  std::string text = "# from to file\n";
  for (const Step& s : steps_) text += std::to_string(s.from) + " " + std::to_string(s.to) + " " + s.file + "\n";
  return text;
}

Answer Manifest::Find(uint32_t version, size_t* index) const {
  auto it = std::lower_bound(steps_.begin(), steps_.end(), version,
                             [](const Step& s, uint32_t v) { return s.from < v; });
  if (it != steps_.end() && it->from == version) {
    *index = static_cast<size_t>(it - steps_.begin());
    return Answer::kPatch;
  }
  // For example, with steps 1->2 and 2->5, Find(5) and Find(7) give kNotUpToDate and Find(3) gives
  // kNoPatch.
  return version >= newest_ ? Answer::kNotUpToDate : Answer::kNoPatch;
}

void Manifest::Set(const Step& step) {
  auto it = std::lower_bound(steps_.begin(), steps_.end(), step.from,
                             [](const Step& s, uint32_t v) { return s.from < v; });
  if (it != steps_.end() && it->from == step.from)
    *it = step;
  else
    steps_.insert(it, step);
  // newest_ is recomputed from every step, because replacing a step can lower the largest TO.
  newest_ = 0;
  for (const Step& s : steps_) newest_ = std::max(newest_, s.to);
}

}  // namespace release
