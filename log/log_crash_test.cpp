// Crash survival of the log windows: writer processes with several threads
// are killed with SIGKILL at random moments; after every kill the windows
// must be readable by the next process, hold every line completed before the
// kill, whole, and nothing outside them may have been written.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bsp/log.h"
#include "bsp/logwin.h"
#include "sim/board.h"
#include "sim/uio.h"

namespace {

constexpr uint64_t kBase = 0x80000000ull;
constexpr uint64_t kGuardLen = 0x1001;
constexpr uint32_t kPubLen = 0x400000;
constexpr uint32_t kModLen = 0x400000;
constexpr uint64_t kPub = kBase + kGuardLen;
constexpr uint64_t kMod = kPub + kPubLen + kGuardLen;
constexpr uint64_t kWinSize = kMod - kBase + kModLen + kGuardLen;
constexpr uint8_t kGuard = 0x5A;
constexpr u32 kCode = 0x2000004;  // module 0x020, level 4: stored, not printed
constexpr int kProcs = 3;
constexpr int kThreads = 2;
constexpr unsigned kLinesPerThread = 150;

struct Announce {
  uint32_t id;
  uint32_t seq;
};

// Writer processes of one run. Whatever happens to the test (a failed
// assertion, the test process killed by a timeout), no writer outlives it:
// each dies with its parent, and the ones still running at the end of the
// scope are killed and reaped.
class Writers {
 public:
  ~Writers() { kill_all(); }
  // Forks a writer running fn (which must not return). Returns its pid, or
  // -1 when the fork fails.
  template <class F>
  pid_t start(F fn) {
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(5);  // the parent died before the line above
      fn();
      _exit(6);
    }
    if (pid > 0) pids_.push_back(pid);
    return pid;
  }
  // Kills every writer and returns the wait status of each.
  std::vector<int> kill_all() {
    std::vector<int> st;
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) {
      int s = 0;
      while (waitpid(pid, &s, 0) < 0 && errno == EINTR) {
      }
      st.push_back(s);
    }
    pids_.clear();
    return st;
  }

 private:
  std::vector<pid_t> pids_;
};

// Waits (bounded) until fd has something to read.
bool readable_within(int fd, int timeout_ms) {
  struct pollfd p = {fd, POLLIN, 0};
  int r;
  while ((r = poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
  }
  return r > 0;
}

std::string filler(uint32_t id, uint32_t seq) {
  return std::string(5 + (id * 7 + seq) % 30, static_cast<char>('a' + (id + seq) % 26));
}

// A writer process: attaches both windows as a fresh process does and logs
// from several threads, announcing every completed line through the pipe.
[[noreturn]] void writer(int pipe_fd, uint32_t first_id, uint32_t seed) {
  dc_log_module_cfg e{};
  e.module_id = 0x20;
  e.phys_addr = kMod;
  e.size = kModLen;
  if (dc_log_init(kPub, kPubLen) != 0 || dc_log_config_module(&e, 1) != 0) _exit(3);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([=] {
      std::minstd_rand rnd(seed + static_cast<uint32_t>(t));
      uint32_t id = first_id + static_cast<uint32_t>(t);
      for (uint32_t seq = 1; seq <= kLinesPerThread; ++seq) {
        dc_log_msg(kCode, "W%u S%u %s\n", id, seq, filler(id, seq).c_str());
        Announce a{id, seq};
        if (write(pipe_fd, &a, sizeof a) != sizeof a) _exit(4);
        if (seq % 8 == 0) usleep(rnd() % 100);
      }
    });
  }
  for (auto &t : ts) t.join();
  for (;;) pause();
}

class LogCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    mem_ = sim::add_uio(b_, "logmem", {{"logmem", kBase, kWinSize}});
    memset(mem_->window(0), kGuard, kWinSize);
  }
  uint8_t *at(uint64_t phys) { return mem_->window(0) + (phys - kBase); }

  // Lays the windows out in a process that is not killed.
  void prepare(uint32_t pub_len, bool with_module) {
    pid_t pid = fork();
    if (pid == 0) {
      dc_log_module_cfg e{};
      e.module_id = 0x20;
      e.phys_addr = kMod;
      e.size = kModLen;
      bool ok = dc_log_init(kPub, pub_len) == 0 && (!with_module || dc_log_config_module(&e, 1) == 0);
      _exit(ok ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }

  void expect_guards() {
    const std::pair<uint64_t, uint64_t> gaps[] = {
        {kBase, kGuardLen}, {kPub + kPubLen, kGuardLen}, {kMod + kModLen, kGuardLen}};
    for (auto [start, len] : gaps) {
      for (uint64_t i = 0; i < len; ++i) {
        ASSERT_EQ(at(start)[i], kGuard) << std::hex << start + i;
      }
    }
  }

  // Checks one window and returns the number of lines per writer found.
  std::map<uint32_t, uint32_t> check_window(uint64_t phys, uint32_t size, bool start_lines_allowed) {
    std::map<uint32_t, uint32_t> last;
    uint32_t hdr[3];
    memcpy(hdr, at(phys), sizeof hdr);
    EXPECT_EQ(hdr[0], 0xFFFFFFFFu);
    EXPECT_EQ(hdr[2], size - 12);
    EXPECT_LT(hdr[1], hdr[2]);
    if (hdr[1] >= hdr[2]) return last;
    std::string text(reinterpret_cast<char *>(at(phys)) + 12, hdr[1]);
    if (!text.empty()) {
      EXPECT_EQ(text.back(), '\n');
    }
    size_t p = 0;
    while (p < text.size()) {
      size_t nl = text.find('\n', p);
      if (nl == std::string::npos) break;
      std::string line = text.substr(p, nl - p);
      p = nl + 1;
      size_t close = line.find(']');
      EXPECT_TRUE(line[0] == '[' && close != std::string::npos) << line;
      if (close == std::string::npos) continue;
      std::string msg = line.substr(close + 1);
      if (start_lines_allowed && msg.rfind("@log init {", 0) == 0) continue;
      unsigned id = 0, seq = 0;
      char fill[64] = {};
      int got = sscanf(msg.c_str(), "W%u S%u %63s", &id, &seq, fill);
      EXPECT_EQ(got, 3) << "torn line: " << line;
      if (got != 3) continue;
      EXPECT_EQ(std::string(fill), filler(id, seq)) << "torn line: " << line;
      EXPECT_EQ(seq, last[id] + 1) << "line lost or doubled: " << line;
      last[id] = seq;
    }
    return last;
  }

  sim::Board b_;
  std::shared_ptr<sim::UioDevice> mem_;
};

TEST_F(LogCrash, KilledWritersLeaveEveryWindowReadableAndComplete) {
  // Run 0 lays the windows out and is not killed: a window that has never
  // been initialised has no text to protect.
  prepare(kPubLen, true);

  const uint32_t seed = 0x5eed1234;
  std::mt19937 rnd(seed);
  // Per window: writer id -> the allowed number of its lines [lo, hi]. The
  // windows are counted apart: a kill between the public and the module
  // window leaves an unannounced line in one of them only.
  std::map<uint32_t, std::pair<uint32_t, uint32_t>> expect[2];
  constexpr int kRuns = 40;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run) + " seed " + std::to_string(seed));
    int pfd[2];
    ASSERT_EQ(pipe(pfd), 0);
    Writers writers;
    for (int p = 0; p < kProcs; ++p) {
      uint32_t first_id = static_cast<uint32_t>(run * kProcs * kThreads + p * kThreads + 1);
      uint32_t s = static_cast<uint32_t>(rnd());
      int wfd = pfd[1], rfd = pfd[0];
      pid_t pid = writers.start([=] {
        close(rfd);
        writer(wfd, first_id, s);
      });
      ASSERT_GT(pid, 0);
    }
    close(pfd[1]);
    std::map<uint32_t, uint32_t> announced;
    // The kill comes at a random moment after the first line is out, so that
    // it lands among the writes however slowly the writers start (a loaded
    // machine, an emulator). The wait is bounded: writers that never get
    // going are caught by their exit status below.
    Announce a;
    if (readable_within(pfd[0], 20000) && read(pfd[0], &a, sizeof a) == sizeof a) announced[a.id] = a.seq;
    usleep(rnd() % 3000);
    for (int st : writers.kill_all()) {
      ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "writer failed: " << st;
    }
    while (read(pfd[0], &a, sizeof a) == sizeof a) announced[a.id] = std::max(announced[a.id], a.seq);
    close(pfd[0]);
    // A writer's lines: every announced one, possibly one more that was
    // complete in the window when the kill came before its announcement.
    // Lines of earlier runs must all still be there, unchanged.
    for (auto &ex : expect) {
      for (int p = 0; p < kProcs * kThreads; ++p) {
        uint32_t id = static_cast<uint32_t>(run * kProcs * kThreads + p + 1);
        uint32_t l = announced.count(id) ? announced[id] : 0;
        ex[id] = {l, std::min(l + 1, kLinesPerThread)};
      }
    }
    const std::tuple<uint64_t, uint32_t, bool> wins[2] = {{kPub, kPubLen, true}, {kMod, kModLen, false}};
    for (int w = 0; w < 2; ++w) {
      auto [phys, size, starts] = wins[w];
      std::map<uint32_t, uint32_t> found = check_window(phys, size, starts);
      for (auto &[id, range] : expect[w]) {
        uint32_t k = found.count(id) ? found[id] : 0;
        EXPECT_TRUE(k >= range.first && k <= range.second)
            << "window " << w << " writer " << id << ": " << k << " lines, expected " << range.first << ".."
            << range.second;
        range = {k, k};
      }
    }
    expect_guards();
    if (HasFailure()) break;
  }
}

