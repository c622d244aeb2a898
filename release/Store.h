// The release store: every published version of the game installation, the
// release directory that z3k-downloadd serves, and what z3k-patchd
// announces, kept in one folder so that z3k-release can change them together.
//
//   STORE/store.conf        the operator's settings (optional; StoreSettings)
//   STORE/versions/N/       the installation at version N as published: the
//                           operator's tree with Version.Txt and Security.Chk
//                           written by z3k-release
//   STORE/releases/         the release directory (z3k-downloadd --releases):
//                           manifest.txt and the patches "FROMtoTO.z3p"
//   STORE/manifests/N.txt   the manifest that went live with version N; a
//                           roll-back to N puts it back
//   STORE/rollback/NtoM.rtp the roll-back patch from N to M = N - 1, made by
//                           publish --rollback and shipped inside the patches
//                           that lead to N
//   STORE/announce.conf     "version N" and "releases DIR": the patch
//                           server's config includes it (config FILE), so it
//                           announces N and checks it against the release
//   STORE/pending/          a publish or roll-back under way (Publish.h)
//   STORE/lock              locked (flock) while a command changes the store
//
// Version N is live when announce.conf names it; published versions above it
// were withdrawn by a roll-back and are never published again.
//
// Linux only (z3k-release). Thread-safety: one Store per thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace release {

// store.conf: one "name value" per line, '#' comments.
//   require-signed KEY_LIST     patches must be signed by a key of the list
//                               (publish wants --sign; check verifies)
//   patchd-pid-file FILE        default STORE/patchd.pid
//   downloadd-pid-file FILE     repeatable; default STORE/downloadd.pid
//   patchd-address HOST:PORT    ask the patch server what it announces
//   downloadd-address HOST:PORT repeatable: ask each download server what it serves
struct StoreSettings {
  std::string requireSigned;
  std::string patchdPidFile;
  std::vector<std::string> downloaddPidFiles;
  std::string patchdAddress;
  std::vector<std::string> downloaddAddresses;
};

class Store {
 public:
  static constexpr const char* kSettingsName = "store.conf";
  static constexpr const char* kAnnounceName = "announce.conf";

  // Opens the store at root and reads store.conf. With create, a missing
  // store (or a missing folder of it) is made. False with an error that
  // names the folder or the settings line.
  static bool Open(const std::string& root, bool create, Store* out, std::string* error);

  const std::string& Root() const { return root_; }
  const StoreSettings& Settings() const { return settings_; }

  std::string VersionsDir() const { return root_ + "/versions"; }
  std::string VersionDir(uint32_t version) const { return VersionsDir() + "/" + std::to_string(version); }
  std::string ReleasesDir() const { return root_ + "/releases"; }
  std::string ManifestsDir() const { return root_ + "/manifests"; }
  std::string SavedManifest(uint32_t version) const { return ManifestsDir() + "/" + std::to_string(version) + ".txt"; }
  std::string RollbackDir() const { return root_ + "/rollback"; }
  std::string AnnounceFile() const { return root_ + "/" + kAnnounceName; }
  std::string PendingDir() const { return root_ + "/pending"; }
  std::string LockFile() const { return root_ + "/lock"; }

  // The published versions, ascending (every folder of versions/ named by a
  // number).
  std::vector<uint32_t> Versions() const;
  // The version announce.conf names. False when there is none yet (an empty
  // store) or it cannot be read (*error says which).
  bool Live(uint32_t* version, std::string* error) const;
  // announce.conf's text for a version.
  std::string AnnounceText(uint32_t version) const;
  // True when the roll-back patch from version to version - 1 is kept.
  bool HasRollback(uint32_t version) const;

 private:
  std::string root_;
  StoreSettings settings_;
};

// "NtoM.rtp", "FROMtoTO.z3p": the names the client and the store use.
std::string RollbackName(uint32_t from, uint32_t to);
std::string PatchName(uint32_t from, uint32_t to);

}  // namespace release
