/*
 * Implements bounded copy, fill, concatenation and formatting on top of the C library. Arguments
 * are checked before any byte is moved, and the destination's state after a refusal differs by
 * function: it may be zeroed, filled, emptied or left alone. The four formatting functions all end
 * in vsnprintf_s, which alone decides where text is cut.
 */
#include "runtime/securec/securec.h"

#include <stdio.h>
#include <string.h>

namespace bsp {

namespace {
// Treats both ranges as half-open, so ranges that merely touch do not overlap: 4 bytes at 0 and 4
// bytes at 4 give false.
bool overlaps(const void *a, size_t an, const void *b, size_t bn) {
  auto pa = reinterpret_cast<const char *>(a);
  auto pb = reinterpret_cast<const char *>(b);
  return pa < pb + bn && pb < pa + an;
}
}  // namespace

// A null src or an oversized count zeroes all dest_max bytes, so no stale data survives a failed
// copy. A zero count succeeds first, even with a null src.
int memcpy_s(void *dest, size_t dest_max, const void *src, size_t count) {
  if (dest == nullptr || dest_max == 0) return EINVAL_S;
  if (count == 0) return EOK;
  if (src == nullptr) {
    memset(dest, 0, dest_max);
    return EINVAL_S;
  }
  if (count > dest_max) {
    memset(dest, 0, dest_max);
    return ERANGE_S;
  }
  if (overlaps(dest, count, src, count)) {
    memmove(dest, src, count);
    return EOK;
  }
  memcpy(dest, src, count);
  return EOK;
}

// Unlike memcpy_s, a refusal leaves dest untouched.
int memmove_s(void *dest, size_t dest_max, const void *src, size_t count) {
  if (dest == nullptr || dest_max == 0) return EINVAL_S;
  if (count == 0) return EOK;
  if (src == nullptr) return EINVAL_S;
  if (count > dest_max) return ERANGE_S;
  memmove(dest, src, count);
  return EOK;
}

// An oversized count still fills the whole of dest, but reports ERANGE_S.
int memset_s(void *dest, size_t dest_max, int c, size_t count) {
  if (dest == nullptr || dest_max == 0) return EINVAL_S;
  if (count > dest_max) {
    memset(dest, c, dest_max);
    return ERANGE_S;
  }
  memset(dest, c, count);
  return EOK;
}

int strcpy_s(char *dest, size_t dest_max, const char *src) {
  if (dest == nullptr || dest_max == 0) return EINVAL_S;
  if (src == nullptr) {
    dest[0] = '\0';
    return EINVAL_S;
  }
  // The scan stops at dest_max, so n equal to dest_max means the terminator would not fit.
  size_t n = strnlen(src, dest_max);
  if (n >= dest_max) {
    dest[0] = '\0';
    return ERANGE_S;
  }
  memmove(dest, src, n + 1);
  return EOK;
}

int strncpy_s(char *dest, size_t dest_max, const char *src, size_t count) {
  if (dest == nullptr || dest_max == 0) return EINVAL_S;
  if (src == nullptr) {
    dest[0] = '\0';
    return EINVAL_S;
  }
  // src needs no terminator within count characters. With dest_max 4, three characters fit and
  // four are refused.
  size_t n = strnlen(src, count);
  if (n >= dest_max) {
    dest[0] = '\0';
    return ERANGE_S;
  }
  memmove(dest, src, n);
  dest[n] = '\0';
  return EOK;
}

int strcat_s(char *dest, size_t dest_max, const char *src) {
  if (dest == nullptr || dest_max == 0) return EINVAL_S;
  size_t d = strnlen(dest, dest_max);
  // No terminator within dest_max means there is no string to append to; dest stays unchanged.
  if (d >= dest_max) return EINVAL_S;
  if (src == nullptr) return EINVAL_S;
  size_t n = strnlen(src, dest_max - d);
  if (d + n >= dest_max) return ERANGE_S;
  memcpy(dest + d, src, n);
  dest[d + n] = '\0';
  return EOK;
}

int vsnprintf_s(char *dest, size_t dest_max, size_t count, const char *fmt, va_list ap) {
  if (dest == nullptr || dest_max == 0) return -1;
  if (fmt == nullptr) {
    dest[0] = '\0';
    return -1;
  }
  // With dest_max 8 and count 3, cap is 4: "hello" leaves "hel" and returns -1. Comparing before
  // adding keeps count + 1 from wrapping.
  size_t cap = count < dest_max ? count + 1 : dest_max;  // bytes including terminator
  int n = vsnprintf(dest, cap, fmt, ap);
  if (n < 0) {
    dest[0] = '\0';
    return -1;
  }
  if (static_cast<size_t>(n) >= cap) return -1;  // cut; dest holds cap-1 characters
  return n;
}

int snprintf_s(char *dest, size_t dest_max, size_t count, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = vsnprintf_s(dest, dest_max, count, fmt, ap);
  va_end(ap);
  return r;
}

int vsprintf_s(char *dest, size_t dest_max, const char *fmt, va_list ap) {
  // Checked first because dest_max - 1 would wrap for a zero size.
  if (dest_max == 0) return -1;
  return vsnprintf_s(dest, dest_max, dest_max - 1, fmt, ap);
}

int sprintf_s(char *dest, size_t dest_max, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = vsprintf_s(dest, dest_max, fmt, ap);
  va_end(ap);
  return r;
}

size_t strnlen_s(const char *s, size_t max) { return s ? strnlen(s, max) : 0; }

}  // namespace bsp