// With a small window the ring wraps often; whatever moment the kill comes,
// the text from 0 to WritePos is made of whole lines only.
TEST_F(LogCrash, KilledWritersLeaveWholeLinesInAWrappingRing) {
  constexpr uint32_t kSmall = 2560;
  prepare(kSmall, false);
  std::mt19937 rnd(0xC0FFEE);
  for (int run = 0; run < 30; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    Writers writers;
    for (int p = 0; p < 2; ++p) {
      uint32_t s = static_cast<uint32_t>(rnd());
      int rfd = ready[0], wfd = ready[1];
      pid_t pid = writers.start([=] {
        close(rfd);
        if (dc_log_init(kPub, kSmall) != 0) _exit(3);
        if (write(wfd, "r", 1) != 1) _exit(4);
        std::vector<std::thread> ts;
        for (int t = 0; t < kThreads; ++t) {
          ts.emplace_back([=] {
            std::minstd_rand r(s + static_cast<uint32_t>(t));
            uint32_t id = static_cast<uint32_t>(p * kThreads + t + 1);
            for (uint32_t seq = 1;; ++seq) dc_log_msg_ext(4, "[x]W%u S%u %s\n", id, seq, filler(id + r() % 7, seq).c_str());
          });
        }
        for (auto &t : ts) t.join();
        _exit(0);
      });
      ASSERT_GT(pid, 0);
    }
    close(ready[1]);
    // As above: the kill lands while the writers are writing (bounded wait
    // for both to have attached).
    char c;
    for (int p = 0; p < 2 && readable_within(ready[0], 20000) && read(ready[0], &c, 1) == 1; ++p) {
    }
    close(ready[0]);
    usleep(200 + rnd() % 2000);
    for (int st : writers.kill_all()) {
      ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "writer failed: " << st;
    }
    uint32_t hdr[3];
    memcpy(hdr, at(kPub), sizeof hdr);
    ASSERT_EQ(hdr[0], 0xFFFFFFFFu);
    ASSERT_LT(hdr[1], hdr[2]);
    std::string text(reinterpret_cast<char *>(at(kPub)) + 12, hdr[1]);
    size_t p = 0;
    while (p < text.size()) {
      size_t nl = text.find('\n', p);
      ASSERT_NE(nl, std::string::npos) << "cut line at the end";
      std::string line = text.substr(p, nl - p);
      p = nl + 1;
      if (line.rfind("[", 0) == 0 && line.find("@log init") != std::string::npos) continue;
      unsigned id = 0, seq = 0;
      char fill[64] = {};
      ASSERT_EQ(sscanf(line.c_str(), "[x]W%u S%u %63s", &id, &seq, fill), 3) << line;
      std::string f(fill);
      ASSERT_FALSE(f.empty());
      ASSERT_EQ(f, std::string(f.size(), f[0])) << line;
    }
    for (uint64_t i = 0; i < kGuardLen; ++i) ASSERT_EQ(at(kBase)[i], kGuard);
    for (uint64_t i = 0; i < 64; ++i) ASSERT_EQ(at(kPub + kSmall)[i], kGuard);
  }
}

}  // namespace
