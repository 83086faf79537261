// Helpers shared by the benchmarks.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stddef.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include <bsp/types.h>

extern char **environ;

namespace bench {

// n bytes of a fixed, non-trivial pattern.
inline std::vector<u8> buffer(size_t n) {
  std::vector<u8> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<u8>(i * 131 + 7);
  return v;
}

// Runs a program (searched in PATH) with its standard output thrown away;
// its exit status, or -1 when it could not run or did not exit.
inline int run_tool(std::vector<std::string> args) {
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int r = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (r != 0) return -1;
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace bench
