/*
 * Tests for PatchServerClient and the version conversation, run against a loopback server thread
 * and a scripted clock. FakeServer receives datagrams on its own thread, records the sequence
 * numbers of version requests and answers according to its Answer mode. FakeTime supplies a
 * ConversationClock whose pauses only move the time forward and call onSleep. Tests use onSleep to
 * queue reply bodies at chosen conversation times. HandOver.PhaseDone, LastTick, ServerVersion and
 * DownloadServerQueue are globals shared by every test, so tests that check them call
 * ResetRunState first.
 */
#include "net/PatchServerClient.h"
#include "net/VersionConversation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "net/DatagramHeader.h"
#include "net/KVXPacket.h"
#include "net/VersionMessages.h"
#include "platform/Clock.h"
#include "platform/Udp.h"
#include "state/DownloadServerQueue.h"
#include "state/RunState.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A UDP endpoint on loopback standing in for the patch server: records the
// sequence numbers of the data datagrams it receives and, when asked,
// acknowledges them and answers each version request with a reply.
// How the fake patch server answers a version request.
enum class Answer {
  kNone,            // silent
  kFromItsPort,     // acknowledgement and reply from the port asked
  kFromOtherPort,   // as a forger would: the same reply, sent from another port
};

class FakeServer {
 public:
  // Both sockets are bound on loopback to a port the system chooses before the thread starts,
  // because Run reads both of them; forger_ is opened in every mode.
  explicit FakeServer(Answer answer) : answer_(answer) {
    EXPECT_TRUE(socket_.Open(platform::kLoopbackAddress, 0));
    EXPECT_TRUE(forger_.Open(platform::kLoopbackAddress, 0));
    thread_ = std::thread([this] { Run(); });
  }
  // Shutdown makes the pending ReceiveFrom return kFailed, so Run returns and join cannot hang.
  ~FakeServer() {
    socket_.Shutdown();
    thread_.join();
  }
  uint16_t Port() const { return socket_.LocalAddress().port; }
  // Returns a copy under the lock, because Run inserts into the set from its own thread.
  std::set<uint32_t> Requests() const {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }
  // Resends keep their sequence number and the set keeps one entry per number, so this counts
  // requests that were framed, not datagrams that were sent.
  size_t DistinctRequests() const { return Requests().size(); }

 private:
  void Run() {
    uint8_t buffer[2048];
    // Each reply takes a new number; a repeated number would be dropped by the client transport's
    // duplicate history.
    uint32_t sequence = 1000000;
    for (;;) {
      platform::Ipv4Address from;
      // A timeout returns a negative value other than kFailed and the loop waits again; kFailed
      // arrives after Shutdown and ends the thread.
      const int n = socket_.ReceiveFrom(buffer, sizeof buffer, &from, 100);
      if (n == platform::UdpSocket::kFailed) return;
      if (n < 0) continue;
      datagram::Header h;
      // Only whole messages count; acknowledgements, fragments and malformed datagrams are
      // skipped, and the body starts after the 12-byte header.
      if (datagram::Classify(buffer, static_cast<size_t>(n), &h) != datagram::Kind::kMessage) continue;
      const bool request = IsVersionRequest(buffer + 12, static_cast<size_t>(n) - 12);
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (request) requests_.insert(h.sequence);
      }
      if (answer_ == Answer::kNone) continue;
      // An acknowledgement sent from forger_ comes from a different address than the request went
      // to, so the client transport matches no entry and keeps resending.
      platform::UdpSocket& out_socket = answer_ == Answer::kFromItsPort ? socket_ : forger_;
      uint8_t ack[12];
      datagram::EncodeHeader(datagram::AckHeader(h.sequence), ack);
      out_socket.SendTo(from, ack, sizeof ack);
      VersionReply reply;
      reply.version = 77;
      reply.servers = {{11680, "dl.example"}};
      // Version 77 with one download server, the values GetsTheReplyOfAServer checks.
      const Bytes body = ScrambledVersionReply(reply);
      Bytes out(12 + body.size());
      datagram::Header rh;
      rh.totalLength = static_cast<uint16_t>(out.size());
      rh.sequence = sequence++;
      datagram::EncodeHeader(rh, out.data());
      std::copy(body.begin(), body.end(), out.begin() + 12);
      out_socket.SendTo(from, out.data(), out.size());
    }
  }

  const Answer answer_;
  platform::UdpSocket socket_;
  platform::UdpSocket forger_;
  std::thread thread_;
  mutable std::mutex lock_;
  std::set<uint32_t> requests_;  // guarded by lock_
};

