// Fuzzes str2int with any text in every mode.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "bsp/util.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  bsp::fuzz::Input in(data, size);
  const int32_t mode = static_cast<int8_t>(in.byte()) % 4;  // the three modes and unknown ones
  std::string text = in.rest();  // terminated; embedded NULs end it early
  (void)str2int(text.c_str(), mode);
  return 0;
}
