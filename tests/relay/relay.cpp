/*
 * Sits between clients and one UDP target on loopback, dropping, duplicating and delaying
 * datagrams in each direction. The front socket receives from clients, and each new sender address
 * gets a Client with its own socket and BackLoop thread, so the target sees one distinct peer per
 * client. Both loops pass datagrams to Impair, which queues delayed copies in pending_ for
 * SchedulerLoop to send. lock_ guards clients_, counters_, pending_ and random_, and wake_ tells
 * the scheduler when new copies arrive.
 */
#include "tests/relay/relay.h"

namespace relay {

namespace {
constexpr size_t kMaxDatagram = 65536;
constexpr uint32_t kPollMs = 50;
}  // namespace

Relay::Relay(platform::Ipv4Address target, uint32_t seed, Impairment toTarget, Impairment toClient)
    : target_(target), impairment_{toTarget, toClient}, random_(seed) {}

Relay::~Relay() { Stop(); }

void Relay::SetObserver(Observer observer) { observer_ = std::move(observer); }

bool Relay::Start() {
  // Port 0 lets the system choose a free port, which Address reports afterwards.
  if (running_ || !front_.Open(platform::kLoopbackAddress, 0)) return false;
  running_ = true;
  frontThread_ = std::thread(&Relay::FrontLoop, this);
  schedulerThread_ = std::thread(&Relay::SchedulerLoop, this);
  return true;
}

void Relay::Stop() {
  // The exchange lets only the first call tear down, so an explicit Stop followed by the
  // destructor is harmless.
  if (!running_.exchange(false)) return;
  front_.Shutdown();
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Done under the lock because FrontLoop may still be adding clients at this point.
    for (auto& c : clients_) c.second->socket.Shutdown();
  }
  wake_.notify_all();
  frontThread_.join();  // no client is added once this has ended
  schedulerThread_.join();
  for (auto& c : clients_) c.second->thread.join();
  clients_.clear();
  front_.Close();
}

platform::Ipv4Address Relay::Address() const {
  return platform::Ipv4Address::Loopback(front_.LocalAddress().port);
}

Counters Relay::Count(Direction direction) const {
  std::lock_guard<std::mutex> hold(lock_);
  return counters_[static_cast<int>(direction)];
}

void Relay::Impair(Direction direction, const uint8_t* data, size_t length,
                   platform::UdpSocket* via, const platform::Ipv4Address& to) {
  const Impairment& im = impairment_[static_cast<int>(direction)];
  int copies;
  {
    std::lock_guard<std::mutex> hold(lock_);
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    Counters& c = counters_[static_cast<int>(direction)];
    ++c.received;
    // The duplicate draw happens only when the drop draw passes. With dropRate 0.1 and
    // duplicateRate 0.2, draws of 0.5 then 0.15 give 2 copies, and a first draw of 0.05 gives 0.
    copies = chance(random_) < im.dropRate ? 0 : (chance(random_) < im.duplicateRate ? 2 : 1);
    if (copies == 0) ++c.dropped;
    if (copies == 2) ++c.duplicated;
    c.forwarded += static_cast<uint64_t>(copies);
    // If maxDelayMs is below minDelayMs, the range collapses to minDelayMs: min 20 and max 10
    // always give 20 ms.
    std::uniform_int_distribution<uint32_t> delay(im.minDelayMs,
                                                  im.maxDelayMs > im.minDelayMs ? im.maxDelayMs : im.minDelayMs);
    const auto now = std::chrono::steady_clock::now();
    for (int i = 0; i < copies; ++i) {
      pending_.push(Pending{now + std::chrono::milliseconds(delay(random_)), order_++, via, to,
                            std::vector<uint8_t>(data, data + length)});
    }
  }
  // Called outside the lock with the original bytes, even when every copy was dropped.
  if (observer_) observer_(direction, data, length, copies);
  if (copies > 0) wake_.notify_all();
}

void Relay::FrontLoop() {
  std::vector<uint8_t> buffer(kMaxDatagram);
  while (running_) {
    platform::Ipv4Address from;
    int n = front_.ReceiveFrom(buffer.data(), buffer.size(), &from, kPollMs);
    // Negative results include a poll timeout, which brings the loop back to check running_.
    if (n < 0) continue;
    Client* client = nullptr;
    {
      std::lock_guard<std::mutex> hold(lock_);
      auto it = clients_.find(from);
      if (it != clients_.end()) {
        client = it->second.get();
      } else if (clients_.size() < kMaxClients) {
        auto fresh = std::make_unique<Client>();
        fresh->address = from;
        if (fresh->socket.Open(platform::kLoopbackAddress, 0)) {
          client = fresh.get();
          fresh->thread = std::thread(&Relay::BackLoop, this, client);
          clients_.emplace(from, std::move(fresh));
        }
      }
    }
    if (client != nullptr)
      Impair(Direction::kToTarget, buffer.data(), static_cast<size_t>(n), &client->socket, target_);
  }
}

void Relay::BackLoop(Client* client) {
  std::vector<uint8_t> buffer(kMaxDatagram);
  while (running_) {
    platform::Ipv4Address from;
    int n = client->socket.ReceiveFrom(buffer.data(), buffer.size(), &from, kPollMs);
    // Datagrams on a client socket from anyone other than the target are ignored.
    if (n < 0 || from != target_) continue;
    Impair(Direction::kToClient, buffer.data(), static_cast<size_t>(n), &front_, client->address);
  }
}

void Relay::SchedulerLoop() {
  std::unique_lock<std::mutex> hold(lock_);
  while (running_) {
    if (pending_.empty()) {
      wake_.wait_for(hold, std::chrono::milliseconds(kPollMs));
      continue;
    }
    const auto due = pending_.top().due;
    if (std::chrono::steady_clock::now() < due) {
      wake_.wait_until(hold, due);
      continue;
    }
    Pending p = pending_.top();
    pending_.pop();
    // Released during the send so Impair can keep queueing while a datagram goes out.
    hold.unlock();
    p.via->SendTo(p.to, p.bytes.data(), p.bytes.size());
    hold.lock();
  }
}

}  // namespace relay
