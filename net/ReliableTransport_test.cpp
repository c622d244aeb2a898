/*
 * Exercises ReliableTransport end to end on loopback. The transport under test is paired either
 * with a RawPeer that writes and reads headers by hand, or with a relay that drops, duplicates and
 * delays datagrams. Inbox collects deliveries from the delivery thread, and WaitUntil polls for
 * them, because every outcome arrives asynchronously. Bodies come from Pattern, whose first four
 * bytes carry an id that IdOf reads back, so the identity and order of deliveries can be checked.
 * FakeClock is injected through TransportOptions so tests can step past expiry deadlines without
 * sleeping.
 */
#include "net/ReliableTransport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "net/DatagramHeader.h"
#include "platform/Clock.h"
#include "tests/relay/relay.h"

namespace {

using namespace datagram;
using platform::Ipv4Address;
using Bytes = std::vector<uint8_t>;

// Polls condition every 2 ms until it holds or more than timeoutMs have passed on the real clock.
// The uint32_t subtraction stays correct across a wrap of NowMs. It returns false on timeout so
// callers can ASSERT on the result.
bool WaitUntil(const std::function<bool()>& condition, uint32_t timeoutMs = 5000) {
  const uint32_t start = platform::NowMs();
  while (!condition()) {
    if (platform::NowMs() - start > timeoutMs) return false;
    platform::SleepMs(2);
  }
  return true;
}

// Fills length bytes with values that depend on both id and position, so a misplaced or truncated
// fragment changes the content. It then overwrites the first bytes with id, little-endian, for
// IdOf. For a length under 4 only that many id bytes are kept; for example, id 7 with length 2
// gives {7, 0}.
Bytes Pattern(uint32_t id, size_t length) {
  Bytes b(length);
  for (size_t i = 0; i < length; ++i) b[i] = static_cast<uint8_t>(id * 31 + i * 7 + (i >> 8));
  for (size_t i = 0; i < 4 && i < length; ++i) b[i] = static_cast<uint8_t>(id >> (8 * i));
  return b;
}

// Reads up to four bytes little-endian, the inverse of Pattern's prefix. A shorter body yields
// only the bytes present, and an empty body yields 0.
uint32_t IdOf(const Bytes& body) {
  uint32_t id = 0;
  for (size_t i = 0; i < 4 && i < body.size(); ++i) id |= static_cast<uint32_t>(body[i]) << (8 * i);
  return id;
}

// Collects what a transport delivers.
class Inbox {
 public:
  struct Message {
    Ipv4Address from;
    Bytes body;
  };

  // The lambda captures this, so the Inbox must outlive any transport that calls it. It copies the
  // body because the pointer is valid only during the call. The lock guards against the test
  // thread reading at the same time.
  ReliableTransport::Callback Callback() {
    return [this](Ipv4Address from, const uint8_t* body, uint32_t length) {
      std::lock_guard<std::mutex> hold(lock_);
      messages_.push_back(Message{from, Bytes(body, body + length)});
    };
  }

  // Returns a copy, so the caller can inspect it while the delivery thread keeps appending.
  std::vector<Message> Messages() {
    std::lock_guard<std::mutex> hold(lock_);
    return messages_;
  }

  size_t Count() {
    std::lock_guard<std::mutex> hold(lock_);
    return messages_.size();
  }

  // Passes once at least count messages have arrived, including more than count. Tests that need
  // an exact total therefore check the size afterwards.
  bool WaitFor(size_t count, uint32_t timeoutMs = 5000) {
    return WaitUntil([&] { return Count() >= count; }, timeoutMs);
  }

 private:
  std::mutex lock_;
  std::vector<Message> messages_;
};

// A bare socket that speaks the datagram format by hand: the hostile or
// hand-made peer of the tests.
class RawPeer {
 public:
  // Binds a loopback port that the system chooses.
  RawPeer() { EXPECT_TRUE(socket_.Open(platform::kLoopbackAddress, 0)); }

  Ipv4Address Address() const { return socket_.LocalAddress(); }

  // Sends the bytes as one datagram with no checking, which is how malformed datagrams are
  // produced.
  void SendRaw(const Ipv4Address& to, const Bytes& datagram) {
    ASSERT_TRUE(socket_.SendTo(to, datagram.data(), datagram.size()));
  }

