// The text ring of a log window in reserved memory: header {MagicVal,
// WritePos, BuffLen} followed by BuffLen bytes of lines stored back to back.
//
// The window lives in memory that outlives the process and that other
// processes map too, so every routine here:
//  - bounds every access by the window size the caller mapped (never by the
//    BuffLen or WritePos found in the window, which anyone can change);
//  - orders its stores so that a writer killed at any instant leaves a
//    readable window: the data of a line is in place before WritePos covers
//    it, and a fresh header gets its magic only after the rest is valid.
// Callers serialise writers with the window's semaphore.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <atomic>

#include "bsp/logwin.h"
#include "runtime/securec/securec.h"

namespace bsp::logwin::ring {

constexpr uint32_t kMagic = DC_LOG_WINDOW_MAGIC;
constexpr uint32_t kHdr = DC_LOG_WINDOW_HDR_LEN;
constexpr uint32_t kMagicOff = 0;
constexpr uint32_t kPosOff = 4;
constexpr uint32_t kLenOff = 8;

// Header words may sit at any alignment (a window starts wherever its
// physical address falls inside the UIO window), so they are moved byte-wise
// through volatile accesses the compiler can neither drop nor merge.
inline uint32_t ld(const void *area, uint32_t off) {
  const volatile uint8_t *p = static_cast<const volatile uint8_t *>(area) + off;
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline void st(void *area, uint32_t off, uint32_t v) {
  if ((reinterpret_cast<uintptr_t>(area) & 3u) == 0) {
    // Aligned: one store, so a reader never sees half of an update.
    *reinterpret_cast<volatile uint32_t *>(static_cast<uint8_t *>(area) + off) = v;
    return;
  }
  volatile uint8_t *p = static_cast<volatile uint8_t *>(area) + off;
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
// Stores before the fence reach memory before the stores after it.
inline void publish_fence() { std::atomic_thread_fence(std::memory_order_seq_cst); }

inline uint8_t *data(void *area) { return static_cast<uint8_t *>(area) + kHdr; }
inline const uint8_t *data(const void *area) { return static_cast<const uint8_t *>(area) + kHdr; }

// Data bytes a window of size bytes can hold (0 below the header size).
inline uint32_t capacity(uint32_t size) { return size > kHdr ? size - kHdr : 0; }

// BuffLen as the writer uses it: never more than the mapping holds.
inline uint32_t bounded_len(const void *area, uint32_t size) {
  uint32_t len = ld(area, kLenOff);
  uint32_t cap = capacity(size);
  return len < cap ? len : cap;
}

// Initialises a window of size bytes (size >= 12, checked by the caller).
// A window without the magic is zeroed and then given its magic; one with
// the magic keeps its lines and continues behind WritePos.
inline void init(void *area, uint32_t size) {
  uint32_t cap = capacity(size);
  if (ld(area, kMagicOff) != kMagic) {
    // The magic goes last: a writer killed on the way leaves a window that
    // the next attach clears again.
    st(area, kMagicOff, 0);
    publish_fence();
    memset(data(area), 0, cap);
    st(area, kPosOff, 0);
    st(area, kLenOff, cap);
    publish_fence();
    st(area, kMagicOff, kMagic);
    return;
  }
  st(area, kLenOff, cap);
  if (ld(area, kPosOff) >= cap) st(area, kPosOff, 0);
}

// Writes one line of n bytes. Returns false (and writes nothing) when the
// line does not fit the data area.
//
// WritePos always stays below BuffLen: a line that would fill the ring to
// its very end starts it again at 0 instead. Every reader (re-attach, save)
// takes a WritePos not below BuffLen as invalid and would lose the whole
// text of a window filled exactly.
inline bool write(void *area, uint32_t size, const char *line, size_t n) {
  uint32_t len = bounded_len(area, size);
  if (n >= len) return false;
  if (n == 0) return true;
  uint32_t pos = ld(area, kPosOff);
  if (pos >= len || len - pos <= n) {
    // Wrap: the ring restarts at 0. WritePos drops first, so a reader never
    // takes a half-written line as part of the old text.
    st(area, kPosOff, 0);
    publish_fence();
    pos = 0;
  }
  if (memcpy_s(data(area) + pos, len - pos, line, n) != EOK) return false;
  publish_fence();
  st(area, kPosOff, pos + static_cast<uint32_t>(n));
  return true;
}

// Length of the readable text (data from 0 to WritePos), bounded by the
// mapping.
inline uint32_t text_len(const void *area, uint32_t size) {
  uint32_t len = bounded_len(area, size);
  uint32_t pos = ld(area, kPosOff);
  return pos < len ? pos : len;
}

}  // namespace bsp::logwin::ring
