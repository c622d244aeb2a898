// The servers' flags: "--name value" or "--name=value" on the command line,
// and configuration files of "name value" lines ('#' starts a comment) that
// "--config FILE" names. Each server says which flags take no value and
// applies every flag itself (CommonFlags.h holds those they share); this
// reads and reports.
//
// Not thread-safe: one reader per parse.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// What a server's option parser tells its main: run, print the usage, or
// stop with the error it gives.
enum class OptionsResult { kRun, kHelp, kError };

namespace serverflags {

// Decimal digits only, at most max.
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* value);

class FlagReader {
 public:
  // Applies one flag (name without dashes; value null when none was given)
  // at a --config nesting depth. False after Fail.
  using Apply = std::function<bool(const std::string& name, const std::string* value, int depth)>;

  FlagReader(std::vector<std::string> valueless, Apply apply, std::string* error);

  // The command line after the program name.
  bool ReadArguments(int argc, const char* const* argv);
  // A configuration file; an error names the file and the line.
  bool ReadFile(const std::string& path, int depth);

  // value as a number from min to max, or an error naming the flag.
  bool Number(const std::string& name, const std::string& value, uint64_t min, uint64_t max, uint64_t* out);
  // Sets the error; returns false.
  bool Fail(const std::string& message);

 private:
  bool TakesValue(const std::string& name) const;

  std::vector<std::string> valueless_;
  Apply apply_;
  std::string& error_;
};

}  // namespace serverflags
