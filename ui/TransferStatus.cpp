/*
 * Derives the download bar's position and its status text from two samples of bytes received and
 * milliseconds: the first sample and the latest. At 100 the text is the percent alone. Until a
 * rate exists it shows a measuring or waiting note, and after that the percent, the rate and the
 * time left.
 */
#include "ui/TransferStatus.h"

#include <cstdio>

namespace {

// Shorter than this, a speed says more about the first read than the line.
constexpr uint32_t kMinMeasureMs = 1000;
// Beyond this a time left says nothing useful.
constexpr uint64_t kMaxSecondsShown = 99 * 3600 + 59 * 60 + 59;

uint32_t Percent(uint32_t received, uint32_t expectedSize) {
  if (expectedSize == 0 || received >= expectedSize) return 100;
  // The product is taken in 64 bits, because received times 100 overflows 32 bits above about 42.9
  // MB.
  return static_cast<uint32_t>(static_cast<uint64_t>(received) * 100 / expectedSize);
}

// "999 B/s", "9.9 kB/s", "118 kB/s", "1.2 MB/s", "12 MB/s": rounded down.
void FormatRate(char* out, size_t capacity, uint64_t bytesPerSecond) {
  if (bytesPerSecond < 1000) {
    std::snprintf(out, capacity, "%u B/s", static_cast<unsigned>(bytesPerSecond));
    return;
  }
  const bool mega = bytesPerSecond >= 1000000;
  // Counts tenths of the unit: 9999 B/s gives 99, shown as 9.9 kB/s, and 118000 gives 1180, shown
  // as 118 kB/s.
  const uint64_t tenths = bytesPerSecond / (mega ? 100000 : 100);
  const char* unit = mega ? "MB/s" : "kB/s";
  if (tenths < 100)
    std::snprintf(out, capacity, "%u.%u %s", static_cast<unsigned>(tenths / 10), static_cast<unsigned>(tenths % 10),
                  unit);
  else
    std::snprintf(out, capacity, "%llu %s", static_cast<unsigned long long>(tenths / 10), unit);
}

// "0:07", "12:30", "1:02:03"; over 99 hours "more than 99 hours".
void FormatTimeLeft(char* out, size_t capacity, uint64_t seconds) {
  if (seconds > kMaxSecondsShown) {
    std::snprintf(out, capacity, "more than 99 hours");
    return;
  }
  const unsigned h = static_cast<unsigned>(seconds / 3600), m = static_cast<unsigned>(seconds / 60 % 60),
                 s = static_cast<unsigned>(seconds % 60);
  if (h > 0)
    std::snprintf(out, capacity, "%u:%02u:%02u", h, m, s);
  else
    std::snprintf(out, capacity, "%u:%02u", m, s);
}

}  // namespace

int TransferBarPosition(uint32_t received, uint32_t expectedSize) {
  if (expectedSize == 0 || received >= expectedSize) return kTransferBarRange;
  return static_cast<int>(static_cast<uint64_t>(received) * kTransferBarRange / expectedSize);
}

void ComposeTransferStatus(char* out, size_t capacity, TransferSample first, TransferSample now,
                           uint32_t expectedSize) {
  const uint32_t percent = Percent(now.bytes, expectedSize);
  if (percent == 100) {
    std::snprintf(out, capacity, "100%%");
    return;
  }
  const uint32_t elapsedMs = now.ms - first.ms;
  // The byte check keeps the difference below from going negative in unsigned arithmetic.
  if (elapsedMs < kMinMeasureMs || now.bytes < first.bytes) {
    std::snprintf(out, capacity, "%u%%, measuring speed...", static_cast<unsigned>(percent));
    return;
  }
  // For example, 50000 bytes in 2000 ms gives 25000 B/s.
  const uint64_t rate = static_cast<uint64_t>(now.bytes - first.bytes) * 1000 / elapsedMs;
  if (rate == 0) {
    std::snprintf(out, capacity, "%u%%, waiting for data", static_cast<unsigned>(percent));
    return;
  }
  // Percent is under 100 here, so now.bytes is below expectedSize and this subtraction cannot
  // wrap.
  const uint64_t remaining = expectedSize - now.bytes;
  char rateText[32], timeText[32];
  FormatRate(rateText, sizeof rateText, rate);
  // Rounded up: 100000 bytes at 30000 B/s shows 0:04, and any remaining byte shows at least 0:01.
  FormatTimeLeft(timeText, sizeof timeText, (remaining + rate - 1) / rate);
  std::snprintf(out, capacity, "%u%%, %s, %s left", static_cast<unsigned>(percent), rateText, timeText);
}
