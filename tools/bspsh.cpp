// bspsh: the operator console of the board. Every line typed is handed to
// the operator shell of libbsp (dc_mml_cmd) and its output shown page by
// page; "q" leaves a page. On a terminal it has line editing and history;
// with input from a pipe it prints only the commands' output and ends with
// the status of the last command.
//
//   bspsh [--sim] [-c COMMAND] [-h|--help]
//
// --sim runs on the simulated board (its drivers answer with plausible
// values); without it bspsh talks to the board's own device nodes.
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "bsp/bsp.h"
#include "bsp/mml.h"
#include "bsp/version.h"
#include "diag/meminspect/meminspect_internal.h"
#include "sim/board.h"
#include "sim/product/description.h"

#if BSP_HAVE_LIBEDIT
#include <editline/readline.h>
#endif

namespace {

constexpr char kPrompt[] = "bspsh> ";
constexpr char kPagePrompt[] = "\n\rPress 'q' to exit or other to continue\n\r";
constexpr size_t kPagePromptLen = sizeof kPagePrompt - 1;

// Exit statuses.
constexpr int kOk = 0;
constexpr int kCommandFailed = 1;  // the command ran and reported a non-zero result
constexpr int kNotRun = 2;         // unknown command, or the shell could not run it
constexpr int kUsage = 64;

sim::Board *g_board = nullptr;

// ---- The simulated board ---------------------------------------------------------

// The simulated board is the one the simulated build of the library runs
// on: built from a board description (by default the one installed with
// that library, found from where bspsh lies), optionally keeping its state
// in a directory across sessions as bsp-sim does.
struct SimBoard {
  std::unique_ptr<sim::Board> board;
  sim::product::Built built;
};

std::string exe_dir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, static_cast<size_t>(n));
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

// Builds the board; false with a message on standard error.
bool set_up_sim(SimBoard *sb, const std::string &board_file, const std::string &state) {
  std::string file = board_file.empty() ? exe_dir() + "/" + BSPSH_SIM_BOARD_REL : board_file;
  std::ifstream f(file, std::ios::binary);
  if (!f) {
    fprintf(stderr, "bspsh: the board description %s cannot be read\n", file.c_str());
    return false;
  }
  std::stringstream text;
  text << f.rdbuf();
  sim::product::Options o;
  size_t slash = file.rfind('/');
  o.base_dir = slash == std::string::npos ? "." : file.substr(0, slash);
  std::string err;
  if (!state.empty()) {
    char resolved[4096];
    // The lock is held to the end of the session.
    if (sim::product::lock_state(state, &err) < 0 || !sim::product::prepare_state(state, &err) ||
        ::realpath(state.c_str(), resolved) == nullptr) {
      fprintf(stderr, "bspsh: %s\n", err.empty() ? strerror(errno) : err.c_str());
      return false;
    }
    o.state_dir = resolved;
    sb->board = std::make_unique<sim::Board>(o.state_dir + "/root");
  } else {
    sb->board = std::make_unique<sim::Board>();
  }
  if (!sim::product::build(*sb->board, text.str(), o, &sb->built, &err)) {
    fprintf(stderr, "bspsh: %s: %s\n", file.c_str(), err.c_str());
    return false;
  }
  return true;
}

// A board path as a path of this machine.
std::string host_path(const std::string &board_path) {
  return g_board != nullptr ? g_board->host_path(board_path) : board_path;
}

// ---- Sub-commands of the console ------------------------------------------------------

u32 sc_help(const char *args) {
  if (args != nullptr && args[0] != '\0') return dc_mml_scmd_show_help(args);
  dc_mml_scmd_printf("Commands (name or name:arguments):\n");
  for (const dc_mml_scmd_entry *e = g_mml_scmd_head.next; e != &g_mml_scmd_head; e = e->next)
    dc_mml_scmd_printf("  %-10s %s\n", e->name, e->help != nullptr ? e->help : "");
  dc_mml_scmd_printf("  %-10s %s\n", "sh:CMD", "run a white-listed program (see shcmds), e.g. sh:ps -ef");
  dc_mml_scmd_printf("  %-10s %s\n", "q", "leave the page being shown");
  dc_mml_scmd_printf("  %-10s %s\n", "exit", "leave bspsh (or Ctrl-D)");
  return 0;
}

