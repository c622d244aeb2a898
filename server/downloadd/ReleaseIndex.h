// The release directory that z3k-downloadd serves: a manifest naming, for
// each version a player may have, the patch file that leads on and the
// version it leads to (release/Manifest.h); the files lie beside it.
//
//   RELEASES/manifest.txt    one step per line: FROM TO FILE
//   RELEASES/57to58.z3p      the files named there
//
// Loading opens the manifest and every file it names relative to the
// directory, never through a symbolic link (a name is one path component,
// opened with O_NOFOLLOW), and keeps the files open: what a connection
// sends comes from the file as it was when the manifest was loaded, not
// from whatever the name holds later. Each file must be of the kind its name
// says (release/FileKind.h, read from the open file) and every step must
// lead on to the newest version (release/Chain.h), as z3k-release and
// z3k-patchd check it.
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

#include "release/Manifest.h"
#include "sign/Signature.h"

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

// The bytes of a release file read through the descriptor the index holds,
// so that what is checked is the very file served.
class HeldBytes : public sign::ByteSource {
 public:
  explicit HeldBytes(const ReleaseFile& file) : fd_(file.Fd()) {}
  bool Size(uint64_t* size) override;
  bool ReadAt(uint64_t offset, void* buffer, size_t length) override;

 private:
  int fd_;
};

struct ReleaseStep : release::Step {
  std::shared_ptr<ReleaseFile> data;  // the open file
};

class ReleaseIndex {
 public:
  // Reads DIR/manifest.txt and opens every named file; each must be a
  // regular file (not a symbolic link, a folder or a device) shorter than
  // 4 GiB, of the kind its name says, and so must the manifest be; every
  // step must lead on to the newest version. False with a message naming
  // the line, the file or the step.
  static bool Load(const std::string& dir, ReleaseIndex* out, std::string* error);

  // kPatch: *step names the file.
  release::Answer Find(uint32_t version, const ReleaseStep** step) const;

  const std::string& Dir() const { return dir_; }
  uint32_t Newest() const { return manifest_.Newest(); }
  const std::vector<ReleaseStep>& Steps() const { return steps_; }

 private:
  std::string dir_;
  release::Manifest manifest_;
  std::vector<ReleaseStep> steps_;  // the manifest's, in its order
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
