// Fuzzes the command splitting and the program-name check of command
// execution: every argument lies inside the command, contains no space,
// and the argument count stays within its limit.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "bsp/exec.h"
#include "runtime/exec/exec_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size >= DC_EXEC_CMD_MAX) return 0;  // longer commands are refused before splitting
  std::vector<char> buf(data, data + size);
  buf.push_back('\0');
  const size_t len = strlen(buf.data());
  char *argv[DC_EXEC_ARGS_MAX + 1];
  const size_t n = bsp::exec::split_args(buf.data(), argv);
  if (n < 1 || n > DC_EXEC_ARGS_MAX || argv[n] != nullptr) abort();
  for (size_t i = 0; i < n; i++) {
    if (argv[i] < buf.data() || argv[i] > buf.data() + len) abort();
    // Only the last argument may keep spaces (the unsplit rest).
    if (i + 1 < n && strchr(argv[i], ' ') != nullptr) abort();
    (void)bsp::exec::name_rejected(argv[i]);
  }
  return 0;
}
