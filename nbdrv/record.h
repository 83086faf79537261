// Request records of the forwarding wrapper families (SerDes, PCIe, IOF):
// a row of a family's table says which arguments go where in the record,
// which bytes come from and go back to the caller's buffers, and the record's
// size; fill() and copy_out() do that for every row, and valid() lets a
// family check its whole table at compile time (every field inside the
// record, aligned to its width, copies inside the caller's buffers).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <initializer_list>

#include "bsp/types.h"

namespace bsp::nb::rec {

constexpr size_t kMaxRecord = 96;

// Where a field's value comes from: one of the call's number arguments.
enum Src : uint8_t { kNone = 0, kA0, kA1, kA2, kA3, kA4, kA5, kConst };

struct Put {
  uint8_t off = 0;
  uint8_t width = 0;  // 0: unused; 1, 2, 4 or 8 bytes
  Src src = kNone;
  u32 k = 0;          // the value of kConst
};
struct Bytes {        // bytes between the record and pointer argument `ptr`
  uint8_t off = 0;
  uint8_t len = 0;    // 0: unused
  uint8_t ptr = 0;    // 0 or 1
};

// The numbers and pointers one call passes.
struct Args {
  u64 a[6] = {};
  const void *p[2] = {};
};

// The Args of one call: its numbers in order, then its pointers.
inline Args make_args(std::initializer_list<u64> nums, const void *p0 = nullptr, const void *p1 = nullptr) {
  Args x;
  size_t i = 0;
  for (u64 v : nums)
    if (i < 6) x.a[i++] = v;
  x.p[0] = p0;
  x.p[1] = p1;
  return x;
}

inline u64 value(const Args &x, const Put &p) {
  if (p.src == kConst) return p.k;
  return p.src >= kA0 && p.src <= kA5 ? x.a[p.src - kA0] : 0;
}

// Fills a zeroed record of `size` bytes: the puts, then the copies in.
template <size_t NP, size_t NI>
void fill(uint8_t *r, size_t size, const Put (&puts)[NP], const Bytes (&in)[NI], const Args &x) {
  memset(r, 0, size);
  for (const Put &p : puts) {
    if (p.width == 0) continue;
    u64 v = value(x, p);
    memcpy(r + p.off, &v, p.width);  // little-endian: the low bytes
  }
  for (const Bytes &b : in)
    if (b.len) memcpy(r + b.off, x.p[b.ptr], b.len);
}

template <size_t NO>
void copy_out(const uint8_t *r, const Bytes (&out)[NO], const Args &x) {
  for (const Bytes &b : out)
    if (b.len) memcpy(const_cast<void *>(x.p[b.ptr]), r + b.off, b.len);
}

// Compile-time checks of one row.
constexpr bool put_ok(const Put &p, size_t size) {
  if (p.width == 0) return true;
  if (p.width != 1 && p.width != 2 && p.width != 4 && p.width != 8) return false;
  return p.off % p.width == 0 && p.off + p.width <= size && p.src != kNone;
}
constexpr bool bytes_ok(const Bytes &b, size_t size) { return b.len == 0 || (b.off + b.len <= size && b.ptr <= 1); }

template <size_t NP, size_t NI, size_t NO>
constexpr bool valid(size_t size, const Put (&puts)[NP], const Bytes (&in)[NI], const Bytes (&out)[NO]) {
  if (size > kMaxRecord) return false;
  for (const Put &p : puts)
    if (!put_ok(p, size)) return false;
  for (const Bytes &b : in)
    if (!bytes_ok(b, size)) return false;
  for (const Bytes &b : out)
    if (!bytes_ok(b, size)) return false;
  // No two fields of the record overlap.
  for (size_t i = 0; i < NP; i++)
    for (size_t j = i + 1; j < NP; j++)
      if (puts[i].width && puts[j].width && puts[i].off < puts[j].off + puts[j].width &&
          puts[j].off < puts[i].off + puts[i].width)
        return false;
  return true;
}

}  // namespace bsp::nb::rec
