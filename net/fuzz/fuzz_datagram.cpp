// libFuzzer target: the transport's whole receive path. Each input is a
// series of datagrams (2-byte length, then the bytes) sent from loopback to
// one ReliableTransport; the transport must drop or deliver them without
// touching memory outside its buffers. Delivered bodies are read in full.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "net/ReliableTransport.h"
#include "platform/Clock.h"
#include "platform/Udp.h"

namespace {

struct Rig {
  Rig() {
    TransportOptions options;
    options.maxReassemblyBytes = 1u << 20;
    transport = std::make_unique<ReliableTransport>(options);
    transport->Open(
        [](platform::Ipv4Address, const uint8_t* body, uint32_t length) {
          volatile uint8_t sink = 0;
          for (uint32_t i = 0; i < length; ++i) sink = sink ^ body[i];
        },
        0, platform::kLoopbackAddress);
    sender.Open(platform::kLoopbackAddress, 0);
  }
  std::unique_ptr<ReliableTransport> transport;
  platform::UdpSocket sender;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = new Rig;  // one transport for the whole run; never torn down
  const platform::Ipv4Address to = rig->transport->LocalAddress();
  const uint64_t before = rig->transport->Counters().datagramsProcessed;
  uint64_t sent = 0;
  size_t at = 0;
  while (at + 2 <= size) {
    size_t length = static_cast<size_t>(data[at] | (data[at + 1] << 8)) % 1100;
    at += 2;
    if (length > size - at) length = size - at;
    if (rig->sender.SendTo(to, data + at, length) && length >= 12 && length <= 1024) ++sent;
    at += length;
  }
  // Wait until the worker has handled every datagram, so each input is judged on its own.
  const uint32_t start = platform::NowMs();
  while (rig->transport->Counters().datagramsProcessed < before + sent &&
         platform::NowMs() - start < 1000)
    platform::SleepMs(0);
  return 0;
}