  // totalLength defaults to the header plus this datagram's body, which is right only for an
  // unfragmented message. Fragments and deliberate lies pass total explicitly.
  void Send(const Ipv4Address& to, uint8_t flags, uint32_t seq, const Bytes& body,
            uint16_t total = 0, uint8_t index = 0, uint32_t group = 0) {
    Bytes d(kHeaderSize);
    Header h;
    h.fragmentIndex = index;
    h.flags = flags;
    h.totalLength = total != 0 ? total : static_cast<uint16_t>(kHeaderSize + body.size());
    h.sequence = seq;
    h.fragmentGroup = group;
    EncodeHeader(h, d.data());
    d.insert(d.end(), body.begin(), body.end());
    SendRaw(to, d);
  }

  // Sends fragment index of a message whose whole body is body.
  void SendFragment(const Ipv4Address& to, uint32_t seq, uint32_t group, const Bytes& body,
                    uint32_t index, uint8_t extraFlags = 0) {
    // total counts the header once for the whole message. Fragment index starts at index *
    // kFragmentBody within the body, and its size comes from FragmentBodySize. For example, a
    // 2024-byte body gives a total of 2036, and index 2 starts at 2024 with an empty slice.
    const uint32_t total = static_cast<uint32_t>(kHeaderSize + body.size());
    const size_t from = size_t{index} * kFragmentBody;
    const Bytes slice(body.begin() + from, body.begin() + from + FragmentBodySize(total, index));
    Send(to, kFlagFragment | extraFlags, seq, slice, static_cast<uint16_t>(total),
         static_cast<uint8_t>(index), group);
  }

  struct Received {
    Header header;
    Bytes body;
  };
  // Everything that arrives within quietMs of the previous datagram.
  std::vector<Received> Drain(uint32_t quietMs) {
    std::vector<Received> out;
    uint8_t buffer[2048];
    for (;;) {
      // A negative result ends the drain as a timeout. The sender's address is not requested, and
      // datagrams shorter than a header are skipped rather than decoded.
      int n = socket_.ReceiveFrom(buffer, sizeof buffer, nullptr, quietMs);
      if (n < 0) return out;
      if (n < static_cast<int>(kHeaderSize)) continue;
      out.push_back(Received{DecodeHeader(buffer), Bytes(buffer + kHeaderSize, buffer + n)});
    }
  }

 private:
  platform::UdpSocket socket_;
};

// Starts at 1000 and moves only when Advance is called, so every expiry in the transport is driven
// by the test. The value is atomic because transport threads read it while the test thread
// advances it.
class FakeClock {
 public:
  std::function<uint32_t()> Function() {
    return [this] { return now_.load(); };
  }
  void Advance(uint32_t ms) { now_ += ms; }

 private:
  std::atomic<uint32_t> now_{1000};
};

// A transport on loopback with an inbox.
struct Endpoint {
  explicit Endpoint(TransportOptions options = TransportOptions()) : transport(std::move(options)) {
    EXPECT_TRUE(transport.Open(inbox.Callback(), 0, platform::kLoopbackAddress));
  }
  Ipv4Address Address() const { return transport.LocalAddress(); }

