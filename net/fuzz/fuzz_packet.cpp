// libFuzzer target: a received wire image read back the way the client
// reads replies: adopt, unscramble, then a script of Get and Seek calls
// taken from the input itself.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "net/KVXPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // First byte: how many script bytes follow; the rest is the datagram.
  const size_t scriptLength = data[0] < size - 1 ? data[0] : size - 1;
  const uint8_t* script = data + 1;
  std::vector<uint8_t> datagram(data + 1 + scriptLength, data + size);
  KVXPacket p;
  if (p.SetBuffer(datagram.data(), static_cast<uint32_t>(datagram.size())) == 1) p.DecryptPacket();
  (void)p.GetPacketID();
  for (size_t i = 0; i < scriptLength; ++i) {
    try {
      switch (script[i] % 8) {
        case 0: { int16_t v; p.Get(&v); break; }
        case 1: { unsigned char v; p.Get(&v); break; }
        case 2: { uint32_t v; p.Get(&v); break; }
        case 3: p.Seek(static_cast<int8_t>(script[i]) / 8, 1); break;
        case 4: p.Seek(script[i] / 8, 0); break;
        case 5: p << static_cast<int16_t>(script[i]); break;
        case 6: p << "ab"; break;
        case 7: { uint8_t* b; int32_t n; p.GetBuffer(&b, &n); volatile uint8_t sink = 0;
                  for (int32_t k = 0; k < n; ++k) sink = sink + b[k]; break; }
      }
    } catch (KVXPacketException* e) {
      delete e;
    }
  }
  p.EncryptPacket();
  return 0;
}
