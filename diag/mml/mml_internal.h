// Internal interface of the operator shell: the output lock, the command
// runner and the safe handling of the shell's fixed files, shared by the
// pieces of diag/mml (and their tests).
#pragma once

#include <stddef.h>
#include <stdio.h>

#include "bsp/error.h"
#include "bsp/mml.h"

namespace bsp::mml {

// Log codes of the shell (diagnostics module, sub-module 3).
constexpr u32 kLogNotice = DC_LOG_CODE(DC_MID_DIAG, DC_SUB_DIAG_MML, 3);  // 0x1B30003
constexpr u32 kLogFail = DC_LOG_CODE(DC_MID_DIAG, DC_SUB_DIAG_MML, 1);    // 0x1B30001
// Failures of command running logged under the runtime core at level 1.
constexpr u32 kLogCoreFail = DC_LOG_CODE(DC_MID_RUNTIME, 0, 1);           // 0x100001
// Allocation module codes.
constexpr u32 kAllocEntry = 0x1B30014u;
constexpr u32 kAllocRunner = 0x1B30153u;
constexpr u32 kAllocPath = 0x1B30000u;
constexpr u32 kAllocResult = 0x1B30001u;

// The output lock (a shared semaphore, share id 0x100001), held by this
// thread for the life of the object. A thread that already holds it (a
// message printed while a command is captured) does not take it again.
// While the semaphore cannot be created, every use tries again and runs
// without it.
class OutputLock {
 public:
  OutputLock();
  ~OutputLock();
  OutputLock(const OutputLock &) = delete;
  OutputLock &operator=(const OutputLock &) = delete;

 private:
  bool taken_ = false;
};

// Writes len raw bytes to the print channel (the target, or standard
// output) under the output lock.
void print_raw(const char *data, size_t len);

// A command of the shell in progress. While one is (a command entered with
// dc_mml_cmd, or a program run for a direct caller), dc_mml_cmd_interrupt
// is accepted; when the last one ends, an interrupt still pending is dropped,
// so it never reaches a later command.
class ActiveCommand {
 public:
  ActiveCommand();
  ~ActiveCommand();
  ActiveCommand(const ActiveCommand &) = delete;
  ActiveCommand &operator=(const ActiveCommand &) = delete;
};

// The time bound of one program in force, in milliseconds.
u32 cmd_timeout_ms();

// Runs a command line as a program with its arguments, never through a
// shell. The line is split as dc_execute splits it (spaces, at most 32
// arguments); a bare program name is looked up in the system directories
// only (/usr/sbin, /usr/bin, /sbin, /bin), never through PATH. The output
// goes to out_fd (standard output and error), or to the process's own
// standard streams when out_fd is -1. Waits for the program. Returns 0,
// the program's exit status, its raw wait status after a signal, 126 for a
// rejected program name, 127 when it cannot be run, or a module code.
// The program runs within the time bound and can be interrupted: then its
// process group is ended, a line saying so follows its output, and the
// result is DC_MML_ERR_TIMEOUT or DC_MML_ERR_INTERRUPTED.
u32 run_program(const char *cmd, int out_fd);

// A path placed into a command line as the host knows it, and as the
// operator named it: captured output shows the board's name.
struct PathSwap {
  const char *host;
  const char *board;
};

// dc_mml_system_cap with every occurrence of a swap's host path in the
// captured output shown as its board path.
u32 system_cap_swapped(const char *cmd, u64 ctx, const PathSwap *swaps, size_t nswaps);

// Normalises a path by its text: repeated and trailing slashes, "." and ".."
// components go ("/.." is "/"; leading ".." of a relative path stay).
// Returns false when out (out_len bytes) is too small.
bool normalise_path(const char *in, char *out, size_t out_len);

// Quotes every argument of a command line (split as run_program splits it)
// for a POSIX shell, so that a host hook running it through a shell runs
// exactly these arguments. Returns false when out (out_len bytes) is too small.
bool shell_quote(const char *cmd, char *out, size_t out_len);

// Runs a command the way the library's command capture does without a print
// target: through the host's stream hooks (output copied to standard output)
// or its system hook, both given the quoted command, or else run_program.
u32 run_uncaptured(const char *cmd, u64 ctx);

// Creates path (a fixed board path) for writing as a new file of ours:
// a file or link already at the name is removed first (the name only, never
// what a link points to), then the file is created exclusively, without
// following links, mode 0600. Returns the descriptor or -1 with errno.
int create_private(const char *path);

// Opens path for reading (writing when write is true) without following a
// link, and only when it is a regular file of ours with one name; otherwise
// -1 (errno ELOOP, EPERM or the open's errno).
int open_private(const char *path, bool write);

// Removes a fixed file of the shell when it exists. Returns 0, or the
// errno of a failed removal.
int remove_file(const char *path);

// The page length in force: g_cmd_result_len clamped to 100..3996.
u32 page_length();

// The CPU diagnostics print their dumps into the running sub-command's
// output too: when that part of the library is present it installs its
// target setter here (an internal hook, so nothing outside the library can
// stand in for it).
using DumpTargetFn = void (*)(FILE *stream);
void set_dump_target_hook(DumpTargetFn fn);

}  // namespace bsp::mml
