// z3k-downloadd's connection state machine without sockets: client bytes
// and times in, the bytes it sends and how it ends out, against a release
// directory on disk (the connection keeps the files the index opened).
#include "server/downloadd/DownloadConnection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "download/DownloadProtocol.h"
#include "release/tests/ReleaseFixture.h"
#include "server/downloadd/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace download;
using Bytes = std::vector<uint8_t>;

const std::vector<RefusalEntry> kOthers = {{11678, "dl2.example"}, {1, "127.0.0.9"}};
constexpr uint32_t kFileSize = 3000;  // 57to58.z3p
constexpr uint32_t kStart = 5000;     // the accept, ms

Bytes U32(uint32_t value) {
  Bytes out(4);
  PutU32(out.data(), value);
  return out;
}

Bytes Join(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

class DownloadConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = downloadd_test::FreshTestDir("z3k-downloadd-connection-");
    patch_ = release_test::PatchLike(kFileSize, 1);
    Write("57to58.z3p", patch_);
    Write("Version59.txt", "59\r\n");
    Write("59to60.z3p", release_test::PatchLike(200, 2));
    Write("manifest.txt", "57 58 57to58.z3p\n58 59 Version59.txt\n59 60 59to60.z3p\n");
    std::string error;
    ASSERT_TRUE(ReleaseIndex::Load(dir_.string(), &index_, &error)) << error;
    context_.index = &index_;
    context_.otherServers = kOthers;
    context_.stats = &stats_;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const char* name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc) << bytes;
  }

  // What the event loop does when the socket takes everything: the
  // messages, then (chunk > 0) the file in chunks read unchanged.
  Outcome Send(DownloadConnection* c, uint32_t now, size_t chunk = 1000) {
    while (c->MessagesLeft() > 0) {
      sent_.append(c->Messages(), c->MessagesLeft());
      const Outcome o = c->MessagesSent(c->MessagesLeft());
      if (o != Outcome::kOpen) return o;
    }
    if (chunk == 0) return Outcome::kOpen;
    std::string buffer(chunk, '\0');
    while (c->SendingFile()) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk, c->FileLeft()));
      const ReleaseFile::Read read = c->File()->ReadUnchanged(c->FileState(), c->Offset(), &buffer[0], want);
      if (read != ReleaseFile::Read::kOk) return c->FileUnreadable(read);
      sent_.append(buffer, 0, want);
      const Outcome o = c->FileSent(want, now);
      halfClosed_ = c->TakeHalfClose() || halfClosed_;
      if (o != Outcome::kOpen) return o;
    }
    return Outcome::kOpen;
  }

  fs::path dir_;
  std::string patch_;
  ReleaseIndex index_;
  ServerStats stats_;
  ConnectionContext context_;
  std::string sent_;  // every byte the connection handed to its socket
  bool halfClosed_ = false;
};

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// One client from the accept on: its bytes, split as given, a half-close,
// and sends when the loop would find the socket writable.
TEST_F(DownloadConnectionTest, Conversations) {
  enum Act { kRead, kEnd, kSend };
  struct Event {
    Act act;
    Bytes bytes;
  };
  const Bytes v57 = U32(57), zero = U32(0);
  const struct Case {
    const char* label;
    std::vector<Event> events;
    Outcome outcome;     // after the last event
    const char* reply;   // "header", "refusal 1", "refusal 3" or "" (ready byte alone)
    int64_t fileFrom;    // the file was sent from this offset to its end; -1: no file byte
    bool halfClosed;
    const char* reason;  // reason= of the log line ("" for none)
  } cases[] = {
      {"request and offset in one read, then the client closes",
       {{kRead, Join(v57, zero)}, {kSend, {}}, {kEnd, {}}}, Outcome::kComplete, "header", 0, true, ""},
      {"request split over several reads, resumed",
       {{kRead, {0}}, {kRead, {0, 0}}, {kSend, {}}, {kRead, {57, 0}}, {kRead, {0, 0x03}}, {kRead, {0xE8}},
        {kSend, {}}},
       Outcome::kOpen, "header", 1000, true, ""},
      {"resume offset at the end: nothing to send, half-closed at once",
       {{kRead, Join(v57, U32(kFileSize))}, {kSend, {}}}, Outcome::kOpen, "header", kFileSize, true, ""},
      {"resume offset past the end",
       {{kRead, Join(v57, U32(kFileSize + 1))}}, Outcome::kOffsetBeyondEnd, "header", -1, false,
       "offset_beyond_end"},
      {"half-close after the offset: the whole file still goes out",
       {{kRead, Join(v57, zero)}, {kEnd, {}}, {kSend, {}}}, Outcome::kComplete, "header", 0, true, ""},
      {"half-close before the offset",
       {{kRead, v57}, {kSend, {}}, {kEnd, {}}}, Outcome::kClientClosed, "header", -1, false, "client_closed"},
      {"closed before the request", {{kEnd, {}}}, Outcome::kClientClosed, "", -1, false, "client_closed"},
      {"version without a patch", {{kRead, U32(10)}, {kSend, {}}}, Outcome::kRefused, "refusal 1", -1, false,
       "no_valid_patch"},
      {"version at the newest", {{kRead, U32(60)}, {kSend, {}}}, Outcome::kRefused, "refusal 3", -1, false,
       "not_up_to_date"},
      {"version beyond the newest", {{kRead, U32(0xFFFFFFFF)}, {kSend, {}}}, Outcome::kRefused, "refusal 3", -1,
       false, "not_up_to_date"},
      {"bytes after the offset, within the allowance",
       {{kRead, Join(v57, zero)}, {kRead, Bytes(kMaxUnexpectedBytes)}, {kSend, {}}}, Outcome::kOpen, "header", 0,
       true, ""},
      {"bytes after the offset, beyond the allowance",
       {{kRead, Join(Join(v57, zero), Bytes(kMaxUnexpectedBytes + 1))}}, Outcome::kUnexpectedBytes, "header", -1,
       false, "unexpected_bytes"},
  };
  const Bytes header = EncodeReplyHeader(ReplyHeader{58, kFileSize, "57to58.z3p"});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    stats_ = ServerStats();
    sent_.clear();
    halfClosed_ = false;
    DownloadConnection c(&context_, kStart);
    Outcome outcome = Outcome::kOpen;
    for (const Event& e : k.events) {
      ASSERT_EQ(outcome, Outcome::kOpen) << "an event after the end";
      if (e.act == kRead) outcome = c.Received(e.bytes.data(), e.bytes.size(), kStart + 10);
      if (e.act == kEnd) outcome = c.ReceivedEnd();
      if (e.act == kSend) outcome = Send(&c, kStart + 20);
      halfClosed_ = c.TakeHalfClose() || halfClosed_;  // as the loop asks after each event
    }
    EXPECT_EQ(OutcomeName(outcome), std::string(OutcomeName(k.outcome)));
    std::string expected(1, '\1');  // the ready byte
    const std::string reply = k.reply;
    if (reply == "header") expected += Str(header);
    if (reply == "refusal 1") expected += Str(EncodeRefusal(Refusal{kNoValidPatch, kOthers}));
    if (reply == "refusal 3") expected += Str(EncodeRefusal(Refusal{kServerNotUpToDate, kOthers}));
    if (k.fileFrom >= 0) expected += patch_.substr(static_cast<size_t>(k.fileFrom));
    // A connection closed on the spot sends nothing more; the others have
    // flushed what they queued.
    if (outcome == Outcome::kOpen || outcome == Outcome::kComplete || outcome == Outcome::kRefused)
      EXPECT_EQ(sent_, expected);
    else
      EXPECT_EQ(sent_, expected.substr(0, sent_.size())) << "sent a prefix of the conversation";
    EXPECT_EQ(halfClosed_, k.halfClosed);
    EXPECT_FALSE(c.TakeHalfClose()) << "one half-close only";
    EXPECT_EQ(stats_.completed, k.halfClosed ? 1u : 0u);
    EXPECT_EQ(stats_.resumes, k.fileFrom > 0 ? 1u : 0u);
    EXPECT_EQ(stats_.bytesSent, k.fileFrom >= 0 ? static_cast<uint64_t>(kFileSize - k.fileFrom) : 0u);
    EXPECT_EQ(stats_.refusedNoPatch, reply == "refusal 1" ? 1u : 0u);
    EXPECT_EQ(stats_.refusedNotUpToDate, reply == "refusal 3" ? 1u : 0u);
    const Outcome end = outcome == Outcome::kOpen ? Outcome::kServerStopping : outcome;
    const LogLine line = c.EndLine(end, "127.0.0.1:4000", 1500000);
    if (outcome != Outcome::kOpen) {
      EXPECT_EQ(line.Value("reason"), k.reason);
    }
    EXPECT_EQ(line.Value("offered"), reply == "header" ? "58" : "");
    if (k.fileFrom >= 0) {
      EXPECT_EQ(line.Value("bytes"), std::to_string(kFileSize - k.fileFrom));
    }
  }
}

