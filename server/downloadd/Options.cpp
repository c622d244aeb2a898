/*
 * Holds the usage text and turns command-line flags into a ServerOptions. ParseOptions gives
 * serverflags::ReadServerFlags three things: the one flag that takes no value, the flags that take
 * one, and a callback. The callback hands each flag to ApplyFlag, which checks the value and sets
 * the matching field, or stops the parse through flags.Fail or flags.Number. ParseOptions demands
 * --releases only when the shared reader returns kRun, so any other result passes through
 * unchanged.
 */
#include "server/downloadd/Options.h"

#include "server/common/Flags.h"

const char* const kUsage =
    "Usage: z3k-downloadd --releases DIR [options]\n"
    "Serves Z3K patch files over the download protocol (TCP).\n"
    "\n"
    "  --releases DIR          release directory with manifest.txt (FROM TO FILE per line)\n"
    "  --listen ADDRESS        IPv4 address to listen on (default 0.0.0.0)\n"
    "  --port N                TCP port (default 11678; 0 picks a free one)\n"
    "  --max-connections N     connections served at once; more are refused as\n"
    "                          \"server full\" (default 4096)\n"
    "  --max-per-address N     connections from one client address at once; more\n"
    "                          are refused as \"server full\" (default 8; raise it\n"
    "                          for many players behind one address or proxy)\n"
    "  --other-server HOST:PORT  a server named in refusals (repeatable, in order)\n"
    "  --request-timeout SECONDS  time from the ready byte to the client's resume\n"
    "                          offset, whatever it sends meanwhile (default 10)\n"
    "  --idle-timeout SECONDS  close a connection that has no file byte delivered\n"
    "                          for this long (default 120)\n"
    "  --min-rate BYTES        close a download slower than this many bytes per\n"
    "                          second over a rate window (default 1024; 0: off)\n"
    "  --rate-window SECONDS   length of a rate window (default 30)\n"
    "  --backlog N             listen backlog (default 1024)\n"
    "  --quiet                 log no line per connection\n"
    "  --log-format FORMAT     keyvalue (default) or json: one line per event\n"
    "  --metrics-file FILE     write Prometheus metrics to FILE (for\n"
    "                          node_exporter's textfile collector)\n"
    "  --metrics-interval SECONDS  how often (default 5)\n"
    "  --drain-timeout SECONDS  at SIGTERM, how long running downloads may go on\n"
    "                          while nothing new is accepted (default 60; 0: none)\n"
    "  --pid-file FILE         write the process id to FILE once listening\n"
    "                          (removed at exit)\n"
    "  --require-signed KEY_LIST  serve only a release whose patches are signed by\n"
    "                          a key of KEY_LIST (a public key file or a\n"
    "                          PatchKeys.Txt): library patches by their signature\n"
    "                          block (and a body matching its hash), executable\n"
    "                          patches (name ending in e) by their trailer;\n"
    "                          version files are not checked. Refuses to start\n"
    "                          (exit 2) or to reload (keeps the old release) on\n"
    "                          anything else; KEY_LIST is read again at a reload\n"
    "  --config FILE           read flags from FILE, one per line without the\n"
    "                          dashes (\"port 11678\"); later flags override\n"
    "  --help                  this text\n"
    "\n"
    "Signals: SIGTERM or SIGINT stop accepting and let running downloads finish\n"
    "(up to --drain-timeout), then the server exits; a second one ends it at\n"
    "once. SIGHUP reloads the manifest. The listening socket is shared\n"
    "(SO_REUSEPORT): a new instance can start on the port while the old one\n"
    "drains. Under systemd the socket may come from the service manager\n"
    "(socket activation).\n"
    "Exit status: 0 after a stop; 1 when it cannot listen; 2 on a usage or\n"
    "configuration error, or a release directory it refuses.\n";

namespace {

// Splits HOST:PORT at the last colon, so "h:11678" gives host "h" and port 11678. A missing colon,
// an empty host (":11678"), or a port of 0 or above 65535 gives false. The host length is checked
// last, after entry is already filled, so the caller may use entry only on true.
bool ParseServer(const std::string& text, download::RefusalEntry* entry) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  uint64_t port = 0;
  if (!serverflags::ParseUnsigned(text.substr(colon + 1), 65535, &port) || port == 0) return false;
  entry->host = text.substr(0, colon);
  entry->port = static_cast<uint16_t>(port);
  return entry->host.size() <= download::kMaxHostLength;
}

