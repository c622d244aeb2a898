/*
 * Tests the PatchServer engine by feeding it encoded datagrams through the Engine helper, which
 * owns a clock and collects what is emitted, and by moving time with TickAt to drive resends and
 * expiries. RunAttack simulates spoofed floods beside an honest client whose first reply is lost,
 * then measures bytes out per byte in and what the RequestLog writes. The last groups check the
 * RequestLog's summaries and its shared line cap, then option parsing from flags and config files.
 */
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
#include "server/patchd/RequestLog.h"

namespace {

using Bytes = std::vector<uint8_t>;
using datagram::Header;

// The engine keys peers by address and port, so tests vary the port to get separate peers that
// share one address's budget.
const platform::Ipv4Address kClient{0x7F000001, 40000};

// A nonzero total overrides the length field, so a test can write a header whose length disagrees
// with the bytes; index and group fill the fragment fields.
Bytes Datagram(uint8_t flags, uint32_t sequence, const Bytes& body, uint8_t index = 0, uint16_t total = 0,
               uint32_t group = 0) {
  Header h;
  h.flags = flags;
  h.sequence = sequence;
  h.fragmentIndex = index;
  h.fragmentGroup = group;
  h.totalLength = total != 0 ? total : static_cast<uint16_t>(datagram::kHeaderSize + body.size());
  Bytes out(datagram::kHeaderSize);
  datagram::EncodeHeader(h, out.data());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// An acknowledgement is a header only, the same shape the server emits.
Bytes Ack(uint32_t sequence) {
  Bytes out(datagram::kHeaderSize);
  datagram::EncodeHeader(datagram::AckHeader(sequence), out.data());
  return out;
}

Bytes Request(uint32_t sequence, bool reliable = true) {
  return Datagram(reliable ? datagram::kFlagReliable : 0, sequence, ScrambledVersionRequest());
}

// A scrambled packet holding only the given ID: well formed, but not the version request, so the
// server must ignore it.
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

// Output piles up in out until Take swaps it out, so each step's datagrams can be inspected on
// their own.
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
  // t is an absolute time, not an offset; the result also includes anything Send left in out and
  // not yet taken.
  std::vector<OutgoingDatagram> TickAt(uint32_t t) {
    now = t;
    server.Tick(now, &out);
    return Take();
  }
  PatchServer server;
  uint32_t now = 1000000;
  std::vector<OutgoingDatagram> out;
};

// Handle emits the acknowledgement before the reply, so out[0] is the acknowledgement and out[1]
// the reply.
TEST(PatchServer, AnswersTheRequestAfterAcknowledgingIt) {
  Engine e;
  ASSERT_EQ(e.Send(Request(7)), Handled::kAnswered);
  const auto out = e.Take();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].to, kClient);
  EXPECT_EQ(HeaderOf(out[0]).flags, datagram::kFlagAck);
  EXPECT_EQ(HeaderOf(out[0]).sequence, 7u);
  // 12 bytes, because an acknowledgement is the bare header with no body.
  EXPECT_EQ(out[0].Length(), 12u);

  const Header h = HeaderOf(out[1]);
  EXPECT_EQ(h.flags, datagram::kFlagReliable);
  // totalLength counts header plus body, the same sum Length computes.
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
  // 1012 body bytes plus the 12-byte header fill a 1024-byte first fragment of a 2000-byte whole.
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
  // The first request leaves a peer whose lastRequest is 7, so Request(7) in the first case is a
  // duplicate.
  Engine e;
  ASSERT_EQ(e.Send(Request(7)), Handled::kAnswered);
  e.Take();
  // All cases run in order against one engine; Take after each separates that case's output.
  for (const Case& c : cases) {
    EXPECT_EQ(e.Send(c.datagram), c.handled) << c.label;
    const auto out = e.Take();
    // A reliable datagram is acknowledged even when ignored, unless it is rejected as malformed
    // first, as the unknown flag and lying length cases are.
    ASSERT_EQ(out.size(), c.acknowledged ? 1u : 0u) << c.label;
    if (c.acknowledged) {
      EXPECT_EQ(HeaderOf(out[0]).flags, datagram::kFlagAck) << c.label;
    }
  }
  EXPECT_EQ(e.Send(Request(8)), Handled::kAnswered) << "a new sequence number is a new request";
}

// Sends request `sequence` from `from` and acknowledges its reply, as the
// client's transport does. Returns the reply's sequence number.
uint32_t AskAndAcknowledge(Engine& e, uint32_t sequence, const platform::Ipv4Address& from = kClient) {
  // The reply's sequence is read from the second datagram, the first being the acknowledgement; 0
  // is used when the count is wrong, so the expectation fails instead of reading past the end.
  EXPECT_EQ(e.Send(Request(sequence), from), Handled::kAnswered);
  const auto out = e.Take();
  EXPECT_EQ(out.size(), 2u);
  const uint32_t reply = out.size() == 2 ? HeaderOf(out[1]).sequence : 0;
  e.Send(Ack(reply), from);
  return reply;
}

