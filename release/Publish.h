// What z3k-release does to a release store (Store.h): publish a version,
// roll back to an older one, check the store, show its state. Publish and
// roll-back are transactions that players never see half done:
//
//   1. everything new is made in STORE/pending: the version's tree (with
//      Version.Txt and Security.Chk written), its roll-back patch, the
//      patches that lead to it, the new manifest; new patch files are moved
//      into the release directory under names no manifest uses yet;
//   2. the release is checked as the servers will check it (names, kinds,
//      signatures, the chain of steps, the announced version); on any
//      problem everything made is removed and nothing served has changed;
//   3. STORE/pending/commit is written: from here on the change is decided;
//   4. the tree goes to versions/N, the manifest is renamed over the old one,
//      the download servers are told to reload (and, when their addresses
//      are known, asked until they serve the new release), then announce.conf
//      names the new version and the patch server is told (and asked).
//
// A run killed anywhere leaves STORE/pending behind; the next publish or
// roll-back first finishes the transaction (after step 3) or undoes it
// (before), and says which. status and check only report it.
//
// Linux. Thread-safety: one call at a time per store (a lock file keeps
// other processes out).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "release/Store.h"

namespace release {

struct Report {
  std::vector<std::string> notes;   // what was done, for the operator
  std::vector<std::string> errors;  // one line each, naming the file or version
};

struct PublishOptions {
  std::string tree;                // the new installation (only read)
  bool versionGiven = false;       // --version N; otherwise the next number
  uint32_t version = 0;
  std::vector<uint32_t> from;      // --from: also direct patches from these versions
  bool rollback = false;           // --rollback: make and ship the roll-back patch
  std::string secretKeyFile;       // --sign: sign every patch
};

bool Publish(const Store& store, const PublishOptions& options, Report* report);
// Makes version (published, older than the live one) the live version again.
bool RollBack(const Store& store, uint32_t version, Report* report);
// Finishes or undoes a transaction that a killed run left behind. Takes
// the store's lock.
bool Recover(const Store& store, Report* report);
// Every problem of the store and what the servers serve, one per error line;
// changes nothing.
bool CheckStore(const Store& store, Report* report);
// The versions, the manifest and what the servers serve, as notes.
void Status(const Store& store, Report* report);

// How long the servers are asked after a reload until they serve the new
// release (when store.conf names their addresses).
struct ServerWaits {
  uint32_t downloaddMs = 60000;  // a reload with --require-signed reads every patch
  uint32_t patchdMs = 15000;
};
void SetServerWaits(const ServerWaits& waits);

// Test hook: called at each step of a transaction with the step's name.
// Null (the default) for none. Not thread-safe: set it before a call.
using StepHook = void (*)(const char* step);
void SetStepHook(StepHook hook);

}  // namespace release
