// z3k-patchd: the patch server. Server threads, each with a socket of its
// own on the port (SO_REUSEPORT) and an engine of its own, answer the
// version requests; they share the reply budget and the request log's line
// cap. The control thread (main) takes the signals: it reloads the
// configuration, writes the metrics and stops the server threads.
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/Service.h"
#include "server/common/LogLine.h"
#include "server/common/Metrics.h"
#include "server/common/StateFiles.h"
#include "server/patchd/Options.h"
#include "server/patchd/PatchServer.h"
#include "server/patchd/ReplyBudget.h"
#include "server/patchd/RequestLog.h"
#include "server/patchd/ServerIo.h"

namespace {

// Datagrams taken per Receive call. A batch shorter than this is read as the socket being drained,
// which is when a server thread flushes the log and waits. The outgoing vector is reserved at four
// times this.
constexpr int kBatch = 64;
// This also caps each idle wait in Run, so even a quiet thread publishes about this often.
constexpr uint32_t kPublishEveryMs = 250;    // a server thread's counters, for the metrics
// When the wait runs out, the reload is still kept and logged as "pending". Threads that have not
// yet applied it do so on their next loop.
constexpr uint32_t kReloadWaitMs = 5000;     // for every thread to serve a new configuration

// Only the per-engine limits are copied. The reply budget shared by all threads gets its limits
// separately, through ReplyBudget::SetLimits in main.
ServerLimits LimitsOf(const PatchdOptions& o) {
  ServerLimits l;
  l.rate = o.rate;
  l.burst = o.burst;
  l.maxSources = o.maxSources;
  l.maxPeers = o.maxPeers;
  l.globalRate = o.globalRate;
  return l;
}

// What every server thread serves; replaced whole at a reload.
struct Served {
  VersionReply reply;
  // A new ReplyTurns is built for each configuration, so a reload restarts the order in which
  // download servers take the head of the reply.
  std::shared_ptr<ReplyTurns> turns;  // taken by every thread
  ServerLimits limits;
  // Index i matches reply.servers[i]. The names label the per-server answer counts, so those
  // counts survive a reload that reorders or removes servers.
  std::vector<std::string> names;  // "host:port" of each download server
  // Computed once from ReplyDatagramSize so each thread's Apply can hand it to the request log.
  uint32_t replyBytes = 0;
};

// Builds a new immutable snapshot instead of editing the current one. A thread still holding the
// old shared_ptr keeps it alive while main swaps in the new one.
std::shared_ptr<const Served> ServedBy(const PatchdOptions& o) {
  auto s = std::make_shared<Served>();
  s->reply = o.reply;
  s->turns = std::make_shared<ReplyTurns>(o.weights);
  s->limits = LimitsOf(o);
  for (size_t i = 0; i < o.reply.servers.size(); ++i) s->names.push_back(DownloadServerName(o, i));
  s->replyBytes = ReplyDatagramSize(o);
  return s;
}

// "dl1.example:11678@2,dl2.example:11678@1"
std::string DownloadList(const PatchdOptions& o) {
  // weights[i] pairs with servers[i]. With no download servers the text is "none", so the log
  // field is never empty.
  std::string text;
  for (size_t i = 0; i < o.reply.servers.size(); ++i)
    text += (i ? "," : "") + DownloadServerName(o, i) + "@" + std::to_string(o.weights[i]);
  return text.empty() ? "none" : text;
}

// A server thread's counters as it last published them.
struct Published {
  ServerCounters server;
  LogCounters log;
  size_t peers = 0;
  std::map<std::string, uint64_t> byFirst;  // answered requests by the download server heading the reply
};

// Between the control thread and the server threads.
struct Shared {
  // Set once, by main at shutdown. Threads check it at the top of each loop, and Socket().Wake()
  // gets a thread out of a blocking Wait so it sees the flag.
  std::atomic<bool> stop{false};
  // Written only under mutex, together with served. Threads compare it without the lock against
  // their own applied_ to learn they must call Apply. Main sets it to 1 before any thread starts.
  std::atomic<uint64_t> generation{0};  // of `served`
  std::mutex mutex;
  // Main waits on this during a reload. Each Apply notifies it after recording its generation
  // under mutex.
  std::condition_variable applied;      // a thread took a new generation
  std::shared_ptr<const Served> served;  // guarded by mutex
};

// One server thread: its socket, engine and request log.
class Worker {
 public:
  // The engine starts with default ServerLimits. Run calls Apply before handling any datagram, and
  // that is what sets the real reply and limits. The log callback writes to the shared sink and
  // marks unflushed_, so this thread knows it must flush later.
  Worker(Shared* shared, std::shared_ptr<ReplyBudget> budget, std::shared_ptr<LineCap> cap, LogSink* sink)
      : shared_(*shared),
        sink_(*sink),
        server_(ServerLimits(), std::move(budget)),
        log_(std::move(cap), [this](const LogLine& line) {
          sink_.Write(line);
          unflushed_ = true;
        }) {}

