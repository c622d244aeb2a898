// printf-style formatting of texts that come from the message file, which the
// program does not control: the conversions in the text must match the
// arguments the caller gives, or the text is used as it stands. A text with
// "%s" where the caller passes a number can thus never read a wild pointer.
// Thread-safe; the result is always cut to the output's capacity.
#pragma once
#include <cstddef>

// types: one letter per argument, in order: 'd' a signed 32-bit number
// (conversions d i u x X), 's' a text (s), 'f' a double (f F e E g G),
// 'c' a character (c). The text may use fewer conversions than arguments.
// Returns true when the arguments were substituted.
bool FormatChecked(char* out, size_t capacity, const char* format, const char* types, ...);
