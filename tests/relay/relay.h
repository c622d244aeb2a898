// An impairment relay for network tests on loopback. The kernel here has no
// netem, so loss, duplication, delay and reordering come from this relay:
// clients send to Address(); each client gets its own socket towards the
// target (so the target sees one address per client, as through a NAT) and
// the target's answers go back to that client. Every datagram passes the
// impairment of its direction, drawn from one seeded generator.
// Thread-safe after Start; SetObserver only before it.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <random>
#include <thread>
#include <vector>

#include "platform/Udp.h"

namespace relay {

struct Impairment {
  double dropRate = 0;       // chance that a datagram is not forwarded at all
  double duplicateRate = 0;  // chance that a forwarded datagram goes out twice
  uint32_t minDelayMs = 0;   // each copy waits a uniform time in [min, max];
  uint32_t maxDelayMs = 0;   // unequal delays reorder datagrams
};

enum class Direction { kToTarget = 0, kToClient = 1 };

struct Counters {
  uint64_t received = 0;    // datagrams that reached the relay
  uint64_t dropped = 0;     // not forwarded
  uint64_t duplicated = 0;  // forwarded twice
  uint64_t forwarded = 0;   // copies sent on
};

// Told of every datagram as it arrives, with the number of copies the relay
// will forward (0: dropped). Runs on a relay thread.
using Observer =
    std::function<void(Direction direction, const uint8_t* data, size_t length, int copies)>;

class Relay {
 public:
  static constexpr size_t kMaxClients = 64;

  Relay(platform::Ipv4Address target, uint32_t seed, Impairment toTarget,
        Impairment toClient = Impairment());
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  void SetObserver(Observer observer);
  // Binds 127.0.0.1 on a free port and starts forwarding. False on failure.
  bool Start();
  // Stops forwarding; datagrams still delayed are discarded. Idempotent.
  void Stop();

  platform::Ipv4Address Address() const;
  Counters Count(Direction direction) const;

 private:
  struct Client {
    platform::Ipv4Address address;
    platform::UdpSocket socket;  // towards the target
    std::thread thread;
  };
  struct Pending {
    std::chrono::steady_clock::time_point due;
    uint64_t order;
    platform::UdpSocket* via;
    platform::Ipv4Address to;
    std::vector<uint8_t> bytes;
    bool operator>(const Pending& o) const { return due != o.due ? due > o.due : order > o.order; }
  };

  void FrontLoop();
  void BackLoop(Client* client);
  void SchedulerLoop();
  void Impair(Direction direction, const uint8_t* data, size_t length, platform::UdpSocket* via,
              const platform::Ipv4Address& to);

  const platform::Ipv4Address target_;
  const Impairment impairment_[2];
  Observer observer_;
  platform::UdpSocket front_;
  std::atomic<bool> running_{false};
  std::thread frontThread_, schedulerThread_;

  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::mt19937 random_;                                   // guarded by lock_
  std::priority_queue<Pending, std::vector<Pending>, std::greater<Pending>> pending_;  // guarded
  uint64_t order_ = 0;                                    // guarded by lock_
  Counters counters_[2];                                  // guarded by lock_
  std::map<platform::Ipv4Address, std::unique_ptr<Client>> clients_;  // guarded by lock_
};

}  // namespace relay
