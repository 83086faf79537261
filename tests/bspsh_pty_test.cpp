// The operator console on a pseudo-terminal, driven as an operator drives
// it: keys are typed (Ctrl-C, Tab, arrows, bytes that are not UTF-8), the
// screen is read back, the terminal is hung up.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Types keys into the console program through the master side of a pseudo-terminal and checks the
// screen text that comes back. A test makes a Home, starts a Console that forks the program with
// that HOME, then alternates send and expect. Terminal bytes collect in one growing transcript,
// and a mark separates what earlier expects consumed from what is unread, so the order of expects
// matters. Text skipped by a match stays in last(), which is how a test shows that something did
// not appear.
extern char **environ;

namespace {

// Monotonic, so a change of the wall clock cannot stretch or cut a timeout.
uint64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

std::string read_all(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A private HOME for the console's history.
struct Home {
  std::string dir;
  Home() {
    char d[] = "/tmp/bspsh_pty.XXXXXX";
    if (mkdtemp(d) != nullptr) dir = d;
  }
  // rmdir needs an empty directory, so the history file goes first. Tests declare Home before
  // Console: the child is then ended before its HOME is removed.
  ~Home() {
    unlink(history().c_str());
    rmdir(dir.c_str());
  }
  std::string history() const { return dir + "/.bspsh_history"; }
};

// bspsh on the slave side of a pseudo-terminal of rows x cols.
class Console {
 public:
  Console(const std::vector<std::string> &args, const Home &home, int rows = 24, int cols = 100) {
    // O_CLOEXEC keeps the master out of the started program; a copy held there would keep the
    // terminal alive after hang_up().
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    std::string slave = ptsname(master_);
    struct winsize ws {};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    std::vector<std::string> env_s;
    // The inherited HOME is left out, so the program finds just one HOME entry.
    for (char **e = environ; *e != nullptr; e++)
      if (strncmp(*e, "HOME=", 5) != 0) env_s.push_back(*e);
    env_s.push_back("HOME=" + home.dir);
    std::vector<std::string> argv_s{BSPSH_PATH};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> emu_s{"qemu-aarch64", "-L", "/usr/aarch64-linux-gnu"};
    emu_s.insert(emu_s.end(), argv_s.begin(), argv_s.end());
    // The pointers refer into the strings of v, which must stay unchanged until the exec.
    auto ptrs = [](std::vector<std::string> &v) {
      std::vector<char *> p;
      for (auto &s : v) p.push_back(s.data());
      p.push_back(nullptr);
      return p;
    };
    std::vector<char *> argv = ptrs(argv_s), envp = ptrs(env_s), emu = ptrs(emu_s);
    pid_ = fork();
    if (pid_ == 0) {
      // A new session has no controlling terminal, which TIOCSCTTY requires; with one, a typed
      // Ctrl-C can become SIGINT.
      setsid();
      int fd = open(slave.c_str(), O_RDWR);
      if (fd < 0) _exit(126);
      ioctl(fd, TIOCSCTTY, 0);
      ioctl(fd, TIOCSWINSZ, &ws);
      dup2(fd, 0);
      dup2(fd, 1);
      dup2(fd, 2);
      // If the slave was itself opened as 0, 1 or 2, closing it would take away a standard stream.
      if (fd > 2) close(fd);
      // execve returns only on failure; the emulator is tried next, and 127 reports that neither
      // started.
      execve(argv[0], argv.data(), envp.data());
      execvpe(emu[0], emu.data(), envp.data());
      _exit(127);
    }
  }
  // The kill comes first because waitpid would otherwise block on a console still at its prompt.
  // exited_ keeps a reaped pid, which may be in use again, from being signalled.
  ~Console() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  bool ok() const { return master_ >= 0 && pid_ > 0; }

  void send(const std::string &keys) { (void)!write(master_, keys.data(), keys.size()); }

  // Waits until text appears after what was already expected; true when it
  // did. What came before it is kept in last().
  bool expect(const std::string &text, int timeout_ms = 30000) {
    // One deadline covers the whole wait, however many reads it takes.
    uint64_t end = now_ms() + static_cast<uint64_t>(timeout_ms);
    for (;;) {
      // The search restarts at the mark after each read, so a prompt arriving as "bsp" and "sh> "
      // is still found.
      size_t p = seen_.find(text, mark_);
      if (p != std::string::npos) {
        last_ = seen_.substr(mark_, p - mark_);
        mark_ = p + text.size();
        return true;
      }
      uint64_t t = now_ms();
      if (t >= end || !pump(static_cast<int>(end - t))) return false;
    }
  }
  const std::string &last() const { return last_; }
  // Reads until 200 ms pass without output or the terminal ends. The mark stays, so a failure
  // message shows everything since the last match.
  std::string rest() {
    while (pump(200)) {
    }
    return seen_.substr(mark_);
  }

  // Closes the terminal (a hang-up).
  void hang_up() {
    close(master_);
    master_ = -1;
  }
  // Gives the exit status, 128 plus the signal number (SIGHUP, 1, gives 129), or -1 when time runs
  // out.
  int wait_exit(int timeout_ms = 30000) {
    uint64_t end = now_ms() + static_cast<uint64_t>(timeout_ms);
    int st = 0;
    while (now_ms() < end) {
      // Output is drained while waiting, since a program blocked on a full terminal could not
      // exit.
      if (master_ >= 0) pump(50);
      else usleep(20000);
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        if (WIFEXITED(st)) return WEXITSTATUS(st);
        return 128 + WTERMSIG(st);
      }
    }
    return -1;
  }

 private:
  bool pump(int timeout_ms) {
    struct pollfd p = {master_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    seen_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int master_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string seen_, last_;
  // Index in seen_ just past the last matched text; a failed expect leaves it alone.
  size_t mark_ = 0;
};

constexpr char kPrompt[] = "bspsh> ";

TEST(BspshTerminal, CtrlCAtThePromptCancelsTheLine) {
  Home home;
  Console c({"--sim"}, home);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.expect(kPrompt)) << c.rest();
  c.send("versio");
  c.send("\x03");
  ASSERT_TRUE(c.expect("^C")) << c.rest();
  ASSERT_TRUE(c.expect(kPrompt));
  c.send("cpu\r");
  ASSERT_TRUE(c.expect("CPU type")) << c.rest();
  EXPECT_EQ(c.last().find("CbbDrv"), std::string::npos) << "the cancelled line ran";
  ASSERT_TRUE(c.expect(kPrompt));
  // Ctrl-D on an empty line ends the input.
  c.send("\x04");
  EXPECT_EQ(c.wait_exit(), 0);
  EXPECT_EQ(read_all(home.history()), "cpu\n");
}

TEST(BspshTerminal, CtrlCInterruptsTheRunningCommand) {
  Home home;
  Console c({"--sim", "--allow", "sleep"}, home);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.expect(kPrompt));
  c.send("sh:sleep 600\r");
  ASSERT_TRUE(c.expect("sh:sleep 600"));
  usleep(300000);  // the program has started (or is about to: the interrupt waits for it)
  c.send("\x03");
  ASSERT_TRUE(c.expect("command ended: interrupted")) << c.rest();
  // The mark is already past the first message, so this needs a second occurrence.
  ASSERT_TRUE(c.expect("ended: interrupted")) << c.rest();  // the result, in words
  ASSERT_TRUE(c.expect(kPrompt));
  c.send("exit\r");
  EXPECT_EQ(c.wait_exit(), 1);
}

// The sleep of 600 s far exceeds expect's 30 s, so only the 300 ms bound can let this pass.
TEST(BspshTerminal, ACommandEndsAtItsTimeBound) {
  Home home;
  Console c({"--sim", "--allow", "sleep", "--timeout", "300"}, home);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.expect(kPrompt));
  c.send("sh:sleep 600\r");
  ASSERT_TRUE(c.expect("command ended: it ran longer than its time bound of 300 ms")) << c.rest();
  ASSERT_TRUE(c.expect(kPrompt));
  c.send("version\r");
  ASSERT_TRUE(c.expect("CbbDrv")) << c.rest();
}

