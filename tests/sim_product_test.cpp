// The simulated board as a product: a plain C program linked against the
// board library runs unchanged through bsp-sim on the board a description
// file gives, its log window and flash survive the next run over the same
// state directory, power cuts and resets behave as on a board, and the board
// library itself has no way into the simulation.
#include <elf.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char **environ;

namespace {

std::string read_all(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Result {
  int status = -1;
  std::string out, err;
};

// A scratch directory removed at the end.
class Scratch {
 public:
  Scratch() {
    char t[] = "/tmp/sim_product_test.XXXXXX";
    if (mkdtemp(t) != nullptr) dir_ = t;
  }
  ~Scratch() {
    if (!dir_.empty()) {
      std::string cmd = "rm -rf '" + dir_ + "'";
      (void)system(cmd.c_str());
    }
  }
  const std::string &dir() const { return dir_; }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// Runs argv with its output in files of scratch; the program's status.
Result run(const Scratch &s, std::vector<std::string> argv) {
  Result r;
  const std::string out = s.path("out"), err = s.path("err");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char *> args;
  for (auto &a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  int st = 0;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) == 0 && waitpid(pid, &st, 0) == pid)
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  posix_spawn_file_actions_destroy(&fa);
  r.out = read_all(out);
  r.err = read_all(err);
  return r;
}

// The launcher's arguments and then the example program (both run by the
// emulator when the tests are cross-built).
std::vector<std::string> sim(std::vector<std::string> opts, const std::string &program = BSP_SIM_EXAMPLE) {
  std::vector<std::string> argv;
#if defined(__aarch64__)
  argv = {"qemu-aarch64", "-L", "/usr/aarch64-linux-gnu"};
#endif
  argv.push_back(BSP_SIM_LAUNCHER);
  argv.insert(argv.end(), opts.begin(), opts.end());
  argv.push_back("--");
#if defined(__aarch64__)
  argv.insert(argv.end(), {"qemu-aarch64", "-L", "/usr/aarch64-linux-gnu"});
#endif
  argv.push_back(program);
  return argv;
}

bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

size_t occurrences(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(SimProduct, ProgramRunsUnchangedAndItsStateSurvivesTheNextBoot) {
  Scratch s;
  ASSERT_FALSE(s.dir().empty());
  const std::string state = s.path("board");
  Result first = run(s, sim({"--state", state}));
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  // The very first line says the board is simulated.
  EXPECT_EQ(first.out.find("libbsp-sim: simulated board \"demo board"), first.out.find(']') + 1) << first.out;
  EXPECT_LT(first.out.find("libbsp-sim: simulated board"), first.out.find('\n'));
  // Board values as the default description gives them.
  for (const char *want : {"board type       33\n", "PCB version      3\n", "CPU MHz          1600\n",
                           "kernel mem=      512M\n", "boot count       1\n"})
    EXPECT_TRUE(has(first.out, want)) << want << first.out;

  Result second = run(s, sim({"--state", state}));
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_TRUE(has(second.out, "boot count       2\n")) << second.out;
  // The log window in reserved memory kept the first boot's lines.
  std::string log = read_all(state + "/root/orvane/publog.txt");
  EXPECT_TRUE(has(log, "boot_counter: boot 1\n")) << log;
  EXPECT_TRUE(has(log, "boot_counter: boot 2\n")) << log;
  EXPECT_EQ(occurrences(log, "libbsp-sim: simulated board"), 2u) << log;
  // The flash image and the window are in the state directory.
  struct stat st;
  EXPECT_EQ(stat((state + "/flash/nor0.img").c_str(), &st), 0);
  EXPECT_EQ(stat((state + "/ram/bsp_log.mem").c_str(), &st), 0);

  // Without a state directory nothing is kept, and nothing is left behind.
  Scratch other;
  for (int i = 0; i < 2; i++) {
    Result r = run(other, sim({}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "boot count       1\n")) << r.out;
    // The launcher's own state directory is gone with the program.
    size_t at = r.out.find("state /tmp/bsp-sim-state.");
    ASSERT_NE(at, std::string::npos) << r.out;
    std::string dir = r.out.substr(at + 6, r.out.find(')', at) - at - 6);
    struct stat gone;
    EXPECT_NE(stat(dir.c_str(), &gone), 0) << dir;
  }
}

TEST(SimProduct, BoardValuesComeFromTheDescriptionFile) {
  Scratch s;
  ASSERT_FALSE(s.dir().empty());
  std::ofstream(s.path("factory.img")) << "FACTORY";
  std::ofstream(s.path("board.json")) << R"({
    "name": "bench rig",
    "cmdline": "console=ttyS0 mem=1G",
    "cpu": {"answers": {"0x4404": [77], "0x4405": ["0x9"], "0x4402": [2000]}},
    "uio": [{"name": "bsp_log", "maps": [{"name": "logmem", "addr": "0x80000000", "size": 8192}]}],
    "log": {"user": {"addr": "0x80000000", "size": 8192}},
    "mtd": [{"name": "spi0", "type": "nor", "size": "0x100000", "erase_size": "0x8000", "image": "factory.img",
             "parts": [{"name": "all"}]}]
  })";
  const std::string state = s.path("state");
  // The example's flash is the first partition here.
  Result r = run(s, [&] {
    auto a = sim({"--board", s.path("board.json"), "--state", state});
    a.push_back("/dev/mtd0");
    return a;
  }());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char *want : {"simulated board \"bench rig\"", "board type       77\n", "PCB version      9\n",
                           "CPU MHz          2000\n", "kernel mem=      1G\n", "boot count       1\n"})
    EXPECT_TRUE(has(r.out, want)) << want << r.out;
  // The factory image went into the new chip.
  std::string img = read_all(state + "/flash/spi0.img");
  EXPECT_TRUE(has(img, "FACTORY")) << img.size();
}

