// The UTF-8 <-> UTF-16 codec, the same in both builds so that a name is
// judged alike everywhere.
#include "platform/Unicode.h"

#include <cstdint>

namespace platform {

// Decodes one sequence at a time. The lead byte gives the length and its payload bits, and each
// continuation byte adds six bits. The value is then checked and stored as one unit or a surrogate
// pair. For "é" (C3 A9), lead C3 gives 3 and length 2, and A9 adds 0x29, so cp = 3 << 6 | 0x29 =
// 0xE9.
bool Utf8ToUtf16(std::string_view utf8, std::u16string* out) {
  out->clear();
  // A sequence never yields more units than it has bytes, so this one reservation is enough.
  out->reserve(utf8.size());
  // The smallest value each length may encode: anything less is overlong.
  static const uint32_t kShortest[5] = {0, 0, 0x80, 0x800, 0x10000};
  size_t i = 0;
  while (i < utf8.size()) {
    const unsigned char lead = static_cast<unsigned char>(utf8[i]);
    uint32_t cp;
    size_t n;
    if (lead < 0x80) {
      cp = lead, n = 1;
    } else if (lead >= 0xC0 && lead < 0xE0) {
      cp = lead & 0x1Fu, n = 2;
    } else if (lead >= 0xE0 && lead < 0xF0) {
      cp = lead & 0x0Fu, n = 3;
    } else if (lead >= 0xF0 && lead < 0xF8) {
      cp = lead & 0x07u, n = 4;
    } else {
      return false;  // a continuation byte without a lead, or 0xF8..0xFF
    }
    // This also catches a sequence cut short at the end; i is below the size, so the subtraction
    // cannot wrap.
    if (utf8.size() - i < n) return false;
    for (size_t k = 1; k < n; ++k) {
      const unsigned char c = static_cast<unsigned char>(utf8[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3Fu);
    }
    // C0 80 decodes to 0, below the 0x80 a two-byte form needs; an F5 lead reaches 0x140000, above
    // U+10FFFF.
    if (cp < kShortest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    // For U+1F600, 0xF600 is left after the subtraction, giving units D83D and DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  return true;
}

bool Utf16ToUtf8(std::u16string_view utf16, std::string* out) {
  out->clear();
  // Reserves one byte per unit; any longer output grows the string.
  out->reserve(utf16.size());
  size_t i = 0;
  while (i < utf16.size()) {
    uint32_t cp = utf16[i++];
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low half first
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i == utf16.size() || utf16[i] < 0xDC00 || utf16[i] > 0xDFFF) return false;
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i++] - 0xDC00u);
    }
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return true;
}

}  // namespace platform
