// Packet scrambling: a keystream from LcgRandom XORed over the payload, its
// seed (0..512) and a 16-bit additive checksum of the plain payload in the
// little-endian header. The patch server scrambles the same way.
#include <atomic>
#include <ctime>

#include "net/KVXPacket.h"
#include "net/LcgRandom.h"

namespace {

uint32_t RealCalendarClock() { return static_cast<uint32_t>(std::time(nullptr)); }

std::atomic<KVXPacket::CalendarClock> g_calendarClock{&RealCalendarClock};

// XORs n bytes with the keystream of the given seed.
void ApplyKeystream(uint8_t* bytes, int32_t n, uint32_t seed) {
  LcgRandom keystream(0, 255, seed);
  for (int32_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(bytes[i] ^ keystream.Next());
}

uint16_t Checksum(const uint8_t* bytes, int32_t n) {
  uint32_t sum = 0;
  for (int32_t i = 0; i < n; ++i) sum += bytes[i];
  return static_cast<uint16_t>(sum);
}

}  // namespace

KVXPacket::CalendarClock KVXPacket::SetCalendarClock(CalendarClock clock) {
  return g_calendarClock.exchange(clock != nullptr ? clock : &RealCalendarClock);
}

void KVXPacket::EncryptPacket() {
  LcgRandom seeds(0, 512, g_calendarClock.load()());
  const uint32_t seed = seeds.Next();
  const int32_t n = WrittenLength();
  const uint16_t sum = Checksum(Payload, n);
  Buffer[0] = static_cast<uint8_t>(seed);
  Buffer[1] = static_cast<uint8_t>(seed >> 8);
  Buffer[2] = static_cast<uint8_t>(sum);
  Buffer[3] = static_cast<uint8_t>(sum >> 8);
  ApplyKeystream(Payload, n, seed & 0xFFFFu);
}

int KVXPacket::DecryptPacket() {
  const uint32_t seed = static_cast<uint32_t>(Buffer[0] | (Buffer[1] << 8));
  const uint16_t expected = static_cast<uint16_t>(Buffer[2] | (Buffer[3] << 8));
  const int32_t n = PayloadSize > 0 ? PayloadSize : 0;
  ApplyKeystream(Payload, n, seed);
  return Checksum(Payload, n) == expected ? 1 : 0;
}
