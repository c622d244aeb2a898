// KVXPacket: the message unit of the patch-server conversation. A growable
// byte buffer: a 4-byte scrambling header (seed, checksum; little-endian)
// followed by the payload, whose fields are big-endian and start with the
// 16-bit packet ID. One cursor (Position) serves writes and reads; offsets
// count from the start of the payload.
// Not thread-safe: one thread at a time uses a packet.
#pragma once
#include <cstdint>

#include "platform/Export.h"

// Thrown as a pointer to a heap object (`throw new KVXPacketException(...)`);
// the catcher deletes it.
class KVXPacketException {
 public:
  enum : int32_t {
    kReadPastEnd = 1,   // a Get beyond PayloadSize (or at a negative cursor)
    kWriteOutside = 2,  // a write at a negative cursor or beyond 2 GB
  };
  explicit KVXPacketException(int32_t code) : ErrorCode(code) {}
  int32_t GetCode() const { return ErrorCode; }

 private:
  int32_t ErrorCode;
};

// The client program exports every member function (Z3K_EXPORT).
class KVXPacket {
 public:
  // Bytes of the scrambling header before the payload.
  static constexpr int32_t kHeaderSize = 4;
  // Seconds since 1 January 1970 (UTC), the seed source of EncryptPacket.
  using CalendarClock = uint32_t (*)();

  Z3K_EXPORT KVXPacket();
  Z3K_EXPORT virtual ~KVXPacket();
  // Packets travel by pointer; a copy would share or duplicate a buffer that
  // may be borrowed, so copying is refused.
  KVXPacket(const KVXPacket&) = delete;
  KVXPacket& operator=(const KVXPacket&) = delete;

  // Frees an owned buffer and returns to the freshly constructed state.
  Z3K_EXPORT void Destroy();

  // Appends big-endian fields at Position. The unsigned overloads write the
  // same bytes as their signed twins; they exist so that an unsigned value
  // is never widened to a 32-bit write by overload resolution.
  Z3K_EXPORT KVXPacket& operator<<(int16_t value);
  Z3K_EXPORT KVXPacket& operator<<(uint16_t value);
  Z3K_EXPORT KVXPacket& operator<<(char value);
  Z3K_EXPORT KVXPacket& operator<<(signed char value);
  Z3K_EXPORT KVXPacket& operator<<(unsigned char value);
  Z3K_EXPORT KVXPacket& operator<<(int32_t value);
  Z3K_EXPORT KVXPacket& operator<<(uint32_t value);
  // The characters without terminator or length prefix.
  Z3K_EXPORT KVXPacket& operator<<(const char* text);

  // Reads a big-endian field at Position. The output is 0 first; past the
  // end it stays 0, Position is unchanged and a KVXPacketException* (code 1)
  // is thrown.
  Z3K_EXPORT void Get(int16_t* out);
  Z3K_EXPORT void Get(uint16_t* out);
  Z3K_EXPORT void Get(char* out);
  Z3K_EXPORT void Get(signed char* out);
  Z3K_EXPORT void Get(unsigned char* out);
  Z3K_EXPORT void Get(int32_t* out);
  Z3K_EXPORT void Get(uint32_t* out);

  // mode 0: Position = offset; mode 1: Position += offset; others: nothing.
  Z3K_EXPORT void Seek(int32_t offset, char mode);

  // Adopts a received wire image without taking ownership (the caller frees
  // it after the packet is gone). Returns 0 and changes nothing for a null
  // buffer, fewer than 6 bytes, or more than 2 GB; otherwise 1.
  Z3K_EXPORT int SetBuffer(uint8_t* buffer, uint32_t length);

  // The wire image: Buffer and Position + 4 (never more than the buffer holds).
  Z3K_EXPORT void GetBuffer(uint8_t** buffer, int32_t* length) const;

  // The ID at payload offset 0 (0 when PayloadSize < 2); Position unchanged.
  Z3K_EXPORT int16_t GetPacketID() const;

  // Scrambling: EncryptPacket fills the header and scrambles the written
  // payload in place, seeded from the calendar clock; DecryptPacket
  // unscrambles PayloadSize bytes in place and returns 1 when the checksum
  // matches, else 0.
  Z3K_EXPORT void EncryptPacket();
  Z3K_EXPORT int DecryptPacket();

  // Replaces the calendar clock of every packet (null restores the real
  // one) and returns the previous one. For tests.
  Z3K_EXPORT static CalendarClock SetCalendarClock(CalendarClock clock);

  Z3K_EXPORT int32_t GetPosition() const { return Position; }
  Z3K_EXPORT int32_t GetPayloadSize() const { return PayloadSize; }
  Z3K_EXPORT bool IsBorrowed() const { return BorrowedBuffer != 0; }

 private:
  Z3K_EXPORT void QueryBufferSpace(int32_t n);
  // Bytes of payload that the buffer really holds up to Position.
  Z3K_EXPORT int32_t WrittenLength() const;
  Z3K_EXPORT void ReadBigEndian(int32_t width, uint32_t* out);

  int32_t Position;
  int32_t PayloadSize;
  uint8_t* Buffer;
  uint8_t* Payload;
  int32_t BorrowedBuffer;
};
