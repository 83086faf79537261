// Internal interface of the log call for the rest of the library.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "bsp/log.h"

namespace bsp::logcore {

// Source of the clock count shown in every line's prefix: the count of clock
// device 0. Returns false while no clock is installed in slot 0 (the prefix
// then shows 0). The clock devices install it.
using Clock0Fn = bool (*)(uint64_t *count);
void set_clock0_source(Clock0Fn fn);

// Formats the line prefix "[time:clock:tag:pPID:tTID]" into buf; returns its
// length (0 when it does not fit).
size_t format_prefix(char *buf, size_t cap);

// The version-text callback last set by dc_log_config_ext_info (NULL when
// none); read without tearing, whatever the packed exported record holds.
dc_log_version_cb version_callback();

// True exactly once per process: for the first __bsp_log call, or for
// whoever makes the first-use attach of the public log in its place.
bool first_bsp_log_call();

}  // namespace bsp::logcore