  Inbox inbox;
  ReliableTransport transport;  // declared last: stops before the inbox goes
};

// Each case sends one message to a RawPeer and checks the wire. Sequence numbers must run
// consecutively from the first datagram, and the fragment group must equal the first fragment's
// sequence. Every datagram must carry the whole message's total, and the bodies must join back
// into the original. 1012 bytes is the largest body that goes whole (1012 + 12 = 1024); one more
// byte splits into 1012 + 1.
TEST(ReliableTransport, FramesAndFragmentsOnTheWire) {
  const struct {
    const char* name;
    uint32_t bodyLength;
    int32_t tries;
    std::vector<uint32_t> fragmentBodies;  // empty: one unfragmented datagram
  } cases[] = {
      {"total 1024 goes whole", 1012, 0, {}},
      {"total 1025: 1012 + 1", 1013, 0, {1012, 1}},
      {"body 2024: the last fragment is empty", 2024, 0, {1012, 1012, 0}},
      {"reliable fragments carry both flags", 1013, 3, {1012, 1}},
      {"empty body", 0, 0, {}},
  };
  Endpoint sender;
  RawPeer receiver;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Pattern takes the length as its id, so each case's bytes differ.
    const Bytes body = Pattern(c.bodyLength, c.bodyLength);
    // A long interval: nothing is resent while the test looks.
    ASSERT_TRUE(sender.transport.Send(receiver.Address(), body.data(), c.bodyLength, 60000, c.tries));
    // The RawPeer never acknowledges, so in the reliable case only the first transmission falls
    // inside this capture.
    std::vector<RawPeer::Received> got = receiver.Drain(300);
    const size_t expected = c.fragmentBodies.empty() ? 1 : c.fragmentBodies.size();
    ASSERT_EQ(got.size(), expected);
    const uint8_t reliable = c.tries > 0 ? kFlagReliable : 0;
    Bytes joined;
    for (size_t i = 0; i < got.size(); ++i) {
      const Header& h = got[i].header;
      EXPECT_EQ(h.totalLength, kHeaderSize + c.bodyLength);
      EXPECT_EQ(h.sequence, got[0].header.sequence + i);
      if (c.fragmentBodies.empty()) {
        EXPECT_EQ(h.flags, reliable);
        EXPECT_EQ(h.fragmentIndex, 0);
        EXPECT_EQ(h.fragmentGroup, 0u);
      } else {
        EXPECT_EQ(h.flags, kFlagFragment | reliable);
        EXPECT_EQ(h.fragmentIndex, i);
        EXPECT_EQ(h.fragmentGroup, got[0].header.sequence);
        EXPECT_EQ(got[i].body.size(), c.fragmentBodies[i]);
      }
      joined.insert(joined.end(), got[i].body.begin(), got[i].body.end());
    }
    EXPECT_EQ(joined, body);
  }
  // One byte over kMaxBody, so Send reports false.
  EXPECT_FALSE(sender.transport.Send(receiver.Address(), nullptr, kMaxBody + 1, 1000, 5));
}

// Sends a three-fragment message once for each ordering of its indices. next_permutation starts
// from sorted order, giving six orderings, and each goes as a new group under fresh sequence
// numbers. Every one must reassemble to the same body.
TEST(ReliableTransport, ReassemblesInAnyOrder) {
  Endpoint receiver;
  RawPeer sender;
  const Bytes body = Pattern(7, 2024);  // three fragments, the last empty
  std::vector<uint32_t> order = {0, 1, 2};
  uint32_t seq = 100;
  size_t messages = 0;
  do {
    // The group is the batch's first sequence number, even when a later index goes first.
    const uint32_t group = seq;
    for (uint32_t index : order) sender.SendFragment(receiver.Address(), seq++, group, body, index);
    ++messages;
  } while (std::next_permutation(order.begin(), order.end()));
  // A fragment resent under a new sequence number fills its slot only once.
  const Bytes longest = Pattern(9, kMaxBody);
  const uint32_t group = seq;
  // Sends the largest message in reverse index order. index-- > 0 runs the body from count - 1
  // down to 0 inclusive. Fragment 3 goes twice under different sequence numbers, so duplicate
  // suppression by sequence cannot catch it.
  for (uint32_t index = FragmentCount(kMaxMessage); index-- > 0;) {
    sender.SendFragment(receiver.Address(), seq++, group, longest, index);
    if (index == 3) sender.SendFragment(receiver.Address(), seq++, group, longest, index);
  }
  ++messages;
  ASSERT_TRUE(receiver.inbox.WaitFor(messages));
  // Gives any extra delivery, such as a group completed twice, time to show up before the count is
  // checked.
  platform::SleepMs(100);
  const auto got = receiver.inbox.Messages();
  ASSERT_EQ(got.size(), messages);
  for (size_t i = 0; i + 1 < got.size(); ++i) EXPECT_EQ(got[i].body, body) << i;
  EXPECT_EQ(got.back().body, longest);
  EXPECT_EQ(got.back().from, sender.Address());
  // Every group completed, so none is left in reassembly.
  EXPECT_EQ(receiver.transport.Counters().reassemblies, 0u);
}