  // Main opens the socket before Start, and wakes it on reload and stop.
  ServerSocket& Socket() { return socket_; }
  void Start() { thread_ = std::thread([this] { Run(); }); }
  void Join() { thread_.join(); }
  // The generation it serves. REQUIRES: shared.mutex held.
  uint64_t AppliedLocked() const { return applied_; }

  // Returns a copy taken under publishedMutex_, so the control thread gets one consistent Publish.
  // The values can be up to about kPublishEveryMs old.
  Published Snapshot() {
    std::lock_guard<std::mutex> hold(publishedMutex_);
    return published_;
  }

 private:
  void Run();
  void Apply();
  void Publish();

  Shared& shared_;
  LogSink& sink_;
  ServerSocket socket_;
  PatchServer server_;
  RequestLog log_;
  std::thread thread_;
  bool unflushed_ = false;  // lines written since this thread last flushed the log
  // Holds the configuration this thread applied last, which keeps that Served alive even after
  // main replaces shared.served.
  std::shared_ptr<const Served> served_;
  uint64_t applied_ = 0;  // written under shared.mutex
  std::vector<uint64_t> byFirst_;           // answered, by the index of the server heading the reply
  // Keyed by name, so a server's count carries over when a reload moves it to another index.
  std::map<std::string, uint64_t> before_;  // the same for servers of earlier configurations
  std::mutex publishedMutex_;
  Published published_;  // guarded by publishedMutex_
};

// Reads served and generation together under the mutex, so the recorded generation always matches
// the snapshot taken. It folds the old per-index counts into before_ by name and starts fresh
// counts. It pushes the new reply, turns and limits into the engine, and the answer into the log.
// Only then does it record the generation and wake main.
void Worker::Apply() {
  std::shared_ptr<const Served> fresh;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> hold(shared_.mutex);
    fresh = shared_.served;
    generation = shared_.generation.load();
  }
  // On the first call served_ is null and there is nothing to fold. Example: if "dl1:11678"
  // answered 5 under the old configuration, before_ gains 5 under that name.
  if (served_)
    for (size_t i = 0; i < byFirst_.size(); ++i) before_[served_->names[i]] += byFirst_[i];
  served_ = fresh;
  // Resets the per-index counts to zero for the new configuration's servers.
  byFirst_.assign(std::max<size_t>(1, served_->names.size()), 0);
  server_.SetReply(served_->reply, served_->turns);
  server_.SetLimits(served_->limits);
  log_.SetAnswer(served_->reply.version, served_->reply.servers.size(), served_->replyBytes);
  {
    std::lock_guard<std::mutex> hold(shared_.mutex);
    // Written under the mutex because main reads applied_ in its wait predicate. This thread reads
    // it without the lock, since only this thread writes it.
    applied_ = generation;
  }
  // Notifies after the lock is released, so a woken main can take the mutex at once.
  shared_.applied.notify_all();
}

// Builds the name-keyed totals before taking publishedMutex_. before_, byFirst_ and served_ are
// touched only by this thread, so Snapshot waits just for the copies and the swap.
void Worker::Publish() {
  std::map<std::string, uint64_t> byFirst = before_;
  for (size_t i = 0; i < served_->names.size(); ++i) byFirst[served_->names[i]] += byFirst_[i];
  std::lock_guard<std::mutex> hold(publishedMutex_);
  published_.server = server_.Counters();
  published_.log = log_.Counters();
  published_.peers = server_.Peers();
  published_.byFirst.swap(byFirst);
}

