// The download dialog's bar and the line beside it: how much of the file has
// arrived, how fast this run receives it and how long the rest will take.
// Pure functions, thread-safe.
#pragma once
#include <cstddef>
#include <cstdint>

// Bytes of the file on disk at a moment of the millisecond clock (which may
// wrap: only differences are used).
struct TransferSample {
  uint32_t bytes;
  uint32_t ms;
};

// The bar runs from 0 to this value.
constexpr int kTransferBarRange = 1000;

// The bar's position for received of expected bytes; a file without bytes
// is whole.
int TransferBarPosition(uint32_t received, uint32_t expectedSize);

// Writes, cut to capacity, "42%, 118 kB/s, 0:12 left": the percentage of
// `now`, the speed from `first` to `now` and the time the rest takes at that
// speed. `first` is the first sample of this run, so the bytes a resumed
// file already had are not counted as speed. Until a second has passed the
// speed is not known yet ("42%, measuring speed..."); a second or more
// without a byte reads "42%, waiting for data"; a whole file "100%".
// REQUIRES: capacity > 0.
void ComposeTransferStatus(char* out, size_t capacity, TransferSample first, TransferSample now,
                           uint32_t expectedSize);