u32 sc_version(const char *) {
  char buf[1024];
  u32 rc = dc_version_get(buf, sizeof buf);
  dc_mml_scmd_printf("%-10s %.7s\n", "CbbDrv", buf + 7);
  // Fixed-width fields after the library's: label up to ":", then 8 bytes.
  size_t pos = 15;
  while (pos < sizeof buf && buf[pos] != '\0') {
    const char *colon = static_cast<const char *>(memchr(buf + pos, ':', sizeof buf - pos));
    if (colon == nullptr) break;
    size_t label = static_cast<size_t>(colon - (buf + pos));
    size_t field = pos + label + 1;
    if (field + 8 > sizeof buf) break;
    dc_mml_scmd_printf("%-10.*s %.7s\n", static_cast<int>(label), buf + pos, buf + field);
    pos = field + 8;
  }
  return rc;
}

u32 sc_loglevel(const char *args) {
  if (args != nullptr && args[0] == ':') {
    char *end = nullptr;
    unsigned long v = strtoul(args + 1, &end, 0);
    if (end == args + 1 || *end != '\0' || v > 0xFFFFFFFFul) {
      dc_mml_scmd_printf("usage: loglevel or loglevel:N (1 failures ... 4 detail)\n");
      return DC_MML_ERR_PARAM;
    }
    (void)dc_log_set_level(static_cast<u32>(v));  // gives back the previous level
  }
  dc_mml_scmd_printf("console log level %u\n", g_ulCbbLogLevel);
  return 0;
}

u32 sc_publog(const char *) {
  std::string dir = host_path("/tmp/bspsh.XXXXXX");
  if (mkdtemp(dir.data()) == nullptr) {
    dc_mml_scmd_printf("no private directory for the log: %s\n", strerror(errno));
    return DC_MML_ERR_OPEN;
  }
  std::string board_dir = g_board != nullptr ? "/tmp/" + dir.substr(dir.rfind('/') + 1) : dir;
  std::string file = board_dir + "/publog.txt";
  int r = dc_log_save_pub_log(file.c_str());
  u32 rc = 0;
  if (r < 0) {
    dc_mml_scmd_printf("the public log window cannot be read (%d)\n", r);
    rc = DC_MML_ERR_OPEN;
  } else if (FILE *f = fopen(host_path(file).c_str(), "r")) {
    char chunk[256];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) dc_mml_scmd_printf("%.*s", static_cast<int>(n), chunk);
    fclose(f);
  }
  unlink(host_path(file).c_str());
  rmdir(dir.c_str());
  return rc;
}

template <class Query>
u32 show(const char *what, Query query) {
  u32 value = 0;
  u32 rc = query(&value);
  if (rc == 0)
    dc_mml_scmd_printf("%-22s %u (0x%X)\n", what, value, value);
  else
    dc_mml_scmd_printf("%-22s failed: 0x%X\n", what, rc);
  return rc;
}

u32 sc_board(const char *) {
  u32 rc = 0;
  rc |= show("board type", [](u32 *v) { return nb_get_hw_board_type(v); });
  rc |= show("PCB version", [](u32 *v) { return nb_get_hw_pcb_ver(v); });
  rc |= show("BOM id", [](u32 *v) { return nb_get_hw_bom_id(v); });
  const char *cause = nb_get_reset_cause_string(0);
  dc_mml_scmd_printf("%-22s %s\n", "last reset cause", cause != nullptr ? cause : "(unreadable)");
  char mem[64];
  dc_mml_scmd_printf("%-22s %s\n", "kernel mem=", dc_cmdline_get_var("mem", mem, sizeof mem) ? mem : "(none)");
  return rc;
}

u32 sc_cpu(const char *) {
  u32 rc = 0;
  rc |= show("CPU type", [](u32 *v) { return nb_get_cpu_type(v); });
  rc |= show("CPU 0 frequency (MHz)", [](u32 *v) { return nb_get_cpu_frequency(0, v); });
  rc |= show("CPU temperature (C)", [](u32 *v) { return nb_get_cpu_tsensor_temperature(0, v); });
  rc |= show("memory in use (%)", [](u32 *v) { return nb_get_ddr_utilization(v); });
  return rc;
}

u32 sc_shcmds(const char *) { return dc_mml_shell_cmd_show(); }