// Compares an engine whose client never acknowledges with one that acknowledged once, then shows
// when the proof lapses and how a new acknowledgement renews it.
TEST(PatchServer, ResendsOnlyToASourceThatAcknowledgedAReply) {
  Engine unproven;
  unproven.Send(Request(1));
  const auto first = unproven.Take();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(HeaderOf(first[1]).flags, datagram::kFlagReliable) << "asks for the acknowledgement that proves the source";
  // Sixteen ticks one second apart carry the clock past the 15 s forget time, with nothing resent
  // along the way.
  for (uint32_t t = 1000; t <= 16000; t += 1000)
    EXPECT_TRUE(unproven.TickAt(unproven.now + 1000).empty()) << "no resend to a source not proved reachable";
  EXPECT_EQ(unproven.server.Counters().sentOnce, 1u);
  EXPECT_EQ(unproven.server.Peers(), 0u) << "forgotten after 15 s, acknowledgement or not";

  Engine proven;
  AskAndAcknowledge(proven, 1);
  const uint32_t proofAt = proven.now;
  // 100 ms later, well within the proof, request 2 starts resending.
  proven.now += 100;
  proven.Send(Request(2));
  const auto second = proven.Take();
  ASSERT_EQ(second.size(), 2u);
  const uint32_t replySequence = HeaderOf(second[1]).sequence;
  const uint32_t start = proven.now;
  // At 999 ms nothing is due yet; the first resend falls due exactly at +1000.
  EXPECT_TRUE(proven.TickAt(start + 999).empty());
  for (int k = 1; k <= 5; ++k) {
    const auto out = proven.TickAt(start + 1000u * k);
    ASSERT_EQ(out.size(), 1u) << "resend " << k;
    EXPECT_EQ(HeaderOf(out[0]).sequence, replySequence);
    EXPECT_EQ(*out[0].body, *second[1].body);
  }
  // tries 5 means five resends after the first send, so +6 s brings nothing.
  EXPECT_TRUE(proven.TickAt(start + 6000).empty()) << "six transmissions at most";
  EXPECT_EQ(proven.server.Counters().givenUp, 1u);

  // The proof lasts 15 s after the acknowledgement; requests alone do not
  // renew it, another acknowledgement does.
  proven.TickAt(proofAt + 10000);
  // The peer is still remembered at proofAt + 10 s; its resend at +11 s shows that the 11 s old
  // proof still holds.
  proven.Send(Request(3));
  proven.Take();
  EXPECT_EQ(proven.TickAt(proofAt + 11000).size(), 1u) << "proof 11 s old";
  // At 15.1 s after the acknowledgement the proof has lapsed: request 4 is answered once and not
  // resent, though it still asks for an acknowledgement.
  proven.TickAt(proofAt + 15100);
  proven.Send(Request(4));
  const auto fourth = proven.Take();
  ASSERT_EQ(fourth.size(), 2u);
  EXPECT_TRUE(proven.TickAt(proven.now + 1000).empty()) << "proof 15 s old";
  // Acknowledging reply 4 renews the proof, so request 5 is resent again.
  proven.Send(Ack(HeaderOf(fourth[1]).sequence));
  proven.Send(Request(5));
  proven.Take();
  EXPECT_EQ(proven.TickAt(proven.now + 1000).size(), 1u) << "renewed";
}

TEST(PatchServer, ForgetsAClientFifteenSecondsAfterItsLastRequest) {
  Engine e;
  e.Send(Request(3));
  e.Take();
  const uint32_t start = e.now;
  // A duplicate returns before expiry is updated, so the peer is still forgotten 15 s after its
  // first request.
  for (uint32_t t = 1000; t <= 14000; t += 1000) e.TickAt(start + t);
  EXPECT_EQ(e.Send(Request(3)), Handled::kDuplicate);
  EXPECT_EQ(e.server.Peers(), 1u);
  e.TickAt(start + 15000);
  EXPECT_EQ(e.server.Peers(), 0u);
  EXPECT_EQ(e.Send(Request(3)), Handled::kAnswered) << "a forgotten sequence number counts as new";
}

// With maxPeers 1, a second source is still answered, but gets no record and no resends.
TEST(PatchServer, FullPeerTableAnswersOnceWithoutState) {
  ServerLimits limits;
  limits.maxPeers = 1;
  Engine e(limits);
  // The only slot goes to kClient, now proven; request 2 then schedules a resend.
  AskAndAcknowledge(e, 1);
  e.Send(Request(2));
  e.Take();
  const platform::Ipv4Address other{0x7F000002, 5000};
  ASSERT_EQ(e.Send(Request(1), other), Handled::kAnswered);
  const auto out = e.Take();
  ASSERT_EQ(out.size(), 2u);
  // The reply without state carries flags 0, so it asks for no acknowledgement.
  EXPECT_EQ(HeaderOf(out[1]).flags, 0) << "unreliable: nothing to resend";
  EXPECT_EQ(e.server.Peers(), 1u);
  // Only kClient's reply is resent, since the other source left no record.
  const auto resends = e.TickAt(e.now + 1000);
  ASSERT_EQ(resends.size(), 1u);
  EXPECT_EQ(resends[0].to, kClient);
}

