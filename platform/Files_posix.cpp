/*
 * POSIX side of Files.h: each call maps errno once into FsError through FromErrno and retries on
 * EINTR where a call can be interrupted. Path-based free functions act on the path as given. Every
 * Tree method first runs Parent, which walks rel from the root descriptor one folder at a time
 * with openat and O_NOFOLLOW and returns an owned descriptor of the last folder plus the final
 * name; the method then acts through the matching *at call. CheckReplaceable and RemoveAtRestart
 * do nothing here, Keep only closes, and Flush makes the volume's writes durable.
 */
#include "platform/Files.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>

namespace platform {
namespace {

// ENOTDIR means a component on the way was not a folder, hence kNotFound. ENOTEMPTY comes from
// removing a folder with contents, and EFBIG from a file grown past its limit.
FsError FromErrno(int e) {
  switch (e) {
    case 0: return FsError::kOk;
    case ENOENT:
    case ENOTDIR: return FsError::kNotFound;
    case EEXIST:
    case ENOTEMPTY: return FsError::kExists;
    case ETXTBSY:
    case EBUSY: return FsError::kLocked;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return FsError::kDiskFull;
    case EACCES:
    case EPERM:
    case EROFS: return FsError::kDenied;
    default: return FsError::kIo;
  }
}

// Reads errno as it is now, so call it before anything else can change errno.
FsError Last() { return FromErrno(errno); }

// A descriptor closed at the end of its scope.
class Fd {
 public:
  // Owns at most one descriptor: Reset closes the old one before taking the new one, and Release
  // hands it back without closing it.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Splits a relative path into its components; false for an empty, "." or
// ".." component, which a Tree never walks.
bool Components(const std::string& rel, std::vector<std::string>* out) {
  // "" gives no components (the root), "a/b" gives {"a", "b"}, and "a//b", "a/" or "./a" give
  // false.
  out->clear();
  if (rel.empty()) return true;
  size_t start = 0;
  for (;;) {
    size_t end = rel.find('/', start);
    std::string c = rel.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (c.empty() || c == "." || c == "..") return false;
    out->push_back(c);
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

int OpenAt(int dir, const char* name, int flags, mode_t mode = 0) {
  int fd;
  // O_CLOEXEC is always added so that no descriptor leaks into a child program; an open
  // interrupted by a signal is retried.
  do fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// What refused an open with O_NOFOLLOW: a link there is kLink, anything
// else (a file where a folder was wanted) the error as it stands.
FsError Refused(int dir, const std::string& name) {
  // errno is saved first because fstatat below may change it. A refusal by ELOOP or ENOTDIR may
  // come from a link, so the name is inspected without following it to tell a link from a plain
  // file.
  const int err = errno;
  struct stat st;
  if ((err == ELOOP || err == ENOTDIR) && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode))
    return FsError::kLink;
  return FromErrno(err);
}

// A folder reached without following a link.
FsError OpenFolderAt(int dir, const std::string& name, Fd* out) {
  // O_DIRECTORY refuses a file and O_NOFOLLOW refuses a link, so only a real folder is opened.
  int fd = OpenAt(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) return Refused(dir, name);
  out->Reset(fd);
  return FsError::kOk;
}

// The folder holding rel's last component, walked from root one real folder
// at a time, and that component's name. rel must not be the root itself.
FsError Parent(int root, const std::string& rel, Fd* dir, std::string* last) {
  // For "a/b/c" this opens a from the root and b from a, then returns b's descriptor with "c"; an
  // empty rel is kNotFound.
  std::vector<std::string> parts;
  if (!Components(rel, &parts) || parts.empty()) return FsError::kNotFound;
  int at = root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    Fd next;
    FsError e = OpenFolderAt(at, parts[i], &next);
    if (e != FsError::kOk) return e;
    // Moving next into dir closes the folder walked through just before, so at most one
    // intermediate descriptor stays open.
    dir->Reset(next.Release());
    at = dir->get();
  }
  // With one component, dir is still the root; a duplicate is handed out so that closing the
  // caller's Fd never closes root_.
  if (at == root) {
    int fd = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Last();
    dir->Reset(fd);
  }
  *last = parts.back();
  return FsError::kOk;
}

// Device and inode number, which stay the same whatever name or hard link reaches the file.
FsError IdOf(const struct stat& st, FileId* id) {
  id->volume = static_cast<uint64_t>(st.st_dev);
  id->index = static_cast<uint64_t>(st.st_ino);
  return FsError::kOk;
}

}  // namespace

// A plain open that follows links; anything but a regular file (a folder, a device) is closed
// again and reported as kNotFound.
FsError File::OpenRead(const std::string& path) {
  Close();
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return Last();
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return FsError::kNotFound;
  }
  h_ = fd;
  return FsError::kOk;
}

// Permissions 0644 are further narrowed by the process umask.
FsError File::Create(const std::string& path) {
  Close();
  int fd;
  do fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return Last();
  h_ = fd;
  return FsError::kOk;
}

bool File::IsOpen() const { return h_ >= 0; }

void File::Close() {
  if (h_ >= 0) ::close(static_cast<int>(h_));
  h_ = -1;
}

FsError File::Read(void* buf, size_t len, size_t* got) {
  *got = 0;
  ssize_t n;
  do n = ::read(static_cast<int>(h_), buf, len);
  while (n < 0 && errno == EINTR);
  if (n < 0) return Last();
  *got = static_cast<size_t>(n);
  return FsError::kOk;
}

FsError File::ReadAt(uint64_t offset, void* buf, size_t len, size_t* got) {
  *got = 0;
  ssize_t n;
  do n = ::pread(static_cast<int>(h_), buf, len, static_cast<off_t>(offset));
  while (n < 0 && errno == EINTR);
  if (n < 0) return Last();
  *got = static_cast<size_t>(n);
  return FsError::kOk;
}

FsError File::Write(const void* buf, size_t len) {
  const char* p = static_cast<const char*>(buf);
  // write may take fewer bytes than asked, so the loop goes on from where it stopped; a write of 0
  // bytes counts as a full disk so the loop cannot spin.
  while (len > 0) {
    ssize_t n = ::write(static_cast<int>(h_), p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Last();
    }
    if (n == 0) return FsError::kDiskFull;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return FsError::kOk;
}

FsError File::Sync() { return ::fsync(static_cast<int>(h_)) == 0 ? FsError::kOk : Last(); }

FsError File::Size(uint64_t* size) {
  struct stat st;
  if (::fstat(static_cast<int>(h_), &st) != 0) return Last();
  *size = static_cast<uint64_t>(st.st_size);
  return FsError::kOk;
}

FileView::~FileView() { Unmap(); }

size_t FileView::Granularity() {
  // The page size, asked once and kept for the life of the process.
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

FsError FileView::Map(const File& file, uint64_t offset, size_t len) {
  Unmap();
  // The start is rounded down to the page. With 4096-byte pages and offset 10000, start is 8192,
  // 1808 extra bytes are mapped in front, and data() is base + 1808.
  const uint64_t start = offset - offset % Granularity();
  const size_t total = len + static_cast<size_t>(offset - start);
  void* p = ::mmap(nullptr, total, PROT_READ, MAP_SHARED, static_cast<int>(file.h_), static_cast<off_t>(start));
  if (p == MAP_FAILED) return Last();
  base_ = p;
  mapped_ = total;
  data_ = static_cast<const uint8_t*>(p) + (offset - start);
  return FsError::kOk;
}

void FileView::Unmap() {
  // Does nothing when no view is mapped, and resets all three fields so that the next Map starts
  // from nothing.
  if (base_) ::munmap(base_, mapped_);
  base_ = nullptr;
  data_ = nullptr;
  mapped_ = 0;
}

// lstat reports a link as itself, so isDir and isFile stay false for one; isLink stays false here
// as well, since only Tree::Stat sets it.
FsError Stat(const std::string& path, FsInfo* info) {
  *info = FsInfo();
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    FsError e = Last();
    // A missing path, or a file found where a folder was expected on the way, is kOk with exists
    // false.
    return e == FsError::kNotFound ? FsError::kOk : e;
  }
  info->exists = true;
  info->isDir = S_ISDIR(st.st_mode);
  info->isFile = S_ISREG(st.st_mode);
  info->size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  return FsError::kOk;
}

FsError Rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? FsError::kOk : Last();
}

FsError RemoveFile(const std::string& path) {
  return ::unlink(path.c_str()) == 0 ? FsError::kOk : Last();
}

FsError MakeDir(const std::string& path) {
  return ::mkdir(path.c_str(), 0755) == 0 ? FsError::kOk : Last();
}

FsError RemoveDir(const std::string& path) {
  return ::rmdir(path.c_str()) == 0 ? FsError::kOk : Last();
}

FsError ListDir(const std::string& path, std::vector<std::string>* names) {
  names->clear();
  // An empty path lists the current working folder.
  DIR* d = ::opendir(path.empty() ? "." : path.c_str());
  if (!d) return Last();
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names->push_back(n);
  }
  ::closedir(d);
  return FsError::kOk;
}

// No POSIX sharing rule keeps a file from being replaced, so the answer is always kOk.
FsError CheckReplaceable(const std::string&) { return FsError::kOk; }

const std::vector<FileId>& RunningImages() {
  // A function-local static is built once, on the first call, even when threads race; the same
  // vector is returned afterwards.
  static const std::vector<FileId> images = [] {
    std::vector<FileId> ids;
    struct stat st;
    FileId id;
    // /proc/self/exe leads to the running program, and stat follows it to the file itself.
    if (::stat("/proc/self/exe", &st) == 0 && IdOf(st, &id) == FsError::kOk) ids.push_back(id);
    Dl_info info;
    // dladdr on a function of this code names the module it was loaded from; that module is added
    // only when it is not the program itself.
    if (::dladdr(reinterpret_cast<void*>(&RunningImages), &info) != 0 && info.dli_fname &&
        ::stat(info.dli_fname, &st) == 0 && IdOf(st, &id) == FsError::kOk &&
        (ids.empty() || !(ids.front() == id)))
      ids.push_back(id);
    return ids;
  }();
  return images;
}

Tree::~Tree() {
  if (root_ >= 0) ::close(static_cast<int>(root_));
}

FsError Tree::Open(const std::string& root) {
  if (root_ >= 0) ::close(static_cast<int>(root_));
  root_ = -1;
  // The root's own path may go through links, so there is no O_NOFOLLOW here; an empty root opens
  // the current folder.
  int fd = OpenAt(AT_FDCWD, root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return Last();
  root_ = fd;
  rootPath_ = root;
  return FsError::kOk;
}

FsError Tree::Stat(const std::string& rel, FsInfo* info) {
  *info = FsInfo();
  Fd dir;
  std::string last;
  FsError e = Parent(static_cast<int>(root_), rel, &dir, &last);
  // A missing folder on the way, or a rel with no valid components (the empty one included), reads
  // as nothing there.
  if (e == FsError::kNotFound) return FsError::kOk;
  if (e != FsError::kOk) return e;
  struct stat st;
  // AT_SYMLINK_NOFOLLOW makes a link at the last component report as isLink rather than as its
  // target.
  if (::fstatat(dir.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    e = Last();
    return e == FsError::kNotFound ? FsError::kOk : e;
  }
  info->exists = true;
  info->isDir = S_ISDIR(st.st_mode);
  info->isFile = S_ISREG(st.st_mode);
  info->isLink = S_ISLNK(st.st_mode);
  info->size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  return FsError::kOk;
}

FsError Tree::OpenRead(const std::string& rel, File* file) {
  file->Close();
  Fd dir;
  std::string last;
  FsError e = Parent(static_cast<int>(root_), rel, &dir, &last);
  if (e != FsError::kOk) return e;
  // O_NOFOLLOW refuses a link at the last component, and Refused turns that refusal into kLink.
  Fd fd(OpenAt(dir.get(), last.c_str(), O_RDONLY | O_NOFOLLOW));
  if (fd.get() < 0) return Refused(dir.get(), last);
  struct stat st;
  // A folder or device is refused as kNotFound; fd's destructor closes it.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return FsError::kNotFound;
  file->h_ = fd.Release();
  return FsError::kOk;
}

FsError Tree::CreateNew(const std::string& rel, File* file) {
  file->Close();
  Fd dir;
  std::string last;
  FsError e = Parent(static_cast<int>(root_), rel, &dir, &last);
  if (e != FsError::kOk) return e;
  // O_EXCL makes the create fail with kExists when anything, a link included, is already at last;
  // together with O_CREAT it never follows a link.
  int fd = OpenAt(dir.get(), last.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  if (fd < 0) return Last();
  file->h_ = fd;
  return FsError::kOk;
}

FsError Tree::Rename(const std::string& from, const std::string& to) {
  Fd fromDir, toDir;
  std::string fromLast, toLast;
  FsError e = Parent(static_cast<int>(root_), from, &fromDir, &fromLast);
  // Both parents are walked before anything moves; renameat then replaces a file at to, and it
  // moves a link itself rather than its target.
  if (e == FsError::kOk) e = Parent(static_cast<int>(root_), to, &toDir, &toLast);
  if (e != FsError::kOk) return e;
  return ::renameat(fromDir.get(), fromLast.c_str(), toDir.get(), toLast.c_str()) == 0 ? FsError::kOk : Last();
}

FsError Tree::RemoveFile(const std::string& rel) {
  Fd dir;
  std::string last;
  FsError e = Parent(static_cast<int>(root_), rel, &dir, &last);
  if (e != FsError::kOk) return e;
  // unlinkat without AT_REMOVEDIR removes a file or a link itself, never a link's target.
  return ::unlinkat(dir.get(), last.c_str(), 0) == 0 ? FsError::kOk : Last();
}

FsError Tree::MakeDir(const std::string& rel) {
  Fd dir;
  std::string last;
  FsError e = Parent(static_cast<int>(root_), rel, &dir, &last);
  if (e != FsError::kOk) return e;
  return ::mkdirat(dir.get(), last.c_str(), 0755) == 0 ? FsError::kOk : Last();
}

FsError Tree::RemoveDir(const std::string& rel) {
  Fd dir;
  std::string last;
  FsError e = Parent(static_cast<int>(root_), rel, &dir, &last);
  if (e != FsError::kOk) return e;
  // A folder with contents fails with ENOTEMPTY, which FromErrno gives as kExists.
  return ::unlinkat(dir.get(), last.c_str(), AT_REMOVEDIR) == 0 ? FsError::kOk : Last();
}

FsError Tree::ListDir(const std::string& rel, std::vector<std::string>* names) {
  names->clear();
  Fd folder;
  if (rel.empty()) {
    // The root is duplicated because fdopendir takes over the descriptor, and closedir would
    // otherwise close root_.
    folder.Reset(::fcntl(static_cast<int>(root_), F_DUPFD_CLOEXEC, 0));
    if (folder.get() < 0) return Last();
  } else {
    Fd dir;
    std::string last;
    FsError e = Parent(static_cast<int>(root_), rel, &dir, &last);
    if (e == FsError::kOk) e = OpenFolderAt(dir.get(), last, &folder);
    if (e != FsError::kOk) return e;
  }
  DIR* d = ::fdopendir(folder.get());
  // Until fdopendir succeeds, folder still owns the descriptor and closes it on failure.
  if (!d) return Last();
  folder.Release();  // closedir closes it
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names->push_back(n);
  }
  ::closedir(d);
  return FsError::kOk;
}

FsError Tree::CheckReplaceable(const std::string&) { return FsError::kOk; }

FsError Tree::Identify(const std::string& rel, FileId* id) {
  Fd dir;
  std::string last;
  FsError e = Parent(static_cast<int>(root_), rel, &dir, &last);
  if (e != FsError::kOk) return e;
  struct stat st;
  // The link's own device and inode, not its target's.
  if (::fstatat(dir.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Last();
  return IdOf(st, id);
}

FsError Tree::RemoveAtRestart(const std::string&) { return FsError::kOk; }

FsError Tree::FreeSpace(uint64_t* bytes) {
  struct statvfs sv;
  if (::fstatvfs(static_cast<int>(root_), &sv) != 0) return Last();
  *bytes = static_cast<uint64_t>(sv.f_bavail) * static_cast<uint64_t>(sv.f_frsize);
  return FsError::kOk;
}

FsError Tree::Keep(File* file) {
  // Only closes the file; making its data durable is left to Flush.
  file->Close();
  return FsError::kOk;
}

FsError Tree::Flush() {
#if defined(__linux__)
  // syncfs writes out every pending change of the file system that holds the root, in one call.
  int rc = ::syncfs(static_cast<int>(root_));
#else
  // Elsewhere: fsync of the root folder, then sync of everything; rc reflects the fsync only.
  int rc = ::fsync(static_cast<int>(root_));
  ::sync();
#endif
  return rc == 0 ? FsError::kOk : Last();
}

}  // namespace platform
