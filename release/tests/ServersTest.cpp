// z3k-release with the real servers on loopback: they are told by their pid
// files and asked, in the players' own protocols, until they serve the new
// release; a release broken by hand is refused at their reload (each keeps
// what it served) and at the patch server's start; check and status ask
// them what they serve.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "release/Probe.h"
#include "release/tests/StoreFixture.h"
#include "server/downloadd/TestSupport.h"

namespace release_test {
namespace {

using downloadd_test::ServerProcess;
using patch_test::ReadFile;
using patch_test::Scratch;
using patch_test::WriteFile;
using patch_test::WriteTree;

uint16_t FreePort(int type) {
  const int s = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  close(s);
  return ntohs(a.sin_port);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ReleaseServers, ToldAskedAndRefusingWhatHandsBroke) {
  Scratch s;
  const fs::path root = s.path() / "store";
  for (uint32_t v = 57; v <= 59; ++v) WriteTree(s.path() / "trees" / std::to_string(v), Game(v));
  auto tree = [&s](uint32_t v) { return (s.path() / "trees" / std::to_string(v)).string(); };
  ASSERT_EQ(RunTool({"publish", root.string(), tree(57), "--version", "57"}).code, 0);
  const release::Store store = OpenStore(root);

  const uint16_t dlPort = FreePort(SOCK_STREAM), pdPort = FreePort(SOCK_DGRAM);
  const std::string dl = "127.0.0.1:" + std::to_string(dlPort), pd = "127.0.0.1:" + std::to_string(pdPort);
  WriteFile(root / "store.conf", "patchd-address " + pd + "\ndownloadd-address " + dl + "\n");
  // The operator's patch server configuration includes the store's file.
  const std::string patchdConf = (s.path() / "patchd.conf").string();
  WriteFile(patchdConf, "listen 127.0.0.1\nport " + std::to_string(pdPort) + "\ndownload " + dl + "\nconfig " +
                            store.AnnounceFile() + "\n");
  const std::vector<std::string> patchdArgs = {"--config", patchdConf, "--pid-file", root.string() + "/patchd.pid"};
  ServerProcess downloadd(Z3K_DOWNLOADD_EXE,
                          {"--releases", store.ReleasesDir(), "--listen", "127.0.0.1", "--port",
                           std::to_string(dlPort), "--quiet", "--pid-file", root.string() + "/downloadd.pid"},
                          s.path() / "downloadd.log");
  auto patchd = std::make_unique<ServerProcess>(Z3K_PATCHD_EXE, patchdArgs, s.path() / "patchd.log");
  ASSERT_TRUE(downloadd.WaitForLog("event=serving ")) << downloadd.Log();
  ASSERT_TRUE(patchd->WaitForLog("event=serving version=57 ")) << patchd->Log();

  auto announced = [&pd] {
    uint32_t v = 0;
    std::string error;
    EXPECT_TRUE(release::AskAnnounced(pd, 3000, &v, &error)) << error;
    return v;
  };
  auto offered = [&dl](uint32_t version) {
    release::Offer offer;
    std::string error;
    EXPECT_TRUE(release::AskDownload(dl, version, 3000, &offer, &error)) << error;
    return release::Describe(offer);
  };
  const std::string newest = "refused (reason 3: at or beyond the newest version)";

  // Published while both run: told, and asked until they serve it.
  ToolRun run = RunTool({"publish", root.string(), tree(58), "--rollback"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("z3k-downloadd at " + dl + " serves the new release"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("z3k-patchd at " + pd + " announces 58"), std::string::npos) << run.out;
  EXPECT_EQ(announced(), 58u);
  const std::string patch58 = offered(57);
  EXPECT_EQ(patch58.substr(0, 15), "57to58.z3p (to ") << patch58;
  EXPECT_EQ(offered(58), newest);

  // What a hand breaks is refused at the servers' reload: each keeps what
  // it served.
  const std::string manifest = ReadFile(store.ReleasesDir() + "/manifest.txt");
  const std::string announce = ReadFile(store.AnnounceFile());
  struct Case {
    const char* what;
    std::function<void()> breakIt;
    bool downloaddRefuses;
  };
  const Case cases[] = {
      {"the patch server told a version the manifest does not reach",
       [&] { WriteFile(store.AnnounceFile(), store.AnnounceText(59)); }, false},
      {"a manifest line naming a missing file",
       [&] { WriteFile(store.ReleasesDir() + "/manifest.txt", manifest + "56 57 56to57.z3p\n"); }, true},
      {"a patch named with a last letter t",
       [&] {
         fs::copy_file(store.ReleasesDir() + "/57to58.z3p", store.ReleasesDir() + "/57to58.pat");
         WriteFile(store.ReleasesDir() + "/manifest.txt", "57 58 57to58.pat\n");
       },
       true},
  };
  const std::string kReloadFailed = "event=reload result=failed";  // both servers' log line
  size_t patchdRefusals = 0, downloaddRefusals = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.breakIt();
    downloadd.Signal(SIGHUP);
    patchd->Signal(SIGHUP);
    ASSERT_TRUE(patchd->WaitForLog(kReloadFailed, 5000));
    for (int i = 0; i < 250 && Count(patchd->Log(), kReloadFailed) == patchdRefusals; ++i) usleep(20000);
    EXPECT_EQ(Count(patchd->Log(), kReloadFailed), ++patchdRefusals) << patchd->Log();
    if (c.downloaddRefuses) {
      for (int i = 0; i < 250 && Count(downloadd.Log(), kReloadFailed) == downloaddRefusals; ++i) usleep(20000);
      EXPECT_EQ(Count(downloadd.Log(), kReloadFailed), ++downloaddRefusals) << downloadd.Log();
    }
    EXPECT_EQ(announced(), 58u);
    EXPECT_EQ(offered(57), patch58);
    EXPECT_EQ(offered(58), newest);
    WriteFile(store.ReleasesDir() + "/manifest.txt", manifest);
    WriteFile(store.AnnounceFile(), announce);
    fs::remove(store.ReleasesDir() + "/57to58.pat");
  }

  // check and status ask the servers.
  run = RunTool({"check", root.string()});
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  run = RunTool({"status", root.string()});
  EXPECT_NE(run.out.find("z3k-patchd at " + pd + " announces 58"), std::string::npos) << run.out;

  // A roll-back: 57 announced, and nothing leads beyond it.
  run = RunTool({"rollback", root.string(), "57"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(announced(), 57u);
  EXPECT_EQ(offered(57), newest);

  // The servers stopped: a publish goes in all the same (they read it when
  // they start); a patch server started on a release that disagrees with
  // its version refuses to start, naming it.
  patchd.reset();
  EXPECT_EQ(downloadd.Stop(), 0);
  EXPECT_FALSE(fs::exists(root / "patchd.pid")) << "a stopped server removes its pid file";
  run = RunTool({"publish", root.string(), tree(59)});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("z3k-patchd: not running (no pid file"), std::string::npos) << run.out;
  WriteFile(store.AnnounceFile(), store.AnnounceText(60));
  const ToolRun refused = RunProgram(Z3K_PATCHD_EXE, patchdArgs, 20000);
  EXPECT_EQ(refused.code, 2);
  EXPECT_NE(refused.err.find("the patch server announces 60 but the manifest leads no further than 59"),
            std::string::npos)
      << refused.err;
}

}  // namespace
}  // namespace release_test