// Successive replies: each download server heads its weight's share of
// them, interleaved, the others following in their configured order; the
// engines of several threads take turns from one ReplyTurns. A resend
// repeats the reply as it was first sent.
TEST(PatchServer, DownloadServersTakeTurnsAtTheHeadOfReplies) {
  // Eight requests from new ports record which server heads each reply, for several sets of
  // weights.
  VersionReply three;
  three.version = 60;
  three.servers = {{1, "a"}, {2, "b"}, {3, "c"}};
  // Decodes a reply body and joins its host names, e.g. bca; returns ? on any decoding failure.
  auto order = [](const OutgoingDatagram& d) {
    Bytes body = *d.body;
    KVXPacket p;
    VersionReply r;
    if (p.SetBuffer(body.data(), static_cast<uint32_t>(body.size())) != 1 || p.DecryptPacket() != 1 ||
        ReadVersionReply(&p, &r) != ReplyCheck::kOk)
      return std::string("?");
    std::string names;
    for (const auto& s : r.servers) names += s.host;
    return names;
  };
  struct Case {
    const char* label;
    std::vector<uint32_t> weights;  // of a, b, c
    const char* heads;              // the first server of 8 successive replies
  };
  // Weights 3, 1, 0 give aabaaaba: a heads six of the eight replies and b two, the 3:1 ratio, and
  // c never.
  const Case cases[] = {
      {"one turn each", {1, 1, 1}, "abcabcab"},
      {"3, 1, 0", {3, 1, 0}, "aabaaaba"},
      {"weight 0 never heads a reply", {1, 0, 1}, "acacacac"},
      {"one server takes every turn", {0, 5, 0}, "bbbbbbbb"},
  };
  for (const Case& c : cases) {
    Engine e;
    e.server.SetReply(three, std::make_shared<ReplyTurns>(c.weights));
    std::string heads;
    // A new port per request makes each one a new peer, so none counts as a duplicate.
    for (uint16_t port = 1; port <= 8; ++port) {
      e.Send(Request(1), {kClient.host, port});
      const auto out = e.Take();
      ASSERT_EQ(out.size(), 2u) << c.label;
      const std::string names = order(out[1]);
      heads += names[0];
      // Checks the rotation: a reply headed by b must continue with c then a, the three letters of
      // abcabc that start at b.
      EXPECT_EQ(names, std::string("abcabc").substr(names[0] - 'a', 3)) << c.label << ": the rest in order";
      EXPECT_EQ(e.server.LastFirst(), static_cast<size_t>(names[0] - 'a')) << c.label;
    }
    EXPECT_EQ(heads, c.heads) << c.label;
  }

  // Two engines (two threads) sharing the turns: one spread between them.
  auto turns = std::make_shared<ReplyTurns>(std::vector<uint32_t>{1, 1, 1});
  // Two engines share one ReplyTurns; the turn sequence is kept across both.
  Engine x, y;
  x.server.SetReply(three, turns);
  y.server.SetReply(three, turns);
  std::string heads;
  for (uint16_t port = 1; port <= 6; ++port) {
    // Ports 3 and 6 go to y and the rest to x, yet the shared turns still come out abcabc.
    Engine& e = port % 3 == 0 ? y : x;
    e.Send(Request(1), {kClient.host, port});
    heads += order(e.Take()[1])[0];
  }
  EXPECT_EQ(heads, "abcabc");

  // A proved client's resend repeats its reply, whatever turn has come since.
  Engine e;
  // With default turns, the proving request takes a and request 2 takes b, so the reply that will
  // be resent is bca.
  e.server.SetReply(three);
  AskAndAcknowledge(e, 1);
  e.Send(Request(2));
  const std::string sent = order(e.Take()[1]);
  // Another source takes the next turn, c, before the resend falls due.
  e.Send(Request(1), {kClient.host, 999});
  e.Take();
  const auto resend = e.TickAt(e.now + 1000);
  ASSERT_EQ(resend.size(), 1u);
  EXPECT_EQ(order(resend[0]), sent);
  EXPECT_EQ(sent, "bca") << "the second turn";
}

// The reply budget: `burst` bytes at once, `rate` per second afterwards, per
// source address whatever the port; acknowledgements are free.
TEST(PatchServer, ReplyBytesPerSourceAddressAreBounded) {
  // Limits are sized in whole replies: a burst of two and a rate of one per second.
  ServerLimits limits;
  Engine probe;
  // A default engine reads the reply length that the real limits are built from.
  const uint32_t reply = static_cast<uint32_t>(probe.server.ReplyDatagramLength());
  limits.burst = 2 * reply;
  limits.rate = reply;  // one reply per second
  Engine e(limits);
  uint32_t seq = 100;
  auto from = [](uint16_t port) { return platform::Ipv4Address{kClient.host, port}; };
  // Two ports of one address spend the two-reply burst; acknowledgements cost nothing, so the
  // third port is refused.
  AskAndAcknowledge(e, seq++, from(1));
  AskAndAcknowledge(e, seq++, from(2));
  EXPECT_EQ(e.Send(Request(seq++), from(3)), Handled::kOverBudget);
  EXPECT_EQ(e.Take().size(), 1u) << "refused: acknowledged, not answered";
  EXPECT_EQ(e.Send(Request(seq++), platform::Ipv4Address{0x7F000009, 3}), Handled::kAnswered)
      << "another address has a budget of its own";
  e.Take();
  // Two seconds later the bucket is full again: two proved ports ask and
  // are answered; a second after that, room for one transmission, for which
  // the two due resends compete.
  e.now += 2000;
  // Two seconds refill two replies: both proven ports are answered and both schedule resends at +1
  // s, when only one reply's worth has refilled.
  EXPECT_EQ(e.Send(Request(seq++), from(1)), Handled::kAnswered);
  EXPECT_EQ(e.Send(Request(seq++), from(2)), Handled::kAnswered);
  e.Take();
  // Only one of the two due resends gets budget; the other is withheld.
  const auto out = e.TickAt(e.now + 1000);
  size_t toClient = 0;
  for (const auto& d : out) toClient += d.to.host == kClient.host;
  EXPECT_EQ(toClient, 1u);
  EXPECT_EQ(e.server.Counters().resendsWithheld, 1u);
  // The resend that went out used that second's refill, so port 4 is refused.
  EXPECT_EQ(e.Send(Request(seq++), from(4)), Handled::kOverBudget);
}