TEST(SimProduct, PowerCutLosesReservedMemoryAndResetKeepsIt) {
  Scratch s;
  ASSERT_FALSE(s.dir().empty());
  const std::string state = s.path("board");
  for (int i = 0; i < 2; i++) ASSERT_EQ(run(s, sim({"--state", state})).status, 0);

  // The power goes at the first flash operation of the third boot: that
  // record's block is torn, the other one still holds count 2.
  Result cut = run(s, sim({"--state", state, "--power-cut-after", "1"}));
  EXPECT_EQ(cut.status, 75) << cut.out << cut.err;
  EXPECT_TRUE(has(cut.err, "bsp-sim: power cut at flash operation 1; reserved memory is lost")) << cut.err;
  EXPECT_FALSE(has(cut.out, "boot count")) << cut.out;
  Result after_cut = run(s, sim({"--state", state}));
  ASSERT_EQ(after_cut.status, 0) << after_cut.out << after_cut.err;
  EXPECT_TRUE(has(after_cut.out, "boot count       3\n")) << after_cut.out;
  std::string log = read_all(state + "/root/orvane/publog.txt");
  EXPECT_FALSE(has(log, "boot_counter: boot 2\n")) << log;  // the window was lost with the power
  EXPECT_TRUE(has(log, "boot_counter: boot 3\n")) << log;

  // A reset ends the program too, but reserved memory stays.
  Result reset = run(s, sim({"--state", state, "--reset-after", "1"}));
  EXPECT_EQ(reset.status, 76) << reset.out << reset.err;
  EXPECT_TRUE(has(reset.err, "bsp-sim: board reset after flash operation 1")) << reset.err;
  Result after_reset = run(s, sim({"--state", state}));
  ASSERT_EQ(after_reset.status, 0) << after_reset.out << after_reset.err;
  EXPECT_TRUE(has(after_reset.out, "boot count       4\n")) << after_reset.out;
  log = read_all(state + "/root/orvane/publog.txt");
  EXPECT_TRUE(has(log, "boot_counter: boot 3\n")) << log;
  EXPECT_TRUE(has(log, "boot_counter: boot 4\n")) << log;
  EXPECT_EQ(occurrences(log, "libbsp-sim: simulated board"), 3u) << log;  // boot 3, the reset run, boot 4

  // --reset starts over as a new board.
  Result fresh = run(s, sim({"--state", state, "--reset"}));
  ASSERT_EQ(fresh.status, 0) << fresh.out << fresh.err;
  EXPECT_TRUE(has(fresh.out, "boot count       1\n")) << fresh.out;
}

