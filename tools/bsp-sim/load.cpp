// The start of the simulated build of the library (libbsp-sim.so.1): when
// the library is loaded it builds the simulated board from the board
// description and makes it the port of this process, before the host
// program's main runs. Only this build contains this file; the board build
// has no way to reach the simulation.
//
// The launcher (bsp-sim) passes its choices in variables that only this
// build reads:
//   BSP_SIM_BOARD  the board description (default: board.json next to
//                  this library)
//   BSP_SIM_STATE  the state directory kept across runs (default: none, a
//                  private root that goes with the process)
//   BSP_SIM_CUT    "power:N" or "reset:N", a rehearsed failure after N
//                  mutating operations of a flash chip
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "bsp/log.h"
#include "sim/board.h"
#include "sim/product/description.h"

namespace {

constexpr int kConfigStatus = 78;  // the board cannot be built

struct Simulation {
  std::unique_ptr<sim::Board> board;
  sim::product::Built built;
  std::string private_root;  // removed at the end when the board keeps nothing
  pid_t owner = 0;
};

// Lives as long as the library is loaded.
std::unique_ptr<Simulation> g_sim;

[[noreturn]] void give_up(const std::string &why) {
  fprintf(stderr, "libbsp-sim: %s\n", why.c_str());
  fflush(stderr);
  _exit(kConfigStatus);
}

std::string library_dir() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&library_dir), &info) == 0 || info.dli_fname == nullptr) return ".";
  char resolved[PATH_MAX];
  if (::realpath(info.dli_fname, resolved) == nullptr) return ".";
  std::string p = resolved;
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

std::string dir_of(const std::string &file) {
  size_t slash = file.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : file.substr(0, slash);
}

bool parse_cut(const char *v, sim::product::Options *o) {
  if (v == nullptr || v[0] == '\0') return true;
  const char *colon = strchr(v, ':');
  if (colon == nullptr) return false;
  std::string kind(v, static_cast<size_t>(colon - v));
  char *end = nullptr;
  unsigned long long n = strtoull(colon + 1, &end, 10);
  if (end == colon + 1 || *end != '\0' || n == 0 || colon[1] == '-') return false;
  if (kind == "power")
    o->cut = sim::product::Cut::Power;
  else if (kind == "reset")
    o->cut = sim::product::Cut::Reset;
  else
    return false;
  o->cut_after = n;
  return true;
}

__attribute__((constructor)) void start_simulated_board() {
  auto s = std::make_unique<Simulation>();
  s->owner = getpid();
  sim::product::Options o;
  const char *board_file = getenv("BSP_SIM_BOARD");
  std::string description = board_file != nullptr && board_file[0] != '\0' ? board_file : library_dir() + "/board.json";
  const char *state = getenv("BSP_SIM_STATE");
  if (state != nullptr && state[0] != '\0') {
    char resolved[PATH_MAX];
    std::string err;
    // Held to the end of the process.
    if (sim::product::lock_state(state, &err) < 0 || !sim::product::prepare_state(state, &err)) give_up(err);
    if (::realpath(state, resolved) == nullptr) give_up(std::string("state directory ") + state + ": " + strerror(errno));
    o.state_dir = resolved;
  }
  if (!parse_cut(getenv("BSP_SIM_CUT"), &o)) give_up("BSP_SIM_CUT: expected power:N or reset:N (N above 0)");
  o.base_dir = dir_of(description);

  std::ifstream f(description, std::ios::binary);
  if (!f) give_up("the board description " + description + " cannot be read");
  std::stringstream text;
  text << f.rdbuf();

  std::string root;
  if (!o.state_dir.empty()) {
    root = o.state_dir + "/root";
  } else {
    char tmpl[] = "/tmp/bsp-sim.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) give_up(std::string("no private root: ") + strerror(errno));
    root = tmpl;
    s->private_root = root;
    for (const char *d : {"/dev", "/proc", "/sys", "/tmp", "/orvane", "/orvane/lib"})
      (void)::mkdir((root + d).c_str(), 0755);
  }
  s->board = std::make_unique<sim::Board>(root);
  std::string err;
  if (!sim::product::build(*s->board, text.str(), o, &s->built, &err)) {
    if (!s->private_root.empty()) sim::product::remove_tree(s->private_root);
    give_up(description + ": " + err);
  }
  g_sim = std::move(s);
  const Simulation *run = g_sim.get();
  // The first line of the log says where it runs; it also attaches the
  // public log window of the description, as the first log call does.
  __bsp_log(BSP_LOG_LEVEL_NOTICE, "libbsp-sim: simulated board \"%s\", no hardware is used (description %s, state %s)\n",
            run->built.name.c_str(), description.c_str(), o.state_dir.empty() ? "not kept" : o.state_dir.c_str());
}

__attribute__((destructor)) void stop_simulated_board() {
  // The library is going (process exit or unload): the port goes back to
  // Linux before the board's nodes are released, and a private root that
  // keeps nothing is removed by the process that made it.
  if (!g_sim) return;
  if (!g_sim->private_root.empty() && g_sim->owner == getpid()) sim::product::remove_tree(g_sim->private_root);
  g_sim.reset();
}

}  // namespace
