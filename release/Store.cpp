/*
 * Opens a release store folder and answers questions about it from the file system: which versions
 * exist, which one is live, and whether a roll-back patch exists. Store::Open resolves the root,
 * optionally creates it and its subfolders, and reads the optional settings file. It then fills
 * default pid-file paths, so a store always has one patchd and at least one downloadd pid file.
 * Versions, Live and HasRollback read the disk on each call.
 */
#include "release/Store.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "release/Manifest.h"
#include "server/common/Flags.h"

namespace release {
namespace {

bool IsDir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeDirIfMissing(const std::string& path, std::string* error) {
  // An existing folder counts as success, so Open with create also works on a store that already
  // exists.
  if (mkdir(path.c_str(), 0755) == 0 || (errno == EEXIST && IsDir(path))) return true;
  *error = "cannot make the folder " + path + ": " + (errno == EEXIST ? "a file is in the way" : strerror(errno));
  return false;
}

bool ReadSettings(const std::string& path, StoreSettings* out, std::string* error) {
  // Settings build up in a local and reach *out only after the whole file reads without error.
  StoreSettings s;
  serverflags::FlagReader reader(
      {},
      [&s, error](const std::string& name, const std::string* value, int) {
        auto fail = [error](const std::string& why) {
          *error = why;
          return false;
        };
        // Every setting needs a non-empty value. Repeated downloadd settings add up, while
        // repeated single settings keep the last value.
        if (value == nullptr || value->empty()) return fail(name + " wants a value");
        if (name == "require-signed") s.requireSigned = *value;
        else if (name == "patchd-pid-file") s.patchdPidFile = *value;
        else if (name == "downloadd-pid-file") s.downloaddPidFiles.push_back(*value);
        else if (name == "patchd-address") s.patchdAddress = *value;
        else if (name == "downloadd-address") s.downloaddAddresses.push_back(*value);
        else return fail("unknown setting " + name);
        return true;
      },
      error);
  if (!reader.ReadFile(path, 0)) return false;
  *out = s;
  return true;
}

}  // namespace

// For example, RollbackName(5, 4) gives "5to4.rtp" and PatchName(4, 5) gives "4to5.z3p".
std::string RollbackName(uint32_t from, uint32_t to) { return std::to_string(from) + "to" + std::to_string(to) + ".rtp"; }
std::string PatchName(uint32_t from, uint32_t to) { return std::to_string(from) + "to" + std::to_string(to) + ".z3p"; }

bool Store::Open(const std::string& root, bool create, Store* out, std::string* error) {
  if (root.empty()) {
    *error = "no store folder given";
    return false;
  }
  if (create && !MakeDirIfMissing(root, error)) return false;
  char resolved[PATH_MAX];
  // realpath makes root_ absolute with links resolved; a failure or a non-folder means there is no
  // store.
  if (realpath(root.c_str(), resolved) == nullptr || !IsDir(resolved)) {
    *error = "no release store at " + root + (create ? "" : " (publish makes one)");
    return false;
  }
  Store s;
  s.root_ = resolved;
  if (create) {
    for (const std::string& dir : {s.VersionsDir(), s.ReleasesDir(), s.ManifestsDir(), s.RollbackDir()})
      if (!MakeDirIfMissing(dir, error)) return false;
  }
  const std::string settings = s.root_ + "/" + kSettingsName;
  // The settings file is optional: without it the defaults below apply.
  if (access(settings.c_str(), F_OK) == 0 && !ReadSettings(settings, &s.settings_, error)) return false;
  if (s.settings_.patchdPidFile.empty()) s.settings_.patchdPidFile = s.root_ + "/patchd.pid";
  if (s.settings_.downloaddPidFiles.empty()) s.settings_.downloaddPidFiles.push_back(s.root_ + "/downloadd.pid");
  *out = std::move(s);
  return true;
}

std::vector<uint32_t> Store::Versions() const {
  std::vector<uint32_t> versions;
  DIR* d = opendir(VersionsDir().c_str());
  if (d == nullptr) return versions;
  while (dirent* e = readdir(d)) {
    uint32_t v = 0;
    // The text round-trip skips a name such as "07" even if it parses, because std::to_string(7)
    // is "7".
    if (ParseVersion(e->d_name, &v) && std::to_string(v) == e->d_name && IsDir(VersionDir(v))) versions.push_back(v);
  }
  closedir(d);
  // readdir order is arbitrary, so the list is sorted ascending.
  std::sort(versions.begin(), versions.end());
  return versions;
}

bool Store::Live(uint32_t* version, std::string* error) const {
  std::ifstream in(AnnounceFile());
  if (!in) {
    *error = AnnounceFile() + " does not exist: nothing is published yet";
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, value;
    // The first line whose first two fields are "version" and a parseable number decides the
    // result; all other lines are ignored.
    if (fields >> name >> value && name == "version" && ParseVersion(value, version)) return true;
  }
  *error = AnnounceFile() + " names no version";
  return false;
}

std::string Store::AnnounceText(uint32_t version) const {
  // The "version N" line is the one Live reads back.
  return "# Written by z3k-release: what z3k-patchd announces and the release it\n"
         "# checks that against. Include it in the patch server's configuration:\n"
         "#   config " + AnnounceFile() + "\n"
         "version " + std::to_string(version) + "\n"
         "releases " + ReleasesDir() + "\n";
}

bool Store::HasRollback(uint32_t version) const {
  // Version 0 has no predecessor, so it can have no roll-back patch. For version 5, the check is
  // for a regular file 5to4.rtp in RollbackDir.
  if (version == 0) return false;
  struct stat st {};
  return stat((RollbackDir() + "/" + RollbackName(version, version - 1)).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace release