TEST(SimProduct, BadDescriptionsAndUsageAreRefused) {
  Scratch s;
  ASSERT_FALSE(s.dir().empty());
  struct Case {
    const char *json;
    const char *err;
  } cases[] = {
      {"{\"name\": ", "not valid JSON"},
      {"[1, 2]", "expected an object"},
      {R"({"cpu": {"answers": {"0x4404": ["twelve"]}}})", "board.cpu.answers.0x4404[0]"},
      {R"({"mtd": [{"name": "x", "size": 1000, "erase_size": 4096}]})", "board.mtd[0]: size must be a multiple"},
      {R"({"mtd": [{"name": "../x", "size": 4096, "erase_size": 4096}]})", "board.mtd[0].name"},
      {R"({"files": {"/orvane/../../etc/x": "y"}})", "without \"..\""},
      {R"({"uio": [{"maps": []}]})", "board.uio[0].name: missing"},
  };
  for (const Case &c : cases) {
    std::ofstream(s.path("bad.json"), std::ios::trunc) << c.json;
    Result r = run(s, sim({"--board", s.path("bad.json")}));
    EXPECT_EQ(r.status, 78) << c.json << r.out << r.err;
    EXPECT_TRUE(has(r.err, c.err)) << c.json << "\n" << r.err;
    EXPECT_FALSE(has(r.out, "boot count")) << c.json << r.out;
  }
  struct Usage {
    std::vector<std::string> opts;
    const char *err;
  } usage[] = {
      {{"--reset"}, "--reset needs --state DIR"},
      {{"--power-cut-after", "0"}, "with a count above 0"},
      {{"--power-cut-after", "2", "--reset-after", "2"}, "one --power-cut-after or --reset-after"},
      {{"--board", s.path("missing.json")}, "missing.json"},
  };
  // One board at a time over a state directory.
  const std::string state = s.path("busy");
  ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
  int lock = open((state + "/lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  Result busy = run(s, sim({"--state", state}));
  EXPECT_EQ(busy.status, 78) << busy.out << busy.err;
  EXPECT_TRUE(has(busy.err, "is in use by another run")) << busy.err;
  close(lock);
  EXPECT_EQ(run(s, sim({"--state", state})).status, 0);
  for (const Usage &u : usage) {
    Result r = run(s, sim(u.opts));
    EXPECT_EQ(r.status, 64) << u.err << r.err;
    EXPECT_TRUE(has(r.err, u.err)) << r.err;
  }
}

// The operator console on the same simulated board: bspsh --sim over the
// state directory a program used through bsp-sim sees that board's log
// window, and its own session is kept for the next run of the program.
TEST(SimProduct, ConsoleRunsOnTheSameBoardAndState) {
  Scratch s;
  ASSERT_FALSE(s.dir().empty());
  const std::string state = s.path("board");
  ASSERT_EQ(run(s, sim({"--state", state})).status, 0);
  std::vector<std::string> sh;
#if defined(__aarch64__)
  sh = {"qemu-aarch64", "-L", "/usr/aarch64-linux-gnu"};
#endif
  sh.insert(sh.end(), {BSPSH_PATH, "--sim", "--state", state, "-c", "publog"});
  Result console = run(s, sh);
  ASSERT_EQ(console.status, 0) << console.out << console.err;
  EXPECT_TRUE(has(console.out, "boot_counter: boot 1\n")) << console.out;
  EXPECT_TRUE(has(console.out, "bspsh: simulated board \"demo board")) << console.out;
  sh.back() = "board";
  Result board = run(s, sh);
  EXPECT_TRUE(has(board.out, "board type             33 (0x21)\n")) << board.out;
  Result again = run(s, sim({"--state", state}));
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_TRUE(has(again.out, "boot count       2\n")) << again.out;
  std::string log = read_all(state + "/root/orvane/publog.txt");
  EXPECT_TRUE(has(log, "bspsh: operator console started\n")) << log;
  // --board and --state belong to --sim.
  std::vector<std::string> bad(sh.begin(), sh.end());
  bad.erase(std::find(bad.begin(), bad.end(), std::string("--sim")));
  EXPECT_EQ(run(s, bad).status, 64);
}

// The bytes of a file.
std::string bytes_of(const char *path) { return read_all(path); }

// Names in the static symbol table of an ELF shared object.
std::vector<std::string> symtab_names(const std::string &f) {
  std::vector<std::string> out;
  if (f.size() < sizeof(Elf64_Ehdr) || memcmp(f.data(), ELFMAG, SELFMAG) != 0 || f[EI_CLASS] != ELFCLASS64) return out;
  auto eh = reinterpret_cast<const Elf64_Ehdr *>(f.data());
  auto sh = reinterpret_cast<const Elf64_Shdr *>(f.data() + eh->e_shoff);
  for (unsigned i = 0; i < eh->e_shnum; i++) {
    if (sh[i].sh_type != SHT_SYMTAB && sh[i].sh_type != SHT_DYNSYM) continue;
    const Elf64_Shdr &strs = sh[sh[i].sh_link];
    auto syms = reinterpret_cast<const Elf64_Sym *>(f.data() + sh[i].sh_offset);
    for (size_t k = 0; k < sh[i].sh_size / sizeof(Elf64_Sym); k++)
      out.emplace_back(f.data() + strs.sh_offset + syms[k].st_name);
  }
  return out;
}

TEST(SimProduct, BoardLibraryHasNoWayIntoTheSimulation) {
  const std::string board = bytes_of(BSP_BOARD_LIB), archive = bytes_of(BSP_BOARD_STATIC_LIB),
                    simulated = bytes_of(BSP_SIM_LIB);
  ASSERT_FALSE(board.empty());
  ASSERT_FALSE(archive.empty());
  ASSERT_FALSE(simulated.empty());
  // The variables the simulated build reads, the simulated board's C++
  // names and its library name: present in the simulated build (so the
  // check can see them), absent from both board builds.
  for (const char *mark : {"BSP_SIM_BOARD", "BSP_SIM_STATE", "BSP_SIM_CUT", "libbsp-sim", "3sim5Board"}) {
    EXPECT_TRUE(has(simulated, mark)) << mark;
    EXPECT_FALSE(has(board, mark)) << mark;
    EXPECT_FALSE(has(archive, mark)) << mark;
  }
  // No symbol of the board library belongs to the simulation.
  std::vector<std::string> names = symtab_names(board);
  EXPECT_FALSE(names.empty());
  for (const std::string &n : names) {
    EXPECT_EQ(n.find("3sim"), std::string::npos) << n;
    EXPECT_EQ(n.find("start_simulated_board"), std::string::npos) << n;
  }
  bool sim_symbols = false;
  for (const std::string &n : symtab_names(simulated)) sim_symbols |= n.find("3sim") != std::string::npos;
  EXPECT_TRUE(sim_symbols);
  // The board library names no variable of the simulation or of a test
  // backend at all: the only environment it reads is the command search
  // path of the command runner.
  for (const char *mark : {"BSP_SIM", "BSP_TEST", "BSP_PORT", "BSP_BACKEND"}) EXPECT_FALSE(has(board, mark)) << mark;
}

}  // namespace
