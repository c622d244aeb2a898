// Bounded copies into the fixed text buffers that the patcher's settings,
// messages and dialogs use. Plain functions over caller-owned buffers.
#pragma once
#include <cstddef>

// Copies text into a fixed buffer, cut to capacity - 1 characters and
// always terminated (nothing at all when capacity is 0; a null text copies
// as empty). Returns the number of characters copied.
size_t CopyText(char* out, size_t capacity, const char* text);
