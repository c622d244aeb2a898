// Files on Windows through the wide API: every path goes in as UTF-16 and
// every listed name comes out as UTF-8, converted here and nowhere else.
#include "platform/Files.h"

#include <windows.h>

#include <cwchar>

#include "platform/Unicode.h"

namespace platform {
namespace {

FsError FromWin(DWORD e) {
  switch (e) {
    case ERROR_SUCCESS: return FsError::kOk;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY: return FsError::kNotFound;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
    case ERROR_DIR_NOT_EMPTY: return FsError::kExists;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
    case ERROR_BUSY: return FsError::kLocked;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return FsError::kDiskFull;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT: return FsError::kDenied;
    default: return FsError::kIo;
  }
}

FsError Last() { return FromWin(GetLastError()); }

HANDLE H(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// The path for the wide API. False for a path that is not UTF-8 or holds a
// NUL (which would end it early): no file has such a name, so callers report
// kNotFound rather than reach another file.
bool Wide(const std::string& path, std::wstring* out) {
  std::u16string w;
  if (!Utf8ToUtf16(path, &w) || w.find(u'\0') != std::u16string::npos) return false;
  out->assign(w.begin(), w.end());
  return true;
}

}  // namespace

FsError File::OpenRead(const std::string& path) {
  Close();
  std::wstring w;
  if (!Wide(path, &w)) return FsError::kNotFound;
  HANDLE h = CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Last();
  h_ = reinterpret_cast<intptr_t>(h);
  return FsError::kOk;
}

FsError File::Create(const std::string& path) {
  Close();
  std::wstring w;
  if (!Wide(path, &w)) return FsError::kNotFound;
  HANDLE h = CreateFileW(w.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Last();
  h_ = reinterpret_cast<intptr_t>(h);
  return FsError::kOk;
}

bool File::IsOpen() const { return h_ != -1; }

void File::Close() {
  if (h_ != -1) CloseHandle(H(h_));
  h_ = -1;
}

FsError File::Read(void* buf, size_t len, size_t* got) {
  *got = 0;
  DWORD n = 0;
  if (!ReadFile(H(h_), buf, static_cast<DWORD>(len), &n, nullptr)) return Last();
  *got = n;
  return FsError::kOk;
}

FsError File::ReadAt(uint64_t offset, void* buf, size_t len, size_t* got) {
  *got = 0;
  OVERLAPPED ov = {};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  if (!ReadFile(H(h_), buf, static_cast<DWORD>(len), &n, &ov)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return FsError::kOk;
    return Last();
  }
  *got = n;
  return FsError::kOk;
}

FsError File::Write(const void* buf, size_t len) {
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    DWORD chunk = len > (1u << 30) ? (1u << 30) : static_cast<DWORD>(len);
    DWORD n = 0;
    if (!WriteFile(H(h_), p, chunk, &n, nullptr)) return Last();
    if (n == 0) return FsError::kDiskFull;
    p += n;
    len -= n;
  }
  return FsError::kOk;
}

FsError File::Sync() { return FlushFileBuffers(H(h_)) ? FsError::kOk : Last(); }

FsError File::Size(uint64_t* size) {
  LARGE_INTEGER li;
  if (!GetFileSizeEx(H(h_), &li)) return Last();
  *size = static_cast<uint64_t>(li.QuadPart);
  return FsError::kOk;
}

FsError Stat(const std::string& path, FsInfo* info) {
  *info = FsInfo();
  std::wstring w;
  if (!Wide(path, &w)) return FsError::kOk;  // no such name: not there
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &d)) {
    FsError e = Last();
    return e == FsError::kNotFound ? FsError::kOk : e;
  }
  info->exists = true;
  info->isDir = (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info->isFile = !info->isDir && (d.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
  info->size = info->isDir ? 0 : (static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
  return FsError::kOk;
}

FsError Rename(const std::string& from, const std::string& to) {
  std::wstring f, t;
  if (!Wide(from, &f) || !Wide(to, &t)) return FsError::kNotFound;
  return MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? FsError::kOk
             : Last();
}

FsError RemoveFile(const std::string& path) {
  std::wstring w;
  if (!Wide(path, &w)) return FsError::kNotFound;
  return DeleteFileW(w.c_str()) ? FsError::kOk : Last();
}

FsError MakeDir(const std::string& path) {
  std::wstring w;
  if (!Wide(path, &w)) return FsError::kNotFound;
  return CreateDirectoryW(w.c_str(), nullptr) ? FsError::kOk : Last();
}

FsError RemoveDir(const std::string& path) {
  std::wstring w;
  if (!Wide(path, &w)) return FsError::kNotFound;
  return RemoveDirectoryW(w.c_str()) ? FsError::kOk : Last();
}

FsError ListDir(const std::string& path, std::vector<std::string>* names) {
  names->clear();
  std::wstring pattern;
  if (!Wide(path.empty() ? std::string(".") : path, &pattern)) return FsError::kNotFound;
  pattern += L"\\*";
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) {
    FsError e = Last();
    return e == FsError::kNotFound && GetLastError() == ERROR_FILE_NOT_FOUND ? FsError::kOk : e;
  }
  FsError result = FsError::kOk;
  do {
    const std::u16string w(fd.cFileName, fd.cFileName + wcslen(fd.cFileName));
    if (w == u"." || w == u"..") continue;
    std::string n;
    // A name that is not valid UTF-16 (a lone surrogate) has no UTF-8 form:
    // the listing fails rather than hand out another name.
    if (!Utf16ToUtf8(w, &n)) {
      result = FsError::kIo;
      break;
    }
    names->push_back(std::move(n));
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  if (result != FsError::kOk) names->clear();
  return result;
}

FsError DurableBatch::Add(File* file) {
  FsError e = file->Sync();
  file->Close();
  return e;
}

FsError DurableBatch::Flush() { return FsError::kOk; }

FsError CheckReplaceable(const std::string& path) {
  // Asking for exclusive access with the right to delete fails with a sharing
  // violation while another program has the file open.
  std::wstring w;
  if (!Wide(path, &w)) return FsError::kNotFound;
  HANDLE h = CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Last();
  CloseHandle(h);
  return FsError::kOk;
}

}  // namespace platform
