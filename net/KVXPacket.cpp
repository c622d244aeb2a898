/*
 * Implements the packet buffer. Writes go through QueryBufferSpace, which grows the heap block,
 * and then store big-endian fields at the shared cursor. Every Get goes through ReadBigEndian,
 * which checks the cursor against PayloadSize before touching any byte. Buffer holds the 4 header
 * bytes and Payload is always Buffer + 4, so each method that swaps the block resets both.
 * BorrowedBuffer marks a block adopted through SetBuffer, and only a block the packet owns is ever
 * deleted.
 */
#include "net/KVXPacket.h"

#include <cstring>

namespace {

// Largest payload a write may reach; keeps Position + n + 9 inside int32.
constexpr int64_t kMaxPayload = 0x7FFFFFFF - 16;

}  // namespace

KVXPacket::KVXPacket()
    : Position(0),
      PayloadSize(0),
      Buffer(new uint8_t[kHeaderSize]()),
      Payload(Buffer + kHeaderSize),
      BorrowedBuffer(0) {}

KVXPacket::~KVXPacket() {
  if (!BorrowedBuffer) delete[] Buffer;
}

// The new block is allocated before the old one is freed, so a failing allocation leaves the
// packet as it was.
void KVXPacket::Destroy() {
  uint8_t* fresh = new uint8_t[kHeaderSize]();
  if (!BorrowedBuffer) delete[] Buffer;
  Buffer = fresh;
  Payload = Buffer + kHeaderSize;
  Position = 0;
  PayloadSize = 0;
  BorrowedBuffer = 0;
}

// Exact growth plus five spare bytes. A borrowed buffer is copied, never
// freed; the packet owns the new block from then on.
void KVXPacket::QueryBufferSpace(int32_t n) {
  const int64_t end = static_cast<int64_t>(Position) + n;
  if (Position < 0 || n < 0 || end > kMaxPayload) throw new KVXPacketException(KVXPacketException::kWriteOutside);
  // A write that reaches PayloadSize exactly still grows the block. After an int16 the capacity is
  // 2 + 5 = 7. An int32 then ends at 6 and fits, but a following char ends at 7 and regrows the
  // block to 12.
  if (end < PayloadSize) return;
  const int32_t newPayload = static_cast<int32_t>(end + 5);
  uint8_t* block = new uint8_t[static_cast<size_t>(newPayload) + kHeaderSize]();
  // The whole old header and payload are copied, bytes past Position included, so data behind the
  // cursor survives growth.
  std::memcpy(block, Buffer, static_cast<size_t>(PayloadSize) + kHeaderSize);
  if (!BorrowedBuffer) delete[] Buffer;
  Buffer = block;
  Payload = Buffer + kHeaderSize;
  PayloadSize = newPayload;
  BorrowedBuffer = 0;
}

KVXPacket& KVXPacket::operator<<(int16_t value) {
  QueryBufferSpace(2);
  const uint16_t v = static_cast<uint16_t>(value);
  Payload[Position] = static_cast<uint8_t>(v >> 8);
  Payload[Position + 1] = static_cast<uint8_t>(v);
  Position += 2;
  return *this;
}

KVXPacket& KVXPacket::operator<<(uint16_t value) { return *this << static_cast<int16_t>(value); }

KVXPacket& KVXPacket::operator<<(char value) {
  QueryBufferSpace(1);
  Payload[Position] = static_cast<uint8_t>(value);
  Position += 1;
  return *this;
}

KVXPacket& KVXPacket::operator<<(signed char value) { return *this << static_cast<char>(value); }
KVXPacket& KVXPacket::operator<<(unsigned char value) { return *this << static_cast<char>(value); }

KVXPacket& KVXPacket::operator<<(int32_t value) {
  QueryBufferSpace(4);
  const uint32_t v = static_cast<uint32_t>(value);
  Payload[Position] = static_cast<uint8_t>(v >> 24);
  Payload[Position + 1] = static_cast<uint8_t>(v >> 16);
  Payload[Position + 2] = static_cast<uint8_t>(v >> 8);
  Payload[Position + 3] = static_cast<uint8_t>(v);
  Position += 4;
  return *this;
}

KVXPacket& KVXPacket::operator<<(uint32_t value) { return *this << static_cast<int32_t>(value); }