// Each lie carries the reliable flag where its flags allow, so an acknowledgement would reveal
// that it was accepted. 2036 is the real group's total (12 + 2024). Index 3 lies past its three
// fragments, 1000 bytes do not fill slot 1's 1012, and 3048 contradicts the total that fragment 0
// set.
TEST(ReliableTransport, LyingHeadersAreDroppedUnacknowledged) {
  Endpoint receiver;
  RawPeer peer;
  const Ipv4Address to = receiver.Address();
  const Bytes good = Pattern(3, 2024);
  // Fragment 0 of a real group first, so that a later lie can target it.
  peer.SendFragment(to, 1, 1, good, 0, kFlagReliable);
  const struct {
    const char* name;
    std::function<void()> send;
  } lies[] = {
      {"5 bytes", [&] { peer.SendRaw(to, Bytes(5, 0)); }},
      {"total below 12", [&] { peer.Send(to, kFlagReliable, 50, Pattern(1, 8), 4); }},
      {"total beyond the datagram", [&] { peer.Send(to, kFlagReliable, 51, Pattern(1, 8), 900); }},
      {"acknowledgement with data", [&] { peer.Send(to, kFlagAck, 52, Pattern(1, 8), 0); }},
      {"index beyond the count", [&] { peer.Send(to, kFlagFragment | kFlagReliable, 53, {}, 2036, 3, 1); }},
      {"body not fitting its slot",
       [&] { peer.Send(to, kFlagFragment | kFlagReliable, 54, Pattern(1, 1000), 2036, 1, 1); }},
      {"total length changing within the group",
       [&] { peer.Send(to, kFlagFragment | kFlagReliable, 55, Pattern(1, 1012), 3048, 1, 1); }},
      {"unknown flag", [&] { peer.Send(to, 0x80 | kFlagReliable, 56, Pattern(1, 8)); }},
  };
  // The lies arrive between fragment 0 and the rest of its group, so a lie that disturbed the
  // group would spoil the later reassembly.
  for (const auto& lie : lies) lie.send();
  // The rest of the real group, then a plain message.
  peer.SendFragment(to, 2, 1, good, 1, kFlagReliable);
  peer.SendFragment(to, 3, 1, good, 2, kFlagReliable);
  peer.Send(to, kFlagReliable, 4, Pattern(4, 10));
  ASSERT_TRUE(receiver.inbox.WaitFor(2));
  const auto acks = peer.Drain(300);
  const auto got = receiver.inbox.Messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, good);
  EXPECT_EQ(got[1].body, Pattern(4, 10));
  std::set<uint32_t> acked;
  for (const auto& a : acks) {
    EXPECT_EQ(a.header.flags, kFlagAck);
    acked.insert(a.header.sequence);
  }
  // Each acknowledgement carries the sequence it acknowledges: fragments 1, 2 and 3, and plain
  // message 4, each exactly once.
  EXPECT_EQ(acked, (std::set<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(acks.size(), 4u);
  // Each of the other lies adds one to malformedDropped.
  EXPECT_EQ(receiver.transport.Counters().malformedDropped, std::size(lies) - 1);  // 5 bytes never reach it
}

// Both copies of reliable sequence 7 are acknowledged, so a sender whose first acknowledgement was
// lost can still stop resending. The message is delivered only once.
TEST(ReliableTransport, DuplicatesAreAcknowledgedButDeliveredOnce) {
  Endpoint receiver;
  RawPeer peer;
  const Ipv4Address to = receiver.Address();
  peer.Send(to, kFlagReliable, 7, Pattern(7, 20));
  peer.Send(to, kFlagReliable, 7, Pattern(7, 20));
  peer.Send(to, 0, 8, Pattern(8, 20));  // unreliable: no acknowledgement
  ASSERT_TRUE(receiver.inbox.WaitFor(2));
  const auto acks = peer.Drain(300);
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].header.sequence, 7u);
  EXPECT_EQ(acks[1].header.sequence, 7u);
  const auto got = receiver.inbox.Messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(IdOf(got[0].body), 7u);
  EXPECT_EQ(IdOf(got[1].body), 8u);
  EXPECT_EQ(receiver.transport.Counters().duplicatesDropped, 1u);
}

// Sequences 1000 to 1100 make 101 entries. The expectations require 1050 to stay a duplicate while
// 1000, the oldest, is forgotten. The last two deliveries must be 1000 and then 2000; a delivered
// 1050 would change the count or the ids checked.
TEST(ReliableTransport, HundredAndFirstSequencePushesOutTheOldest) {
  Endpoint receiver;
  RawPeer peer;
  const Ipv4Address to = receiver.Address();
  for (uint32_t seq = 1000; seq <= 1100; ++seq) peer.Send(to, 0, seq, Pattern(seq, 8));
  ASSERT_TRUE(receiver.inbox.WaitFor(101));
  peer.Send(to, 0, 1050, Pattern(1050, 8));  // still remembered
  peer.Send(to, 0, 1000, Pattern(1000, 8));  // pushed out: delivered again
  peer.Send(to, 0, 2000, Pattern(2000, 8));  // marks the end
  ASSERT_TRUE(receiver.inbox.WaitFor(103));
  const auto got = receiver.inbox.Messages();
  ASSERT_EQ(got.size(), 103u);
  EXPECT_EQ(IdOf(got[101].body), 1000u);
  EXPECT_EQ(IdOf(got[102].body), 2000u);
}