// The global budget: `globalRate` bytes per second over every source.
TEST(PatchServer, ReplyBytesOfAllSourcesTogetherAreBounded) {
  // Only globalRate is lowered, to three replies per second; each address keeps its own full
  // bucket.
  Engine probe;
  const uint32_t reply = static_cast<uint32_t>(probe.server.ReplyDatagramLength());
  ServerLimits limits;
  limits.globalRate = 3 * reply;
  Engine e(limits);
  std::vector<Handled> handled;
  // Five addresses, each fresh, so only the global budget refuses the last two.
  for (uint32_t a = 1; a <= 5; ++a) handled.push_back(e.Send(Request(a), {0x0A000000 + a, 7}));
  EXPECT_EQ(handled, (std::vector<Handled>{Handled::kAnswered, Handled::kAnswered, Handled::kAnswered,
                                           Handled::kOverGlobalBudget, Handled::kOverGlobalBudget}));
  EXPECT_EQ(e.Take().size(), 3u * 2 + 2) << "three replies, five acknowledgements";
  e.now += 1000;
  EXPECT_EQ(e.Send(Request(9), {0x0A000004, 7}), Handled::kAnswered) << "refilled after a second";
  EXPECT_EQ(e.server.Counters().overGlobalBudget, 2u);
}

// A one-address flood from random ports must not get more reply bytes than burst plus rate times
// duration.
TEST(PatchServer, SpoofedFloodCostsAnAddressAtMostBurstPlusRate) {
  ServerLimits limits;
  limits.rate = 4096;
  limits.burst = 8192;
  Engine e(limits);
  std::mt19937 random(9);
  uint64_t replyBytes = 0, ackBytes = 0, requestBytes = 0;
  const uint32_t start = e.now;
  const uint32_t seconds = 20;
  // Every 5 ms for 20 s, ten requests from random ports: 4000 steps, 40000 requests.
  for (uint32_t t = 0; t < seconds * 1000; t += 5) {
    e.now = start + t;
    for (int k = 0; k < 10; ++k) {
      const Bytes d = Request(static_cast<uint32_t>(random()));
      requestBytes += d.size();
      e.Send(d, platform::Ipv4Address{kClient.host, static_cast<uint16_t>(random())});
    }
    e.server.Tick(e.now, &e.out);
    // Datagrams with a body are replies; those without are acknowledgements.
    for (const auto& d : e.Take()) (d.body ? replyBytes : ackBytes) += d.Length();
  }
  // 8192 burst plus 4096 per second for 20 s gives a ceiling of 90112 bytes.
  EXPECT_LE(replyBytes, limits.burst + uint64_t{limits.rate} * seconds);
  EXPECT_GT(replyBytes, uint64_t{limits.rate} * (seconds - 1)) << "the budget is used, not starved";
  // Each request draws at most one 12-byte acknowledgement, smaller than the request itself.
  EXPECT_LT(ackBytes, requestBytes);
  EXPECT_LE(e.server.Peers(), ServerLimits().maxPeers);
}

// With maxSources 2, a third address is refused until the known buckets refill.
TEST(PatchServer, SourceTableBoundRefusesNewAddressesUntilBucketsRefill) {
  ServerLimits limits;
  limits.maxSources = 2;
  limits.rate = 1000;
  limits.burst = 1000;
  Engine e(limits);
  EXPECT_EQ(e.Send(Request(1), {0x7F000011, 1}), Handled::kAnswered);
  EXPECT_EQ(e.Send(Request(1), {0x7F000012, 1}), Handled::kAnswered);
  // The third address finds the table full with both buckets spent.
  EXPECT_EQ(e.Send(Request(1), {0x7F000013, 1}), Handled::kOverBudget);
  e.now += 2000;  // both buckets full again: equivalent to none
  EXPECT_EQ(e.Send(Request(2), {0x7F000013, 1}), Handled::kAnswered);
}

// ---- Attacks: what spoofed or repeated requests draw, what they log ----

// Download servers whose names are 45 characters long: 20 of them make a
// 1004-byte reply, near the 1024-byte limit.
VersionReply ReplyWithServers(int count) {
  // Each name is 45 characters, the size the reply-length comment above relies on.
  VersionReply r;
  r.version = 57;
  for (int i = 0; i < count; ++i) {
    char host[64];
    std::snprintf(host, sizeof host, "dl%02d.patch-mirror.eu-central.zarkhold.example", i + 1);
    r.servers.push_back({11678, host});
  }
  return r;
}

