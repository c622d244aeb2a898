// z3k-downloadd on loopback: the protocol byte for byte from a raw socket,
// its limits and timeouts, and the client's download loop against it.
#include "server/downloadd/DownloadServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "download/DownloadLoop.h"
#include "download/DownloadProtocol.h"
#include "patch/Maker.h"
#include "server/downloadd/TestSupport.h"
#include "sign/Keys.h"
#include "sign/SecretKey.h"
#include "state/DownloadServerQueue.h"
#include "state/RunState.h"
#include "tests/support/RunStateReset.h"

namespace {

using namespace download;
using namespace downloadd_test;

// Every server in these tests starts with this list: each refusal carries it, and the client-loop
// test expects its hosts queued in this order.
const std::vector<RefusalEntry> kOthers = {{11678, "dl2.example"}, {1, "127.0.0.9"}};

class DownloadServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTestDir("z3k-downloadd-");
    fs::create_directories(dir_ / "releases");
    patch_ = PatchLike(300000, 1);
    version_ = VersionText(59);
    small_ = PatchLike(100, 2);
    WriteFile(dir_ / "releases" / "57to58.z3p", patch_);
    WriteFile(dir_ / "releases" / "Version59.txt", version_);
    WriteFile(dir_ / "releases" / "small.z3p", small_);
    // The manifest chains 57 to 58 to 59 to 60, one file per step: 57to58.z3p is 300000 bytes and
    // small.z3p is 100. Headers are read by length as kReplyHeaderFixedSize plus the name's
    // length, so Version59.txt adds 13.
    std::ofstream(dir_ / "releases" / "manifest.txt") << "# from to file\n57 58 57to58.z3p\n58 59 Version59.txt\n"
                                                         "59 60 small.z3p\n";
  }
  void TearDown() override {
    // Stops the server before its release directory is deleted; tests that already called Stop get
    // here a second time.
    Stop();
    fs::remove_all(dir_);
  }

  void Start(ServerOptions o = ServerOptions()) { server_.Start(o, dir_ / "releases", kOthers); }
  // Counters are copied only once the server has stopped, so the EXPECTs on stats_ read final
  // values.
  void Stop() {
    server_.Stop();
    stats_ = server_.Stats();
  }
  uint16_t Port() const { return server_.Port(); }

  fs::path dir_;
  Bytes patch_, version_, small_;
  ServerThread server_;
  ServerStats stats_;
};

TEST_F(DownloadServerTest, ServesTheFileFromTheResumeOffset) {
  Start();
  const uint32_t size = static_cast<uint32_t>(patch_.size());
  // Offsets run from the first byte to exactly the file's size, which must still get a header and
  // an empty remainder ended by a close.
  for (uint32_t offset : {0u, 1u, 150000u, size - 1, size}) {
    SCOPED_TRACE(offset);
    Client c(Port());
    ASSERT_TRUE(c.Connected());
    // The server sends one ready byte before it reads any request.
    EXPECT_EQ(c.Read(1).size(), 1u) << "ready byte";
    c.Send(EncodeNumber(57));
    const Bytes header = EncodeReplyHeader(ReplyHeader{58, size, "57to58.z3p"});
    EXPECT_EQ(c.Read(header.size()), header);
    c.Send(EncodeNumber(offset));
    Bytes rest;
    ASSERT_TRUE(c.ReadToEnd(&rest)) << "the server half-closes after the file";
    EXPECT_TRUE(rest == Bytes(patch_.begin() + offset, patch_.end())) << rest.size() << " bytes";
  }
  Stop();
  // One completion per offset, including the one at the file's size, which sends no file bytes.
  EXPECT_EQ(stats_.completed, 5u);
}

TEST_F(DownloadServerTest, RequestSentInPieces) {
  Start();
  Client c(Port());
  EXPECT_EQ(c.Read(1).size(), 1u);
  const Bytes request = EncodeNumber(59);
  // The 4-byte request goes out a byte at a time, 5 ms apart, so the server must build it from
  // several partial reads.
  for (uint8_t b : request) {
    c.Send({b});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const Bytes header = EncodeReplyHeader(ReplyHeader{60, 100, "small.z3p"});
  EXPECT_EQ(c.Read(header.size()), header);
  c.Send(EncodeNumber(0));
  Bytes rest;
  EXPECT_TRUE(c.ReadToEnd(&rest));
  EXPECT_EQ(rest, small_);
}

TEST_F(DownloadServerTest, RefusesVersionsItHasNoStepFor) {
  Start();
  struct Case {
    uint32_t version;
    uint8_t reason;
  };
  // Versions below the first step are refused as kNoValidPatch. The newest target 60 and anything
  // above it, up to the largest 32-bit value, are refused as kServerNotUpToDate.
  const Case cases[] = {{56, kNoValidPatch}, {0, kNoValidPatch}, {60, kServerNotUpToDate},
                        {61, kServerNotUpToDate}, {0xFFFFFFFFu, kServerNotUpToDate}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.version);
    Client c(Port());
    EXPECT_EQ(c.Read(1).size(), 1u);
    c.Send(EncodeNumber(k.version));
    Bytes reply;
    ASSERT_TRUE(c.ReadToEnd(&reply));
    // A refusal is the whole reply: the reason and kOthers, then a close.
    EXPECT_EQ(reply, EncodeRefusal(Refusal{k.reason, kOthers}));
  }
}

