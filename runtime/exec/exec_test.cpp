/*
 * Runs real commands through dc_system and dc_execute and compares the result code, the child's
 * output and the log lines caught on standard output. The Exec fixture puts small scripts on a
 * simulated board; ExecSignals adds signal handlers of its own, and ExecPort replaces the port
 * backend to inject failing waits and spawns. The hook tests share the global g_hook, through
 * which a test sets a hook's answer and then reads what the hook was given. Descriptors, PATH,
 * signal dispositions and hook pointers belong to the whole process, so tests that redirect
 * streams put them back before they look at the results.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bsp/exec.h"
#include "bsp/os.h"
#include "port/port.h"
#include "runtime/exec/exec_internal.h"
#include "sim/board.h"
#include "sim/capture.h"

namespace {

using sim::capture_stdout;

// A board with a work directory, a program that prints each of its arguments
// as "[arg]" lines, and the child's standard output pointed at a file.
class Exec : public ::testing::Test {
 protected:
  sim::Board b;
  void SetUp() override {
    // "$@" in quotes keeps each argument whole, so an argument holding spaces shows up inside one
    // pair of brackets, and a call without arguments prints nothing.
    b.file("/tmp/exec/args.sh", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n", 0755);
    b.file("/tmp/exec/exit3.sh", "#!/bin/sh\nexit 3\n", 0755);
    b.file("/tmp/exec/kill9.sh", "#!/bin/sh\nkill -9 $$\n", 0755);
    b.file("/tmp/exec/to_stderr.sh", "#!/bin/sh\necho oops >&2\n", 0755);
    // Mode 0644 leaves out the execute bit, so starting this file fails with EACCES although it
    // exists.
    b.file("/tmp/exec/noexec", "#!/bin/sh\nexit 0\n", 0644);
    // Without a "#!" line the kernel refuses the file; only a caller that falls back to a shell
    // would get "shell-ran" printed.
    b.file("/tmp/exec/noshebang", "echo shell-ran\n", 0755);
  }
  std::string host(const std::string &p) { return b.host_path(p); }

  // Runs cmd with the child's standard output in a file; returns the output.
  std::string run_to_file(const std::string &cmd, u32 *result) {
    std::string out = host("/tmp/exec/out");
    // The raw open needs the host path, while read_file below takes the board path. O_TRUNC drops
    // the output of an earlier call in the same test, and O_CLOEXEC keeps this extra descriptor
    // out of the child.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    int old = dc_set_stdout(fd);
    *result = dc_system(cmd.c_str());
    // The previous descriptor goes back before fd is closed; otherwise later commands would be
    // pointed at a closed number.
    dc_set_stdout(old);
    ::close(fd);
    return b.read_file("/tmp/exec/out");
  }
};

// ---- Results ---------------------------------------------------------------

TEST_F(Exec, ExitStatusesAreReportedAsTheProgramGivesThem) {
  // A wait status holds the exit status in its second byte: "exit 3" gives 0x300 and is reported
  // as 3. A death by SIGKILL gives the raw status 9, which looks the same as a program that exits
  // with 9.
  struct Case {
    const char *cmd;
    u32 result;
  } cases[] = {
      {"true", 0},
      {"false", 1},
      {"ls -l /", 0},
      {"/tmp/exec/exit3.sh", 3},
      {"/tmp/exec/kill9.sh", 9},  // the raw wait status of a signal death
  };
  for (const auto &c : cases) {
    u32 r = 0;
    run_to_file(c.cmd, &r);
    EXPECT_EQ(r, c.result) << c.cmd;
  }
}

TEST_F(Exec, BadCommandsAreRefusedBeforeAnythingRuns) {
  EXPECT_EQ(dc_execute(nullptr, 1), DC_EXEC_ERR_PARAM);
  EXPECT_EQ(dc_execute("", 1), DC_EXEC_ERR_PARAM);
  EXPECT_EQ(dc_system(nullptr), DC_EXEC_ERR_PARAM);
  // "true " is 5 characters, so 1994 more make 1999, the longest command accepted; one further "x"
  // makes 2000 and is refused.
  std::string longest = "true " + std::string(1994, 'x');
  ASSERT_EQ(longest.size(), 1999u);
  EXPECT_EQ(dc_system(longest.c_str()), 0u);
  EXPECT_EQ(dc_system((longest + "x").c_str()), DC_EXEC_ERR_PARAM);
}

// Program names with shell characters are refused with 126; a program by
// that very name, which would leave a mark, is never started.
TEST_F(Exec, RejectedProgramNamesGive126AndRunNothing) {
  // The scripts write the mark themselves, so they get its host path; b.exists below takes the
  // board path.
  std::string mark = host("/tmp/exec/mark");
  const char *names[] = {"m;x", "m|x", "m`x", "m$x", "m>x", "m<x", "m\\x", "m!x", "m\nx", "a&b"};
  // The directory with the marked programs comes first in the search path, so each name would be
  // found there if the name check let it through. The fallback matters because a std::string must
  // not be built from a null getenv result.
  std::string path = "/tmp/exec/bin:" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  setenv("PATH", path.c_str(), 1);
  for (const char *n : names) {
    b.file(std::string("/tmp/exec/bin/") + n, "#!/bin/sh\n: > '" + mark + "'\n", 0755);
    std::string out = capture_stdout([&] { EXPECT_EQ(dc_system(n), DC_EXEC_REJECTED) << n; });
    EXPECT_NE(out.find(std::string("cmd ") + n), std::string::npos) << out;
    EXPECT_NE(out.find("contain special char, cmd is invalid\n"), std::string::npos) << out;
    EXPECT_FALSE(b.exists("/tmp/exec/mark")) << n;
  }
  // "&" as the last character of the name is allowed.
  b.file("/tmp/exec/bin/m&", "#!/bin/sh\n: > '" + mark + "'\n", 0755);
  // This run also proves that such a script does leave its mark, which gives the absence checks in
  // the loop their meaning.
  EXPECT_EQ(dc_system("m&"), 0u);
  EXPECT_TRUE(b.exists("/tmp/exec/mark"));
  // Only the program name is checked: "ls ;rm" runs ls with the argument ";rm".
  u32 r = 0;
  // No shell sees the line, so the semicolon, the variable and the backquotes reach the program as
  // plain text.
  std::string out = run_to_file("/tmp/exec/args.sh ;rm $HOME `id`", &r);
  EXPECT_EQ(r, 0u);
  EXPECT_EQ(out, "[;rm]\n[$HOME]\n[`id`]\n");
}

TEST_F(Exec, LongRejectedCommandIsLoggedBoundedToSixtyFourCharacters) {
  // The command has 302 characters. The log keeps "x;" and 62 of the "y", and since the search
  // text continues directly with " contain", a longer excerpt would not match.
  std::string cmd = "x;" + std::string(300, 'y');
  std::string out = capture_stdout([&] { EXPECT_EQ(dc_system(cmd.c_str()), DC_EXEC_REJECTED); });
  EXPECT_NE(out.find("cmd " + cmd.substr(0, 64) + " contain special char"), std::string::npos) << out;
  // A short one keeps its padding to 64 columns.
  out = capture_stdout([] { dc_system("a;b"); });
  // "a;b" takes 3 columns, so 61 spaces fill it up to 64.
  EXPECT_NE(out.find("cmd a;b" + std::string(61, ' ') + " contain special char"), std::string::npos) << out;
}

TEST_F(Exec, ProgramsThatCannotBeExecutedGive127WithTheReason) {
  // A search path of this test's own: a directory of the caller's PATH that
  // this user may not search would turn "not found" into "denied".
  b.file("/tmp/exec/empty/.keep", "", 0644);
  // The directory exists but holds only .keep, so a lookup in it ends in ENOENT.
  setenv("PATH", "/tmp/exec/empty", 1);
  // In " true" the leading space ends an empty first argument, so the program name is "" and
  // "true" is merely its argument.
  struct Case {
    const char *cmd;
    int err;
  } cases[] = {
      {"no_such_program_here", ENOENT},
      {"/tmp/exec/missing", ENOENT},
      {"/tmp/exec/noexec", EACCES},
      {"/tmp/exec", EACCES},              // a directory
      {" true", ENOENT},                  // an empty program name
  };
  for (const auto &c : cases) {
    u32 r = 0;
    std::string out = capture_stdout([&] { r = dc_system(c.cmd); });
    EXPECT_EQ(r, DC_EXEC_NOT_FOUND) << c.cmd;
    // The reason is logged as a decimal errno, for example errno(2) for ENOENT, while the result
    // code is the same for every row.
    std::string want = " failed: result(-1), errno(" + std::to_string(c.err) + ")\n";
    EXPECT_NE(out.find(want), std::string::npos) << c.cmd << ": " << out;
    EXPECT_NE(out.find(std::string("execl ") + c.cmd), std::string::npos) << out;
  }
  // No shell takes over an executable file without "#!". (Under user-mode
  // emulation the exec error reaches the parent only as exit status 127.)
  std::string ran = capture_stdout([] { EXPECT_EQ(dc_system("/tmp/exec/noshebang"), DC_EXEC_NOT_FOUND); });
  EXPECT_EQ(ran.find("shell-ran"), std::string::npos) << ran;
  // A name found only as a non-executable file in PATH is reported as denied.
  b.file("/tmp/exec/bin2/onlyhere", "#!/bin/sh\n", 0644);
  setenv("PATH", "/tmp/exec/bin2", 1);
  std::string out = capture_stdout([] { EXPECT_EQ(dc_system("onlyhere"), DC_EXEC_NOT_FOUND); });
  // 13 is EACCES: a file that was found but may not be executed outweighs "not found".
  EXPECT_NE(out.find("errno(13)"), std::string::npos) << out;
}

// ---- Argument splitting ----------------------------------------------------

TEST_F(Exec, ArgumentsAreSplitAtSpacesOnlyWithoutQuoting) {
  // Quotes and tabs are ordinary characters here: 'a b' becomes the two arguments 'a and b', each
  // keeping its quote. Runs of spaces and trailing spaces add no empty argument.
  struct Case {
    const char *args;
    const char *out;
  } cases[] = {
      {" a b", "[a]\n[b]\n"},
      {"   a    b   ", "[a]\n[b]\n"},
      {" 'a b'", "['a]\n[b']\n"},
      {" \"a b\"", "[\"a]\n[b\"]\n"},
      {" a\tb", "[a\tb]\n"},
      {" ", ""},
      {"", ""},
  };
  for (const auto &c : cases) {
    // Starting from 1 means the check for 0 below can only pass on a value the call has written.
    u32 r = 1;
    EXPECT_EQ(run_to_file(std::string("/tmp/exec/args.sh") + c.args, &r), c.out) << c.args;
    EXPECT_EQ(r, 0u);
  }
}

TEST_F(Exec, ThirtySecondArgumentKeepsTheRestOfTheLine) {
  std::string cmd = "/tmp/exec/args.sh";
  // The program name is argument 1, so w1 to w30 are arguments 2 to 31, and w31 is the 32nd and
  // last one, which takes everything up to w39.
  for (int i = 1; i <= 39; i++) cmd += " w" + std::to_string(i);
  u32 r = 1;
  std::string out = run_to_file(cmd, &r);
  std::string want;
  for (int i = 1; i <= 30; i++) want += "[w" + std::to_string(i) + "]\n";
  want += "[w31 w32 w33 w34 w35 w36 w37 w38 w39]\n";
  EXPECT_EQ(out, want);
  // Trailing spaces stay part of the last argument once splitting stopped.
  cmd = "/tmp/exec/args.sh";
  // With 31 words w31 is again the last allowed argument, so the two spaces added behind it are
  // kept, unlike trailing spaces after a shorter list.
  for (int i = 1; i <= 31; i++) cmd += " w" + std::to_string(i);
  out = run_to_file(cmd + "  ", &r);
  EXPECT_NE(out.find("[w30]\n[w31  ]\n"), std::string::npos) << out;
}

TEST(ExecSplit, InPlaceSplitTable) {
  struct Case {
    const char *cmd;
    std::vector<std::string> argv;
  } cases[] = {
      {"ls", {"ls"}},
      {"ls -l /tmp", {"ls", "-l", "/tmp"}},
      {"ls  ", {"ls"}},
      {" ls", {"", "ls"}},
      {"ls ;rm", {"ls", ";rm"}},
  };
  for (const auto &c : cases) {
    // split_args writes terminators into its input and returns pointers into it, so it needs a
    // writable copy that outlives the checks.
    std::string buf = c.cmd;
    char *argv[DC_EXEC_ARGS_MAX + 1];
    size_t n = bsp::exec::split_args(buf.data(), argv);
    // An assertion rather than an expectation: with a wrong count the loop could read argv entries
    // that were never set.
    ASSERT_EQ(n, c.argv.size()) << c.cmd;
    for (size_t i = 0; i < n; i++) EXPECT_EQ(argv[i], c.argv[i]) << c.cmd;
    EXPECT_EQ(argv[n], nullptr);
  }
}

// ---- The child's descriptors -----------------------------------------------

TEST_F(Exec, ChildWritesToTheCurrentStreamDescriptors) {
  u32 r = 1;
  EXPECT_EQ(run_to_file("echo hello", &r), "hello\n");
  EXPECT_EQ(r, 0u);
  std::string err = host("/tmp/exec/err");
  int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  int old = dc_set_stderr(fd);
  EXPECT_EQ(dc_system("/tmp/exec/to_stderr.sh"), 0u);
  dc_set_stderr(old);
  ::close(fd);
  EXPECT_EQ(b.read_file("/tmp/exec/err"), "oops\n");
}

TEST_F(Exec, SwappedStreamDescriptorsReachTheRightTargets) {
  // Standard output written to descriptor 2's file and the reverse.
  std::string o = host("/tmp/exec/o"), e = host("/tmp/exec/e");
  int fo = ::open(o.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int fe = ::open(e.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fo, 0);
  ASSERT_GE(fe, 0);
  // Text still buffered by the test itself would otherwise land in the two files once descriptors
  // 1 and 2 are re-pointed.
  fflush(stdout);
  fflush(stderr);
  int save1 = dup(1), save2 = dup(2);
  // Descriptor 2 now leads to file o and descriptor 1 to file e, while the library is told that
  // output is 2 and error is 1. The child must therefore exchange the two: copying 2 onto 1 and
  // then 1 onto 2 without saving a copy first would send both streams to o.
  dup2(fo, 2);
  dup2(fe, 1);
  int old_out = dc_set_stdout(2);
  int old_err = dc_set_stderr(1);
  b.file("/tmp/exec/both.sh", "#!/bin/sh\necho out\necho err >&2\n", 0755);
  u32 r = dc_system("/tmp/exec/both.sh");
  dc_set_stdout(old_out);
  dc_set_stderr(old_err);
  // The real streams are back before the first expectation, so a failure message reaches the
  // test's output and not file e.
  dup2(save1, 1);
  dup2(save2, 2);
  ::close(save1);
  ::close(save2);
  ::close(fo);
  ::close(fe);
  EXPECT_EQ(r, 0u);
  EXPECT_EQ(b.read_file("/tmp/exec/o"), "out\n");
  EXPECT_EQ(b.read_file("/tmp/exec/e"), "err\n");
}

TEST_F(Exec, InheritedDescriptorsAreClosedInTheChild) {
  // Deliberately without O_CLOEXEC. Not the lowest free number: "ls" opens
  // its own directory descriptor there.
  int base = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(base, 0);
  // F_DUPFD takes the lowest free number from 60 up and leaves close-on-exec unset, so the copy
  // would pass into a child that does not close it. The assertion below makes sure that 60 itself
  // was free.
  int fd = fcntl(base, F_DUPFD, 60);
  ::close(base);
  ASSERT_EQ(fd, 60);
  int low = fcntl(fd, F_DUPFD, 100);
  int high = fcntl(fd, F_DUPFD, 1500);  // above the old 1023 limit
  ASSERT_EQ(low, 100);
  // F_DUPFD fails when 1500 is not below the process's descriptor limit, and then this case cannot
  // be set up.
  if (high < 0) GTEST_SKIP() << "descriptor limit below 1500";
  u32 r = 1;
  // ls lists its own descriptors, including the one it opens on the directory, so only particular
  // numbers are checked and not the whole set.
  std::string out = run_to_file("ls /proc/self/fd", &r);
  EXPECT_EQ(r, 0u);
  std::set<std::string> fds;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    // A last line without a line feed still counts: its end is the end of the output.
    if (nl == std::string::npos) nl = out.size();
    fds.insert(out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  // Finding 1 shows that the listing worked; on empty output the absence checks below would pass
  // without proving anything.
  EXPECT_TRUE(fds.count("1")) << out;
  EXPECT_FALSE(fds.count(std::to_string(fd))) << out;
  EXPECT_FALSE(fds.count("100")) << out;
  EXPECT_FALSE(fds.count("1500")) << out;
  ::close(fd);
  ::close(low);
  ::close(high);
}

// ---- Children not waited for -----------------------------------------------

// The children of this process as listed in /proc (any state).
std::vector<int> children_of_self() {
  std::vector<int> out;
  DIR *d = opendir("/proc");
  if (!d) return out;
  while (struct dirent *e = readdir(d)) {
    char *end;
    long pid = strtol(e->d_name, &end, 10);
    // Only entries that are entirely a positive number are processes; names such as "self" or
    // "meminfo" are skipped.
    if (*end != '\0' || pid <= 0) continue;
    std::string path = std::string("/proc/") + e->d_name + "/stat";
    FILE *f = fopen(path.c_str(), "r");
    // A process may end between the directory read and this open, so a missing file is no error.
    if (!f) continue;
    char buf[512] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    // The program name stands in parentheses and may itself contain spaces or ")", so parsing
    // starts behind the last one. From "12 (a b) S 7 ..." this reads state S and parent 7.
    const char *rp = strrchr(buf, ')');
    char state;
    int ppid;
    if (rp && sscanf(rp + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid()) out.push_back(static_cast<int>(pid));
  }
  closedir(d);
  return out;
}

TEST_F(Exec, ChildrenNotWaitedForLeaveNoZombie) {
  for (int i = 0; i < 5; i++) EXPECT_EQ(dc_execute("true", 0), 0u);
  EXPECT_EQ(dc_execute("sleep 0.2", 0), 0u);
  std::vector<int> left;
  // Polls for up to 300 times 10 ms, about 3 seconds. The loop only reads /proc and never waits
  // for a child, so children that have ended must disappear without the caller's help.
  for (int i = 0; i < 300; i++) {
    left = children_of_self();
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(left.empty()) << left.size() << " children remain";
}

TEST_F(Exec, NoWaitStillReportsAProgramThatCannotRun) {
  std::string out = capture_stdout([] {
    EXPECT_EQ(dc_execute("no_such_program_here", 0), DC_EXEC_NOT_FOUND);
    EXPECT_EQ(dc_execute("a;b", 0), DC_EXEC_REJECTED);
  });
  // Neither the failed start nor the refused name may leave a child behind, not even as a zombie.
  EXPECT_TRUE(children_of_self().empty());
}

// ---- Signal dispositions ---------------------------------------------------

void on_signal(int) {}

bool handler_is(int sig, void (*h)(int)) {
  struct sigaction sa {};
  // With a null new action sigaction only reports the current disposition and changes nothing.
  sigaction(sig, nullptr, &sa);
  return sa.sa_handler == h;
}

class ExecSignals : public Exec {
 protected:
  void SetUp() override {
    Exec::SetUp();
    struct sigaction sa {};
    // A handler of the test's own differs from both SIG_DFL and SIG_IGN, so a disposition that was
    // reset instead of restored is noticed.
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGQUIT, &sa, nullptr);
    sigaction(SIGCHLD, &sa, nullptr);
  }
  void expect_restored() {
    EXPECT_TRUE(handler_is(SIGINT, on_signal));
    EXPECT_TRUE(handler_is(SIGQUIT, on_signal));
    EXPECT_TRUE(handler_is(SIGCHLD, on_signal));
  }
};

TEST_F(ExecSignals, InterruptAndQuitAreIgnoredOnlyWhileACommandRuns) {
  // Dispositions are shared by all threads, so the main thread can observe them while this one is
  // inside dc_system. The look after 100 ms falls within the 300 ms the command runs.
  std::thread t([] { EXPECT_EQ(dc_system("sleep 0.3"), 0u); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(handler_is(SIGINT, SIG_IGN));
  EXPECT_TRUE(handler_is(SIGQUIT, SIG_IGN));
  // Default and not ignored: a process that ignores SIGCHLD has its children reaped automatically,
  // and a wait for them then fails with ECHILD.
  EXPECT_TRUE(handler_is(SIGCHLD, SIG_DFL));
  t.join();
  expect_restored();
}

// The first call to end is the first to start: the dispositions it found are
// put back only when the last call ends.
TEST_F(ExecSignals, OverlappingCallsEndingInStartOrderRestoreTheHandlers) {
  std::thread first([] { EXPECT_EQ(dc_system("sleep 0.1"), 0u); });
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  // The first call runs from about 0 to 100 ms and the second from about 40 to 340 ms. The second
  // finds SIGINT already ignored; if each call restored what it had found itself, the second would
  // leave it ignored for good.
  std::thread second([] { EXPECT_EQ(dc_system("sleep 0.3"), 0u); });
  first.join();
  EXPECT_TRUE(handler_is(SIGINT, SIG_IGN));  // the second call still runs
  second.join();
  expect_restored();
}

TEST_F(ExecSignals, ManyThreadsRunningCommandsRestoreTheHandlers) {
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; i++) {
    // Eight threads make 32 calls in all, alternating a command that ends at once with one of 20
    // ms, so calls begin and end in many different overlaps.
    ts.emplace_back([i, &failures] {
      for (int k = 0; k < 4; k++)
        if (dc_system((k + i) % 2 ? "true" : "sleep 0.02") != 0) failures++;
    });
  }
  for (auto &t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  expect_restored();
}

// ---- Port failures: interrupted and failing waits, failing spawns -----------

class FlakyBackend : public bsp::port::Backend {
 public:
  // Counts down: each blocking wait uses up one until none is left, and later waits reach the real
  // backend.
  int eintr_waits = 0;
  bool fail_wait = false;
  int spawn_err = 0;
  // Only waits with options 0, the blocking ones, are disturbed; a wait with WNOHANG, for
  // instance, passes straight through.
  pid_t waitpid(pid_t pid, int *st, int o) override {
    if (o == 0 && eintr_waits > 0) {
      eintr_waits--;
      errno = EINTR;
      return -1;
    }
    if (o == 0 && fail_wait) {
      errno = ECHILD;
      return -1;
    }
    return Backend::waitpid(pid, st, o);
  }
  int spawnp(pid_t *pid, const char *f, const posix_spawn_file_actions_t *fa, const posix_spawnattr_t *a,
             char *const argv[], char *const envp[]) override {
    // The error is returned and not put in errno, as posix_spawnp does it.
    if (spawn_err) return spawn_err;
    return Backend::spawnp(pid, f, fa, a, argv, envp);
  }
};

class ExecPort : public ::testing::Test {
 protected:
  FlakyBackend be;
  void SetUp() override { bsp::port::set_backend(&be); }
  // The fixture owns the backend, so it must be taken out of use before be is destroyed.
  void TearDown() override { bsp::port::set_backend(nullptr); }
};

TEST_F(ExecPort, InterruptedWaitsAreRepeated) {
  be.eintr_waits = 3;
  EXPECT_EQ(dc_system("false"), 1u);
  // Zero left shows that all three interruptions were met and retried before the status of "false"
  // came back.
  EXPECT_EQ(be.eintr_waits, 0);
}

TEST_F(ExecPort, FailingWaitAndSpawnGiveTheirCodes) {
  be.fail_wait = true;
  std::string out = capture_stdout([] { EXPECT_EQ(dc_system("true"), DC_EXEC_ERR_WAIT); });
  EXPECT_NE(out.find("wait4 ret -1,status=0x0\n"), std::string::npos) << out;
  be.fail_wait = false;
  // The injected failure returned without reaping, so the finished "true" is still a child of this
  // process. The global waitpid bypasses the flaky backend and collects it.
  while (::waitpid(-1, nullptr, 0) > 0) {
  }
  be.spawn_err = EAGAIN;
  out = capture_stdout([] { EXPECT_EQ(dc_system("true"), DC_EXEC_ERR_SPAWN); });
  // The errno is logged in hexadecimal here: EAGAIN is 11, hence 0xb.
  EXPECT_NE(out.find("vfork failed(1)! pid(-1), errno(0xb)\n"), std::string::npos) << out;
}

// ---- Hooks -----------------------------------------------------------------

struct HookLog {
  std::string cmd;
  std::string mode;
  u64 ctx = 0;
  int calls = 0;
  int result = 0;
  const char *text = "";
};
// The hooks are plain function pointers and cannot capture a test's locals, so both sides meet in
// this global. Tests assign {} to it to clear the call count and the previous answer.
HookLog g_hook;

int system_hook(const char *cmd, u64 ctx) {
  g_hook.cmd = cmd;
  g_hook.ctx = ctx;
  g_hook.calls++;
  return g_hook.result;
}
FILE *popen_hook(const char *cmd, const char *mode, u64 ctx) {
  g_hook.cmd = cmd;
  g_hook.mode = mode;
  g_hook.ctx = ctx;
  g_hook.calls++;
  // A null text plays a popen that fails; the call has already been recorded by then.
  if (g_hook.text == nullptr) return nullptr;
  // The stream is opened for reading only, so the text is not written to in spite of the cast.
  return fmemopen(const_cast<char *>(g_hook.text), strlen(g_hook.text), "r");
}
int pclose_hook(FILE *f) {
  fclose(f);
  return g_hook.result;
}

TEST(ExecHooks, RegistrationLogsAndStores) {
  std::string out = capture_stdout([] {
    dc_system_add_hook(system_hook);
    dc_pxr_popen_add_hook(popen_hook);
    dc_pxr_pclose_add_hook(pclose_hook);
  });
  EXPECT_EQ(g_system_hook, system_hook);
  EXPECT_EQ(g_pxr_popen_hook, popen_hook);
  EXPECT_EQ(g_pxr_pclose_hook, pclose_hook);
  // Only two lines are expected, since registering the pclose hook logs nothing.
  EXPECT_NE(out.find("reg system hook\n"), std::string::npos);
  EXPECT_NE(out.find("reg pxr popen hook\n"), std::string::npos);
  capture_stdout([] { dc_system_add_hook(nullptr); });
  EXPECT_EQ(g_system_hook, nullptr);
}

// The system hook's result is a wait status: success only for exit status 0.
TEST(ExecHooks, SystemHookTakesOverAndReportsTheRealStatus) {
  capture_stdout([] { dc_system_add_hook(system_hook); });
  struct Case {
    // 3 << 8 is the wait status of "exit 3" and comes back as 3, SIGKILL is a signal death and
    // comes back raw, and -1 means the command could not be run at all.
    int hook;
    u32 result;
  } cases[] = {{0, 0}, {3 << 8, 3}, {SIGKILL, SIGKILL}, {-1, DC_EXEC_ERR_PREPARE}};
  for (const auto &c : cases) {
    g_hook = {};
    g_hook.result = c.hook;
    u32 r = 0;
    // No such program exists, so running it would give DC_EXEC_NOT_FOUND; the expected results can
    // only come from the hook. The context uses all 64 bits to show that none are cut off.
    std::string out = capture_stdout([&] { r = dc_system_cap("no_such_program_here x", 0x1122334455667788ull); });
    EXPECT_EQ(r, c.result) << c.hook;
    EXPECT_EQ(g_hook.cmd, "no_such_program_here x");
    EXPECT_EQ(g_hook.ctx, 0x1122334455667788ull);
    if (c.hook == -1) {
      EXPECT_NE(out.find("tlx_system failed! status_tlx_system(-1)\n"), std::string::npos) << out;
    }
  }
  // Without waiting the system hook still takes over.
  g_hook = {};
  EXPECT_EQ(dc_execute_cap("whatever", 0, 7), 0u);
  EXPECT_EQ(g_hook.calls, 1);
}

TEST(ExecHooks, StreamHooksCopyTheirOutputToStandardOutput) {
  capture_stdout([] {
    dc_pxr_popen_add_hook(popen_hook);
    dc_pxr_pclose_add_hook(pclose_hook);
  });
  g_hook = {};
  g_hook.text = "line one\nline two\n";
  u32 r = 1;
  std::string out = capture_stdout([&] { r = dc_system_cap("show me", 42); });
  EXPECT_EQ(r, 0u);
  // Exact equality also shows that a successful run adds no log line to the copied output.
  EXPECT_EQ(out, "line one\nline two\n");
  EXPECT_EQ(g_hook.cmd, "show me");
  EXPECT_EQ(g_hook.mode, "r");
  EXPECT_EQ(g_hook.ctx, 42u);

  // The pclose result is not decoded as a wait status: any value but 0 gives DC_EXEC_ERR_PREPARE,
  // even though the text has already been copied by then.
  g_hook.result = 5;
  out = capture_stdout([&] { r = dc_system_cap("show me", 42); });
  EXPECT_EQ(r, DC_EXEC_ERR_PREPARE);
  EXPECT_NE(out.find("pxr_excute failed! cmd(show me) result_pxr_pclose(5)\n"), std::string::npos) << out;

  g_hook = {};
  g_hook.text = nullptr;
  out = capture_stdout([&] { r = dc_system_cap("show me", 42); });
  EXPECT_EQ(r, DC_EXEC_ERR_PREPARE);
  EXPECT_NE(out.find("g_pxr_popen_hook failed! cmd:show me\n"), std::string::npos) << out;
}

TEST(ExecHooks, StreamHooksAreNotUsedWithoutWaitingOrWhenOnlyOneIsSet) {
  capture_stdout([] {
    dc_pxr_popen_add_hook(popen_hook);
    dc_pxr_pclose_add_hook(pclose_hook);
  });
  g_hook = {};
  EXPECT_EQ(dc_execute_cap("true", 0, 1), 0u);  // runs dc_execute("true", 0)
  EXPECT_EQ(dc_execute_cap("false", 1, 1), 0u);  // the hooks answer
  EXPECT_EQ(g_hook.calls, 1);
  dc_pxr_pclose_add_hook(nullptr);
  // "false" tells the two paths apart: it gives 1 when it really runs and gave 0 above when the
  // hooks answered. The unchanged call count below confirms it.
  EXPECT_EQ(dc_execute_cap("false", 1, 1), 1u);  // one hook alone: the program runs
  EXPECT_EQ(g_hook.calls, 1);
  EXPECT_EQ(dc_execute_cap(nullptr, 1, 1), DC_EXEC_ERR_PARAM);
  EXPECT_EQ(dc_execute_cap("", 1, 1), DC_EXEC_ERR_PARAM);
  EXPECT_EQ(dc_system_cap(nullptr, 1), DC_EXEC_ERR_PARAM);
}

// ---- Parameter checks --------------------------------------------------------

TEST(ExecChecks, RegexVerifyUsesBasicPosixExpressions) {
  // In a basic expression "\+" means one or more, as a GNU extension. Inside the brackets a
  // backslash is an ordinary character, so the class admits a backslash as well.
  const char *name = "^[a-zA-Z0-9\\./_-]\\+$";
  const char *param = "^:[a-zA-Z0-9_-]\\+$";
  EXPECT_EQ(dc_regex_verify("log/file_1.txt", name), 0u);
  EXPECT_EQ(dc_regex_verify("a b", name), static_cast<u32>(REG_NOMATCH));
  EXPECT_EQ(dc_regex_verify("rm;ls", name), static_cast<u32>(REG_NOMATCH));
  EXPECT_EQ(dc_regex_verify(":slot-1", param), 0u);
  EXPECT_EQ(dc_regex_verify("slot", param), static_cast<u32>(REG_NOMATCH));
  // "+" is an ordinary character in a basic expression.
  EXPECT_EQ(dc_regex_verify("a+", "^a+$"), 0u);
  // The pattern asks for the literal text "a+", so a repeated "a" does not match.
  EXPECT_EQ(dc_regex_verify("aa", "^a+$"), static_cast<u32>(REG_NOMATCH));
  // A pattern that does not compile returns the regcomp error itself, so callers can tell it from
  // REG_NOMATCH.
  EXPECT_EQ(dc_regex_verify("x", "\\("), static_cast<u32>(REG_EPAREN));
  EXPECT_EQ(dc_regex_verify("x", "[a"), static_cast<u32>(REG_EBRACK));
  std::string out = capture_stdout([] {
    EXPECT_EQ(dc_regex_verify(nullptr, "a"), DC_EXEC_CHECK_NULL);
    EXPECT_EQ(dc_regex_verify("a", nullptr), DC_EXEC_CHECK_NULL);
  });
  EXPECT_EQ(out, "dc_regex_verify: param is NULL\ndc_regex_verify: param is NULL\n");
}

TEST(ExecChecks, ParaLegalityFlagsLeadingZeros) {
  // In the flagged rows a 0 is followed by another digit or a letter; in the others a 0 stands at
  // the end or before a comma, as in ":0,5" and ":10".
  struct Case {
    const char *para;
    u32 result;
  } cases[] = {
      {":01", 1}, {":00", 1}, {"x0a,1", 1}, {":0", 0}, {":0,5", 0},
      {":10", 0}, {":", 0},   {"0", 0},     {"", 0},
  };
  for (const auto &c : cases) {
    // Each case in a buffer of its exact size, so a read past the end shows.
    size_t n = strlen(c.para) + 1;
    auto buf = std::make_unique<char[]>(n);
    memcpy(buf.get(), c.para, n);
    EXPECT_EQ(dc_para_legality_check(buf.get()), c.result) << c.para;
  }
  EXPECT_EQ(dc_para_legality_check(nullptr), DC_EXEC_CHECK_NULL);
}

}  // namespace
