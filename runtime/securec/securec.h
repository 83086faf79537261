// Bounded memory and string functions used throughout the library.
//
// Each takes the destination's size and refuses (or cuts, for the formatting
// functions) rather than overflow it. They live in namespace bsp with hidden
// visibility, so they never clash with a host's own copies.
#pragma once

#include <stdarg.h>
#include <stddef.h>

namespace bsp {

// Results of the copy functions.
constexpr int EOK = 0;
constexpr int ERANGE_S = 34;   // destination too small / count too big
constexpr int EINVAL_S = 22;   // NULL argument or zero size

int memcpy_s(void *dest, size_t dest_max, const void *src, size_t count);
int memmove_s(void *dest, size_t dest_max, const void *src, size_t count);
int memset_s(void *dest, size_t dest_max, int c, size_t count);
// Copies the whole of src (with its terminator) or refuses, leaving dest "" .
int strcpy_s(char *dest, size_t dest_max, const char *src);
// Copies at most count characters of src and terminates; refuses when they do not fit.
int strncpy_s(char *dest, size_t dest_max, const char *src, size_t count);
int strcat_s(char *dest, size_t dest_max, const char *src);

// Formatting with a destination size and a maximum character count. The text
// is always terminated; returns the number of characters written, or -1 when
// the text was cut (dest then holds the cut text) or the arguments are bad.
int vsnprintf_s(char *dest, size_t dest_max, size_t count, const char *fmt, va_list ap)
    __attribute__((format(printf, 4, 0)));
int snprintf_s(char *dest, size_t dest_max, size_t count, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// As above with count = dest_max - 1.
int vsprintf_s(char *dest, size_t dest_max, const char *fmt, va_list ap) __attribute__((format(printf, 3, 0)));
int sprintf_s(char *dest, size_t dest_max, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Bounded strlen: the length of s, at most max.
size_t strnlen_s(const char *s, size_t max);

}  // namespace bsp
