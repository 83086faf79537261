// Main of every test program.
//
// Under CTest each case runs as its own process (the program is started with
// --gtest_filter naming exactly one case) and runs in this process as usual.
// Started by hand for more than one case (no filter, or a pattern), the
// program is a supervisor instead: it lists the cases it would run and runs
// each in a child process of its own, with a time bound, so that cases that
// expect a fresh process (one simulated board, process-wide state set once)
// pass as they do under CTest, and a hanging case is killed rather than
// hanging the run. It prints a line per case, the output of failed ones, and
// at the end the skipped cases with their reasons.
//
// Environment:
//   BSP_TEST_IN_PROCESS=1   run every selected case in this process
//   BSP_TEST_TIMEOUT=<s>    bound per case in the supervisor (default 300)
//   BSP_TEST_SKIP_LOG=<f>   append "<case>: <reason>" for every skipped case
//                           (scripts/test.sh prints them after CTest)
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

constexpr const char *kChildEnv = "BSP_TEST_IN_PROCESS";
std::string g_argv0;  // the children run with the program's own argv[0]

// Records skipped cases and their reasons in the file BSP_TEST_SKIP_LOG names.
class SkipLog : public ::testing::EmptyTestEventListener {
 public:
  explicit SkipLog(const char *path) : path_(path) {}
  // (The result callback runs under gtest's own lock: the case's name is
  // taken when it starts.)
  void OnTestStart(const ::testing::TestInfo &t) override {
    current_ = std::string(t.test_suite_name()) + "." + t.name();
  }
  void OnTestPartResult(const ::testing::TestPartResult &r) override {
    if (!r.skipped()) return;
    std::string reason = r.message();
    for (char &c : reason)
      if (c == '\n') c = ' ';
    std::string line = current_ + ": " + (reason.empty() ? "(no reason given)" : reason) + "\n";
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!write(fd, line.data(), line.size());
    close(fd);
  }

 private:
  std::string path_;
  std::string current_;
};

// Runs argv as a child with its output into out; waits at most bound_s.
// Returns the wait status, or -1 when the child had to be killed.
int run_child(const std::vector<std::string> &args, int bound_s, std::string *out) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -2;
  pid_t pid = fork();
  if (pid < 0) return -2;
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    setenv(kChildEnv, "1", 1);
    std::vector<char *> av;
    for (const std::string &a : args) av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    execv("/proc/self/exe", av.data());
    _exit(127);
  }
  close(fds[1]);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  struct timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  int status = 0;
  bool done = false, killed = false;
  for (;;) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    if (!done && waitpid(pid, &status, WNOHANG) == pid) done = true;
    if (done && n == 0) break;  // exited and its output drained
    if (done && n < 0 && errno == EAGAIN) {
      // A grandchild may still hold the pipe: give it a moment only.
      struct timespec w = {0, 20 * 1000 * 1000};
      nanosleep(&w, nullptr);
      while ((n = read(fds[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
      break;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (!done && now.tv_sec - t0.tv_sec >= bound_s) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      killed = true;
      break;
    }
    struct timespec w = {0, 5 * 1000 * 1000};
    nanosleep(&w, nullptr);
  }
  close(fds[0]);
  return killed ? -1 : status;
}

// The cases the user's arguments select, as "Suite.Name".
std::vector<std::string> list_cases(const std::vector<std::string> &user_args) {
  std::vector<std::string> args = {g_argv0};
  args.insert(args.end(), user_args.begin(), user_args.end());
  args.push_back("--gtest_list_tests");
  std::string out;
  std::vector<std::string> cases;
  if (run_child(args, 120, &out) != 0) return cases;
  std::string suite;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) continue;
    if (line[0] != ' ') {
      suite = line.substr(0, line.find(' '));  // "Suite." possibly followed by "  # TypeParam"
    } else {
      size_t b = line.find_first_not_of(' ');
      size_t e = line.find("  #", b);
      cases.push_back(suite + line.substr(b, e == std::string::npos ? std::string::npos : e - b));
    }
  }
  return cases;
}

