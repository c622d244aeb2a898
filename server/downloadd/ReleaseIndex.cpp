/*
 * Loads a release directory into a ReleaseIndex and answers which patch follows a version. Load
 * opens the directory and reads the manifest through OpenInRelease and ReadWhole. It then has
 * Parse check and sort the steps, opens every named file the same way, and wraps each descriptor
 * in a shared ReleaseFile, which compares fstat-based FileIdentity values when it reads. Find
 * searches the sorted steps. PublishedNames compares each index's identities with those recorded
 * from earlier loads, and Record stores them once Check has passed.
 */
#include "server/downloadd/ReleaseIndex.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "download/DownloadProtocol.h"

namespace {

// Accepts only 1 to 10 ASCII digits, so the sum cannot overflow uint64_t before the check against
// 2^32-1. "4294967295" passes, while "4294967296" and "-1" do not; "007" gives 7.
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

// Owns one descriptor and closes it at scope end, so every early return in Load and OpenInRelease
// closes what was opened; release() hands ownership on without closing.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

int64_t Nanoseconds(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

FileIdentity IdentityOf(const struct stat& st) {
  FileIdentity id;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.inode = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<uint64_t>(st.st_size);
  id.modifiedNs = Nanoseconds(st.st_mtim);
  return id;
}

// Opens name, one component of the directory dirFd, for reading: never
// through a symbolic link, never blocking (a FIFO put in a file's place),
// and only a regular file below 4 GiB. "" or why not.
std::string OpenInRelease(int dirFd, const std::string& name, UniqueFd* out, FileIdentity* id) {
  // Rejecting '/', "." and ".." keeps the name to one entry of dirFd, so O_NOFOLLOW, which acts on
  // the last component only, covers the whole path.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return "is not a plain file name";
  // O_NONBLOCK makes the open of a FIFO return at once instead of waiting for a writer; the file
  // type is refused just below.
  UniqueFd fd(openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP) return "is a symbolic link (none is followed: put the file itself in the release directory)";
    if (errno == ENOENT) return "does not exist";
    return std::string("cannot be opened: ") + strerror(errno);
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return std::string("cannot be read: ") + strerror(errno);
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  // The limit is inclusive: a size of exactly 0xFFFFFFFF bytes is still accepted.
  if (static_cast<uint64_t>(st.st_size) > 0xFFFFFFFFu) return "is 4 GiB or larger";
  *id = IdentityOf(st);
  // The descriptor moves to out only after every check, so on a refusal the local UniqueFd closes
  // it and out stays as it was.
  out->reset(fd.release());
  return "";
}

// Up to size bytes from the start of fd. "" or why not.
std::string ReadWhole(int fd, uint64_t size, std::string* text) {
  // The buffer is sized from the stat taken at open. If the file has shrunk since, pread returns 0
  // early and the string is cut to what was read. A file that has grown is read only up to size.
  text->assign(size, '\0');
  size_t got = 0;
  while (got < text->size()) {
    const ssize_t r = pread(fd, &(*text)[got], text->size() - got, static_cast<off_t>(got));
    if (r == 0) break;
    if (r > 0) got += static_cast<size_t>(r);
    else if (errno != EINTR) return std::string("cannot be read: ") + strerror(errno);
  }
  text->resize(got);
  return "";
}

std::string Lower(const std::string& name) {
  std::string out = name;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

bool FileIdentity::SameContent(const FileIdentity& other) const {
  return device == other.device && inode == other.inode && size == other.size && modifiedNs == other.modifiedNs;
}

// Each difference adds a part, in this order, joined by ", ". A replaced file with a new time
// gives "another file in its place, modification time changed".
std::string FileIdentity::ChangeSince(const FileIdentity& before) const {
  std::string out;
  auto add = [&out](const std::string& part) { out += (out.empty() ? "" : ", ") + part; };
  if (device != before.device || inode != before.inode) add("another file in its place");
  if (size != before.size) add("size " + std::to_string(before.size) + " -> " + std::to_string(size));
  if (modifiedNs != before.modifiedNs) add("modification time changed");
  return out.empty() ? "unchanged" : out;
}

ReleaseFile::~ReleaseFile() {
  if (fd_ >= 0) close(fd_);
}

bool ReleaseFile::Current(FileIdentity* now) const {
  struct stat st {};
  if (fstat(fd_, &st) != 0) return false;
  *now = IdentityOf(st);
  return true;
}

bool ReleaseFile::IsAt(const std::string& path) const {
  struct stat st {};
  FileIdentity now;
  // lstat does not follow a link, so a link at path fails S_ISREG. The file at path must match the
  // descriptor's file now, and that must match what was loaded.
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !Current(&now)) return false;
  return IdentityOf(st).SameContent(now) && now.SameContent(loaded_);
}

ReleaseFile::Read ReleaseFile::ReadUnchanged(const FileIdentity& expected, uint64_t offset, void* buffer,
                                             size_t length) const {
  size_t got = 0;
  bool shortRead = false;
  while (got < length) {
    // Loops until length bytes have been read, end of file is reached, or an error other than
    // EINTR occurs; offset + got makes each retry continue where the last one stopped.
    const ssize_t r = pread(fd_, static_cast<char*>(buffer) + got, length - got, static_cast<off_t>(offset + got));
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0) {
      shortRead = true;
      break;
    } else if (errno != EINTR) {
      return Read::kError;
    }
  }
  // A write sets the modification time before it changes a byte, so a time
  // still the same after the read means that no byte read was changed.
  FileIdentity now;
  if (!Current(&now)) return Read::kError;
  if (!now.SameContent(expected)) return Read::kChanged;
  return shortRead ? Read::kShort : Read::kOk;
}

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
    // A line is skipped when its first field is missing (blank or all whitespace) or starts with
    // '#', even after leading spaces, since >> skips them. number still counts the line, so errors
    // name its place in the file.
    if (!(fields >> from) || from[0] == '#') continue;
    const std::string where = "manifest line " + std::to_string(number) + ": ";
    ReleaseStep step;
    // A fourth field is an error too, so "57 58 a.z3p b" is refused.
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
    // newest_ is the largest TO; with steps 57 to 58, 58 to 59 and 59 to 60 it is 60.
    index.newest_ = std::max(index.newest_, step.to);
  }
  // Sorting by FROM puts equal FROMs side by side, so one pass finds duplicates; it also lets Find
  // use binary search.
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
  // The directory itself may be reached through a link (an operator's
  // choice of path); nothing inside it is.
  UniqueFd root(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) {
    *error = "cannot open the release directory " + dir + ": " + strerror(errno);
    return false;
  }
  const std::string path = dir + "/" + kManifestName;
  UniqueFd manifest;
  FileIdentity manifestId;
  // The manifest is opened by the same rules as the release files, through the directory
  // descriptor; path serves only the messages.
  std::string why = OpenInRelease(root.get(), kManifestName, &manifest, &manifestId);
  if (why.empty() && manifestId.size > kMaxManifestSize) why = "is larger than 1 MiB";
  std::string text;
  if (why.empty()) why = ReadWhole(manifest.get(), manifestId.size, &text);
  if (!why.empty()) {
    *error = path + " " + why;
    return false;
  }
  ReleaseIndex index;
  if (!Parse(text, &index, error)) {
    *error = path + ": " + *error;
    return false;
  }
  // Every step's file is opened through the same descriptor. On the first failure the local index
  // is destroyed together with each ReleaseFile already made, which closes their descriptors, and
  // *out is left untouched.
  for (ReleaseStep& step : index.steps_) {
    UniqueFd fd;
    FileIdentity id;
    why = OpenInRelease(root.get(), step.file, &fd, &id);
    if (!why.empty()) {
      *error = "step " + std::to_string(step.from) + ": " + dir + "/" + step.file + " " + why;
      return false;
    }
    // The ReleaseFile takes over the descriptor and closes it in its destructor; through the
    // shared_ptr it can outlive this index.
    step.data = std::make_shared<ReleaseFile>(fd.release(), id);
  }
  index.dir_ = dir;
  *out = std::move(index);
  return true;
}

