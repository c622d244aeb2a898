// z3k-patchd: the patch server. One thread runs an event loop over one UDP
// socket: batches of datagrams in, PatchServer's answers out, resends when
// due; signals stop it or reload its configuration.
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "server/patchd/Options.h"
#include "server/patchd/PatchServer.h"
#include "server/patchd/ServerIo.h"

namespace {

constexpr int kBatch = 64;
// Lines for refused requests per second; beyond it they are counted and
// summed up once a second, so that a flood cannot fill the disk.
constexpr uint32_t kRefusedLinesPerSecond = 100;

ServerLimits LimitsOf(const PatchdOptions& o) {
  ServerLimits l;
  l.rate = o.rate;
  l.burst = o.burst;
  l.maxSources = o.maxSources;
  l.maxPeers = o.maxPeers;
  return l;
}

// One line per version request on standard error, fully buffered and
// flushed whenever the loop is about to wait.
class RequestLog {
 public:
  RequestLog() { std::setvbuf(stderr, buffer_, _IOFBF, sizeof buffer_); }

  void Note(const char* format, const std::string& detail) {
    std::fprintf(stderr, "%s z3k-patchd: ", Stamp());
    std::fprintf(stderr, format, detail.c_str());
    std::fputc('\n', stderr);
  }

  void Request(const platform::Ipv4Address& from, Handled handled, const PatchdOptions& o, size_t bytes) {
    char address[32];
    Format(from, address);
    switch (handled) {
      case Handled::kAnswered:
        std::fprintf(stderr, "%s %s version request: answered version %u, %u download servers, %u bytes\n", Stamp(),
                     address, o.reply.version, static_cast<unsigned>(o.reply.servers.size()),
                     static_cast<unsigned>(bytes));
        break;
      case Handled::kDuplicate:
        std::fprintf(stderr, "%s %s version request: resent, acknowledged again\n", Stamp(), address);
        break;
      case Handled::kOverBudget:
        if (refusedLines_ < kRefusedLinesPerSecond) {
          ++refusedLines_;
          std::fprintf(stderr, "%s %s version request: refused, reply budget of this address spent\n", Stamp(),
                       address);
        } else {
          ++refusedQuiet_;
        }
        break;
      default:
        break;
    }
  }

  void Flush() { std::fflush(stderr); }

 private:
  static void Format(const platform::Ipv4Address& a, char* out) {
    std::snprintf(out, 32, "%u.%u.%u.%u:%u", (a.host >> 24) & 0xFFu, (a.host >> 16) & 0xFFu, (a.host >> 8) & 0xFFu,
                  a.host & 0xFFu, static_cast<unsigned>(a.port));
  }

  // The UTC time of the line, formatted once per second.
  const char* Stamp() {
    const std::time_t now = std::time(nullptr);
    if (now != stampSecond_) {
      if (refusedQuiet_ > 0) {
        std::fprintf(stderr, "%s z3k-patchd: %llu more version requests refused (reply budgets spent)\n", stamp_,
                     static_cast<unsigned long long>(refusedQuiet_));
        refusedQuiet_ = 0;
      }
      refusedLines_ = 0;
      stampSecond_ = now;
      // One thread: the shared result of gmtime is safe here.
      std::strftime(stamp_, sizeof stamp_, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
    }
    return stamp_;
  }

  char buffer_[1 << 16];
  char stamp_[32] = "";
  std::time_t stampSecond_ = -1;
  uint32_t refusedLines_ = 0;
  uint64_t refusedQuiet_ = 0;
};

bool WritePortFile(const std::string& path, uint16_t port) {
  const std::string temporary = path + ".tmp";
  FILE* f = std::fopen(temporary.c_str(), "w");
  if (f == nullptr) return false;
  std::fprintf(f, "%u\n", static_cast<unsigned>(port));
  if (std::fclose(f) != 0) return false;
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

std::string Describe(const PatchdOptions& o) {
  std::string text = "version " + std::to_string(o.reply.version) + ", download servers:";
  if (o.reply.servers.empty()) text += " none";
  for (const DownloadServerAddress& s : o.reply.servers) text += " " + s.host + ":" + std::to_string(s.port);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  PatchdOptions options;
  std::string error;
  switch (ParsePatchdOptions(argc, argv, &options, &error)) {
    case OptionsResult::Help:
      std::fputs(kPatchdUsage, stdout);
      return 0;
    case OptionsResult::Error:
      std::fprintf(stderr, "z3k-patchd: %s\n(z3k-patchd --help lists the flags)\n", error.c_str());
      return 2;
    case OptionsResult::Run:
      break;
  }

  InstallServerSignals();
  ServerSocket socket;
  if (!socket.Open(options.listenHost, options.port, &error)) {
    std::fprintf(stderr, "z3k-patchd: cannot listen on %s: %s\n",
                 platform::Ipv4Address{options.listenHost, options.port}.ToString().c_str(), error.c_str());
    return 1;
  }
  if (!options.portFile.empty() && !WritePortFile(options.portFile, socket.LocalAddress().port)) {
    std::fprintf(stderr, "z3k-patchd: cannot write %s\n", options.portFile.c_str());
    return 1;
  }

  RequestLog log;
  log.Note("listening on %s", socket.LocalAddress().ToString());
  log.Note("serving %s", Describe(options));
  log.Flush();

  PatchServer server(LimitsOf(options));
  server.SetReply(options.reply);
  std::vector<ReceivedDatagram> slots(kBatch);
  std::vector<OutgoingDatagram> out;
  out.reserve(4 * kBatch);

  while (!StopRequested()) {
    if (TakeReloadRequest()) {
      PatchdOptions fresh;
      if (ParsePatchdOptions(argc, argv, &fresh, &error) != OptionsResult::Run) {
        log.Note("configuration not reloaded: %s", error);
      } else {
        if (fresh.listenHost != options.listenHost || fresh.port != options.port)
          log.Note("%s", "a new listen address or port takes a restart; still listening where it was");
        fresh.listenHost = options.listenHost;
        fresh.port = options.port;
        options = fresh;
        server.SetReply(options.reply);
        server.SetLimits(LimitsOf(options));
        log.Note("configuration reloaded: %s", Describe(options));
      }
    }
    const int n = socket.Receive(slots.data(), kBatch);
    const uint32_t now = platform::NowMs();
    for (int i = 0; i < n; ++i) {
      const Handled h = server.Handle(slots[i].from, slots[i].data, slots[i].length, now, &out);
      if (h == Handled::kAnswered || h == Handled::kDuplicate || h == Handled::kOverBudget)
        log.Request(slots[i].from, h, options, server.ReplyDatagramLength());
    }
    server.Tick(now, &out);
    if (!out.empty()) {
      socket.Send(out);
      out.clear();
    }
    if (n < kBatch) {
      log.Flush();
      socket.Wait(server.NextTickIn(platform::NowMs()));
    } else {
      socket.Wait(0);  // lets a pending signal in while busy
    }
  }
  const ServerCounters& c = server.Counters();
  log.Note("stopping: %s", std::to_string(c.answered) + " answered, " + std::to_string(c.duplicates) +
                               " resent requests, " + std::to_string(c.overBudget) + " refused, " +
                               std::to_string(c.resent) + " replies resent, " + std::to_string(c.givenUp) +
                               " never acknowledged");
  log.Flush();
  return 0;
}
