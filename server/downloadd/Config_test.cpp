// The release manifest and the server's flags.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "release/tests/ReleaseFixture.h"
#include "server/downloadd/Options.h"
#include "server/downloadd/ReleaseIndex.h"
#include "tests/support/ScratchPath.h"

namespace {

// The lines themselves are release/'s (release/tests/ManifestTest.cpp);
// here, what loading adds: the files, their kinds, the chain of steps.
TEST(ReleaseManifest, LoadChecksTheFilesTheirKindsAndTheChain) {
  namespace fs = std::filesystem;
  // One scratch directory serves every case and is rebuilt from nothing before each one.
  const fs::path dir = ScratchPath("z3k-downloadd-config-test");
  auto write = [&dir](const std::string& name, const std::string& bytes) {
    // Binary mode with truncation keeps "\r\n" and NUL bytes exact and replaces whatever an
    // earlier case wrote.
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << bytes;
  };
  struct Case {
    const char* manifest;
    // An empty problem means the manifest must load; otherwise the text only has to appear
    // somewhere in the error.
    const char* problem;  // a part of the error, "" when it loads
  };
  const Case cases[] = {
      {"57 58 a.z3p\n58 59 Version59.txt\n59 60 b.z3p\n", ""},
      {"57 58 missing.z3p\n", "missing.z3p does not exist"},
      {"57 58 sub.z3p\n", "sub.z3p is not a regular file"},
      {"57 58 junk.z3p\n", "junk.z3p is not a patch file"},
      {"57 58 1to2.pat\n", "1to2.pat is a library patch, but a name ending in 't'"},
      {"57 58 a.z3p\n58 59 Binary59.txt\n59 60 b.z3p\n", "Binary59.txt is not a short text"},
      {"57 58 a.z3p\n58 59 Version59.txt\n", "is a version-only file into the newest version"},
      {"57 58 a.z3p\n59 60 b.z3p\n", "step 57 -> 58 (a.z3p) leads to 58, from which no step leads on"},
  };
  for (const Case& c : cases) {
    // Clearing first keeps one case's manifest or leftovers out of the next; sub.z3p is made a
    // directory to hit "not a regular file".
    fs::remove_all(dir);
    fs::create_directories(dir / "sub.z3p");
    write("a.z3p", release_test::PatchLike(300, 1));
    write("b.z3p", release_test::PatchLike(300, 2));
    write("1to2.pat", release_test::PatchLike(300, 3));
    write("junk.z3p", std::string(300, 'j'));
    write("Version59.txt", "59\r\n");
    // The length argument keeps the NUL; a plain literal would stop before it and yield "59".
    write("Binary59.txt", std::string("59\0", 3));
    write("manifest.txt", c.manifest);
    ReleaseIndex index;
    std::string error;
    const bool loaded = ReleaseIndex::Load(dir.string(), &index, &error);
    if (*c.problem == '\0') {
      EXPECT_TRUE(loaded) << c.manifest << error;
    } else {
      EXPECT_FALSE(loaded) << c.manifest;
      EXPECT_NE(error.find(c.problem), std::string::npos) << error;
    }
  }
  ReleaseIndex index;
  std::string error;
  // The directory "none" does not exist at all, so loading has to fail.
  EXPECT_FALSE(ReleaseIndex::Load((dir / "none").string(), &index, &error));
  fs::remove_all(dir);
}

OptionsResult Parse(std::vector<const char*> args, ServerOptions* o, std::string* error) {
  // args is taken by value, so the program name goes in as argv[0] without touching the caller's
  // list.
  args.insert(args.begin(), "z3k-downloadd");
  return ParseOptions(static_cast<int>(args.size()), args.data(), o, error);
}

TEST(ServerFlags, ParsesFlagsAndConfigFile) {
  const std::string config = ScratchPath("z3k-downloadd-test.conf").string();
  // The config file sets port 12000, but --port=13000 later on the line wins. other-server
  // accumulates instead: the file's entry comes first and the flag's second.
  std::ofstream(config) << "# operator's settings\nreleases /srv/z3k\nport 12000\nother-server dl2.example:11678\n"
                           "max-connections 50\nmax-per-address 3\nrequire-signed /etc/z3k/PatchKeys.Txt\n";
  ServerOptions o;
  std::string error;
  ASSERT_EQ(Parse({"--config", config.c_str(), "--port=13000", "--other-server", "10.1.2.3:9", "--idle-timeout", "5",
                   "--request-timeout", "7", "--min-rate", "0", "--quiet", "--drain-timeout", "0", "--pid-file",
                   "/run/z3k-downloadd/pid", "--log-format", "json", "--metrics-file", "/tmp/d.prom",
                   "--metrics-interval", "30"},
                  &o, &error),
            OptionsResult::kRun)
      << error;
  EXPECT_EQ(o.drainTimeoutMs, 0u);
  EXPECT_EQ(o.pidFile, "/run/z3k-downloadd/pid");
  EXPECT_EQ(o.logFormat, LogFormat::kJson);
  EXPECT_EQ(o.metricsFile, "/tmp/d.prom");
  // Interval flags are given in seconds and stored in milliseconds: 30 becomes 30000, as 5 and 7
  // become 5000 and 7000 below.
  EXPECT_EQ(o.metricsIntervalMs, 30000u);
  EXPECT_EQ(o.releases, "/srv/z3k");
  EXPECT_EQ(o.port, 13000);
  EXPECT_EQ(o.maxConnections, 50);
  EXPECT_EQ(o.maxPerAddress, 3);
  EXPECT_EQ(o.idleTimeoutMs, 5000u);
  EXPECT_EQ(o.requestTimeoutMs, 7000u);
  EXPECT_EQ(o.minRate, 0u);
  EXPECT_TRUE(o.quiet);
  EXPECT_EQ(o.requireSigned, "/etc/z3k/PatchKeys.Txt");
  ASSERT_EQ(o.otherServers.size(), 2u);
  EXPECT_EQ(o.otherServers[0].host, "dl2.example");
  EXPECT_EQ(o.otherServers[1].port, 9);
  std::filesystem::remove(config);

  ServerOptions defaults;
  // --releases alone is enough for kRun; everything else takes its default.
  ASSERT_EQ(Parse({"--releases", "r"}, &defaults, &error), OptionsResult::kRun) << error;
  EXPECT_EQ(defaults.drainTimeoutMs, 60000u);
  EXPECT_EQ(defaults.logFormat, LogFormat::kKeyValue);
  EXPECT_EQ(defaults.metricsIntervalMs, 5000u);

  ServerOptions help;
  // --help returns kHelp even with no release directory.
  EXPECT_EQ(Parse({"--help"}, &help, &error), OptionsResult::kHelp);

  // Each list must give kError. Drain timeout 0 passes above, while 86401 s, one second over a
  // day, fails here, as do empty values given with "=".
  const std::vector<std::vector<const char*>> bad = {
      {},                                                // no release directory
      {"--releases", "r", "--port", "65536"},
      {"--releases", "r", "--port"},
      {"--releases", "r", "--max-connections", "0"},
      {"--releases", "r", "--max-per-address", "0"},
      {"--releases", "r", "--request-timeout", "0"},
      {"--releases", "r", "--other-server", "nohost"},
      {"--releases", "r", "--other-server", "h:0"},
      {"--releases", "r", "--bogus", "1"},
      {"--releases", "r", "stray"},
      {"--releases", "r", "--config", "/nonexistent/z3k.conf"},
      {"--releases", "r", "--require-signed"},
      {"--releases", "r", "--require-signed="},
      {"--releases", "r", "--drain-timeout", "-1"},
      {"--releases", "r", "--drain-timeout", "86401"},
      {"--releases", "r", "--log-format", "text"},
      {"--releases", "r", "--metrics-interval", "0"},
      {"--releases", "r", "--metrics-file="},
      {"--releases", "r", "--pid-file="},
  };
  for (const auto& args : bad) {
    ServerOptions x;
    // The failure names the list's last argument, or "(none)" for the empty list.
    EXPECT_EQ(Parse(args, &x, &error), OptionsResult::kError) << (args.empty() ? "(none)" : args.back());
  }
}

}  // namespace
