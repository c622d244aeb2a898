#include "server/patchd/RequestLog.h"

#include <algorithm>
#include <vector>

namespace {

constexpr uint32_t kQuietMs = 2000;      // a repeat is summed up after this long without another
constexpr uint32_t kLongestMs = 60000;   // ... or this long after its first line
constexpr size_t kMaxRepeats = 4096;     // sources followed at once; further ones are only capped
constexpr uint32_t kScanEveryMs = 1000;

bool Logged(Handled h) {
  return h == Handled::kAnswered || h == Handled::kDuplicate || h == Handled::kOverBudget ||
         h == Handled::kOverGlobalBudget;
}

uint64_t KeyOf(const platform::Ipv4Address& a, Handled h) {
  return (((uint64_t{a.host} << 16) | a.port) << 3) | static_cast<uint64_t>(h);
}

platform::Ipv4Address SourceOf(uint64_t key) {
  const uint64_t source = key >> 3;
  return platform::Ipv4Address{static_cast<uint32_t>(source >> 16), static_cast<uint16_t>(source & 0xFFFF)};
}

std::string Seconds(uint32_t ms) { return std::to_string(std::max<uint32_t>(1, (ms + 999) / 1000)) + " s"; }

}  // namespace

std::string GroupedNumber(uint64_t n) {
  std::string digits = std::to_string(n);
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

RequestLog::RequestLog(uint32_t linesPerSecond, Sink sink) : sink_(std::move(sink)) {
  SetLinesPerSecond(linesPerSecond);
  tokens_ = linesPerSecond_;
}

void RequestLog::SetLinesPerSecond(uint32_t linesPerSecond) {
  linesPerSecond_ = std::max<uint32_t>(linesPerSecond, 1);
  tokens_ = std::min(tokens_, linesPerSecond_);
}

bool RequestLog::TakeLine(uint32_t now) {
  if (!started_) {
    started_ = true;
    lastRefill_ = now;
  }
  const uint32_t elapsed = now - lastRefill_;
  tokens_ = std::min(linesPerSecond_, tokens_ + static_cast<double>(elapsed) * linesPerSecond_ / 1000.0);
  lastRefill_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

void RequestLog::Write(const std::string& line) {
  ++counters_.lines;
  sink_(line);
}

void RequestLog::Hold(uint64_t events, uint32_t now) {
  if (held_ == 0) heldSince_ = now;
  held_ += events;
  counters_.notWritten += events;
}

std::string RequestLog::Line(const platform::Ipv4Address& from, Handled kind, bool detail) const {
  std::string line = from.ToString() + " version request: ";
  switch (kind) {
    case Handled::kAnswered:
      line += detail && !answer_.empty() ? "answered " + answer_ : "answered";
      break;
    case Handled::kDuplicate:
      line += "resent, acknowledged again";
      break;
    case Handled::kOverBudget:
      line += "refused, reply budget of this address spent";
      break;
    case Handled::kOverGlobalBudget:
      line += "refused, reply budget of all sources spent";
      break;
    default:
      break;
  }
  return line;
}

void RequestLog::Record(const platform::Ipv4Address& from, Handled handled, uint32_t now) {
  if (!Logged(handled)) return;
  const uint64_t key = KeyOf(from, handled);
  auto it = repeats_.find(key);
  if (it != repeats_.end()) {
    ++it->second.more;
    it->second.last = now;
    return;
  }
  if (!TakeLine(now)) {
    Hold(1, now);
    return;
  }
  Write(Line(from, handled, true));
  if (repeats_.size() < kMaxRepeats) repeats_.emplace(key, Repeat{now, now, 0, handled});
}

void RequestLog::Summarise(uint64_t key, const Repeat& r, uint32_t now) {
  if (r.more == 0) return;
  if (!TakeLine(now)) {
    Hold(r.more, now);
    return;
  }
  const platform::Ipv4Address from = SourceOf(key);
  counters_.summarised += r.more;
  Write(Line(from, r.kind, false) + " ... and " + GroupedNumber(r.more) + " more from " + from.ToString() + " in " +
        Seconds(r.last - r.first));
}

void RequestLog::WriteHeld(uint32_t now) {
  if (held_ == 0) return;
  // Exempt from the cap: at most one such line a second.
  Write("z3k-patchd: " + GroupedNumber(held_) + " more request lines not written in " + Seconds(now - heldSince_) +
        " (over the cap of " + GroupedNumber(static_cast<uint64_t>(linesPerSecond_)) + " a second)");
  held_ = 0;
}

void RequestLog::Tick(uint32_t now) {
  if (scanned_ && now - lastScan_ < kScanEveryMs) return;
  scanned_ = true;
  lastScan_ = now;
  // Oldest first, so that the cap, if it bites, keeps the oldest summaries.
  std::vector<std::pair<uint64_t, Repeat>> due;
  for (auto it = repeats_.begin(); it != repeats_.end();) {
    const Repeat& r = it->second;
    if (now - r.last >= kQuietMs || now - r.first >= kLongestMs) {
      due.emplace_back(it->first, r);
      it = repeats_.erase(it);
    } else {
      ++it;
    }
  }
  std::sort(due.begin(), due.end(),
            [now](const auto& a, const auto& b) { return now - a.second.first > now - b.second.first; });
  for (const auto& d : due) Summarise(d.first, d.second, now);
  WriteHeld(now);
}

void RequestLog::Close(uint32_t now) {
  for (const auto& entry : repeats_) Summarise(entry.first, entry.second, now);
  repeats_.clear();
  WriteHeld(now);
}
