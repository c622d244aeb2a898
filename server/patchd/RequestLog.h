// The request log of z3k-patchd: a line per version request answered,
// resent or refused, bounded so that a flood cannot fill the disk.
// - Repeats: after a source's (address and port) first line of a kind, its
//   further events of that kind are counted, not written, until it has been
//   quiet for 2 s or a minute has passed; then one line sums them up
//   ("event=repeats client=127.0.0.1:5555 result=duplicate count=199999
//   seconds=3").
// - A cap on the lines of all sources together (LineCap: linesPerSecond, as
//   a token bucket holding one second's worth), shared by the logs of every
//   server thread; events beyond it are counted and summed up in one line
//   ("event=log_cap") once a second.
// Every event is counted either way (Counters). Time comes in as
// milliseconds; lines go out to a sink as LogLines, without a time stamp.
//
// RequestLog is not thread-safe: each server thread has its own (a source
// always reaches the same thread). LineCap is thread-safe.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/Udp.h"
#include "server/common/LogLine.h"
#include "server/patchd/PatchServer.h"

struct LogCounters {
  uint64_t lines = 0;       // request lines written, summaries and the cap's own lines included
  uint64_t summarised = 0;  // events counted in a repeats line instead of a line each
  uint64_t notWritten = 0;  // events the line cap held back, counted in its own lines
};

class LineCap {
 public:
  // REQUIRES: linesPerSecond >= 1.
  explicit LineCap(uint32_t linesPerSecond);

  void SetLinesPerSecond(uint32_t linesPerSecond);
  uint32_t LinesPerSecond() const;

  // True when one more line may be written at now (ms).
  bool Take(uint32_t now);
  // Events the cap kept out at now.
  void Hold(uint64_t events, uint32_t now);
  // The events held since the last line about them, and for how long: true
  // when a line about them is due (at most once a second, across every
  // caller; any time when force is set, as at stop).
  bool TakeHeld(uint32_t now, bool force, uint64_t* events, uint32_t* forMs);

 private:
  mutable std::mutex mutex_;
  double linesPerSecond_ = 1;
  double tokens_ = 0;
  uint32_t lastRefill_ = 0;
  bool started_ = false;
  uint64_t held_ = 0;  // events held back since the last line about them
  uint32_t heldSince_ = 0;
  uint32_t lastHeldLine_ = 0;
  bool heldLineWritten_ = false;
};

class RequestLog {
 public:
  using Sink = std::function<void(const LogLine& line)>;

  // With a cap of its own.
  // REQUIRES: linesPerSecond >= 1.
  RequestLog(uint32_t linesPerSecond, Sink sink);
  // With a cap shared with the logs of other threads.
  RequestLog(std::shared_ptr<LineCap> cap, Sink sink);

  // The cap (shared or not): SetLinesPerSecond on it applies to every log.
  LineCap& Cap() { return *cap_; }

  // What an answered request's line says about the reply: the version, the
  // number of download servers and the datagram's bytes.
  void SetAnswer(uint32_t version, size_t servers, size_t bytes);

  // One datagram as the engine handled it, at time now (ms); only requests
  // (answered, resent, refused) are logged. first: the download server that
  // heads an answered reply ("host:port"), empty for none.
  void Record(const platform::Ipv4Address& from, Handled handled, uint32_t now, const std::string& first = "");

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

  void Write(const LogLine& line);
  void Summarise(uint64_t key, const Repeat& r, uint32_t now);
  void WriteHeld(uint32_t now, bool force);

  std::shared_ptr<LineCap> cap_;
  Sink sink_;
  uint32_t version_ = 0;
  size_t servers_ = 0;
  size_t bytes_ = 0;
  bool scanned_ = false;
  uint32_t lastScan_ = 0;
  std::unordered_map<uint64_t, Repeat> repeats_;  // by source and kind
  LogCounters counters_;
};
