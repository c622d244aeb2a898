/*
 * Creates a key file with O_EXCL, so any existing name (a link included, through O_NOFOLLOW) fails
 * with kExists. It then sets the exact mode, writes every byte, syncs and closes. When any of
 * those later steps fails it deletes the file again. FromErrno folds errno values into FsError.
 */
#include "platform/NewFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

FsError FromErrno(int e) {
  switch (e) {
    case EEXIST: return FsError::kExists;
    case ENOENT:
    case ENOTDIR: return FsError::kNotFound;
    case ENOSPC:
    case EDQUOT: return FsError::kDiskFull;
    case EACCES:
    case EPERM:
    case EROFS: return FsError::kDenied;
    default: return FsError::kIo;
  }
}

}  // namespace

FsError WriteNewFile(const std::string& path, const void* data, size_t len, NewFileAccess access) {
  const mode_t mode = access == NewFileAccess::kOwnerOnly ? 0600 : 0644;
  // O_NOFOLLOW: a link planted at the name is refused, not followed.
  int fd;
  do fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return FromErrno(errno);
  // The mode given to open is cut by the umask (0644 under umask 027 becomes 0640), so fchmod sets
  // it exactly.
  FsError e = ::fchmod(fd, mode) == 0 ? FsError::kOk : FromErrno(errno);
  const char* p = static_cast<const char*>(data);
  while (e == FsError::kOk && len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes while bytes are still owed is taken as a full disk.
      e = n < 0 ? FromErrno(errno) : FsError::kDiskFull;
      break;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  if (e == FsError::kOk && ::fsync(fd) != 0) e = FromErrno(errno);
  if (::close(fd) != 0 && e == FsError::kOk) e = FromErrno(errno);
  // Only reached after this call created the name, so nothing that existed before is removed.
  if (e != FsError::kOk) ::unlink(path.c_str());
  return e;
}

}  // namespace platform
