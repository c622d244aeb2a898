// The download loop against a scripted link and a real scratch directory.
#include "download/DownloadLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "download/DownloadProtocol.h"
#include "state/DownloadServerQueue.h"
#include "state/RunState.h"
#include "tests/support/Pattern.h"
#include "tests/support/RunStateReset.h"
#include "tests/support/ScratchPath.h"
#include "ui/MessageNumbers.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using namespace download;

// Copies the half-open range [from, to), so Slice(b, 2, 4) yields b[2] and b[3]; ranges beyond b
// are not checked.
Bytes Slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

// Splits bytes into reads of at most `piece` bytes.
std::vector<Bytes> Pieces(const Bytes& b, size_t piece) {
  std::vector<Bytes> out;
  // The last piece holds what is left: 12345 bytes in pieces of 2500 give four reads of 2500 and
  // one of 2345. Empty input gives no pieces at all.
  for (size_t at = 0; at < b.size(); at += piece) out.push_back(Slice(b, at, std::min(b.size(), at + piece)));
  return out;
}

// Any lone first byte counts as the ready byte, since the loop checks only that the first read is
// one byte long and nothing came before it.
const Bytes kReady = {0x2A};

// A scripted link (each read returns the next piece; past the end the link
// has failed) over a scratch directory.
class FakeIo : public DownloadIo {
 public:
  explicit FakeIo(const fs::path& dir) : dir_(dir) {}

  // Receive consumes these from the front. A piece longer than the capacity is handed out over
  // several reads, and the rest stays at the front.
  std::deque<Bytes> reads;
  std::vector<Bytes> sends;
  // Counts Send calls of length 0, the pacing calls the loop makes after each read of file data.
  // sends holds only the calls that carry bytes.
  int emptySends = 0;
  int repaints = 0;
  std::vector<int> statusMessages;
  bool freeKnown = true;
  // Large enough that the 150 % space check passes unless a test lowers it.
  uint64_t freeBytes = uint64_t(1) << 40;
  bool failOpen = false;
  // Counts calls even when the script is exhausted, so a test can prove that the loop never
  // reached Receive.
  int readCalls = 0;

  int Receive(uint8_t* buffer, int capacity) override {
    ++readCalls;
    // An exhausted script reports a failed link. A test whose loop ends on its own must therefore
    // leave no piece unread, and one that reads too far ends in kLinkFailed.
    if (reads.empty()) return -1;
    Bytes& next = reads.front();
    // The count is capped by capacity. The copied prefix is erased, and the piece is dropped only
    // once nothing of it is left.
    const int n = static_cast<int>(std::min<size_t>(next.size(), static_cast<size_t>(capacity)));
    std::copy(next.begin(), next.begin() + n, buffer);
    next.erase(next.begin(), next.begin() + n);
    if (next.empty()) reads.pop_front();
    return n;
  }
  void Send(const uint8_t* data, int length) override {
    if (length == 0) ++emptySends;
    else sends.emplace_back(data, data + length);
  }
  bool FreeDiskBytes(uint64_t* bytes) override {
    *bytes = freeBytes;
    return freeKnown;
  }
  void RemoveFile(const std::string& name) override {
    std::error_code ec;
    fs::remove(dir_ / name, ec);
  }
  std::FILE* OpenForAppend(const std::string& name, uint64_t* size) override {
    if (failOpen) return nullptr;
    // Append mode keeps existing bytes. Seeking to the end and taking ftell reports the size
    // already on disk, so 4321 bytes there make the loop send offset 4321.
    std::FILE* f = std::fopen((dir_ / name).string().c_str(), "ab");
    if (f == nullptr) return nullptr;
    std::fseek(f, 0, SEEK_END);
    *size = static_cast<uint64_t>(std::ftell(f));
    return f;
  }
  void Repaint() override { ++repaints; }
  void ShowStatusMessage(int number) override { statusMessages.push_back(number); }

 private:
  fs::path dir_;
};

class DownloadLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own directory under its test name. The remove_all that follows clears
    // anything a crashed earlier run left behind, which would otherwise be taken for a partial
    // file.
    dir_ = ScratchPath("z3k-download-loop-" +
                         std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Clears the shared flags that RunDownload requires cleared. CurrentVersion 57 lets the tests
    // see it overwritten by the offer or zeroed by a refusal.
    ResetRunState();
    CurrentVersion = 57;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void WriteFile(const std::string& name, const Bytes& content) {
    // ofstream truncates, so a second WriteFile of the same name replaces the first.
    std::ofstream(dir_ / name, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), content.size());
  }
  Bytes ReadFile(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bool Exists(const std::string& name) { return fs::exists(dir_ / name); }
  // Drains the queue while it reads it, so a second call returns nothing.
  std::vector<std::string> QueuedHosts() {
    std::vector<std::string> hosts;
    DownloadServerLock hold(DownloadServerQueue);
    while (auto e = DownloadServerQueue.PopFront(hold)) hosts.push_back(e->Host + ":" + std::to_string(e->Port));
    return hosts;
  }
  // Adds a server at the back, as one already waiting before the download runs.
  void Queue(const std::string& host, uint16_t port) {
    std::unique_ptr<DownloadServerEntry> e(new DownloadServerEntry);
    e->Host = host;
    e->Port = port;
    DownloadServerLock hold(DownloadServerQueue);
    DownloadServerQueue.PushBack(hold, std::move(e));
  }

  fs::path dir_;
};

Bytes Header(uint32_t version, uint32_t size, const std::string& name) {
  return EncodeReplyHeader(ReplyHeader{version, size, name});
}