// The reason text of a skipped case's output: the lines before "[  SKIPPED ]".
std::string skip_reason(const std::string &out) {
  size_t s = out.find("[  SKIPPED ]");
  if (s == std::string::npos) return "";
  size_t run = out.rfind("[ RUN      ]", s);
  size_t from = run == std::string::npos ? 0 : out.find('\n', run) + 1;
  std::string r;
  for (size_t p = from; p < s;) {
    size_t e = out.find('\n', p);
    if (e == std::string::npos || e > s) e = s;
    std::string line = out.substr(p, e - p);
    p = e + 1;
    // gtest prints "file:line: Skipped" before the message.
    if (line.empty() || line.find(": Skipped") != std::string::npos || line == "Skipped") continue;
    if (!r.empty()) r += ' ';
    r += line;
  }
  return r.empty() ? "(no reason given)" : r;
}

int supervise(const std::vector<std::string> &user_args) {
  std::vector<std::string> cases = list_cases(user_args);
  if (cases.empty()) {
    fprintf(stderr, "no test cases selected (or the listing failed)\n");
    return 1;
  }
  int bound = 300;
  if (const char *t = getenv("BSP_TEST_TIMEOUT")) bound = atoi(t) > 0 ? atoi(t) : bound;
  // Arguments other than the filter go to every child (e.g. --gtest_repeat).
  std::vector<std::string> pass;
  for (const std::string &a : user_args)
    if (a.rfind("--gtest_filter", 0) != 0) pass.push_back(a);
  std::vector<std::string> failed, skipped;
  printf("[==========] %zu cases, each in a process of its own (bound %d s)\n", cases.size(), bound);
  fflush(stdout);
  for (const std::string &c : cases) {
    std::vector<std::string> args = {g_argv0, "--gtest_filter=" + c};
    args.insert(args.end(), pass.begin(), pass.end());
    std::string out;
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    int st = run_child(args, bound, &out);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    long ms = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
    if (st >= 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0) {
      if (out.find("[  SKIPPED ]") != std::string::npos) {
        printf("[  SKIPPED ] %s\n", c.c_str());
        skipped.push_back(c + ": " + skip_reason(out));
      } else {
        printf("[       OK ] %s (%ld ms)\n", c.c_str(), ms);
      }
    } else {
      fputs(out.c_str(), stdout);
      if (st == -1)
        printf("[  TIMEOUT ] %s: killed after %d s\n", c.c_str(), bound);
      else if (st >= 0 && WIFSIGNALED(st))
        printf("[  FAILED  ] %s: killed by signal %d\n", c.c_str(), WTERMSIG(st));
      else
        printf("[  FAILED  ] %s\n", c.c_str());
      failed.push_back(c);
    }
    fflush(stdout);
  }
  printf("[==========] %zu cases: %zu passed, %zu failed, %zu skipped\n", cases.size(),
         cases.size() - failed.size() - skipped.size(), failed.size(), skipped.size());
  for (const std::string &f : failed) printf("[  FAILED  ] %s\n", f.c_str());
  if (!skipped.empty()) {
    printf("Skipped cases and their reasons:\n");
    for (const std::string &s : skipped) printf("  %s\n", s.c_str());
  }
  return failed.empty() ? 0 : 1;
}

// True when the arguments ask for one named case (how CTest starts a case),
// for a listing, or for anything other than running cases.
bool run_here(int argc, char **argv) {
  if (getenv(kChildEnv) != nullptr) return true;
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    if (strncmp(a, "--gtest_list_tests", 18) == 0 || strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0 ||
        strncmp(a, "--gtest_internal", 16) == 0)
      return true;
    if (strncmp(a, "--gtest_filter=", 15) == 0) {
      const char *f = a + 15;
      if (strpbrk(f, "*?:-") == nullptr && *f != '\0') return true;  // exactly one case
    }
  }
  return false;
}

}  // namespace

// Under AddressSanitizer: tasks are deleted by thread cancellation, and the
// unwinding of a cancelled thread leaves the shadow of its unwound frames
// poisoned; the sanitizer's own removal of its alternate signal stack at
// thread exit then reports a false stack overflow. Without that stack the
// reports stay those of the code under test.
extern "C" const char *__asan_default_options() { return "use_sigaltstack=0"; }

int main(int argc, char **argv) {
  g_argv0 = argv[0];
  if (!run_here(argc, argv)) return supervise(std::vector<std::string>(argv + 1, argv + argc));
  ::testing::InitGoogleTest(&argc, argv);
  if (const char *log = getenv("BSP_TEST_SKIP_LOG"); log != nullptr && *log != '\0')
    ::testing::UnitTest::GetInstance()->listeners().Append(new SkipLog(log));
  return RUN_ALL_TESTS();
}
