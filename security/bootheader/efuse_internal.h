// The secure-board burn with a given root-certificate digest (the exported
// functions pass the build's digests).
#pragma once

#include "bsp/bootheader.h"

namespace bsp::bootheader {

u32 burn_safe_board(const u8 (&digest)[DC_CA_HASH_LEN]);

}  // namespace bsp::bootheader
