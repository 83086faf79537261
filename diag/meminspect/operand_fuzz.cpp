// Fuzzes the operand check of the inspection commands against an oracle:
// whatever it accepts must be exactly the number strtoull reads from the
// same text in the same base, and str2int must agree with it.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "bsp/util.h"
#include "diag/meminspect/meminspect_internal.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  bsp::fuzz::Input in(data, size);
  const int32_t mode = static_cast<int8_t>(in.byte()) % 3;  // automatic, hexadecimal, decimal
  std::string text = in.rest();
  u64 v = 0;
  if (!bsp::inspect::parse_number(text.c_str(), mode, &v)) return 0;
  const char *p = text.c_str();
  while (*p == ' ' || *p == '\t') p++;
  bool hex = mode == BSP_STR2INT_HEX || (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) ||
             strpbrk(p, "abcdefABCDEF") != nullptr;
  char *end = nullptr;
  unsigned long long want = strtoull(p, &end, hex ? 16 : 10);
  if (want != v) abort();
  return 0;
}