// Fresh, resumed, already complete, empty and version-only downloads, with
// the reply and the file cut into reads of every awkward size.
TEST_F(DownloadLoopTest, StoresTheOfferedFile) {
  struct Case {
    const char* what;
    std::string name;
    size_t size;
    size_t onDisk;         // bytes of the right file already there
    size_t junkOnDisk;     // or a file of unrelated bytes
    size_t replyPiece;     // reads of the reply header
    size_t filePiece;      // reads of the file
    uint32_t expectedOffset;
  };
  // "resume": 4321 of 10000 bytes are on disk, so offset 4321 goes out and the remaining 5679
  // arrive as seven reads of 777 plus one of 240. "complete already" sends offset 5000 and ends
  // without reading any file bytes. "longer file" puts 3500 junk bytes under a 3000-byte offer, so
  // the file is deleted and fetched from 0. Both version-only cases expect offset 0 despite bytes
  // on disk.
  const Case cases[] = {
      {"fresh", "57to58.z3p", 12345, 0, 0, 1000, 2500, 0},
      {"fresh, reply one byte at a time", "57to58.z3p", 3000, 0, 0, 1, 2500, 0},
      {"fresh, file one byte at a time", "57to58.z3p", 40, 0, 0, 3, 1, 0},
      {"resume", "57to58.z3p", 10000, 4321, 0, 1000, 777, 4321},
      {"complete already", "57to58.z3p", 5000, 5000, 0, 1000, 2500, 5000},
      {"empty file", "empty.z3p", 0, 0, 0, 1000, 2500, 0},
      {"version-only name refetched whole", "Version58.txt", 3000, 3000, 0, 1000, 2500, 0},
      {"version-only, upper-case X", "NOTES.TX", 3000, 1000, 0, 1000, 2500, 0},
      {"longer file on disk fetched again", "57to58.z3p", 3000, 0, 3500, 1000, 2500, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp is called per case to reset the directory and the flags. TearDown runs only once,
    // after the last case.
    SetUp();
    const Bytes content = Pattern(c.size, 7);
    // The bytes on disk are a prefix of the same pattern, so a correct resume yields exactly
    // content.
    if (c.onDisk > 0) WriteFile(c.name, Slice(content, 0, c.onDisk));
    if (c.junkOnDisk > 0) WriteFile(c.name, Pattern(c.junkOnDisk, 99));
    FakeIo io(dir_);
    io.reads.push_back(kReady);
    for (const Bytes& p : Pieces(Header(58, static_cast<uint32_t>(c.size), c.name), c.replyPiece)) io.reads.push_back(p);
    // The script delivers only the bytes past the offset the loop is expected to send.
    for (const Bytes& p : Pieces(Slice(content, c.expectedOffset, c.size), c.filePiece)) io.reads.push_back(p);

    EXPECT_EQ(RunDownload(io), DownloadOutcome::kEnded);
    // The loop must stop after the last file byte. Any further read would hit the exhausted script
    // and fail the link.
    EXPECT_TRUE(io.reads.empty()) << "reads left over";
    // Exactly one byte-carrying send, the offset. Pacing sends have length 0 and are counted
    // elsewhere.
    ASSERT_EQ(io.sends.size(), 1u);
    EXPECT_EQ(io.sends[0], EncodeNumber(c.expectedOffset));
    EXPECT_EQ(ReadFile(c.name), content);
    EXPECT_EQ(HandOver.FileComplete.load(), 1);
    EXPECT_EQ(HandOver.PhaseDone.load(), 1);
    EXPECT_EQ(HandOver.ServerReady.load(), 1);
    EXPECT_EQ(HandOver.ServerRefused.load(), 0);
    EXPECT_EQ(HandOver.DownloadRunning.load(), 0);
    EXPECT_EQ(HandOver.ReceivedBytes.load(), c.size);
    EXPECT_EQ(HandOver.ExpectedSize.load(), c.size);
    EXPECT_EQ(CurrentVersion.load(), 58u);
    EXPECT_EQ(HandOver.OfferedVersion.load(), 58u);
    char name[200];
    ASSERT_TRUE(CopyPatchFileName(name, sizeof name));
    EXPECT_EQ(std::string(name), c.name);
    EXPECT_GE(io.repaints, 1) << "the dialog must see PhaseDone";
  }
}

TEST_F(DownloadLoopTest, SingleByteWhileReceivingIsFileData) {
  const Bytes content = Pattern(4, 3);
  FakeIo io(dir_);
  // After the header, single-byte reads are file data, not a second ready byte. The three reads
  // (1, 1 and 2 bytes) give three pacing sends.
  io.reads = {kReady, Header(58, 4, "a.z3p"), {content[0]}, {content[1]}, Slice(content, 2, 4)};
  EXPECT_EQ(RunDownload(io), DownloadOutcome::kEnded);
  EXPECT_EQ(ReadFile("a.z3p"), content);
  EXPECT_EQ(io.emptySends, 3) << "one pacing send per read of file data";
}

TEST_F(DownloadLoopTest, RefusalsQueueTheirServersBehindTheWaitingOnes) {
  struct Case {
    uint8_t reason;
    int refused;  // ServerRefused and ServerReady
  };
  // Reason 9 is unknown to the loop. Its entries are still queued, but ServerRefused and
  // ServerReady stay as the ready byte left them.
  const Case cases[] = {{kNoValidPatch, 1}, {kServerFull, 1}, {kServerNotUpToDate, 0}, {9, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reason));
    SetUp();
    Queue("waiting-1", 1);
    Queue("waiting-2", 2);
    Refusal r;
    r.reason = c.reason;
    // The 100-character host and the empty host are expected to be skipped. The other three are
    // queued in the order given, port with host.
    r.entries = {{11678, "dl-a"}, {11679, "127.0.0.2"}, {5, std::string(100, 'h')}, {6, ""}, {7, "dl-c"}};
    FakeIo io(dir_);
    io.reads = {kReady, EncodeRefusal(r)};
    EXPECT_EQ(RunDownload(io), DownloadOutcome::kEnded);
    // Entries from the refusal go behind the servers already waiting, never ahead of them.
    EXPECT_EQ(QueuedHosts(), (std::vector<std::string>{"waiting-1:1", "waiting-2:2", "dl-a:11678", "127.0.0.2:11679",
                                                       "dl-c:7"}));
    EXPECT_EQ(HandOver.PhaseDone.load(), 1);
    EXPECT_EQ(HandOver.ServerRefused.load(), c.refused);
    EXPECT_EQ(HandOver.ServerReady.load(), 1) << "the ready byte came first";
    EXPECT_EQ(HandOver.FileComplete.load(), 0);
    EXPECT_EQ(CurrentVersion.load(), 0u);
    EXPECT_TRUE(io.sends.empty());
    EXPECT_GE(io.repaints, 1);
  }
}

