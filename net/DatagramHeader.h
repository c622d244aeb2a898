// The wire format of the reliable datagram layer: every datagram starts with
// a 12-byte little-endian header, then the message body. Shared by the
// client's ReliableTransport, the patch server and the tests, so both ends
// frame and check datagrams with the same code.
//
//   offset 0  1 byte   fragment index (0 unless fragmented)
//   offset 1  1 byte   flags: kFlagAck, kFlagReliable, kFlagFragment
//   offset 2  2 bytes  total length of the whole message, header included
//                      (0 in an acknowledgement)
//   offset 4  4 bytes  sequence number, one per datagram
//   offset 8  4 bytes  fragment group (first fragment's sequence number; 0
//                      when unfragmented)
//
// Pure functions, thread-safe.
#pragma once
#include <cstddef>
#include <cstdint>

namespace datagram {

constexpr uint32_t kHeaderSize = 12;
constexpr uint32_t kMaxDatagram = 1024;                     // receive buffer; larger messages are fragmented
constexpr uint32_t kFragmentBody = kMaxDatagram - kHeaderSize;  // 1012 body bytes per fragment
constexpr uint32_t kMaxMessage = 65535;                     // total length is a 16-bit field
constexpr uint32_t kMaxBody = kMaxMessage - kHeaderSize;    // longest body Send accepts

constexpr uint8_t kFlagAck = 0x01;
constexpr uint8_t kFlagReliable = 0x02;
constexpr uint8_t kFlagFragment = 0x04;

constexpr uint32_t kHistoryEntries = 100;        // duplicate memory per peer
constexpr uint32_t kHistoryKeepMs = 15000;       // each entry kept this long
constexpr uint32_t kReassemblyTimeoutMs = 10000; // incomplete group dropped after this
constexpr uint32_t kQueueWaitMs = 60000;         // longest single wait of send and delivery threads
constexpr uint32_t kWorkerPauseMs = 5;           // worker sleeps this long ...
constexpr uint32_t kWorkerCyclesPerPause = 5;    // ... after this many cycles
constexpr uint32_t kShutdownWaitMs = 5000;       // per thread at shutdown
constexpr uint32_t kNotScheduled = 0xFFFFFFFFu;  // NextSendTime of a datagram not due

struct Header {
  uint8_t fragmentIndex = 0;
  uint8_t flags = 0;
  uint16_t totalLength = 0;
  uint32_t sequence = 0;
  uint32_t fragmentGroup = 0;
};

// REQUIRES: out holds kHeaderSize bytes.
void EncodeHeader(const Header& header, uint8_t* out);
// REQUIRES: in holds kHeaderSize bytes.
Header DecodeHeader(const uint8_t* in);

// The acknowledgement of a sequence number: a bare header.
Header AckHeader(uint32_t sequence);

// Fragments of a message of totalLength bytes (header included) when it is
// split: body / 1012 + 1, so a body that is a whole number of slices ends
// with an empty fragment.
uint32_t FragmentCount(uint32_t totalLength);
// Body bytes of fragment index of such a message.
uint32_t FragmentBodySize(uint32_t totalLength, uint32_t index);

enum class Kind {
  kMalformed,  // drop without any other effect
  kAck,        // bare 12-byte acknowledgement
  kMessage,    // a whole message in one datagram
  kFragment,   // one slice of a longer message
};

// Checks a received datagram against its header before anything is written
// anywhere: length 12..1024; only known flags; an acknowledgement is exactly a
// bare header; a message's total length equals the datagram length and its
// index and group are 0; a fragment's total length is 1025..65535, its index
// is below the fragment count and its body is exactly its slot's size.
// Fills *header for every result other than kMalformed.
Kind Classify(const uint8_t* data, size_t length, Header* header);

}  // namespace datagram
