/*
 * Runs log calls with standard output captured and compares the captured text, character by
 * character where the prefix matters. The threshold, the tag and the clock source are settings of
 * the whole process, and tests that change them do not all put them back, while others expect
 * threshold 3, tag 0 and clock 0. What a test sees therefore depends on which tests ran earlier in
 * the same process.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctype.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>

#include "bsp/log.h"
#include "bsp/os.h"
#include "runtime/log/log_core.h"
#include "sim/capture.h"

namespace {

using sim::capture_stdout;

// Whether line is "[YYYY-MM-DD,hh:mm:ss:CLOCK:TAG:pPID:tTID]" + rest.
bool line_is(const std::string &line, const std::string &clock, const std::string &tag, unsigned pid,
             unsigned tid, const std::string &rest) {
  // In the shape a 'd' stands for one digit and any other character for itself. Only the form of
  // the time is checked, since its value is not known in advance.
  const char *shape = "[dddd-dd-dd,dd:dd:dd:";
  size_t n = strlen(shape);
  // Without this check a short line would be indexed past its end below.
  if (line.size() < n) return false;
  for (size_t i = 0; i < n; i++) {
    // The cast matters because isdigit is undefined for negative char values.
    if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) return false;
  }
  // The remainder is compared as a whole, so extra text before or after the message also fails.
  return line.substr(n) == clock + ":" + tag + ":p" + std::to_string(pid) + ":t" + std::to_string(tid) + "]" + rest;
}

TEST(LogCall, LineHasPrefixWithZeroClockAndTagByDefault) {
  std::string out = capture_stdout([] { dc_log_msg(0x100001, "hello %d\n", 42); });
  EXPECT_TRUE(line_is(out, "0", "0", getpid(), dc_gettid(), "hello 42\n")) << out;
}

TEST(LogCall, ThresholdDecidesWhatIsPrinted) {
  EXPECT_EQ(g_ulCbbLogLevel, 3u);
  struct Case {
    u32 code;
    // The codes differ in their last hex digit: with the threshold at 3, those ending in 1, 2 and
    // 3 are printed and those ending in 4 and F are not.
    bool printed;
  } cases[] = {{0x100001, true}, {0x1B10002, true}, {0x3, true}, {0x1B10004, false}, {0x10000F, false}};
  for (const auto &c : cases) {
    std::string out = capture_stdout([&] { dc_log_msg(c.code, "line\n"); });
    EXPECT_EQ(!out.empty(), c.printed) << std::hex << c.code;
  }
  // The call returns the level it replaces, so the 4 returned by the next call confirms that this
  // one was stored.
  EXPECT_EQ(dc_log_set_level(4), 3u);
  EXPECT_NE(capture_stdout([] { dc_log_msg(0x1B10004, "detail\n"); }), "");
  // Level 0 silences even a code ending in 1, and it stays set when the test ends.
  EXPECT_EQ(dc_log_set_level(0), 4u);
  EXPECT_EQ(capture_stdout([] { dc_log_msg(0x100001, "fail\n"); }), "");
}

// The limit covers the whole line: with dc_log_msg the prefix uses up part of the 511 characters,
// while dc_log_msg_ext has room for 511 characters of message.
TEST(LogCall, LongMessageIsCutToFiveHundredElevenCharacters) {
  std::string big(2000, 'x');
  std::string out = capture_stdout([&] { dc_log_msg(1, "%s", big.c_str()); });
  EXPECT_EQ(out.size(), 511u);
  EXPECT_EQ(out.back(), 'x');
  std::string ext = capture_stdout([&] { dc_log_msg_ext(1, "%s", big.c_str()); });
  EXPECT_EQ(ext, std::string(511, 'x'));
}

TEST(LogCall, NullFormatPrintsNoticeOnly) {
  std::string out = capture_stdout([] { dc_log_msg(1, nullptr); });
  // Comparing for equality also shows that the notice carries no prefix, even from dc_log_msg.
  EXPECT_EQ(out, "the input parameter fmt is null\n");
  out = capture_stdout([] { dc_log_msg_ext(1, nullptr); });
  EXPECT_EQ(out, "the input parameter fmt is null\n");
}

TEST(LogCall, ExtVariantHasNoPrefix) {
  EXPECT_EQ(capture_stdout([] { dc_log_msg_ext(2, "raw %s\r\n", "text"); }), "raw text\r\n");
}

TEST(LogCall, ExtendedInformationTagAndClockCountAppearInPrefix) {
  // Packing puts the pointer directly behind the 4-byte tag, with no padding between them.
  struct {
    u32 tag;
    void *cb;
  } __attribute__((packed)) cfg = {0xABCD, nullptr};
  EXPECT_EQ(dc_log_config_ext_info(&cfg), 0u);
  EXPECT_EQ(g_ext_config.tag, 0xABCDu);
  EXPECT_EQ(dc_log_config_ext_info(nullptr), 0u);  // changes nothing
  EXPECT_EQ(g_ext_config.tag, 0xABCDu);
  // The count is expected in upper-case hex without leading zeros, 0x1F00AB as "1F00AB", whereas
  // the tag is decimal, 0xABCD as 43981.
  bsp::logcore::set_clock0_source([](uint64_t *c) {
    *c = 0x1F00ABull;
    return true;
  });
  std::string out = capture_stdout([] { dc_log_msg(1, "x\n"); });
  EXPECT_TRUE(line_is(out, "1F00AB", std::to_string(0xABCD), getpid(), dc_gettid(), "x\n")) << out;
  // A source that returns false gives clock 0 again, and the tag set earlier remains.
  bsp::logcore::set_clock0_source([](uint64_t *) { return false; });
  out = capture_stdout([] { dc_log_msg(1, "x\n"); });
  EXPECT_TRUE(line_is(out, "0", "43981", getpid(), dc_gettid(), "x\n")) << out;
}

TEST(LogCall, ThreadAndForkedChildShowTheirOwnIds) {
  // Logging here before the thread and the fork means that ids remembered from this call would
  // show up as wrong ids later.
  std::string main_out = capture_stdout([] { dc_log_msg(1, "main\n"); });
  u32 main_tid = dc_gettid();
  std::string thr_out;
  u32 thr_tid = 0;
  std::thread t([&] {
    thr_tid = dc_gettid();
    thr_out = capture_stdout([] { dc_log_msg(1, "thread\n"); });
  });
  // The join must come before thr_tid and thr_out are read, as the thread writes both.
  t.join();
  EXPECT_NE(main_tid, thr_tid);
  EXPECT_NE(thr_out.find(":t" + std::to_string(thr_tid) + "]"), std::string::npos) << thr_out;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The child's only thread has a thread id equal to its process id, which is why the expected
  // text below uses pid twice.
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 1);
    dc_log_msg(1, "child\n");
    // _exit skips exit handlers and stdio flushing, so the child does not carry on with the test
    // run. The line must have reached the pipe by the time dc_log_msg returns.
    _exit(0);
  }
  // With the parent's write end closed, read returns 0 if the child writes nothing, instead of
  // blocking.
  close(fds[1]);
  // The zeroed buffer is larger than a 511-character line and one byte is held back from read, so
  // the text stays terminated.
  char buf[600] = {};
  ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  ASSERT_GT(n, 0);
  std::string child(buf);
  EXPECT_NE(child.find(":p" + std::to_string(pid) + ":t" + std::to_string(pid) + "]child\n"), std::string::npos)
      << child;
}

// The first __bsp_log call of a process attaches the driver's log area; these
// tests look at the later calls.
class BspLog : public ::testing::Test {
 protected:
  // Runs before each test of the fixture; the capture keeps anything the first call prints out of
  // the later comparisons.
  void SetUp() override {
    capture_stdout([] { __bsp_log(4, "first\n"); });
  }
};

TEST_F(BspLog, NullFormatLogsNoticeAndReturnsOne) {
  int r = 0;
  std::string out = capture_stdout([&] { r = __bsp_log(1, nullptr); });
  EXPECT_EQ(r, 1);
  EXPECT_TRUE(line_is(out, "0", "0", getpid(), dc_gettid(), "[__bsp_log]fmt NULL\n")) << out;
  // The line is a failure line whatever level was asked for: it passes the
  // default threshold even for a detail-level call.
  out = capture_stdout([&] { r = __bsp_log(4, nullptr); });
  EXPECT_EQ(r, 1);
  EXPECT_TRUE(line_is(out, "0", "0", getpid(), dc_gettid(), "[__bsp_log]fmt NULL\n")) << out;
}

TEST_F(BspLog, ReturnsFormattedLengthAndPassesLevel) {
  int r = 0;
  std::string out = capture_stdout([&] { r = __bsp_log(1, "%s=%u\n", "value", 7u); });
  // "value=7" and its line end make 8 characters; the prefix is not counted.
  EXPECT_EQ(r, 8);
  EXPECT_NE(out.find("]value=7\n"), std::string::npos);
  out = capture_stdout([&] { r = __bsp_log(4, "hidden\n"); });
  // The length is returned even when the threshold suppresses the line.
  EXPECT_EQ(r, 7);
  EXPECT_EQ(out, "");
  std::string big(1000, 'y');
  out = capture_stdout([&] { r = __bsp_log(1, "%s", big.c_str()); });
  EXPECT_EQ(r, 511);
  EXPECT_EQ(out.size(), 511u);
}

// The console threshold and the tag are changed while other threads log
// (ThreadSanitizer checks the accesses): every line shows one of the tags set.
TEST(LogCall, SettingsChangeWhileOtherThreadsLog) {
  std::atomic<bool> stop{false};
  std::atomic<int> logged{0};
  std::string out = capture_stdout([&] {
    std::thread writers[2];
    for (auto &w : writers)
      w = std::thread([&] {
        while (!stop.load()) {
          dc_log_msg(0x100001, "racing line\n");
          logged++;
        }
      });
    dc_log_ext_config cfg[2] = {{0x1111, nullptr}, {0x2222, nullptr}};
    // The loop also waits for 200 logged lines, so the settings really change while the writers
    // run. Even rounds set level 3 and tag 0x1111, odd rounds level 0 and tag 0x2222.
    for (int i = 0; i < 2000 || logged.load() < 200; i++) {
      dc_log_set_level(i % 2 ? 0 : 3);
      EXPECT_EQ(dc_log_config_ext_info(&cfg[i % 2]), 0u);
    }
    dc_log_set_level(3);
    stop = true;
    // Joining inside the capture keeps late lines from escaping it, and a thread destroyed while
    // joinable would end the process.
    for (auto &w : writers) w.join();
  });
  size_t pos = 0, lines = 0;
  while ((pos = out.find("racing line\n", pos)) != std::string::npos) {
    // A prefix holds a single '[', so the nearest one before the message starts its line.
    size_t start = out.rfind('[', pos);
    // The tags appear in decimal: 4369 is 0x1111, 8738 is 0x2222, and 0 is seen before the first
    // change.
    std::string prefix = out.substr(start, pos - start);
    // "[time:clock:tag:pPID:tTID]"
    EXPECT_TRUE(prefix.find(":0:4369:p") != std::string::npos || prefix.find(":0:8738:p") != std::string::npos ||
                prefix.find(":0:0:p") != std::string::npos)
        << prefix;
    // Steps over the 12 characters of "racing line" and its line end.
    pos += 12;
    lines++;
  }
  // Without this the loop above would pass on empty output.
  EXPECT_GT(lines, 0u);
}

}  // namespace