// A conversation clock that never sleeps: each pause moves the time on.
struct FakeTime {
  // Tests measure times from this start value; JunkIsDroppedAndTheLoopGoesOn writes 50000 out
  // literally.
  uint32_t now = 50000;
  std::function<void(uint32_t)> onSleep;
  ConversationClock Clock() {
    // Time advances only inside pauses, so the conversation's schedule is exact; onSleep receives
    // the time after the pause.
    return ConversationClock{[this] { return now; }, [this](uint32_t ms) {
                               now += ms;
                               if (onSleep) onSleep(now);
                             }};
  }
};

void ResetRunState() {
  HandOver.PhaseDone = 0;
  LastTick = 0;
  ServerVersion = 0;
  DownloadServerLock hold(DownloadServerQueue);
  // The empty loop body drains the queue while holding its lock.
  while (DownloadServerQueue.PopFront(hold)) {
  }
}

std::vector<std::pair<uint16_t, std::string>> TakeDownloadServers() {
  std::vector<std::pair<uint16_t, std::string>> out;
  DownloadServerLock hold(DownloadServerQueue);
  while (auto e = DownloadServerQueue.PopFront(hold)) out.emplace_back(e->Port, e->Host);
  return out;
}

// Builds a scrambled body from arbitrary payload bytes, so the tests can feed in malformed
// replies.
Bytes Scrambled(const Bytes& payload) {
  KVXPacket p;
  for (uint8_t b : payload) p << static_cast<char>(b);
  p.EncryptPacket();
  uint8_t* bytes;
  int32_t n;
  p.GetBuffer(&bytes, &n);
  return Bytes(bytes, bytes + n);
}

Bytes ReplyBody(uint32_t version, std::vector<DownloadServerAddress> servers) {
  VersionReply r;
  r.version = version;
  r.servers = std::move(servers);
  return ScrambledVersionReply(r);
}

template <typename Pred>
bool WaitFor(Pred pred, uint32_t ms) {
  const uint32_t start = platform::NowMs();
  while (!pred()) {
    // The unsigned difference still works if the millisecond clock wraps; the predicate is polled
    // every 5 ms.
    if (platform::NowMs() - start > ms) return false;
    platform::SleepMs(5);
  }
  return true;
}

TEST(PatchServerClient, SplitsAddressTexts) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
  };
  const Case cases[] = {
      {"patch.example.com:11680", true, "patch.example.com", 11680},
      {"127.0.0.1", true, "127.0.0.1", 11677},
      {"127.0.0.1:", true, "127.0.0.1", 11677},
      {"::host::99", true, "host", 99},
      {"host:12ab", true, "host", 12},  // read as atoi reads it
      {"host: 8", true, "host", 8},
      {"host:1:2", true, "host", 1},
      {"host:65535", true, "host", 65535},
      {"host:65536", false, "", 0},  // would wrap to another port
      {"host:0", false, "", 0},
      {"host:-5", false, "", 0},
      {"host:x", false, "", 0},
      {"", false, "", 0},
      {":", false, "", 0},
      {":::", false, "", 0},
  };
  for (const Case& c : cases) {
    // Both outputs are preset, so an ok case shows that the split wrote them; a case without a
    // port gets 11677.
    std::string host = "unchanged";
    uint16_t port = 1;
    EXPECT_EQ(SplitServerAddress(c.text, &host, &port), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
}

TEST(PatchServerClient, SplitsWithTheCallersDefaultPort) {
  std::string host;
  uint16_t port = 0;
  ASSERT_TRUE(SplitServerAddress("proxy.example", &host, &port, 11679));
  EXPECT_EQ(host, "proxy.example");
  EXPECT_EQ(port, 11679);
  // The default port is used only when the text has no port of its own.
  ASSERT_TRUE(SplitServerAddress("proxy.example:3128", &host, &port, 11679));
  EXPECT_EQ(port, 3128);
}

TEST(PatchServerClient, DropsBodiesWithoutIdOrWithBadChecksum) {
  PatchServerClient client;
  const Bytes good = ReplyBody(5, {});
  Bytes damaged = good;
  // Flipping one bit of a byte after the ID leaves the length unchanged but breaks the checksum.
  damaged[7] ^= 0x40;
  client.QueueReceived(good.data(), 5);  // under 6 bytes: no packet ID
  client.QueueReceived(damaged.data(), static_cast<uint32_t>(damaged.size()));
  // A null body is dropped, whatever length is given.
  client.QueueReceived(nullptr, 10);
  EXPECT_EQ(client.ReceivedCount(), 0u);
  client.QueueReceived(good.data(), static_cast<uint32_t>(good.size()));
  std::unique_ptr<KVXPacket> p;
  ASSERT_EQ(client.PopPacket(&p), 1);
  EXPECT_EQ(p->GetPacketID(), 65);
  EXPECT_EQ(client.PopPacket(&p), 0);

  // 266 packets are queued with nobody popping, and only the first 256 are kept.
  for (size_t i = 0; i < PatchServerClient::kMaxReceivedPackets + 10; ++i)
    client.QueueReceived(good.data(), static_cast<uint32_t>(good.size()));
  EXPECT_EQ(client.ReceivedCount(), PatchServerClient::kMaxReceivedPackets);
}

TEST(PatchServerClient, UnusableOrUnresolvableAddressSendsNothing) {
  for (const char* text : {"", ":", "name.invalid:11677"}) {
    PatchServerClient client;
    // Each unusable text yields 15, and the SendPacket that follows is refused because no server
    // address is known.
    EXPECT_EQ(StartConversation(client, text), 15) << text;
    KVXPacket request;
    WriteVersionRequest(&request);
    EXPECT_EQ(client.SendPacket(&request), 0) << text;
  }
}

TEST(PatchServerClient, GetsTheReplyOfAServer) {
  ResetRunState();
  FakeServer server(Answer::kFromItsPort);
  PatchServerClient client;
  const std::string address = "127.0.0.1:" + std::to_string(server.Port());
  ASSERT_EQ(StartConversation(client, address.c_str()), 0);
  EXPECT_EQ(client.ServerAddress(), platform::Ipv4Address::Loopback(server.Port()));
  // Runs on the real clock; an answering server is read on the first attempt.
  const uint8_t attempts = RunVersionRequests(client, 0);
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(HandOver.PhaseDone.load(), 1);
  EXPECT_EQ(ServerVersion.load(), 77u);
  const auto servers = TakeDownloadServers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].first, 11680);
  EXPECT_EQ(servers[0].second, "dl.example");
}

