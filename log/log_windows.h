// Internal interface between the log call and the memory log windows.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace bsp::logwin {

// Hands one finished line (not terminated; len bytes) to the memory log
// windows: the public log with its mirror file, then the window bound to the
// line's module. Does nothing while no window is attached. Must never log.
void store(uint32_t code, const char *line, size_t len);

// Runs on the very first __bsp_log call of the process: attaches the board
// driver's log area as the public log. Returns 0, or the error that the first
// call reports.
int first_use_attach();

}  // namespace bsp::logwin