// One flood: addresses times ports sources, each sending copies of one request over spreadMs.
struct AttackShape {
  const char* label;
  int downloadServers;
  uint32_t addresses;  // spoofed source addresses ...
  uint32_t ports;      // ... with this many ports each ...
  uint32_t copies;     // ... each sending this many copies of one request,
  uint32_t spreadMs;   // spread evenly over this time
  bool forgeAcks;      // each spoofed request follows a request of the attacker's own, whose reply
                       // sequence number it sees; after the first spoofed request, acknowledgements
                       // guessed from it claim the victim (and later replies go unacknowledged)
  uint64_t maxLogLines;
  int honestBy;        // the honest client has its reply by this request at the latest
};

// The patcher as its transport behaves: a new reliable request every
// second until a reply comes, each reliable datagram acknowledged. Its
// first reply is lost.
struct HonestClient {
  const platform::Ipv4Address address{0xC0A80107, 40000};
  uint32_t sequence = 500;
  int requests = 0;
  int answeredBy = 0;  // the request count when the reply came (0: none)
  bool lostOne = false;
};

struct AttackResult {
  uint64_t bytesIn = 0;   // datagrams claiming to come from the spoofed sources
  uint64_t bytesOut = 0;  // datagrams the server sent to them
  uint64_t requests = 0;
  uint64_t replyBytes = 0;
  uint64_t replyLength = 0;  // one reply datagram
  uint64_t loggedEvents = 0;  // requests answered, resent or refused: what the log accounts for
  std::vector<std::string> lines;
  int honestBy = 0;
  ServerCounters counters;
  LogCounters log;
};

AttackResult RunAttack(const AttackShape& shape) {
  ServerLimits limits;  // the defaults, as an operator runs the server
  PatchServer server(limits);
  server.SetReply(ReplyWithServers(shape.downloadServers));
  AttackResult result;
  // A cap of 20 lines per second, matching the 20-line figure the log test shows; each written
  // line is kept as key=value text.
  RequestLog log(20, [&result](const LogLine& line) { result.lines.push_back(line.Format(LogFormat::kKeyValue, "")); });
  HonestClient honest;
  // The attacker's own address is reachable, so the replies it draws are visible to it.
  const platform::Ipv4Address attacker{0x0B000001, 999};  // its own, reachable address
  result.replyLength = server.ReplyDatagramLength();
  uint32_t lastSeen = 0;  // the latest reply sequence number the attacker saw
  std::vector<OutgoingDatagram> out;

  // Counts the results the log accounts for, so the test can check that lines, summaries and
  // unwritten lines add up to these events.
  auto deliver = [&](const platform::Ipv4Address& from, const Bytes& d, uint32_t now) {
    const Handled h = server.Handle(from, d.data(), d.size(), now, &out);
    if (h == Handled::kAnswered || h == Handled::kDuplicate || h == Handled::kOverBudget ||
        h == Handled::kOverGlobalBudget)
      ++result.loggedEvents;
    log.Record(from, h, now);
  };
  // sources is addresses times ports; total is copies rounds over all of them.
  const uint64_t sources = uint64_t{shape.addresses} * shape.ports;
  const uint64_t total = sources * shape.copies;
  uint64_t sent = 0;
  const uint32_t start = 1000000, step = 5;
  // Runs 10 s past the spread, so resends, expiries and log summaries after the flood are seen.
  for (uint32_t t = 0; t <= shape.spreadMs + 10000; t += step) {
    const uint32_t now = start + t;
    // Requests are spread linearly: 200000 over 3000 ms gives 200000 × 5 / 3000 = 333 due at t =
    // 5.
    const uint64_t due = t >= shape.spreadMs ? total : total * t / shape.spreadMs;
    for (; sent < due; ++sent) {
      // Round robin over sources: the address comes from source / ports and the port is 1000 +
      // source % ports.
      const uint64_t source = sent % sources;
      const platform::Ipv4Address from{static_cast<uint32_t>(0x0A000001 + source / shape.ports),
                                       static_cast<uint16_t>(1000 + source % shape.ports)};
      // Before each spoofed request, the attacker asks from its own address and records the latest
      // reply sequence sent to it.
      if (shape.forgeAcks) {
        deliver(attacker, Request(static_cast<uint32_t>(70000 + sent)), now);
        for (const OutgoingDatagram& d : out)
          if (d.to == attacker && d.body) lastSeen = HeaderOf(d).sequence;
        out.clear();
      }
      // With forged acks every request has a new sequence, so none is a duplicate; otherwise each
      // source repeats 1000 + source, so its copies after the first are duplicates.
      const Bytes request = Request(static_cast<uint32_t>(shape.forgeAcks ? 90000 + sent : 1000 + source));
      result.bytesIn += request.size();
      ++result.requests;
      deliver(from, request, now);
      // Only after the first spoofed request: four acknowledgements numbered right after the last
      // sequence seen, which must not match the random reply sequence.
      if (shape.forgeAcks && sent == 0) {
        for (uint32_t guess = lastSeen + 1; guess <= lastSeen + 4; ++guess) {
          result.bytesIn += datagram::kHeaderSize;
          deliver(from, Ack(guess), now);
        }
      }
    }
    // Once a second until answered, at most 15 requests; shape.honestBy bounds how many it may
    // need.
    if (t % 1000 == 0 && honest.answeredBy == 0 && honest.requests < 15) {
      ++honest.requests;
      deliver(honest.address, Request(honest.sequence++), now);
    }
    server.Tick(now, &out);
    log.Tick(now);
    for (const OutgoingDatagram& d : out) {
      if (d.to == honest.address) {
        const Header h = HeaderOf(d);
        // Acknowledgements to the honest client carry no body and are skipped.
        if (!d.body) continue;
        // The first reply is dropped to model the lost one; a later reply or resend counts.
        if (!honest.lostOne) {
          honest.lostOne = true;
          continue;
        }
        // honest.requests at this point is the count of requests when the reply arrived.
        if (honest.answeredBy == 0) honest.answeredBy = honest.requests;
        if (h.flags & datagram::kFlagReliable) deliver(honest.address, Ack(h.sequence), now);
      } else if (d.to != attacker) {
        // Output counted for the ratio is limited to datagrams aimed at the spoofed sources.
        EXPECT_EQ(d.to.host & 0xFF000000u, 0x0A000000u) << "only the spoofed sources are sent to";
        result.bytesOut += d.Length();
        if (d.body) result.replyBytes += d.Length();
      }
    }
    out.clear();
  }
  // Close flushes pending summaries, so every event shows up in a line or a counter.
  log.Close(start + shape.spreadMs + 10000);
  result.honestBy = honest.answeredBy;
  result.counters = server.Counters();
  result.log = log.Counters();
  return result;
}

