/*
 * Turns byte counts into an amount and a unit letter, and fills the download dialog's progress
 * line from them.
 */
#include "ui/ProgressText.h"

#include "ui/SafeFormat.h"

SizeText FormatSize(uint32_t bytes) {
  // Only millions keep a fraction: 2500000 gives 2.5 'M', while 1999 divides down to 1 'k'.
  if (bytes > 1000000u) return {static_cast<double>(static_cast<float>(bytes) * 0.000001f), 'M'};
  if (bytes > 1000u) return {static_cast<double>(bytes / 1000u), 'k'};
  return {static_cast<double>(bytes), 'b'};
}

void ComposeProgressLine(char* out, size_t capacity, const char* format, const char* fileName,
                         uint32_t receivedBytes, uint32_t expectedSize) {
  const SizeText received = FormatSize(receivedBytes);
  const SizeText expected = FormatSize(expectedSize);
  FormatChecked(out, capacity, format, "sfcfc", fileName, received.amount, received.unit, expected.amount,
                expected.unit);
}
