#include "platform/Files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace platform {
namespace {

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

FsError Last() { return FromErrno(errno); }

}  // namespace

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

FsError Stat(const std::string& path, FsInfo* info) {
  *info = FsInfo();
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    FsError e = Last();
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
  DIR* d = ::opendir(path.empty() ? "." : path.c_str());
  if (!d) return Last();
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names->push_back(n);
  }
  ::closedir(d);
  return FsError::kOk;
}

FsError DurableBatch::Add(File* file) {
  file->Close();
  return FsError::kOk;
}

FsError DurableBatch::Flush() {
  int fd = ::open(folder_.empty() ? "." : folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Last();
#if defined(__linux__)
  int rc = ::syncfs(fd);
#else
  int rc = ::fsync(fd);
  ::sync();
#endif
  FsError e = rc == 0 ? FsError::kOk : Last();
  ::close(fd);
  return e;
}

FsError CheckReplaceable(const std::string&) { return FsError::kOk; }

}  // namespace platform
