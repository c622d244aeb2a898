// Log lines (escaping in both formats), the metrics text and its file, and
// the pid file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Service.h"
#include "server/common/LogLine.h"
#include "server/common/Metrics.h"
#include "server/common/StateFiles.h"

namespace {

// The whole contents of the file, or empty when it cannot be opened.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Entries of dir except those starting with a dot, which also drops . and ..; empty when the
// folder cannot be opened. The order is whatever readdir gives, and the tests only compare lists
// of zero or one name.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = d ? readdir(d) : nullptr)
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  if (d) closedir(d);
  return names;
}

// A fresh folder under /tmp for one test, emptied and removed on destruction. Only files directly
// inside are removed, so a test must not leave subfolders behind.
struct TempDir {
  TempDir() {
    char name[] = "/tmp/server-common-XXXXXX";
    path = mkdtemp(name);
  }
  ~TempDir() {
    for (const std::string& n : Names(path)) std::remove((path + "/" + n).c_str());
    rmdir(path.c_str());
  }
  std::string path;
};

// Each case gives a raw value and its expected rendering in key=value and in JSON. They cover the
// plain path, the empty value (quoted so the field stays visible), separators, escapes, a forged
// second line, NUL and bytes above 0x7E.
TEST(LogLine, ValuesCannotBreakTheLineInEitherFormat) {
  struct Case {
    std::string value;
    const char* keyValue;
    const char* json;
  };
  const Case cases[] = {
      {"127.0.0.1:5555", "127.0.0.1:5555", "\"127.0.0.1:5555\""},
      {"", "\"\"", "\"\""},
      {"two words", "\"two words\"", "\"two words\""},
      {"a=b", "\"a=b\"", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\"", "\"back\\\\slash\""},
      {"line\nevent=forged", "\"line\\nevent=forged\"", "\"line\\nevent=forged\""},
      {"cr\rtab\t", "\"cr\\rtab\\t\"", "\"cr\\rtab\\t\""},
      {std::string("nul\0bel\x07", 8), "\"nul\\x00bel\\x07\"", "\"nul\\u0000bel\\u0007\""},
      {"\xC3\xA9t\xE9", "\"\\xc3\\xa9t\\xe9\"", "\"\\u00c3\\u00a9t\\u00e9\""},
  };
  for (const Case& c : cases) {
    LogLine line("test");
    line.Text("v", c.value);
    // Streaming c.value names the failing case in the test output.
    EXPECT_EQ(line.Format(LogFormat::kKeyValue, ""), std::string("event=test v=") + c.keyValue) << c.value;
    EXPECT_EQ(line.Format(LogFormat::kJson, ""), std::string("{\"event\":\"test\",\"v\":") + c.json + "}") << c.value;
  }
}

TEST(LogLine, NumbersTimeAndFieldOrder) {
  LogLine line("download");
  // Fixed writes infinity as 0.0, and rounds 67.2134 to 67.213 with 3 decimals.
  line.Text("client", "10.0.0.1:4000").Number("bytes", 16800000).Fixed("duration_s", 67.2134, 3).Fixed("x", std::numeric_limits<double>::infinity(), 1);
  EXPECT_EQ(line.Format(LogFormat::kKeyValue, "2026-12-13T02:48:42Z"),
            "time=2026-12-13T02:48:42Z event=download client=10.0.0.1:4000 bytes=16800000 duration_s=67.213 x=0.0");
  EXPECT_EQ(line.Format(LogFormat::kJson, "2026-12-13T02:48:42Z"),
            "{\"time\":\"2026-12-13T02:48:42Z\",\"event\":\"download\",\"client\":\"10.0.0.1:4000\","
            "\"bytes\":16800000,\"duration_s\":67.213,\"x\":0.0}");
  // Value returns a field as written in key=value, and empty for an unknown key.
  EXPECT_EQ(line.Value("bytes"), "16800000");
  EXPECT_EQ(line.Value("missing"), "");

  LogFormat f = LogFormat::kKeyValue;
  EXPECT_TRUE(ParseLogFormat("json", &f));
  EXPECT_EQ(f, LogFormat::kJson);
  // Parsing is case-sensitive, and the empty string is not a format.
  EXPECT_FALSE(ParseLogFormat("JSON", &f));
  EXPECT_FALSE(ParseLogFormat("", &f));
}

