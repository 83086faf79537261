// File work of the log archives and the patrol recorder, done in-process:
// a private staging directory, copying, moving and removing files, and
// making a gzip-compressed tar without a shell.
//
// Nothing here follows a symbolic link: files are opened with O_NOFOLLOW,
// trees are walked with lstat and a link found in one is removed, never
// entered.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include "bsp/types.h"

namespace bsp::logsave {

constexpr size_t kPathCap = 4096;

// Removes path and, for a directory, everything under it. A missing path is
// no failure. Returns false when something could not be removed.
bool remove_tree(const char *path);

// A staging directory only this process's user owns, mode 0700.
//   dir    - where the staged files go
//   parent - the directory that holds it (the archive command's -C)
//   member - its name inside parent (the name the archive stores)
struct Stage {
  char dir[kPathCap] = {};
  char parent[kPathCap] = {};
  char member[64] = {};
  bool made = false;
  bool outer = false;  // parent is a private directory made for this stage
};

// Prepares the staging directory want ("/tmp/BOXTEMP"): absent, it is
// created 0700; present as a real directory owned by this user, it is
// emptied and set to 0700; anything else there (a link, a file, another
// user's directory) is left alone and a fresh directory is made next to it
// with a random suffix, holding a directory of want's base name. Returns
// false (logged) when no private directory can be had.
// With only_private, the fresh directory is made whatever stands at want.
bool stage_open(const char *want, Stage *s, bool only_private = false);
// Removes what stage_open made. Returns false when that failed.
bool stage_close(Stage *s);

// Copies src to dst (created or truncated, 0660) in 4096-byte blocks until
// a read returns 0 or fails or a write is short. Neither path is followed
// through a link. Returns true when src was copied whole.
bool copy_file(const char *src, const char *dst);

// Moves src to dst (rename, or copy and remove across file systems).
bool move_file(const char *src, const char *dst);

// Makes the gzip-compressed tar `archive` of the members (names relative to
// dir) with tar -C dir -czf. The archive is written to a fresh temporary
// name next to it ("<archive>.<6 hex digits>.tmp"; such files left by a
// build that was killed are removed first), checked (tar's exit status, a
// gzip stream), given mode 0660 and renamed into place, so a failure never
// touches an archive already at that name. The command runs as run_command
// does, with the hook context ctx. Returns 0, or the failing step's code
// (logged at level 3).
u32 make_tgz(const char *dir, const char *archive, const char *const members[], size_t count, u64 ctx);

// Runs a program from an argument vector. When the host registered a command
// hook (the system hook or the popen pair), the command goes to it as text
// with every argument in single quotes (dc_system_cap with ctx); otherwise
// it is started directly, without a shell. Returns what dc_system_cap or
// the direct run returns.
u32 run_command(const char *const argv[], u64 ctx);

// Sets the mode of the regular file at path through a descriptor opened
// without following a link: a link standing there is refused (false), its
// target never changed.
bool set_mode(const char *path, mode_t mode);

// Writes len bytes; false on a failure or a short write.
bool write_all(int fd, const void *buf, size_t len);

}  // namespace bsp::logsave