// Bytes out per byte in, log lines, and an honest patcher beside the attack
// whose first reply is lost. A source that never acknowledges gets at most
// one reply and one acknowledgement per request: no resends.
TEST(PatchServerAttacks, BytesOutPerByteInAndLogLines) {
  // Fields in order: label, download servers, addresses, ports, copies, spread ms, forged acks,
  // maximum log lines, and the request by which the honest client must be answered.
  const AttackShape shapes[] = {
      {"1 download server, 500 ports, one request each", 1, 1, 500, 1, 100, false, 25, 2},
      {"20 download servers, 40 ports, one request each", 20, 1, 40, 1, 100, false, 25, 2},
      {"200,000 copies of one request from one port in 3 s", 1, 1, 1, 200000, 3000, false, 8, 2},
      {"acknowledgements guessed from the attacker's own replies", 1, 1, 1, 20, 2000, true, 10, 2},
      {"6,000 addresses in 2 s, over the global budget", 20, 6000, 1, 1, 2000, false, 80, 4},
  };
  for (const AttackShape& shape : shapes) {
    SCOPED_TRACE(shape.label);
    const AttackResult r = RunAttack(shape);
    const uint64_t reply = r.replyLength;
    const double ratio = static_cast<double>(r.bytesOut) / static_cast<double>(r.bytesIn);
    // Each request draws at most one acknowledgement and one reply, so bytes out stay within
    // requests × (header + reply).
    EXPECT_LE(r.bytesOut, r.requests * (datagram::kHeaderSize + reply)) << "bytes out per byte in " << ratio;
    // bytes out / bytes in <= (header + reply) / request, in whole numbers.
    EXPECT_LE(r.bytesOut * kRequestDatagramSize, r.bytesIn * (datagram::kHeaderSize + reply)) << "bytes out per byte in " << ratio;
    // No spoofed source is proven, even by the guessed acknowledgements, so the test expects
    // nothing resent.
    EXPECT_EQ(r.counters.resent, 0u);
    // Global rate for each whole second of spread plus one: 2000 ms allows three seconds' worth.
    EXPECT_LE(r.replyBytes, uint64_t{ServerLimits().globalRate} * (1 + shape.spreadMs / 1000))
        << "within the global budget";

    EXPECT_LE(r.lines.size(), shape.maxLogLines);
    uint64_t firstLines = 0;
    // Lines starting event=request are events written one by one; summaries and unwritten counts
    // account for the rest.
    for (const std::string& line : r.lines) firstLines += line.compare(0, 14, "event=request ") == 0;
    EXPECT_EQ(firstLines + r.log.summarised + r.log.notWritten, r.loggedEvents) << "every event counted";
    EXPECT_EQ(r.loggedEvents, r.counters.answered + r.counters.duplicates + r.counters.overBudget +
                                  r.counters.overGlobalBudget);

    // The honest client must be answered despite losing its first reply.
    EXPECT_NE(r.honestBy, 0) << "the honest client never got its reply";
    EXPECT_LE(r.honestBy, shape.honestBy);
  }
}

