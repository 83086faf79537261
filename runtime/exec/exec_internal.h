// Internal interface of command execution: the pieces of dc_execute that
// other code (and the tests) use on their own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "bsp/error.h"
#include "bsp/exec.h"

namespace bsp::exec {

// Failures of command execution are logged under the runtime-core module at
// level 1.
constexpr u32 kLogFail = DC_LOG_CODE(DC_MID_RUNTIME, 0, 1);

// Splits a command copy in place into at most DC_EXEC_ARGS_MAX arguments:
// every space ends an argument, runs of spaces are skipped, the text after
// the start of the last allowed argument stays in it unsplit. argv receives
// the arguments and a terminating NULL. Returns the number of arguments
// (at least 1: a command starting with a space has an empty program name).
size_t split_args(char *buf, char *argv[DC_EXEC_ARGS_MAX + 1]);

// Whether a program name is refused: it carries one of ; | ` $ > < \ ! or a
// line feed, or an "&" anywhere but as its last character.
bool name_rejected(const char *name);

// Finds the program the way the executable search does: a name with a "/"
// is taken as it is, any other name is looked up in the directories of PATH
// (the system default when PATH is unset). Writes the program's path into
// out. Returns 0, or the errno an exec would give (ENOENT, EACCES, ...).
int find_program(const char *name, char *out, size_t out_len);

// The result of a finished child for its wait status: 0 for exit status 0,
// the exit status when it is not 0, the raw status otherwise (a signal).
u32 status_result(int status);

// Outcome of spawn_wait.
enum class SpawnOutcome { Done, Prepare, Spawn, Wait };

// A bound on a waited-for program. When timeout_ns (on the port's monotonic
// clock) passes, or *interrupt becomes true, the program's process group is
// ended: SIGTERM, a grace of grace_ns for the program to go, then SIGKILL.
struct WaitBound {
  uint64_t timeout_ns = 0;                      // 0: no time bound
  uint64_t grace_ns = 500'000'000;
  const std::atomic<bool> *interrupt = nullptr;  // may be null
};

// How a bounded program ended.
enum class Ended { Normally, TimedOut, Interrupted };

// Starts the program at the absolute path prog with argv (no shell, no
// executable search) the way dc_execute starts a child: its own process
// group, default interrupt/quit/child-ended signals, no inherited descriptor
// above 2. out_fd, when not -1, becomes the child's standard output and
// error. Waits for the child (restarting after signals) and leaves its wait
// status in *status; *err receives the errno of a failed spawn or wait.
// With a bound, *ended (when given) says whether the bound ended it.
SpawnOutcome spawn_wait(const char *prog, char *const argv[], int out_fd, int *status, int *err,
                        const WaitBound *bound = nullptr, Ended *ended = nullptr);

// Runs the program argv[0] (found as find_program does) with the argument
// vector argv (NULL-terminated) directly, without a shell and without the
// host hooks, and waits for it. Arguments are passed as they are: a space
// inside one never splits it. Returns what dc_execute returns for a waited-for
// command.
u32 run_argv(const char *const argv[]);

}  // namespace bsp::exec
