#include "net/ReliableTransport.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>

#include "net/DatagramHeader.h"
#include "platform/Clock.h"
#include "platform/Trace.h"

using platform::Ipv4Address;
using namespace datagram;

namespace {

// The process-wide datagram counter: one number per data datagram framed.
// Atomic because every open transport's worker draws from it.
std::atomic<uint32_t> SequenceCounter{0};

enum ThreadIndex { kReceive = 0, kSend = 1, kDelivery = 2, kWorker = 3, kThreadCount = 4 };

// Times are compared as unsigned differences: true when time is not later than now.
bool NotLaterThan(uint32_t time, uint32_t now) { return static_cast<int32_t>(time - now) <= 0; }

uint32_t Schedule(uint32_t now, uint32_t delay) {
  const uint32_t t = now + delay;
  return t == kNotScheduled ? t - 1 : t;  // that value means "never due"
}

// The unit that moves through the queues, outgoing and incoming alike.
// Address, Data, Length, ResendInterval and Reliable are fixed once the
// record is queued; the rest is shared by the worker and the send thread.
struct DatagramRecord {
  Ipv4Address Address;
  std::unique_ptr<uint8_t[]> Data;  // 12-byte header, then the body
  uint32_t Length = 0;              // bytes in Data
  uint32_t ResendInterval = 0;
  bool Reliable = false;            // sent with tries > 0

  std::mutex lock;
  uint32_t NextSendTime = kNotScheduled;  // guarded by lock
  int32_t TriesLeft = 0;                  // guarded by lock
  int32_t Done = 0;                       // guarded by lock: acknowledged
  int32_t References = 0;                 // guarded by lock: entries in the send queue
};
// Shared ownership: a record may sit in the send queue and in a peer's
// unacknowledged list at once, and whatever is left at shutdown is freed
// exactly once.
using RecordPtr = std::shared_ptr<DatagramRecord>;

uint32_t SequenceOf(const DatagramRecord& r) { return DecodeHeader(r.Data.get()).sequence; }

// A fragmented message being put together. The worker's alone.
struct Reassembly {
  uint32_t group = 0;
  uint32_t totalLength = 0;
  uint32_t missing = 0;     // fragments still missing
  uint32_t deadline = 0;    // dropped when this time is reached
  uint64_t have[2] = {0, 0};  // fragment indexes seen (at most 65)
  RecordPtr record;         // Data holds totalLength bytes: header, then the body

  bool Has(uint32_t index) const { return (have[index / 64] >> (index % 64)) & 1u; }
  void Mark(uint32_t index) { have[index / 64] |= uint64_t{1} << (index % 64); }
};

struct HistoryEntry {
  uint32_t sequence;
  uint32_t expiry;
};

// One remote address. The worker's alone.
struct PeerRecord {
  Ipv4Address Address;
  std::list<RecordPtr> unacknowledged;  // in sending order
  std::list<Reassembly> reassembly;
  std::deque<HistoryEntry> history;     // oldest first, at most kHistoryEntries
};

// A first-in first-out queue of records with its own lock and an
// auto-reset signal.
class RecordQueue {
 public:
  void Push(RecordPtr record) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      items_.push_back(std::move(record));
      signalled_ = true;
    }
    ready_.notify_one();
  }

  RecordPtr TryPop() {
    std::lock_guard<std::mutex> hold(lock_);
    return PopLocked();
  }

  // The oldest record, waiting up to ms for one; null when the wait ended
  // by Signal or by timeout with the queue empty.
  RecordPtr PopWait(uint32_t ms) {
    std::unique_lock<std::mutex> hold(lock_);
    ready_.wait_for(hold, std::chrono::milliseconds(ms),
                    [this] { return !items_.empty() || signalled_; });
    signalled_ = false;
    return PopLocked();
  }

  void Signal() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      signalled_ = true;
    }
    ready_.notify_all();
  }

  size_t Size() {
    std::lock_guard<std::mutex> hold(lock_);
    return items_.size();
  }

 private:
  RecordPtr PopLocked() {
    if (items_.empty()) return nullptr;
    RecordPtr r = std::move(items_.front());
    items_.pop_front();
    return r;
  }

  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<RecordPtr> items_;  // guarded by lock_
  bool signalled_ = false;       // guarded by lock_
};

}  // namespace

struct ReliableTransport::State {
  explicit State(TransportOptions o) : options(std::move(o)) {
    if (!options.clock) options.clock = [] { return platform::NowMs(); };
    for (auto& r : running) r = true;
  }