void Worker::Run() {
  // Applies before the first Receive, so no datagram is handled with the default limits and an
  // empty reply.
  Apply();
  std::vector<ReceivedDatagram> slots(kBatch);
  std::vector<OutgoingDatagram> out;
  out.reserve(4 * kBatch);
  uint32_t lastPublish = platform::NowMs();
  while (!shared_.stop.load()) {
    // A cheap atomic check made every loop. A reload takes effect between batches, never in the
    // middle of one.
    if (shared_.generation.load() != applied_) Apply();
    const int n = socket_.Receive(slots.data(), kBatch);
    // One timestamp serves the whole batch, and the following Tick.
    const uint32_t now = platform::NowMs();
    for (int i = 0; i < n; ++i) {
      const ReceivedDatagram& d = slots[i];
      const Handled h = server_.Handle(d.from, d.data, d.length, now, &out);
      // Only answered requests are counted by server, and only when the reply names download
      // servers. LastFirst is the index of the server heading the reply just built.
      if (h == Handled::kAnswered && !served_->names.empty()) {
        const size_t first = server_.LastFirst();
        ++byFirst_[first];
        log_.Record(d.from, h, now, served_->names[first]);
      } else {
        log_.Record(d.from, h, now);
      }
    }
    // Tick can queue datagrams too, so the batch's replies and Tick's output go out in a single
    // Send.
    server_.Tick(now, &out);
    log_.Tick(now);
    if (!out.empty()) {
      socket_.Send(out);
      out.clear();
    }
    // Unsigned subtraction stays correct across wraparound of the 32-bit millisecond clock.
    // Example: lastPublish 4294967200 and now 50 give 146.
    if (now - lastPublish >= kPublishEveryMs) {
      Publish();
      lastPublish = now;
    }
    // Flushing and sleeping happen only when the socket seemed drained. A busy thread keeps
    // serving full batches without flushing after each one.
    if (n < kBatch) {
      // The sink is shared: only a thread that wrote flushes it.
      if (unflushed_) {
        sink_.Flush();
        unflushed_ = false;
      }
      // Sleeps until the engine's next tick or the next publish, whichever is sooner, using a
      // fresh clock reading because handling the batch took time.
      socket_.Wait(std::min(server_.NextTickIn(platform::NowMs()), kPublishEveryMs));
    }
  }
  // Closing the log comes before the last Publish, so the counters main sums after Join include
  // the lines Close wrote.
  log_.Close(platform::NowMs());
  Publish();
}

struct Totals {
  ServerCounters server;
  LogCounters log;
  size_t peers = 0;
  std::map<std::string, uint64_t> byFirst;
  std::vector<uint64_t> requestsPerThread;  // version requests each server thread took
};

// Snapshots the threads one after another, not all at once, so the totals may mix moments up to a
// publish interval apart. Per-server counts merge by name.
Totals Sum(const std::vector<std::unique_ptr<Worker>>& workers) {
  Totals t;
  for (const auto& w : workers) {
    const Published p = w->Snapshot();
    const ServerCounters& c = p.server;
    // A thread's request count covers answered, duplicate and refused requests. Ignored datagrams
    // and acknowledgements are left out.
    t.requestsPerThread.push_back(c.answered + c.duplicates + c.overBudget + c.overGlobalBudget);
    t.server.answered += c.answered;
    t.server.duplicates += c.duplicates;
    t.server.overBudget += c.overBudget;
    t.server.overGlobalBudget += c.overGlobalBudget;
    t.server.ignored += c.ignored;
    t.server.acknowledged += c.acknowledged;
    t.server.sentOnce += c.sentOnce;
    t.server.resent += c.resent;
    t.server.resendsWithheld += c.resendsWithheld;
    t.server.givenUp += c.givenUp;
    t.server.unrecorded += c.unrecorded;
    t.log.lines += p.log.lines;
    t.log.summarised += p.log.summarised;
    t.log.notWritten += p.log.notWritten;
    t.peers += p.peers;
    for (const auto& entry : p.byFirst) t.byFirst[entry.first] += entry.second;
  }
  return t;
}