TEST(Metrics, PrometheusTextFormat) {
  MetricsText m;
  // A count above 2^32 checks that whole numbers print exactly, not in %g's exponent form.
  m.Counter("z3k_test_requests_total", "Requests.", 1234567890123u);
  m.Family("z3k_test_refusals_total", "counter", "Refusals by reason.");
  m.Sample("z3k_test_refusals_total", {{"reason", "server_full"}}, 3);
  // Label values escape backslash, quote and newline, and labels keep the order given.
  m.Sample("z3k_test_refusals_total", {{"reason", "odd \"name\"\\\n"}, {"b", "2"}}, 0);
  m.Gauge("z3k_test_rate", "A rate.", 0.25);
  EXPECT_EQ(m.Text(),
            "# HELP z3k_test_requests_total Requests.\n"
            "# TYPE z3k_test_requests_total counter\n"
            "z3k_test_requests_total 1234567890123\n"
            "# HELP z3k_test_refusals_total Refusals by reason.\n"
            "# TYPE z3k_test_refusals_total counter\n"
            "z3k_test_refusals_total{reason=\"server_full\"} 3\n"
            "z3k_test_refusals_total{reason=\"odd \\\"name\\\"\\\\\\n\",b=\"2\"} 0\n"
            "# HELP z3k_test_rate A rate.\n"
            "# TYPE z3k_test_rate gauge\n"
            "z3k_test_rate 0.25\n");
}

TEST(Metrics, FileIsReplacedWholeAndFailuresAreReportedOnceAMinute) {
  TempDir dir;
  std::vector<std::string> reports;
  auto report = [&reports](const std::string& e) { reports.push_back(e); };
  MetricsFile file(dir.path + "/z3k.prom", report);
  EXPECT_TRUE(file.Write("a 1\n", 1000));
  EXPECT_TRUE(file.Write("a 2\n", 6000));
  EXPECT_EQ(ReadFile(dir.path + "/z3k.prom"), "a 2\n");
  EXPECT_EQ(Names(dir.path), std::vector<std::string>{"z3k.prom"}) << "no temporary file left behind";
  EXPECT_TRUE(reports.empty());

  MetricsFile broken(dir.path + "/missing/z3k.prom", report);
  // Writes every 5 s from 1 s to 121 s make 25 failures. They are reported at 1 s, at 61 s with
  // the 12 failures since, and at 121 s.
  for (uint32_t t = 1000; t <= 125000; t += 5000) EXPECT_FALSE(broken.Write("a 1\n", t));
  ASSERT_EQ(reports.size(), 3u) << "at 1 s, 61 s and 121 s";
  EXPECT_EQ(reports[0], "cannot write " + dir.path + "/missing/z3k.prom: no such folder");
  EXPECT_EQ(reports[1], reports[0] + " (12 failures since the last report)");
  EXPECT_EQ(broken.Failures(), 25u);

  // An empty path turns the file off: Write returns false and reports nothing.
  MetricsFile off("", report);
  EXPECT_FALSE(off.Write("a 1\n", 0));
  EXPECT_EQ(reports.size(), 3u);
}

TEST(PidFile, RemovedOnlyWhileItNamesThisProcess) {
  TempDir dir;
  const std::string path = dir.path + "/z3k.pid";
  std::string error;
  ASSERT_TRUE(WritePidFile(path, &error)) << error;
  EXPECT_EQ(ReadFile(path), std::to_string(platform::ProcessId()) + "\n");
  RemovePidFile(path);
  EXPECT_TRUE(Names(dir.path).empty());

  ASSERT_TRUE(WritePidFile(path, &error));
  // A pid file that no longer names this process must survive RemovePidFile.
  std::ofstream(path) << "999999999\n";  // a successor wrote its own
  RemovePidFile(path);
  EXPECT_EQ(ReadFile(path), "999999999\n");

  // The missing folder makes creating the temporary file fail, and that error is described as no
  // such folder.
  EXPECT_FALSE(WritePidFile(dir.path + "/missing/z3k.pid", &error));
  EXPECT_EQ(error, "no such folder");
}

}  // namespace
