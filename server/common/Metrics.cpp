/*
 * Builds Prometheus text by appending to one string, and writes it to disk through ReplaceFile
 * while limiting how often failures are reported. Counter and Gauge are a Family followed by one
 * unlabeled Sample; a labeled family needs Family first, then its samples. MetricsFile counts all
 * failures and those not yet reported, and keeps the time of the last report. A broken path
 * therefore produces one report per minute, carrying the number of failures swallowed since the
 * previous one.
 */
#include "server/common/Metrics.h"

#include <cmath>
#include <cstdio>

#include "platform/Files.h"
#include "platform/Service.h"
#include "server/common/StateFiles.h"

namespace {

constexpr uint32_t kReportEveryMs = 60000;

std::string LabelValue(const std::string& value) {
  std::string out;
  for (char c : value) {
    // Only backslash, quote and newline are escaped in label values; all other bytes pass through
    // unchanged.
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string NumberText(double value) {
  if (std::isnan(value)) return "NaN";
  // For example, 1234567890123 prints in full, where %.6g would give 1.23457e+12, while 0.25 goes
  // through %g and prints as 0.25.
  char text[40];
  // Whole numbers (counters) exactly, others with enough digits.
  if (value == std::floor(value) && std::fabs(value) < 1e15)
    std::snprintf(text, sizeof text, "%.0f", value);
  else
    std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

}  // namespace

void MetricsText::Family(const char* name, const char* type, const char* help) {
  text_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void MetricsText::Sample(const char* name, const Labels& labels, double value) {
  text_ += name;
  if (!labels.empty()) {
    text_ += '{';
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) text_ += ',';
      text_ += labels[i].first + "=\"" + LabelValue(labels[i].second) + "\"";
    }
    text_ += '}';
  }
  text_ += " " + NumberText(value) + "\n";
}

void MetricsText::Counter(const char* name, const char* help, uint64_t value) {
  Family(name, "counter", help);
  Sample(name, {}, static_cast<double>(value));
}

void MetricsText::Gauge(const char* name, const char* help, double value) {
  Family(name, "gauge", help);
  Sample(name, {}, value);
}

MetricsFile::MetricsFile(std::string path, Report report) : path_(std::move(path)), report_(std::move(report)) {
  // Named by the process, so that an instance draining beside its
  // successor never writes into the other's temporary file. Not ending in
  // .prom: the collector skips it.
  if (!path_.empty()) temporary_ = path_ + "." + std::to_string(platform::ProcessId()) + ".tmp";
}

bool MetricsFile::Write(const std::string& text, uint32_t nowMs) {
  // A disabled file counts no failure and reports nothing.
  if (path_.empty()) return false;
  std::string error;
  if (ReplaceFile(path_, temporary_, text, &error)) return true;
  ++failures_;
  ++unreported_;
  // The first failure is always reported. After that, nowMs - lastReport_ is unsigned, so it still
  // measures the elapsed time when the millisecond clock wraps around.
  if (!reported_ || nowMs - lastReport_ >= kReportEveryMs) {
    std::string message = "cannot write " + path_ + ": " + error;
    // The count is added only when more than this one failure went unreported, for example 12 at
    // the second report when writing every 5 s.
    if (unreported_ > 1) message += " (" + std::to_string(unreported_) + " failures since the last report)";
    report_(message);
    reported_ = true;
    lastReport_ = nowMs;
    unreported_ = 0;
  }
  return false;
}