  uint32_t Now() const { return options.clock(); }

  TransportOptions options;
  platform::UdpSocket socket;  // closed when the last thread lets go of the state
  Callback callback;           // set before the threads start, then only read
  std::atomic<uint32_t> localHost{0};
  std::atomic<uint16_t> localPort{0};
  std::atomic<bool> opened{false};

  RecordQueue outgoing;  // Send -> worker (polled)
  RecordQueue received;  // receive thread -> worker (polled)
  RecordQueue sendQueue; // worker -> send thread
  RecordQueue delivery;  // worker -> delivery thread

  // The worker's alone.
  std::map<Ipv4Address, PeerRecord> peers;
  uint64_t reassemblyBytes = 0;
  uint32_t reassemblyCount = 0;

  std::atomic<bool> running[kThreadCount];
  std::mutex finishedLock;
  std::condition_variable finishedCv;
  bool finished[kThreadCount] = {false, false, false, false};  // guarded by finishedLock

  std::atomic<uint64_t> datagramsSent{0}, datagramsReceived{0}, datagramsProcessed{0},
      messagesDelivered{0}, acksSent{0},
      duplicatesDropped{0}, malformedDropped{0}, overLimitDropped{0}, givenUp{0};
  std::atomic<uint32_t> peerGauge{0}, reassemblyGauge{0}, unacknowledgedGauge{0};
};

namespace {

using State = ReliableTransport::State;

PeerRecord* FindPeer(State& s, const Ipv4Address& a) {
  auto it = s.peers.find(a);
  return it == s.peers.end() ? nullptr : &it->second;
}

PeerRecord& AddPeer(State& s, const Ipv4Address& a) {
  PeerRecord& p = s.peers[a];
  p.Address = a;
  return p;
}

void QueueForSending(State& s, const RecordPtr& r) {
  {
    std::lock_guard<std::mutex> hold(r->lock);
    ++r->References;
  }
  s.sendQueue.Push(r);
}

// Resends what is due, drops expired reassemblies and history entries, and
// forgets peers with nothing left.
void ResendPass(State& s, uint32_t now) {
  uint32_t unacknowledged = 0;
  for (auto it = s.peers.begin(); it != s.peers.end();) {
    PeerRecord& peer = it->second;
    for (auto r = peer.unacknowledged.begin(); r != peer.unacknowledged.end();) {
      RecordPtr record = *r;
      bool due = false, last = false;
      {
        std::lock_guard<std::mutex> hold(record->lock);
        if (record->NextSendTime != kNotScheduled && NotLaterThan(record->NextSendTime, now)) {
          due = true;
          record->NextSendTime = kNotScheduled;
          last = --record->TriesLeft <= 0;
        }
      }
      r = last ? peer.unacknowledged.erase(r) : std::next(r);
      if (due) QueueForSending(s, record);
    }
    unacknowledged += static_cast<uint32_t>(peer.unacknowledged.size());
    for (auto g = peer.reassembly.begin(); g != peer.reassembly.end();) {
      if (NotLaterThan(g->deadline, now)) {
        s.reassemblyBytes -= g->totalLength;
        --s.reassemblyCount;
        g = peer.reassembly.erase(g);
      } else {
        ++g;
      }
    }
    // Each history entry lives its own 15 s; the peer goes when all are gone.
    while (!peer.history.empty() && NotLaterThan(peer.history.front().expiry, now))
      peer.history.pop_front();
    if (peer.unacknowledged.empty() && peer.reassembly.empty() && peer.history.empty())
      it = s.peers.erase(it);
    else
      ++it;
  }
  s.peerGauge = static_cast<uint32_t>(s.peers.size());
  s.reassemblyGauge = s.reassemblyCount;
  s.unacknowledgedGauge = unacknowledged;
}

void Frame(State& s, const RecordPtr& r, Header h) {
  if (r->Reliable) {
    h.flags |= kFlagReliable;
    PeerRecord* peer = FindPeer(s, r->Address);
    (peer != nullptr ? *peer : AddPeer(s, r->Address)).unacknowledged.push_back(r);
  }
  EncodeHeader(h, r->Data.get());
  QueueForSending(s, r);
}

// Frames the oldest outgoing request, splitting it when it exceeds one datagram.
void FrameOne(State& s) {
  RecordPtr request = s.outgoing.TryPop();
  if (!request) return;
  if (request->Length <= kMaxDatagram) {
    Header h;
    h.totalLength = static_cast<uint16_t>(request->Length);
    h.sequence = SequenceCounter.fetch_add(1);
    Frame(s, request, h);
    return;
  }
  const uint32_t count = FragmentCount(request->Length);
  int32_t tries;
  {
    std::lock_guard<std::mutex> hold(request->lock);
    tries = request->TriesLeft;
  }
  uint32_t group = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t slice = FragmentBodySize(request->Length, i);
    auto fragment = std::make_shared<DatagramRecord>();
    fragment->Address = request->Address;
    fragment->Data.reset(new uint8_t[kHeaderSize + slice]);
    std::memcpy(fragment->Data.get() + kHeaderSize,
                request->Data.get() + kHeaderSize + i * kFragmentBody, slice);
    fragment->Length = kHeaderSize + slice;
    fragment->ResendInterval = request->ResendInterval;
    fragment->Reliable = request->Reliable;
    fragment->TriesLeft = tries;
    Header h;
    h.fragmentIndex = static_cast<uint8_t>(i);
    h.flags = kFlagFragment;
    h.totalLength = static_cast<uint16_t>(request->Length);
    h.sequence = SequenceCounter.fetch_add(1);
    if (i == 0) group = h.sequence;
    h.fragmentGroup = group;
    Frame(s, fragment, h);
  }
}

