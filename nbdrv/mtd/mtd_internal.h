// Internal interface of the raw MTD family: the bad-block routines shared by
// the transfers.
#pragma once

#include "bsp/types.h"

namespace bsp::nb::mtd {

// MEMGETBADBLOCK at offset: > 0 bad, 0 good, < 0 the request failed (logged).
int check_bad_block(const char *who, int fd, u64 offset);
// MEMSETBADBLOCK at offset: 0, or the failing request's result (logged).
int mark_bad_block(const char *who, int fd, u64 offset);
// The first good block at or after pos below size (steps of erasesize);
// size or beyond when there is none.
u64 next_good_block(const char *who, int fd, u64 size, u32 erasesize, u64 pos);

}  // namespace bsp::nb::mtd