// Time moves only through clock.Advance, so each expiry is reached exactly. At
// kReassemblyTimeoutMs - 1 the half-received group and the history both survive. One more
// millisecond drops the group, and kHistoryKeepMs later the peer goes with its history.
TEST(ReliableTransport, IdlePeerAndIncompleteGroupExpireOnTheInjectedClock) {
  FakeClock clock;
  TransportOptions options;
  options.clock = clock.Function();
  Endpoint receiver(options);
  RawPeer peer;
  const Ipv4Address to = receiver.Address();
  const Bytes longBody = Pattern(5, 1013);

  peer.Send(to, 0, 5, Pattern(5, 8));
  peer.SendFragment(to, 6, 6, longBody, 0);  // its second half never comes
  ASSERT_TRUE(receiver.inbox.WaitFor(1));
  // A fragment delivers nothing, so only the counter shows that it arrived.
  ASSERT_TRUE(WaitUntil([&] { return receiver.transport.Counters().reassemblies == 1; }));

  clock.Advance(kReassemblyTimeoutMs - 1);
  peer.Send(to, 0, 5, Pattern(5, 8));  // still a duplicate
  // Gives WaitFor something new, since the duplicate 5 delivers nothing.
  peer.Send(to, 0, 7, Pattern(7, 8));
  ASSERT_TRUE(receiver.inbox.WaitFor(2));
  EXPECT_EQ(receiver.transport.Counters().reassemblies, 1u);
  clock.Advance(1);
  // No datagram is sent here, so the expiry must be noticed without one arriving.
  ASSERT_TRUE(WaitUntil([&] { return receiver.transport.Counters().reassemblies == 0; }));
  peer.SendFragment(to, 8, 6, longBody, 1);  // starts a new group, completes nothing
  peer.Send(to, 0, 9, Pattern(9, 8));
  ASSERT_TRUE(receiver.inbox.WaitFor(3));
  // Only the RawPeer has been heard from, so there is one peer record.
  EXPECT_EQ(receiver.transport.Counters().peers, 1u);

  // 15 s after the last datagram the peer and its history are gone...
  clock.Advance(kHistoryKeepMs);
  ASSERT_TRUE(WaitUntil([&] { return receiver.transport.Counters().peers == 0; }));
  // The group started by sequence 8 has gone too.
  EXPECT_EQ(receiver.transport.Counters().reassemblies, 0u);
  // ...so an old sequence number is new again.
  peer.Send(to, 0, 5, Pattern(5, 8));
  ASSERT_TRUE(receiver.inbox.WaitFor(4));
  const auto got = receiver.inbox.Messages();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(IdOf(got[0].body), 5u);
  EXPECT_EQ(IdOf(got[1].body), 7u);
  EXPECT_EQ(IdOf(got[2].body), 9u);
  EXPECT_EQ(IdOf(got[3].body), 5u);
}

TEST(ReliableTransport, HistoryEntriesExpireOneByOne) {
  // The peer stays while a newer entry lives; only the expired entry is forgotten.
  FakeClock clock;
  TransportOptions options;
  options.clock = clock.Function();
  Endpoint receiver(options);
  RawPeer peer;
  const Ipv4Address to = receiver.Address();
  peer.Send(to, 0, 1, Pattern(1, 8));
  ASSERT_TRUE(receiver.inbox.WaitFor(1));
  // Sequence 2 is recorded 1 s before sequence 1 turns kHistoryKeepMs old, so the peer outlives
  // that moment.
  clock.Advance(kHistoryKeepMs - 1000);
  peer.Send(to, 0, 2, Pattern(2, 8));
  ASSERT_TRUE(receiver.inbox.WaitFor(2));
  clock.Advance(1000);
  peer.Send(to, 0, 2, Pattern(2, 8));  // 1 s old: still a duplicate
  peer.Send(to, 0, 1, Pattern(1, 8));  // 15 s old: forgotten
  ASSERT_TRUE(receiver.inbox.WaitFor(3));
  // Leaves time for a wrongly delivered duplicate 2 to arrive, which would make the size 4.
  platform::SleepMs(100);
  const auto got = receiver.inbox.Messages();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(IdOf(got[2].body), 1u);
}

