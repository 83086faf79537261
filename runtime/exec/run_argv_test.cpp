#include <gtest/gtest.h>

#include "runtime/exec/exec_internal.h"
#include "sim/board.h"

namespace {

// Arguments reach the program as they are: a space or a shell character
// inside one neither splits it nor runs anything.
TEST(RunArgv, ArgumentsArePassedWhole) {
  sim::Board b;
  const char *check[] = {"sh", "-c", "test \"$#\" = 2 && test \"$1\" = 'a b;touch x' && test \"$2\" = '$(id)'", "sh",
                         "a b;touch x", "$(id)", nullptr};
  EXPECT_EQ(bsp::exec::run_argv(check), 0u);
  const char *fails[] = {"sh", "-c", "exit 3", nullptr};
  EXPECT_EQ(bsp::exec::run_argv(fails), 3u);
  const char *missing[] = {"no-such-program-here", nullptr};
  EXPECT_EQ(bsp::exec::run_argv(missing), DC_EXEC_NOT_FOUND);
  EXPECT_EQ(bsp::exec::run_argv(nullptr), DC_EXEC_ERR_PARAM);
  const char *empty[] = {"", nullptr};
  EXPECT_EQ(bsp::exec::run_argv(empty), DC_EXEC_ERR_PARAM);
}

}  // namespace