void register_commands() {
  // The shell parser first: it declines anything without "sh:" before
  // touching the output file.
  dc_mml_register_parser(0, dc_mml_shell_parser);
  dc_mml_register_parser(1, dc_mml_scmd_parser);
  struct {
    const char *name;
    dc_mml_scmd_fn fn;
    const char *help;
  } const cmds[] = {
      {"help", sc_help, "list the commands; help:NAME shows the commands starting with NAME"},
      {"version", sc_version, "versions of the library and the loaded driver modules"},
      {"board", sc_board, "board type, PCB version, BOM id, reset cause"},
      {"cpu", sc_cpu, "CPU type, frequency, temperature, memory use"},
      {"loglevel", sc_loglevel, "show the console log level; loglevel:N sets it (1..4)"},
      {"publog", sc_publog, "the black-box public log window"},
      {"shcmds", sc_shcmds, "programs that sh: may run"},
      {"find", dc_mml_scmd_os_find, "find:DIR -name PATTERN"},
      {"cat", dc_mml_scmd_os_cat, "cat:FILE (files of the allow-list only)"},
      {"ping", dc_mml_scmd_os_ping, "ping:A.B.C.D [-c N]"},
      {"du", dc_mml_scmd_os_du, "du:DIR"},
  };
  for (const auto &c : cmds) dc_mml_scmd_register(c.name, c.fn, c.help);
  // Memory and register inspection, the DFX commands and the MTD query.
  (void)bsp::inspect::register_commands();
}

// ---- Input ---------------------------------------------------------------------

#if BSP_HAVE_LIBEDIT
// Tab completes the first word with the registered command names.
char *complete_name(const char *text, int state) {
  static const dc_mml_scmd_entry *e;
  static bool exit_offered;
  if (state == 0) {
    e = g_mml_scmd_head.next;
    exit_offered = false;
  }
  size_t n = strlen(text);
  for (; e != &g_mml_scmd_head; e = e->next) {
    if (strncmp(e->name, text, n) == 0) {
      const char *name = e->name;
      e = e->next;
      return strdup(name);
    }
  }
  if (!exit_offered) {
    exit_offered = true;
    if (strncmp("exit", text, n) == 0) return strdup("exit");
  }
  return nullptr;
}

char **complete(const char *text, int start, int) {
  rl_attempted_completion_over = 1;  // no file names
  if (start != 0) return nullptr;
  return rl_completion_matches(text, complete_name);
}
#endif

class Input {
 public:
  explicit Input(bool interactive) : interactive_(interactive) {
#if BSP_HAVE_LIBEDIT
    if (interactive_) {
      const char *home = getenv("HOME");
      if (home != nullptr) history_ = std::string(home) + "/.bspsh_history";
      using_history();
      rl_attempted_completion_function = complete;
      if (!history_.empty()) read_history(history_.c_str());
    }
#endif
  }
  ~Input() {
#if BSP_HAVE_LIBEDIT
    if (interactive_ && !history_.empty()) write_history(history_.c_str());
#endif
  }
  // Reads one line without its line end; false at the end of input.
  bool line(const char *prompt, std::string *out, bool remember) {
#if BSP_HAVE_LIBEDIT
    if (interactive_) {
      char *l = readline(prompt);
      if (l == nullptr) return false;
      *out = l;
      if (remember && l[0] != '\0') add_history(l);
      free(l);
      return true;
    }
#else
    (void)remember;
#endif
    if (interactive_) {
      fputs(prompt, stdout);
      fflush(stdout);
    }
    out->clear();
    int c;
    while ((c = getchar()) != EOF && c != '\n') out->push_back(static_cast<char>(c));
    return c != EOF || !out->empty();
  }

 private:
  bool interactive_;
  std::string history_;
};

std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// The result of the sub-command in its output ("rc=0x%X=%d"), or 0.
u32 reported_rc(const std::string &text) {
  size_t p = text.rfind("rc=0x");
  if (p == std::string::npos || (p > 0 && text[p - 1] != '\n')) return 0;
  return static_cast<u32>(strtoul(text.c_str() + p + 5, nullptr, 16));
}

