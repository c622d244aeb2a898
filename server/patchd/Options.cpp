/*
 * Parses z3k-patchd's command line and config files into PatchdOptions, checks the result as a
 * whole, and sizes the reply and its warning. ParsePatchdOptions hands each of the server's own
 * flags to ApplyFlag through the shared flag reader, and ParseServer splits each download server
 * entry. Once every flag is read, it checks the set as a whole: a version was given, the reply
 * fits one datagram, not every weight is 0, the burst and global rate each allow one reply, and,
 * with --releases, the release directory agrees. Main calls it at start and again on every SIGHUP
 * with a fresh PatchdOptions, so a failed reload leaves the running options untouched.
 */
#include "server/patchd/Options.h"

#include "server/common/Flags.h"

#include "net/DatagramHeader.h"
#include "platform/Udp.h"
#include "release/ReleaseCheck.h"

// Printed for --help. The defaults it states for rate, burst, max-sources, max-peers, global-rate
// and log-rate match the initialisers in PatchdOptions, so changing one means changing both.
const char* const kPatchdUsage =
    "Usage: z3k-patchd --version N [options]\n"
    "The Z3K patch server: answers the patcher's version request (UDP) with the\n"
    "current version and the download servers.\n"
    "\n"
    "  --version N             the current version announced (0 to 4294967295)\n"
    "  --download HOST:PORT[@WEIGHT]\n"
    "                          a download server in the reply (repeatable; the\n"
    "                          reply must fit one 1024-byte datagram). Replies\n"
    "                          take turns at which server comes first, WEIGHT\n"
    "                          turns each (default 1, 0 to 1000; 0: never first)\n"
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
    "  --global-rate BYTES     reply bytes per second to all sources together,\n"
    "                          resends included (default 1048576; at least one\n"
    "                          reply)\n"
    "  --log-rate LINES        request-log lines per second, all sources\n"
    "                          together; further events are counted and summed\n"
    "                          up once a second (default 20)\n"
    "  --threads N             server threads, each with a socket of its own on\n"
    "                          the port (SO_REUSEPORT; default one per core)\n"
    "  --log-format FORMAT     keyvalue (default) or json: one line per event\n"
    "  --metrics-file FILE     write Prometheus metrics to FILE (for\n"
    "                          node_exporter's textfile collector)\n"
    "  --metrics-interval SECONDS  how often (default 5)\n"
    "  --port-file FILE        write the bound port to FILE once listening\n"
    "  --pid-file FILE         write the process id to FILE once listening\n"
    "                          (removed at exit)\n"
    "  --releases DIR          the release directory that z3k-downloadd serves:\n"
    "                          refuse to announce a version its manifest does\n"
    "                          not lead to, or a release it would refuse\n"
    "  --config FILE           read flags from FILE, one per line without the\n"
    "                          dashes (\"version 57\"); later flags override,\n"
    "                          download servers add up\n"
    "  --help                  this text\n"
    "\n"
    "Signals: SIGTERM or SIGINT stop the server; SIGHUP reads the command line\n"
    "and its config files again (a new address, port, thread count, log\n"
    "format or pid file needs a restart).\n"
    "A line per version request goes to standard error; repeats from one\n"
    "source are summed up, and --log-rate caps the lines.\n";

namespace {

// Takes text by value so the weight can be cut off in place. Example: "dl1.example:11678@2" gives
// weight 2, host "dl1.example" and port 11678. On false, *weight and entry may already be partly
// written, and the caller discards them.
bool ParseServer(std::string text, DownloadServerAddress* entry, uint32_t* weight) {
  *weight = 1;
  // The last '@' is taken, so the weight is whatever follows it; without one the weight stays 1.
  const size_t at = text.rfind('@');
  if (at != std::string::npos) {
    uint64_t w = 0;
    if (!serverflags::ParseUnsigned(text.substr(at + 1), kMaxDownloadWeight, &w)) return false;
    *weight = static_cast<uint32_t>(w);
    text.resize(at);
  }
  // The first ':' splits host from port, so "a:b:1" leaves "b:1" as the port text, which fails to
  // parse. A colon at position 0 means an empty host, and a later colon than
  // kMaxDownloadHostLength means a host that is too long.
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon > kMaxDownloadHostLength) return false;
  uint64_t port = 0;
  // Port 0 passes the numeric range but is refused here, so every download server names a real
  // port.
  if (!serverflags::ParseUnsigned(text.substr(colon + 1), 65535, &port) || port == 0) return false;
  entry->host = text.substr(0, colon);
  entry->port = static_cast<uint16_t>(port);
  // Space and every control byte are refused in the host; bytes above 127 are let through.
  for (char c : entry->host)
    if (static_cast<unsigned char>(c) <= ' ') return false;
  return true;
}

