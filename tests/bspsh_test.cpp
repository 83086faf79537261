// Runs the operator console as a program on the simulated board: with its
// input from a file, as a script or another program would, and on a
// pseudo-terminal, as an operator would (keys typed, screens read back).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Runs the console as a separate process for each call, with standard input from a file and both
// outputs captured in files, and compares exit status and text once it has ended. The helper
// bspsh() does the whole round: scratch directory, start, wait, read back, clean up. Commands that
// must see each other's effect therefore go into one input string. The tests cover plain output,
// exit statuses, path limits, installation and the refusal of bad operands.
extern char **environ;

namespace {

// status stays -1 when the program could not be started or was ended by a signal; real exit
// statuses are 0 to 255.
struct Result {
  int status = -1;
  std::string out, err;
};

// A file that cannot be opened reads as an empty string.
std::string read_all(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

Result bspsh(const std::string &input, std::vector<std::string> args = {"--sim"},
             const std::string &program = BSPSH_PATH) {
  char dir[] = "/tmp/bspsh_test.XXXXXX";
  Result r;
  if (mkdtemp(dir) == nullptr) return r;
  std::string in = std::string(dir) + "/in", out = std::string(dir) + "/out", err = std::string(dir) + "/err";
  // The temporary stream closes at the end of the statement, so the input is complete before the
  // child opens it.
  std::ofstream(in) << input;
  auto spawn = [&](std::vector<std::string> argv_s) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    // O_TRUNC lets a second start through the emulator begin with empty output files.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char *> argv;
    // The pointers are made anew on each call from its own copy of the strings, so the caller may
    // change its argv between two starts.
    for (auto &a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    int st = -1;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
  };
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  r.status = spawn(argv);
#if defined(__aarch64__)
  // 127 is the customary status for a program that could not be executed; the same command line is
  // then run through the emulator.
  if (r.status == 127) {
    argv.insert(argv.begin(), {"qemu-aarch64", "-L", "/usr/aarch64-linux-gnu"});
    r.status = spawn(argv);
  }
#endif
  r.out = read_all(out);
  r.err = read_all(err);
  // The files go before the directory, as rmdir removes only an empty one.
  unlink(in.c_str());
  unlink(out.c_str());
  unlink(err.c_str());
  rmdir(dir);
  return r;
}

// The empty line in the input must pass silently: taken as a command, it would leave a message in
// standard error.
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

// The whole text is compared, so a page prompt or a lost line among the 300 fails the test.
TEST(Bspsh, LongOutputComesWholeWithoutPagePrompts) {
  Result r = bspsh("cat:/orvane/log/boot.log\n");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string want;
  for (int i = 1; i <= 300; i++) want += "boot: step " + std::to_string(i) + " of 300 done\n";
  EXPECT_EQ(r.out, want);
}

TEST(Bspsh, ExitStatusIsThatOfTheLastCommand) {
  // Unknown commands give 2, refused or failed ones 1. The last command decides: "nosuch" then
  // "cpu" ends with 0. In the row with "exit", the 1 of the refused cat must remain; if the "cpu"
  // after it ran, the status would be 0.
  struct Case {
    const char *input;
    int status;
    const char *err;  // expected in standard error
  } cases[] = {
      {"nosuch\n", 2, "bspsh: nosuch: unknown command"},
      {"nosuch\ncpu\n", 0, "bspsh: nosuch: unknown command"},
      {"cpu\nloglevel:x\n", 1, "loglevel:x: result 0x1B30001"},
      {"loglevel:9\n", 1, "refused"},
      {"sh:ps;ls\n", 1, "bspsh: sh:ps;ls: refused"},
      {"sh:ls\n", 1, "refused"},
      {"sh:dmesg -C\n", 1, "refused"},
      {"cat:/etc/shadow\nexit\ncpu\n", 1, ""},
      {"cat:/orvane/lib/DFX_CAT.TXT\n", 1, "result 0x1B30001"},
      {"sh:stat /tmp/nonexistent\n", 1, "result 0x1 (1)"},
      {"du:/orvane/nonexistent\n", 1, "result 0x1 (1)"},
      {"find:/orvane -name boot.log\n", 0, ""},
      {"help:\n", 0, ""},
      {"help:no_such\n", 1, ""},
      {"version\n", 0, ""},
  };
  for (const Case &c : cases) {
    Result r = bspsh(c.input);
    EXPECT_EQ(r.status, c.status) << c.input << r.out << r.err;
    // An empty err is found in any text, so those rows check the status alone.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.input << r.err;
  }
  // Both refusals must also appear in standard output, in the order of the commands.
  Result refused = bspsh("sh:ps;ls\ncat:/tmp/secret\n");
  EXPECT_EQ(refused.out, "Invalid command format!\nErrMsg: Can't Open /tmp/secret\n");
  // Results of 0 are not shown; others in words.
  Result help = bspsh("help:\nhelp:a b\n");
  EXPECT_EQ(help.out.find("rc="), std::string::npos) << help.out;
  EXPECT_NE(help.err.find("the help argument has a bad form"), std::string::npos) << help.err;
}

TEST(Bspsh, HelpForOneCommand) {
  for (const char *in : {"help cat\n", "help:cat\n", "help  cat\n"}) {
    Result r = bspsh(in);
    EXPECT_EQ(r.status, 0) << in << r.err;
    EXPECT_EQ(r.out, "cat: cat:FILE (files of the allow-list only)\n") << in;
  }
  Result sh = bspsh("help sh\n");
  EXPECT_NE(sh.out.find("netstat dmesg ps pwd df pidof printenv stat"), std::string::npos) << sh.out;
  Result level = bspsh("help loglevel\n");
  EXPECT_NE(level.out.find("1 failures, 2 also warnings, 3 also notices, 4 also details"), std::string::npos);
}

// On the simulated board a command reaches the board's paths only, named
// alike with and without a trailing slash, and shows them as board paths.
TEST(Bspsh, SimulatedBoardPathsOnly) {
  // Four spellings of one place: plain, with a trailing slash, relative, and through "..". Each
  // must give the same single board path.
  for (const char *in : {"find:/orvane -name boot.log\n", "find:/orvane/ -name boot.log\n",
                         "find:orvane -name boot.log\n", "find:/tmp/../orvane/log -name boot.log\n"}) {
    Result r = bspsh(in);
    EXPECT_EQ(r.status, 0) << in << r.err;
    EXPECT_EQ(r.out, "/orvane/log/boot.log\n") << in;
  }
  Result du = bspsh("du:/orvane/\n");
  EXPECT_NE(du.out.find("\t/orvane/log\n"), std::string::npos) << du.out;
  EXPECT_EQ(du.out.find("bspsim"), std::string::npos) << du.out;
  Result st = bspsh("sh:stat -L /orvane\nsh:pwd\n");
  EXPECT_NE(st.out.find("File: /orvane\n"), std::string::npos) << st.out;
  // pwd must print the board's root, a slash alone on its line.
  EXPECT_NE(st.out.find("\n/\n"), std::string::npos) << st.out;
  // These paths leave the board or name host files. In /tmp/../../etc the first ".." reaches the
  // root and the second would climb above it. Nothing may reach standard output, not even partial
  // results.
  for (const char *in : {"find:/ -name passwd\n", "du:/tmp/../..\n", "du:/tmp/../../etc\n", "du:..\n",
                         "find:/usr -name ls\n", "cat:/proc/self/environ\n", "sh:stat /etc/passwd\n",
                         "sh:df ../..\n", "sh:stat -L ..\n"}) {
    Result r = bspsh(in);
    EXPECT_EQ(r.status, 1) << in << r.out;
    EXPECT_EQ(r.out, "") << in;
    EXPECT_NE(r.err.find("is not on the simulated board"), std::string::npos) << in << r.err;
  }
}

TEST(Bspsh, InstalledWithItsManualPage) {
  char dir[] = "/tmp/bspsh_install.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string prefix = dir;
  // BSPSH_BUILD_DIR has to be a string literal, since it is joined to its neighbours at compile
  // time.
  std::string cmd = "cmake --install " BSPSH_BUILD_DIR " --prefix " + prefix + " >/dev/null 2>&1";
  ASSERT_EQ(system(cmd.c_str()), 0);
  struct stat st;
  EXPECT_EQ(stat((prefix + "/share/man/man1/bspsh.1").c_str(), &st), 0);
  ASSERT_EQ(stat((prefix + "/bin/bspsh").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  // The installed console finds the installed board description.
  Result r = bspsh("", {"--sim", "-c", "version"}, prefix + "/bin/bspsh");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("CbbDrv     10.60T0\n"), std::string::npos) << r.out;
  // The prefix is known to be a directory made by mkdtemp, because the test stops earlier if that
  // call fails.
  EXPECT_EQ(system(("rm -rf " + prefix).c_str()), 0);
}

TEST(Bspsh, OneCommandAndHelp) {
  Result one = bspsh("", {"--sim", "-c", "loglevel"});
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(one.out, "console log level 2\n");
  // Setting the level prints the new one, and the query after it in the same process must agree,
  // hence two equal lines.
  Result set = bspsh("loglevel:1\nloglevel\n");
  EXPECT_EQ(set.status, 0);
  EXPECT_EQ(set.out, "console log level 1\nconsole log level 1\n");
  Result unknown = bspsh("", {"--sim", "-c", "nosuch"});
  EXPECT_EQ(unknown.status, 2);
  Result help = bspsh("", {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: bspsh"), std::string::npos);
  Result bad = bspsh("", {"--bogus"});
  EXPECT_EQ(bad.status, 64);
  Result listing = bspsh("help\n");
  // The two leading spaces tie the match to a listed entry, so a name merely mentioned inside a
  // description does not count.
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
  // The first row writes 0x44434241 at 0x9F000010, offset 0x10 of the window; stored
  // little-endian, it reads back as 41 42 43 44. The second asks for 8 units of 4 bytes at 0xFFF0,
  // which would end at 0x10010, 16 bytes past the 64 KiB window. In the third, 4294967295 plus 8
  // bytes would wrap to 7 in 32 bits, so a check on the wrapped sum would let it through.
  struct Case {
    const char *cmd;
    int status;
    const char *want;
  } cases[] = {
      {"m:0x9F000010 4 0x44434241\nduio:bsp_log logmem 0x10 4 1\n", 0, "41 42 43 44"},
      {"duio:bsp_log logmem 0xFFF0 8 4\n", 1, "get_uio_vaddr err, ret:-1"},
      {"duio:bsp_log logmem 4294967295 2 4\n", 1, "get_uio_vaddr err, ret:-1"},
      {"duio:../bsp_log logmem 0 4\n", 1, "find uio dev(../bsp_log) failed"},
      {"duio:bsp_log logmem zz\n", 1, "usage: duio:DEVICE WINDOW OFFSET [NUM] [WIDTH]"},
      {"m:0x9F000010 4 zz\n", 1, "args: <addr> [bytes_width:1/2/4] [value]"},
      {"d:-1\n", 1, "args: <addr> [num] [width:1/2/4]"},
      {"d:0x9F000000 0xFFFFFFFF 4\n", 1, "display memory: range too large"},
      {"ethcfg:eth0;reboot 0\n", 1, "invalid interface name"},
      {"dfxregs:a*b\n", 1, ""},  // refused by its pattern, nothing shown
  };
  for (const Case &c : cases) {
    Result r = bspsh(c.cmd);
    EXPECT_EQ(r.status, c.status) << c.cmd << r.out << r.err;
    // The wanted text is looked for in standard output, where these commands print their usage and
    // failure messages; an empty one matches anything, leaving the status as the check.
    EXPECT_NE(r.out.find(c.want), std::string::npos) << c.cmd << r.out;
  }
}
