// Internal interface of the interrupt dispatch for the rest of the library
// and its tests.
#pragma once

#include <bsp/gic.h>

#include <functional>

namespace bsp::gic {

// The dispatch task body (argument: the level).
void dc_gic_dispatch_task(u64 level);
// Enables a vector (not an application number) when it is registered.
u32 dc_gic_enable_vector(u32 vector);
// Prints one vector's record and timing.
void dc_gic_show_vector(u32 vector);

// Test support: returns the service to its state at load. Marks the
// dispatch tasks to end, calls wake() so that their blocked waits return,
// joins them and releases the tables, the semaphore and the node. The
// service itself has no end; only tests use this.
void reset_for_tests(const std::function<void()> &wake);

}  // namespace bsp::gic
