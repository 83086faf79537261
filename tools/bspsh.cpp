// bspsh: the operator console of the board. Every line typed is handed to
// the operator shell of libbsp (dc_mml_cmd); its whole output is fetched and
// shown, on a terminal screen by screen ("q" leaves it). On a terminal it has
// its own line editor (every byte typed is kept, none is dropped or
// changed), history appended to ~/.bspsh_history line by line, Tab
// completion of command names, and Ctrl-C (which cancels the line being
// typed, or interrupts the command that runs). With input from a pipe it
// prints only the commands' output and ends with the status of the last
// command.
//
//   bspsh [--sim [--board FILE] [--state DIR]] [--timeout MS] [--allow PROG]... [-c COMMAND] [-h|--help]
//
// --sim runs on the simulated board (its drivers answer with plausible
// values), and every path an operator command names must lie on that board;
// without it bspsh talks to the board's own device nodes.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bsp/bsp.h"
#include "bsp/mml.h"
#include "bsp/version.h"
#include "diag/meminspect/meminspect_internal.h"
#include "diag/mml/mml_internal.h"
#include "sim/board.h"
#include "sim/product/description.h"

namespace {

constexpr char kPrompt[] = "bspsh> ";
constexpr char kPagePrompt[] = "\n\rPress 'q' to exit or other to continue\n\r";
constexpr size_t kPagePromptLen = sizeof kPagePrompt - 1;
constexpr char kScreenPrompt[] = "Press 'q' to exit or other to continue";

// Exit statuses.
constexpr int kOk = 0;
constexpr int kCommandFailed = 1;  // the command was refused, or ran and failed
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

// The board's directories on the simulated board, for messages.
constexpr char kBoardDirs[] = "/dev, /proc, /sys, /tmp and /orvane";

u32 sc_help(const char *args) {
  if (args == nullptr || args[0] == '\0' || strcmp(args, ":") == 0) {
    dc_mml_scmd_printf("Commands (name or name:arguments; help NAME for one):\n");
    for (const dc_mml_scmd_entry *e = g_mml_scmd_head.next; e != &g_mml_scmd_head; e = e->next)
      dc_mml_scmd_printf("  %-10s %s\n", e->name, e->help != nullptr ? e->help : "");
    dc_mml_scmd_printf("  %-10s %s\n", "sh:CMD", "run a white-listed program (see shcmds), e.g. sh:ps -ef");
    dc_mml_scmd_printf("  %-10s %s\n", "exit", "leave bspsh (or Ctrl-D); Ctrl-C cancels a line or interrupts a command");
    return 0;
  }
  if (dc_regex_verify(args, "^:[a-zA-Z0-9_-]\\+$") != 0) {
    dc_mml_scmd_printf("help: a command name has only letters, digits, '_' and '-'\n");
    return DC_MML_ERR_HELP_ARG;
  }
  const char *name = args + 1;
  if (strcmp(name, "sh") == 0) {
    dc_mml_scmd_printf("sh:CMD     run a white-listed program with the options it allows, e.g. sh:ps -ef\n");
    dc_mml_scmd_printf("           programs (shcmds):");
    for (const char *p : g_shell_cmd_list)
      if (p != nullptr) dc_mml_scmd_printf(" %s", p);
    dc_mml_scmd_printf("\n");
    return 0;
  }
  size_t n = strlen(name);
  int shown = 0;
  for (const dc_mml_scmd_entry *e = g_mml_scmd_head.next; e != &g_mml_scmd_head; e = e->next) {
    if (strcmp(e->name, name) == 0) {
      dc_mml_scmd_printf("%s: %s\n", e->name, e->help != nullptr ? e->help : "(no help)");
      return 0;
    }
  }
  for (const dc_mml_scmd_entry *e = g_mml_scmd_head.next; e != &g_mml_scmd_head; e = e->next) {
    if (strncmp(e->name, name, n) != 0) continue;
    dc_mml_scmd_printf("  %-10s %s\n", e->name, e->help != nullptr ? e->help : "");
    shown++;
  }
  if (shown > 0) return 0;
  dc_mml_scmd_printf("no command %s (help lists them)\n", name);
  return DC_MML_ERR_PARAM;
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
    unsigned long v = strtoul(args + 1, &end, 10);
    if (end == args + 1 || *end != '\0' || v < 1 || v > 4) {
      dc_mml_scmd_printf("usage: loglevel, or loglevel:N with N from 1 (failures only) to 4 (everything)\n");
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

// Extra programs sh: may run (--allow), kept for the life of the process.
std::vector<std::string> g_allowed;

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
      {"help", sc_help, "list the commands; help NAME (or help:NAME) shows one"},
      {"version", sc_version, "versions of the library and the loaded driver modules"},
      {"board", sc_board, "board type, PCB version, BOM id, reset cause"},
      {"cpu", sc_cpu, "CPU type, frequency, temperature, memory use"},
      {"loglevel", sc_loglevel,
       "show the console log level; loglevel:N sets it: 1 failures, 2 also warnings, 3 also notices, 4 also details"},
      {"publog", sc_publog, "the black-box public log window"},
      {"shcmds", sc_shcmds, "programs that sh: may run"},
      {"find", dc_mml_scmd_os_find, "find:DIR -name PATTERN"},
      {"cat", dc_mml_scmd_os_cat, "cat:FILE (files of the allow-list only)"},
      {"ping", dc_mml_scmd_os_ping, "ping:A.B.C.D [-c N]"},
      {"du", dc_mml_scmd_os_du, "du:DIR"},
  };
  for (const auto &c : cmds) dc_mml_scmd_register(c.name, c.fn, c.help);
  std::vector<const char *> names;
  for (const std::string &a : g_allowed) names.push_back(a.c_str());
  if (!names.empty()) dc_mml_shell_register_cmd(names.data(), static_cast<i32>(names.size()));
  // Memory and register inspection, the DFX commands and the MTD query.
  (void)bsp::inspect::register_commands();
}

// ---- Paths on the simulated board ------------------------------------------------

// A path an operator command names, as an absolute board path (a relative one
// is taken from the board's root); false with a message when it leaves the
// board.
bool board_path(const std::string &path, std::string *norm, std::string *err) {
  std::string abs = !path.empty() && path[0] == '/' ? path : "/" + path;
  char buf[PATH_MAX];
  if (!bsp::mml::normalise_path(abs.c_str(), buf, sizeof buf)) {
    *err = path + ": path too long";
    return false;
  }
  *norm = buf;
  if (*norm == "/" || !g_board->redirected(buf)) {
    *err = path + " is not on the simulated board (its directories are " + kBoardDirs + ")";
    return false;
  }
  return true;
}

bool path_taking(const std::string &program) { return program == "stat" || program == "df"; }

// Checks every path the command names against the simulated board and
// names it there by its normalised absolute path. False with a message when
// one leaves the board.
bool confine(std::string *line, std::string *err) {
  size_t colon = line->find(':');
  if (colon == std::string::npos) return true;
  std::string name = line->substr(0, colon), arg = line->substr(colon + 1), norm;
  if (name == "find" || name == "du") {
    size_t k = name == "find" ? arg.find(" -name ") : std::string::npos;
    std::string p = arg.substr(0, k);
    if (p.empty()) return true;
    if (!board_path(p, &norm, err)) return false;
    *line = name + ":" + norm + (k == std::string::npos ? "" : arg.substr(k));
  } else if (name == "cat") {
    if (!arg.empty() && !board_path(arg, &norm, err)) return false;  // the name itself is checked by cat
  } else if (name == "sh") {
    std::vector<std::string> words;
    for (size_t b = 0;;) {
      size_t e = arg.find(' ', b);
      words.push_back(arg.substr(b, e == std::string::npos ? std::string::npos : e - b));
      if (e == std::string::npos) break;
      b = e + 1;
    }
    std::string out = words[0];
    for (size_t i = 1; i < words.size(); i++) {
      std::string &w = words[i];
      bool path = !w.empty() && w[0] != '-' &&
                  (path_taking(words[0]) || w.find('/') != std::string::npos || w == "." || w == "..");
      if (path) {
        if (!board_path(w, &norm, err)) return false;
        w = norm;
      }
      out += " " + w;
    }
    *line = "sh:" + out;
  }
  return true;
}

// Host paths of the simulated board in an output, shown as board paths.
void show_board_paths(std::string *text) {
  if (g_board == nullptr) return;
  const std::string &root = g_board->root();
  for (size_t p = text->find(root); p != std::string::npos; p = text->find(root, p + 1)) {
    bool slash = p + root.size() < text->size() && (*text)[p + root.size()] == '/';
    text->replace(p, root.size() + (slash ? 1 : 0), "/");
  }
}

// ---- Running a command ---------------------------------------------------------

struct Outcome {
  std::string text;  // the output, without its result line
  std::string note;  // for standard error: why the status is not 0
  int status = kOk;
};

const char *result_text(u32 rc) {
  switch (rc) {
    case DC_MML_ERR_PARAM: return "refused: invalid argument, or no such name";
    case DC_MML_ERR_NOT_MINE: return "not a command of this parser";
    case DC_MML_ERR_NO_HANDLER: return "the command has no handler";
    case DC_MML_ERR_NOMEM: return "out of memory";
    case DC_MML_ERR_OPEN: return "an output file cannot be opened";
    case DC_MML_ERR_HELP_ARG: return "the help argument has a bad form";
    case DC_MML_ERR_SPAWN: return "the program could not be started";
    case DC_MML_ERR_WAIT: return "waiting for the program failed";
    case DC_MML_ERR_TIMEOUT: return "ended: it ran longer than its time bound";
    case DC_MML_ERR_INTERRUPTED: return "ended: interrupted";
    case DC_MML_ERR_HOOK: return "a command hook failed";
    case 126: return "the program name was refused";
    case 127: return "the program could not be run";
    default: return rc < 126 ? "the program failed (its exit status)" : "failed";
  }
}

// Takes the result line ("rc=0x%X=%d") out of an output; false when none.
bool take_result(std::string *text, u32 *rc) {
  for (size_t p = text->rfind("rc=0x"); p != std::string::npos; p = p == 0 ? std::string::npos : text->rfind("rc=0x", p - 1)) {
    if (p > 0 && (*text)[p - 1] != '\n') continue;
    size_t e = text->find('\n', p);
    std::string line = text->substr(p, e == std::string::npos ? std::string::npos : e - p);
    char *end = nullptr;
    unsigned long v = strtoul(line.c_str() + 5, &end, 16);
    if (end == line.c_str() + 5 || *end != '=') continue;
    *rc = static_cast<u32>(v);
    text->erase(p, e == std::string::npos ? std::string::npos : e - p + 1);
    return true;
  }
  return false;
}

bool shell_refusal(const std::string &text) {
  return text == "Cannot use '>'\n" || text == "Invalid command format!\n" || text == "not support this cmd\n";
}

// Runs one command through the shell and fetches its whole output.
Outcome run_command(const std::string &line) {
  Outcome o;
  std::string cmd = line;
  // "help NAME" is help:NAME.
  if (cmd.rfind("help ", 0) == 0) {
    size_t b = cmd.find_first_not_of(' ', 5);
    cmd = "help:" + (b == std::string::npos ? std::string() : cmd.substr(b));
  }
  std::string err;
  if (g_board != nullptr && !confine(&cmd, &err)) {
    o.note = err;
    o.status = kCommandFailed;
    return o;
  }
  std::string next = cmd;
  for (;;) {
    char *out = nullptr;
    u32 len = 0;
    u32 rc = dc_mml_cmd(next.c_str(), &out, &len);
    if (rc == DC_MML_NO_OUTPUT) break;
    if (rc != 0) {
      char buf[96];
      snprintf(buf, sizeof buf, "failed (0x%X): %s", rc, result_text(rc));
      o.note = buf;
      o.status = kNotRun;
      return o;
    }
    std::string text(out, len > 0 ? len - 1 : 0);  // the last byte is the terminator
    dc_free(out);
    bool paging = g_mml_process[0] == 1;
    if (paging && text.size() >= kPagePromptLen - 1) {
      o.text += text.substr(0, text.size() - (kPagePromptLen - 1));
      next = "";  // the next page
      continue;
    }
    if (!paging && o.text.empty() && text == "param not support!") {
      o.note = "unknown command (help lists them)";
      o.status = kNotRun;
      return o;
    }
    if (!paging && o.text.empty() && text.rfind("MML busy", 0) == 0) {
      o.note = text;
      o.status = kNotRun;
      return o;
    }
    // The last byte of an output is handed back as the terminator: it is
    // the line end of the last line.
    o.text += text;
    if (!text.empty()) o.text += '\n';
    break;
  }
  show_board_paths(&o.text);
  u32 rc = 0;
  if (shell_refusal(o.text)) {
    o.status = kCommandFailed;
    o.note = "refused";
  } else if (take_result(&o.text, &rc) && rc != 0) {
    char buf[128];
    snprintf(buf, sizeof buf, "result 0x%X (%u): %s", rc, rc, result_text(rc));
    o.note = buf;
    o.status = kCommandFailed;
  }
  return o;
}

void report(const std::string &line, const Outcome &o) {
  if (!o.note.empty()) fprintf(stderr, "bspsh: %s: %s\n", line.c_str(), o.note.c_str());
}

// ---- The terminal ---------------------------------------------------------------

// The terminal in the console's own mode: bytes one by one, no echo, and no
// signals from the keyboard (Ctrl-C is read as a byte: it cancels the line
// or interrupts the command, and never ends bspsh).
struct termios g_saved_tty;
bool g_tty_raw = false;

void tty_restore() {
  if (g_tty_raw) tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_tty);
  g_tty_raw = false;
}

