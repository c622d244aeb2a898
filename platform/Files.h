// Files and directories for the portable code (the patch engine): plain
// handles with positioned reads, durable writes, atomic renames, and errors
// turned once into the project's own values. Paths and listed names are UTF-8
// texts with '/' between components (Windows takes them through its wide API:
// a path that is not UTF-8 is kNotFound there, never another name). No shared
// state: one File belongs to one thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

enum class FsError {
  kOk = 0,
  kNotFound,   // the path or one of its folders does not exist
  kExists,     // the target of a create already exists
  kLocked,     // held open by another program (sharing violation), or busy
  kDiskFull,   // no space left on the volume
  kDenied,     // access denied / read-only
  kIo,         // anything else
};

struct FsInfo {
  bool exists = false;
  bool isDir = false;
  bool isFile = false;  // a regular file (not a folder, link or device)
  uint64_t size = 0;
};

class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens an existing file for reading; shares reading with others.
  FsError OpenRead(const std::string& path);
  // Creates (or truncates) a file for writing.
  FsError Create(const std::string& path);
  bool IsOpen() const;
  void Close();

  // Reads up to len bytes at the current position; *got = 0 at the end.
  FsError Read(void* buf, size_t len, size_t* got);
  // Reads up to len bytes at offset without moving the current position.
  FsError ReadAt(uint64_t offset, void* buf, size_t len, size_t* got);
  // Writes all len bytes at the current position.
  FsError Write(const void* buf, size_t len);
  // Forces the file's data and size to the disk (fsync / FlushFileBuffers).
  FsError Sync();
  FsError Size(uint64_t* size);

 private:
  intptr_t h_ = -1;  // a file descriptor, or a HANDLE (-1 is invalid in both)
};

// What is at path, without following a symbolic link; a missing path is kOk
// with exists false.
FsError Stat(const std::string& path, FsInfo* info);
// Renames from onto to, replacing a file at to; durable when it returns
// (write-through on Windows). Both on the same volume.
FsError Rename(const std::string& from, const std::string& to);
FsError RemoveFile(const std::string& path);
FsError MakeDir(const std::string& path);
FsError RemoveDir(const std::string& path);  // empty folders only
// The names inside a folder, without "." and "..". kIo on Windows when a
// name is not valid UTF-16 (a lone surrogate): it has no UTF-8 form.
FsError ListDir(const std::string& path, std::vector<std::string>* names);
// Makes written files and renames durable in groups, which costs far less
// than one flush per file when a patch writes many small files. Add hands
// over a finished file (and closes it); Flush returns once every file added
// and every name changed so far on the volume is on the disk. Windows flushes
// each file as it is added (FlushFileBuffers; renames are write-through);
// Linux flushes the whole volume once per Flush (syncfs).
class DurableBatch {
 public:
  explicit DurableBatch(const std::string& folderOnVolume) : folder_(folderOnVolume) {}
  FsError Add(File* file);
  FsError Flush();

 private:
  std::string folder_;
};

// kLocked when another program holds the file open so that it could not be
// replaced or removed now (Windows sharing rules); kOk when it could.
FsError CheckReplaceable(const std::string& path);

}  // namespace platform
