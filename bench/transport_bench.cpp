// Costs of the patch-server message path: building and scrambling a packet,
// unscrambling and reading it back, and two ReliableTransports on loopback
// (message rate one way, round-trip latency of an echo).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "net/KVXPacket.h"
#include "net/ReliableTransport.h"

namespace {

// A version reply with two download servers: the largest message the
// client reads.
void BuildReply(KVXPacket& p) {
  p << int16_t{65} << int32_t{59} << int16_t{2};
  p << int16_t{11678} << int16_t{9} << "127.0.0.1";
  p << int16_t{11678} << int16_t{20} << "patch.example.invalid";
}

void BM_PacketBuildAndScramble(benchmark::State& state) {
  for (auto _ : state) {
    KVXPacket p;
    BuildReply(p);
    p.EncryptPacket();
    uint8_t* image;
    int32_t length;
    p.GetBuffer(&image, &length);
    benchmark::DoNotOptimize(image[length - 1]);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketBuildAndScramble);

void BM_PacketUnscrambleAndRead(benchmark::State& state) {
  KVXPacket source;
  BuildReply(source);
  source.EncryptPacket();
  uint8_t* image;
  int32_t length;
  source.GetBuffer(&image, &length);
  const std::vector<uint8_t> wire(image, image + length);
  std::vector<uint8_t> copy(wire.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), wire.data(), wire.size());
    KVXPacket p;
    p.SetBuffer(copy.data(), static_cast<uint32_t>(copy.size()));
    int ok = p.DecryptPacket();
    int16_t id, count, port, hostLength;
    int32_t version;
    p.Get(&id);
    p.Get(&version);
    p.Get(&count);
    for (int16_t i = 0; i < count; ++i) {
      p.Get(&port);
      p.Get(&hostLength);
      for (int16_t k = 0; k < hostLength; ++k) {
        char c;
        p.Get(&c);
        benchmark::DoNotOptimize(c);
      }
    }
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketUnscrambleAndRead);

// Counts deliveries and wakes a waiter.
class Counter {
 public:
  ReliableTransport::Callback Callback() {
    return [this](platform::Ipv4Address, const uint8_t*, uint32_t) {
      std::lock_guard<std::mutex> hold(lock_);
      ++count_;
      changed_.notify_all();
    };
  }
  bool WaitFor(uint64_t count, uint32_t timeoutMs) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                             [&] { return count_ >= count; });
  }
  uint64_t Count() {
    std::lock_guard<std::mutex> hold(lock_);
    return count_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  uint64_t count_ = 0;
};

// Reliable messages of range(0) body bytes from one transport to another;
// each iteration sends a batch and waits until all are delivered.
void BM_TransportMessageRate(benchmark::State& state) {
  const uint32_t bodyLength = static_cast<uint32_t>(state.range(0));
  const uint32_t batch = 200;
  Counter received;
  ReliableTransport sender, receiver;
  Counter unused;
  receiver.Open(received.Callback(), 0, platform::kLoopbackAddress);
  sender.Open(unused.Callback(), 0, platform::kLoopbackAddress);
  const std::vector<uint8_t> body(bodyLength, 0x5A);
  uint64_t expected = 0;
  for (auto _ : state) {
    for (uint32_t i = 0; i < batch; ++i)
      sender.Send(receiver.LocalAddress(), body.data(), bodyLength, 1000, 5);
    expected += batch;
    if (!received.WaitFor(expected, 60000)) {
      state.SkipWithError("messages lost");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(received.Count()));
  state.SetBytesProcessed(static_cast<int64_t>(received.Count() * bodyLength));
}
BENCHMARK(BM_TransportMessageRate)->Arg(6)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond)
    ->Iterations(5)->UseRealTime();

// One reliable request, echoed back by the other transport (as the patch
// server answers the version request): the time of one round trip.
void BM_TransportRoundTrip(benchmark::State& state) {
  Counter answers;
  ReliableTransport client;
  ReliableTransport server;
  server.Open(
      [&server](platform::Ipv4Address from, const uint8_t* body, uint32_t length) {
        server.Send(from, body, length, 1000, 5);
      },
      0, platform::kLoopbackAddress);
  client.Open(answers.Callback(), 0, platform::kLoopbackAddress);
  const uint8_t request[6] = {0, 0, 0, 0, 0, 65};
  uint64_t expected = 0;
  for (auto _ : state) {
    client.Send(server.LocalAddress(), request, sizeof request, 1000, 5);
    if (!answers.WaitFor(++expected, 5000)) {
      state.SkipWithError("no answer");
      break;
    }
  }
}
BENCHMARK(BM_TransportRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(300)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
