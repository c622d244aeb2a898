// Files and directories for the portable code (the patch engine and the
// tools): plain handles with positioned reads, durable writes, atomic renames,
// and errors turned once into the project's own values; and Tree, a folder
// reached only from its root, never through a link. Paths and listed names are
// UTF-8 texts with '/' between components (Windows takes them through its
// wide API: a path that is not UTF-8 is kNotFound there, never another name).
// No shared state apart from RunningImages (computed once, thread-safe): one
// File or Tree belongs to one thread.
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
  kLink,       // a symbolic link, junction or other reparse point where a Tree
               // needs a real folder or file
};

struct FsInfo {
  bool exists = false;
  bool isDir = false;
  bool isFile = false;  // a regular file (not a folder, link or device)
  bool isLink = false;  // a symbolic link, junction or other reparse point (Tree::Stat)
  uint64_t size = 0;
};

// Which file a name leads to: its volume and its number there, the same
// whatever name or link reaches it.
struct FileId {
  uint64_t volume = 0;
  uint64_t index = 0;
  bool operator==(const FileId& other) const { return volume == other.volume && index == other.index; }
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
  friend class Tree;
  friend class FileView;
  intptr_t h_ = -1;  // a file descriptor, or a HANDLE (-1 is invalid in both)
};

// A read-only view of part of an open file, mapped into memory so that
// reading it costs no copy (Linux mmap, Windows MapViewOfFile). One view at a
// time per object; the file must stay open and must not shrink while the
// view is in use (Windows refuses to truncate a mapped file; on Linux another
// program cutting the file short under a view stops the process). Views are
// placed at multiples of Granularity(); a 32-bit process maps one window of
// a large file at a time. One object per thread.
class FileView {
 public:
  FileView() = default;
  ~FileView();
  FileView(const FileView&) = delete;
  FileView& operator=(const FileView&) = delete;

  // Maps bytes [offset, offset + len) of file (len > 0, inside the file);
  // the previous view goes. data() then points at the byte at offset.
  FsError Map(const File& file, uint64_t offset, size_t len);
  const uint8_t* data() const { return data_; }
  void Unmap();
  // The alignment of a view's start on this platform.
  static size_t Granularity();

 private:
  void* base_ = nullptr;   // the mapping's start (aligned below offset)
  size_t mapped_ = 0;
  const uint8_t* data_ = nullptr;
  intptr_t mapping_ = 0;   // Windows: the file mapping object of mappedFile_
  intptr_t mappedFile_ = -1;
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
// kLocked when another program holds the file open so that it could not be
// replaced or removed now (Windows sharing rules); kOk when it could.
FsError CheckReplaceable(const std::string& path);

// The files this process runs from: its program and the module that holds
// this code (the same file when the code is linked into the program), as they
// were when first asked; later calls give the same answer, also after an
// image was renamed. Windows keeps them open while they run: they can be
// renamed on their volume, but neither replaced nor removed. Thread-safe.
const std::vector<FileId>& RunningImages();

// A folder tree reached from its root only. A relative path ('/' between
// components, "" for the root itself; no empty, "." or ".." component) is
// walked one component at a time from the root's open handle, and every
// folder on the way must be a real folder, not a symbolic link, junction or
// other reparse point: kLink otherwise. The check is made on the handle that
// the operation then goes through, so a folder cannot be swapped for a link
// between the check and the use: POSIX opens folder after folder with openat
// and O_NOFOLLOW; Windows opens each one without following a reparse point,
// checks it, and holds it open without delete sharing until the operation is
// done. The last component is never followed either: Stat reports a link
// there (isLink), OpenRead, CreateNew and ListDir refuse one (kLink), and
// Rename and the removals act on the link itself.
class Tree {
 public:
  Tree() = default;
  ~Tree();
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // Opens the root folder. Its own path is the caller's: links above the
  // root are followed.
  FsError Open(const std::string& root);

  // What is at rel; a missing path is kOk with exists false.
  FsError Stat(const std::string& rel, FsInfo* info);
  // Opens an existing regular file for reading; shares reading with others.
  FsError OpenRead(const std::string& rel, File* file);
  // Creates a new file for writing: kExists when anything is at rel.
  FsError CreateNew(const std::string& rel, File* file);
  // Renames from onto to, replacing a file at to; durable when it returns
  // (write-through on Windows).
  FsError Rename(const std::string& from, const std::string& to);
  FsError RemoveFile(const std::string& rel);
  FsError MakeDir(const std::string& rel);
  FsError RemoveDir(const std::string& rel);  // empty folders only
  FsError ListDir(const std::string& rel, std::vector<std::string>* names);
  // As the free CheckReplaceable above.
  FsError CheckReplaceable(const std::string& rel);
  // The identity of what is at rel (a link's own, not its target's).
  FsError Identify(const std::string& rel, FileId* id);
  // Asks Windows to remove the file when it next starts (for a file that a
  // running program keeps from being removed now); kOk and nothing done
  // elsewhere, where nothing keeps a file from being removed.
  FsError RemoveAtRestart(const std::string& rel);
  // The bytes the current user may still write on the root's volume.
  FsError FreeSpace(uint64_t* bytes);

  // Durable writes in groups, which costs far less than one flush per file
  // when a patch writes many small files. Keep hands over a finished file
  // (and closes it); Flush returns once every file kept and every name
  // changed so far on the volume is on the disk. Windows flushes each file
  // as it is kept (FlushFileBuffers; renames are write-through); Linux
  // flushes the whole volume once per Flush (syncfs).
  FsError Keep(File* file);
  FsError Flush();

 private:
  intptr_t root_ = -1;  // the root's descriptor or HANDLE
  std::string rootPath_;
};

}  // namespace platform
