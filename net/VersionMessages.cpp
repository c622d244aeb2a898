/*
 * Encodes and decodes the ID-65 version packets through KVXPacket's stream operators, and builds
 * or recognises their scrambled wire images. The writers only append fields; the Scrambled
 * functions then encrypt through WireImage. ReadVersionReply parses into a local reply and copies
 * it out only on success. IsVersionRequest decrypts a private copy of the body.
 */
#include "net/VersionMessages.h"

#include <cstring>

#include "net/KVXPacket.h"

namespace {

// The packet is encrypted in place and its buffer is copied out, because the packet is a local of
// the caller that dies on return.
std::vector<uint8_t> WireImage(KVXPacket* packet) {
  packet->EncryptPacket();
  uint8_t* bytes = nullptr;
  int32_t length = 0;
  packet->GetBuffer(&bytes, &length);
  return std::vector<uint8_t>(bytes, bytes + length);
}

// The scrambled request: its header and the packet ID alone.
constexpr size_t kVersionRequestSize = KVXPacket::kHeaderSize + sizeof kVersionPacketId;

}  // namespace

void WriteVersionRequest(KVXPacket* packet) { *packet << kVersionPacketId; }

void WriteVersionReply(KVXPacket* packet, const VersionReply& reply) {
  *packet << kVersionPacketId << reply.version << static_cast<uint16_t>(reply.servers.size());
  for (const DownloadServerAddress& s : reply.servers) {
    *packet << s.port << static_cast<int16_t>(s.host.size());
    for (char c : s.host) *packet << c;
  }
}

size_t VersionReplyPayloadSize(const VersionReply& reply) {
  // Two bytes of ID, four of version and two of count, then four bytes per entry plus the host.
  // For one host "ab" that is 8 + 6 = 14.
  size_t size = 2 + 4 + 2;
  for (const DownloadServerAddress& s : reply.servers) size += 2 + 2 + s.host.size();
  return size;
}

const char* ReplyCheckName(ReplyCheck check) {
  switch (check) {
    case ReplyCheck::kOk: return "ok";
    case ReplyCheck::kNoPacketId: return "no packet ID";
    case ReplyCheck::kOtherPacketId: return "another packet ID";
    case ReplyCheck::kTruncated: return "shorter than announced";
    case ReplyCheck::kBadHostLength: return "bad host length";
    case ReplyCheck::kBadHost: return "zero byte in a host";
  }
  return "?";
}

ReplyCheck ReadVersionReply(KVXPacket* packet, VersionReply* out) {
  // Checking the size before seeking gives an empty packet kNoPacketId instead of an exception.
  if (static_cast<uint32_t>(packet->GetPayloadSize()) < 2) return ReplyCheck::kNoPacketId;
  VersionReply reply;
  try {
    packet->Seek(0, 0);
    int16_t id = 0;
    packet->Get(&id);
    if (id != kVersionPacketId) return ReplyCheck::kOtherPacketId;
    uint16_t count = 0;
    packet->Get(&reply.version);
    packet->Get(&count);
    // A count as large as 65535 cannot run on past the data, because the first Get beyond the
    // payload throws and ends in kTruncated.
    for (uint32_t i = 0; i < count; ++i) {
      DownloadServerAddress s;
      int16_t length = 0;
      packet->Get(&s.port);
      packet->Get(&length);
      // A negative length is refused before the unsigned cast, so -1 never turns into a huge size.
      if (length < 0 || static_cast<uint32_t>(length) > kMaxDownloadHostLength) return ReplyCheck::kBadHostLength;
      // Checked before anything is allocated for the host.
      if (packet->GetPosition() + static_cast<int64_t>(length) > packet->GetPayloadSize())
        return ReplyCheck::kTruncated;
      s.host.reserve(static_cast<size_t>(length));
      for (int16_t k = 0; k < length; ++k) {
        char c = 0;
        packet->Get(&c);
        if (c == '\0') return ReplyCheck::kBadHost;
        s.host.push_back(c);
      }
      reply.servers.push_back(std::move(s));
    }
  } catch (KVXPacketException* e) {
    delete e;
    return ReplyCheck::kTruncated;
  }
  *out = std::move(reply);
  return ReplyCheck::kOk;
}

bool IsVersionRequest(const uint8_t* body, size_t length) {
  // Requiring the exact size refuses longer bodies that happen to start with a request.
  if (body == nullptr || length != kVersionRequestSize) return false;
  // Decryption works in place, so the copy keeps the caller's bytes unchanged.
  uint8_t copy[kVersionRequestSize];
  std::memcpy(copy, body, sizeof copy);
  KVXPacket packet;
  if (packet.SetBuffer(copy, sizeof copy) != 1) return false;
  if (packet.DecryptPacket() != 1) return false;
  return packet.GetPacketID() == kVersionPacketId;
}

std::vector<uint8_t> ScrambledVersionReply(const VersionReply& reply) {
  KVXPacket packet;
  WriteVersionReply(&packet, reply);
  return WireImage(&packet);
}

std::vector<uint8_t> ScrambledVersionRequest() {
  KVXPacket packet;
  WriteVersionRequest(&packet);
  return WireImage(&packet);
}