// A reply from any other address or port than the one asked is not taken:
// the attempts run out as if nobody had answered.
TEST(PatchServerClient, ReplyFromAnotherPortIsNotTaken) {
  ResetRunState();
  FakeServer server(Answer::kFromOtherPort);
  PatchServerClient client;
  ASSERT_EQ(StartConversation(client, ("127.0.0.1:" + std::to_string(server.Port())).c_str()), 0);
  FakeTime time;
  // One real millisecond per scripted pause gives the server thread and the transport time to
  // deliver the replies from the other port, so they would be seen if they were accepted.
  time.onSleep = [&](uint32_t) { platform::SleepMs(1); };  // lets the forged replies arrive
  EXPECT_EQ(RunVersionRequests(client, 0, time.Clock()), 16);
  EXPECT_EQ(ServerVersion.load(), 0u);
  EXPECT_TRUE(TakeDownloadServers().empty());
  EXPECT_GE(server.DistinctRequests(), 1u);
}

TEST(PatchServerClient, OnlyTheServerAskedMayQueueReplies) {
  PatchServerClient client;
  const Bytes good = ReplyBody(5, {});
  // Nothing listens on this port; only the source filter is exercised.
  const uint16_t port = 11690;
  // Before an address is known nothing is taken.
  client.QueueReceivedFrom(platform::Ipv4Address::Loopback(port), good.data(), static_cast<uint32_t>(good.size()));
  EXPECT_EQ(client.ReceivedCount(), 0u);
  ASSERT_EQ(StartConversation(client, ("127.0.0.1:" + std::to_string(port)).c_str()), 0);
  const platform::Ipv4Address others[] = {
      platform::Ipv4Address::Loopback(port + 1),
      platform::Ipv4Address{platform::kLoopbackAddress + 1, port},  // 127.0.0.2
  };
  for (const platform::Ipv4Address& from : others)
    client.QueueReceivedFrom(from, good.data(), static_cast<uint32_t>(good.size()));
  EXPECT_EQ(client.ReceivedCount(), 0u);
  client.QueueReceivedFrom(platform::Ipv4Address::Loopback(port), good.data(), static_cast<uint32_t>(good.size()));
  EXPECT_EQ(client.ReceivedCount(), 1u);
  // Disconnect clears the reply source, so the same address is refused afterwards while the packet
  // already queued stays.
  client.Disconnect();
  client.QueueReceivedFrom(platform::Ipv4Address::Loopback(port), good.data(), static_cast<uint32_t>(good.size()));
  EXPECT_EQ(client.ReceivedCount(), 1u) << "nothing after the conversation ended";
}