// One of z3k-downloadd's own flags and its value; false after flags.Fail.
bool ApplyFlag(serverflags::FlagReader& flags, ServerOptions& o, const std::string& name, const std::string* value) {
  // quiet is the one name handed to the reader as taking no value, so it is handled before *value
  // is read.
  if (name == "quiet") {
    o.quiet = true;
    return true;
  }
  const std::string& v = *value;
  uint64_t n = 0;
  // An empty --releases is refused here because ParseOptions treats an empty releases as the flag
  // never given.
  if (name == "releases") {
    if (v.empty()) return flags.Fail("--releases wants a directory");
    o.releases = v;
  } else if (name == "listen") {
    o.listen = v;
  } else if (name == "port") {
    // Unlike the other counts, 0 is allowed here; it stands for any free port.
    if (!flags.Number(name, v, 0, 65535, &n)) return false;
    o.port = static_cast<uint16_t>(n);
  } else if (name == "max-connections") {
    if (!flags.Number(name, v, 1, 1000000, &n)) return false;
    o.maxConnections = static_cast<int>(n);
  } else if (name == "max-per-address") {
    if (!flags.Number(name, v, 1, 1000000, &n)) return false;
    o.maxPerAddress = static_cast<int>(n);
  } else if (name == "request-timeout") {
    if (!flags.Number(name, v, 1, 3600, &n)) return false;
    // Seconds become milliseconds, so 10 gives 10000. The bound of 3600 keeps the product far
    // inside uint32_t.
    o.requestTimeoutMs = static_cast<uint32_t>(n * 1000);
  } else if (name == "backlog") {
    if (!flags.Number(name, v, 1, 65535, &n)) return false;
    o.backlog = static_cast<int>(n);
  } else if (name == "idle-timeout") {
    if (!flags.Number(name, v, 1, 86400, &n)) return false;
    // At the bound of 86400 the product is 86,400,000 ms, which still fits uint32_t.
    o.idleTimeoutMs = static_cast<uint32_t>(n * 1000);
  } else if (name == "min-rate") {
    // 0 is accepted and switches the rate check off; the top bound is 1<<30 bytes per second.
    if (!flags.Number(name, v, 0, 1u << 30, &n)) return false;
    o.minRate = static_cast<uint32_t>(n);
  } else if (name == "rate-window") {
    if (!flags.Number(name, v, 1, 3600, &n)) return false;
    o.rateWindowMs = static_cast<uint32_t>(n * 1000);
  } else if (name == "other-server") {
    download::RefusalEntry e;
    if (!ParseServer(v, &e)) return flags.Fail("--other-server wants HOST:PORT (host up to 99 characters)");
    // Each --other-server appends, keeping command-line order. After every append the whole list
    // is encoded into a refusal and measured, so the error names the flag that first makes it too
    // long.
    o.otherServers.push_back(e);
    // Every refusal carries the list; it must fit what a client accepts.
    if (download::EncodeRefusal(download::Refusal{0, o.otherServers}).size() > download::kMaxReplySize)
      return flags.Fail("--other-server: too many servers for one refusal");
  } else if (name == "require-signed") {
    // An empty key list path is refused at once; the file itself is not read here.
    if (v.empty()) return flags.Fail("--require-signed wants a key list file");
    o.requireSigned = v;
  } else if (name == "drain-timeout") {
    if (!flags.Number(name, v, 0, 86400, &n)) return false;
    // 0 is allowed and gives running downloads no time at a stop.
    o.drainTimeoutMs = static_cast<uint32_t>(n * 1000);
  }
  // A name with no branch above leaves the options unchanged and still succeeds.
  return true;
}

}  // namespace

OptionsResult ParseOptions(int argc, const char* const* argv, ServerOptions* options, std::string* error) {
  // The first list holds the flag without a value and the second those with one. Each name in the
  // second list has a branch in ApplyFlag that reads *value.
  const OptionsResult result = serverflags::ReadServerFlags(
      argc, argv, {"quiet"},
      {"releases", "listen", "port", "max-connections", "max-per-address", "backlog", "request-timeout",
       "idle-timeout", "min-rate", "rate-window", "other-server", "require-signed", "drain-timeout"},
      options,
      [options](serverflags::FlagReader& flags, const std::string& name, const std::string* value) {
        // The lambda captures the same options pointer the reader fills, so ApplyFlag writes
        // straight into the caller's ServerOptions.
        return ApplyFlag(flags, *options, name, value);
      },
      error);
  if (result != OptionsResult::kRun) return result;
  // --releases has no default. It is checked only after the reader has applied every flag, so a
  // later flag can still supply it.
  if (options->releases.empty()) {
    *error = "--releases DIR is required";
    return OptionsResult::kError;
  }
  return OptionsResult::kRun;
}