// Deadlines as the connection feeds them: request bytes are no progress,
// the resume offset starts the file's clock, file bytes are progress.
TEST_F(DownloadConnectionTest, Deadlines) {
  SlotLimits limits;
  limits.requestTimeoutMs = 10000;
  limits.idleTimeoutMs = 120000;
  limits.rateWindowMs = 30000;
  const Bytes request = Join(U32(57), U32(0));
  const struct Case {
    const char* label;
    uint32_t minRate;
    int requestBytes;       // request bytes given, one a second from the accept on (8: the whole request)
    uint32_t bytesPerSecond;  // file bytes sent each second once the request is whole
    uint32_t quietUntil;      // from this second on, nothing is sent
    uint32_t expiresAt;       // second of the first check that ends it
    Outcome outcome;
  } cases[] = {
      {"silent client", 0, 0, 0, 0, 10, Outcome::kRequestTimeout},
      {"request trickled, never whole", 0, 7, 0, 0, 10, Outcome::kRequestTimeout},
      {"request whole in the 8th second, then file bytes: no request timeout", 0, 8, 10, 1000, 0, Outcome::kOpen},
      {"file bytes stop", 0, 8, 10, 40, 39 + 120, Outcome::kIdleTimeout},
      {"file bytes below the minimum rate", 100, 8, 10, 1000, 8 + 30, Outcome::kTooSlow},
      {"file bytes at the minimum rate", 10, 8, 10, 1000, 0, Outcome::kOpen},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    limits.minRate = k.minRate;
    stats_ = ServerStats();
    DownloadConnection c(&context_, kStart);
    Send(&c, kStart, 0);
    Outcome outcome = Outcome::kOpen;
    uint32_t second = 1;
    for (; second <= 300 && outcome == Outcome::kOpen; ++second) {
      const uint32_t now = kStart + second * 1000;
      if (static_cast<int>(second) <= k.requestBytes) {
        ASSERT_EQ(c.Received(&request[second - 1], 1, now), Outcome::kOpen);
        Send(&c, now, 0);  // messages only: the file goes out below
      } else if (static_cast<int>(second) > k.requestBytes && k.requestBytes == 8 && second < k.quietUntil) {
        for (uint32_t i = 0; i < k.bytesPerSecond && c.SendingFile(); ++i) ASSERT_EQ(c.FileSent(1, now), Outcome::kOpen);
      }
      outcome = c.CheckDeadlines(limits, now);
    }
    EXPECT_EQ(OutcomeName(outcome), std::string(OutcomeName(k.outcome)));
    if (k.outcome != Outcome::kOpen) {
      EXPECT_EQ(second - 1, k.expiresAt);
    }
    EXPECT_EQ(stats_.timedOut, k.outcome == Outcome::kOpen ? 0u : 1u);
    EXPECT_EQ(stats_.requestTimeouts, k.outcome == Outcome::kRequestTimeout ? 1u : 0u);
    EXPECT_EQ(stats_.idleTimeouts, k.outcome == Outcome::kIdleTimeout ? 1u : 0u);
    EXPECT_EQ(stats_.tooSlow, k.outcome == Outcome::kTooSlow ? 1u : 0u);
  }
}

