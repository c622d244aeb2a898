/*
 * Builds log lines as an ordered list of fields, renders them as key=value or JSON, and writes
 * them to standard error under a lock. Text stores a value raw and escapes it only when Format or
 * Value renders it. Number and Fixed store finished digits, which both forms write unquoted.
 * LogSink::Write takes the mutex, stamps the line with the current UTC second (rebuilt at most
 * once per second) and appends it to standard error's buffer. Nothing reaches the stream's file
 * until Flush or until the buffer fills.
 */
#include "server/common/LogLine.h"

#include <cmath>

namespace {

const char kHex[] = "0123456789abcdef";

// These are the bytes that may stand unquoted in key=value: printable ASCII except blank, '=', '"'
// and '\\'.
bool Plain(unsigned char c) { return c > ' ' && c < 0x7F && c != '=' && c != '"' && c != '\\'; }

// value between double quotes, with quotes, backslashes and control bytes
// escaped; bytes outside printable ASCII as hexPrefix and two hex digits.
std::string Quoted(const std::string& value, const char* hexPrefix) {
  std::string out = "\"";
  for (unsigned char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < ' ' || c >= 0x7F) {
          out += hexPrefix;
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string KeyValueText(const std::string& value) {
  // An empty value is quoted, so the field shows as v="" and not as a bare v=.
  bool plain = !value.empty();
  for (unsigned char c : value) plain = plain && Plain(c);
  return plain ? value : Quoted(value, "\\x");
}

std::string JsonText(const std::string& value) { return Quoted(value, "\\u00"); }

}  // namespace

bool ParseLogFormat(const std::string& text, LogFormat* format) {
  if (text == "keyvalue") {
    *format = LogFormat::kKeyValue;
    return true;
  }
  if (text == "json") {
    *format = LogFormat::kJson;
    return true;
  }
  return false;
}

LogLine::LogLine(const char* event) { Text("event", event); }

LogLine& LogLine::Text(const char* key, const std::string& value) {
  fields_.push_back(Field{key, value, false});
  return *this;
}

LogLine& LogLine::Number(const char* key, uint64_t value) {
  fields_.push_back(Field{key, std::to_string(value), true});
  return *this;
}

LogLine& LogLine::Fixed(const char* key, double value, int decimals) {
  char text[64];
  // Non-finite values print as zero with the requested decimals (infinity with 1 decimal gives
  // 0.0), so neither form ever shows inf or nan.
  std::snprintf(text, sizeof text, "%.*f", decimals, std::isfinite(value) ? value : 0.0);
  fields_.push_back(Field{key, text, true});
  return *this;
}

std::string LogLine::Format(LogFormat format, const std::string& time) const {
  std::string out;
  if (format == LogFormat::kJson) {
    out = "{";
    // When present, the time is the first member, escaped like any other string.
    if (!time.empty()) out += "\"time\":" + JsonText(time);
    for (const Field& f : fields_) {
      // A comma goes before every member except the first, whether that first member is the time
      // or the event.
      if (out.size() > 1) out += ',';
      out += JsonText(f.key) + ":" + (f.number ? f.value : JsonText(f.value));
    }
    return out + "}";
  }
  if (!time.empty()) out = "time=" + time;
  for (const Field& f : fields_) {
    if (!out.empty()) out += ' ';
    out += f.key + "=" + (f.number ? f.value : KeyValueText(f.value));
  }
  return out;
}

std::string LogLine::Value(const char* key) const {
  for (const Field& f : fields_)
    if (f.key == key) return f.number ? f.value : KeyValueText(f.value);
  return std::string();
}

LogSink::LogSink(LogFormat format) : format_(format) {
  // Fully buffered, once per process, with a buffer that outlives every
  // sink: standard error may be written after a sink is gone.
  static char buffer[1 << 16];
  static std::once_flag once;
  std::call_once(once, [] { std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer); });
}

const std::string& LogSink::Stamp() {
  const std::time_t now = std::time(nullptr);
  // The stamp is rebuilt only when the second changes, and lines written within the same second
  // share it.
  if (now != stampSecond_) {
    stampSecond_ = now;
    char text[32];
    // gmtime's shared result is only touched under mutex_.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
    stamp_ = text;
  }
  return stamp_;
}

void LogSink::Write(const LogLine& line) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Formatting and writing both happen under the lock, so lines from different threads never
  // interleave and keep the order of their Write calls.
  std::string text = line.Format(format_, Stamp());
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
}

void LogSink::Flush() {
  std::lock_guard<std::mutex> hold(mutex_);
  std::fflush(stderr);
}