void QueueAck(State& s, const Ipv4Address& to, uint32_t sequence) {
  auto ack = std::make_shared<DatagramRecord>();
  ack->Address = to;
  ack->Data.reset(new uint8_t[kHeaderSize]);
  EncodeHeader(AckHeader(sequence), ack->Data.get());
  ack->Length = kHeaderSize;
  ++s.acksSent;
  QueueForSending(s, ack);
}

void Acknowledge(State& s, PeerRecord& peer, uint32_t sequence) {
  for (auto it = peer.unacknowledged.begin(); it != peer.unacknowledged.end(); ++it) {
    if (SequenceOf(**it) != sequence) continue;
    RecordPtr record = *it;
    peer.unacknowledged.erase(it);
    {
      std::lock_guard<std::mutex> hold(record->lock);
      record->Done = 1;
    }
    QueueForSending(s, record);  // the send thread releases it without sending
    return;
  }
  // An acknowledgement that matches nothing (late, or foreign) is ignored.
}

// The receive path: checks the header, then acknowledgement, duplicate
// check, delivery or reassembly. Nothing is written before the checks pass.
void ProcessDatagram(State& s, const RecordPtr& rec, uint32_t now);

void ProcessOne(State& s, uint32_t now) {
  RecordPtr rec = s.received.TryPop();
  if (!rec) return;
  ProcessDatagram(s, rec, now);
  ++s.datagramsProcessed;
}

