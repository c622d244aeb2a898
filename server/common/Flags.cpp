/*
 * Reads flags from the command line and from configuration files into one callback, apply_, which
 * decides what each flag means. The reader only splits text into names and values, and it records
 * the error in a string the caller owns. ReadArguments calls apply at depth 0. ReadFile is called
 * by apply itself for --config and passes the depth on, so nested files go through the same
 * callback. Fail writes the message and returns false, and every path passes that false up;
 * ReadFile also puts its file and line in front of the message.
 */
#include "server/common/Flags.h"

#include <fstream>
#include <sstream>

namespace serverflags {

bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* value) {
  // More than 20 digits is refused outright. Checking v against max after each digit stops as soon
  // as the number is too big; for example, "3601" with max 3600 fails at its last digit.
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > max) return false;
  }
  *value = v;
  return true;
}

FlagReader::FlagReader(std::vector<std::string> valueless, Apply apply, std::string* error)
    : valueless_(std::move(valueless)), apply_(std::move(apply)), error_(*error) {}

bool FlagReader::TakesValue(const std::string& name) const {
  for (const std::string& v : valueless_)
    if (v == name) return false;
  return true;
}

bool FlagReader::ReadArguments(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Every argument must be a flag, so a positional argument ends the parse with an error.
    if (arg.compare(0, 2, "--") != 0) return Fail("unexpected argument " + arg);
    std::string name = arg.substr(2);
    std::string inlineValue;
    const std::string* value = nullptr;
    // --name=value splits at the first '=', so the value may itself contain '='. --name= gives an
    // empty value, not null.
    const size_t eq = name.find('=');
    if (eq != std::string::npos) {
      inlineValue = name.substr(eq + 1);
      name.resize(eq);
      value = &inlineValue;
    }
    std::string next;
    // The next argument is taken only when there is no inline value and the flag is not declared
    // valueless. It is taken whatever it looks like, even if it starts with --.
    if (value == nullptr && TakesValue(name) && i + 1 < argc) {
      next = argv[++i];
      value = &next;
    }
    if (!apply_(name, value, 0)) return false;
  }
  return true;
}

bool FlagReader::ReadFile(const std::string& path, int depth) {
  if (depth > 4) return Fail("--config nested too deeply");
  std::ifstream in(path);
  if (!in) return Fail("cannot read config file " + path);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // A trailing CR is dropped so that files with Windows line ends read the same.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream fields(line);
    std::string name, value, extra;
    if (!(fields >> name) || name[0] == '#') continue;
    const bool hasValue = static_cast<bool>(fields >> value);
    // A third word is allowed only as the start of a comment, so "pid-file /run/x # note" is
    // accepted, but a value cannot contain blanks.
    if (fields >> extra && extra[0] != '#')
      return Fail(path + ":" + std::to_string(number) + ": one flag and one value per line");
    if (!apply_(name, hasValue ? &value : nullptr, depth)) {
      // apply's message, which a nested file may already have prefixed, gets this file and line in
      // front. A nested error therefore reads "outer:3: inner:7: ...".
      error_ = path + ":" + std::to_string(number) + ": " + error_;
      return false;
    }
  }
  return true;
}

bool FlagReader::Number(const std::string& name, const std::string& value, uint64_t min, uint64_t max,
                        uint64_t* out) {
  // ParseUnsigned enforces max and min is checked afterwards; both failures give the same message.
  if (!ParseUnsigned(value, max, out) || *out < min)
    return Fail("--" + name + " wants a number from " + std::to_string(min) + " to " + std::to_string(max));
  return true;
}

bool FlagReader::Fail(const std::string& message) {
  error_ = message;
  return false;
}

}  // namespace serverflags
