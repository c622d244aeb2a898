#include "server/downloadd/ReleaseIndex.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "download/DownloadProtocol.h"

namespace {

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

}  // namespace

bool ReleaseIndex::Parse(const std::string& text, ReleaseIndex* out, std::string* error) {
  ReleaseIndex index;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream fields(line);
    std::string from, to, file, extra;
    if (!(fields >> from) || from[0] == '#') continue;
    const std::string where = "manifest line " + std::to_string(number) + ": ";
    ReleaseStep step;
    if (!(fields >> to >> file) || (fields >> extra)) {
      *error = where + "expected FROM TO FILE";
      return false;
    }
    if (!ParseVersion(from, &step.from) || !ParseVersion(to, &step.to)) {
      *error = where + "versions are decimal numbers below 2^32";
      return false;
    }
    if (step.to <= step.from) {
      *error = where + "TO must be greater than FROM";
      return false;
    }
    const download::FileNameProblem problem = download::CheckFileName(file);
    if (problem != download::FileNameProblem::None) {
      *error = where + "file name with " + download::Describe(problem);
      return false;
    }
    step.file = file;
    index.steps_.push_back(step);
    index.newest_ = std::max(index.newest_, step.to);
  }
  std::sort(index.steps_.begin(), index.steps_.end(),
            [](const ReleaseStep& a, const ReleaseStep& b) { return a.from < b.from; });
  for (size_t i = 1; i < index.steps_.size(); ++i) {
    if (index.steps_[i].from == index.steps_[i - 1].from) {
      *error = "manifest: version " + std::to_string(index.steps_[i].from) + " has two steps";
      return false;
    }
  }
  *out = std::move(index);
  return true;
}

bool ReleaseIndex::Load(const std::string& dir, ReleaseIndex* out, std::string* error) {
  const std::string path = dir + "/" + kManifestName;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  ReleaseIndex index;
  if (!Parse(text.str(), &index, error)) {
    *error = path + ": " + *error;
    return false;
  }
  for (const ReleaseStep& step : index.steps_) {
    struct stat st {};
    const std::string file = dir + "/" + step.file;
    if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      *error = "step " + std::to_string(step.from) + ": " + file + " is not a readable file";
      return false;
    }
    if (static_cast<uint64_t>(st.st_size) > 0xFFFFFFFFu) {
      *error = "step " + std::to_string(step.from) + ": " + file + " is 4 GiB or larger";
      return false;
    }
  }
  index.dir_ = dir;
  *out = std::move(index);
  return true;
}

ReleaseIndex::Answer ReleaseIndex::Find(uint32_t version, const ReleaseStep** step) const {
  auto it = std::lower_bound(steps_.begin(), steps_.end(), version,
                             [](const ReleaseStep& s, uint32_t v) { return s.from < v; });
  if (it != steps_.end() && it->from == version) {
    *step = &*it;
    return Answer::Patch;
  }
  *step = nullptr;
  return version >= newest_ ? Answer::NotUpToDate : Answer::NoPatch;
}