void on_fatal_signal(int sig) {
  if (g_tty_raw) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_tty);
  _exit(128 + sig);
}

bool tty_raw() {
  if (tcgetattr(STDIN_FILENO, &g_saved_tty) != 0) return false;
  struct termios t = g_saved_tty;
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | ISTRIP | BRKINT);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &t) != 0) return false;
  g_tty_raw = true;
  struct sigaction sa {};
  sa.sa_handler = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGHUP, SIGTERM}) sigaction(s, &sa, nullptr);
  atexit(tty_restore);
  return true;
}

void screen_size(int *rows, int *cols) {
  struct winsize ws {};
  *rows = 24;
  *cols = 80;
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 1 && ws.ws_col > 0) {
    *rows = ws.ws_row;
    *cols = ws.ws_col;
  }
}

void out(const std::string &s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = write(STDOUT_FILENO, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Reads one byte; -1 at the end of input (or a hang-up).
int read_byte() {
  unsigned char c;
  for (;;) {
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    return -1;
  }
}

// Columns a text takes: one per character (UTF-8 continuation bytes take
// none; a byte that is not UTF-8 is shown as one replacement character).
size_t columns(const std::string &s, size_t from = 0, size_t to = std::string::npos) {
  size_t n = 0;
  if (to > s.size()) to = s.size();
  for (size_t i = from; i < to; i++)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) n++;
  return n;
}

// Shows a command's output screen by screen, breaking at line ends.
void page(const std::string &text) {
  int rows, cols;
  screen_size(&rows, &cols);
  size_t used = 0, pos = 0;
  while (pos < text.size()) {
    size_t e = text.find('\n', pos);
    size_t end = e == std::string::npos ? text.size() : e + 1;
    size_t width = columns(text, pos, e == std::string::npos ? text.size() : e);
    size_t need = width == 0 ? 1 : (width + static_cast<size_t>(cols) - 1) / static_cast<size_t>(cols);
    if (used > 0 && used + need > static_cast<size_t>(rows - 1)) {
      out(kScreenPrompt);
      int c = read_byte();
      out("\r\x1b[K");
      if (c < 0 || c == 'q' || c == 'Q' || c == 3) return;
      screen_size(&rows, &cols);
      used = 0;
    }
    out(text.substr(pos, end - pos));
    used += need;
    pos = end;
  }
  if (!text.empty() && text.back() != '\n') out("\n");
}

// Runs a command with the keyboard watched: Ctrl-C interrupts it.
Outcome run_watched(const std::string &line) {
  int done[2];
  if (pipe(done) != 0) return run_command(line);
  Outcome o;
  std::thread worker([&] {
    o = run_command(line);
    (void)!write(done[1], "x", 1);
  });
  bool gone = false;       // the terminal is gone
  bool interrupt = false;  // asked for, not yet taken by a running command
  for (;;) {
    // An interrupt asked for before the command has begun is given again
    // until it is taken.
    if (interrupt && dc_mml_cmd_interrupt() == 0) interrupt = false;
    struct pollfd p[2] = {{done[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    int n = poll(p, gone ? 1 : 2, interrupt ? 20 : -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (p[0].revents & POLLIN)) break;
    if (n > 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      int c = read_byte();
      if (c == 3 || c < 0) {
        // Ctrl-C, or the terminal is gone: the command ends.
        if (c == 3) out("^C\r\n");
        interrupt = true;
        if (c < 0) gone = true;
      }
    }
  }
  worker.join();
  close(done[0]);
  close(done[1]);
  return o;
}

// ---- History ----------------------------------------------------------------------

// Lines entered, read from the history file at the start; each new line is
// appended to the file as it is entered, so nothing is lost when the session
// ends abruptly, and the file is never rewritten.
class History {
 public:
  explicit History(std::string path) : path_(std::move(path)) {
    if (path_.empty()) return;
    std::ifstream f(path_, std::ios::binary);
    std::string l;
    while (std::getline(f, l)) {
      if (l.empty()) continue;
      lines_.push_back(l);
      if (lines_.size() > 2 * kKeep) lines_.erase(lines_.begin(), lines_.begin() + kKeep);
    }
  }
  void add(const std::string &line) {
    if (line.empty()) return;
    if (lines_.empty() || lines_.back() != line) lines_.push_back(line);
    if (path_.empty()) return;
    int fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    std::string rec = line + "\n";
    (void)!write(fd, rec.data(), rec.size());
    close(fd);
  }
  const std::vector<std::string> &lines() const { return lines_; }

 private:
  static constexpr size_t kKeep = 1000;
  std::string path_;
  std::vector<std::string> lines_;
};

// ---- Line editor --------------------------------------------------------------------

// Completions of the first word: command names complete to "name:" (the
// form a command takes), "sh:" to the white-listed programs.
std::vector<std::string> completions(const std::string &word) {
  std::vector<std::string> c;
  auto offer = [&](const std::string &s) {
    if (s.compare(0, word.size(), word) == 0) c.push_back(s);
  };
  if (word.rfind("sh:", 0) == 0) {
    for (const char *p : g_shell_cmd_list)
      if (p != nullptr) offer(std::string("sh:") + p + " ");
    return c;
  }
  for (const dc_mml_scmd_entry *e = g_mml_scmd_head.next; e != &g_mml_scmd_head; e = e->next)
    offer(std::string(e->name) + ":");
  offer("sh:");
  offer("exit");
  return c;
}

enum class Read { Line, Cancelled, End };

class Editor {
 public:
  explicit Editor(History &h) : hist_(h) {}

  Read line(std::string *result) {
    buf_.clear();
    pos_ = 0;
    size_t hi = hist_.lines().size();
    std::string edited;
    redraw();
    for (;;) {
      int c = read_byte();
      if (c < 0) {
        out("\r\n");
        return Read::End;
      }
      switch (c) {
        case '\r':
        case '\n':
          out("\r\n");
          *result = buf_;
          return Read::Line;
        case 3:  // Ctrl-C: the line is dropped
          out("^C\r\n");
          return Read::Cancelled;
        case 4:  // Ctrl-D: the end on an empty line, else delete
          if (buf_.empty()) {
            out("\r\n");
            return Read::End;
          }
          erase_at(pos_);
          break;
        case 1: pos_ = 0; break;
        case 5: pos_ = buf_.size(); break;
        case 2: pos_ = prev(pos_); break;
        case 6: pos_ = next(pos_); break;
        case 11: buf_.erase(pos_); break;
        case 21:
          buf_.erase(0, pos_);
          pos_ = 0;
          break;
        case 23: {
          size_t b = pos_;
          while (b > 0 && buf_[b - 1] == ' ') b--;
          while (b > 0 && buf_[b - 1] != ' ') b--;
          buf_.erase(b, pos_ - b);
          pos_ = b;
          break;
        }
        case 12: out("\x1b[H\x1b[2J"); break;
        case 127:
        case 8:
          if (pos_ > 0) {
            size_t p = prev(pos_);
            buf_.erase(p, pos_ - p);
            pos_ = p;
          }
          break;
        case '\t': complete(); break;
        case 27: {
          int k = escape();
          if (k == 'A' || k == 'B') {
            const auto &h = hist_.lines();
            if (hi == h.size()) edited = buf_;
            if (k == 'A' && hi > 0) hi--;
            else if (k == 'B' && hi < h.size()) hi++;
            buf_ = hi < h.size() ? h[hi] : edited;
            pos_ = buf_.size();
          } else if (k == 'C') {
            pos_ = next(pos_);
          } else if (k == 'D') {
            pos_ = prev(pos_);
          } else if (k == 'H') {
            pos_ = 0;
          } else if (k == 'F') {
            pos_ = buf_.size();
          } else if (k == '3') {
            erase_at(pos_);
          }
          break;
        }
        default:
          // Every other byte is kept as typed, also one that is not UTF-8.
          if (c >= 32) {
            buf_.insert(pos_, 1, static_cast<char>(c));
            pos_++;
          }
          break;
      }
      redraw();
    }
  }

 private:
  size_t prev(size_t p) const {
    if (p == 0) return 0;
    p--;
    while (p > 0 && (static_cast<unsigned char>(buf_[p]) & 0xC0) == 0x80) p--;
    return p;
  }
  size_t next(size_t p) const {
    if (p >= buf_.size()) return buf_.size();
    p++;
    while (p < buf_.size() && (static_cast<unsigned char>(buf_[p]) & 0xC0) == 0x80) p++;
    return p;
  }
  void erase_at(size_t p) {
    if (p < buf_.size()) buf_.erase(p, next(p) - p);
  }
  // The final byte of an escape sequence (ESC [ X, ESC O X, ESC [ 3 ~ as '3').
  int escape() {
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) return 0;
    int a = read_byte();
    if (a != '[' && a != 'O') return 0;
    int k = read_byte();
    if (k >= '0' && k <= '9') {
      int f;
      while ((f = read_byte()) >= 0 && f != '~' && !(f >= 0x40 && f <= 0x7E)) {
      }
      return k == '1' || k == '7' ? 'H' : k == '4' || k == '8' ? 'F' : k;
    }
    return k;
  }
  void complete() {
    if (buf_.find(' ') < pos_ && buf_.rfind("sh:", 0) != 0) return;
    std::string word = buf_.substr(0, pos_);
    std::vector<std::string> c = completions(word);
    if (c.empty()) return;
    std::string common = c[0];
    for (const std::string &s : c) {
      size_t i = 0;
      while (i < common.size() && i < s.size() && common[i] == s[i]) i++;
      common.resize(i);
    }
    if (common.size() > word.size()) {
      buf_.replace(0, pos_, common);
      pos_ = common.size();
      return;
    }
    if (c.size() > 1) {
      std::string list = "\r\n";
      for (const std::string &s : c) list += s + "  ";
      out(list + "\r\n");
    }
  }
  void redraw() {
    std::string s = "\r" + std::string(kPrompt) + buf_ + "\x1b[K";
    size_t back = columns(buf_, pos_);
    if (back > 0) s += "\x1b[" + std::to_string(back) + "D";
    out(s);
  }

  History &hist_;
  std::string buf_;
  size_t pos_ = 0;
};

// ---- Plain input ---------------------------------------------------------------------

// Reads one line from a pipe or file, without its line end; false at the end.
bool plain_line(std::string *out) {
  out->clear();
  int c;
  while ((c = getchar()) != EOF && c != '\n') out->push_back(static_cast<char>(c));
  return c != EOF || !out->empty();
}

std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

void usage(FILE *to) {
  fprintf(to,
          "usage: bspsh [--sim [--board FILE] [--state DIR]] [--timeout MS] [--allow PROG]... [-c COMMAND]\n"
          "The operator console of the board: each line is run by the board-support\n"
          "library's operator shell and its output shown, on a terminal screen by screen.\n\n"
          "  --sim         run on the simulated board (no hardware needed); commands reach\n"
          "                only the board's own paths (/dev, /proc, /sys, /tmp, /orvane)\n"
          "  --board FILE  the simulated board's description (default: the installed one)\n"
          "  --state DIR   keep the simulated board's state in DIR across sessions\n"
          "  --timeout MS  time bound of a command's program (default 60000, 100..86400000)\n"
          "  --allow PROG  sh: may also run PROG (plain words, no options)\n"
          "  -c COMMAND    run one command and exit with its status\n"
          "  -h, --help    this text\n\n"
          "Type help for the commands, help NAME for one; q leaves a screen of output;\n"
          "Ctrl-C cancels the line or interrupts the command; exit or Ctrl-D leaves bspsh.\n"
          "Exit status (of the last command): 0 it ran and succeeded, 1 it was refused or\n"
          "failed, 2 unknown command or the shell could not run it, 64 bad usage.\n");
}

bool plain_name(const char *s) {
  if (s[0] == '\0' || strlen(s) > 31) return false;
  for (const char *p = s; *p != '\0'; p++)
    if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9'))) return false;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  bool use_sim = false;
  const char *one = nullptr;
  std::string board_file, state;
  long timeout_ms = -1;
  static const option longopts[] = {{"sim", no_argument, nullptr, 's'},
                                    {"board", required_argument, nullptr, 'b'},
                                    {"state", required_argument, nullptr, 'S'},
                                    {"timeout", required_argument, nullptr, 't'},
                                    {"allow", required_argument, nullptr, 'a'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "hc:", longopts, nullptr)) != -1) {
    switch (c) {
      case 's': use_sim = true; break;
      case 'b': board_file = optarg; break;
      case 'S': state = optarg; break;
      case 'c': one = optarg; break;
      case 't': {
        char *end = nullptr;
        timeout_ms = strtol(optarg, &end, 10);
        if (end == optarg || *end != '\0' || timeout_ms < static_cast<long>(DC_MML_TIMEOUT_MIN_MS) ||
            timeout_ms > static_cast<long>(DC_MML_TIMEOUT_MAX_MS)) {
          fprintf(stderr, "bspsh: --timeout takes milliseconds from %u to %u\n", DC_MML_TIMEOUT_MIN_MS,
                  DC_MML_TIMEOUT_MAX_MS);
          return kUsage;
        }
        break;
      }
      case 'a':
        if (!plain_name(optarg)) {
          fprintf(stderr, "bspsh: --allow takes a program name (letters and digits)\n");
          return kUsage;
        }
        g_allowed.push_back(optarg);
        break;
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
    // Relative names the programs see start at the board's root.
    if (chdir(g_board->root().c_str()) != 0) {
      fprintf(stderr, "bspsh: %s: %s\n", g_board->root().c_str(), strerror(errno));
      return kUsage;
    }
  }
  // Failures and warnings on the console; notices (every command is one) stay in the log.
  dc_log_set_level(2);
  if (use_sim)
    __bsp_log(3, "bspsh: simulated board \"%s\", no hardware is used\n", sim_board.built.name.c_str());
  __bsp_log(3, "bspsh: operator console started\n");
  if (timeout_ms > 0) dc_mml_config_cmd_timeout(static_cast<u32>(timeout_ms));
  register_commands();

  if (one != nullptr) {
    std::string cmd = trim(one);
    Outcome o = run_command(cmd);
    fwrite(o.text.data(), 1, o.text.size(), stdout);
    fflush(stdout);
    report(cmd, o);
    return o.status;
  }

  int status = kOk;
  bool interactive = isatty(STDIN_FILENO) != 0 && isatty(STDOUT_FILENO) != 0 && tty_raw();
  if (!interactive) {
    std::string line;
    while (plain_line(&line)) {
      std::string cmd = trim(line);
      if (cmd.empty()) continue;
      if (cmd == "exit") break;
      Outcome o = run_command(cmd);
      fwrite(o.text.data(), 1, o.text.size(), stdout);
      fflush(stdout);
      report(cmd, o);
      status = o.status;
    }
    return status;
  }

  const char *home = getenv("HOME");
  History history(home != nullptr && home[0] != '\0' ? std::string(home) + "/.bspsh_history" : "");
  Editor editor(history);
  out(std::string("bspsh: operator console") + (use_sim ? " on the simulated board" : "") +
      ". Type help for the commands, exit or Ctrl-D to leave.\r\n");
  for (;;) {
    std::string line;
    Read r = editor.line(&line);
    if (r == Read::End) break;
    if (r == Read::Cancelled) continue;
    history.add(line);
    std::string cmd = trim(line);
    if (cmd.empty()) continue;
    if (cmd == "exit") break;
    Outcome o = run_watched(cmd);
    page(o.text);
    if (!o.note.empty()) {
      fflush(stdout);
      std::string msg = "bspsh: " + o.note + "\r\n";
      (void)!write(STDERR_FILENO, msg.data(), msg.size());
    }
    status = o.status;
  }
  tty_restore();
  return status;
}
