// The boards' root-certificate digests, fixed at build time.
//
// They are build settings (BSP_CA_HASH and BSP_CA_XTN_HASH: 64 hexadecimal
// digits each); a build without them carries all-zero digests, which the
// provisioning functions refuse to burn.
#include "bsp/bootheader.h"

#ifndef BSP_CA_HASH_HEX
#define BSP_CA_HASH_HEX ""
#endif
#ifndef BSP_CA_XTN_HASH_HEX
#define BSP_CA_XTN_HASH_HEX ""
#endif

namespace {

// The value of a hexadecimal digit in either case, or -1, which valid_setting relies on to reject
// other characters.
constexpr int nibble(char c) {
  return (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
}

// N counts the terminator too, so a full setting of 64 digits has N = 65.
template <size_t N>
constexpr bool valid_setting(const char (&hex)[N]) {
  if (N == 1) return true;  // not set
  if (N != 2 * DC_CA_HASH_LEN + 1) return false;
  // The bound i + 1 < N leaves out the terminator, which nibble would reject.
  for (size_t i = 0; i + 1 < N; i++)
    if (nibble(hex[i]) < 0) return false;
  return true;
}

// A setting of the wrong length or with a wrong character stops the build here. byte_at depends on
// that, because it does not check for a -1 from nibble.
static_assert(valid_setting(BSP_CA_HASH_HEX), "BSP_CA_HASH must be 64 hexadecimal digits");
static_assert(valid_setting(BSP_CA_XTN_HASH_HEX), "BSP_CA_XTN_HASH must be 64 hexadecimal digits");

// Digits 2i and 2i + 1 make byte i, the high half first: "3f" gives 3 * 16 + 15 = 63.
template <size_t N>
constexpr u8 byte_at(const char (&hex)[N], size_t i) {
  return N == 1 ? 0 : static_cast<u8>(nibble(hex[2 * i]) * 16 + nibble(hex[2 * i + 1]));
}

// One entry for each of the 32 bytes; the last, byte 31, takes digits 62 and 63. A change of
// digest length must change this list as well as the array sizes.
#define BSP_HASH_BYTES(h)                                                                                      \
  {byte_at(h, 0),  byte_at(h, 1),  byte_at(h, 2),  byte_at(h, 3),  byte_at(h, 4),  byte_at(h, 5),  byte_at(h, 6),  \
   byte_at(h, 7),  byte_at(h, 8),  byte_at(h, 9),  byte_at(h, 10), byte_at(h, 11), byte_at(h, 12), byte_at(h, 13), \
   byte_at(h, 14), byte_at(h, 15), byte_at(h, 16), byte_at(h, 17), byte_at(h, 18), byte_at(h, 19), byte_at(h, 20), \
   byte_at(h, 21), byte_at(h, 22), byte_at(h, 23), byte_at(h, 24), byte_at(h, 25), byte_at(h, 26), byte_at(h, 27), \
   byte_at(h, 28), byte_at(h, 29), byte_at(h, 30), byte_at(h, 31)}

}  // namespace

extern "C" {
// The elements are constant expressions, so both arrays have their contents before any start-up
// code runs.
const u8 g_ca_hash[32] = BSP_HASH_BYTES(BSP_CA_HASH_HEX);
const u8 g_ca_xtn_hash[32] = BSP_HASH_BYTES(BSP_CA_XTN_HASH_HEX);
}
