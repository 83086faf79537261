// Internal interface between the log call and the memory log windows.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bsp/logwin.h"

namespace bsp::logwin {

// Hands one finished line (not terminated; len bytes) to the memory log
// windows: the public log with its mirror file, then the window bound to the
// line's module. Does nothing while no window is attached. Must never log.
void store(uint32_t code, const char *line, size_t len);

// Runs on the very first __bsp_log call of the process: attaches the board
// driver's log area as the public log. Returns 0, or the error that the first
// call reports.
int first_use_attach();

// For the log archive: writes the data of window w from 0 to WritePos into
// path (created or truncated, mode 0660, no-follow). Returns the close's
// result, or -1 after a printout when the header is not valid, the file
// cannot be opened or the write fails.
int save_window(const dc_log_module *w, const char *path);
// The same; *saved_pos receives the WritePos that was saved (0 on failure).
int save_window(const dc_log_module *w, const char *path, u32 *saved_pos);

// Removes the text saved by save_window (data 0 to saved_pos) under the
// window's semaphore: lines written since then move to the front and stay.
void clear_window_saved(dc_log_module *w, u32 saved_pos);

// Zeroes the data of window w and sets its WritePos to 0, under the window's
// semaphore; a window whose header is not valid is left alone with a
// printout.
void clear_window(dc_log_module *w);

// Logs the start line "%s {%s}\n" with tag (for example "@log init") and the
// program path read from "/proc/self/cmdline", or "Read cmdline fail\n".
void log_start_line(const char *tag);

}  // namespace bsp::logwin
