// Runs the operator console as a program with its input from a pipe-like
// file, as a script or another program would, on the simulated board.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

struct Result {
  int status = -1;
  std::string out, err;
};

std::string read_all(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

Result bspsh(const std::string &input, std::vector<std::string> args = {"--sim"}) {
  char dir[] = "/tmp/bspsh_test.XXXXXX";
  Result r;
  if (mkdtemp(dir) == nullptr) return r;
  std::string in = std::string(dir) + "/in", out = std::string(dir) + "/out", err = std::string(dir) + "/err";
  std::ofstream(in) << input;
  auto spawn = [&](std::vector<std::string> argv_s) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char *> argv;
    for (auto &a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    int st = -1;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
  };
  std::vector<std::string> argv{BSPSH_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  r.status = spawn(argv);
#if defined(__aarch64__)
  if (r.status == 127) {
    argv.insert(argv.begin(), {"qemu-aarch64", "-L", "/usr/aarch64-linux-gnu"});
    r.status = spawn(argv);
  }
#endif
  r.out = read_all(out);
  r.err = read_all(err);
  unlink(in.c_str());
  unlink(out.c_str());
  unlink(err.c_str());
  rmdir(dir);
  return r;
}

TEST(Bspsh, PipedCommandsPrintOnlyTheirOutput) {
  Result r = bspsh("version\n\ncpu\nboard\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("CbbDrv     10.60T0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Xhci       5.10.0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("CPU 0 frequency (MHz)  1600 (0x640)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("last reset cause       PowerOn\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("bspsh>"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST(Bspsh, LongOutputComesWholeWithoutPagePrompts) {
  Result r = bspsh("cat:/orvane/log/boot.log\n");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string want;
  for (int i = 1; i <= 300; i++) want += "boot: step " + std::to_string(i) + " of 300 done\n";
  EXPECT_EQ(r.out, want + "rc=0x0=0\n");
}

TEST(Bspsh, ExitStatusIsThatOfTheLastCommand) {
  struct Case {
    const char *input;
    int status;
    const char *err;  // expected in standard error
  } cases[] = {
      {"nosuch\n", 2, "bspsh: nosuch: unknown command"},
      {"nosuch\ncpu\n", 0, "bspsh: nosuch: unknown command"},
      {"cpu\nloglevel:x\n", 1, ""},
      {"sh:ps;ls\n", 0, ""},
      {"cat:/etc/shadow\nexit\ncpu\n", 0, ""},
  };
  for (const Case &c : cases) {
    Result r = bspsh(c.input);
    EXPECT_EQ(r.status, c.status) << c.input << r.out << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.input << r.err;
  }
  Result refused = bspsh("sh:ps;ls\ncat:/etc/shadow\n");
  EXPECT_EQ(refused.out, "Invalid command format!\nErrMsg: Can't Open /etc/shadow\nrc=0x0=0\n");
}

TEST(Bspsh, OneCommandAndHelp) {
  Result one = bspsh("", {"--sim", "-c", "loglevel"});
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(one.out, "console log level 2\nrc=0x0=0\n");
  Result set = bspsh("loglevel:1\nloglevel\n");
  EXPECT_EQ(set.status, 0);
  EXPECT_EQ(set.out, "console log level 1\nrc=0x0=0\nconsole log level 1\nrc=0x0=0\n");
  Result unknown = bspsh("", {"--sim", "-c", "nosuch"});
  EXPECT_EQ(unknown.status, 2);
  Result help = bspsh("", {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: bspsh"), std::string::npos);
  Result bad = bspsh("", {"--bogus"});
  EXPECT_EQ(bad.status, 64);
  Result listing = bspsh("help\n");
  for (const char *name : {"version", "board", "cpu", "loglevel", "publog", "find", "cat", "ping", "du", "sh:CMD"})
    EXPECT_NE(listing.out.find(std::string("  ") + name), std::string::npos) << name;
}

TEST(Bspsh, PublicLogWindowHoldsTheStartLine) {
  Result r = bspsh("publog\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("bspsh: operator console started"), std::string::npos) << r.out;
}

}  // namespace

// The inspection commands in the console itself, on the simulated board's
// UIO window (bsp_log, logmem: 0x9F000000, 64 KiB): a write read back, and
// operands that must be refused with the command's usage or a failure code,
// never taken as 0 or run past the window.
TEST(Bspsh, InspectionCommandsRefuseHostileOperands) {
  struct Case {
    const char *cmd;
    int status;
    const char *want;
  } cases[] = {
      {"m:0x9F000010 4 0x44434241\nduio:bsp_log logmem 0x10 4 1\n", 0, "41 42 43 44"},
      {"duio:bsp_log logmem 0xFFF0 8 4\n", 1, "rc=0xFFFFFFFE=-2"},
      {"duio:bsp_log logmem 4294967295 2 4\n", 1, "rc=0xFFFFFFFE=-2"},
      {"duio:../bsp_log logmem 0 4\n", 1, "rc=0xFFFFFFFF=-1"},
      {"duio:bsp_log logmem zz\n", 1, "usage: duio:DEVICE WINDOW OFFSET [NUM] [WIDTH]"},
      {"m:0x9F000010 4 zz\n", 1, "args: <addr> [bytes_width:1/2/4] [value]"},
      {"d:-1\n", 1, "args: <addr> [num] [width:1/2/4]"},
      {"d:0x9F000000 0xFFFFFFFF 4\n", 1, "display memory: range too large"},
      {"ethcfg:eth0;reboot 0\n", 1, "rc=0x1B30001"},
      {"dfxregs:a*b\n", 1, "rc=0x1B300AC"},
  };
  for (const Case &c : cases) {
    Result r = bspsh(c.cmd);
    EXPECT_EQ(r.status, c.status) << c.cmd << r.out << r.err;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << c.cmd << r.out;
  }
}