TEST_F(DownloadServerTest, OffsetBeyondTheFileGetsNothing) {
  Start();
  Client c(Port());
  EXPECT_EQ(c.Read(1).size(), 1u);
  c.Send(EncodeNumber(58));
  EXPECT_EQ(c.Read(kReplyHeaderFixedSize + 13).size(), kReplyHeaderFixedSize + 13);
  // One past the end of Version59.txt gets a close with no bytes instead of an error.
  c.Send(EncodeNumber(static_cast<uint32_t>(version_.size()) + 1));
  Bytes rest;
  EXPECT_TRUE(c.ReadToEnd(&rest));
  EXPECT_TRUE(rest.empty());
}

TEST_F(DownloadServerTest, AtItsLimitRefusesAsFullInsteadOfTheReadyByte) {
  ServerOptions o;
  o.maxConnections = 2;
  Start(o);
  // Two connections that have sent nothing fill both slots of maxConnections = 2.
  std::unique_ptr<Client> a(new Client(Port())), b(new Client(Port()));
  EXPECT_EQ(a->Read(1).size(), 1u);
  EXPECT_EQ(b->Read(1).size(), 1u);
  {
    Client c(Port());
    Bytes reply;
    ASSERT_TRUE(c.ReadToEnd(&reply));
    EXPECT_EQ(reply, EncodeRefusal(Refusal{kServerFull, kOthers}));
  }
  a.reset();  // a slot frees once the server sees the close
  Bytes ready;
  // The server frees the slot only after it notices the close, so this polls for about a second
  // with fresh connections.
  for (int i = 0; i < 50 && ready.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Client d(Port());
    ready = d.Read(1);
    if (ready.size() == 1 && ready[0] == 0) ready.clear();  // a refusal starts with 0
  }
  EXPECT_EQ(ready.size(), 1u);
}

TEST_F(DownloadServerTest, IdleAndTooSlowConnectionsAreClosed) {
  // A 32 MiB file, with the manifest replaced so that 57 leads to big.z3p only.
  WriteFile(dir_ / "releases" / "big.z3p", PatchLike(32 << 20, 3));
  std::ofstream(dir_ / "releases" / "manifest.txt") << "57 58 big.z3p\n";
  ServerOptions o;
  o.idleTimeoutMs = 1000;
  // A minimum rate of 1 GiB per 1000 ms window cannot be met on a 4096-byte receive buffer, so the
  // slow client below is closed for its rate.
  o.minRate = 1 << 30;
  o.rateWindowMs = 1000;
  Start(o);

  Client idle(Port());
  EXPECT_EQ(idle.Read(1).size(), 1u);
  const auto start = std::chrono::steady_clock::now();
  Bytes nothing;
  EXPECT_TRUE(idle.ReadToEnd(&nothing));
  EXPECT_TRUE(nothing.empty());
  // The lower bound is 900 ms against the 1000 ms idle timeout, which leaves room for timer slack.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));

  Client slow(Port(), 4096);
  EXPECT_EQ(slow.Read(1).size(), 1u);
  slow.Send(EncodeNumber(57));
  // The name big.z3p adds 7 bytes to the header.
  EXPECT_EQ(slow.Read(kReplyHeaderFixedSize + 7).size(), kReplyHeaderFixedSize + 7);
  slow.Send(EncodeNumber(0));
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  Bytes part;
  EXPECT_TRUE(slow.ReadToEnd(&part));
  EXPECT_LT(part.size(), size_t(32) << 20);
  Stop();
  // Both closes count as timeouts: the idle connection and the slow one.
  EXPECT_EQ(stats_.timedOut, 2u);
}