// Written and read only by the control thread.
struct Process {
  uint32_t threads = 0;
  double startTime = 0;  // seconds since 1970
  uint64_t reloads = 0;
  uint64_t failedReloads = 0;
};

// Builds the metrics text from the summed counters. The requests family merges both budgets into
// "refused"; budget_refusals splits them.
std::string MetricsOf(const Totals& t, const Served& s, const Process& p, size_t sources) {
  const ServerCounters& c = t.server;
  MetricsText m;
  m.Family("z3k_patchd_requests_total", "counter",
           "Version requests received, by what became of them (duplicate: a resent request, acknowledged again).");
  m.Sample("z3k_patchd_requests_total", {{"result", "answered"}}, static_cast<double>(c.answered));
  m.Sample("z3k_patchd_requests_total", {{"result", "duplicate"}}, static_cast<double>(c.duplicates));
  m.Sample("z3k_patchd_requests_total", {{"result", "refused"}},
           static_cast<double>(c.overBudget + c.overGlobalBudget));
  m.Family("z3k_patchd_budget_refusals_total", "counter",
           "Version requests refused because a reply budget was spent, by budget.");
  m.Sample("z3k_patchd_budget_refusals_total", {{"budget", "address"}}, static_cast<double>(c.overBudget));
  m.Sample("z3k_patchd_budget_refusals_total", {{"budget", "global"}}, static_cast<double>(c.overGlobalBudget));
  m.Family("z3k_patchd_dropped_total", "counter",
           "What was not acted on: datagrams neither a version request nor an acknowledgement (ignored), "
           "resends the reply budget held back (resend_withheld).");
  m.Sample("z3k_patchd_dropped_total", {{"cause", "ignored"}}, static_cast<double>(c.ignored));
  m.Sample("z3k_patchd_dropped_total", {{"cause", "resend_withheld"}}, static_cast<double>(c.resendsWithheld));
  m.Family("z3k_patchd_replies_total", "counter",
           "Replies sent (first transmissions), by what follows them: resent until acknowledged (resending), "
           "sent once to a source not proved reachable (once), sent once with the client table full "
           "(without_state).");
  // Each answered reply falls into exactly one of the three kinds, so "resending" is what remains.
  // Example: answered 100, sentOnce 10 and unrecorded 5 give 85.
  m.Sample("z3k_patchd_replies_total", {{"kind", "resending"}},
           static_cast<double>(c.answered - c.sentOnce - c.unrecorded));
  m.Sample("z3k_patchd_replies_total", {{"kind", "once"}}, static_cast<double>(c.sentOnce));
  m.Sample("z3k_patchd_replies_total", {{"kind", "without_state"}}, static_cast<double>(c.unrecorded));
  m.Counter("z3k_patchd_replies_acknowledged_total", "Replies whose acknowledgement came.", c.acknowledged);
  m.Counter("z3k_patchd_replies_unacknowledged_total", "Replies still unacknowledged after their last resend.",
            c.givenUp);
  m.Counter("z3k_patchd_resends_total", "Replies sent again.", c.resent);
  m.Family("z3k_patchd_replies_by_first_server_total", "counter",
           "Answered requests by the download server at the head of the reply (the one the patcher uses).");
  for (const auto& entry : t.byFirst)
    m.Sample("z3k_patchd_replies_by_first_server_total", {{"server", entry.first}},
             static_cast<double>(entry.second));
  m.Counter("z3k_patchd_log_lines_total", "Request log lines written.", t.log.lines);
  m.Family("z3k_patchd_log_events_total", "counter",
           "Logged events without a line of their own: summed up in a repeats line, or held back by the cap.");
  m.Sample("z3k_patchd_log_events_total", {{"fate", "summarised"}}, static_cast<double>(t.log.summarised));
  m.Sample("z3k_patchd_log_events_total", {{"fate", "not_written"}}, static_cast<double>(t.log.notWritten));
  m.Family("z3k_patchd_reloads_total", "counter", "Configuration reloads (SIGHUP), by result.");
  m.Sample("z3k_patchd_reloads_total", {{"result", "ok"}}, static_cast<double>(p.reloads));
  m.Sample("z3k_patchd_reloads_total", {{"result", "failed"}}, static_cast<double>(p.failedReloads));
  m.Gauge("z3k_patchd_peers", "Clients (address and port) with a record.", static_cast<double>(t.peers));
  // Comes from the shared ReplyBudget, not from the threads, so it is read once for the whole
  // process.
  m.Gauge("z3k_patchd_sources", "Source addresses with a reply budget held.", static_cast<double>(sources));
  m.Gauge("z3k_patchd_threads", "Server threads.", p.threads);
  // Version and server count come from the configuration served now, so they change with a reload.
  m.Gauge("z3k_patchd_version", "The version announced.", s.reply.version);
  m.Gauge("z3k_patchd_download_servers", "Download servers in the reply.", static_cast<double>(s.names.size()));
  m.Gauge("z3k_patchd_start_time_seconds", "When the server started, in seconds since 1970.", p.startTime);
  return m.Text();
}

