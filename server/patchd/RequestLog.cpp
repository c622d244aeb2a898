/*
 * Logs version requests for one server thread. The first event of each source and kind is written
 * as a line; later ones are only counted in repeats_ until Tick writes one summary. Every line,
 * summaries included, must pass the shared LineCap first. Events the cap refuses are added to the
 * cap's held count and reported later in one log_cap line. Tick scans at most once a second,
 * writes due summaries oldest first, then the held line. Close flushes every open entry and forces
 * the held line out. SetAnswer supplies what answered lines report, so it should precede Record of
 * answered requests.
 */
#include "server/patchd/RequestLog.h"

#include <algorithm>
#include <vector>

namespace {

constexpr uint32_t kQuietMs = 2000;      // a repeat is summed up after this long without another
constexpr uint32_t kLongestMs = 60000;   // ... or this long after its first line
// When the table is full, new sources are still written but not followed, so each of their later
// events is a fresh line charged to the cap.
constexpr size_t kMaxRepeats = 4096;     // sources followed at once; further ones are only capped
constexpr uint32_t kScanEveryMs = 1000;
constexpr uint32_t kHeldLineEveryMs = 1000;

// Every other Handled value makes Record return without counting anything.
bool Logged(Handled h) {
  return h == Handled::kAnswered || h == Handled::kDuplicate || h == Handled::kOverBudget ||
         h == Handled::kOverGlobalBudget;
}

uint64_t KeyOf(const platform::Ipv4Address& a, Handled h) {
  // The host sits above a 16-bit port and a 3-bit kind, so a kind must fit in 3 bits or it spills
  // into the port. Example: host 1, port 2, kind 3 gives ((65536 | 2) << 3) | 3 = 524307.
  return (((uint64_t{a.host} << 16) | a.port) << 3) | static_cast<uint64_t>(h);
}

platform::Ipv4Address SourceOf(uint64_t key) {
  const uint64_t source = key >> 3;
  // Inverse of KeyOf for the address; the kind bits are dropped.
  return platform::Ipv4Address{static_cast<uint32_t>(source >> 16), static_cast<uint16_t>(source & 0xFFFF)};
}

// Milliseconds from then to now, 0 when now is earlier (threads read the
// clock at slightly different moments).
uint32_t Since(uint32_t then, uint32_t now) {
  const int32_t d = static_cast<int32_t>(now - then);
  return d > 0 ? static_cast<uint32_t>(d) : 0;
}

// Rounds up with a minimum of 1: 0 ms gives 1, 1001 ms gives 2, 3000 ms gives 3.
uint64_t Seconds(uint32_t ms) { return std::max<uint32_t>(1, (ms + 999) / 1000); }

// result=... and, for a refusal, reason=... of a request line.
void Describe(LogLine* line, Handled kind) {
  switch (kind) {
    case Handled::kAnswered:
      line->Text("result", "answered");
      break;
    case Handled::kDuplicate:
      line->Text("result", "duplicate");
      break;
    case Handled::kOverBudget:
      line->Text("result", "refused").Text("reason", "address_budget");
      break;
    case Handled::kOverGlobalBudget:
      line->Text("result", "refused").Text("reason", "global_budget");
      break;
    default:
      break;
  }
}

}  // namespace

LineCap::LineCap(uint32_t linesPerSecond) {
  SetLinesPerSecond(linesPerSecond);
  // The cap starts full, after SetLinesPerSecond has clamped the rate to at least 1.
  tokens_ = linesPerSecond_;
}

void LineCap::SetLinesPerSecond(uint32_t linesPerSecond) {
  std::lock_guard<std::mutex> hold(mutex_);
  linesPerSecond_ = std::max<uint32_t>(linesPerSecond, 1);
  // Lowering the rate cuts the saved tokens to the new one-second size.
  tokens_ = std::min(tokens_, linesPerSecond_);
}

uint32_t LineCap::LinesPerSecond() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return static_cast<uint32_t>(linesPerSecond_);
}

bool LineCap::Take(uint32_t now) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!started_) {
    // The first Take starts the refill clock.
    started_ = true;
    lastRefill_ = now;
  }
  const uint32_t elapsed = Since(lastRefill_, now);
  // Example: at 50 lines per second, 100 ms adds 5 tokens, capped at 50.
  tokens_ = std::min(linesPerSecond_, tokens_ + static_cast<double>(elapsed) * linesPerSecond_ / 1000.0);
  if (elapsed > 0) lastRefill_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

void LineCap::Hold(uint64_t events, uint32_t now) {
  std::lock_guard<std::mutex> hold(mutex_);
  // heldSince_ marks the start of the current held run and stays put while held_ is nonzero.
  if (held_ == 0) heldSince_ = now;
  held_ += events;
}

