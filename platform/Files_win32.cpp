// Files on Windows through the wide API: every path goes in as UTF-16 and
// every listed name comes out as UTF-8, converted here and nowhere else.
#include "platform/Files.h"

#include <windows.h>

#include <cwchar>
#include <memory>

#include "platform/Unicode.h"

namespace platform {
namespace {

// Folds Windows error codes into the few FsError kinds callers act on. Several codes share one
// kind: a bad name, a missing path and ERROR_DIRECTORY all read as kNotFound, a non-empty folder
// reads as kExists, and any code not listed becomes kIo.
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

// Must run right after the failing call, before any other API call can overwrite the thread's last
// error.
FsError Last() { return FromWin(GetLastError()); }

// File and Tree keep handles as intptr_t; the -1 they use for "none" converts back to
// INVALID_HANDLE_VALUE.
HANDLE H(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// The path for the wide API. False for a path that is not UTF-8 or holds a
// NUL (which would end it early): no file has such a name, so callers report
// kNotFound rather than reach another file.
bool Wide(const std::string& path, std::wstring* out) {
  std::u16string w;
  if (!Utf8ToUtf16(path, &w) || w.find(u'\0') != std::u16string::npos) return false;
  // Copies unit by unit from char16_t to wchar_t; on Windows both are 16 bits, so every UTF-16
  // unit, surrogates included, carries over unchanged.
  out->assign(w.begin(), w.end());
  return true;
}

// A listed name as UTF-8; false for a name that is not valid UTF-16.
bool ListedName(const wchar_t* name, std::string* out) {
  // cFileName is NUL-terminated by the find functions, so wcslen gives the name's exact length.
  const std::u16string w(name, name + wcslen(name));
  return Utf16ToUtf8(w, out);
}

// Lists a folder's entries with the pattern folder\* and leaves out "." and "..". On success names
// holds every other entry in the order the system returns them; on failure it is empty.
FsError List(const std::wstring& folder, std::vector<std::string>* names) {
  names->clear();
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW((folder + L"\\*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) {
    FsError e = Last();
    // kNotFound alone cannot separate "no entries matched" (ERROR_FILE_NOT_FOUND, an empty
    // listing, so kOk) from a missing folder (ERROR_PATH_NOT_FOUND, returned as kNotFound).
    // FromWin makes no API call, so GetLastError still holds the same code.
    return e == FsError::kNotFound && GetLastError() == ERROR_FILE_NOT_FOUND ? FsError::kOk : e;
  }
  FsError result = FsError::kOk;
  do {
    // In a do-while, continue jumps to the condition, so FindNextFileW still advances past the
    // skipped entry.
    if (wcscmp(fd.cFileName, L".") == 0 || wcscmp(fd.cFileName, L"..") == 0) continue;
    std::string n;
    // A name that is not valid UTF-16 (a lone surrogate) has no UTF-8 form:
    // the listing fails rather than hand out another name.
    if (!ListedName(fd.cFileName, &n)) {
      result = FsError::kIo;
      break;
    }
    names->push_back(std::move(n));
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  // Drops the names gathered before the bad one, so callers never act on a partial listing.
  if (result != FsError::kOk) names->clear();
  return result;
}

// Identifies a file by volume serial plus the 64-bit file index joined from two halves. For
// example, high 0x1 and low 0x2 give index 0x100000002.
FsError IdOf(HANDLE h, FileId* id) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return Last();
  id->volume = info.dwVolumeSerialNumber;
  id->index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return FsError::kOk;
}

// The identity of the file at a full path, without following a final link.
FsError IdOfPath(const std::wstring& path, FileId* id) {
  // Asks only for attribute access and shares read, write and delete, so it succeeds on files
  // other programs hold open. Backup semantics let it open folders, and the reparse flag opens a
  // link itself.
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Last();
  FsError e = IdOf(h, id);
  CloseHandle(h);
  return e;
}

// A folder's own attributes by its name, for the reparse flag. Wine shows its
// folder links (Unix symbolic links) only here: a handle opened on one
// reaches the folder it points to.
bool NamedReparsePoint(const std::wstring& path) {
  // A failed lookup (INVALID_FILE_ATTRIBUTES) counts as no reparse point.
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The folders that one operation goes through, each opened without following
// a reparse point, checked to be a real folder, and held open without delete
// sharing until the operation is done: while held, none of them can be
// renamed, removed or replaced by a link.
class Walk {
 public:
  Walk() = default;
  ~Walk() {
    for (HANDLE h : held_) CloseHandle(h);
  }
  // Copying is barred because the destructor closes every held handle, and a copy would close them
  // twice.
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  // Walks rel below root; with lastToo, its last component must be a real
  // folder as well. full() is then the path of rel.
  FsError Go(const std::wstring& root, const std::string& rel, bool lastToo) {
    // full_ always starts from root. An empty rel names root itself, which only a folder operation
    // (lastToo) may target.
    full_ = root;
    if (rel.empty()) return lastToo ? FsError::kOk : FsError::kNotFound;
    size_t start = 0;
    for (;;) {
      size_t end = rel.find('/', start);
      // For rel "a/b.dat", the first pass takes "a" (end 1) and holds root\a. The next pass starts
      // at 2, takes "b.dat" with end npos, and leaves full_ as root\a\b.dat.
      std::string c = rel.substr(start, end == std::string::npos ? std::string::npos : end - start);
      std::wstring wc;
      // Windows would read a backslash or a colon in a component as more path.
      if (c.empty() || c == "." || c == ".." || c.find_first_of("\\:") != std::string::npos || !Wide(c, &wc))
        return FsError::kNotFound;
      full_ += L"\\" + wc;
      bool last = end == std::string::npos;
      // The last component is normally the operation's target file, so the caller opens it; only
      // folders on the way are held.
      if (!last || lastToo) {
        FsError e = Hold(full_);
        // Folders already held stay in held_ and are closed by the destructor.
        if (e != FsError::kOk) return e;
      }
      if (last) return FsError::kOk;
      start = end + 1;
    }
  }
  const std::wstring& full() const { return full_; }

 private:
  FsError Hold(const std::wstring& folder) {
    // FILE_LIST_DIRECTORY makes the handle take part in sharing: without
    // FILE_SHARE_DELETE nobody can rename or remove the folder meanwhile.
    HANDLE h = CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD err = GetLastError();
      // Something there that is no folder: the path does not exist as one.
      if (err == ERROR_DIRECTORY || err == ERROR_ACCESS_DENIED) {
        DWORD a = GetFileAttributesW(folder.c_str());
        if (a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY)) return FsError::kNotFound;
      }
      return FromWin(err);
    }
    // Stored before the checks below, so the handle is closed even when a check rejects the
    // folder.
    held_.push_back(h);
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return Last();
    // Opened with FILE_FLAG_OPEN_REPARSE_POINT, the handle is on the link itself, so its own
    // attributes carry the reparse flag.
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return FsError::kLink;
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return FsError::kNotFound;
    if (NamedReparsePoint(folder)) return FsError::kLink;
    return FsError::kOk;
  }

  // The joined path so far, root first, components separated by backslashes.
  std::wstring full_;
  // Every folder handle opened by Hold; all stay open until the Walk is destroyed.
  std::vector<HANDLE> held_;
};

}  // namespace

FsError File::OpenRead(const std::string& path) {
  // Closing first means a failed open leaves the File closed rather than on its old handle.
  Close();
  std::wstring w;
  if (!Wide(path, &w)) return FsError::kNotFound;
  // Shares only reading, so no one can write, rename or delete the file while it is open here.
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
  // Share mode 0 gives exclusive access; CREATE_ALWAYS empties a file that already exists.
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
  // Splits the 64-bit offset into two halves. For example, 0x100000010 gives Offset 0x10 and
  // OffsetHigh 1.
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  if (!ReadFile(H(h_), buf, static_cast<DWORD>(len), &n, &ov)) {
    // Reading at or past the end fails with ERROR_HANDLE_EOF; that counts as success with got left
    // at 0.
    if (GetLastError() == ERROR_HANDLE_EOF) return FsError::kOk;
    return Last();
  }
  *got = n;
  return FsError::kOk;
}

FsError File::Write(const void* buf, size_t len) {
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    // Writes at most 1 GiB (1 << 30) per call so each count fits a DWORD. For example, 3 GiB goes
    // out as three 1 GiB writes, or more if a write is short.
    DWORD chunk = len > (1u << 30) ? (1u << 30) : static_cast<DWORD>(len);
    DWORD n = 0;
    if (!WriteFile(H(h_), p, chunk, &n, nullptr)) return Last();
    // A write that succeeds with nothing written would otherwise loop forever; it is reported as a
    // full disk.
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

FileView::~FileView() {
  Unmap();
  // Runs after Unmap because the view must be released before the mapping object it came from.
  if (mapping_) CloseHandle(H(mapping_));
}

size_t FileView::Granularity() {
  // View offsets passed to MapViewOfFile must be multiples of this allocation granularity.
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  return si.dwAllocationGranularity;
}

FsError FileView::Map(const File& file, uint64_t offset, size_t len) {
  Unmap();
  // The mapping object is reused while the same file handle is mapped. A different handle gets a
  // new object covering the whole file at its current size (0, 0).
  if (mappedFile_ != file.h_) {
    if (mapping_) CloseHandle(H(mapping_));
    mapping_ = 0;
    mappedFile_ = -1;
    HANDLE m = CreateFileMappingW(H(file.h_), nullptr, PAGE_READONLY, 0, 0, nullptr);
    // mapping_ and mappedFile_ were already reset, so the next Map tries again. An empty file
    // cannot be mapped and fails here.
    if (!m) return Last();
    mapping_ = reinterpret_cast<intptr_t>(m);
    mappedFile_ = file.h_;
  }
  // Rounds the offset down to the granularity. With 65536 and offset 70000, start is 65536, total
  // is len + 4464, and data_ points 4464 bytes into the view.
  const uint64_t start = offset - offset % Granularity();
  const size_t total = len + static_cast<size_t>(offset - start);
  void* p = MapViewOfFile(H(mapping_), FILE_MAP_READ, static_cast<DWORD>(start >> 32), static_cast<DWORD>(start), total);
  if (!p) return Last();
  base_ = p;
  mapped_ = total;
  data_ = static_cast<const uint8_t*>(p) + (offset - start);
  return FsError::kOk;
}

// Releases only the view; the mapping object stays open for the next Map of the same file.
void FileView::Unmap() {
  if (base_) UnmapViewOfFile(base_);
  base_ = nullptr;
  data_ = nullptr;
  mapped_ = 0;
}

FsError Stat(const std::string& path, FsInfo* info) {
  *info = FsInfo();
  std::wstring w;
  // A name with no UTF-16 form matches no file, so Stat reports success with exists still false.
  if (!Wide(path, &w)) return FsError::kOk;  // no such name: not there
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &d)) {
    FsError e = Last();
    return e == FsError::kNotFound ? FsError::kOk : e;
  }
  info->exists = true;
  info->isDir = (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // A device is neither a file nor a folder, so both flags stay false for it.
  info->isFile = !info->isDir && (d.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
  info->size = info->isDir ? 0 : (static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
  return FsError::kOk;
}

FsError Rename(const std::string& from, const std::string& to) {
  std::wstring f, t;
  if (!Wide(from, &f) || !Wide(to, &t)) return FsError::kNotFound;
  // REPLACE_EXISTING overwrites the target; WRITE_THROUGH returns only once the move has been
  // flushed to disk.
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
  std::wstring folder;
  // An empty path lists the current folder.
  if (!Wide(path.empty() ? std::string(".") : path, &folder)) return FsError::kNotFound;
  return List(folder, names);
}

FsError CheckReplaceable(const std::string& path) {
  // Asking for exclusive access with the right to delete fails with a sharing
  // violation while another program has the file open.
  std::wstring w;
  if (!Wide(path, &w)) return FsError::kNotFound;
  // FILE_FLAG_OPEN_REPARSE_POINT tests a link itself, not the file it points to.
  HANDLE h = CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Last();
  CloseHandle(h);
  return FsError::kOk;
}

// Built once on first call; C++ initializes the function-local static only once even under
// concurrent calls. Holds the identity of the program's executable and of the module containing
// this function.
const std::vector<FileId>& RunningImages() {
  static const std::vector<FileId> images = [] {
    std::vector<FileId> ids;
    HMODULE self = nullptr;
    // FROM_ADDRESS finds the module containing this function's address; UNCHANGED_REFCOUNT means
    // no FreeLibrary is owed.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&RunningImages), &self);
    for (HMODULE m : {GetModuleHandleW(nullptr), self}) {
      if (m == nullptr) continue;
      // 32768 wide characters is the longest path Windows allows; a result that fills the buffer
      // may be truncated, so it is skipped.
      std::unique_ptr<wchar_t[]> name(new wchar_t[32768]);
      DWORD n = GetModuleFileNameW(m, name.get(), 32768);
      FileId id;
      if (n == 0 || n >= 32768 || IdOfPath(std::wstring(name.get(), n), &id) != FsError::kOk) continue;
      // When this code is linked into the executable, both modules are the same file; the
      // comparison with the first entry keeps it once.
      if (ids.empty() || !(ids.front() == id)) ids.push_back(id);
    }
    return ids;
  }();
  return images;
}

Tree::~Tree() {
  if (root_ != -1) CloseHandle(H(root_));
}

FsError Tree::Open(const std::string& root) {
  // Reopening releases the previous root first, so a failed Open leaves the Tree without a root.
  if (root_ != -1) CloseHandle(H(root_));
  root_ = -1;
  std::wstring w;
  if (!Wide(root.empty() ? std::string(".") : root, &w)) return FsError::kNotFound;
  // Held like the folders below it: the installation stays where it is
  // while the tree is open.
  HANDLE h = CreateFileW(w.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return Last();
  root_ = reinterpret_cast<intptr_t>(h);
  // Kept as UTF-8; each Walk converts it again and builds its path from it.
  rootPath_ = root.empty() ? std::string(".") : root;
  return FsError::kOk;
}

namespace {

// rel's path below root, its folders held by walk.
FsError Reach(const std::string& root, const std::string& rel, bool lastToo, Walk* walk) {
  std::wstring w;
  if (!Wide(root, &w)) return FsError::kNotFound;
  return walk->Go(w, rel, lastToo);
}

}  // namespace

FsError Tree::Stat(const std::string& rel, FsInfo* info) {
  *info = FsInfo();
  Walk walk;
  FsError e = Reach(rootPath_, rel, false, &walk);
  // kNotFound from the walk (a bad component, or a file where a folder should be) reports absence.
  // kLink and other errors are returned.
  if (e == FsError::kNotFound) return FsError::kOk;
  if (e != FsError::kOk) return e;
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (!GetFileAttributesExW(walk.full().c_str(), GetFileExInfoStandard, &d)) {
    e = Last();
    return e == FsError::kNotFound ? FsError::kOk : e;
  }
  info->exists = true;
  // A link at the last component is reported only as isLink; isDir, isFile and size stay at their
  // defaults.
  if (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    info->isLink = true;
    return FsError::kOk;
  }
  info->isDir = (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info->isFile = !info->isDir && (d.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
  info->size = info->isDir ? 0 : (static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
  return FsError::kOk;
}

FsError Tree::OpenRead(const std::string& rel, File* file) {
  file->Close();
  Walk walk;
  FsError e = Reach(rootPath_, rel, false, &walk);
  if (e != FsError::kOk) return e;
  // Opens a link itself rather than its target, so the checks below can reject it.
  HANDLE h = CreateFileW(walk.full().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Last();
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) {
    e = Last();
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    e = FsError::kLink;
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    e = FsError::kNotFound;
  }
  // Every rejected case closes the handle, so file stays closed.
  if (e != FsError::kOk) {
    CloseHandle(h);
    return e;
  }
  file->h_ = reinterpret_cast<intptr_t>(h);
  return FsError::kOk;
}

FsError Tree::CreateNew(const std::string& rel, File* file) {
  file->Close();
  Walk walk;
  FsError e = Reach(rootPath_, rel, false, &walk);
  if (e != FsError::kOk) return e;
  // CREATE_NEW fails with ERROR_FILE_EXISTS (kExists) when the name is taken, so an existing file
  // is never overwritten.
  HANDLE h = CreateFileW(walk.full().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Last();
  file->h_ = reinterpret_cast<intptr_t>(h);
  return FsError::kOk;
}

FsError Tree::Rename(const std::string& from, const std::string& to) {
  // Both walks stay held together through the move, so the folders on both paths keep their place.
  // The target path is not walked when the source path fails.
  Walk a, b;
  FsError e = Reach(rootPath_, from, false, &a);
  if (e == FsError::kOk) e = Reach(rootPath_, to, false, &b);
  if (e != FsError::kOk) return e;
  return MoveFileExW(a.full().c_str(), b.full().c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? FsError::kOk
             : Last();
}

FsError Tree::RemoveFile(const std::string& rel) {
  Walk walk;
  FsError e = Reach(rootPath_, rel, false, &walk);
  if (e != FsError::kOk) return e;
  return DeleteFileW(walk.full().c_str()) ? FsError::kOk : Last();
}

FsError Tree::MakeDir(const std::string& rel) {
  Walk walk;
  FsError e = Reach(rootPath_, rel, false, &walk);
  if (e != FsError::kOk) return e;
  return CreateDirectoryW(walk.full().c_str(), nullptr) ? FsError::kOk : Last();
}

FsError Tree::RemoveDir(const std::string& rel) {
  Walk walk;
  FsError e = Reach(rootPath_, rel, false, &walk);
  if (e != FsError::kOk) return e;
  return RemoveDirectoryW(walk.full().c_str()) ? FsError::kOk : Last();
}

FsError Tree::ListDir(const std::string& rel, std::vector<std::string>* names) {
  names->clear();
  Walk walk;
  // lastToo also holds and checks the listed folder itself; an empty rel lists the root.
  FsError e = Reach(rootPath_, rel, true, &walk);
  if (e != FsError::kOk) return e;
  return List(walk.full(), names);
}

FsError Tree::CheckReplaceable(const std::string& rel) {
  Walk walk;
  FsError e = Reach(rootPath_, rel, false, &walk);
  if (e != FsError::kOk) return e;
  HANDLE h = CreateFileW(walk.full().c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Last();
  CloseHandle(h);
  return FsError::kOk;
}

FsError Tree::Identify(const std::string& rel, FileId* id) {
  Walk walk;
  FsError e = Reach(rootPath_, rel, false, &walk);
  if (e != FsError::kOk) return e;
  return IdOfPath(walk.full(), id);
}

FsError Tree::RemoveAtRestart(const std::string& rel) {
  Walk walk;
  FsError e = Reach(rootPath_, rel, false, &walk);
  if (e != FsError::kOk) return e;
  // A null target with DELAY_UNTIL_REBOOT records the file for deletion at the next restart
  // instead of deleting it now.
  return MoveFileExW(walk.full().c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) ? FsError::kOk : Last();
}

FsError Tree::FreeSpace(uint64_t* bytes) {
  std::wstring w;
  if (!Wide(rootPath_, &w)) return FsError::kNotFound;
  if (w.back() != L'\\') w += L'\\';  // GetDiskFreeSpaceExW takes a folder
  ULARGE_INTEGER available;
  // available is the space open to this caller, which can be less than the volume's total free
  // space.
  if (!GetDiskFreeSpaceExW(w.c_str(), &available, nullptr, nullptr)) return Last();
  *bytes = available.QuadPart;
  return FsError::kOk;
}

FsError Tree::Keep(File* file) {
  // The file is closed even when the sync fails; the sync's result is what gets returned.
  FsError e = file->Sync();
  file->Close();
  return e;
}

// Tree keeps nothing pending here, so there is nothing to flush and it returns kOk.
FsError Tree::Flush() { return FsError::kOk; }

}  // namespace platform