LogLine StopLine(const Totals& t) {
  const ServerCounters& c = t.server;
  std::string perThread;
  // Lists the counts in thread order, comma-joined, for example "120,98,131".
  for (uint64_t n : t.requestsPerThread) perThread += (perThread.empty() ? "" : ",") + std::to_string(n);
  LogLine line("stop");
  line.Number("answered", c.answered)
      .Number("duplicate", c.duplicates)
      .Number("refused_address_budget", c.overBudget)
      .Number("refused_global_budget", c.overGlobalBudget)
      .Number("ignored", c.ignored)
      .Number("replies_acknowledged", c.acknowledged)
      .Number("replies_once", c.sentOnce)
      .Number("resent", c.resent)
      .Number("resends_withheld", c.resendsWithheld)
      .Number("unacknowledged", c.givenUp)
      .Number("without_state", c.unrecorded)
      .Number("log_lines", t.log.lines)
      .Number("log_summarised", t.log.summarised)
      .Number("log_not_written", t.log.notWritten)
      .Text("requests_per_thread", perThread);
  return line;
}

// The status text for platform::NotifyService, sent with READY=1 at start and after each reload.
std::string Status(const PatchdOptions& o, uint32_t threads) {
  return "STATUS=version " + std::to_string(o.reply.version) + ", " + std::to_string(o.reply.servers.size()) +
         " download servers, " + std::to_string(threads) + " threads";
}

void Warn(LogSink& log, const std::string& message) { log.Write(LogLine("warning").Text("message", message)); }

// What the server threads serve now.
std::shared_ptr<const Served> Current(Shared& shared) {
  std::lock_guard<std::mutex> hold(shared.mutex);
  return shared.served;
}

}  // namespace