TEST_F(DownloadServerTest, ReloadPicksUpANewManifest) {
  Start();
  WriteFile(dir_ / "releases" / "56to57.z3p", PatchLike(100, 4));
  std::ofstream(dir_ / "releases" / "manifest.txt") << "56 57 56to57.z3p\n57 58 57to58.z3p\n";
  server_->RequestReload();
  Bytes header;
  // The reload takes effect asynchronously, so up to 50 tries 20 ms apart; 10 is the length of
  // 56to57.z3p.
  for (int i = 0; i < 50; ++i) {
    Client c(Port());
    c.Read(1);
    c.Send(EncodeNumber(56));
    header = c.Read(kReplyHeaderFixedSize + 10);
    if (header == EncodeReplyHeader(ReplyHeader{57, 100, "56to57.z3p"})) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(header, EncodeReplyHeader(ReplyHeader{57, 100, "56to57.z3p"}));
}

// --require-signed: a signed release is served; an unsigned one is refused
// at start; a reload that brings an unsigned patch keeps the release served,
// and one that brings a patch of a new key, with the key list rotated, goes in.
TEST_F(DownloadServerTest, RequireSignedAtStartAndAtReload) {
  sign::SecretKey oldKey, newKey;
  ASSERT_TRUE(oldKey.Generate() && newKey.Generate());
  const fs::path rel = dir_ / "releases";
  // Each call makes a patch from game.dat growing from 100 to 120 bytes, signed with key or
  // unsigned when key is null. MakePatch returns an empty string on success; the lambda returns
  // the patch file's size.
  auto makePatch = [&](const char* name, const sign::SecretKey* key) {
    const fs::path o = dir_ / "tree-old", n = dir_ / "tree-new";
    fs::create_directories(o);
    fs::create_directories(n);
    WriteFile(o / "game.dat", Pattern(100, 5));
    WriteFile(n / "game.dat", Pattern(120, 6));
    patch::MakeReport report;
    EXPECT_EQ(patch::MakePatch(o.string(), n.string(), (rel / name).string(), &report, key), "");
    return static_cast<uint32_t>(fs::file_size(rel / name));
  };
  const uint32_t size57 = makePatch("57to58.z3p", &oldKey);
  std::ofstream(rel / "manifest.txt", std::ios::trunc) << "57 58 57to58.z3p\n";
  // Only the old key is trusted at start.
  std::ofstream(dir_ / "keys.txt") << sign::FormatPublicKeyFile(oldKey.Public());

  ServerOptions o;
  o.releases = rel.string();
  o.requireSigned = (dir_ / "keys.txt").string();
  {
    // A manifest naming an unsigned patch makes Open fail as a bad release whose error names the
    // file. The manifest is then restored so that Start below succeeds.
    makePatch("unsigned.z3p", nullptr);
    std::ofstream(rel / "manifest.txt", std::ios::app) << "58 61 unsigned.z3p\n";
    DownloadServer refused(o);
    std::string error;
    bool badRelease = false;
    EXPECT_FALSE(refused.Open(&error, &badRelease));
    EXPECT_TRUE(badRelease);
    EXPECT_NE(error.find("unsigned.z3p"), std::string::npos) << error;
    std::ofstream(rel / "manifest.txt", std::ios::trunc) << "57 58 57to58.z3p\n";
  }
  Start(o);
  auto ask = [&](uint32_t version, size_t n) {
    Client c(Port());
    c.Read(1);
    c.Send(EncodeNumber(version));
    return c.Read(n);
  };
  EXPECT_EQ(ask(57, 1000), EncodeReplyHeader(ReplyHeader{58, size57, "57to58.z3p"}));

  // The reload is taken before the next request is answered (see RequestReload).
  const uint32_t size56 = makePatch("56to57.z3p", nullptr);
  std::ofstream(rel / "manifest.txt", std::ios::trunc) << "56 57 56to57.z3p\n57 58 57to58.z3p\n";
  server_->RequestReload();
  // The reload that brings an unsigned patch is refused, so 56 stays without a step.
  EXPECT_EQ(ask(56, 1000), EncodeRefusal(Refusal{kNoValidPatch, kOthers})) << "the unsigned step stays out";

  // The same name is rewritten as a patch signed with the new key, and that key is appended to the
  // trusted list before reloading.
  makePatch("56to57.z3p", &newKey);
  std::ofstream(dir_ / "keys.txt", std::ios::app) << sign::FormatPublicKeyLine(newKey.Public()) << "\n";
  server_->RequestReload();
  // The test expects the signed patch to be 80 bytes longer than the unsigned one made from the
  // same trees.
  const Bytes want = EncodeReplyHeader(ReplyHeader{57, size56 + 80, "56to57.z3p"});
  Bytes got;
  for (int i = 0; i < 50 && got != want; ++i) {
    got = ask(56, want.size());
    if (got != want) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(got, want);
}

// The client's download loop over a blocking socket.
class SocketIo : public DownloadIo {
 public:
  SocketIo(uint16_t port, const fs::path& dir) : client_(port), dir_(dir) {}
  bool Connected() const { return client_.Connected(); }
  // A peer close (0) and an error both come back as -1.
  int Receive(uint8_t* buffer, int capacity) override {
    const ssize_t r = recv(client_.fd(), buffer, static_cast<size_t>(capacity), 0);
    return r > 0 ? static_cast<int>(r) : -1;
  }
  void Send(const uint8_t* data, int length) override {
    // MSG_NOSIGNAL keeps a send on a socket the server has closed from raising SIGPIPE.
    if (length > 0) send(client_.fd(), data, static_cast<size_t>(length), MSG_NOSIGNAL);
  }
  bool FreeDiskBytes(uint64_t* bytes) override {
    *bytes = uint64_t(1) << 40;
    return true;
  }
  void RemoveFile(const std::string& name) override { fs::remove(dir_ / name); }
  std::FILE* OpenForAppend(const std::string& name, uint64_t* size) override {
    // "ab" creates the file or keeps its contents, and size reports the bytes already there, which
    // is where a resume starts.
    std::FILE* f = std::fopen((dir_ / name).string().c_str(), "ab");
    if (f != nullptr) {
      std::fseek(f, 0, SEEK_END);
      *size = static_cast<uint64_t>(std::ftell(f));
    }
    return f;
  }
  void Repaint() override {}
  void ShowStatusMessage(int) override {}

 private:
  Client client_;
  fs::path dir_;
};

bool WaitFor(const std::atomic<int>& flag) {
  // Waits up to 10000 one-millisecond sleeps, about 10 s, and reports whether the flag became
  // nonzero.
  for (int i = 0; i < 10000 && flag.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return flag.load() != 0;
}

TEST_F(DownloadServerTest, ClientLoopDownloadsResumesAndIsRefused) {
  ServerOptions o;
  Start(o);
  const fs::path install = dir_ / "install";
  fs::create_directories(install);
  struct Case {
    const char* what;
    uint32_t version;
    std::string file;
    size_t partial;  // bytes of the right file already on disk
    Bytes expected;
    // The expected ServerRefused value: 1 for the "no patch" case and 0 for "not up to date".
    int refused;
  };
  const Case cases[] = {
      {"fresh", 57, "57to58.z3p", 0, patch_, 0},
      {"resume", 57, "57to58.z3p", 123457, patch_, 0},
      {"version-only, complete copy refetched", 58, "Version59.txt", version_.size(), version_, 0},
      {"small", 59, "small.z3p", 0, small_, 0},
      {"no patch", 56, "", 0, {}, 1},
      {"not up to date", 60, "", 0, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The HandOver flags and the server queue are shared state, so each case starts from a reset.
    ResetRunState();
    fs::remove_all(install);
    fs::create_directories(install);
    if (c.partial > 0) WriteFile(install / c.file, Bytes(c.expected.begin(), c.expected.begin() + c.partial));
    SocketIo io(Port(), install);
    ASSERT_TRUE(io.Connected());
    // kLinkFailed stays as the outcome if RunDownload never returns a value.
    DownloadOutcome outcome = DownloadOutcome::kLinkFailed;
    std::thread thread([&] { outcome = RunDownload(io); });
    // Once the loop has taken the ready byte, the test sends the 4-byte version request itself,
    // over the same socket.
    ASSERT_TRUE(WaitFor(HandOver.ServerReady));
    const Bytes request = EncodeNumber(c.version);
    io.Send(request.data(), 4);
    EXPECT_TRUE(WaitFor(HandOver.PhaseDone));
    thread.join();
    EXPECT_EQ(outcome, DownloadOutcome::kEnded);
    EXPECT_EQ(HandOver.ServerRefused.load(), c.refused);
    if (!c.file.empty()) {
      EXPECT_EQ(HandOver.FileComplete.load(), 1);
      EXPECT_TRUE(ReadFile(install / c.file) == c.expected);
    } else {
      EXPECT_EQ(HandOver.FileComplete.load(), 0);
      // A refusal must leave the install directory empty and queue the refusal's hosts.
      EXPECT_TRUE(fs::is_empty(install));
      std::vector<std::string> hosts;
      // The queue is popped while the lock is held.
      DownloadServerLock hold(DownloadServerQueue);
      while (auto e = DownloadServerQueue.PopFront(hold)) hosts.push_back(e->Host);
      EXPECT_EQ(hosts, (std::vector<std::string>{"dl2.example", "127.0.0.9"}));
    }
  }
}

}  // namespace