// One of z3k-patchd's own flags and its value; false after flags.Fail.
bool ApplyFlag(serverflags::FlagReader& flags, PatchdOptions& o, const std::string& name, const std::string* value) {
  const std::string& v = *value;
  uint64_t n = 0;
  // Numeric flags are bounded by flags.Number, which fails the parse itself, hence the bare return
  // false. The version takes the full 32-bit range.
  if (name == "version") {
    if (!flags.Number(name, v, 0, 0xFFFFFFFFu, &n)) return false;
    o.reply.version = static_cast<uint32_t>(n);
    // A separate flag is needed because 0 is a valid version, so the value alone cannot show
    // whether --version was given.
    o.versionSet = true;
  } else if (name == "download") {
    DownloadServerAddress e;
    uint32_t weight = 1;
    if (!ParseServer(v, &e, &weight))
      return flags.Fail("--download wants HOST:PORT or HOST:PORT@WEIGHT (host up to " +
                  std::to_string(kMaxDownloadHostLength) + " characters, port 1 to 65535, weight 0 to " +
                  std::to_string(kMaxDownloadWeight) + ")");
    // Servers and weights are pushed together so index i of one always matches index i of the
    // other. A repeated --download adds an entry rather than replacing one, and this holds across
    // config files too.
    o.reply.servers.push_back(e);
    o.weights.push_back(weight);
  } else if (name == "listen") {
    if (!platform::ParseIpv4(v.c_str(), &o.listenHost)) return flags.Fail("--listen wants an IPv4 address");
  } else if (name == "port") {
    if (!flags.Number(name, v, 0, 65535, &n)) return false;
    o.port = static_cast<uint16_t>(n);
  } else if (name == "rate") {
    if (!flags.Number(name, v, 1, 0xFFFFFFFFu, &n)) return false;
    o.rate = static_cast<uint32_t>(n);
  } else if (name == "burst") {
    if (!flags.Number(name, v, 1, 0xFFFFFFFFu, &n)) return false;
    o.burst = static_cast<uint32_t>(n);
  } else if (name == "max-sources") {
    // The upper bound is 16u << 20, that is 16777216 sources (the same bound applies to max-peers
    // below).
    if (!flags.Number(name, v, 1, 16u << 20, &n)) return false;
    o.maxSources = static_cast<uint32_t>(n);
  } else if (name == "max-peers") {
    if (!flags.Number(name, v, 1, 16u << 20, &n)) return false;
    o.maxPeers = static_cast<uint32_t>(n);
  } else if (name == "global-rate") {
    if (!flags.Number(name, v, 1, 0xFFFFFFFFu, &n)) return false;
    o.globalRate = static_cast<uint32_t>(n);
  } else if (name == "log-rate") {
    if (!flags.Number(name, v, 1, 1000000, &n)) return false;
    o.logRate = static_cast<uint32_t>(n);
  } else if (name == "port-file") {
    o.portFile = v;
  } else if (name == "releases") {
    if (v.empty()) return flags.Fail("--releases wants a directory");
    o.releases = v;
  } else if (name == "threads") {
    // Explicit thread counts start at 1; 0 stays the unset default, which main turns into one
    // thread per core.
    if (!flags.Number(name, v, 1, kMaxServerThreads, &n)) return false;
    o.threads = static_cast<uint32_t>(n);
  }
  return true;
}

}  // namespace

// Does no bounds check: i must be below reply.servers.size().
std::string DownloadServerName(const PatchdOptions& options, size_t i) {
  const DownloadServerAddress& s = options.reply.servers[i];
  return s.host + ":" + std::to_string(s.port);
}

// The size of the whole datagram: the datagram header, the KVX header and the encoded reply
// payload.
uint32_t ReplyDatagramSize(const PatchdOptions& options) {
  return static_cast<uint32_t>(datagram::kHeaderSize + KVXPacket::kHeaderSize + VersionReplyPayloadSize(options.reply));
}

