// The version request and reply of the patch-server conversation (packet ID
// 65 both ways), built and read as KVXPackets. Shared by the client, the
// patch server and the tests, so both ends use one codec.
//
//   request  ID 65, nothing else (18 bytes on the wire with both headers)
//   reply    ID 65 | version u32 | entry count u16 |
//            per entry: port u16 | host length s16 | host bytes (no terminator)
//
// Every field big-endian. Replies come from the network and are untrusted:
// ReadVersionReply checks every announced length against the bytes present
// before it allocates or copies anything. Pure functions, thread-safe.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "state/DownloadServerAddress.h"

class KVXPacket;

constexpr int16_t kVersionPacketId = 65;
constexpr uint16_t kDefaultPatchServerPort = 11677;
// The conversation counts an attempt before each request; more than this
// many means that the patch server did not answer.
constexpr uint8_t kRequestAttemptLimit = 15;
// A download server's host is a DNS name or a dotted address; a longer host
// field is refused rather than handed to the download step.
constexpr uint32_t kMaxDownloadHostLength = 255;

struct VersionReply {
  uint32_t version = 0;
  std::vector<DownloadServerAddress> servers;
};

// Appends the request (the ID alone) to a fresh packet; not scrambled.
void WriteVersionRequest(KVXPacket* packet);

// Appends the reply fields to a fresh packet; not scrambled.
// REQUIRES: each host at most kMaxDownloadHostLength bytes, at most 65535
// entries (VersionReplyPayloadSize tells the size before building).
void WriteVersionReply(KVXPacket* packet, const VersionReply& reply);

// Payload bytes (ID included, scrambling header excluded) of that reply.
size_t VersionReplyPayloadSize(const VersionReply& reply);

enum class ReplyCheck {
  kOk,
  kNoPacketId,      // payload under 2 bytes
  kOtherPacketId,   // not ID 65
  kTruncated,       // shorter than its fields or entries announce
  kBadHostLength,   // negative, or above kMaxDownloadHostLength
  kBadHost,         // a zero byte inside a host
};
const char* ReplyCheckName(ReplyCheck check);

// Reads a reply from an unscrambled packet (the cursor may stand anywhere;
// it is moved to the start). *out is filled only when the result is kOk, so
// a refused reply leaves nothing half-read behind.
ReplyCheck ReadVersionReply(KVXPacket* packet, VersionReply* out);

// True when a received transport body (scrambling header and payload) is
// exactly a version request with a matching checksum. The body is not
// modified. Used by the patch server.
bool IsVersionRequest(const uint8_t* body, size_t length);

// The scrambled wire image of a reply (what the transport carries as the
// message body). Seeded from KVXPacket's calendar clock.
std::vector<uint8_t> ScrambledVersionReply(const VersionReply& reply);

// The scrambled wire image of a request.
std::vector<uint8_t> ScrambledVersionRequest();
