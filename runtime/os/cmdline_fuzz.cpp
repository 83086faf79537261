// Fuzzes the kernel command-line lookup: any command line, looked up by a
// name from the input and by common names, into buffers of any size. A
// value found must fit its buffer, terminated.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "bsp/os.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  bsp::fuzz::Input in(data, size);
  const uint32_t buf_len = in.byte() % 80 + 1;
  std::string name = in.bytes(in.byte() % 16);
  std::string line = in.rest();
  bsp::fuzz::board().file("/proc/cmdline", line);
  for (const char *n : {name.c_str(), "console", "root", "a"}) {
    std::vector<char> buf(buf_len);  // exact size: AddressSanitizer sees any overrun
    char *v = dc_cmdline_get_var(n, buf.data(), buf_len);
    if (v != nullptr && (v != buf.data() || memchr(buf.data(), '\0', buf_len) == nullptr)) abort();
  }
  return 0;
}
