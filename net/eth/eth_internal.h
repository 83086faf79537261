// Shared pieces of the Ethernet interface control (internal).
#pragma once

#include <net/if.h>
#include <stdint.h>

#include <bsp/types.h>

namespace bsp::eth {

constexpr u32 kLogFail = 0x1F00001;  // level 1
constexpr u32 kLogOk = 0x1F00003;    // level 3

// Builds the interface name "%s%u" of prefix and number ("%s" alone for
// DC_ETH_NO_NUMBER) into out. Returns false (and logs) for a NULL prefix or
// a name that does not fit in IFNAMSIZ bytes.
bool make_ifname(const char *name, u32 no, char (&out)[IFNAMSIZ]);

}  // namespace bsp::eth
