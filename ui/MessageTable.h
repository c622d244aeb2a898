// The player-visible messages, numbered by their position among the counted
// lines of "Language.Txt" in the current directory. Each lookup rereads the
// file from its start.
//
// Thread-safety: lookups are serialised by the table's lock. `Get` returns
// the shared message buffer, which the next lookup overwrites; code that may
// run beside another thread's lookup uses `GetCopy`, which copies the text
// out under the same lock.
//
// When "Language.Txt" cannot be opened (or after `Close`), every lookup gives
// an empty text and the first one says so in the debug trace.
#pragma once
#include <cstddef>
#include <cstdint>

namespace MessageTable {

constexpr size_t kBufferSize = 5000;  // one piece of a line: 4999 bytes + terminator

void Open();
void Close();

// REQUIRES: no other thread looks up at the same time.
const char* Get(int32_t number);

// Copies message `number` into out, cut to capacity - 1 characters and
// terminated. Returns the length copied.
size_t GetCopy(int32_t number, char* out, size_t capacity);

}  // namespace MessageTable
