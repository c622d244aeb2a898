// The parts of the UDP layer that need no operating system call.
#include "platform/Udp.h"

#include <cstdio>

namespace platform {

std::string Ipv4Address::ToString() const {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", (host >> 24) & 0xFFu, (host >> 16) & 0xFFu,
                (host >> 8) & 0xFFu, host & 0xFFu, static_cast<unsigned>(port));
  return text;
}

// Accepts exactly four decimal parts of one to three digits each. *host is written only on
// success, so a failed parse leaves it unchanged.
bool ParseIpv4(const char* text, uint32_t* host) {
  if (text == nullptr) return false;
  uint32_t result = 0;
  const char* p = text;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (*p != '.') return false;
      ++p;
    }
    if (*p < '0' || *p > '9') return false;
    uint32_t value = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + static_cast<uint32_t>(*p - '0');
      if (++digits > 3 || value > 255) return false;
      ++p;
    }
    result = (result << 8) | value;
  }
  if (*p != '\0') return false;
  *host = result;
  return true;
}

}  // namespace platform
