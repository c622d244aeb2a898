// z3k-downloadd against hostile clients and an unruly release directory, on
// loopback: slots held by silent or trickling sockets, a half-close after
// the resume offset, files changed or replaced while they are served,
// symbolic links in the release directory; then the program itself under a
// small open-file limit and at reloads that bring links or changed files.
#include "server/downloadd/DownloadServer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "download/DownloadProtocol.h"
#include "server/downloadd/TestSupport.h"
#include "tests/support/ScratchPath.h"

namespace {

using namespace download;
using namespace downloadd_test;

const std::vector<RefusalEntry> kOthers = {{11678, "dl2.example"}};
constexpr size_t kBigSize = 20 << 20;
const Bytes kSecret = {'r', 'o', 'o', 't', ':', 'x', ':', '0', ':', '0', '\n'};

// What a client got for one step: the parsed reply and, after a header,
// the file bytes until the server closed.
struct Got {
  ParsedReply reply;
  Bytes body;
  bool closed = false;
};

Got Fetch(uint16_t port, uint32_t version, uint32_t offset, bool halfClose = false, const char* source = nullptr) {
  Got got;
  Client c(port, 0, source);
  if (c.Read(1).size() != 1) return got;
  c.Send(EncodeNumber(version));
  Bytes head;
  while (got.reply.kind == ReplyKind::kIncomplete) {
    const Bytes b = c.Read(1);
    if (b.empty()) return got;
    head.push_back(b[0]);
    got.reply = ParseReply(head.data(), head.size());
  }
  if (got.reply.kind != ReplyKind::kHeader) {
    got.closed = c.ReadToEnd(&got.body);
    return got;
  }
  c.Send(EncodeNumber(offset));
  if (halfClose) c.HalfClose();
  got.closed = c.ReadToEnd(&got.body);
  return got;
}

// The first offset where got differs from want's start, or "none".
std::string FirstDifference(const Bytes& got, const Bytes& want) {
  if (got.size() > want.size()) return "longer than the file";
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != want[i]) return "byte " + std::to_string(i);
  return "none";
}

bool Contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ScratchPath("z3k-downloadd-hostile-" +
                         std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    patch_ = PatchLike(300000, 1);
    big_ = PatchLike(kBigSize, 2);
  }
  void TearDown() override {
    Stop();
    fs::remove_all(dir_);
  }

  // A fresh release: 57 -> 58 by a small patch, 58 -> 59 by a 20 MB one;
  // a file outside it that must never be served.
  void Prepare() {
    Stop();
    fs::remove_all(dir_);
    fs::create_directories(Rel());
    fs::create_directories(dir_ / "outside");
    WriteFile(Rel() / "57to58.z3p", patch_);
    WriteFile(Rel() / "big.z3p", big_);
    WriteFile(dir_ / "outside" / "shadow", kSecret);
    WriteManifest("57 58 57to58.z3p\n58 59 big.z3p\n");
  }
  void WriteManifest(const std::string& text) { std::ofstream(Rel() / "manifest.txt", std::ios::trunc) << text; }
  fs::path Rel() const { return dir_ / "releases"; }

  void Start(ServerOptions o = ServerOptions()) { server_.Start(o, Rel(), kOthers); }
  void Stop() {
    server_.Stop();
    stats_ = server_.Stats();
  }
  uint16_t Port() const { return server_.Port(); }

  // A client that has asked for big.z3p from its start, with a small
  // receive buffer: the server cannot run far ahead of what it reads.
  std::unique_ptr<Client> StartBigDownload() {
    std::unique_ptr<Client> c(new Client(Port(), 65536));
    EXPECT_EQ(c->Read(1).size(), 1u);
    c->Send(EncodeNumber(58));
    const Bytes header = EncodeReplyHeader(ReplyHeader{59, static_cast<uint32_t>(kBigSize), "big.z3p"});
    EXPECT_EQ(c->Read(header.size()), header);
    c->Send(EncodeNumber(0));
    return c;
  }

  fs::path dir_;
  Bytes patch_, big_;
  ServerThread server_;
  ServerStats stats_;
};