void ProcessDatagram(State& s, const RecordPtr& rec, uint32_t now) {
  Header h;
  const Kind kind = Classify(rec->Data.get(), rec->Length, &h);
  if (kind == Kind::kMalformed) {
    ++s.malformedDropped;
    return;
  }
  PeerRecord* found = FindPeer(s, rec->Address);
  if (found == nullptr && s.peers.size() >= s.options.maxPeers) {
    ++s.overLimitDropped;
    return;
  }
  PeerRecord& peer = found != nullptr ? *found : AddPeer(s, rec->Address);

  if (kind == Kind::kAck) {
    Acknowledge(s, peer, h.sequence);
    return;
  }

  bool duplicate = false;
  for (const HistoryEntry& e : peer.history) {
    if (e.sequence == h.sequence) {
      duplicate = true;
      break;
    }
  }
  Reassembly* group = nullptr;
  bool slotFilled = false;
  if (!duplicate) {
    // Refusals come before the acknowledgement, so the sender tries again.
    if (s.delivery.Size() >= s.options.maxQueuedIncoming) {
      ++s.overLimitDropped;
      return;
    }
    if (kind == Kind::kFragment) {
      for (Reassembly& g : peer.reassembly) {
        if (g.group == h.fragmentGroup) {
          group = &g;
          break;
        }
      }
      if (group != nullptr) {
        if (group->totalLength != h.totalLength) {
          ++s.malformedDropped;
          return;
        }
        slotFilled = group->Has(h.fragmentIndex);
      } else if (peer.reassembly.size() >= s.options.maxReassembliesPerPeer ||
                 s.reassemblyBytes + h.totalLength > s.options.maxReassemblyBytes) {
        ++s.overLimitDropped;
        return;
      }
    }
  }

  // Acknowledged before the duplicate check: a resend whose first
  // acknowledgement was lost is acknowledged again.
  if (h.flags & kFlagReliable) QueueAck(s, rec->Address, h.sequence);
  if (duplicate) {
    ++s.duplicatesDropped;
    return;
  }
  peer.history.push_back(HistoryEntry{h.sequence, Schedule(now, kHistoryKeepMs)});
  if (peer.history.size() > kHistoryEntries) peer.history.pop_front();

  if (kind == Kind::kMessage) {
    s.delivery.Push(rec);
    return;
  }
  // A slot already filled under another sequence number (a resend whose
  // history entry was pushed out) is not counted twice.
  if (slotFilled) {
    ++s.duplicatesDropped;
    return;
  }
  const uint32_t bodyLength = rec->Length - kHeaderSize;
  const size_t offset = kHeaderSize + size_t{h.fragmentIndex} * kFragmentBody;
  if (group == nullptr) {
    peer.reassembly.emplace_back();
    group = &peer.reassembly.back();
    group->group = h.fragmentGroup;
    group->totalLength = h.totalLength;
    group->missing = FragmentCount(h.totalLength);
    group->deadline = Schedule(now, kReassemblyTimeoutMs);
    group->record = std::make_shared<DatagramRecord>();
    group->record->Address = rec->Address;
    group->record->Data.reset(new uint8_t[h.totalLength]);
    group->record->Length = h.totalLength;
    std::memcpy(group->record->Data.get(), rec->Data.get(), kHeaderSize);
    s.reassemblyBytes += h.totalLength;
    ++s.reassemblyCount;
  }
  // Classify guarantees offset + bodyLength <= totalLength.
  std::memcpy(group->record->Data.get() + offset, rec->Data.get() + kHeaderSize, bodyLength);
  group->Mark(h.fragmentIndex);
  if (--group->missing == 0) {
    s.delivery.Push(group->record);
    s.reassemblyBytes -= group->totalLength;
    --s.reassemblyCount;
    for (auto it = peer.reassembly.begin(); it != peer.reassembly.end(); ++it) {
      if (&*it == group) {
        peer.reassembly.erase(it);
        break;
      }
    }
  }
}

void WorkerThread(State& s) {
  uint32_t cycles = 0;
  while (s.running[kWorker]) {
    const uint32_t now = s.Now();
    ResendPass(s, now);
    FrameOne(s);
    ProcessOne(s, now);
    if (++cycles % kWorkerCyclesPerPause == 0) platform::SleepMs(kWorkerPauseMs);
  }
}

void SendThread(State& s) {
  while (s.running[kSend]) {
    RecordPtr r = s.sendQueue.PopWait(kQueueWaitMs);
    if (!r || !s.running[kSend]) continue;
    bool transmit;
    {
      std::lock_guard<std::mutex> hold(r->lock);
      transmit = !r->Done && r->References != 0;
    }
    if (transmit) {
      s.socket.SendTo(r->Address, r->Data.get(), r->Length);  // an error waits for the next try
      ++s.datagramsSent;
    }
    std::lock_guard<std::mutex> hold(r->lock);
    --r->References;
    if (r->References == 0 && (r->TriesLeft <= 0 || r->Done)) {
      if (r->Reliable && !r->Done) ++s.givenUp;
      // Released when the last holder lets go: here, as no list keeps it.
    } else {
      r->NextSendTime = Schedule(s.Now(), r->ResendInterval);
    }
  }
}

void ReceiveThread(State& s) {
  uint8_t buffer[kMaxDatagram];
  while (s.running[kReceive]) {
    Ipv4Address from;
    const int n = s.socket.ReceiveFrom(buffer, sizeof buffer, &from, 200);
    if (n == platform::UdpSocket::kFailed && s.running[kReceive]) platform::SleepMs(1);
    if (n < static_cast<int>(kHeaderSize)) continue;  // error, timeout, or too short
    ++s.datagramsReceived;
    if (s.received.Size() >= s.options.maxQueuedIncoming) {
      ++s.overLimitDropped;
      continue;
    }
    auto rec = std::make_shared<DatagramRecord>();
    rec->Address = from;
    rec->Data.reset(new uint8_t[n]);
    std::memcpy(rec->Data.get(), buffer, static_cast<size_t>(n));
    rec->Length = static_cast<uint32_t>(n);
    s.received.Push(std::move(rec));
  }
}

