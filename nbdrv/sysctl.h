// Requests of the system-control driver "/dev/tovi_sysctl0".
//
// The driver answers chip-level questions (CPU type, secure-boot state,
// versions, temperatures, die id, root certificate) and takes a few chip
// settings. Request numbers are plain numbers 0xFF0100NN; each caller
// decides its own messages and codes, this file only names the requests and
// issues one of them on a fresh descriptor.
#pragma once

#include <fcntl.h>
#include <stdint.h>

#include "bsp/types.h"

namespace bsp::nb::sysctl {

inline constexpr const char *kNode = "/dev/tovi_sysctl0";

// No argument; the non-negative return value is the CPU type.
inline constexpr u32 kGetCpuType = 0xFF010000u;
// SerdesLpRecord; a negative result is a failure.
inline constexpr u32 kSetSerdesLpMode = 0xFF010002u;
// SerdesLpRecord with mode 0; the driver fills mode.
inline constexpr u32 kGetSerdesLpMode = 0xFF010003u;
// No argument; the return value is the 64-bit timer frequency in hertz.
inline constexpr u32 kGetTimer64Freq = 0xFF010004u;
// Pointer to the caller's output: the CPU junction temperature.
inline constexpr u32 kGetJunctionTemp = 0xFF010005u;
// DieIdRecord; the driver fills the words of the die id.
inline constexpr u32 kGetDieId = 0xFF010006u;
// Pointer to a u32: the SRAM offset of the board software.
inline constexpr u32 kGetCbbSramOffset = 0xFF010007u;
// Pointer to a u32: non-zero when secure boot is enabled.
inline constexpr u32 kGetSecBootEnabled = 0xFF010008u;
// Pointer to a u32: non-zero when the chip really runs in secure-boot mode.
inline constexpr u32 kGetSecBootMode = 0xFF010009u;
// Pointer to a u32: the length of the root certificate in bytes.
inline constexpr u32 kGetRootCertLen = 0xFF01000Cu;
// The caller's buffer: the driver writes the root certificate into it.
inline constexpr u32 kGetRootCert = 0xFF01000Du;
// Pointer to a u32: the CPU version word.
inline constexpr u32 kGetCpuVersion = 0xFF01000Eu;
// Pointer to a u32: the boot flag word.
inline constexpr u32 kGetBootFlag = 0xFF01000Fu;
// ExtVersionRecord: two extended version words.
inline constexpr u32 kGetExtVersion = 0xFF010010u;

struct SerdesLpRecord {
  u32 sel1;
  u32 sel2;
  u32 mode;
};
static_assert(sizeof(SerdesLpRecord) == 12);

struct DieIdRecord {
  u32 index;
  u32 count;
  u32 words[32];
};
static_assert(sizeof(DieIdRecord) == 136);

struct ExtVersionRecord {
  u32 words[2];
};
static_assert(sizeof(ExtVersionRecord) == 8);

struct Result {
  bool opened;    // false: the node could not be opened (err holds errno)
  int ret;        // the request's return value (-1 when not opened)
  int err;        // errno after the open or the request
  int close_ret;  // close's result (0 when not opened)
};

// Opens the node (access mode O_RDWR or O_RDONLY; never following a link,
// close-on-exec), issues one request and closes the node again.
Result request(u32 req, unsigned long arg, int access = O_RDWR);
inline Result request(u32 req, void *arg, int access = O_RDWR) {
  return request(req, reinterpret_cast<unsigned long>(arg), access);
}

}  // namespace bsp::nb::sysctl