// One flooding source: a single answered line, a single duplicate line, then a repeats line that
// sums the rest.
TEST(RequestLog, SumsUpRepeatsAndCapsLines) {
  std::vector<std::string> lines;
  RequestLog log(20, [&lines](const LogLine& line) { lines.push_back(line.Format(LogFormat::kKeyValue, "")); });
  // Version 57, 2 servers and 41 reply bytes, as the answered line shows.
  log.SetAnswer(57, 2, 41);
  const platform::Ipv4Address flooder{0x7F000001, 5555};
  uint32_t now = 5000;
  log.Record(flooder, Handled::kAnswered, now, "dl2.example:11678");
  // 199999 duplicates over 3 s: one is written as its own line and the other 199998 are summed
  // into one repeats line.
  for (int i = 0; i < 199999; ++i) log.Record(flooder, Handled::kDuplicate, now + static_cast<uint32_t>(i) * 3000 / 199999);
  // Ignored datagrams and acknowledgements write nothing.
  log.Record(flooder, Handled::kIgnored, now);
  log.Record(flooder, Handled::kAcknowledgement, now);
  for (now = 5000; now <= 11000; now += 100) log.Tick(now);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "event=request client=127.0.0.1:5555 result=answered version=57 servers=2 first=dl2.example:11678 bytes=41");
  EXPECT_EQ(lines[1], "event=request client=127.0.0.1:5555 result=duplicate");
  EXPECT_EQ(lines[2], "event=repeats client=127.0.0.1:5555 result=duplicate count=199998 seconds=3");
  EXPECT_EQ(log.Counters().summarised, 199998u);

  // 500 sources at once: 20 lines (the cap holds one second's worth), then
  // one line for the rest, once a second.
  lines.clear();
  // 500 refusals at one instant: the cap lets 20 lines through and counts 480 as not written.
  for (uint16_t port = 1; port <= 500; ++port) log.Record({0x0A000001, port}, Handled::kOverBudget, now);
  log.Tick(now + 1000);
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(lines[0], "event=request client=10.0.0.1:1 result=refused reason=address_budget");
  EXPECT_EQ(lines[20], "event=log_cap not_written=480 seconds=1 cap=20");
  EXPECT_EQ(log.Counters().notWritten, 480u);

  // A summary the cap does not let through is counted all the same.
  lines.clear();
  // At one line per second, the first refusal is written; the repeat's summary and the third
  // source's line are both held back, hence not_written=2.
  log.Cap().SetLinesPerSecond(1);
  now += 1000;
  log.Record({0x0A000002, 1}, Handled::kOverGlobalBudget, now);
  log.Record({0x0A000002, 1}, Handled::kOverGlobalBudget, now + 1);
  log.Record({0x0A000003, 1}, Handled::kOverGlobalBudget, now + 2);
  log.Close(now + 3);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "event=request client=10.0.0.2:1 result=refused reason=global_budget");
  EXPECT_EQ(lines[1], "event=log_cap not_written=2 seconds=1 cap=1");
}

// The logs of two server threads share one cap: together they write no
// more lines than it allows, and one line a second about what it held back.
TEST(RequestLog, ThreadsShareTheLineCap) {
  auto cap = std::make_shared<LineCap>(10);
  std::vector<std::string> lines;
  auto sink = [&lines](const LogLine& line) { lines.push_back(line.Format(LogFormat::kKeyValue, "")); };
  // Both logs draw from one cap of 10 per second: 200 refusals give 10 lines, 190 unwritten and
  // one log_cap line.
  RequestLog a(cap, sink), b(cap, sink);
  const uint32_t now = 9000;
  for (uint16_t port = 1; port <= 100; ++port) {
    a.Record({0x0A000001, port}, Handled::kOverBudget, now);
    b.Record({0x0A000002, port}, Handled::kOverBudget, now);
  }
  a.Tick(now + 1000);
  b.Tick(now + 1000);
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[10], "event=log_cap not_written=190 seconds=1 cap=10");
  EXPECT_EQ(a.Counters().notWritten + b.Counters().notWritten, 190u);
  // Another thread's clock a moment behind refills nothing.
  EXPECT_TRUE(cap->Take(now + 1000));
  // Taking at now + 1000 used the refill; at now + 999 only the 9 lines left in that second can be
  // taken, since an earlier time refills nothing.
  size_t taken = 0;
  while (taken < 100 && cap->Take(now + 999)) ++taken;
  EXPECT_EQ(taken, 9u);
}

// ---- Options ----