void DeliveryThread(State& s) {
  while (s.running[kDelivery]) {
    RecordPtr r = s.delivery.PopWait(kQueueWaitMs);
    if (!r || !s.running[kDelivery]) continue;
    try {
      s.callback(r->Address, r->Data.get() + kHeaderSize, r->Length - kHeaderSize);
    } catch (...) {
      platform::Trace("ReliableTransport: the callback threw; message dropped\r\n");
    }
    ++s.messagesDelivered;
  }
}

void RunThread(std::shared_ptr<State> s, int which, void (*body)(State&)) {
  body(*s);
  {
    std::lock_guard<std::mutex> hold(s->finishedLock);
    s->finished[which] = true;
  }
  s->finishedCv.notify_all();
}

}  // namespace

ReliableTransport::ReliableTransport(TransportOptions options)
    : state_(std::make_shared<State>(std::move(options))) {}

ReliableTransport::~ReliableTransport() {
  State& s = *state_;
  s.socket.Shutdown();  // ends the receive at once (POSIX) or within its wait slice
  s.running[kReceive] = false;
  s.running[kSend] = false;
  s.running[kDelivery] = false;
  s.running[kWorker] = false;
  s.sendQueue.Signal();
  s.delivery.Signal();
  for (int which : {kReceive, kSend, kDelivery, kWorker}) {
    std::thread& t = threads_[which];
    if (!t.joinable()) continue;
    bool ended;
    {
      std::unique_lock<std::mutex> hold(s.finishedLock);
      ended = s.finishedCv.wait_for(hold, std::chrono::milliseconds(kShutdownWaitMs),
                                    [&] { return s.finished[which]; });
    }
    if (ended) {
      t.join();
    } else {
      // Never killed: it may hold a lock. It keeps the state alive and
      // frees it when it finally returns.
      platform::TraceF("ReliableTransport: thread %d still busy after %u ms; detached\r\n", which,
                       kShutdownWaitMs);
      t.detach();
    }
  }
  state_.reset();  // the last owner frees peers, queues, records and the socket
}

bool ReliableTransport::Open(Callback callback, uint16_t localPort, uint32_t localAddress) {
  State& s = *state_;
  if (s.opened || !callback) return false;
  if (!s.socket.Open(localAddress, localPort)) return false;
  s.opened = true;
  s.callback = std::move(callback);
  s.localHost = s.socket.LocalAddress().host;
  s.localPort = s.socket.LocalAddress().port;
  threads_[kReceive] = std::thread(RunThread, state_, kReceive, &ReceiveThread);
  threads_[kSend] = std::thread(RunThread, state_, kSend, &SendThread);
  threads_[kDelivery] = std::thread(RunThread, state_, kDelivery, &DeliveryThread);
  threads_[kWorker] = std::thread(RunThread, state_, kWorker, &WorkerThread);
  return true;
}

bool ReliableTransport::Send(const Ipv4Address& to, const void* bytes, uint32_t length,
                             uint32_t resendIntervalMs, int32_t tries) {
  if (length > kMaxBody || (length > 0 && bytes == nullptr)) return false;
  auto r = std::make_shared<DatagramRecord>();
  r->Address = to;
  r->Data.reset(new uint8_t[length + kHeaderSize]);
  if (length > 0) std::memcpy(r->Data.get() + kHeaderSize, bytes, length);
  r->Length = length + kHeaderSize;
  r->ResendInterval = resendIntervalMs;
  r->Reliable = tries > 0;
  r->TriesLeft = tries > 0 ? tries : 0;
  state_->outgoing.Push(std::move(r));
  return true;
}

Ipv4Address ReliableTransport::LocalAddress() const {
  return Ipv4Address{state_->localHost.load(), state_->localPort.load()};
}

TransportCounters ReliableTransport::Counters() const {
  const State& s = *state_;
  TransportCounters c;
  c.datagramsSent = s.datagramsSent;
  c.datagramsReceived = s.datagramsReceived;
  c.datagramsProcessed = s.datagramsProcessed;
  c.messagesDelivered = s.messagesDelivered;
  c.acksSent = s.acksSent;
  c.duplicatesDropped = s.duplicatesDropped;
  c.malformedDropped = s.malformedDropped;
  c.overLimitDropped = s.overLimitDropped;
  c.givenUp = s.givenUp;
  c.peers = s.peerGauge;
  c.reassemblies = s.reassemblyGauge;
  c.unacknowledged = s.unacknowledgedGauge;
  return c;
}
