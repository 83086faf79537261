// Internal pieces of the hotplug monitor, for its tests.
#pragma once

#include <stddef.h>

#include "bsp/hotplug.h"

namespace bsp::hotplug {

// Turns len received bytes (NUL-terminated strings) into the event text in
// place: separating NULs become newlines; buf[len] must be writable and
// becomes the terminator.
void to_text(char *buf, size_t len);
// Parses the event text; false drops the event.
bool parse(const char *text, dc_hotplug_event *ev);

}  // namespace bsp::hotplug
