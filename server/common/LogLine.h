// The servers' log lines: key=value fields in the order they were added
// ("time=... event=request client=127.0.0.1:5555 result=answered"), or the
// same fields as one JSON object per line for log shippers (--log-format
// json). Values are escaped so that nothing in one can end the line or
// pass for a field of its own: in key=value, a value with a blank, '=',
// '"', '\\', a control character or a byte above 0x7E is quoted, with
// \" \\ \n \r \t and \xHH inside; in JSON, strings escape the same bytes as
// \uXXXX (a byte above 0x7E as the character of that number), so the line
// stays ASCII and valid whatever the bytes were.
//
// LogLine is a plain value. LogSink is thread-safe: whole lines, in order,
// from any thread.
#pragma once
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

enum class LogFormat { kKeyValue, kJson };

// "keyvalue" or "json".
bool ParseLogFormat(const std::string& text, LogFormat* format);

class LogLine {
 public:
  // Every line says what happened first: event=NAME.
  explicit LogLine(const char* event);

  LogLine& Text(const char* key, const std::string& value);
  LogLine& Number(const char* key, uint64_t value);
  // A number with `decimals` digits after the point (a duration, a rate).
  LogLine& Fixed(const char* key, double value, int decimals);

  // The line without its line end; time (e.g. "2026-12-13T02:48:42Z")
  // comes first unless it is empty.
  std::string Format(LogFormat format, const std::string& time) const;
  // The value of a field as written in key=value (quotes included); empty
  // when there is no such field. For tests and summaries.
  std::string Value(const char* key) const;

 private:
  struct Field {
    std::string key;
    std::string value;  // unescaped text, or the digits of a number
    bool number;
  };
  std::vector<Field> fields_;
};

// Lines to standard error, each with the UTC time of writing, buffered
// until Flush (the event loops flush before they wait).
class LogSink {
 public:
  explicit LogSink(LogFormat format);
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  void Write(const LogLine& line);
  void Flush();

 private:
  const std::string& Stamp();  // REQUIRES: mutex_ held

  const LogFormat format_;
  std::mutex mutex_;
  std::string stamp_;
  std::time_t stampSecond_ = -1;
};
