// z3k-patchd: the patch server. One thread runs an event loop over one UDP
// socket: batches of datagrams in, PatchServer's answers out, resends when
// due; signals stop it or reload its configuration.
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <sodium.h>

#include "platform/Clock.h"
#include "server/common/PidFile.h"
#include "server/patchd/Options.h"
#include "server/patchd/PatchServer.h"
#include "server/patchd/RequestLog.h"
#include "server/patchd/ServerIo.h"

namespace {

constexpr int kBatch = 64;

ServerLimits LimitsOf(const PatchdOptions& o) {
  ServerLimits l;
  l.rate = o.rate;
  l.burst = o.burst;
  l.maxSources = o.maxSources;
  l.maxPeers = o.maxPeers;
  l.globalRate = o.globalRate;
  return l;
}

// Lines on standard error, each with its UTC time, fully buffered and
// flushed whenever the loop is about to wait.
class ErrorStream {
 public:
  ErrorStream() { std::setvbuf(stderr, buffer_, _IOFBF, sizeof buffer_); }

  void Line(const std::string& text) {
    std::fputs(Stamp(), stderr);
    std::fputc(' ', stderr);
    std::fputs(text.c_str(), stderr);
    std::fputc('\n', stderr);
  }
  void Note(const std::string& text) { Line("z3k-patchd: " + text); }
  void Flush() { std::fflush(stderr); }

 private:
  // Formatted once per second.
  const char* Stamp() {
    const std::time_t now = std::time(nullptr);
    if (now != stampSecond_) {
      stampSecond_ = now;
      // One thread: the shared result of gmtime is safe here.
      std::strftime(stamp_, sizeof stamp_, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
    }
    return stamp_;
  }

  char buffer_[1 << 16];
  char stamp_[32] = "";
  std::time_t stampSecond_ = -1;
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

// What an answered request's log line says about the reply.
std::string Answer(const PatchdOptions& o) {
  return "version " + std::to_string(o.reply.version) + ", " + std::to_string(o.reply.servers.size()) +
         " download servers, " + std::to_string(ReplyDatagramSize(o)) + " bytes";
}

// Every counter, for the line at stop.
std::string Summary(const ServerCounters& c, const LogCounters& l) {
  auto n = [](uint64_t v) { return std::to_string(v); };
  return n(c.answered) + " answered, " + n(c.duplicates) + " resent requests, " + n(c.overBudget) +
         " refused (address budget), " + n(c.overGlobalBudget) + " refused (global budget), " + n(c.ignored) +
         " ignored; replies: " + n(c.acknowledged) + " acknowledged, " + n(c.sentOnce) +
         " sent once (source not proved reachable), " + n(c.resent) + " resent, " + n(c.resendsWithheld) +
         " resends withheld, " + n(c.givenUp) + " unacknowledged after every resend, " + n(c.unrecorded) +
         " without state (peer table full); request log: " + n(l.lines) + " lines, " + n(l.summarised) +
         " events summed up, " + n(l.notWritten) + " over the line cap";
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

  if (sodium_init() < 0) {
    std::fputs("z3k-patchd: libsodium cannot be initialised (no random source)\n", stderr);
    return 1;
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

  if (!options.pidFile.empty() && !WriteOwnPidFile(options.pidFile, &error)) {
    std::fprintf(stderr, "z3k-patchd: cannot write %s: %s\n", options.pidFile.c_str(), error.c_str());
    return 1;
  }

  ErrorStream err;
  err.Note("listening on " + socket.LocalAddress().ToString());
  err.Note("serving " + Describe(options));
  if (!LargeReplyWarning(options).empty()) err.Note(LargeReplyWarning(options));
  err.Flush();

  PatchServer server(LimitsOf(options));
  server.SetReply(options.reply);
  RequestLog log(options.logRate, [&err](const std::string& line) { err.Line(line); });
  log.SetAnswer(Answer(options));
  std::vector<ReceivedDatagram> slots(kBatch);
  std::vector<OutgoingDatagram> out;
  out.reserve(4 * kBatch);

  while (!StopRequested()) {
    if (TakeReloadRequest()) {
      PatchdOptions fresh;
      if (ParsePatchdOptions(argc, argv, &fresh, &error) != OptionsResult::Run) {
        err.Note("configuration not reloaded: " + error);
      } else {
        if (fresh.listenHost != options.listenHost || fresh.port != options.port)
          err.Note("a new listen address or port takes a restart; still listening where it was");
        fresh.listenHost = options.listenHost;
        fresh.port = options.port;
        fresh.pidFile = options.pidFile;
        options = fresh;
        server.SetReply(options.reply);
        server.SetLimits(LimitsOf(options));
        log.SetAnswer(Answer(options));
        log.SetLinesPerSecond(options.logRate);
        err.Note("configuration reloaded: " + Describe(options));
        if (!LargeReplyWarning(options).empty()) err.Note(LargeReplyWarning(options));
      }
    }
    const int n = socket.Receive(slots.data(), kBatch);
    const uint32_t now = platform::NowMs();
    for (int i = 0; i < n; ++i)
      log.Record(slots[i].from, server.Handle(slots[i].from, slots[i].data, slots[i].length, now, &out), now);
    server.Tick(now, &out);
    log.Tick(now);
    if (!out.empty()) {
      socket.Send(out);
      out.clear();
    }
    if (n < kBatch) {
      err.Flush();
      socket.Wait(server.NextTickIn(platform::NowMs()));
    } else {
      socket.Wait(0);  // lets a pending signal in while busy
    }
  }
  log.Close(platform::NowMs());
  err.Note("stopping: " + Summary(server.Counters(), log.Counters()));
  err.Flush();
  if (!options.pidFile.empty()) RemoveOwnPidFile(options.pidFile);
  return 0;
}
