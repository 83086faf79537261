// Internal interface of the patrol recorder for its other pieces.
#pragma once

#include "bsp/patrol.h"

namespace bsp::patrol {

// Stores one record in the window under the recorder's semaphore (the body
// of dc_patrol_record).
u32 record(const dc_patrol_rec *rec);

}  // namespace bsp::patrol