// Binary search for the step whose FROM equals version. With steps 57 to 58, 58 to 59 and 59 to
// 60, 58 gives Patch and 56 gives NoPatch. 60 and 61 give NotUpToDate, being at or above newest_.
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

bool PublishedNames::Check(const ReleaseIndex& index, std::string* error) const {
  // here maps each lower-cased name in this index to its first step, so "57to58.z3p" and
  // "57TO58.Z3P" share a key. The two names pass only when both have the same inode, size and
  // time.
  std::map<std::string, const ReleaseStep*> here;
  for (const ReleaseStep& step : index.Steps()) {
    const std::string key = Lower(step.file);
    const FileIdentity& id = step.data->Loaded();
    auto [it, added] = here.emplace(key, &step);
    if (!added && !it->second->data->Loaded().SameContent(id)) {
      *error = "manifest: " + it->second->file + " and " + step.file +
               " are one name on a player's disk but two different files here";
      return false;
    }
    // Entries are never removed from seen_, so a name left out of one manifest and brought back
    // later must still hold the bytes it had.
    auto old = seen_.find(key);
    if (old != seen_.end() && !id.SameContent(old->second)) {
      *error = index.Dir() + "/" + step.file + " changed under a name already served (" + id.ChangeSince(old->second) +
               "); a client resuming its partial copy would join old and new bytes: publish the new file under "
               "a new name";
      return false;
    }
  }
  return true;
}

void PublishedNames::Record(const ReleaseIndex& index) {
  // Overwrites by lower-cased name; since Check passed, any overwritten entry had the same
  // content.
  for (const ReleaseStep& step : index.Steps()) seen_[Lower(step.file)] = step.data->Loaded();
}
