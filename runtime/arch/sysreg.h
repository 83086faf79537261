// AArch64 system registers the library reads: the virtual counter
// (CNTVCT_EL0), its frequency (CNTFRQ_EL0) and the cycle counter
// (PMCCNTR_EL0), with portable stand-ins on other architectures.
//
// On other architectures the virtual counter is the port's monotonic clock in
// nanoseconds and its frequency 1 GHz, so that count / frequency still gives
// seconds (and the simulated board's time scaling applies).
//
// The cycle counter traps (SIGILL) at EL0 unless the kernel has enabled user
// access to the PMU. Whether the read is permitted is probed once per process
// (see sysreg.cpp); where it is not, cycle_counter() returns the virtual
// counter instead, so callers never crash.
#pragma once

#include <stdint.h>

namespace bsp::arch {

// The virtual counter, read after a full memory barrier.
uint64_t virtual_counter();
// The frequency of the virtual counter in hertz.
uint64_t counter_frequency();
// Whether the cycle counter can be read from user space (probed once,
// thread-safe). Always false off AArch64.
bool cycle_counter_permitted();
// The cycle counter where permitted, otherwise the virtual counter.
uint64_t cycle_counter();

}  // namespace bsp::arch
