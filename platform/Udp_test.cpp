/*
 * Tests the UDP layer on loopback: strict dotted parsing and name resolution, refusal of a
 * datagram larger than the buffer without losing the next one, refusal of a taken port, and a
 * blocked receive woken by Shutdown.
 */
#include "platform/Udp.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/Clock.h"

namespace {

using platform::Ipv4Address;
using platform::UdpSocket;

TEST(Udp, ParsesDottedAddressesOnly) {
  const struct {
    const char* text;
    bool ok;
    uint32_t host;
  } cases[] = {
      {"127.0.0.1", true, 0x7F000001},  {"0.0.0.0", true, 0},
      {"255.255.255.255", true, 0xFFFFFFFF}, {"10.1.2.3", true, 0x0A010203},
      {"256.0.0.1", false, 0},          {"1.2.3", false, 0},
      {"1.2.3.4.5", false, 0},          {"1.2.3.4:80", false, 0},
      {"1..3.4", false, 0},             {"0001.2.3.4", false, 0},
      {"", false, 0},                   {"host", false, 0},
  };
  for (const auto& c : cases) {
    uint32_t host = 12345;
    EXPECT_EQ(platform::ParseIpv4(c.text, &host), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.text;
    }
  }
  EXPECT_EQ(Ipv4Address::Loopback(11677).ToString(), "127.0.0.1:11677");
  uint32_t host = 0;
  EXPECT_TRUE(platform::ResolveIpv4("localhost", &host));
  // Only the first byte is checked, since localhost may resolve to any 127.x.y.z address.
  EXPECT_EQ(host >> 24, 127u);
  EXPECT_FALSE(platform::ResolveIpv4("", &host));
}

TEST(Udp, RefusesOversizedDatagramsAndKeepsReceiving) {
  UdpSocket a, b;
  ASSERT_TRUE(a.Open(platform::kLoopbackAddress, 0));
  ASSERT_TRUE(b.Open(platform::kLoopbackAddress, 0));
  EXPECT_EQ(a.LocalAddress().host, platform::kLoopbackAddress);
  EXPECT_NE(a.LocalAddress().port, 0);
  const std::vector<uint8_t> big(1500, 1), small = {1, 2, 3};
  ASSERT_TRUE(b.SendTo(a.LocalAddress(), big.data(), big.size()));
  ASSERT_TRUE(b.SendTo(a.LocalAddress(), small.data(), small.size()));
  uint8_t buffer[1024];
  Ipv4Address from;
  // The 1500-byte datagram does not fit the 1024-byte buffer, so the first receive fails.
  EXPECT_EQ(a.ReceiveFrom(buffer, sizeof buffer, &from, 2000), UdpSocket::kFailed);
  // The three-byte datagram queued behind it still arrives, and from b's address.
  EXPECT_EQ(a.ReceiveFrom(buffer, sizeof buffer, &from, 2000), 3);
  EXPECT_EQ(from, b.LocalAddress());
  // With nothing left in the queue, a 20 ms wait ends in kTimedOut.
  EXPECT_EQ(a.ReceiveFrom(buffer, sizeof buffer, &from, 20), UdpSocket::kTimedOut);
  UdpSocket taken;
  // Binding a second socket to the port a already holds must fail.
  EXPECT_FALSE(taken.Open(platform::kLoopbackAddress, a.LocalAddress().port));
}

TEST(Udp, ShutdownWakesABlockedReceive) {
  UdpSocket s;
  ASSERT_TRUE(s.Open(platform::kLoopbackAddress, 0));
  int result = 0;
  uint32_t waited = 0;
  std::thread receiver([&] {
    uint8_t buffer[64];
    const uint32_t start = platform::NowMs();
    // A 30 s wait, far longer than the 2 s the test allows, so only Shutdown can end it in time.
    result = s.ReceiveFrom(buffer, sizeof buffer, nullptr, 30000);
    waited = platform::NowMs() - start;
  });
  // Gives the receiver time to enter its wait before Shutdown is called.
  platform::SleepMs(100);
  s.Shutdown();
  receiver.join();
  EXPECT_EQ(result, UdpSocket::kFailed);
  EXPECT_LT(waited, 2000u);
}

}  // namespace