// Each case starts a server on a fresh release, attacks it and checks what
// the attacker and an honest client got.
TEST_F(HostileTest, AttackShapes) {
  const Bytes refusedFull = EncodeRefusal(Refusal{kServerFull, kOthers});
  const struct {
    const char* name;
    std::function<void()> run;
  } cases[] = {
      {"silent sockets from one address fill only that address's slots",
       [&] {
         ServerOptions o;
         o.maxConnections = 50;
         o.maxPerAddress = 3;
         Start(o);
         std::vector<std::unique_ptr<Client>> silent;
         for (int i = 0; i < 3; ++i) {
           silent.emplace_back(new Client(Port()));
           EXPECT_EQ(silent.back()->Read(1), Bytes{1}) << "ready byte " << i;
         }
         for (int i = 0; i < 2; ++i) {
           Client over(Port());
           Bytes reply;
           EXPECT_TRUE(over.ReadToEnd(&reply));
           EXPECT_EQ(reply, refusedFull) << "over the address's limit";
         }
         const Got other = Fetch(Port(), 57, 0, false, "127.0.0.2");
         EXPECT_EQ(other.reply.kind, ReplyKind::kHeader) << "another address is served";
         EXPECT_TRUE(other.body == patch_);
         silent.pop_back();  // the slot comes back once the server sees the close
         Bytes ready;
         for (int i = 0; i < 50 && ready != Bytes{1}; ++i) {
           std::this_thread::sleep_for(std::chrono::milliseconds(20));
           Client again(Port());
           ready = again.Read(1);
         }
         EXPECT_EQ(ready, Bytes{1});
         Stop();
         EXPECT_EQ(stats_.refusedAddressFull, 2u);
       }},
      {"a client trickling its request is closed at the request deadline without a file byte",
       [&] {
         ServerOptions o;
         o.idleTimeoutMs = 4000;  // longer than the request deadline, and than every gap below
         o.requestTimeoutMs = 3000;
         Start(o);
         Client c(Port());
         EXPECT_EQ(c.Read(1).size(), 1u);
         const auto start = std::chrono::steady_clock::now();
         Bytes request = EncodeNumber(57), offset = EncodeNumber(0);
         request.insert(request.end(), offset.begin(), offset.end() - 1);  // never the whole offset
         Bytes got;
         bool closed = false;
         for (size_t i = 0; i < request.size() && !closed; ++i) {
           send(c.fd(), &request[i], 1, MSG_NOSIGNAL);
           closed = c.ClosedWithin(900, &got);
         }
         if (!closed) closed = c.ClosedWithin(1000, &got);
         const auto elapsed = std::chrono::steady_clock::now() - start;
         EXPECT_TRUE(closed) << "still open after 7 s of trickling";
         EXPECT_GE(elapsed, std::chrono::milliseconds(2500));
         EXPECT_LT(elapsed, std::chrono::milliseconds(5500));
         EXPECT_LE(got.size(), kReplyHeaderFixedSize + 10) << "no more than the reply header";
       }},
      {"a half-close after the resume offset still gets the whole file",
       [&] {
         Start();
         for (uint32_t offset : {0u, 5000000u}) {
           const Got got = Fetch(Port(), 58, offset, true);
           EXPECT_TRUE(got.closed);
           EXPECT_EQ(got.body.size(), kBigSize - offset);
           EXPECT_TRUE(got.body == Bytes(big_.begin() + offset, big_.end())) << FirstDifference(got.body, big_);
         }
       }},
      {"a file replaced by another under its name keeps being served as published",
       [&] {
         Start();
         std::unique_ptr<Client> c = StartBigDownload();
         Bytes all = c->Read(2 << 20);
         WriteFile(Rel() / "big.new", PatchLike(kBigSize, 77));
         fs::rename(Rel() / "big.new", Rel() / "big.z3p");
         EXPECT_TRUE(c->ReadToEnd(&all));
         EXPECT_TRUE(all == big_) << all.size() << " bytes, first difference: " << FirstDifference(all, big_);
         const Got resumed = Fetch(Port(), 58, 1234567);
         EXPECT_TRUE(resumed.body == Bytes(big_.begin() + 1234567, big_.end())) << "a resume joins the same file";
         server_->RequestReload();  // refused: the name stands for the first file
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
         const Got whole = Fetch(Port(), 58, 0);
         EXPECT_TRUE(whole.body == big_) << FirstDifference(whole.body, big_);
       }},
      {"a symbolic link put in a served file's place leads nowhere",
       [&] {
         Start();
         fs::create_symlink(dir_ / "outside" / "shadow", Rel() / "link.tmp");
         fs::rename(Rel() / "link.tmp", Rel() / "57to58.z3p");
         const Got got = Fetch(Port(), 57, 0);
         EXPECT_FALSE(Contains(got.body, kSecret));
         EXPECT_TRUE(got.body == patch_);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Prepare();
    c.run();
  }
}

// A file changed in place while a client downloads it: the client gets the
// original bytes and a close before any changed byte, and the changed file
// is not served again (a resume would join old and new bytes).
TEST_F(HostileTest, FileChangedInPlaceWhileSent) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> change;
  } cases[] = {
      {"truncated and rewritten", [](const fs::path& p) { WriteFile(p, Pattern(kBigSize, 99)); }},
      {"truncated", [](const fs::path& p) { fs::resize_file(p, (3 << 20) + 123); }},
      {"overwritten in the middle",
       [](const fs::path& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(10 << 20);
         const Bytes other = Pattern(1 << 20, 98);
         f.write(reinterpret_cast<const char*>(other.data()), other.size());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Prepare();
    Start();
    std::unique_ptr<Client> client = StartBigDownload();
    Bytes all = client->Read(2 << 20);
    ASSERT_EQ(all.size(), size_t(2) << 20);
    c.change(Rel() / "big.z3p");
    EXPECT_TRUE(client->ReadToEnd(&all));
    EXPECT_EQ(FirstDifference(all, big_), "none") << "of " << all.size() << " bytes";
    EXPECT_LT(all.size(), kBigSize) << "closed before the end";
    for (uint32_t offset : {0u, static_cast<uint32_t>(all.size())}) {
      const Got again = Fetch(Port(), 58, offset);
      EXPECT_EQ(again.reply.kind, ReplyKind::kRefusal) << "offset " << offset;
      EXPECT_EQ(again.reply.refusal.reason, kNoValidPatch);
    }
    Stop();
    EXPECT_EQ(stats_.closedChanged, 1u);
  }
}

// A link in the release directory, or the manifest as a link, is refused
// when the release is loaded, naming it.
TEST_F(HostileTest, LinksRefusedAtLoad) {
  const struct {
    const char* name;
    std::function<void()> arrange;
    const char* named;
  } cases[] = {
      {"a link to a file outside",
       [this] {
         fs::create_symlink(dir_ / "outside" / "shadow", Rel() / "evil.z3p");
         WriteManifest("57 58 57to58.z3p\n58 61 evil.z3p\n");
       },
       "evil.z3p"},
      {"a link to a release file",
       [this] {
         fs::create_symlink("57to58.z3p", Rel() / "alias.z3p");
         WriteManifest("57 58 alias.z3p\n");
       },
       "alias.z3p"},
      {"the manifest as a link",
       [this] {
         std::ofstream(dir_ / "outside" / "manifest.txt") << "57 58 57to58.z3p\n";
         fs::remove(Rel() / "manifest.txt");
         fs::create_symlink(dir_ / "outside" / "manifest.txt", Rel() / "manifest.txt");
       },
       "manifest.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Prepare();
    c.arrange();
    ServerOptions o;
    o.releases = Rel().string();
    o.listen = "127.0.0.1";
    o.port = 0;
    DownloadServer server(o);
    std::string error;
    bool badRelease = false;
    EXPECT_FALSE(server.Open(&error, &badRelease));
    EXPECT_TRUE(badRelease);
    EXPECT_NE(error.find(c.named), std::string::npos) << error;
    EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
  }
}

// The program: what it says and does under an open-file limit too small for
// --max-connections.
TEST_F(HostileTest, ProgramUnderASmallOpenFileLimit) {
  Prepare();
  WriteManifest("57 58 57to58.z3p\n");  // one release file: 16 + 2 descriptors kept
  const struct {
    rlim_t limit;
    const char* says;
    int served;
  } cases[] = {
      {24, "open-file limit 24 leaves room for 6 connections", 6},
      {18, "open-file limit 18 is not above the 18 descriptors kept", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    ServerProcess server(Z3K_DOWNLOADD_EXE, {"--releases", Rel().string(), "--listen", "127.0.0.1", "--port", "0"},
                         dir_ / ("log-" + std::to_string(c.limit) + ".txt"), c.limit);
    ASSERT_TRUE(server.WaitForLog("event=serving ")) << server.Log();
    const std::string log = server.Log();
    EXPECT_NE(log.find(c.says), std::string::npos) << log;
    EXPECT_NE(log.find(" max_connections=" + std::to_string(c.served) + " "), std::string::npos) << log;
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < c.served; ++i) {
      held.emplace_back(new Client(LoggedPort(log)));
      EXPECT_EQ(held.back()->Read(1), Bytes{1}) << "connection " << i;
    }
    Client over(LoggedPort(log));
    Bytes reply;
    EXPECT_TRUE(over.ReadToEnd(&reply));
    EXPECT_EQ(reply, EncodeRefusal(Refusal{kServerFull, {}}));
    EXPECT_EQ(server.Stop(), 0) << server.Log();
  }
}

// The program at reloads that bring a link or a changed file: the reload is
// refused, the log names the file, and the release served stays.
TEST_F(HostileTest, ProgramRefusesReloads) {
  Prepare();
  ServerProcess server(Z3K_DOWNLOADD_EXE,
                       {"--releases", Rel().string(), "--listen", "127.0.0.1", "--port", "0", "--quiet"},
                       dir_ / "log.txt");
  ASSERT_TRUE(server.WaitForLog("event=serving ")) << server.Log();
  const uint16_t port = LoggedPort(server.Log());
  const struct {
    const char* name;
    std::function<void()> change;
    const char* named;
  } cases[] = {
      {"a link to a file outside",
       [this] {
         fs::create_symlink(dir_ / "outside" / "shadow", Rel() / "evil.z3p");
         WriteManifest("57 58 57to58.z3p\n58 59 big.z3p\n59 60 evil.z3p\n");
       },
       "evil.z3p is a symbolic link"},
      {"a link to a release file",
       [this] {
         fs::create_symlink("big.z3p", Rel() / "alias.z3p");
         WriteManifest("57 58 57to58.z3p\n58 59 big.z3p\n59 60 alias.z3p\n");
       },
       "alias.z3p is a symbolic link"},
      {"the manifest as a link",
       [this] {
         std::ofstream(dir_ / "outside" / "manifest.txt") << "57 58 57to58.z3p\n58 59 big.z3p\n59 60 x.z3p\n";
         fs::remove(Rel() / "manifest.txt");
         fs::create_symlink(dir_ / "outside" / "manifest.txt", Rel() / "manifest.txt");
       },
       "manifest.txt is a symbolic link"},
      {"a served file changed in place",
       [this] {
         WriteFile(Rel() / "57to58.z3p", PatchLike(1000, 5));
         fs::remove(Rel() / "manifest.txt");  // the link of the case before
         WriteManifest("57 58 57to58.z3p\n58 59 big.z3p\n");
       },
       "57to58.z3p changed under a name already served (size 300000 -> 1000"},
  };
  size_t refusals = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    server.Signal(SIGHUP);
    const std::string marker = "event=reload result=failed";
    bool refused = false;
    for (int i = 0; i < 150 && !refused; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const std::string log = server.Log();
      size_t count = 0;
      for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) ++count;
      refused = count > refusals;
    }
    ASSERT_TRUE(refused) << server.Log();
    ++refusals;
    EXPECT_NE(server.Log().find(c.named), std::string::npos) << server.Log();
    const Got beyond = Fetch(port, 59, 0);
    EXPECT_EQ(beyond.reply.kind, ReplyKind::kRefusal) << "59 stays the newest version";
    EXPECT_FALSE(Contains(beyond.body, kSecret));
  }
  const Got big = Fetch(port, 58, 0);
  EXPECT_TRUE(big.body == big_) << "the release served stays";
  EXPECT_EQ(server.Stop(), 0) << server.Log();
}

}  // namespace
