// Fuzzes the sysfs number reader (decimal with a K or M suffix, first line
// of the file) with any file contents; the result is a number or -1 / -2.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "fuzz/fuzz_input.h"
#include "runtime/os/os_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  bsp::fuzz::Input in(data, size);
  bsp::fuzz::board().file("/sys/fuzz/value", in.rest());
  const int64_t v = bsp::os::sysfs_read_number("/sys/fuzz/value");
  if (v < -2) abort();
  return 0;
}
