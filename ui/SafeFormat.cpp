/*
 * Checks each conversion of a format against a string of argument type letters before the
 * arguments go to vsnprintf. On any mismatch the format is copied unchanged.
 */
#include "ui/SafeFormat.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/Text.h"

namespace {

bool Accepts(char type, char conversion) {
  switch (type) {
    case 'd': return std::strchr("diuxX", conversion) != nullptr;
    case 's': return conversion == 's';
    case 'f': return std::strchr("fFeEgG", conversion) != nullptr;
    case 'c': return conversion == 'c';
  }
  return false;
}

// True when every conversion of format takes the next argument of types.
bool Matches(const char* format, const char* types) {
  size_t next = 0;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    while (*p != '\0' && std::strchr("-+ #0", *p) != nullptr) ++p;  // flags
    while (*p >= '0' && *p <= '9') ++p;                            // width (no '*')
    if (*p == '.') {
      ++p;
      while (*p >= '0' && *p <= '9') ++p;
    }
    // Only a float conversion may have an 'l' before it. In %ld the 'l' is taken as the conversion
    // letter and fails.
    if (*p == 'l' && std::strchr("fFeEgG", p[1]) != nullptr) ++p;  // %lf is a double too
    // A trailing '%' stops here before the loop's increment could step past the terminator. '*'
    // widths and %n also stop here, because no type letter accepts them.
    if (*p == '\0' || types[next] == '\0' || !Accepts(types[next], *p)) return false;
    ++next;
  }
  return true;
}

}  // namespace

bool FormatChecked(char* out, size_t capacity, const char* format, const char* types, ...) {
  if (capacity == 0) return false;
  if (format == nullptr) format = "";
  if (!Matches(format, types)) {
    CopyText(out, capacity, format);
    return false;
  }
  va_list args;
  va_start(args, types);
  std::vsnprintf(out, capacity, format, args);
  va_end(args);
  return true;
}