int main(int argc, char** argv) {
  PatchdOptions options;
  std::string error;
  switch (ParsePatchdOptions(argc, argv, &options, &error)) {
    case OptionsResult::kHelp:
      std::fputs(kPatchdUsage, stdout);
      return 0;
    case OptionsResult::kError:
      std::fprintf(stderr, "z3k-patchd: %s\n(z3k-patchd --help lists the flags)\n", error.c_str());
      return 2;
    case OptionsResult::kRun:
      break;
  }
  // 0 means unset, so DefaultServerThreads() decides. Reloads use the same rule to compare counts.
  const uint32_t threads = options.threads != 0 ? options.threads : DefaultServerThreads();
  if (threads > 1 && !ThreadsCanSharePort()) {
    std::fputs("z3k-patchd: --threads above 1 needs sockets that share a port (SO_REUSEPORT, Linux)\n", stderr);
    return 2;
  }
  // Fails with exit code 1 before any socket is opened.
  if (sodium_init() < 0) {
    std::fputs("z3k-patchd: libsodium cannot be initialised (no random source)\n", stderr);
    return 1;
  }
  // Before any thread: the signals are left to WaitForServerSignal.
  InstallServerSignals();

  Shared shared;
  shared.served = ServedBy(options);
  shared.generation = 1;
  // A single budget and a single line cap are shared by every thread, so the reply-byte limits and
  // the log-line rate hold for the process as a whole.
  auto budget = std::make_shared<ReplyBudget>(options.rate, options.burst, options.maxSources, options.globalRate);
  auto cap = std::make_shared<LineCap>(options.logRate);
  LogSink log(options.logFormat);
  std::vector<std::unique_ptr<Worker>> workers;
  uint16_t port = options.port;
  // Each socket is opened before any thread starts, so a failure exits with nothing yet running.
  for (uint32_t i = 0; i < threads; ++i) {
    workers.emplace_back(new Worker(&shared, budget, cap, &log));
    // The first socket may be given a free port; the others share it.
    if (!workers.back()->Socket().Open(options.listenHost, port, ThreadsCanSharePort(), &error)) {
      std::fprintf(stderr, "z3k-patchd: cannot listen on %s: %s\n",
                   platform::Ipv4Address{options.listenHost, port}.ToString().c_str(), error.c_str());
      return 1;
    }
    // After the first socket binds, port holds the bound port and later sockets join that one.
    // Example: with --port 0 the first binds, say, 40123, and the rest open 40123.
    port = workers.back()->Socket().LocalAddress().port;
  }
  const std::string address = workers[0]->Socket().LocalAddress().ToString();
  // The port is written through a temporary file and replaced as a whole, so a reader never sees
  // half a number.
  if (!options.portFile.empty() &&
      !ReplaceFile(options.portFile, options.portFile + ".tmp", std::to_string(port) + "\n", &error)) {
    std::fprintf(stderr, "z3k-patchd: cannot write %s: %s\n", options.portFile.c_str(), error.c_str());
    return 1;
  }
  if (!options.pidFile.empty() && !WritePidFile(options.pidFile, &error)) {
    std::fprintf(stderr, "z3k-patchd: cannot write %s: %s\n", options.pidFile.c_str(), error.c_str());
    return 1;
  }

  Process process;
  process.threads = threads;
  // Wall-clock seconds for the start_time gauge; the millisecond clock used elsewhere is only for
  // intervals.
  process.startTime = static_cast<double>(std::time(nullptr));
  log.Write(LogLine("listening").Text("address", address).Number("threads", threads));
  log.Write(LogLine("serving").Number("version", options.reply.version).Text("download", DownloadList(options)));
  if (!LargeReplyWarning(options).empty()) Warn(log, LargeReplyWarning(options));
  log.Flush();
  // Problems writing the metrics file become warnings in the log rather than stopping the server.
  auto metrics = std::make_unique<MetricsFile>(options.metricsFile, [&log](const std::string& e) { Warn(log, e); });

  // Threads start only after every socket is open and the files are written, and READY is sent
  // only after they start.
  for (auto& w : workers) w->Start();
  platform::NotifyService("READY=1\n" + Status(options, threads));

  // Backdated by one interval so the first pass writes metrics at once; unsigned arithmetic keeps
  // this correct even near zero.
  uint32_t lastMetrics = platform::NowMs() - options.metricsIntervalMs;
  for (;;) {
    const uint32_t now = platform::NowMs();
    if (metrics->Enabled() && now - lastMetrics >= options.metricsIntervalMs) {
      lastMetrics = now;
      metrics->Write(MetricsOf(Sum(workers), *Current(shared), process, budget->Sources()), now);
      log.Flush();
    }
    // Sleeps until the next metrics write is due, or 1 s when metrics are off. Example: a 5000 ms
    // interval with 1200 ms gone gives a 3800 ms wait.
    const uint32_t sinceMetrics = platform::NowMs() - lastMetrics;
    const uint32_t wait = metrics->Enabled() && sinceMetrics < options.metricsIntervalMs
                              ? options.metricsIntervalMs - sinceMetrics
                              : 1000;
    // Any result other than stop or reload just loops back to the metrics check.
    const ServerSignal signal = WaitForServerSignal(wait);
    if (signal == ServerSignal::kStop) break;
    if (signal != ServerSignal::kReload) continue;

    platform::NotifyService("RELOADING=1");
    PatchdOptions fresh;
    // The whole argv is parsed again, rereading its config files into a fresh struct. On failure
    // nothing is changed: options, budget, cap and what is served all stay as they were.
    if (ParsePatchdOptions(argc, argv, &fresh, &error) != OptionsResult::kRun) {
      ++process.failedReloads;
      log.Write(LogLine("reload").Text("result", "failed").Text("error", error));
    } else {
      if (fresh.listenHost != options.listenHost || fresh.port != options.port)
        Warn(log, "a new listen address or port takes a restart; still listening on " + address);
      if ((fresh.threads != 0 ? fresh.threads : DefaultServerThreads()) != threads ||
          fresh.logFormat != options.logFormat || fresh.pidFile != options.pidFile)
        Warn(log, "a new thread count, log format or pid file takes a restart; kept as they were");
      // Settings that need a restart are put back from the running values, so they never change
      // while running. threads is copied raw (possibly 0), so the next reload compares it the same
      // way.
      fresh.listenHost = options.listenHost;
      fresh.port = options.port;
      fresh.threads = options.threads;
      fresh.logFormat = options.logFormat;
      fresh.pidFile = options.pidFile;
      options = fresh;
      // The shared budget and cap change at once for every thread. Each engine's own limits change
      // only when its thread calls Apply.
      budget->SetLimits(options.rate, options.burst, options.maxSources, options.globalRate);
      cap->SetLinesPerSecond(options.logRate);
      // The metrics file is replaced only when its path changes, and the old object is destroyed
      // with its reset.
      if (options.metricsFile != metrics->Path())
        metrics = std::make_unique<MetricsFile>(options.metricsFile, [&log](const std::string& e) { Warn(log, e); });
      uint64_t generation;
      {
        // Served and generation change together under the lock, so a thread's Apply never pairs
        // the new generation with the old configuration.
        std::lock_guard<std::mutex> hold(shared.mutex);
        shared.served = ServedBy(options);
        generation = shared.generation.load() + 1;
        shared.generation = generation;
      }
      // Wakes threads blocked in Wait, so they reach the generation check without sleeping out
      // their wait.
      for (auto& w : workers) w->Socket().Wake();
      bool everyThread;
      {
        // Said done once every thread answers from the new configuration.
        std::unique_lock<std::mutex> hold(shared.mutex);
        // Returns true once every thread has recorded this generation, re-checking on each notify;
        // it gives false after kReloadWaitMs, logged as "pending".
        everyThread = shared.applied.wait_for(hold, std::chrono::milliseconds(kReloadWaitMs), [&] {
          for (const auto& w : workers)
            if (w->AppliedLocked() != generation) return false;
          return true;
        });
      }
      // Counts pending reloads as done, since the new configuration has been published either way.
      ++process.reloads;
      log.Write(LogLine("reload")
                    .Text("result", everyThread ? "ok" : "pending")
                    .Number("version", options.reply.version)
                    .Text("download", DownloadList(options)));
      if (!LargeReplyWarning(options).empty()) Warn(log, LargeReplyWarning(options));
      lastMetrics = platform::NowMs() - options.metricsIntervalMs;  // written at once
    }
    log.Flush();
    platform::NotifyService("READY=1\n" + Status(options, threads));
  }

  platform::NotifyService("STOPPING=1");
  // The order matters. stop is set before the wake, so every woken thread sees it. The joins come
  // before Sum, so each thread's final Publish is counted.
  shared.stop = true;
  for (auto& w : workers) w->Socket().Wake();
  for (auto& w : workers) w->Join();
  const Totals totals = Sum(workers);
  log.Write(StopLine(totals));
  // The last metrics are written after every thread has stopped, so they match the stop line.
  if (metrics->Enabled())
    metrics->Write(MetricsOf(totals, *Current(shared), process, budget->Sources()), platform::NowMs());
  log.Flush();
  if (!options.pidFile.empty()) RemovePidFile(options.pidFile);
  return 0;
}
