// z3k-release: publishes a version of the game as one transaction, rolls
// back to an older one, checks a release store and shows its state. See
// --help and release/Publish.h.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "release/Manifest.h"
#include "release/Publish.h"
#include "release/Store.h"

namespace {

// Sends each of the four subcommands to the release library. Each one opens the store (only
// publish may create it), calls Publish, RollBack, Status or CheckStore with a Report, and turns
// that report into output and an exit status. Arguments are checked before the store is opened, so
// a wrong call (exit 1) never touches the store. A store that cannot be opened is reported through
// Usage but with exit 2, and exceptions thrown anywhere in Run are caught in main and also give 2.
const char kHelp[] =
    "usage: z3k-release publish STORE NEW_TREE [--version N] [--from N,M,...] [--rollback]\n"
    "                           [--sign SECRET_FILE]\n"
    "       z3k-release rollback STORE N\n"
    "       z3k-release check STORE\n"
    "       z3k-release status STORE\n"
    "\n"
    "STORE holds every published version (versions/N), the release directory\n"
    "that z3k-downloadd serves (releases/) and the file that z3k-patchd's\n"
    "configuration includes (announce.conf). publish makes the store when it\n"
    "does not exist yet.\n"
    "\n"
    "publish   takes NEW_TREE (only read) as the next version (or --version N;\n"
    "          the store's first version needs --version), writes Version.Txt\n"
    "          and Security.Chk into its copy, builds the patch from the live\n"
    "          version (and from every --from version, so that players there\n"
    "          download one file), with --rollback also the roll-back patch\n"
    "          NtoN-1.rtp, shipped inside those patches; signs every patch\n"
    "          with --sign; checks the release as the servers will; then\n"
    "          switches the manifest and tells the download servers and the\n"
    "          patch server. On any error nothing that players see changes.\n"
    "rollback  makes the older published version N the live one again: the\n"
    "          manifest of N is switched back and the patch server announces N;\n"
    "          players above N step back through their roll-back patches.\n"
    "check     verifies the store and the release without changing anything:\n"
    "          one line per problem.\n"
    "status    the versions, the manifest and what the servers serve.\n"
    "\n"
    "A run killed in the middle leaves STORE/pending; the next publish or\n"
    "rollback finishes or undoes it first. STORE/store.conf (optional) names\n"
    "require-signed KEY_LIST, patchd-pid-file and downloadd-pid-file (default\n"
    "STORE/patchd.pid, STORE/downloadd.pid: the servers are told by SIGHUP),\n"
    "patchd-address and downloadd-address HOST:PORT (asked until they serve\n"
    "the new release).\n"
    "\n"
    "Exit status: 0 done (check: no problem); 1 a wrong call; 2 refused or\n"
    "failed, or problems found.\n";

// Returns 1, the wrong-call status; callers add one to report a store that cannot be opened in the
// same wording.
int Usage(const char* why) {
  std::fprintf(stderr, "z3k-release: %s\n(z3k-release --help shows the commands)\n", why);
  return 1;
}

// "55,56" as versions.
bool ParseList(const std::string& text, std::vector<uint32_t>* out) {
  // Splits at each comma, and every piece must parse as a version. For "55,56" it parses "55" (at
  // 0, comma 2), then "56" (at 3, comma clamped to the size 5), and stops at at 6. Because the
  // loop runs while at <= size, the empty piece after a final comma, or an empty text, is still
  // handed to ParseVersion. Values are appended, so giving --from twice collects both lists.
  size_t at = 0;
  while (at <= text.size()) {
    const size_t comma = std::min(text.find(',', at), text.size());
    uint32_t v = 0;
    if (!release::ParseVersion(text.substr(at, comma - at), &v)) return false;
    out->push_back(v);
    at = comma + 1;
  }
  return !out->empty();
}

int Print(const release::Report& report, bool ok) {
  for (const std::string& line : report.notes) std::printf("%s\n", line.c_str());
  // Notes are flushed before the errors are written, so when both streams go to one terminal the
  // errors appear after the notes.
  std::fflush(stdout);
  for (const std::string& line : report.errors) std::fprintf(stderr, "z3k-release: %s\n", line.c_str());
  // A report that carries errors gives 2 even when the operation itself returned true.
  return ok && report.errors.empty() ? 0 : 2;
}

int Run(const std::vector<std::string>& args) {
  // main has already checked for at least three arguments, so both of these exist.
  const std::string& command = args[1];
  const std::string& root = args[2];
  release::Report report;
  std::string error;
  release::Store store;
  if (command == "publish") {
    release::PublishOptions o;
    for (size_t i = 3; i < args.size(); ++i) {
      const std::string& a = args[i];
      // A value option given last has no value, so it falls through to the unknown-or-incomplete
      // branch.
      const bool hasValue = i + 1 < args.size();
      if (a == "--rollback") {
        o.rollback = true;
      } else if (a == "--version" && hasValue) {
        if (!release::ParseVersion(args[++i], &o.version)) return Usage("--version wants a number");
        o.versionGiven = true;
      } else if (a == "--from" && hasValue) {
        if (!ParseList(args[++i], &o.from)) return Usage("--from wants versions separated by commas");
      } else if (a == "--sign" && hasValue) {
        o.secretKeyFile = args[++i];
      } else if (a.compare(0, 2, "--") == 0) {
        return Usage(("unknown or incomplete option " + a).c_str());
      } else if (o.tree.empty()) {
        o.tree = a;
      } else {
        return Usage(("unexpected argument " + a).c_str());
      }
    }
    if (o.tree.empty()) return Usage("publish wants STORE and NEW_TREE");
    // Only publish opens the store with the create flag set. Usage returns 1, plus one gives exit
    // 2.
    if (!release::Store::Open(root, true, &store, &error)) return Usage(error.c_str()) + 1;
    return Print(report, release::Publish(store, o, &report));
  }
  if (command == "rollback") {
    uint32_t version = 0;
    if (args.size() != 4 || !release::ParseVersion(args[3], &version)) return Usage("rollback wants STORE and N");
    if (!release::Store::Open(root, false, &store, &error)) return Usage(error.c_str()) + 1;
    return Print(report, release::RollBack(store, version, &report));
  }
  if (command == "check" || command == "status") {
    if (args.size() != 3) return Usage((command + " wants STORE alone").c_str());
    if (!release::Store::Open(root, false, &store, &error)) return Usage(error.c_str()) + 1;
    if (command == "status") {
      release::Status(store, &report);
      // status reports success unless the report carries errors.
      return Print(report, true);
    }
    const bool ok = release::CheckStore(store, &report);
    // The closing line is added only when the check passes.
    if (ok) report.notes.push_back(store.Root() + ": no problem found");
    return Print(report, ok);
  }
  return Usage(("unknown command " + command).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // The arguments are copied as the platform passes them, with no Unicode conversion.
  std::vector<std::string> args(argv, argv + argc);
  if (argc == 2 && (args[1] == "--help" || args[1] == "-h")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc < 3) return Usage("a command and a store are needed");
  try {
    return Run(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "z3k-release: %s\n", e.what());
    return 2;
  }
}
