// The progress line of the download dialog: sizes as an amount and a unit
// letter, and message 184 filled with the file name and both sizes.
// Pure functions, thread-safe.
#pragma once
#include <cstddef>
#include <cstdint>

struct SizeText {
  double amount;
  char unit;  // 'M', 'k' or 'b'
};

// Millions as fractions, thousands as whole numbers, bytes as they are.
SizeText FormatSize(uint32_t bytes);

// Fills format (message 184: a text, a double, a character, a double, a
// character) into out, cut to capacity.
void ComposeProgressLine(char* out, size_t capacity, const char* format, const char* fileName,
                         uint32_t receivedBytes, uint32_t expectedSize);