bool LineCap::TakeHeld(uint32_t now, bool force, uint64_t* events, uint32_t* forMs) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (held_ == 0) return false;
  // The first held line ever is written at once; later ones wait a second unless force is set.
  if (!force && heldLineWritten_ && Since(lastHeldLine_, now) < kHeldLineEveryMs) return false;
  *events = held_;
  *forMs = Since(heldSince_, now);
  // Clearing held_ makes the next Hold start a new run with a new heldSince_.
  held_ = 0;
  heldLineWritten_ = true;
  lastHeldLine_ = now;
  return true;
}

RequestLog::RequestLog(uint32_t linesPerSecond, Sink sink)
    : RequestLog(std::make_shared<LineCap>(linesPerSecond), std::move(sink)) {}

RequestLog::RequestLog(std::shared_ptr<LineCap> cap, Sink sink) : cap_(std::move(cap)), sink_(std::move(sink)) {}

void RequestLog::SetAnswer(uint32_t version, size_t servers, size_t bytes) {
  version_ = version;
  servers_ = servers;
  bytes_ = bytes;
}

void RequestLog::Write(const LogLine& line) {
  // Counts every line written, including summaries and log_cap lines.
  ++counters_.lines;
  sink_(line);
}

void RequestLog::Record(const platform::Ipv4Address& from, Handled handled, uint32_t now, const std::string& first) {
  if (!Logged(handled)) return;
  const uint64_t key = KeyOf(from, handled);
  auto it = repeats_.find(key);
  if (it != repeats_.end()) {
    // Repeats are neither written nor charged to the cap.
    ++it->second.more;
    it->second.last = now;
    return;
  }
  // A refused first line is not entered in repeats_, so the source's next event tries the cap
  // again instead of being counted as a repeat.
  if (!cap_->Take(now)) {
    ++counters_.notWritten;
    cap_->Hold(1, now);
    return;
  }
  LogLine line("request");
  line.Text("client", from.ToString());
  Describe(&line, handled);
  if (handled == Handled::kAnswered) {
    line.Number("version", version_).Number("servers", servers_);
    if (!first.empty()) line.Text("first", first);
    line.Number("bytes", bytes_);
  }
  Write(line);
  // Tracked only once its line is written; the time of that line becomes first.
  if (repeats_.size() < kMaxRepeats) repeats_.emplace(key, Repeat{now, now, 0, handled});
}

void RequestLog::Summarise(uint64_t key, const Repeat& r, uint32_t now) {
  // An entry with no repeats needs no summary.
  if (r.more == 0) return;
  if (!cap_->Take(now)) {
    // A refused summary hands all its repeats to the held count.
    counters_.notWritten += r.more;
    cap_->Hold(r.more, now);
    return;
  }
  counters_.summarised += r.more;
  LogLine line("repeats");
  line.Text("client", SourceOf(key).ToString());
  Describe(&line, r.kind);
  // The span runs from the first line to the latest repeat. Example: first=1000, last=3500 gives
  // 2500 ms, which becomes 3 seconds.
  line.Number("count", r.more).Number("seconds", Seconds(Since(r.first, r.last)));
  Write(line);
}

void RequestLog::WriteHeld(uint32_t now, bool force) {
  uint64_t events = 0;
  uint32_t forMs = 0;
  // Exempt from the cap: at most one such line a second, over every thread.
  if (!cap_->TakeHeld(now, force, &events, &forMs)) return;
  LogLine line("log_cap");
  line.Number("not_written", events).Number("seconds", Seconds(forMs)).Number("cap", cap_->LinesPerSecond());
  Write(line);
}

void RequestLog::Tick(uint32_t now) {
  if (scanned_ && Since(lastScan_, now) < kScanEveryMs) return;
  scanned_ = true;
  lastScan_ = now;
  // Oldest first, so that the cap, if it bites, keeps the oldest summaries.
  std::vector<std::pair<uint64_t, Repeat>> due;
  for (auto it = repeats_.begin(); it != repeats_.end();) {
    const Repeat& r = it->second;
    // A source that never goes quiet is summarised every minute. Its entry is erased, so its next
    // event writes a fresh first line.
    if (Since(r.last, now) >= kQuietMs || Since(r.first, now) >= kLongestMs) {
      due.emplace_back(it->first, r);
      it = repeats_.erase(it);
    } else {
      ++it;
    }
  }
  // Sorted by age, largest Since from first leading.
  std::sort(due.begin(), due.end(),
            [now](const auto& a, const auto& b) { return Since(a.second.first, now) > Since(b.second.first, now); });
  for (const auto& d : due) Summarise(d.first, d.second, now);
  // The held line comes after the summaries, so summaries the cap refused just now are included in
  // it.
  WriteHeld(now, false);
}

void RequestLog::Close(uint32_t now) {
  // Close summarises every entry whether due or not, in map order.
  for (const auto& entry : repeats_) Summarise(entry.first, entry.second, now);
  repeats_.clear();
  // Forced, so held events are reported even within a second of the last held line.
  WriteHeld(now, true);
}
