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
// Loading opens the manifest and every file it names relative to the
// directory, never through a symbolic link (a name is one path component,
// opened with O_NOFOLLOW), and keeps the files open: what a connection
// sends comes from the file as it was when the manifest was loaded, not
// from whatever the name holds later.
//
// Thread-safety: immutable once loaded (ReleaseFile's reads are pread and
// fstat, safe from any thread; its change report is the loop's alone).
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// What a file was when it was looked at: enough to tell that it changed.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modifiedNs = 0;  // st_mtim

  // The same file with the same bytes, as far as the file system tells:
  // same inode, size and modification time. (Not the inode's change time:
  // that moves also when the file is renamed over or its mode changes.)
  bool SameContent(const FileIdentity& other) const;
  // What differs from `before`, for a log line ("size 300000 -> 1000").
  std::string ChangeSince(const FileIdentity& before) const;
};

// A release file, open from the moment the manifest was loaded.
class ReleaseFile {
 public:
  ReleaseFile(int fd, const FileIdentity& loaded) : fd_(fd), loaded_(loaded) {}
  ~ReleaseFile();
  ReleaseFile(const ReleaseFile&) = delete;
  ReleaseFile& operator=(const ReleaseFile&) = delete;

  int Fd() const { return fd_; }
  const FileIdentity& Loaded() const { return loaded_; }
  // The file's identity now; false when it cannot be read.
  bool Current(FileIdentity* now) const;
  // True when path (not followed if it is a link) is this very file, unchanged since loaded.
  bool IsAt(const std::string& path) const;

  enum class Read {
    kOk,
    kChanged,  // the file is no longer in the state asked for: the bytes are not given
    kShort,    // the file ends before offset + length
    kError,
  };
  // length bytes at offset into buffer, given only when the file still has
  // the content `expected` after they were read (FileIdentity::SameContent):
  // a change in place while they were read would mix old and new bytes.
  Read ReadUnchanged(const FileIdentity& expected, uint64_t offset, void* buffer, size_t length) const;

  // True the first time only: a change in place is logged once per file,
  // not once per connection.
  bool FirstChangeReport() {
    const bool first = !changeReported_;
    changeReported_ = true;
    return first;
  }

 private:
  int fd_;
  FileIdentity loaded_;
  bool changeReported_ = false;
};

struct ReleaseStep {
  uint32_t from = 0;
  uint32_t to = 0;
  std::string file;                    // name inside the release directory
  std::shared_ptr<ReleaseFile> data;   // open file; null after Parse
};

class ReleaseIndex {
 public:
  static constexpr const char* kManifestName = "manifest.txt";
  static constexpr size_t kMaxManifestSize = 1 << 20;

  // Reads DIR/manifest.txt and opens every named file; each must be a
  // regular file (not a symbolic link, a folder or a device) shorter than
  // 4 GiB, and so must the manifest. False with a message naming the line
  // or the file.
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

// The file each name has stood for since the server started. A client
// resumes a download by the size of its partial copy, so a name must keep
// its bytes: a file changed or replaced under the same name would reach a
// resuming client as old and new bytes joined. Names are compared without
// regard to case, as the players' disks do.
//
// Not thread-safe: the event loop owns it.
class PublishedNames {
 public:
  // False, naming the first file, when index holds under a name (or two
  // names that differ in case only) another file than the one published
  // (another inode, size or modification time).
  bool Check(const ReleaseIndex& index, std::string* error) const;
  // REQUIRES: Check(index) passed.
  void Record(const ReleaseIndex& index);

 private:
  std::map<std::string, FileIdentity> seen_;  // by name in lower case
};