// A server that never answers gets exactly 16 requests, 1005 ms apart on
// the conversation's clock; the loop ends with the attempts exhausted.
TEST(PatchServerClient, SilentServerGetsSixteenRequests) {
  ResetRunState();
  FakeServer server(Answer::kNone);
  PatchServerClient client;
  ASSERT_EQ(StartConversation(client, ("127.0.0.1:" + std::to_string(server.Port())).c_str()), 0);
  FakeTime time;
  const uint32_t start = time.now;
  std::vector<uint32_t> ticks;
  time.onSleep = [&](uint32_t) {
    if (ticks.empty() || ticks.back() != LastTick.load()) ticks.push_back(LastTick.load());
  };
  const uint8_t attempts = RunVersionRequests(client, 0, time.Clock());
  if (ticks.back() != LastTick.load()) ticks.push_back(LastTick.load());
  EXPECT_EQ(attempts, 16);
  EXPECT_EQ(HandOver.PhaseDone.load(), 1);
  ASSERT_EQ(ticks.size(), 17u);  // the initial 0, then one per request
  // The first request goes out at 50015 and the others every 1005 ms, so the 16th goes out at
  // 50015 + 15 * 1005 = 65090.
  EXPECT_EQ(ticks[1], start + 15);
  for (size_t i = 2; i < ticks.size(); ++i) EXPECT_EQ(ticks[i] - ticks[i - 1], 1005u) << i;
  // Sending runs on real threads, so the server may still be receiving; the extra 300 ms shows
  // that no 17th request follows.
  EXPECT_TRUE(WaitFor([&] { return server.DistinctRequests() >= 16; }, 3000));
  platform::SleepMs(300);
  EXPECT_EQ(server.DistinctRequests(), 16u);
}

TEST(PatchServerClient, JunkIsDroppedAndTheLoopGoesOn) {
  ResetRunState();
  PatchServerClient client;  // not connected: nothing goes out
  FakeTime time;
  std::vector<Bytes> arrivals = {
      Scrambled({0, 66, 0, 0}),                                        // another ID
      Scrambled({0, 65}),                                              // the request itself
      Scrambled({0, 65, 0, 0, 0, 9, 0, 1, 0x2D, 0xA0, 0xFF, 0xFF}),   // host length -1
      Scrambled({0, 65, 0, 0, 0, 9, 0, 3, 0x2D, 0xA0, 0, 1, 'x'}),     // three entries announced, one there
      ReplyBody(59, {{11680, "a.example"}, {11681, "b.example"}}),
  };
  size_t next = 0;
  time.onSleep = [&](uint32_t now) {
    // One arrival every 3 s of conversation time.
    if (next < arrivals.size() && now > 50000 + 3000 * (next + 1)) {
      client.QueueReceived(arrivals[next].data(), static_cast<uint32_t>(arrivals[next].size()));
      ++next;
    }
  };
  const uint8_t attempts = RunVersionRequests(client, 0, time.Clock());
  EXPECT_EQ(next, arrivals.size());
  EXPECT_EQ(attempts, 15) << "read at the 15th attempt, after the junk";
  EXPECT_EQ(ServerVersion.load(), 59u);
  const auto servers = TakeDownloadServers();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[1].second, "b.example");
}

TEST(PatchServerClient, ReplyQueuedBeforeTheExhaustingPassIsStillRead) {
  struct Case {
    const char* label;
    uint32_t arrivalAfterStart;  // conversation time of the arrival
    uint8_t attempts;
    uint32_t version;
  };
  // Requests go out at start + 15 + k * 1005; the 16th at start + 15090.
  const Case cases[] = {
      {"arrives just before the 16th request", 15090, 16, 61},
      {"arrives just after the 15th request", 14100, 15, 61},
      {"arrives after the loop ended", 15200, 16, 0},
  };
  for (const Case& c : cases) {
    // Reset for each case, because the globals carry over from the previous case.
    ResetRunState();
    PatchServerClient client;
    FakeTime time;
    const uint32_t start = time.now;
    // The reply announces zero download servers, so only ServerVersion shows whether it was read.
    const Bytes reply = ReplyBody(61, {});
    bool queued = false;
    time.onSleep = [&](uint32_t now) {
      // In the third case the reply arrives at 65200, after the 16th request at 65090, and the
      // loop has already stopped reading.
      if (!queued && now >= start + c.arrivalAfterStart) {
        client.QueueReceived(reply.data(), static_cast<uint32_t>(reply.size()));
        queued = true;
      }
    };
    EXPECT_EQ(RunVersionRequests(client, 0, time.Clock()), c.attempts) << c.label;
    EXPECT_EQ(ServerVersion.load(), c.version) << c.label;
    EXPECT_TRUE(TakeDownloadServers().empty()) << c.label << ": entry count 0 adds nothing";
  }
}

TEST(PatchServerClient, FailedConnectExhaustsOnTheNextPass) {
  ResetRunState();
  PatchServerClient client;
  FakeTime time;
  // An unresolvable host makes StartConversation return 15, which becomes the starting attempt
  // count.
  const uint8_t start = StartConversation(client, "name.invalid");
  EXPECT_EQ(RunVersionRequests(client, start, time.Clock()), 16);
  // The clock moved only 15 ms, the single pause before one last request.
  EXPECT_EQ(time.now, 50015u) << "one pass only";
}

}  // namespace