TEST_F(DownloadLoopTest, RefusalInsteadOfTheReadyByteLargerThanOneRead) {
  // No ready byte is sent. The first read is many bytes long, so it goes to the reply parser, and
  // ServerReady is set only by the kServerFull path.
  Refusal r{kServerFull, {}};
  for (int i = 0; i < 30; ++i) r.entries.push_back({static_cast<uint16_t>(i), std::string(99, static_cast<char>('a' + i % 26))});
  const Bytes wire = EncodeRefusal(r);
  // Ensures the refusal needs at least two reads, so the parser must take it as incomplete first.
  ASSERT_GT(wire.size(), kReadSize);
  FakeIo io(dir_);
  io.reads = {wire};  // delivered as reads of kReadSize and the rest
  EXPECT_EQ(RunDownload(io), DownloadOutcome::kEnded);
  EXPECT_EQ(QueuedHosts().size(), 30u);
  EXPECT_EQ(HandOver.ServerRefused.load(), 1);
  EXPECT_EQ(HandOver.ServerReady.load(), 1);
}

// Hostile or broken replies end the download before anything is written.
TEST_F(DownloadLoopTest, HostileRepliesWriteNothing) {
  struct Case {
    const char* what;
    Bytes reply;
  };
  // One byte past a valid header must fail, since the server sends nothing before it has the
  // offset.
  Bytes trailing = Header(58, 10, "a.z3p");
  trailing.push_back(1);
  const Case cases[] = {
      {"parent path", Header(58, 10, "..\\evil.dll")},
      {"drive", Header(58, 10, "C:\\x")},
      {"device", Header(58, 10, "CON")},
      {"stream", Header(58, 10, "a:b")},
      {"slash", Header(58, 10, "../../etc/x")},
      {"empty name", Header(58, 10, "")},
      {"trailing dot", Header(58, 10, "evil.dll.")},
      {"name too long", Header(58, 10, std::string(kMaxFileNameLength + 1, 'a'))},
      {"bytes after the header", trailing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    FakeIo io(dir_);
    // The ten trailing bytes would be file data if the header were accepted; the loop must stop
    // before taking them.
    io.reads = {kReady, c.reply, Bytes(10, 0x41)};
    EXPECT_EQ(RunDownload(io), DownloadOutcome::kProtocolError);
    EXPECT_TRUE(fs::is_empty(dir_)) << "a file was written";
    EXPECT_TRUE(io.sends.empty()) << "an offset was sent";
    EXPECT_EQ(HandOver.FileComplete.load(), 0);
    EXPECT_EQ(HandOver.DownloadRunning.load(), 0);
  }
}

// A server may not offer a file under the name of one of the patcher's own
// files: a version-only name would have the real one deleted and replaced, a
// shorter announced size would have it deleted and fetched anew.
TEST_F(DownloadLoopTest, OwnFilesAreNeverOverwritten) {
  struct Case {
    const char* what;
    const char* name;
    uint32_t size;
  };
  const Bytes list = Pattern(300, 1), library = Pattern(5000, 2);
  // Each name targets a file the patcher owns. ServerList.Txt as a version-only name would be
  // deleted and replaced, PATCHW32.dll announced at 100 bytes against 5000 on disk would be
  // deleted and refetched, and d3d9.dll must not be created.
  const Case cases[] = {
      {"server list as a version-only file", "ServerList.Txt", 40},
      {"patch library, announced shorter", "PATCHW32.dll", 100},
      {"a library Windows would load", "d3d9.dll", 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    WriteFile("ServerList.Txt", list);
    WriteFile("PATCHW32.dll", library);
    FakeIo io(dir_);
    io.reads = {kReady, Header(58, c.size, c.name), Pattern(c.size, 9)};
    EXPECT_EQ(RunDownload(io), DownloadOutcome::kProtocolError);
    EXPECT_EQ(ReadFile("ServerList.Txt"), list);
    EXPECT_EQ(ReadFile("PATCHW32.dll"), library);
    EXPECT_FALSE(fs::exists(dir_ / "d3d9.dll"));
    EXPECT_TRUE(io.sends.empty()) << "an offset was sent";
  }
}

TEST_F(DownloadLoopTest, LinkFailureOrExcessBytesKeepThePartialFile) {
  const Bytes content = Pattern(6000, 5);
  {
    FakeIo io(dir_);
    // The script ends after 4000 of 6000 bytes. The failed link returns kLinkFailed and leaves
    // those 4000 bytes on disk.
    io.reads = {kReady, Header(58, 6000, "p.z3p"), Slice(content, 0, 2500), Slice(content, 2500, 4000)};
    EXPECT_EQ(RunDownload(io), DownloadOutcome::kLinkFailed);
    EXPECT_EQ(ReadFile("p.z3p"), Slice(content, 0, 4000));
    EXPECT_EQ(HandOver.FileComplete.load(), 0);
    EXPECT_EQ(HandOver.PhaseDone.load(), 0);
  }
  SetUp();
  WriteFile("p.z3p", Slice(content, 0, 4000));
  FakeIo io(dir_);
  // 2001 bytes arrive where only 2000 remain. The whole read is rejected before fwrite, so the
  // file keeps its 4000 bytes, and the offset 4000 was still sent.
  Bytes tooMuch = Slice(content, 4000, 6000);
  tooMuch.push_back(0);
  io.reads = {kReady, Header(58, 6000, "p.z3p"), tooMuch};
  EXPECT_EQ(RunDownload(io), DownloadOutcome::kProtocolError);
  EXPECT_EQ(io.sends, std::vector<Bytes>{EncodeNumber(4000)});
  EXPECT_EQ(ReadFile("p.z3p"), Slice(content, 0, 4000));
}

TEST_F(DownloadLoopTest, TooLittleDiskSpaceWaitsWithTheStatusLine) {
  struct Case {
    uint64_t freeBytes;
    bool enough;
  };
  // 150 % of 1000 bytes, integer arithmetic.
  const Case cases[] = {{1499, false}, {1500, true}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.freeBytes);
    SetUp();
    FakeIo io(dir_);
    io.freeBytes = c.freeBytes;
    io.reads = {kReady, Header(58, 1000, "d.z3p"), Pattern(1000, 1)};
    const DownloadOutcome outcome = RunDownload(io);
    if (c.enough) {
      EXPECT_EQ(outcome, DownloadOutcome::kEnded);
      EXPECT_TRUE(io.statusMessages.empty());
    } else {
      // The file bytes never come to a client that sent no offset; here the
      // script hands them over anyway and they must not be taken as a reply.
      EXPECT_NE(outcome, DownloadOutcome::kEnded);
      EXPECT_EQ(io.statusMessages, std::vector<int>{kDiskSpaceMessage});
      EXPECT_TRUE(io.sends.empty());
      EXPECT_TRUE(fs::is_empty(dir_));
      EXPECT_EQ(HandOver.ReceiveState.load(), AwaitingHeader);
      EXPECT_EQ(HandOver.FileComplete.load(), 0);
    }
  }
}

TEST_F(DownloadLoopTest, UnopenableFileIsAnError) {
  FakeIo io(dir_);
  io.failOpen = true;
  // With no file opened, the offset is never sent and the file bytes stay unread.
  io.reads = {kReady, Header(58, 10, "locked.z3p"), Pattern(10, 1)};
  EXPECT_EQ(RunDownload(io), DownloadOutcome::kFileError);
  EXPECT_TRUE(io.sends.empty());
  EXPECT_EQ(HandOver.FileComplete.load(), 0);
}

TEST_F(DownloadLoopTest, SecondRunOrDoneFlagLeavesAtOnce) {
  FakeIo io(dir_);
  io.reads = {kReady};
  HandOver.DownloadRunning = 1;
  // The loop returns before touching DownloadRunning, so the other run's flag is left set.
  EXPECT_EQ(RunDownload(io), DownloadOutcome::kAlreadyRunning);
  EXPECT_EQ(HandOver.DownloadRunning.load(), 1);
  HandOver.DownloadRunning = 0;
  HandOver.PhaseDone = 1;
  // PhaseDone already set stops the loop before its first read. The loop ends at kContinue, so
  // neither PhaseDone nor the repaint branch runs.
  EXPECT_EQ(RunDownload(io), DownloadOutcome::kEnded);
  EXPECT_EQ(io.readCalls, 0);
  EXPECT_EQ(HandOver.DownloadRunning.load(), 0);
}

// A link whose reads wait for the peer, and a driver on the main thread that
// acts on the flags as soon as they change.
class BlockingIo : public FakeIo {
 public:
  using FakeIo::FakeIo;
  void Deliver(Bytes b) {
    std::lock_guard<std::mutex> hold(lock_);
    pending_.push_back(std::move(b));
    wake_.notify_all();
  }
  int Receive(uint8_t* buffer, int capacity) override {
    std::unique_lock<std::mutex> hold(lock_);
    // Waits without a timeout, so a test must deliver enough pieces for the loop to finish. An
    // empty piece stands for a failed link.
    wake_.wait(hold, [&] { return !pending_.empty(); });
    Bytes next = std::move(pending_.front());
    pending_.pop_front();
    if (next.empty()) return -1;
    const int n = static_cast<int>(std::min<size_t>(next.size(), static_cast<size_t>(capacity)));
    std::copy(next.begin(), next.begin() + n, buffer);
    // What the capacity leaves over goes back to the front, so the next read continues the same
    // piece.
    if (static_cast<size_t>(n) < next.size()) pending_.push_front(Bytes(next.begin() + n, next.end()));
    return n;
  }
  void Send(const uint8_t* data, int length) override {
    std::lock_guard<std::mutex> hold(lock_);
    // Keeps only sends that carry bytes; pacing calls are dropped.
    if (length > 0) offsets_.emplace_back(data, data + length);
  }
  std::vector<Bytes> Offsets() {
    std::lock_guard<std::mutex> hold(lock_);
    return offsets_;
  }

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Bytes> pending_;
  std::vector<Bytes> offsets_;
};

void WaitFor(const std::atomic<int>& flag) {
  // Polls at most 5000 times at 1 ms each, then returns without failing. The expectations that
  // follow report a flag that never came.
  for (int i = 0; i < 5000 && flag.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(DownloadLoopTest, DriverSeesEntriesAndFlagsAsSoonAsServerReady) {
  Queue("waiting", 1);
  BlockingIo io(dir_);
  DownloadOutcome outcome = DownloadOutcome::kEnded;
  std::thread thread([&] { outcome = RunDownload(io); });
  // A refusal without a ready byte. ServerReady is set last in Run, so the driver's reads below
  // must already find everything else in place.
  io.Deliver(EncodeRefusal(Refusal{kServerFull, {{2, "other-a"}, {3, "other-b"}}}));
  WaitFor(HandOver.ServerReady);
  // What the driver reads right after ServerReady: the switch must find the
  // refusal's servers and PhaseDone already set (it resets PhaseDone next).
  EXPECT_EQ(HandOver.ServerRefused.load(), 1);
  EXPECT_EQ(HandOver.PhaseDone.load(), 1);
  EXPECT_EQ(QueuedHosts(), (std::vector<std::string>{"waiting:1", "other-a:2", "other-b:3"}));
  EXPECT_EQ(HandOver.DownloadRunning.load(), 0) << "a thread started for the next server would be turned away";
  thread.join();
  EXPECT_EQ(outcome, DownloadOutcome::kEnded);
}

TEST_F(DownloadLoopTest, DriverSeesTheFileCompleteWithPhaseDone) {
  const Bytes content = Pattern(20000, 11);
  BlockingIo io(dir_);
  std::thread thread([&] { RunDownload(io); });
  io.Deliver(kReady);
  WaitFor(HandOver.ServerReady);
  io.Deliver(Header(59, 20000, "58to59.z3p"));
  // 20000 bytes in pieces of 1500 make thirteen full reads and one of 500.
  for (const Bytes& p : Pieces(content, 1500)) io.Deliver(p);
  WaitFor(HandOver.PhaseDone);
  // FileComplete is stored before PhaseDone, so a driver woken by PhaseDone must see it.
  EXPECT_EQ(HandOver.FileComplete.load(), 1);
  EXPECT_EQ(HandOver.DownloadRunning.load(), 0);
  thread.join();
  // A fresh file makes the loop send offset 0 and nothing else.
  EXPECT_EQ(io.Offsets(), std::vector<Bytes>{EncodeNumber(0)});
  EXPECT_EQ(ReadFile("58to59.z3p"), content);
}

}  // namespace
