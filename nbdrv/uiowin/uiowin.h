// The register windows of the bus timers and the random number generator,
// and the two read sequences on them, kept apart from the mapping so that
// the sequences can be driven by a scripted register in tests.
#pragma once

#include <stddef.h>

#include "bsp/types.h"

namespace bsp::nb::uiowin {

// Pairs read after the first high-low-high before a tick is given up.
inline constexpr u32 kTickTries = 10000;

// The count of a down-counter held in two 32-bit registers, read so that a
// carry between the halves cannot mix two counts: high, low, high; when the
// highs differ, low and high again until a high repeats the previous one.
// The tick is the inverse of the count. ok is false (and the result 0)
// after kTickTries unstable pairs.
template <class ReadLow, class ReadHigh>
u64 stable_tick(ReadLow &&low, ReadHigh &&high, bool *ok) {
  u32 h1 = high();
  u32 l = low();
  u32 h2 = high();
  if (h1 == h2) {
    *ok = true;
    return ~((static_cast<u64>(h2) << 32) | l);
  }
  u32 prev = h2;
  for (u32 i = 0; i < kTickTries; i++) {
    l = low();
    u32 h = high();
    if (h == prev) {
      *ok = true;
      return ~((static_cast<u64>(h) << 32) | l);
    }
    prev = h;
  }
  *ok = false;
  return 0;
}

// Fills buf with len bytes of random register values, a fresh value for
// every 4 bytes (little-endian, the last slice cut); *last holds the value
// used last and starts at 0. A value that repeats the last one fails the
// call at once. Returns false on failure (the bytes already written stay).
template <class Read>
bool random_fill(u32 len, u8 *buf, u32 *last, Read &&read) {
  u32 v = read();
  if (v == *last) return false;
  u32 done = 0;
  for (;;) {
    *last = v;
    u32 n = len - done < 4 ? len - done : 4;
    for (u32 k = 0; k < n; k++) buf[done + k] = static_cast<u8>(v >> (8 * k));
    done += n;
    if (done >= len) return true;
    v = read();
    if (v == *last) return false;
  }
}

}  // namespace bsp::nb::uiowin
