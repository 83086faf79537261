// Helpers shared by the benchmarks.
#pragma once

#include "sim/tool.h"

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

// Runs a program (searched in PATH) with its output thrown away; its exit
// status, or -1 when it could not run or did not exit.
inline int run_tool(std::vector<std::string> args) { return sim::run_tool(args); }

}  // namespace bench
