#include "server/patchd/PatchServer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "net/DatagramHeader.h"
#include "net/KVXPacket.h"
#include "net/VersionMessages.h"
#include "server/patchd/Options.h"

namespace {

using Bytes = std::vector<uint8_t>;
using datagram::Header;

const platform::Ipv4Address kClient{0x7F000001, 40000};

Bytes Datagram(uint8_t flags, uint32_t sequence, const Bytes& body, uint8_t index = 0, uint16_t total = 0,
               uint32_t group = 0) {
  Header h;
  h.flags = flags;
  h.sequence = sequence;
  h.fragmentIndex = index;
  h.fragmentGroup = group;
  h.totalLength = total != 0 ? total : static_cast<uint16_t>(12 + body.size());
  Bytes out(12);
  datagram::EncodeHeader(h, out.data());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes Ack(uint32_t sequence) {
  Bytes out(12);
  datagram::EncodeHeader(datagram::AckHeader(sequence), out.data());
  return out;
}

Bytes Request(uint32_t sequence, bool reliable = true) {
  return Datagram(reliable ? datagram::kFlagReliable : 0, sequence, ScrambledVersionRequest());
}

Bytes Scrambled(int16_t id) {
  KVXPacket p;
  p << id;
  p.EncryptPacket();
  uint8_t* b;
  int32_t n;
  p.GetBuffer(&b, &n);
  return Bytes(b, b + n);
}

Header HeaderOf(const OutgoingDatagram& d) { return datagram::DecodeHeader(d.header); }

VersionReply Served() {
  VersionReply r;
  r.version = 57;
  r.servers = {{11678, "dl.example"}};
  return r;
}

struct Engine {
  explicit Engine(ServerLimits limits = ServerLimits()) : server(limits) { server.SetReply(Served()); }
  Handled Send(const Bytes& d, const platform::Ipv4Address& from = kClient) {
    return server.Handle(from, d.data(), d.size(), now, &out);
  }
  std::vector<OutgoingDatagram> Take() {
    std::vector<OutgoingDatagram> o;
    o.swap(out);
    return o;
  }
  std::vector<OutgoingDatagram> TickAt(uint32_t t) {
    now = t;
    server.Tick(now, &out);
    return Take();
  }
  PatchServer server;
  uint32_t now = 1000000;
  std::vector<OutgoingDatagram> out;
};

TEST(PatchServer, AnswersTheRequestAfterAcknowledgingIt) {
  Engine e;
  ASSERT_EQ(e.Send(Request(7)), Handled::kAnswered);
  const auto out = e.Take();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].to, kClient);
  EXPECT_EQ(HeaderOf(out[0]).flags, datagram::kFlagAck);
  EXPECT_EQ(HeaderOf(out[0]).sequence, 7u);
  EXPECT_EQ(out[0].Length(), 12u);

  const Header h = HeaderOf(out[1]);
  EXPECT_EQ(h.flags, datagram::kFlagReliable);
  EXPECT_EQ(h.totalLength, out[1].Length());
  Bytes body = *out[1].body;
  KVXPacket p;
  ASSERT_EQ(p.SetBuffer(body.data(), static_cast<uint32_t>(body.size())), 1);
  ASSERT_EQ(p.DecryptPacket(), 1);
  VersionReply r;
  ASSERT_EQ(ReadVersionReply(&p, &r), ReplyCheck::kOk);
  EXPECT_EQ(r.version, 57u);
  ASSERT_EQ(r.servers.size(), 1u);
  EXPECT_EQ(r.servers[0].host, "dl.example");
}

