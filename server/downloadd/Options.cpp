#include "server/downloadd/Options.h"

#include <fstream>
#include <sstream>

const char* const kUsage =
    "Usage: z3k-downloadd --releases DIR [options]\n"
    "Serves Z3K patch files over the download protocol (TCP).\n"
    "\n"
    "  --releases DIR          release directory with manifest.txt (FROM TO FILE per line)\n"
    "  --listen ADDRESS        IPv4 address to listen on (default 0.0.0.0)\n"
    "  --port N                TCP port (default 11678; 0 picks a free one)\n"
    "  --max-connections N     connections served at once; more are refused as\n"
    "                          \"server full\" (default 4096)\n"
    "  --other-server HOST:PORT  a server named in refusals (repeatable, in order)\n"
    "  --idle-timeout SECONDS  close a connection without progress (default 120)\n"
    "  --min-rate BYTES        close a download slower than this many bytes per\n"
    "                          second over a rate window (default 1024; 0: off)\n"
    "  --rate-window SECONDS   length of a rate window (default 30)\n"
    "  --backlog N             listen backlog (default 1024)\n"
    "  --quiet                 log no line per connection\n"
    "  --config FILE           read flags from FILE, one per line without the\n"
    "                          dashes (\"port 11678\"); later flags override\n"
    "  --help                  this text\n"
    "\n"
    "Signals: SIGTERM or SIGINT stop the server; SIGHUP reloads the manifest.\n";

namespace {

bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* value) {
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

bool ParseServer(const std::string& text, download::RefusalEntry* entry) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  uint64_t port = 0;
  if (!ParseUnsigned(text.substr(colon + 1), 65535, &port) || port == 0) return false;
  entry->host = text.substr(0, colon);
  entry->port = static_cast<uint16_t>(port);
  return entry->host.size() <= download::kMaxHostLength;
}

class Parser {
 public:
  Parser(ServerOptions* options, std::string* error) : o_(*options), error_(*error) {}

  // One flag (without dashes) and its value; false on an error.
  bool Apply(const std::string& name, const std::string* value, int depth);
  bool ApplyFile(const std::string& path, int depth);
  bool help = false;

 private:
  bool Fail(const std::string& message) {
    error_ = message;
    return false;
  }
  bool Number(const std::string& name, const std::string& value, uint64_t min, uint64_t max, uint64_t* out) {
    if (!ParseUnsigned(value, max, out) || *out < min)
      return Fail("--" + name + " wants a number from " + std::to_string(min) + " to " + std::to_string(max));
    return true;
  }

  ServerOptions& o_;
  std::string& error_;
};

bool Parser::Apply(const std::string& name, const std::string* value, int depth) {
  if (name == "help") {
    help = true;
    return true;
  }
  if (name == "quiet") {
    o_.quiet = true;
    return true;
  }
  static const char* const withValue[] = {"releases",    "listen",       "port",        "max-connections", "backlog",
                                          "idle-timeout", "min-rate",    "rate-window", "other-server",    "config"};
  bool known = false;
  for (const char* n : withValue) known = known || name == n;
  if (!known) return Fail("unknown flag --" + name);
  if (value == nullptr) return Fail("--" + name + " wants a value");
  const std::string& v = *value;
  uint64_t n = 0;
  if (name == "releases") {
    if (v.empty()) return Fail("--releases wants a directory");
    o_.releases = v;
  } else if (name == "listen") {
    o_.listen = v;
  } else if (name == "port") {
    if (!Number(name, v, 0, 65535, &n)) return false;
    o_.port = static_cast<uint16_t>(n);
  } else if (name == "max-connections") {
    if (!Number(name, v, 1, 1000000, &n)) return false;
    o_.maxConnections = static_cast<int>(n);
  } else if (name == "backlog") {
    if (!Number(name, v, 1, 65535, &n)) return false;
    o_.backlog = static_cast<int>(n);
  } else if (name == "idle-timeout") {
    if (!Number(name, v, 1, 86400, &n)) return false;
    o_.idleTimeoutMs = static_cast<uint32_t>(n * 1000);
  } else if (name == "min-rate") {
    if (!Number(name, v, 0, 1u << 30, &n)) return false;
    o_.minRate = static_cast<uint32_t>(n);
  } else if (name == "rate-window") {
    if (!Number(name, v, 1, 3600, &n)) return false;
    o_.rateWindowMs = static_cast<uint32_t>(n * 1000);
  } else if (name == "other-server") {
    download::RefusalEntry e;
    if (!ParseServer(v, &e)) return Fail("--other-server wants HOST:PORT (host up to 99 characters)");
    o_.otherServers.push_back(e);
    // Every refusal carries the list; it must fit what a client accepts.
    if (download::EncodeRefusal(download::Refusal{0, o_.otherServers}).size() > download::kMaxReplySize)
      return Fail("--other-server: too many servers for one refusal");
  } else if (name == "config") {
    return ApplyFile(v, depth + 1);
  }
  return true;
}

bool Parser::ApplyFile(const std::string& path, int depth) {
  if (depth > 4) return Fail("--config nested too deeply");
  std::ifstream in(path);
  if (!in) return Fail("cannot read config file " + path);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream fields(line);
    std::string name, value, extra;
    if (!(fields >> name) || name[0] == '#') continue;
    const bool hasValue = static_cast<bool>(fields >> value);
    if (fields >> extra) return Fail(path + ":" + std::to_string(number) + ": one flag and one value per line");
    if (!Apply(name, hasValue ? &value : nullptr, depth)) {
      error_ = path + ":" + std::to_string(number) + ": " + error_;
      return false;
    }
  }
  return true;
}

}  // namespace

OptionsResult ParseOptions(int argc, const char* const* argv, ServerOptions* options, std::string* error) {
  Parser parser(options, error);
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.compare(0, 2, "--") != 0) {
      *error = "unexpected argument " + arg;
      return OptionsResult::Error;
    }
    std::string name = arg.substr(2);
    std::string inlineValue;
    const std::string* value = nullptr;
    const size_t eq = name.find('=');
    if (eq != std::string::npos) {
      inlineValue = name.substr(eq + 1);
      name.resize(eq);
      value = &inlineValue;
    }
    std::string next;
    if (value == nullptr && name != "help" && name != "quiet" && i + 1 < argc) {
      next = argv[++i];
      value = &next;
    }
    if (!parser.Apply(name, value, 0)) return OptionsResult::Error;
  }
  if (parser.help) return OptionsResult::Help;
  if (options->releases.empty()) {
    *error = "--releases DIR is required";
    return OptionsResult::Error;
  }
  return OptionsResult::Run;
}
