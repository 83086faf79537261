// bsp-sim: runs a host program, unchanged, on the simulated board.
//
//   bsp-sim [--board FILE] [--state DIR] [--reset]
//           [--power-cut-after N | --reset-after N] -- PROGRAM [ARGS...]
//
// The program is started with the simulated build of libbsp first on its
// library path, so a program linked against libbsp.so.1 runs on the board
// that FILE describes (default: the description installed with the
// simulated library). With --state the board keeps what survives a reboot
// in DIR (files, flash images, reserved memory), so the next run over the
// same DIR is the next boot; without it the board lives only as long as the
// program. --reset starts DIR over as a new board. --power-cut-after N cuts
// the power at the Nth mutating operation of a flash chip (that operation is
// torn, the program ends, reserved memory is lost); --reset-after N resets
// the board after the Nth (it completes, the program ends, reserved memory
// stays).
//
// Exit status: the program's (128 + signal when a signal ended it), 75 after
// a power cut, 76 after a reset, 64 for a usage error, 71 when the program
// cannot be started.
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <getopt.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#ifndef BSP_SIM_LIB_REL
#define BSP_SIM_LIB_REL "../lib/bsp-sim"
#endif

namespace {

constexpr int kUsage = 64;
constexpr int kCannotRun = 71;
constexpr int kPowerCutStatus = 75;  // as the simulated library ends the program
constexpr int kResetStatus = 76;

void usage(FILE *to) {
  fprintf(to,
          "usage: bsp-sim [--board FILE] [--state DIR] [--reset] [--power-cut-after N | --reset-after N]"
          " -- PROGRAM [ARGS...]\n"
          "  --board FILE          the board description (default: the one installed with the library)\n"
          "  --state DIR           keep the board's state in DIR across runs (default: nothing kept)\n"
          "  --reset               start DIR over as a new board\n"
          "  --power-cut-after N   cut the power at the Nth mutating flash operation (torn; reserved memory lost)\n"
          "  --reset-after N       reset the board after the Nth mutating flash operation (reserved memory kept)\n"
          "  --lib DIR             the directory of the simulated library (default: next to this program)\n");
}

std::string self_dir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, static_cast<size_t>(n));
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

bool absolute(const std::string &p, std::string *out) {
  char resolved[PATH_MAX];
  if (::realpath(p.c_str(), resolved) == nullptr) return false;
  *out = resolved;
  return true;
}

int rm_entry(const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); }

void remove_tree(const std::string &p) {
  struct stat st;
  if (lstat(p.c_str(), &st) == 0) nftw(p.c_str(), rm_entry, 32, FTW_DEPTH | FTW_PHYS);
}

bool positive(const char *s, unsigned long long *out) {
  char *end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(s, &end, 10);
  if (s[0] == '-' || end == s || *end != '\0' || errno != 0 || v == 0) return false;
  *out = v;
  return true;
}

// Reserved memory does not survive a power cut: every kept window reads 0
// at the next start.
void lose_reserved_memory(const std::string &state) {
  const std::string ram = state + "/ram";
  remove_tree(ram);
  (void)mkdir(ram.c_str(), 0700);
}

}  // namespace