TEST(PatchServer, AcknowledgesAndIgnoresWhatIsNotARequest) {
  struct Case {
    const char* label;
    Bytes datagram;
    Handled handled;
    bool acknowledged;
  };
  Bytes fragmentBody(1012, 0);
  const Case cases[] = {
      {"resent request", Request(7), Handled::kDuplicate, true},
      {"another packet ID, reliable", Datagram(datagram::kFlagReliable, 8, Scrambled(66)), Handled::kIgnored, true},
      {"another packet ID, unreliable", Datagram(0, 9, Scrambled(66)), Handled::kIgnored, false},
      {"a reply sent to the server", Datagram(datagram::kFlagReliable, 10, ScrambledVersionReply(Served())),
       Handled::kIgnored, true},
      {"fragment", Datagram(datagram::kFlagReliable | datagram::kFlagFragment, 11, fragmentBody, 0, 2000, 11),
       Handled::kIgnored, true},
      {"five bytes", Bytes{1, 2, 3, 4, 5}, Handled::kIgnored, false},
      {"unknown flag", Datagram(0x80, 12, ScrambledVersionRequest()), Handled::kIgnored, false},
      {"length field lies", Datagram(datagram::kFlagReliable, 13, ScrambledVersionRequest(), 0, 40),
       Handled::kIgnored, false},
      {"acknowledgement of nothing", Ack(99), Handled::kAcknowledgement, false},
  };
  Engine e;
  ASSERT_EQ(e.Send(Request(7)), Handled::kAnswered);
  e.Take();
  for (const Case& c : cases) {
    EXPECT_EQ(e.Send(c.datagram), c.handled) << c.label;
    const auto out = e.Take();
    ASSERT_EQ(out.size(), c.acknowledged ? 1u : 0u) << c.label;
    if (c.acknowledged) {
      EXPECT_EQ(HeaderOf(out[0]).flags, datagram::kFlagAck) << c.label;
    }
  }
  EXPECT_EQ(e.Send(Request(8)), Handled::kAnswered) << "a new sequence number is a new request";
}

TEST(PatchServer, ResendsTheReplyUntilAcknowledged) {
  Engine unacknowledged;
  unacknowledged.Send(Request(1));
  const auto first = unacknowledged.Take();
  const uint32_t replySequence = HeaderOf(first[1]).sequence;
  const uint32_t start = unacknowledged.now;
  EXPECT_TRUE(unacknowledged.TickAt(start + 999).empty());
  for (int k = 1; k <= 5; ++k) {
    const auto out = unacknowledged.TickAt(start + 1000u * k);
    ASSERT_EQ(out.size(), 1u) << "resend " << k;
    EXPECT_EQ(HeaderOf(out[0]).sequence, replySequence);
    EXPECT_EQ(*out[0].body, *first[1].body);
  }
  EXPECT_TRUE(unacknowledged.TickAt(start + 6000).empty()) << "six transmissions at most";
  EXPECT_EQ(unacknowledged.server.Counters().givenUp, 1u);

  Engine acknowledged;
  acknowledged.Send(Request(1));
  const uint32_t seq = HeaderOf(acknowledged.Take()[1]).sequence;
  acknowledged.TickAt(acknowledged.now + 1000);  // one resend
  acknowledged.Send(Ack(seq));
  EXPECT_TRUE(acknowledged.TickAt(acknowledged.now + 1000).empty());
  EXPECT_TRUE(acknowledged.TickAt(acknowledged.now + 5000).empty());
  EXPECT_EQ(acknowledged.server.Counters().acknowledged, 1u);
}

TEST(PatchServer, ForgetsAClientFifteenSecondsAfterItsLastRequest) {
  Engine e;
  e.Send(Request(3));
  e.Take();
  const uint32_t start = e.now;
  for (uint32_t t = 1000; t <= 14000; t += 1000) e.TickAt(start + t);
  EXPECT_EQ(e.Send(Request(3)), Handled::kDuplicate);
  EXPECT_EQ(e.server.Peers(), 1u);
  e.TickAt(start + 15000);
  EXPECT_EQ(e.server.Peers(), 0u);
  EXPECT_EQ(e.Send(Request(3)), Handled::kAnswered) << "a forgotten sequence number counts as new";
}