KVXPacket& KVXPacket::operator<<(const char* text) {
  // A null text writes nothing. An empty text still calls QueryBufferSpace(0), which grows a new
  // packet to capacity 5.
  if (text == nullptr) return *this;
  const size_t length = std::strlen(text);
  if (length > static_cast<size_t>(kMaxPayload)) throw new KVXPacketException(KVXPacketException::kWriteOutside);
  const int32_t n = static_cast<int32_t>(length);
  QueryBufferSpace(n);
  std::memcpy(Payload + Position, text, length);
  Position += n;
  return *this;
}

// The cursor may stand anywhere after a Seek: the bound is checked in 64-bit
// arithmetic and a negative cursor never reads in front of the payload.
void KVXPacket::ReadBigEndian(int32_t width, uint32_t* out) {
  *out = 0;
  // The 64-bit sum keeps a cursor near INT32_MAX from wrapping: 0x7FFFFFFF + 4 exceeds any
  // PayloadSize, so the read throws and leaves Position as it was.
  if (Position < 0 || static_cast<int64_t>(Position) + width > PayloadSize)
    throw new KVXPacketException(KVXPacketException::kReadPastEnd);
  uint32_t v = 0;
  for (int32_t i = 0; i < width; ++i) v = (v << 8) | Payload[Position + i];
  *out = v;
  Position += width;
}

void KVXPacket::Get(int16_t* out) {
  *out = 0;
  uint32_t v;
  // The 16 bits are reinterpreted, so FF FE yields -2 here and 0xFFFE in the unsigned overload.
  ReadBigEndian(2, &v);
  *out = static_cast<int16_t>(v);
}

void KVXPacket::Get(uint16_t* out) {
  *out = 0;
  uint32_t v;
  ReadBigEndian(2, &v);
  *out = static_cast<uint16_t>(v);
}

void KVXPacket::Get(char* out) {
  *out = 0;
  uint32_t v;
  ReadBigEndian(1, &v);
  *out = static_cast<char>(v);
}

void KVXPacket::Get(signed char* out) {
  *out = 0;
  uint32_t v;
  ReadBigEndian(1, &v);
  *out = static_cast<signed char>(v);
}

void KVXPacket::Get(unsigned char* out) {
  *out = 0;
  uint32_t v;
  ReadBigEndian(1, &v);
  *out = static_cast<unsigned char>(v);
}

void KVXPacket::Get(int32_t* out) {
  *out = 0;
  uint32_t v;
  ReadBigEndian(4, &v);
  *out = static_cast<int32_t>(v);
}

// ReadBigEndian zeroes the caller's value first, so a throw leaves 0, as in the other overloads.
void KVXPacket::Get(uint32_t* out) { ReadBigEndian(4, out); }

void KVXPacket::Seek(int32_t offset, char mode) {
  if (mode == 0)
    Position = offset;
  else if (mode == 1)  // wraps instead of overflowing; reads and writes check the cursor
    Position = static_cast<int32_t>(static_cast<uint32_t>(Position) + static_cast<uint32_t>(offset));
}

int KVXPacket::SetBuffer(uint8_t* buffer, uint32_t length) {
  // Six bytes is the smallest image that holds the header plus a 2-byte packet ID.
  if (buffer == nullptr || length < 6 || length > 0x7FFFFFFFu) return 0;
  if (!BorrowedBuffer) delete[] Buffer;
  Buffer = buffer;
  Payload = Buffer + kHeaderSize;
  PayloadSize = static_cast<int32_t>(length - kHeaderSize);
  Position = 0;
  BorrowedBuffer = 1;
  return 1;
}

int32_t KVXPacket::WrittenLength() const {
  if (Position < 0) return 0;
  // Clamps the cursor into 0..PayloadSize, so after a Seek out of range GetBuffer and
  // EncryptPacket never cover bytes the block lacks.
  return Position < PayloadSize ? Position : PayloadSize;
}

void KVXPacket::GetBuffer(uint8_t** buffer, int32_t* length) const {
  *buffer = Buffer;
  *length = WrittenLength() + kHeaderSize;
}

int16_t KVXPacket::GetPacketID() const {
  // Reads payload bytes 0 and 1 directly, whatever the cursor, so the ID is available after any
  // Seek.
  if (static_cast<uint32_t>(PayloadSize) < 2) return 0;
  return static_cast<int16_t>((Payload[0] << 8) | Payload[1]);
}