OptionsResult ParsePatchdOptions(int argc, const char* const* argv, PatchdOptions* options, std::string* error) {
  // The list names the flags routed to ApplyFlag. The lambda captures the options pointer, so
  // every flag writes into the same struct the caller passed.
  const OptionsResult result = serverflags::ReadServerFlags(
      argc, argv, {},
      {"version", "download", "listen", "port", "rate", "burst", "max-sources", "max-peers", "global-rate",
       "log-rate", "port-file", "threads", "releases"},
      options,
      [options](serverflags::FlagReader& flags, const std::string& name, const std::string* value) {
        return ApplyFlag(flags, *options, name, value);
      },
      error);
  if (result != OptionsResult::kRun) return result;
  // Checks of the whole set start here; each one stops at the first failure, with *error set and
  // kError returned.
  if (!options->versionSet) {
    *error = "--version N is required";
    return OptionsResult::kError;
  }
  // One datagram: a reply is never split into fragments, which bounds what
  // one request can make the server send.
  if (options->reply.servers.size() > 0xFFFF || ReplyDatagramSize(*options) > datagram::kMaxDatagram) {
    *error = "the download servers make the reply larger than one " + std::to_string(datagram::kMaxDatagram) +
             "-byte datagram";
    return OptionsResult::kError;
  }
  // The weights are summed in 64 bits so even the largest allowed count of servers at weight 1000
  // cannot overflow. With no download servers there is no rotation, so this check is skipped.
  if (!options->reply.servers.empty()) {
    uint64_t total = 0;
    for (uint32_t w : options->weights) total += w;
    if (total == 0) {
      *error = "every download server has weight 0: at least one must come first in replies";
      return OptionsResult::kError;
    }
  }
  // A burst smaller than one reply would leave every source with a budget that can never pay for a
  // reply. The same holds for the global rate below.
  if (options->burst < ReplyDatagramSize(*options)) {
    *error = "--burst must allow one reply (" + std::to_string(ReplyDatagramSize(*options)) + " bytes)";
    return OptionsResult::kError;
  }
  if (options->globalRate < ReplyDatagramSize(*options)) {
    *error = "--global-rate must allow one reply (" + std::to_string(ReplyDatagramSize(*options)) + " bytes)";
    return OptionsResult::kError;
  }
  // The release check runs only when --releases is given. It passes the announced version so the
  // directory is judged against it.
  if (!options->releases.empty()) {
    release::ReleaseCheckOptions check;
    check.announcedKnown = true;
    check.announced = options->reply.version;
    const std::vector<std::string> problems = release::CheckReleaseDirectory(options->releases, check);
    if (!problems.empty()) {
      *error = "--releases: " + problems.front();
      // Only the first problem is quoted. Example: three problems give "--releases: <first> (and 2
      // more problems)".
      if (problems.size() > 1) *error += " (and " + std::to_string(problems.size() - 1) + " more problems)";
      return OptionsResult::kError;
    }
  }
  return OptionsResult::kRun;
}

// Returns empty unless the reply is large, and callers test for empty before logging.
std::string LargeReplyWarning(const PatchdOptions& options) {
  const uint32_t reply = ReplyDatagramSize(options);
  // Counts what one spoofed request sends to the address it names: the reply plus the header-sized
  // acknowledgement of the request.
  const uint32_t drawn = reply + datagram::kHeaderSize;  // the reply and the request's acknowledgement
  if (drawn <= kLargeReplyFactor * kRequestDatagramSize) return std::string();
  // The ratio is rounded to the nearest whole number by adding half the request size first. For
  // instance, were the request 20 bytes, a 215-byte draw would pass the 200-byte threshold and be
  // reported as (215 + 10) / 20 = 11 times.
  const uint32_t times = (drawn + kRequestDatagramSize / 2) / kRequestDatagramSize;
  return "the download servers make the reply " + std::to_string(reply) +
         " bytes; with its acknowledgement a spoofed " + std::to_string(kRequestDatagramSize) +
         "-byte request draws " + std::to_string(times) + " times its size to the address it names (large: over " +
         std::to_string(kLargeReplyFactor) + " times, " + std::to_string(kLargeReplyFactor * kRequestDatagramSize) +
         " bytes). Fewer or shorter download server names make it smaller; --rate, --burst and --global-rate "
         "bound the total.";
}