TEST(PatchServer, FullPeerTableAnswersOnceWithoutState) {
  ServerLimits limits;
  limits.maxPeers = 1;
  Engine e(limits);
  e.Send(Request(1));
  e.Take();
  const platform::Ipv4Address other{0x7F000002, 5000};
  ASSERT_EQ(e.Send(Request(1), other), Handled::kAnswered);
  const auto out = e.Take();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(HeaderOf(out[1]).flags, 0) << "unreliable: nothing to resend";
  EXPECT_EQ(e.server.Peers(), 1u);
  const auto resends = e.TickAt(e.now + 1000);
  ASSERT_EQ(resends.size(), 1u);
  EXPECT_EQ(resends[0].to, kClient);
}

// The reply budget: `burst` bytes at once, `rate` per second afterwards, per
// source address whatever the port; acknowledgements are free.
TEST(PatchServer, ReplyBytesPerSourceAddressAreBounded) {
  ServerLimits limits;
  Engine probe;
  const uint32_t reply = static_cast<uint32_t>(probe.server.ReplyDatagramLength());
  limits.burst = 2 * reply;
  limits.rate = reply;  // one reply per second
  Engine e(limits);
  uint32_t seq = 100;
  auto from = [](uint16_t port) { return platform::Ipv4Address{kClient.host, port}; };
  EXPECT_EQ(e.Send(Request(seq++), from(1)), Handled::kAnswered);
  EXPECT_EQ(e.Send(Request(seq++), from(2)), Handled::kAnswered);
  EXPECT_EQ(e.Send(Request(seq++), from(3)), Handled::kOverBudget);
  auto out = e.Take();
  EXPECT_EQ(out.size(), 5u) << "two replies and three acknowledgements";
  EXPECT_EQ(e.Send(Request(seq++), platform::Ipv4Address{0x7F000009, 3}), Handled::kAnswered)
      << "another address has a budget of its own";
  e.Take();
  // One second later: room for one transmission; the two due resends
  // compete for it with nothing else.
  out = e.TickAt(e.now + 1000);
  size_t toClient = 0;
  for (const auto& d : out) toClient += d.to.host == kClient.host;
  EXPECT_EQ(toClient, 1u);
  EXPECT_EQ(e.server.Counters().resendsWithheld, 1u);
  EXPECT_EQ(e.Send(Request(seq++), from(4)), Handled::kOverBudget);
}

TEST(PatchServer, SpoofedFloodCostsAnAddressAtMostBurstPlusRate) {
  ServerLimits limits;
  limits.rate = 4096;
  limits.burst = 8192;
  Engine e(limits);
  std::mt19937 random(9);
  uint64_t replyBytes = 0, ackBytes = 0, requestBytes = 0;
  const uint32_t start = e.now;
  const uint32_t seconds = 20;
  for (uint32_t t = 0; t < seconds * 1000; t += 5) {
    e.now = start + t;
    for (int k = 0; k < 10; ++k) {
      const Bytes d = Request(static_cast<uint32_t>(random()));
      requestBytes += d.size();
      e.Send(d, platform::Ipv4Address{kClient.host, static_cast<uint16_t>(random())});
    }
    e.server.Tick(e.now, &e.out);
    for (const auto& d : e.Take()) (d.body ? replyBytes : ackBytes) += d.Length();
  }
  EXPECT_LE(replyBytes, limits.burst + uint64_t{limits.rate} * seconds);
  EXPECT_GT(replyBytes, uint64_t{limits.rate} * (seconds - 1)) << "the budget is used, not starved";
  EXPECT_LT(ackBytes, requestBytes);
  EXPECT_LE(e.server.Peers(), ServerLimits().maxPeers);
}

