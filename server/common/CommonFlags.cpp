/*
 * Turns a server's command line and config files into CommonFlags plus the server's own flags.
 * ReadServerFlags builds a FlagReader whose callback tries --help, then the five common names
 * through ApplyCommonFlag, then the server's two lists, and only then hands the flag to the
 * server's apply. The callback captures the reader itself, so ApplyCommonFlag can report through
 * Fail and follow --config into ReadFile one level deeper. The result is kError whenever the
 * reader stops, otherwise kHelp if --help appeared anywhere, otherwise kRun.
 */
#include "server/common/CommonFlags.h"

#include <algorithm>

namespace serverflags {
namespace {

// Applies name when it is one of CommonFlags' or --config (whose file the
// reader reads, one level deeper). *handled says whether it was; false on
// an error.
bool ApplyCommonFlag(FlagReader* reader, const std::string& name, const std::string* value, int depth,
                     CommonFlags* flags, bool* handled) {
  static const char* const kNames[] = {"pid-file", "log-format", "metrics-file", "metrics-interval", "config"};
  *handled = false;
  // Membership is decided first: a name outside the list returns true with *handled false, and the
  // caller goes on to the server's own lists.
  for (const char* n : kNames) *handled = *handled || name == n;
  if (!*handled) return true;
  // Every common flag, --config included, needs a value, so a bare --pid-file as the last argument
  // arrives here with value null and is refused.
  if (value == nullptr) return reader->Fail("--" + name + " wants a value");
  const std::string& v = *value;
  if (name == "pid-file") {
    if (v.empty()) return reader->Fail("--pid-file wants a file name");
    flags->pidFile = v;
  } else if (name == "log-format") {
    if (!ParseLogFormat(v, &flags->logFormat)) return reader->Fail("--log-format wants keyvalue or json");
  } else if (name == "metrics-file") {
    if (v.empty()) return reader->Fail("--metrics-file wants a file name");
    flags->metricsFile = v;
  } else if (name == "metrics-interval") {
    uint64_t n = 0;
    if (!reader->Number(name, v, 1, 3600, &n)) return false;
    // Seconds become milliseconds, so 1 to 3600 gives 1000 to 3600000, well inside uint32_t.
    flags->metricsIntervalMs = static_cast<uint32_t>(n * 1000);
  } else {
    // Only config is left here. ReadFile refuses a depth above 4, so a chain of files, or a file
    // naming itself, is cut off at the fifth.
    return reader->ReadFile(v, depth + 1);
  }
  return true;
}

}  // namespace

OptionsResult ReadServerFlags(int argc, const char* const* argv, const std::vector<std::string>& valueless,
                              const std::vector<std::string>& withValue, CommonFlags* common,
                              const ApplyOwnFlag& apply, std::string* error) {
  auto listed = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  std::vector<std::string> noValue = valueless;
  // help joins the valueless names given to the reader so that --help never takes the next
  // argument as its value.
  noValue.push_back("help");
  bool help = false;
  FlagReader flags(
      noValue,
      [&](const std::string& name, const std::string* value, int depth) {
        if (name == "help") {
          help = true;
          return true;
        }
        bool handled = false;
        // Common flags are tried before the server's lists, so a server that lists one of those
        // names never receives it.
        if (!ApplyCommonFlag(&flags, name, value, depth, common, &handled)) return false;
        if (handled) return true;
        const bool takesValue = listed(withValue, name);
        // A name in neither list is refused here, before apply, so apply only sees names the
        // server declared.
        if (!takesValue && !listed(valueless, name)) return flags.Fail("unknown flag --" + name);
        if (takesValue && value == nullptr) return flags.Fail("--" + name + " wants a value");
        return apply(flags, name, value);
      },
      error);
  if (!flags.ReadArguments(argc, argv)) return OptionsResult::kError;
  return help ? OptionsResult::kHelp : OptionsResult::kRun;
}

}  // namespace serverflags
