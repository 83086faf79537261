// The shell parser: "sh:" followed by a program of the white-list and simple
// arguments. The program is matched by its whole name and run from an
// argument vector (never through a shell) from the system directories.
//
// Each program of the white-list takes only the options of its row in one
// table: those that only read and show. Options that read a file named by
// the operator, change the system's state, show secrets (other processes'
// environments) or never end are refused like any command outside the
// list. A command the white-list matched has been taken: its result is the
// program's, shown after its output as "rc=..." when it is not 0.
#include <limits.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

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
constexpr char kNotSupported[] = "not support this cmd\n";

// What a program takes besides its options.
enum class Words { None, Paths, Names };

struct ProgramRow {
  const char *program;
  const char *const *options;  // whole arguments beginning with "-", or BSD-style words (ps); nullptr-ended
  Words words;
};

constexpr const char *kNetstat[] = {"-a",  "-n",   "-t",   "-u",    "-l",     "-p",   "-r",   "-i",
                                    "-s",  "-e",   "-x",   "-w",    "-an",    "-na",  "-tn",  "-un",
                                    "-ln", "-tln", "-uln", "-tuln", "-tulnp", "-anp", "-ant", "-anu",
                                    "-rn", "-nr",  "-ie",  "-st",   "-su",    nullptr};
constexpr const char *kDmesg[] = {"-T", "-t", "-k", "-u", "-x", "-r", "-d", "-e", "-P", nullptr};
// ps: the dash options list processes and choose columns; of the BSD words
// only those that do not add the environment ("e") are here.
constexpr const char *kPs[] = {"-e",  "-f",  "-ef", "-A",   "-Af", "-l",  "-el", "-ely", "-F",  "-eF",
                               "-L",  "-eL", "-eLf", "-T",  "-H",  "-efH", "-j", "-ej",  "aux", "ax",
                               "axu", "axj", "axjf", "-aux", nullptr};
constexpr const char *kPwd[] = {"-L", "-P", nullptr};
constexpr const char *kDf[] = {"-h", "-k", "-m", "-T", "-i", "-a", "-H", "-l", "-P", "-hT", "-Th", "-ih", "-hi", nullptr};
constexpr const char *kPidof[] = {"-s", "-x", nullptr};
constexpr const char *kStat[] = {"-L", "-f", "-t", nullptr};
constexpr const char *kNone[] = {nullptr};

// The options each program of the white-list may take. A program the host
// added to the list without a row here takes plain words and no options.
constexpr ProgramRow kPrograms[] = {
    {"netstat", kNetstat, Words::None}, {"dmesg", kDmesg, Words::None},   {"ps", kPs, Words::None},
    {"pwd", kPwd, Words::None},         {"df", kDf, Words::Paths},        {"pidof", kPidof, Words::Names},
    {"printenv", kNone, Words::Names},  {"stat", kStat, Words::Paths},
};
constexpr ProgramRow kHostProgram = {"", kNone, Words::Paths};

// The white-list entry the command runs: the command begins with the entry
// and the entry ends there as a whole word.
const char *white_listed(const char *command) {
  for (const char *entry : g_shell_cmd_list) {
    if (entry == nullptr) break;
    size_t n = strlen(entry);
    if (n == 0) continue;
    if (strncmp(command, entry, n) == 0 && (command[n] == '\0' || command[n] == ' ')) return entry;
  }
  return nullptr;
}

const ProgramRow &row_of(const char *program) {
  for (const ProgramRow &r : kPrograms)
    if (strcmp(r.program, program) == 0) return r;
  return kHostProgram;
}

bool listed(const char *const *options, const std::string &arg) {
  for (const char *const *o = options; *o != nullptr; o++)
    if (arg == *o) return true;
  return false;
}

// The command as it runs: its arguments checked against the program's row,
// and absolute paths among them placed as the host knows them (a redirected
// tree keeps its own). False when an argument is not allowed.
bool checked_command(const char *command, const char *entry, std::string *line, std::vector<std::string> *hosts,
                     std::vector<std::string> *boards) {
  const ProgramRow &row = row_of(entry);
  *line = entry;
  const char *p = command + strlen(entry);
  while (*p == ' ') {
    p++;
    const char *e = strchr(p, ' ');
    std::string arg(p, e != nullptr ? static_cast<size_t>(e - p) : strlen(p));
    p += arg.size();
    if (listed(row.options, arg)) {
      *line += " " + arg;
      continue;
    }
    if (arg.empty() || arg[0] == '-' || row.words == Words::None) return false;
    if (row.words == Words::Names && arg.find('/') != std::string::npos) return false;
    if (arg[0] == '/') {
      char host[PATH_MAX];
      if (port::map_path(arg.c_str(), host, sizeof host) != 0) return false;
      if (arg != host) {
        hosts->push_back(host);
        boards->push_back(arg);
      }
      *line += std::string(" ") + host;
      continue;
    }
    *line += " " + arg;
  }
  return true;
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
  const char *entry = white_listed(command);
  if (entry == nullptr) return answer(outfile, kNotSupported);
  std::string line;
  std::vector<std::string> hosts, boards;
  if (!checked_command(command, entry, &line, &hosts, &boards)) return answer(outfile, kNotSupported);
  std::vector<PathSwap> swaps;
  for (size_t i = 0; i < hosts.size(); i++) swaps.push_back({hosts[i].c_str(), boards[i].c_str()});

  port::Fd fd(create_private(outfile));
  FILE *out = fd.ok() ? fdopen(fd.get(), "w+") : nullptr;
  if (out == nullptr) return DC_MML_ERR_OPEN;
  fd.release();
  dc_mml_scmd_printf_set(out);
  u32 rc = system_cap_swapped(line.c_str(), DC_MML_CTX_SHELL, swaps.data(), swaps.size());
  // The command was taken: a failure is its answer, shown with the output.
  if (rc != 0) dc_mml_scmd_printf("rc=0x%X=%d\n", rc, static_cast<int>(rc));
  fflush(out);
  dc_mml_scmd_printf_set(nullptr);
  fclose(out);
  return 0;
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
