// The release manifest and the server's flags.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/downloadd/Options.h"
#include "server/downloadd/ReleaseIndex.h"
#include "tests/support/ScratchPath.h"

namespace {

TEST(ReleaseManifest, ParsesStepsAndAnswersEveryVersion) {
  ReleaseIndex index;
  std::string error;
  ASSERT_TRUE(ReleaseIndex::Parse("# from to file\r\n\n  58 59 58to59.z3p\r\n57 58 57to58.z3p\n60 61 Version61.txt\n",
                                  &index, &error))
      << error;
  EXPECT_EQ(index.Newest(), 61u);
  struct Case {
    uint32_t version;
    ReleaseIndex::Answer answer;
    const char* file;
  };
  const Case cases[] = {
      {57, ReleaseIndex::Answer::Patch, "57to58.z3p"}, {58, ReleaseIndex::Answer::Patch, "58to59.z3p"},
      {60, ReleaseIndex::Answer::Patch, "Version61.txt"}, {59, ReleaseIndex::Answer::NoPatch, nullptr},
      {1, ReleaseIndex::Answer::NoPatch, nullptr},        {61, ReleaseIndex::Answer::NotUpToDate, nullptr},
      {0xFFFFFFFFu, ReleaseIndex::Answer::NotUpToDate, nullptr},
  };
  for (const Case& c : cases) {
    const ReleaseStep* step = nullptr;
    EXPECT_EQ(index.Find(c.version, &step), c.answer) << c.version;
    if (c.file != nullptr) {
      ASSERT_NE(step, nullptr);
      EXPECT_EQ(step->file, c.file);
    }
  }
}

TEST(ReleaseManifest, RejectsWhatAClientCouldNotUse) {
  const char* bad[] = {
      "57 58\n",                      // no file
      "57 58 a.z3p extra\n",          // extra field
      "57 x a.z3p\n",                 // not a number
      "57 4294967296 a.z3p\n",        // beyond 32 bits
      "58 58 a.z3p\n",                // not forwards
      "58 57 a.z3p\n",                //
      "57 58 ..\\evil.dll\n",         // names the client refuses
      "57 58 CON.z3p\n",              //
      "57 58 a:b\n",                  //
      "57 58 ServerList.Txt\n",       // the patcher's own files
      "57 58 patchw32.dll\n",         //
      "57 58 d3d9.dll\n",             // a library Windows would load
      "57 58 run.bat\n",              //
      "57 58 a.z3p\n57 59 b.z3p\n",   // two steps from one version
  };
  for (const char* text : bad) {
    ReleaseIndex index;
    std::string error;
    EXPECT_FALSE(ReleaseIndex::Parse(text, &index, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

TEST(ReleaseManifest, LoadChecksTheFiles) {
  namespace fs = std::filesystem;
  const fs::path dir = ScratchPath("z3k-downloadd-config-test");
  fs::remove_all(dir);
  fs::create_directories(dir / "sub.z3p");
  std::ofstream(dir / "manifest.txt") << "57 58 a.z3p\n";
  ReleaseIndex index;
  std::string error;
  EXPECT_FALSE(ReleaseIndex::Load(dir.string(), &index, &error));  // a.z3p missing
  std::ofstream(dir / "a.z3p") << "bytes";
  EXPECT_TRUE(ReleaseIndex::Load(dir.string(), &index, &error)) << error;
  std::ofstream(dir / "manifest.txt") << "57 58 sub.z3p\n";
  EXPECT_FALSE(ReleaseIndex::Load(dir.string(), &index, &error));  // a directory
  EXPECT_FALSE(ReleaseIndex::Load((dir / "none").string(), &index, &error));
  fs::remove_all(dir);
}

OptionsResult Parse(std::vector<const char*> args, ServerOptions* o, std::string* error) {
  args.insert(args.begin(), "z3k-downloadd");
  return ParseOptions(static_cast<int>(args.size()), args.data(), o, error);
}

TEST(ServerFlags, ParsesFlagsAndConfigFile) {
  const std::string config = ScratchPath("z3k-downloadd-test.conf").string();
  std::ofstream(config) << "# operator's settings\nreleases /srv/z3k\nport 12000\nother-server dl2.example:11678\n"
                           "max-connections 50\nmax-per-address 3\nrequire-signed /etc/z3k/PatchKeys.Txt\n";
  ServerOptions o;
  std::string error;
  ASSERT_EQ(Parse({"--config", config.c_str(), "--port=13000", "--other-server", "10.1.2.3:9", "--idle-timeout", "5",
                   "--request-timeout", "7", "--min-rate", "0", "--quiet"},
                  &o, &error),
            OptionsResult::Run)
      << error;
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

  ServerOptions help;
  EXPECT_EQ(Parse({"--help"}, &help, &error), OptionsResult::Help);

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
  };
  for (const auto& args : bad) {
    ServerOptions x;
    EXPECT_EQ(Parse(args, &x, &error), OptionsResult::Error) << (args.empty() ? "(none)" : args.back());
  }
}

}  // namespace
