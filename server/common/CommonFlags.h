// The flags that both servers take alike, applied through their flag reader.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server/common/Flags.h"
#include "server/common/LogLine.h"

namespace serverflags {

// The flags every server takes: its pid file, its log lines, its metrics.
// A server's options derive from it.
struct CommonFlags {
  std::string pidFile;                         // --pid-file FILE: the process id is written there
  LogFormat logFormat = LogFormat::kKeyValue;  // --log-format keyvalue|json
  std::string metricsFile;                     // --metrics-file FILE: Prometheus text, replaced every interval
  uint32_t metricsIntervalMs = 5000;           // --metrics-interval SECONDS
};

// A server's own flag with its value (null for one of its valueless flags
// given none); false after reader.Fail.
using ApplyOwnFlag = std::function<bool(FlagReader& reader, const std::string& name, const std::string* value)>;

// Reads a server's command line and the files its --config flags name:
// --help and the common flags here, the server's own through apply. A name
// in neither list is an error, and so is one of withValue without a value.
OptionsResult ReadServerFlags(int argc, const char* const* argv, const std::vector<std::string>& valueless,
                              const std::vector<std::string>& withValue, CommonFlags* common,
                              const ApplyOwnFlag& apply, std::string* error);

}  // namespace serverflags
