// Parameter checks of the diagnostic shell: a POSIX regular-expression match
// and the leading-zero check of a numeric parameter.
#include <regex.h>
#include <stdio.h>

#include "bsp/exec.h"

extern "C" {

BSP_API u32 dc_regex_verify(const char *str, const char *pattern) {
  if (str == nullptr || pattern == nullptr) {
    printf("%s: param is NULL\n", "dc_regex_verify");
    return DC_EXEC_CHECK_NULL;
  }
  regex_t re;
  int rc = regcomp(&re, pattern, REG_NOSUB);
  if (rc != 0) return static_cast<u32>(rc);  // nothing compiled, nothing to release
  rc = regexec(&re, str, 0, nullptr, 0);
  regfree(&re);
  return static_cast<u32>(rc);
}

// A parameter is a one-character command prefix followed by a number; a
// number with a leading zero ("0" followed by more text up to the next ",")
// is not legal.
BSP_API u32 dc_para_legality_check(const char *para) {
  if (para == nullptr) return DC_EXEC_CHECK_NULL;
  if (para[0] == '\0' || para[1] != '0') return 0;
  return (para[2] != ',' && para[2] != '\0') ? 1u : 0u;
}

}  // extern "C"
