// The print channel of the operator shell: show functions print here, into
// the current print target (the shell's output file while a command runs),
// standard output otherwise.
#include <bsp/mml.h>

#include <cstdarg>

extern "C" {

BSP_API FILE *g_mml_print_fd = nullptr;

BSP_API u32 dc_mml_scmd_printf(const char *fmt, ...) {
  if (fmt == nullptr) return 0;
  FILE *out = g_mml_print_fd != nullptr ? g_mml_print_fd : stdout;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(out, fmt, ap);
  va_end(ap);
  return 0;
}

BSP_API void dc_mml_scmd_printf_set(FILE *stream) { g_mml_print_fd = stream; }

}  // extern "C"