TEST(BspshTerminal, LongOutputComesScreenByScreen) {
  Home home;
  Console c({"--sim"}, home, 10, 80);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.expect(kPrompt));
  c.send("cat:/orvane/log/boot.log\r");
  const char kMore[] = "Press 'q' to exit or other to continue";
  ASSERT_TRUE(c.expect(kMore)) << c.rest();
  // Nine lines fill the ten rows with the prompt, each whole.
  std::string first = c.last();
  EXPECT_NE(first.find("boot: step 9 of 300 done\r\n"), std::string::npos) << first;
  EXPECT_EQ(first.find("step 10 "), std::string::npos) << first;
  c.send(" ");
  ASSERT_TRUE(c.expect(kMore));
  // The second screen again holds nine lines, 10 to 18.
  EXPECT_NE(c.last().find("boot: step 10 of 300 done\r\n"), std::string::npos) << c.last();
  EXPECT_NE(c.last().find("boot: step 18 of 300 done\r\n"), std::string::npos) << c.last();
  EXPECT_EQ(c.last().find("step 19 "), std::string::npos) << c.last();
  c.send("q");
  ASSERT_TRUE(c.expect(kPrompt));
  EXPECT_EQ(c.last().find("step 19 "), std::string::npos) << c.last();
}

TEST(BspshTerminal, TabCompletesToTheCommandsForm) {
  Home home;
  Console c({"--sim"}, home);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.expect(kPrompt));
  c.send("vers\t");
  ASSERT_TRUE(c.expect("version:")) << c.rest();
  c.send("\r");
  ASSERT_TRUE(c.expect("CbbDrv")) << c.rest();
  ASSERT_TRUE(c.expect(kPrompt));
  c.send("sh:pw\t");
  ASSERT_TRUE(c.expect("sh:pwd ")) << c.rest();
  c.send("\r");
  ASSERT_TRUE(c.expect(kPrompt));
  EXPECT_EQ(c.last().find("refused"), std::string::npos) << c.last();
  EXPECT_EQ(c.last().find("unknown"), std::string::npos) << c.last();
}