struct TempFile {
  // mkstemp creates a unique file from the template; the destructor removes it.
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

// Puts a program name in front of the arguments as argv[0], as a real command line has.
OptionsResult Parse(std::vector<std::string> args, PatchdOptions* o, std::string* error) {
  std::vector<const char*> argv{"z3k-patchd"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  return ParsePatchdOptions(static_cast<int>(argv.size()), argv.data(), o, error);
}

TEST(PatchdOptions, WeightsThreadsLogsAndMetrics) {
  PatchdOptions o;
  std::string error;
  ASSERT_EQ(Parse({"--version", "5", "--download", "dl1.example:11678@3", "--download", "dl2.example:11679",
                   "--download", "backup.example:1@0", "--threads", "2", "--log-format", "json", "--metrics-file",
                   "/tmp/z3k.prom", "--metrics-interval", "15", "--pid-file", "/run/z3k.pid"},
                  &o, &error),
            OptionsResult::kRun)
      << error;
  ASSERT_EQ(o.reply.servers.size(), 3u);
  EXPECT_EQ(o.reply.servers[0].host, "dl1.example");
  EXPECT_EQ(o.reply.servers[0].port, 11678);
  // A server without @weight gets 1; @0 keeps it in the list but never first.
  EXPECT_EQ(o.weights, (std::vector<uint32_t>{3, 1, 0}));
  EXPECT_EQ(DownloadServerName(o, 2), "backup.example:1");
  EXPECT_EQ(o.threads, 2u);
  EXPECT_EQ(o.logFormat, LogFormat::kJson);
  EXPECT_EQ(o.metricsFile, "/tmp/z3k.prom");
  EXPECT_EQ(o.metricsIntervalMs, 15000u);
  EXPECT_EQ(o.pidFile, "/run/z3k.pid");

  PatchdOptions defaults;
  ASSERT_EQ(Parse({"--version", "5"}, &defaults, &error), OptionsResult::kRun) << error;
  EXPECT_EQ(defaults.threads, 0u) << "one per core";
  EXPECT_EQ(defaults.logFormat, LogFormat::kKeyValue);
  EXPECT_EQ(defaults.metricsIntervalMs, 5000u);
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
  // Flags after --config override the file's version and add to its download list; comments and
  // CRLF endings in the file are accepted.
  ASSERT_EQ(Parse({"--config", config.path, "--version=58", "--download", "dl3:1", "--port", "0"}, &o, &error),
            OptionsResult::kRun)
      << error;
  EXPECT_EQ(o.reply.version, 58u);
  ASSERT_EQ(o.reply.servers.size(), 3u);
  EXPECT_EQ(o.reply.servers[0].host, "dl1.example.com");
  EXPECT_EQ(o.reply.servers[1].port, 11680);
  EXPECT_EQ(o.reply.servers[2].host, "dl3");
  EXPECT_EQ(o.listenHost, 0x7F000001u);
  EXPECT_EQ(o.port, 0);
  EXPECT_EQ(o.rate, 1000u);
  // Values set nowhere keep their defaults.
  EXPECT_EQ(o.burst, 65536u);
  EXPECT_EQ(o.globalRate, 1u << 20);
  EXPECT_EQ(o.logRate, 20u);

  PatchdOptions budgets;
  ASSERT_EQ(Parse({"--version", "1", "--global-rate", "5000", "--log-rate=3"}, &budgets, &error), OptionsResult::kRun)
      << error;
  EXPECT_EQ(budgets.globalRate, 5000u);
  EXPECT_EQ(budgets.logRate, 3u);
}

// Large: the reply and its acknowledgement over ten times the request.
TEST(PatchdOptions, WarnsWhenTheReplyIsLarge) {
  // The request size constant must equal the encoded request, because the warning's ratio is built
  // on it.
  EXPECT_EQ(kRequestDatagramSize, datagram::kHeaderSize + ScrambledVersionRequest().size());
  struct Case {
    int servers;  // named "dl.example" (14 bytes each in the reply)
    bool warned;
  };
  // 10 servers give 164 bytes plus 12 = 176, not over 180 (ten 18-byte requests); 11 give 178 + 12
  // = 190, over it.
  const Case cases[] = {{0, false}, {1, false}, {10, false}, {11, true}, {60, true}};
  for (const Case& c : cases) {
    PatchdOptions o;
    for (int i = 0; i < c.servers; ++i) o.reply.servers.push_back({11678, "dl.example"});
    const std::string warning = LargeReplyWarning(o);
    EXPECT_EQ(!warning.empty(), c.warned) << c.servers << " servers: " << warning;
    if (c.servers == 11) {
      EXPECT_EQ(warning,
                "the download servers make the reply 178 bytes; with its acknowledgement a spoofed 18-byte "
                "request draws 11 times its size to the address it names (large: over 10 times, 180 bytes). Fewer "
                "or shorter download server names make it smaller; --rate, --burst and --global-rate bound the "
                "total.");
    }
  }
}

// Each case must fail with a message; --help is the one exit that is not an error.
TEST(PatchdOptions, Refusals) {
  std::string many;
  for (int i = 0; i < 60; ++i) many += "download server-" + std::to_string(i) + ".example.com:11678\n";
  TempFile tooMany("version 1\n" + many);
  TempFile twoValues("version 1 2\n");
  // Cases cover missing or out-of-range numbers, malformed download entries and weights, unknown
  // flags and formats, empty file names, and config files that fail to read or parse.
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
      {"--version", "5", "--global-rate", "0"},
      {"--version", "5", "--global-rate", "20"},     // below one reply
      {"--version", "5", "--log-rate", "0"},
      {"--version", "5", "--download", "host:80@1001"},
      {"--version", "5", "--download", "host:80@"},
      {"--version", "5", "--download", "host:80@-1"},
      {"--version", "5", "--download", "host@2"},
      {"--version", "5", "--download", "a:1@0", "--download", "b:2@0"},  // no server ever first
      {"--version", "5", "--threads", "0"},
      {"--version", "5", "--threads", "65"},
      {"--version", "5", "--log-format", "xml"},
      {"--version", "5", "--metrics-interval", "0"},
      {"--version", "5", "--metrics-file="},
      {"--version", "5", "--pid-file="},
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
    EXPECT_EQ(Parse(args, &o, &error), OptionsResult::kError) << joined;
    EXPECT_FALSE(error.empty()) << joined;
  }
  PatchdOptions o;
  std::string error;
  EXPECT_EQ(Parse({"--help"}, &o, &error), OptionsResult::kHelp);
}

}  // namespace