// Runs one command line and shows its output; returns its exit status.
int run_line(const std::string &cmd, Input &in, bool interactive) {
  std::string all;
  std::string next = cmd;
  for (;;) {
    char *out = nullptr;
    u32 len = 0;
    u32 rc = dc_mml_cmd(next.c_str(), &out, &len);
    if (rc == DC_MML_NO_OUTPUT) break;
    if (rc != 0) {
      fprintf(stderr, "bspsh: %s: failed (0x%X)\n", cmd.c_str(), rc);
      return kNotRun;
    }
    std::string text(out, len > 0 ? len - 1 : 0);  // the last byte is the terminator
    dc_free(out);
    bool paging = g_mml_process[0] == 1;
    if (!paging && all.empty() && text == "param not support!") {
      fprintf(stderr, "bspsh: %s: unknown command, or a shell command that could not run (try help)\n",
              cmd.c_str());
      return kNotRun;
    }
    if (paging && text.size() >= kPagePromptLen - 1) {
      std::string page = text.substr(0, text.size() - (kPagePromptLen - 1));
      fwrite(page.data(), 1, page.size(), stdout);
      all += page;
      if (interactive && !page.empty() && page.back() != '\n') putchar('\n');
      if (!interactive) {
        next = "";  // piped: the whole output, without the page prompt
        continue;
      }
      std::string reply;
      bool more = in.line("Press 'q' to exit or other to continue ", &reply, false);
      next = more ? reply : "q";
      if (!more) putchar('\n');
      continue;
    }
    // The last byte of an output is given back as the terminator: it is the
    // line end of the last line.
    fwrite(text.data(), 1, text.size(), stdout);
    if (!text.empty()) putchar('\n');
    all += text;
    break;
  }
  fflush(stdout);
  return reported_rc(all) != 0 ? kCommandFailed : kOk;
}

void usage(FILE *to) {
  fprintf(to,
          "usage: bspsh [--sim [--board FILE] [--state DIR]] [-c COMMAND]\n"
          "The operator console of the board: each line is run by the board-support\n"
          "library's operator shell and its output shown page by page.\n\n"
          "  --sim        run on the simulated board (no hardware needed)\n"
          "  --board FILE the simulated board's description (default: the installed one)\n"
          "  --state DIR  keep the simulated board's state in DIR across sessions\n"
          "  -c COMMAND   run one command and exit with its status\n"
          "  -h, --help   this text\n\n"
          "Type help for the commands; q leaves a page; exit or Ctrl-D leaves bspsh.\n"
          "Exit status: 0 success, 1 the command reported a failure, 2 unknown command.\n");
}

}  // namespace

int main(int argc, char **argv) {
  bool use_sim = false;
  const char *one = nullptr;
  std::string board_file, state;
  static const option longopts[] = {{"sim", no_argument, nullptr, 's'},
                                    {"board", required_argument, nullptr, 'b'},
                                    {"state", required_argument, nullptr, 'S'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "hc:", longopts, nullptr)) != -1) {
    switch (c) {
      case 's': use_sim = true; break;
      case 'b': board_file = optarg; break;
      case 'S': state = optarg; break;
      case 'c': one = optarg; break;
      case 'h': usage(stdout); return kOk;
      default: usage(stderr); return kUsage;
    }
  }
  if (optind < argc || (!use_sim && (!board_file.empty() || !state.empty()))) {
    usage(stderr);
    return kUsage;
  }

  SimBoard sim_board;
  if (use_sim) {
    if (!set_up_sim(&sim_board, board_file, state)) return kUsage;
    g_board = sim_board.board.get();
  }
  // Failures and warnings on the console; notices (every command is one) stay in the log.
  dc_log_set_level(2);
  if (use_sim)
    __bsp_log(3, "bspsh: simulated board \"%s\", no hardware is used\n", sim_board.built.name.c_str());
  __bsp_log(3, "bspsh: operator console started\n");
  register_commands();

  bool interactive = one == nullptr && isatty(STDIN_FILENO) != 0;
  Input in(interactive);
  if (one != nullptr) return run_line(one, in, false);

  if (interactive)
    printf("bspsh: operator console%s. Type help for the commands, exit or Ctrl-D to leave.\n",
           use_sim ? " on the simulated board" : "");
  int status = kOk;
  std::string line;
  while (in.line(kPrompt, &line, true)) {
    std::string cmd = trim(line);
    if (cmd.empty()) continue;
    if (cmd == "exit") break;
    status = run_line(cmd, in, interactive);
  }
  if (interactive) putchar('\n');
  return status;
}