int main(int argc, char **argv) {
  std::string board, state, lib, cut;
  bool reset = false;
  enum { kBoard = 1, kState, kReset, kPowerCut, kResetAfter, kLib, kHelp };
  static const option longopts[] = {{"board", required_argument, nullptr, kBoard},
                                    {"state", required_argument, nullptr, kState},
                                    {"reset", no_argument, nullptr, kReset},
                                    {"power-cut-after", required_argument, nullptr, kPowerCut},
                                    {"reset-after", required_argument, nullptr, kResetAfter},
                                    {"lib", required_argument, nullptr, kLib},
                                    {"help", no_argument, nullptr, kHelp},
                                    {nullptr, 0, nullptr, 0}};
  int c;
  unsigned long long n = 0;
  while ((c = getopt_long(argc, argv, "+h", longopts, nullptr)) != -1) {
    switch (c) {
      case kBoard: board = optarg; break;
      case kState: state = optarg; break;
      case kReset: reset = true; break;
      case kLib: lib = optarg; break;
      case kPowerCut:
      case kResetAfter:
        if (!cut.empty() || !positive(optarg, &n)) {
          fprintf(stderr, "bsp-sim: one --power-cut-after or --reset-after, with a count above 0\n");
          return kUsage;
        }
        cut = std::string(c == kPowerCut ? "power:" : "reset:") + std::to_string(n);
        break;
      case 'h':
      case kHelp: usage(stdout); return 0;
      default: usage(stderr); return kUsage;
    }
  }
  if (optind >= argc) {
    usage(stderr);
    return kUsage;
  }
  if (reset && state.empty()) {
    fprintf(stderr, "bsp-sim: --reset needs --state DIR\n");
    return kUsage;
  }
  if (lib.empty()) lib = self_dir() + "/" + BSP_SIM_LIB_REL;
  std::string lib_abs;
  if (!absolute(lib, &lib_abs) || access((lib_abs + "/libbsp.so.1").c_str(), R_OK) != 0) {
    fprintf(stderr, "bsp-sim: the simulated library is not in %s\n", lib.c_str());
    return kCannotRun;
  }
  std::string board_abs;
  if (!board.empty() && !absolute(board, &board_abs)) {
    fprintf(stderr, "bsp-sim: the board description %s: %s\n", board.c_str(), strerror(errno));
    return kUsage;
  }
  bool own_state = state.empty();
  if (own_state) {
    char tmpl[] = "/tmp/bsp-sim-state.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      fprintf(stderr, "bsp-sim: no state directory: %s\n", strerror(errno));
      return kCannotRun;
    }
    state = tmpl;
  } else {
    if (mkdir(state.c_str(), 0700) != 0 && errno != EEXIST) {
      fprintf(stderr, "bsp-sim: state directory %s: %s\n", state.c_str(), strerror(errno));
      return kUsage;
    }
    if (reset) {
      // Not under a board that is running over DIR.
      int lock = open((state + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0) {
        fprintf(stderr, "bsp-sim: state directory %s is in use by another run of the simulated board\n",
                state.c_str());
        if (lock >= 0) close(lock);
        return kUsage;
      }
      for (const char *sub : {"/root", "/flash", "/ram"}) remove_tree(state + sub);
      close(lock);
    }
  }
  std::string state_abs;
  if (!absolute(state, &state_abs)) {
    fprintf(stderr, "bsp-sim: state directory %s: %s\n", state.c_str(), strerror(errno));
    return kUsage;
  }

  // The simulated library first, before anything the caller had.
  const char *old = getenv("LD_LIBRARY_PATH");
  std::string path = lib_abs;
  if (old != nullptr && old[0] != '\0') {
    path += ':';
    path += old;
  }
  setenv("LD_LIBRARY_PATH", path.c_str(), 1);
  if (!board_abs.empty()) setenv("BSP_SIM_BOARD", board_abs.c_str(), 1); else unsetenv("BSP_SIM_BOARD");
  setenv("BSP_SIM_STATE", state_abs.c_str(), 1);
  if (!cut.empty()) setenv("BSP_SIM_CUT", cut.c_str(), 1); else unsetenv("BSP_SIM_CUT");

  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) {
    fprintf(stderr, "bsp-sim: fork: %s\n", strerror(errno));
    return kCannotRun;
  }
  if (pid == 0) {
    execvp(argv[optind], argv + optind);
    fprintf(stderr, "bsp-sim: %s: %s\n", argv[optind], strerror(errno));
    _exit(kCannotRun);
  }
  // The program owns the terminal's signals; the launcher only waits.
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  int status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  if (!cut.empty() && status == kPowerCutStatus && cut.rfind("power:", 0) == 0) {
    fprintf(stderr, "bsp-sim: power cut at flash operation %llu; reserved memory is lost\n", n);
    if (!own_state) lose_reserved_memory(state_abs);
  } else if (!cut.empty() && status == kResetStatus && cut.rfind("reset:", 0) == 0) {
    fprintf(stderr, "bsp-sim: board reset after flash operation %llu\n", n);
  }
  if (own_state) remove_tree(state_abs);
  return status;
}
