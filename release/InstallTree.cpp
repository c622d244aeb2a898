/*
 * Takes an operator's installation tree into the store on Linux. Taker walks the tree through open
 * folder descriptors, using openat and fstatat relative to each folder and never following links.
 * It refuses names a Windows client could not hold and, when asked, copies every entry into a
 * parallel new folder. TakeTree then flushes the copy once and sorts the file list. The remaining
 * helpers compare two trees, build Security.Chk text, and remove, read, write or copy files, using
 * fsync and rename so results survive a crash.
 */
#include "release/InstallTree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "patch/PatchFormat.h"
#include "platform/Unicode.h"
#include "state/InstallationFiles.h"

namespace release {
namespace {

// Owns one descriptor and closes it on destruction, where -1 means none. Copying is deleted so
// each descriptor is closed exactly once.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Only ASCII letters are folded. Other bytes stay as they are, so names differing only in the case
// of non-ASCII letters compare unequal.
std::string Folded(const std::string& s) {
  std::string r = s;
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

bool EndsWithNoCase(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && Folded(s.substr(s.size() - end.size())) == Folded(end);
}

// A name as it can be shown in a one-line message: bytes that are not
// printable ASCII as \xNN, unless the name is UTF-8 (shown as it is).
std::string Shown(const std::string& path) {
  std::u16string wide;
  // The name is shown as it is only when it is valid UTF-8 with no control byte. Otherwise each
  // byte outside 0x20..0x7E is escaped, so "a\tb" shows as "a\x09b".
  bool printable = platform::Utf8ToUtf16(path, &wide);
  for (unsigned char c : path) printable = printable && c >= 0x20 && c != 0x7F;
  if (printable) return path;
  std::string out;
  for (unsigned char c : path) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

// At the top level rel is "", so paths carry no leading slash.
std::string Join(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    // EINTR is retried. A zero-byte write counts as failure so the loop cannot spin forever.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool CopyBytes(int from, int to) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!WriteAll(to, buffer.data(), static_cast<size_t>(n))) return false;
  }
}

class Taker {
 public:
  Taker(std::string root, std::vector<TreeFile>* files) : root_(std::move(root)), files_(files) {}

  // The folder rel (an open descriptor), and its copy's descriptor (-1 when
  // not copying).
  bool Walk(int dirFd, int copyFd, const std::string& rel, std::string* error) {
    // fdopendir takes over the descriptor it is given and closedir closes it. Listing a duplicate
    // keeps dirFd open for the fstatat and openat calls below.
    const int listFd = dup(dirFd);
    DIR* d = listFd >= 0 ? fdopendir(listFd) : nullptr;
    if (d == nullptr) {
      if (listFd >= 0) close(listFd);
      return Fail(rel, std::string("cannot be listed: ") + strerror(errno), error);
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    // Sorting makes the walk order fixed, and with it which entry is reported first and which of
    // two case-twins is named as the clash.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string path = Join(rel, name);
      std::u16string wide;
      if (!platform::Utf8ToUtf16(name, &wide))
        return Fail(path, "is not named in UTF-8 (players' disks would show other characters): rename it", error);
      if (!patch::ValidPath(path))
        return Fail(path,
                    "has a name that a Windows folder cannot hold (a reserved character or device name, a trailing "
                    "dot or blank, or too long): rename it",
                    error);
      // seen_ lasts the whole walk and is keyed by the folded full path. For example, "Data" and
      // "DATA" clash at the folder itself before their contents are visited.
      auto [it, added] = seen_.emplace(Folded(path), path);
      if (!added)
        return Fail(path, "and " + Shown(it->second) + " are one name on Windows (names differ only in case)",
                    error);
      // The rel.empty() test limits this to the top level, so a .rtp file inside a subfolder is
      // accepted.
      if (rel.empty() && EndsWithNoCase(name, ".rtp"))
        return Fail(path, "is a roll-back file: z3k-release publish --rollback makes them; a tree brings none",
                    error);
      struct stat st {};
      // AT_SYMLINK_NOFOLLOW reports a link as a link, so it is refused rather than followed.
      if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail(path, std::string("cannot be read: ") + strerror(errno), error);
      if (S_ISLNK(st.st_mode))
        return Fail(path, "is a symbolic link: put the file or folder itself in the tree", error);
      if (S_ISDIR(st.st_mode)) {
        Fd sub(openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.get() < 0) return Fail(path, std::string("cannot be opened: ") + strerror(errno), error);
        int copySub = -1;
        Fd copy;
        if (copyFd >= 0) {
          // mkdirat fails if the name already exists, so the copy can only be built into folders
          // this walk made.
          if (mkdirat(copyFd, name.c_str(), 0755) != 0)
            return Fail(path, std::string("cannot be copied: ") + strerror(errno), error);
          copySub = openat(copyFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (copySub < 0) return Fail(path, std::string("cannot be copied: ") + strerror(errno), error);
        }
        // holdCopy closes the copied folder's descriptor when this branch ends, after the
        // recursion has used it.
        Fd holdCopy(copySub);
        if (!Walk(sub.get(), copySub, path, error)) return false;
      } else if (S_ISREG(st.st_mode)) {
        // The recorded size comes from the stat taken before copying, so it is the size in the
        // source tree.
        files_->push_back(TreeFile{path, static_cast<uint64_t>(st.st_size)});
        if (copyFd >= 0 && !CopyOne(dirFd, copyFd, name, path, error)) return false;
      } else {
        return Fail(path, "is neither a file nor a folder (a device, socket or pipe)", error);
      }
    }
    return true;
  }

 private:
  bool CopyOne(int dirFd, int copyFd, const std::string& name, const std::string& path, std::string* error) {
    Fd in(openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // O_EXCL refuses to overwrite an existing file in the copy.
    Fd out(openat(copyFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (in.get() < 0 || out.get() < 0 || !CopyBytes(in.get(), out.get()))
      return Fail(path, std::string("cannot be copied into the store: ") + strerror(errno), error);
    return true;
  }

  bool Fail(const std::string& path, const std::string& why, std::string* error) {
    *error = root_ + "/" + Shown(path) + " " + why;
    return false;
  }

  std::string root_;
  std::vector<TreeFile>* files_;
  // Maps each folded path to the first spelling seen, so a clash message can name both entries.
  std::map<std::string, std::string> seen_;  // folded path -> path
};

// Every path below root with its kind ('d' folder, 'f' file).
bool ListAll(const std::string& root, const std::string& rel, std::map<std::string, char>* out) {
  const std::string here = rel.empty() ? root : root + "/" + rel;
  DIR* d = opendir(here.c_str());
  if (d == nullptr) return false;
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  closedir(d);
  for (const std::string& name : names) {
    const std::string path = Join(rel, name);
    struct stat st {};
    if (lstat((root + "/" + path).c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
      (*out)[path] = 'd';
      if (!ListAll(root, path, out)) return false;
    } else {
      (*out)[path] = S_ISREG(st.st_mode) ? 'f' : '?';
    }
  }
  return true;
}

// Sizes are compared first. Then each chunk read from a is matched by reading exactly as many
// bytes from b. When a reaches its end (na == 0) the inner loop does nothing and the files are
// equal.
bool SameContent(const std::string& a, const std::string& b) {
  Fd fa(open(a.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)), fb(open(b.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat sa {}, sb {};
  if (fa.get() < 0 || fb.get() < 0 || fstat(fa.get(), &sa) != 0 || fstat(fb.get(), &sb) != 0 ||
      sa.st_size != sb.st_size)
    return false;
  std::vector<char> ba(1 << 16), bb(1 << 16);
  for (;;) {
    const ssize_t na = read(fa.get(), ba.data(), ba.size());
    if (na < 0) return false;
    size_t nb = 0;
    while (nb < static_cast<size_t>(na)) {
      const ssize_t r = read(fb.get(), bb.data() + nb, static_cast<size_t>(na) - nb);
      if (r <= 0) return false;
      nb += static_cast<size_t>(r);
    }
    if (na == 0) return true;
    if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) return false;
  }
}

// Compares against kInstallationFileNames without regard to ASCII case.
bool IsInstallationFile(const std::string& path) {
  for (const char* own : kInstallationFileNames)
    if (Folded(path) == Folded(own)) return true;
  return false;
}

bool IsAscii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

std::string WindowsPath(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

}  // namespace

// dst must not exist yet, because mkdir fails on an existing folder. files is cleared before
// anything else, so on failure it holds only what the walk had found.
bool TakeTree(const std::string& root, const std::string& dst, std::vector<TreeFile>* files, std::string* error) {
  files->clear();
  Fd top(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (top.get() < 0) {
    *error = "cannot open the tree " + root + ": " + strerror(errno);
    return false;
  }
  Fd copy;
  int copyFd = -1;
  if (!dst.empty()) {
    if (mkdir(dst.c_str(), 0755) != 0) {
      *error = "cannot make " + dst + ": " + strerror(errno);
      return false;
    }
    copyFd = open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copyFd < 0) {
      *error = "cannot open " + dst + ": " + strerror(errno);
      return false;
    }
  }
  Fd holdCopy(copyFd);
  Taker taker(root, files);
  if (!taker.Walk(top.get(), copyFd, "", error)) return false;
  // Once for the whole copy: the file system's own journal orders the rest.
  if (copyFd >= 0 && syncfs(copyFd) != 0) {
    *error = "cannot flush " + dst + ": " + strerror(errno);
    return false;
  }
  // Paths are sorted by byte order, which is case-sensitive.
  std::sort(files->begin(), files->end(), [](const TreeFile& a, const TreeFile& b) { return a.path < b.path; });
  return true;
}

std::string TreeDifference(const std::string& a, const std::string& b, const std::vector<std::string>& skip) {
  std::map<std::string, char> la, lb;
  if (!ListAll(a, "", &la)) return a + " cannot be read";
  if (!ListAll(b, "", &lb)) return b + " cannot be read";
  // An entry is skipped only when its whole relative path equals a skip entry without case. Each
  // path is tested on its own, so a skipped folder's contents are still compared.
  auto skipped = [&skip](const std::string& path) {
    for (const std::string& s : skip)
      if (Folded(path) == Folded(s)) return true;
    return false;
  };
  for (auto& [path, kind] : la) {
    if (skipped(path)) continue;
    auto other = lb.find(path);
    if (other == lb.end()) return path + " is only in " + a;
    if (other->second != kind) return path + " is a file in one and a folder in the other";
    // Folders and '?' entries are matched only by presence and kind. Only files are compared byte
    // by byte.
    if (kind == 'f' && !SameContent(a + "/" + path, b + "/" + path)) return path + " differs";
  }
  for (auto& [path, kind] : lb)
    if (!skipped(path) && la.count(path) == 0) return path + " is only in " + b;
  return "";
}

bool SecurityCheckText(const std::vector<TreeFile>& files, const std::string& listed, std::string* text,
                       std::string* error) {
  std::map<std::string, const TreeFile*> byName;
  // Lookup is without case. TakeTree's walk refuses case-twins, so each folded key maps to one
  // file.
  for (const TreeFile& f : files) byName[Folded(f.path)] = &f;
  std::vector<const TreeFile*> chosen;
  if (!listed.empty()) {
    // The operator's list: path lines and size lines up to "END".
    size_t at = 0;
    // Lines alternate between a path and a size. The size line is never read, because sizes come
    // from the tree. Blank lines and "END" count only where a path is due. For example,
    // "Data\a.bin\r\n123\r\nEND\r\n" lists Data/a.bin with the tree's size.
    bool pathDue = true;
    while (at < listed.size()) {
      size_t end = listed.find('\n', at);
      if (end == std::string::npos) end = listed.size();
      std::string line = listed.substr(at, end - at);
      // end + 1 can pass listed.size() on the last line, which ends the loop.
      at = end + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (pathDue && line.empty()) continue;
      if (pathDue && line == "END") break;
      if (pathDue) {
        std::string path = line;
        std::replace(path.begin(), path.end(), '\\', '/');
        auto it = byName.find(Folded(path));
        if (it == byName.end()) {
          *error = "Security.Chk lists " + line + ", which the tree does not hold";
          return false;
        }
        chosen.push_back(it->second);
      }
      pathDue = !pathDue;
    }
  } else {
    for (const TreeFile& f : files)
      if (!IsInstallationFile(f.path) && IsAscii(f.path)) chosen.push_back(&f);
  }
  text->clear();
  // Files appear in the operator's order when a list is given, otherwise in the sorted order of
  // files.
  for (const TreeFile* f : chosen)
    *text += WindowsPath(f->path) + "\r\n" + std::to_string(static_cast<uint32_t>(f->size)) + "\r\n";
  *text += "END\r\n";
  return true;
}

bool RemoveTree(const std::string& path) {
  struct stat st {};
  // A path that is already missing counts as removed.
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  // Anything that is not a folder, including a link to a folder, is unlinked and never followed.
  if (!S_ISDIR(st.st_mode)) return unlink(path.c_str()) == 0;
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return false;
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  closedir(d);
  for (const std::string& name : names)
    if (!RemoveTree(path + "/" + name)) return false;
  return rmdir(path.c_str()) == 0;
}

void SyncFolder(const std::string& path) {
  Fd d(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder that cannot be opened, or a failed fsync, is silently ignored.
  if (d.get() >= 0) fsync(d.get());
}

bool WriteFileDurably(const std::string& path, const std::string& text, std::string* error) {
  // The temporary file sits beside path, so rename replaces the target in one step on the same
  // file system.
  const std::string temporary = path + ".tmp";
  bool ok;
  {
    // The block closes the descriptor before the rename.
    Fd f(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    ok = f.get() >= 0 && WriteAll(f.get(), text.data(), text.size()) && fsync(f.get()) == 0;
  }
  ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    *error = "cannot write " + path + ": " + strerror(errno);
    // On any failure the temporary file is removed and path is left as it was.
    unlink(temporary.c_str());
    return false;
  }
  const size_t slash = path.rfind('/');
  // The folder is flushed so the rename itself survives a crash. "." is used when path has no
  // slash.
  SyncFolder(slash == std::string::npos ? "." : path.substr(0, slash));
  return true;
}

bool ReadSmallFile(const std::string& path, size_t max, std::string* text) {
  Fd f(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // Only regular files of at most max bytes are read. A file that turns out shorter than its stat
  // size returns false.
  if (f.get() < 0 || fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > max)
    return false;
  text->assign(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < text->size()) {
    const ssize_t n = read(f.get(), &(*text)[got], text->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool CopyFileDurably(const std::string& from, const std::string& to, std::string* error) {
  bool ok;
  {
    Fd in(open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // O_TRUNC overwrites an existing target. Only the file is flushed, not its folder entry, so
    // SyncFolder is left to the caller.
    Fd out(open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    ok = in.get() >= 0 && out.get() >= 0 && CopyBytes(in.get(), out.get()) && fsync(out.get()) == 0;
  }
  if (!ok) *error = "cannot copy " + from + " to " + to + ": " + strerror(errno);
  return ok;
}

}  // namespace release