// Each case sends one datagram through a relay that drops everything, so no acknowledgement can
// return, and the observer timestamps every arrival. With tries 3 at 50 ms, four transmissions are
// expected at about 0, 50, 100 and 150 ms, then givenUp rises by one. With tries 0 there is a
// single transmission and nothing counts as given up.
TEST(ReliableTransport, NeverAcknowledgedIsTransmittedTriesPlusOneTimesThenReleased) {
  const struct {
    int32_t tries;
    uint32_t intervalMs;
    uint64_t transmissions;
  } cases[] = {{5, 1000, 6}, {0, 50, 1}, {1, 50, 2}, {3, 50, 4}};
  RawPeer silent;  // answers nothing
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tries);
    relay::Impairment dropAll;
    dropAll.dropRate = 1.0;
    std::mutex lock;
    std::vector<uint32_t> times;
    relay::Relay relay(silent.Address(), 1, dropAll);
    relay.SetObserver([&](relay::Direction, const uint8_t*, size_t, int) {
      std::lock_guard<std::mutex> hold(lock);
      times.push_back(platform::NowMs());
    });
    ASSERT_TRUE(relay.Start());
    Endpoint sender;
    const Bytes body = Pattern(1, 2);  // an 18-byte datagram, like the version request
    ASSERT_TRUE(sender.transport.Send(relay.Address(), body.data(), 2, c.intervalMs, c.tries));
    // The tries' intervals plus three spare ones; for example, 1000 * (5 + 3) = 8000 ms in the
    // first case.
    const uint32_t patience = c.intervalMs * (c.tries + 3);
    ASSERT_TRUE(WaitUntil([&] { return relay.Count(relay::Direction::kToTarget).received >= c.transmissions; },
                          patience + 2000));
    ASSERT_TRUE(WaitUntil([&] { return sender.transport.Counters().unacknowledged == 0; }, patience));
    platform::SleepMs(c.intervalMs * 2);  // nothing more comes
    EXPECT_EQ(relay.Count(relay::Direction::kToTarget).received, c.transmissions);
    EXPECT_EQ(sender.transport.Counters().givenUp, c.tries > 0 ? 1u : 0u);
    std::lock_guard<std::mutex> hold(lock);
    // Measured from the first arrival: a late arrival under load must not
    // make the next gap look short.
    for (size_t i = 1; i < times.size(); ++i)
      EXPECT_GE(times[i] - times[0] + 20, c.intervalMs * i) << "transmission " << i;
    ASSERT_EQ(times.size(), c.transmissions);
    // The span from first to last is at most intervalMs * tries plus 3 s of scheduling slack; for
    // example, 5000 + 3000 ms for five tries at 1 s.
    EXPECT_LE(times.back() - times.front(), c.intervalMs * static_cast<uint32_t>(c.tries) + 3000);
  }
}

// With maxReassembliesPerPeer at 2, the first peer's third open group is refused and not
// acknowledged. With maxPeers at 1, the second peer's datagram is refused as well. Both refusals
// count in overLimitDropped, hence 2.
TEST(ReliableTransport, BoundsRefuseHostilePeersBeforeAcknowledging) {
  TransportOptions options;
  options.maxPeers = 1;
  options.maxReassembliesPerPeer = 2;
  Endpoint receiver(options);
  RawPeer first, second;
  const Ipv4Address to = receiver.Address();
  const Bytes body = Pattern(1, 2024);
  // Fragment 0 alone of groups 10, 11 and 12, each reliable, so no group completes.
  for (uint32_t group = 10; group < 13; ++group) first.SendFragment(to, group, group, body, 0, kFlagReliable);
  // A plain message to wait on, since the fragments deliver nothing.
  first.Send(to, 0, 20, Pattern(20, 8));
  ASSERT_TRUE(receiver.inbox.WaitFor(1));
  EXPECT_EQ(receiver.transport.Counters().reassemblies, 2u);
  const auto acks = first.Drain(300);
  ASSERT_EQ(acks.size(), 2u);  // the third group was refused, so not acknowledged
  EXPECT_EQ(acks[0].header.sequence, 10u);
  EXPECT_EQ(acks[1].header.sequence, 11u);

  second.Send(to, kFlagReliable, 30, Pattern(30, 8));  // a second peer is one too many
  first.Send(to, 0, 21, Pattern(21, 8));
  ASSERT_TRUE(receiver.inbox.WaitFor(2));
  EXPECT_TRUE(second.Drain(200).empty());
  const auto got = receiver.inbox.Messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(IdOf(got[1].body), 21u);
  EXPECT_EQ(receiver.transport.Counters().overLimitDropped, 2u);
}