// A release file changed in place: closed while it is sent, refused at the
// next request.
TEST_F(DownloadConnectionTest, FileChangedUnderIt) {
  const Bytes request = Join(U32(57), U32(0));
  {
    SCOPED_TRACE("changed while sent");
    DownloadConnection c(&context_, kStart);
    ASSERT_EQ(c.Received(request.data(), request.size(), kStart), Outcome::kOpen);
    ASSERT_EQ(c.MessagesSent(c.MessagesLeft()), Outcome::kOpen);
    ASSERT_EQ(c.FileSent(1000, kStart), Outcome::kOpen);
    Write("57to58.z3p", release_test::PatchLike(kFileSize + 10, 9));
    std::string buffer(1000, '\0');
    const ReleaseFile::Read read = c.File()->ReadUnchanged(c.FileState(), c.Offset(), &buffer[0], buffer.size());
    ASSERT_EQ(read, ReleaseFile::Read::kChanged);
    EXPECT_EQ(c.FileUnreadable(read), Outcome::kFileChanged);
    EXPECT_EQ(stats_.closedChanged, 1u);
  }
  {
    SCOPED_TRACE("changed before the request");
    sent_.clear();
    DownloadConnection c(&context_, kStart);
    ASSERT_EQ(c.Received(request.data(), 4, kStart), Outcome::kOpen);
    EXPECT_EQ(Send(&c, kStart), Outcome::kRefused);
    EXPECT_EQ(sent_, "\1" + Str(EncodeRefusal(Refusal{kNoValidPatch, kOthers})));
    EXPECT_EQ(stats_.refusedChanged, 1u);
    EXPECT_EQ(stats_.refusedNoPatch, 1u);
    const LogLine line = c.EndLine(Outcome::kRefused, "127.0.0.1:4000", 1000);
    EXPECT_EQ(line.Value("reason"), "no_valid_patch");
    EXPECT_EQ(line.Value("cause"), "file_changed");
  }
}

}  // namespace
