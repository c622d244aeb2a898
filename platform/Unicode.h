// Text encodings at the edge of the OS: the portable code's paths and names
// are UTF-8; Windows takes and gives them as UTF-16 through its wide API, and
// hands narrow texts over in its ANSI code page. The conversions are strict:
// a text that cannot be converted exactly is refused, never given another
// meaning. No shared state; every function is thread-safe.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// False for bytes that are not UTF-8 (a stray or missing continuation byte,
// an overlong form, an encoded surrogate, a value beyond U+10FFFF).
bool Utf8ToUtf16(std::string_view utf8, std::u16string* out);
// False for a surrogate without its partner.
bool Utf16ToUtf8(std::u16string_view utf16, std::string* out);

// The program's arguments, argv[0] first, as UTF-8: on Windows read again as
// UTF-16 from the process (its narrow argv holds only what the ANSI code page
// can), elsewhere argv as given. False when one cannot be converted.
bool Utf8Arguments(int argc, char** argv, std::vector<std::string>* out);

// A text in the narrow encoding of the system's own API (the ANSI code page
// on Windows) as UTF-8; elsewhere the text as it stands. False when the text
// is not valid in that encoding.
bool NarrowToUtf8(std::string_view text, std::string* out);

}  // namespace platform
