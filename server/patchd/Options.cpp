#include "server/patchd/Options.h"

#include <fstream>
#include <sstream>

#include "net/DatagramHeader.h"
#include "platform/Udp.h"

const char* const kPatchdUsage =
    "Usage: z3k-patchd --version N [options]\n"
    "The Z3K patch server: answers the patcher's version request (UDP) with the\n"
    "current version and the download servers.\n"
    "\n"
    "  --version N             the current version announced (0 to 4294967295)\n"
    "  --download HOST:PORT    a download server in the reply (repeatable, in\n"
    "                          order; the reply must fit one 1024-byte datagram)\n"
    "  --listen ADDRESS        IPv4 address to listen on (default 0.0.0.0)\n"
    "  --port N                UDP port (default 11677; 0 picks a free one)\n"
    "  --rate BYTES            reply bytes per second that one source address\n"
    "                          may be sent, resends included (default 32768)\n"
    "  --burst BYTES           reply bytes one source address may be sent at\n"
    "                          once (default 65536; at least one reply)\n"
    "  --max-sources N         source addresses with a reply budget held at\n"
    "                          once; requests from further ones are refused\n"
    "                          (default 65536)\n"
    "  --max-peers N           clients whose reply is resent until acknowledged,\n"
    "                          held at once; others get their reply once\n"
    "                          (default 65536)\n"
    "  --port-file FILE        write the bound port to FILE once listening\n"
    "  --config FILE           read flags from FILE, one per line without the\n"
    "                          dashes (\"version 57\"); later flags override,\n"
    "                          download servers add up\n"
    "  --help                  this text\n"
    "\n"
    "Signals: SIGTERM or SIGINT stop the server; SIGHUP reads the command line\n"
    "and its config files again (a new address or port needs a restart).\n"
    "One line per version request goes to standard error.\n";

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

bool ParseServer(const std::string& text, DownloadServerAddress* entry) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon > kMaxDownloadHostLength) return false;
  uint64_t port = 0;
  if (!ParseUnsigned(text.substr(colon + 1), 65535, &port) || port == 0) return false;
  entry->host = text.substr(0, colon);
  entry->port = static_cast<uint16_t>(port);
  for (char c : entry->host)
    if (static_cast<unsigned char>(c) <= ' ') return false;
  return true;
}

class Parser {
 public:
  Parser(PatchdOptions* options, std::string* error) : o_(*options), error_(*error) {}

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

  PatchdOptions& o_;
  std::string& error_;
};

bool Parser::Apply(const std::string& name, const std::string* value, int depth) {
  if (name == "help") {
    help = true;
    return true;
  }
  static const char* const withValue[] = {"version", "download",    "listen",    "port",      "rate",
                                          "burst",   "max-sources", "max-peers", "port-file", "config"};
  bool known = false;
  for (const char* n : withValue) known = known || name == n;
  if (!known) return Fail("unknown flag --" + name);
  if (value == nullptr) return Fail("--" + name + " wants a value");
  const std::string& v = *value;
  uint64_t n = 0;
  if (name == "version") {
    if (!Number(name, v, 0, 0xFFFFFFFFu, &n)) return false;
    o_.reply.version = static_cast<uint32_t>(n);
    o_.versionSet = true;
  } else if (name == "download") {
    DownloadServerAddress e;
    if (!ParseServer(v, &e))
      return Fail("--download wants HOST:PORT (host up to " + std::to_string(kMaxDownloadHostLength) +
                  " characters, port 1 to 65535)");
    o_.reply.servers.push_back(e);
  } else if (name == "listen") {
    if (!platform::ParseIpv4(v.c_str(), &o_.listenHost)) return Fail("--listen wants an IPv4 address");
  } else if (name == "port") {
    if (!Number(name, v, 0, 65535, &n)) return false;
    o_.port = static_cast<uint16_t>(n);
  } else if (name == "rate") {
    if (!Number(name, v, 1, 0xFFFFFFFFu, &n)) return false;
    o_.rate = static_cast<uint32_t>(n);
  } else if (name == "burst") {
    if (!Number(name, v, 1, 0xFFFFFFFFu, &n)) return false;
    o_.burst = static_cast<uint32_t>(n);
  } else if (name == "max-sources") {
    if (!Number(name, v, 1, 16u << 20, &n)) return false;
    o_.maxSources = static_cast<uint32_t>(n);
  } else if (name == "max-peers") {
    if (!Number(name, v, 1, 16u << 20, &n)) return false;
    o_.maxPeers = static_cast<uint32_t>(n);
  } else if (name == "port-file") {
    o_.portFile = v;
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
    if (fields >> extra && extra[0] != '#')
      return Fail(path + ":" + std::to_string(number) + ": one flag and one value per line");
    if (!Apply(name, hasValue ? &value : nullptr, depth)) {
      error_ = path + ":" + std::to_string(number) + ": " + error_;
      return false;
    }
  }
  return true;
}

}  // namespace

uint32_t ReplyDatagramSize(const PatchdOptions& options) {
  return static_cast<uint32_t>(datagram::kHeaderSize + 4 + VersionReplyPayloadSize(options.reply));
}

OptionsResult ParsePatchdOptions(int argc, const char* const* argv, PatchdOptions* options, std::string* error) {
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
    if (value == nullptr && name != "help" && i + 1 < argc) {
      next = argv[++i];
      value = &next;
    }
    if (!parser.Apply(name, value, 0)) return OptionsResult::Error;
  }
  if (parser.help) return OptionsResult::Help;
  if (!options->versionSet) {
    *error = "--version N is required";
    return OptionsResult::Error;
  }
  // One datagram: a reply is never split into fragments, which bounds what
  // one request can make the server send.
  if (options->reply.servers.size() > 0xFFFF || ReplyDatagramSize(*options) > datagram::kMaxDatagram) {
    *error = "the download servers make the reply larger than one " + std::to_string(datagram::kMaxDatagram) +
             "-byte datagram";
    return OptionsResult::Error;
  }
  if (options->burst < ReplyDatagramSize(*options)) {
    *error = "--burst must allow one reply (" + std::to_string(ReplyDatagramSize(*options)) + " bytes)";
    return OptionsResult::Error;
  }
  return OptionsResult::Run;
}
