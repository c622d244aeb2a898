// The request log of z3k-patchd: a line per version request answered,
// resent or refused, bounded so that a flood cannot fill the disk.
// - Repeats: after a source's (address and port) first line of a kind, its
//   further events of that kind are counted, not written, until it has been
//   quiet for 2 s or a minute has passed; then one line sums them up:
//   "... and 199,999 more from 127.0.0.1:5555 in 3 s".
// - A cap on the lines of all sources together (linesPerSecond, as a token
//   bucket holding one second's worth); events beyond it are counted and
//   summed up in one line once a second.
// Every event is counted either way (Counters). Time comes in as
// milliseconds; lines go out to a sink, without a time stamp or line end.
//
// Not thread-safe: the server's event loop owns it.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "platform/Udp.h"
#include "server/patchd/PatchServer.h"

struct LogCounters {
  uint64_t lines = 0;       // request lines written, summaries and the cap's own lines included
  uint64_t summarised = 0;  // events counted in a "... and N more" line instead of a line each
  uint64_t notWritten = 0;  // events the line cap held back, counted in its own lines
};

class RequestLog {
 public:
  using Sink = std::function<void(const std::string& line)>;

  // REQUIRES: linesPerSecond >= 1.
  RequestLog(uint32_t linesPerSecond, Sink sink);

  void SetLinesPerSecond(uint32_t linesPerSecond);
  // How an answered request's line describes the reply, e.g.
  // "version 57, 1 download servers, 37 bytes".
  void SetAnswer(const std::string& text) { answer_ = text; }

  // One datagram as the engine handled it, at time now (ms); only requests
  // (answered, resent, refused) are logged.
  void Record(const platform::Ipv4Address& from, Handled handled, uint32_t now);

  // Sums up repeats gone quiet or old and what the cap held back. Call at
  // least once a second; it does its work at most once a second.
  void Tick(uint32_t now);

  // Sums up everything still open (at stop).
  void Close(uint32_t now);

  const LogCounters& Counters() const { return counters_; }

 private:
  struct Repeat {
    uint32_t first;  // ms of the line written
    uint32_t last;   // ms of the latest repeat
    uint64_t more;   // repeats since that line
    Handled kind;
  };

  bool TakeLine(uint32_t now);
  void Write(const std::string& line);
  void Hold(uint64_t events, uint32_t now);  // events the cap kept out
  void Summarise(uint64_t key, const Repeat& r, uint32_t now);
  void WriteHeld(uint32_t now);
  // detail: the reply's description in an answered line (not in summaries).
  std::string Line(const platform::Ipv4Address& from, Handled kind, bool detail) const;

  Sink sink_;
  std::string answer_;
  double linesPerSecond_ = 1;
  double tokens_ = 0;
  uint32_t lastRefill_ = 0;
  bool started_ = false;
  bool scanned_ = false;
  uint32_t lastScan_ = 0;
  uint64_t held_ = 0;         // events held back since the last line about them
  uint32_t heldSince_ = 0;
  std::unordered_map<uint64_t, Repeat> repeats_;  // by source and kind
  LogCounters counters_;
};

// 199999 as "199,999".
std::string GroupedNumber(uint64_t n);