TEST(ReliableTransport, OpenFailsOnAPortInUse) {
  Endpoint first;
  ReliableTransport second;
  Inbox unused;
  // The port is already bound by the first transport.
  EXPECT_FALSE(second.Open(unused.Callback(), first.Address().port, platform::kLoopbackAddress));
  EXPECT_FALSE(first.transport.Open(unused.Callback(), 0, platform::kLoopbackAddress));  // already open
}

// Two transports through a relay that drops, duplicates, delays and
// reorders; the server end echoes every message. Each message must arrive
// exactly once when at least one transmission of each of its datagrams got
// through the relay, and never otherwise.
TEST(ReliableTransport, ExactlyOnceThroughAnImpairedLink) {
  // Echo from the delivery thread, as a server would answer.
  Inbox echoed;
  // Declared after echoed, so it stops before the Inbox its callback uses goes away. Each echo is
  // reliable, resent every 100 ms with 5 tries.
  ReliableTransport serverEcho;
  ASSERT_TRUE(serverEcho.Open(
      [&](Ipv4Address from, const uint8_t* body, uint32_t length) {
        echoed.Callback()(from, body, length);
        serverEcho.Send(from, body, length, 100, 5);
      },
      0, platform::kLoopbackAddress));

  relay::Impairment impairment;
  impairment.dropRate = 0.2;
  impairment.duplicateRate = 0.1;
  impairment.minDelayMs = 0;
  impairment.maxDelayMs = 30;
  relay::Relay relay(serverEcho.LocalAddress(), 20240611u, impairment, impairment);

  // What got through the relay: transmissions per sequence number, and the
  // sequence numbers that make up each message, per direction.
  struct Traffic {
    std::map<uint32_t, int> copies;                 // seq -> copies forwarded, summed
    std::map<uint32_t, std::set<uint32_t>> parts;   // message id -> seqs
    // Filled from fragment 0, the only fragment whose body starts with the message's Pattern id.
    std::map<uint32_t, uint32_t> groupOwner;        // fragment group -> message id
    // The fragment group mapped to the sequences of its fragments seen at the relay.
    std::map<uint32_t, std::set<uint32_t>> groupParts;
  } traffic[2];
  std::mutex lock;
  // Tallies only messages and fragments; acknowledgements and malformed datagrams return early.
  // traffic[0] serves the checks on server deliveries and traffic[1] those on the client.
  relay.SetObserver([&](relay::Direction d, const uint8_t* data, size_t length, int copies) {
    Header h;
    const Kind kind = Classify(data, length, &h);
    if (kind != Kind::kMessage && kind != Kind::kFragment) return;
    std::lock_guard<std::mutex> hold(lock);
    Traffic& t = traffic[static_cast<int>(d)];
    t.copies[h.sequence] += copies;
    if (kind == Kind::kMessage) {
      t.parts[IdOf(Bytes(data + kHeaderSize, data + length))].insert(h.sequence);
    } else {
      t.groupParts[h.fragmentGroup].insert(h.sequence);
      if (h.fragmentIndex == 0) t.groupOwner[h.fragmentGroup] = IdOf(Bytes(data + kHeaderSize, data + length));
    }
  });
  ASSERT_TRUE(relay.Start());

  Endpoint client;
  const uint32_t kMessages = 60;
  std::map<uint32_t, Bytes> sent;
  for (uint32_t id = 1; id <= kMessages; ++id) {
    // Ids divisible by 3 get 2500 bytes, which makes a total of 2512 and three fragments (1012 +
    // 1012 + 476). The others are 41 to 100 bytes and go whole.
    sent[id] = Pattern(id, id % 3 == 0 ? 2500 : 40 + id);  // every third one in three fragments
    ASSERT_TRUE(client.transport.Send(relay.Address(), sent[id].data(),
                                      static_cast<uint32_t>(sent[id].size()), 100, 5));
    platform::SleepMs(20);  // well under 100 datagrams per resend window
  }
  // Done when neither end has anything left to resend, twice in a row (an
  // echo is queued only after its message was delivered).
  for (int round = 0; round < 2; ++round) {
    platform::SleepMs(500);
    ASSERT_TRUE(WaitUntil([&] {
      return client.transport.Counters().unacknowledged == 0 && serverEcho.Counters().unacknowledged == 0;
    }, 10000));
  }
  // Stops the relay before the tallies are read.
  relay.Stop();

  std::lock_guard<std::mutex> hold(lock);
  // A message counts as through when at least one of its sequences was seen and each had a
  // forwarded copy. For a fragmented message, the number of fragment sequences seen must also
  // equal FragmentCount of its total.
  auto gotThrough = [&](const Traffic& t, uint32_t id) {
    std::set<uint32_t> seqs;
    auto p = t.parts.find(id);
    if (p != t.parts.end()) seqs = p->second;
    for (const auto& g : t.groupOwner)
      if (g.second == id) {
        const auto& more = t.groupParts.at(g.first);
        seqs.insert(more.begin(), more.end());
        if (more.size() != FragmentCount(static_cast<uint32_t>(kHeaderSize + sent[id].size())))
          return false;  // a fragment never even reached the relay
      }
    if (seqs.empty()) return false;
    for (uint32_t s : seqs)
      if (t.copies.at(s) == 0) return false;
    return true;
  };
  auto countById = [](const std::vector<Inbox::Message>& messages, std::map<uint32_t, int>* out) {
    for (const auto& m : messages) ++(*out)[IdOf(m.body)];
  };
  std::map<uint32_t, int> atServer, atClient;
  countById(echoed.Messages(), &atServer);
  countById(client.inbox.Messages(), &atClient);
  int delivered = 0;
  for (uint32_t id = 1; id <= kMessages; ++id) {
    SCOPED_TRACE(id);
    // One delivery if it got through, none otherwise.
    EXPECT_EQ(atServer[id], gotThrough(traffic[0], id) ? 1 : 0);
    EXPECT_EQ(atClient[id], gotThrough(traffic[1], id) ? 1 : 0);
    delivered += atClient[id];
  }
  for (const auto& m : client.inbox.Messages()) EXPECT_EQ(m.body, sent[IdOf(m.body)]);
  // Each message has six transmissions at 20% loss each, and the echo crosses the relay again, so
  // at most two undelivered messages are tolerated.
  EXPECT_GE(delivered, static_cast<int>(kMessages) - 2);  // loss of all six tries is rare
  EXPECT_GT(relay.Count(relay::Direction::kToTarget).dropped, 0u);
  EXPECT_GT(relay.Count(relay::Direction::kToTarget).duplicated, 0u);
  EXPECT_GT(client.transport.Counters().duplicatesDropped + serverEcho.Counters().duplicatesDropped, 0u);
}