TEST(PatchServer, SourceTableBoundRefusesNewAddressesUntilBucketsRefill) {
  ServerLimits limits;
  limits.maxSources = 2;
  limits.rate = 1000;
  limits.burst = 1000;
  Engine e(limits);
  EXPECT_EQ(e.Send(Request(1), {0x7F000011, 1}), Handled::kAnswered);
  EXPECT_EQ(e.Send(Request(1), {0x7F000012, 1}), Handled::kAnswered);
  EXPECT_EQ(e.Send(Request(1), {0x7F000013, 1}), Handled::kOverBudget);
  e.now += 2000;  // both buckets full again: equivalent to none
  EXPECT_EQ(e.Send(Request(2), {0x7F000013, 1}), Handled::kAnswered);
}

// ---- Options ----

struct TempFile {
  explicit TempFile(const std::string& text) {
    char name[] = "/tmp/patchd-config-XXXXXX";
    const int fd = mkstemp(name);
    path = name;
    FILE* f = fdopen(fd, "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  ~TempFile() { std::remove(path.c_str()); }
  std::string path;
};

OptionsResult Parse(std::vector<std::string> args, PatchdOptions* o, std::string* error) {
  std::vector<const char*> argv{"z3k-patchd"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  return ParsePatchdOptions(static_cast<int>(argv.size()), argv.data(), o, error);
}

TEST(PatchdOptions, FileAndFlags) {
  TempFile config(
      "# served to every patcher\n"
      "version 57\n"
      "download dl1.example.com:11678   # first\n"
      "download 127.0.0.2:11680\r\n"
      "listen 127.0.0.1\n"
      "rate 1000\n");
  PatchdOptions o;
  std::string error;
  ASSERT_EQ(Parse({"--config", config.path, "--version=58", "--download", "dl3:1", "--port", "0"}, &o, &error),
            OptionsResult::Run)
      << error;
  EXPECT_EQ(o.reply.version, 58u);
  ASSERT_EQ(o.reply.servers.size(), 3u);
  EXPECT_EQ(o.reply.servers[0].host, "dl1.example.com");
  EXPECT_EQ(o.reply.servers[1].port, 11680);
  EXPECT_EQ(o.reply.servers[2].host, "dl3");
  EXPECT_EQ(o.listenHost, 0x7F000001u);
  EXPECT_EQ(o.port, 0);
  EXPECT_EQ(o.rate, 1000u);
  EXPECT_EQ(o.burst, 65536u);
}

TEST(PatchdOptions, Refusals) {
  std::string many;
  for (int i = 0; i < 60; ++i) many += "download server-" + std::to_string(i) + ".example.com:11678\n";
  TempFile tooMany("version 1\n" + many);
  TempFile twoValues("version 1 2\n");
  const std::vector<std::vector<std::string>> cases = {
      {},                                             // no version
      {"--version", "4294967296"},
      {"--version", "-1"},
      {"--version", "5", "--port", "65536"},
      {"--version", "5", "--download", "host"},
      {"--version", "5", "--download", "host:0"},
      {"--version", "5", "--download", ":80"},
      {"--version", "5", "--download", "a:b:80"},
      {"--version", "5", "--download", std::string(256, 'h') + ":80"},
      {"--version", "5", "--listen", "localhost"},
      {"--version", "5", "--burst", "20"},            // below one reply
      {"--version", "5", "--rate", "0"},
      {"--version", "5", "--bogus", "1"},
      {"--version"},
      {"--config", "/nonexistent/patchd.conf"},
      {"--config", tooMany.path},                     // reply over one datagram
      {"--config", twoValues.path},
      {"5"},
  };
  for (const auto& args : cases) {
    PatchdOptions o;
    std::string error;
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_EQ(Parse(args, &o, &error), OptionsResult::Error) << joined;
    EXPECT_FALSE(error.empty()) << joined;
  }
  PatchdOptions o;
  std::string error;
  EXPECT_EQ(Parse({"--help"}, &o, &error), OptionsResult::Help);
}

}  // namespace
