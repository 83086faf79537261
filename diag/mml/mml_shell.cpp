// The shell parser: "sh:" followed by a program of the white-list and simple
// arguments. The program is matched by its whole name and run from an
// argument vector (never through a shell) from the system directories.
#include <string.h>
#include <sys/stat.h>

#include "bsp/exec.h"
#include "bsp/mml.h"
#include "bsp/os.h"
#include "diag/mml/mml_internal.h"
#include "port/port.h"
#include "runtime/securec/securec.h"

extern "C" {

BSP_API const char *g_shell_cmd_list[DC_MML_SHELL_CMD_NUM] = {"netstat", "dmesg",    "ps",  "pwd",
                                                              "df",      "pidof",    "printenv", "stat"};

}  // extern "C"

namespace bsp::mml {

namespace {

constexpr char kShellFormat[] = "^[a-zA-Z0-9]\\+\\( [a-zA-Z0-9\\./]\\+\\| -[a-zA-Z0-9]\\+\\|\\)*$";

// Whether the command runs an entry of the white-list: the command begins
// with the entry and the entry ends there as a whole word.
bool white_listed(const char *command) {
  for (const char *entry : g_shell_cmd_list) {
    if (entry == nullptr) break;
    size_t n = strlen(entry);
    if (n == 0) continue;
    if (strncmp(command, entry, n) == 0 && (command[n] == '\0' || command[n] == ' ')) return true;
  }
  return false;
}

// Writes a refusal as the command's whole output.
u32 answer(const char *outfile, const char *message) {
  struct stat st;
  if (port::lstat(outfile, &st) == 0) printf("[shell_cmd_security_check] file existed\n");
  port::Fd fd(create_private(outfile));
  if (!fd.ok()) return DC_MML_ERR_OPEN;
  size_t n = strlen(message);
  if (port::write(fd.get(), message, n) != static_cast<ssize_t>(n)) return DC_MML_ERR_OPEN;
  return 0;
}

}  // namespace

}  // namespace bsp::mml

using namespace bsp;
using namespace bsp::mml;

extern "C" {

BSP_API u32 dc_mml_shell_parser(const char *cmd, const char *outfile) {
  if (cmd == nullptr || outfile == nullptr || strnlen_s(outfile, DC_PATH_MAX + 1) > DC_PATH_MAX)
    return DC_MML_ERR_PARAM;
  if (strnlen_s(cmd, 4) < 4 || strncmp(cmd, "sh:", 3) != 0) return DC_MML_ERR_NOT_MINE;
  const char *command = cmd + 3;
  if (strchr(command, '>') != nullptr) return answer(outfile, "Cannot use '>'\n");
  if (dc_regex_verify(command, kShellFormat) != 0) return answer(outfile, "Invalid command format!\n");
  if (!white_listed(command)) return answer(outfile, "not support this cmd\n");

  port::Fd fd(create_private(outfile));
  FILE *out = fd.ok() ? fdopen(fd.get(), "w+") : nullptr;
  if (out == nullptr) return DC_MML_ERR_OPEN;
  fd.release();
  dc_mml_scmd_printf_set(out);
  u32 rc = dc_mml_system_cap(command, DC_MML_CTX_SHELL);
  fflush(out);
  dc_mml_scmd_printf_set(nullptr);
  fclose(out);
  return rc;
}

BSP_API u32 dc_mml_shell_register_cmd(const char **names, i32 count) {
  if (names == nullptr || count <= 0) return DC_MML_ERR_PARAM;
  for (i32 i = 0; i < count; i++)
    if (names[i] == nullptr) return DC_MML_ERR_PARAM;
  i32 next = 0;
  for (auto &slot : g_shell_cmd_list) {
    if (next == count) break;
    if (slot == nullptr) slot = names[next++];
  }
  return next == count ? 0 : DC_MML_SHELL_LIST_FULL;
}

BSP_API u32 dc_mml_shell_cmd_show(void) {
  for (const char *entry : g_shell_cmd_list)
    if (entry != nullptr) dc_mml_scmd_printf("%s\r\n", entry);
  return 0;
}

}  // extern "C"