TEST(BspshTerminal, BytesThatAreNotUtf8AreKeptNotDropped) {
  Home home;
  Console c({"--sim"}, home);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.expect(kPrompt));
  // Were the two bytes dropped, the rest would run as "version".
  c.send("\xff\xfeversion\r");
  ASSERT_TRUE(c.expect("unknown command")) << c.rest();
  EXPECT_EQ(c.last().find("CbbDrv"), std::string::npos) << "a different command ran";
  ASSERT_TRUE(c.expect(kPrompt));
  c.send("exit\r");
  // exit keeps the status of the command before it, here 2 for an unknown one.
  EXPECT_EQ(c.wait_exit(), 2);
  EXPECT_EQ(read_all(home.history()), "\xff\xfeversion\nexit\n");
}

TEST(BspshTerminal, HistoryIsAppendedLineByLineAndSurvivesHangUps) {
  Home home;
  std::string old;
  for (int i = 0; old.size() < 20000; i++) old += "board " + std::to_string(i) + "\n";
  // The temporary stream is flushed and closed at the end of this statement, before a console
  // opens the file.
  std::ofstream(home.history(), std::ios::binary) << old;
  const std::pair<const char *, const char *> sessions[] = {{"cpu", "CPU type"}, {"version", "CbbDrv"}};
  for (const auto &[cmd, shown] : sessions) {
    Console c({"--sim"}, home);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.expect(kPrompt));
    c.send(std::string(cmd) + "\r");
    ASSERT_TRUE(c.expect(shown)) << c.rest();
    c.hang_up();
    EXPECT_NE(c.wait_exit(), -1);
  }
  std::string now = read_all(home.history());
  // On failure only the part after the old history is shown; the size check keeps substr in range
  // when the file came out shorter.
  EXPECT_TRUE(now == old + "cpu\nversion\n") << now.substr(old.size() < now.size() ? old.size() : 0);
  // The next session recalls them with the arrow keys.
  Console c({"--sim"}, home);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.expect(kPrompt));
  // Up twice passes "version" and lands on "cpu".
  c.send("\x1b[A\x1b[A\r");
  ASSERT_TRUE(c.expect("CPU type")) << c.rest();
}

}  // namespace