// The callback blocks on a gate until the test opens it, so destroying the transport must give up
// after kShutdownWaitMs and leave the delivery thread running. The lambda holds the Gate by
// shared_ptr, so the Gate outlives the transport. After release, the callback reads the body's
// last byte, 0x42, long after the transport was destroyed.
TEST(ReliableTransport, ShutdownLeavesAStuckCallbackToFinishSafely) {
  // Shared with the callback, which outlives the transport here.
  struct Gate {
    std::mutex lock;
    std::condition_variable released;
    bool release = false;
    std::atomic<bool> entered{false}, finished{false};
  };
  auto gate = std::make_shared<Gate>();
  RawPeer peer;
  auto transport = std::make_unique<ReliableTransport>();
  ASSERT_TRUE(transport->Open(
      [gate](Ipv4Address, const uint8_t* body, uint32_t length) {
        gate->entered = true;
        std::unique_lock<std::mutex> hold(gate->lock);
        gate->released.wait(hold, [&] { return gate->release; });
        gate->finished = body[length - 1] == 0x42;  // the body is still valid here
      },
      0, platform::kLoopbackAddress));
  peer.Send(transport->LocalAddress(), 0, 1, Bytes{1, 2, 0x42});
  ASSERT_TRUE(WaitUntil([&] { return gate->entered.load(); }));
  const uint32_t start = platform::NowMs();
  transport.reset();
  const uint32_t waitedMs = platform::NowMs() - start;
  // Allows 50 ms of slack below the wait and 3 s above it, for timer granularity and scheduling.
  EXPECT_GE(waitedMs + 50, kShutdownWaitMs);
  EXPECT_LT(waitedMs, kShutdownWaitMs + 3000);
  // finished is still false, so the destructor returned while the callback was blocked.
  EXPECT_FALSE(gate->finished);
  {
    std::lock_guard<std::mutex> hold(gate->lock);
    gate->release = true;
  }
  gate->released.notify_all();
  EXPECT_TRUE(WaitUntil([&] { return gate->finished.load(); }));
  platform::SleepMs(100);  // the detached thread frees the transport's state
}

}  // namespace
