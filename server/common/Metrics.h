// The servers' metrics in Prometheus's text format, written to a file that
// node_exporter's textfile collector reads (--metrics-file): no HTTP server
// of ours. The file is replaced whole (a temporary file beside it, then a
// rename), so a reader never sees half of it; a file that cannot be
// written is reported at most once a minute and never stops the server.
//
// Plain values, not thread-safe: the thread that writes the metrics owns
// them.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// The text of one scrape: families of samples, each with its HELP and TYPE.
class MetricsText {
 public:
  using Labels = std::vector<std::pair<std::string, std::string>>;

  // A family without labels and its one sample.
  void Counter(const char* name, const char* help, uint64_t value);
  void Gauge(const char* name, const char* help, double value);

  // A family whose samples differ by their labels: Family first, then one
  // Sample per set of labels. type is "counter" or "gauge".
  void Family(const char* name, const char* type, const char* help);
  void Sample(const char* name, const Labels& labels, double value);

  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

class MetricsFile {
 public:
  using Report = std::function<void(const std::string& error)>;

  // path empty: Write does nothing.
  MetricsFile(std::string path, Report report);

  // Replaces the file with text at time nowMs (for the once-a-minute limit
  // of reports). True when the file now holds text.
  bool Write(const std::string& text, uint32_t nowMs);

  bool Enabled() const { return !path_.empty(); }
  const std::string& Path() const { return path_; }
  uint64_t Failures() const { return failures_; }

 private:
  std::string path_;
  std::string temporary_;
  Report report_;
  bool reported_ = false;
  uint32_t lastReport_ = 0;
  uint64_t failures_ = 0;
  uint64_t unreported_ = 0;  // failures since the last report
};
