// ReliableTransport: opaque byte messages over one UDP socket, with the
// 12-byte header of net/DatagramHeader.h. Datagrams sent with tries > 0 are
// acknowledged and resent; duplicates are suppressed per peer; messages over
// 1024 bytes (header included) travel as fragments and are reassembled.
//
// Four threads per open transport: receive (socket -> received queue),
// worker (resends, framing, receive path; owns the peers), send (send queue
// -> socket) and delivery (complete messages -> the callback).
//
// Thread-safety: Send, LocalAddress and Counters may be called from any
// thread, the callback included. Open and the destructor belong to the
// owner's thread.
//
// Shutdown (the destructor) waits up to 5 s for each thread. A thread that
// has not ended by then (a callback that blocks) is never killed: it is
// detached and finishes on its own later, because everything the threads
// touch (queues, peers, socket, callback) lives in a shared state that the
// last thread to leave frees. The callback itself must stay safe to run
// until it returns.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "platform/Udp.h"

struct TransportOptions {
  // Millisecond clock for resends, duplicate history and reassembly
  // deadlines; empty means platform::NowMs. Must be thread-safe. Tests use
  // it to reach the 10 s and 15 s expiries without sleeping.
  std::function<uint32_t()> clock;
  // Bounds against hostile peers. A datagram that would exceed one is
  // dropped before it is acknowledged, so a reliable sender tries again.
  uint32_t maxPeers = 1024;                  // peers created by incoming datagrams
  uint32_t maxReassembliesPerPeer = 8;       // fragment groups held per peer
  uint32_t maxReassemblyBytes = 8u << 20;    // reassembly buffers, all peers together
  uint32_t maxQueuedIncoming = 4096;         // received queue, and delivery queue, each
};

// What the transport has done so far; a snapshot, each field read atomically.
struct TransportCounters {
  uint64_t datagramsSent = 0;      // transmissions handed to the socket (resends and acks included)
  uint64_t datagramsReceived = 0;  // datagrams of 12 bytes or more taken from the socket
  uint64_t datagramsProcessed = 0; // of those, handled by the worker (whatever the outcome)
  uint64_t messagesDelivered = 0;  // callback calls
  uint64_t acksSent = 0;
  uint64_t duplicatesDropped = 0;
  uint64_t malformedDropped = 0;   // header failed the checks of datagram::Classify
  uint64_t overLimitDropped = 0;   // refused by a bound of TransportOptions
  uint64_t givenUp = 0;            // reliable datagrams (each fragment counts) released
                                   // unacknowledged after their last try
  uint32_t peers = 0;              // peer records now held
  uint32_t reassemblies = 0;       // fragment groups now being reassembled
  uint32_t unacknowledged = 0;     // reliable datagrams now awaiting an acknowledgement
};

class ReliableTransport {
 public:
  // Runs on the delivery thread once per complete message. body is valid
  // only during the call.
  using Callback =
      std::function<void(platform::Ipv4Address from, const uint8_t* body, uint32_t length)>;

  explicit ReliableTransport(TransportOptions options = TransportOptions());
  ~ReliableTransport();
  ReliableTransport(const ReliableTransport&) = delete;
  ReliableTransport& operator=(const ReliableTransport&) = delete;

  // Binds the socket (port 0: the system chooses; kAnyAddress: every local
  // address) and starts the receive, send, delivery and worker threads.
  // False when the socket cannot be created or bound (no thread is started
  // then), the callback is empty, or the transport is already open.
  bool Open(Callback callback, uint16_t localPort = 0,
           uint32_t localAddress = platform::kAnyAddress);

  // Queues a copy of length bytes for to. tries > 0: reliable, transmitted
  // up to tries + 1 times, resendIntervalMs apart, until acknowledged;
  // tries <= 0: sent once. False for a body over 65523 bytes (its total
  // length would not fit the header). Nothing reports later success or
  // failure.
  bool Send(const platform::Ipv4Address& to, const void* bytes, uint32_t length,
            uint32_t resendIntervalMs, int32_t tries);

  // The bound address (host 0 when bound to any address); port 0 before Open.
  platform::Ipv4Address LocalAddress() const;

  TransportCounters Counters() const;

  struct State;  // shared with the threads; defined in ReliableTransport.cpp

 private:
  std::shared_ptr<State> state_;
  std::thread threads_[4];  // receive, send, delivery, worker
};
