/*
 * Copies a C string into a fixed buffer, cutting it so the terminator always fits.
 */
#include "platform/Text.h"

size_t CopyText(char* out, size_t capacity, const char* text) {
  if (capacity == 0) return 0;
  size_t n = 0;
  if (text != nullptr) {
    // Stops one short of capacity: capacity 4 and "hello" copy "hel" and return 3.
    while (n + 1 < capacity && text[n] != '\0') {
      out[n] = text[n];
      ++n;
    }
  }
  out[n] = '\0';
  return n;
}
