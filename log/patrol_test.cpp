#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bsp/exec.h"
#include "bsp/patrol.h"
#include "sim/board.h"
#include "sim/capture.h"
#include "sim/uio.h"

namespace {

using sim::capture_stdout;

constexpr uint64_t kBase = 0xA0000000ull;
constexpr uint64_t kLen = 0x10000;

// Runs cmd through the shell and returns its standard output. The exit status is dropped, so a
// failing command yields just what it printed, and a failed popen yields an empty string.
std::string sh(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Gives each test its own board, a zeroed 64 KiB window and parameters that start-up accepts. A
// test changes param_ before calling init(), for instance a smaller file_length to force a file
// switch.
class Patrol : public ::testing::Test {
 protected:
  void SetUp() override {
    dev_ = sim::add_uio(b_, "patrol", {{"patrol", kBase, kLen}});
    // A zeroed window has no header magic, so start-up finds nothing to recover unless a test
    // calls old_window() first.
    memset(win(), 0, kLen);
    b_.dir("/tmp/pat");
    param_.phys_addr = kBase;
    param_.length = kLen;
    param_.file = "/tmp/pat/PAT";
    param_.file_length = 0x20000;
    param_.file_num = 3;
    param_.period = 15;
    param_.tiny = 3;
  }
  uint8_t *win() { return dev_->window(0); }
  // Bytes of records in the window, taken from offset 32 of its header. The 40 header bytes are
  // not counted, so a full window reads kLen - 40.
  uint64_t used() {
    uint64_t u;
    memcpy(&u, win() + 32, 8);
    return u;
  }
  // Writes a valid header holding n record bytes of c.
  void old_window(uint64_t n, char c) {
    // Clearing the header first also supplies the zero byte after the 17 magic characters copied
    // next, which leave out their terminator. The caller keeps n within kLen - 40, as the fill
    // below has no check.
    memset(win(), 0, 40);
    memcpy(win(), "PATROL_LOG_HEADER", 17);
    uint16_t four = 4;
    memcpy(win() + 30, &four, 2);
    memcpy(win() + 32, &n, 8);
    memset(win() + 40, c, n);
  }
  u32 init() {
    // Starts at a nonzero value so that a call that never ran cannot pass for success.
    u32 r = 9;
    capture_stdout([&] { r = dc_patrol_init(&param_); });
    return r;
  }
  // Prints one member of a board archive to the pipe without unpacking it to disk. The single
  // quotes hold as long as neither path contains one.
  std::string untar(const std::string &archive, const std::string &member) {
    return sh("tar -xzOf '" + b_.host_path(archive) + "' '" + member + "' 2>/dev/null");
  }
  // Declared before dev_, so it is destroyed after it.
  sim::Board b_;
  std::shared_ptr<sim::UioDevice> dev_;
  dc_patrol_param param_{};
};

TEST_F(Patrol, ParameterChecks) {
  EXPECT_EQ(dc_patrol_init(nullptr), DC_PATROL_ERR_PARAM);
  struct Case {
    uint64_t length;
    u32 period, tiny;
    const char *file;
  } cases[] = {{kLen, 14, 3, "/tmp/pat/PAT"}, {kLen, 15, 2, "/tmp/pat/PAT"}, {0x7FFF, 15, 3, "/tmp/pat/PAT"},
               {kLen, 15, 3, nullptr}};
  // Each case breaks one rule and keeps the rest valid: a period of 14 where 15 passes, a tiny
  // period of 2 where 3 passes, a window of 0x7FFF bytes, and no file name.
  for (const Case &c : cases) {
    param_.length = c.length;
    param_.period = c.period;
    param_.tiny = c.tiny;
    param_.file = c.file;
    EXPECT_EQ(init(), DC_PATROL_ERR_PARAM) << c.length << " " << c.period << " " << c.tiny;
  }
  // Nothing works before a successful start-up.
  dc_patrol_rec rec{};
  // A record with zero length and null data is valid once started, so the missing start-up is the
  // sole reason for this refusal. A backup at this stage has nothing to move and reports success.
  EXPECT_EQ(dc_patrol_record(&rec), DC_PATROL_ERR_NOINIT);
  EXPECT_EQ(dc_patrol_start(), DC_PATROL_ERR_NOINIT);
  EXPECT_EQ(dc_patrol_backup_mem_log_to_file(), 0u);
}

TEST_F(Patrol, StartUpRecoversTheWindowAndRotatesArchives) {
  for (int i = 0; i < 3; i++) b_.file("/tmp/pat/PAT0" + std::to_string(i) + ".TGZ", "a" + std::to_string(i));
  b_.file("/tmp/pat/PAT.P1", "one");
  b_.file("/tmp/pat/PAT.P2", "two");
  // .P2 is the newer file, so the window's last word goes there.
  struct timespec t[2] = {{1000, 0}, {1000, 0}};
  // Sets access and modification time to 1000 s after the epoch, which makes .P1 far older than
  // the just written .P2.
  utimensat(AT_FDCWD, b_.host_path("/tmp/pat/PAT.P1").c_str(), t, 0);
  old_window(100, 'R');
  ASSERT_EQ(init(), 0u);
  // With file_num at 3 the series is 00 to 02. Each archive moves up one number, so a0 goes to 01,
  // a1 goes to 02, and a2 drops out instead of becoming 03.
  EXPECT_EQ(b_.read_file("/tmp/pat/PAT02.TGZ"), "a1");
  EXPECT_EQ(b_.read_file("/tmp/pat/PAT01.TGZ"), "a0");
  EXPECT_FALSE(b_.exists("/tmp/pat/PAT03.TGZ"));
  EXPECT_EQ(untar("/tmp/pat/PAT00.TGZ", "PAT.P1"), "one");
  EXPECT_EQ(untar("/tmp/pat/PAT00.TGZ", "PAT.P2"), "two" + std::string(100, 'R'));
  EXPECT_FALSE(b_.exists("/tmp/pat/PAT.P1"));
  EXPECT_FALSE(b_.exists("/tmp/pat/PAT.P2"));
  // The recovered bytes now live in the archive, so the window restarts empty under a new header.
  EXPECT_EQ(used(), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(win())), "PATROL_LOG_HEADER");
  struct stat st;
  ASSERT_EQ(stat(b_.host_path("/tmp/pat/PAT00.TGZ").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  // A second start-up over the same window is refused.
  EXPECT_EQ(init(), DC_PATROL_ERR_PARAM);
}

TEST_F(Patrol, NoValidWindowStillArchivesAFreshFile) {
  // Covers the whole 40-byte header, so the magic does not match and the window content must not
  // be recovered.
  memset(win(), 0x5A, 64);
  std::string out;
  u32 r = 9;
  out = capture_stdout([&] { r = dc_patrol_init(&param_); });
  ASSERT_EQ(r, 0u);
  EXPECT_EQ(untar("/tmp/pat/PAT00.TGZ", "PAT.P1"), "");
  EXPECT_FALSE(b_.exists("/tmp/pat/PAT01.TGZ"));
}

// A failing archive keeps the patrol files and the series as they were.
TEST_F(Patrol, FailedArchiveKeepsHistory) {
  b_.file("/tmp/pat/PAT00.TGZ", "a0");
  b_.file("/tmp/pat/PAT.P1", "one");
  old_window(10, 'W');
  b_.file("/tmp/fakebin/tar", "#!/bin/sh\nexit 2\n", 0755);
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  std::string saved = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", b_.host_path("/tmp/fakebin").c_str(), 1);
  u32 r = init();
  setenv("PATH", saved.c_str(), 1);
  // A failed archive does not fail start-up. The window's 10 bytes still reach .P1, and PAT00
  // keeps its number because the series must not rotate without a new archive to put first.
  EXPECT_EQ(r, 0u);
  EXPECT_EQ(b_.read_file("/tmp/pat/PAT00.TGZ"), "a0");
  EXPECT_FALSE(b_.exists("/tmp/pat/PAT01.TGZ"));
  EXPECT_EQ(b_.read_file("/tmp/pat/PAT.P1"), "one" + std::string(10, 'W'));
}

TEST_F(Patrol, MappingFailureKeepsEverything) {
  b_.file("/tmp/pat/PAT00.TGZ", "a0");
  b_.file("/tmp/pat/PAT.P1", "one");
  // The window must be mapped before any file is touched: had rotation come first, this failure
  // would have cost history.
  param_.phys_addr = 0x10000000ull;  // no window there
  EXPECT_EQ(init(), DC_PATROL_ERR_MAP);
  EXPECT_EQ(b_.read_file("/tmp/pat/PAT00.TGZ"), "a0");
  EXPECT_EQ(b_.read_file("/tmp/pat/PAT.P1"), "one");
}

TEST_F(Patrol, RecordsAndTheirLimits) {
  ASSERT_EQ(init(), 0u);
  const char data[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  dc_patrol_rec rec{};
  strcpy(rec.name, "TEN");
  rec.len = 10;
  rec.data = data;
  ASSERT_EQ(dc_patrol_record(&rec), 0u);
  // 32 bytes of record header plus 10 of data. Records are packed without padding, so the next one
  // starts at byte 42 of the record area.
  EXPECT_EQ(used(), 42u);
  EXPECT_STREQ(reinterpret_cast<char *>(win() + 40), "TEN");
  uint16_t len;
  memcpy(&len, win() + 40 + 30, 2);
  EXPECT_EQ(len, 10u);
  EXPECT_EQ(memcmp(win() + 72, data, 10), 0);
  rec.data = nullptr;
  EXPECT_EQ(dc_patrol_record(&rec), DC_PATROL_ERR_PARAM);
  EXPECT_EQ(dc_patrol_record(nullptr), DC_PATROL_ERR_PARAM);
  // Null data is refused only together with a nonzero length. A bare header is a valid record and
  // takes 32 bytes, from 42 to 74.
  rec.len = 0;
  EXPECT_EQ(dc_patrol_record(&rec), 0u);
  EXPECT_EQ(used(), 74u);
  // Fill the window to its last usable byte exactly, then one more is refused.
  std::vector<char> big(60000, 'x');
  rec.data = big.data();
  rec.len = 60000;
  ASSERT_EQ(dc_patrol_record(&rec), 0u);
  // The big record brings the count to 74 + 32 + 60000 = 60106, which leaves 65496 - 60106 = 5390.
  // Taking off the 32-byte header gives a length of 5358 that ends exactly at the window's end.
  uint64_t left = kLen - 40 - used();
  rec.len = static_cast<u16>(left - 32);
  ASSERT_EQ(dc_patrol_record(&rec), 0u);
  rec.len = 0;
  capture_stdout([&] { EXPECT_EQ(dc_patrol_record(&rec), DC_PATROL_ERR_NOSPACE); });
  EXPECT_EQ(used(), kLen - 40);
}

TEST_F(Patrol, MarkTimeStoresTheTimeText) {
  ASSERT_EQ(init(), 0u);
  ASSERT_EQ(dc_patrol_mark_time("a name that is longer than twenty-nine chars"), 0u);
  // The data is 28 bytes: 24 characters of time text, a newline at index 24, and the rest of the
  // field.
  EXPECT_EQ(used(), 32u + 28u);
  // The name field is 30 bytes with its terminator, so 29 characters survive.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(win() + 40)), "a name that is longer than tw");
  uint16_t len;
  memcpy(&len, win() + 70, 2);
  EXPECT_EQ(len, 28u);
  std::string text(reinterpret_cast<char *>(win() + 72), 28);
  EXPECT_EQ(text[24], '\n');
  EXPECT_EQ(text[19], ' ');  // "Www Mmm dd hh:mm:ss yyyy"
  EXPECT_EQ(text[13], ':');
  EXPECT_EQ(dc_patrol_mark_time(nullptr), DC_PATROL_ERR_PARAM);
}

TEST_F(Patrol, BackupMovesTheWindowAndSwitchesFiles) {
  // A patrol file smaller than the window's record room could never take a
  // full window: refused at start-up, nothing touched.
  b_.file("/tmp/pat/PAT.P1", "one");
  param_.file_length = kLen - 41;
  std::string out = capture_stdout([&] { EXPECT_EQ(dc_patrol_init(&param_), DC_PATROL_ERR_PARAM); });
  EXPECT_NE(out.find("file_length<0xffd7> is below the window's record room<0xffd8>"), std::string::npos) << out;
  EXPECT_EQ(b_.read_file("/tmp/pat/PAT.P1"), "one");
  param_.file_length = kLen - 40;
  ASSERT_EQ(init(), 0u);
  std::vector<char> d(40000, 'a');
  dc_patrol_rec rec{};
  strcpy(rec.name, "A");
  rec.len = 40000;
  rec.data = d.data();
  ASSERT_EQ(dc_patrol_record(&rec), 0u);  // 40032 bytes
  ASSERT_EQ(dc_patrol_backup_mem_log_to_file(), 0u);
  EXPECT_EQ(b_.read_file("/tmp/pat/PAT.P1").size(), 40032u);
  EXPECT_EQ(used(), 0u);
  // 40032 + 40032 exceeds the file length: the second file is started afresh.
  b_.file("/tmp/pat/PAT.P2", "stale");
  ASSERT_EQ(dc_patrol_record(&rec), 0u);
  ASSERT_EQ(dc_patrol_backup_mem_log_to_file(), 0u);
  EXPECT_EQ(b_.read_file("/tmp/pat/PAT.P1").size(), 40032u);
  EXPECT_EQ(b_.read_file("/tmp/pat/PAT.P2").size(), 40032u);
  // And the first again, holding only the newest window.
  ASSERT_EQ(dc_patrol_record(&rec), 0u);
  ASSERT_EQ(dc_patrol_backup_mem_log_to_file(), 0u);
  EXPECT_EQ(b_.read_file("/tmp/pat/PAT.P1").size(), 40032u);
  EXPECT_EQ(b_.read_file("/tmp/pat/PAT.P2").size(), 40032u);
  EXPECT_EQ(used(), 0u);
}

// The rotation of the archives moves a planted link but never changes the
// mode of its target.
TEST_F(Patrol, ArchiveRotationDoesNotFollowAPlantedLink) {
  b_.file("/tmp/victim", "precious");
  chmod(b_.host_path("/tmp/victim").c_str(), 0600);
  b_.symlink(b_.host_path("/tmp/victim"), "/tmp/pat/PAT00.TGZ");
  b_.file("/tmp/pat/PAT.P1", "one");
  ASSERT_EQ(init(), 0u);
  struct stat st;
  ASSERT_EQ(stat(b_.host_path("/tmp/victim").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(untar("/tmp/pat/PAT00.TGZ", "PAT.P1"), "one");
}

std::vector<std::string> g_patrol_hooked;
int patrol_hook(const char *cmd, u64 ctx) {
  g_patrol_hooked.push_back(std::string(cmd) + " ctx " + std::to_string(ctx));
  return system(cmd);
}

// A host command hook gets the archive command of the start-up as text.
TEST_F(Patrol, StartUpArchiveGoesThroughTheHostHook) {
  b_.file("/tmp/pat/PAT.P1", "one");
  g_patrol_hooked.clear();
  capture_stdout([&] { dc_system_add_hook(patrol_hook); });
  u32 r = init();
  capture_stdout([&] { dc_system_add_hook(nullptr); });
  ASSERT_EQ(r, 0u);
  ASSERT_EQ(g_patrol_hooked.size(), 1u);
  EXPECT_EQ(g_patrol_hooked[0].rfind("'tar' '-C' '", 0), 0u) << g_patrol_hooked[0];
  EXPECT_NE(g_patrol_hooked[0].find("'PAT.P1' ctx 0"), std::string::npos) << g_patrol_hooked[0];
  EXPECT_EQ(untar("/tmp/pat/PAT00.TGZ", "PAT.P1"), "one");
}

TEST_F(Patrol, BackupRefusesAPlantedLink) {
  ASSERT_EQ(init(), 0u);
  b_.file("/tmp/victim", "precious");
  // Placed after start-up, which would otherwise archive .P1. The backup must not follow the link:
  // it reports an open error, the target stays unchanged and the 60 bytes stay in the window.
  b_.symlink(b_.host_path("/tmp/victim"), "/tmp/pat/PAT.P1");
  ASSERT_EQ(dc_patrol_mark_time("T"), 0u);
  capture_stdout([&] { EXPECT_EQ(dc_patrol_backup_mem_log_to_file(), DC_PATROL_BACKUP_OPEN); });
  EXPECT_EQ(b_.read_file("/tmp/victim"), "precious");
  EXPECT_EQ(used(), 60u);
}

// A short write keeps the records in the window and cuts the file back.
TEST_F(Patrol, ShortWriteKeepsTheWindow) {
  ASSERT_EQ(init(), 0u);
  b_.file("/tmp/pat/PAT.P1", std::string(4000, 'o'));
  std::vector<char> d(1000, 'd');
  dc_patrol_rec rec{};
  strcpy(rec.name, "D");
  rec.len = 1000;
  rec.data = d.data();
  ASSERT_EQ(dc_patrol_record(&rec), 0u);
  // Crossing the file size limit raises this signal, which ends the process by default. Ignored,
  // it lets the write return an error instead.
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  // The file has 4000 bytes and the window 1032, so just 96 bytes fit under 4096 and the write
  // comes up short.
  struct rlimit lim = {4096, old.rlim_max};  // the soft limit only, so it can be raised again
  setrlimit(RLIMIT_FSIZE, &lim);
  u32 r = 9;
  capture_stdout([&] { r = dc_patrol_backup_mem_log_to_file(); });
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(r, DC_PATROL_BACKUP_WRITE);
  EXPECT_EQ(used(), 1032u);
  EXPECT_EQ(b_.read_file("/tmp/pat/PAT.P1").size(), 4000u);
  // With the limit lifted the same records go out once: 4000 + 1032 = 5032, with no trace of the
  // 96 bytes from the first try.
  ASSERT_EQ(dc_patrol_backup_mem_log_to_file(), 0u);
  EXPECT_EQ(b_.read_file("/tmp/pat/PAT.P1").size(), 5032u);
}

TEST_F(Patrol, EthernetCountersOfTheMaskedPorts) {
  ASSERT_EQ(init(), 0u);
  b_.file("/proc/net/dev",
          "Inter-|   Receive                                                |  Transmit\n"
          " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
          "carrier compressed\n"
          "  eth0: 100 11 0 0 0 0 0 0 200 22 0 0 0 0 0 0\n"
          " QxFE1: 100 4294967329 0 0 0 0 0 0 200 44 0 0 0 0 0 0\n");
  // Bits 0 and 2 stand for ports 0 and 1.
  capture_stdout([&] { EXPECT_EQ(dc_patrol_record_eth_statistics(0x05), 0u); });
  EXPECT_STREQ(reinterpret_cast<char *>(win() + 40), "ETH_STAT");
  uint16_t len;
  memcpy(&len, win() + 70, 2);
  ASSERT_EQ(len, 24u);
  uint32_t w[6];
  memcpy(w, win() + 72, sizeof w);
  EXPECT_EQ(w[0], 0u);
  EXPECT_EQ(w[1], 22u);
  EXPECT_EQ(w[2], 11u);
  EXPECT_EQ(w[3], 1u);
  EXPECT_EQ(w[4], 44u);
  EXPECT_EQ(w[5], 33u);  // low 32 bits of 2^32 + 33
  // No port answers: nothing is stored.
  uint64_t before = used();
  b_.file("/proc/net/dev", "Inter-|\n face |\n    lo: 1 2 0 0 0 0 0 0 1 2 0 0 0 0 0 0\n");
  capture_stdout([&] { EXPECT_EQ(dc_patrol_record_eth_statistics(0xF0), 0u); });
  EXPECT_EQ(used(), before);
}

// Sums of the arguments passed, so a total shows both that a function ran and with which value.
std::atomic<int> g_every{0}, g_last{0};
void every_fn(u64 arg, void *) { g_every += static_cast<int>(arg); }
void last_fn(u64 arg, void *) { g_last += static_cast<int>(arg); }

TEST_F(Patrol, ItemSlotsAndLastWord) {
  ASSERT_EQ(init(), 0u);
  dc_patrol_item items[2] = {};
  EXPECT_EQ(dc_patrol_add_item(&items[0]), DC_PATROL_ERR_PARAM);  // no array yet
  ASSERT_EQ(dc_patrol_config(items, 2), 0u);
  EXPECT_EQ(dc_patrol_config(items, 2), DC_PATROL_ERR_PARAM);
  dc_patrol_item a{DC_PATROL_EVERY_PERIOD, every_fn, 1};
  dc_patrol_item b{DC_PATROL_AT_LASTWORD, last_fn, 5};
  EXPECT_EQ(dc_patrol_add_item(&a), 0u);
  EXPECT_EQ(dc_patrol_add_item(&b), 0u);
  EXPECT_EQ(dc_patrol_add_item(&a), DC_PATROL_ERR_PARAM);  // full
  // Items are copied into the caller's own array, in the order they are added.
  EXPECT_EQ(items[1].fn, last_fn);
  EXPECT_EQ(items[1].arg, 5u);
  // Runs the last-word item alone: g_last becomes 5 while the every-period item stays untouched.
  EXPECT_EQ(dc_patrol_save_lastword(), 0u);
  EXPECT_EQ(g_last.load(), 5);
  EXPECT_EQ(g_every.load(), 0);

  dc_patrol_tiny_item tiny[1] = {};
  ASSERT_EQ(dc_patrol_config_tiny(tiny, 1), 0u);
  EXPECT_EQ(dc_patrol_config_tiny(tiny, 1), DC_PATROL_ERR_PARAM);
  dc_patrol_tiny_item t{};
  strcpy(t.name, "T");
  // Larger than the 65536-byte window, yet accepted when the item is added.
  t.size = 100000;
  t.fn = [](u64, dc_patrol_tiny_buf *, u32) {};
  EXPECT_EQ(dc_patrol_add_tiny_item(&t), 0u);
  EXPECT_EQ(dc_patrol_add_tiny_item(&t), DC_PATROL_ERR_PARAM);
}

// The task's periods on a scaled clock: 300 s before the first pass, then
// one period pass every 15 minutes with a tiny pass every 3 seconds between.
struct TaskLog {
  std::atomic<int> items{0};
  std::atomic<bool> done{false}, parked{false};
  std::mutex mu;
  std::vector<u32> elapsed;
};
// Lets the plain callback functions reach the log of the running test.
TaskLog *g_task;

void task_item(u64, void *) { g_task->items++; }
void task_tiny(u64, dc_patrol_tiny_buf *b, u32 elapsed) {
  // Holds the patrol task here once the test is finished with it. Nothing clears done, so the task
  // stays in this loop and writes no more to the window or the files while the test reads them.
  while (g_task->done) {
    g_task->parked = true;
    usleep(100000);
  }
  {
    std::lock_guard<std::mutex> g(g_task->mu);
    g_task->elapsed.push_back(elapsed);
  }
  // The bytes are appended without a terminator. At 300 passes a period they take 600 of the 4096
  // bytes, so the buffer does not fill.
  if (b->used + 2 <= b->capacity) {
    memcpy(DC_PATROL_TINY_DATA(b) + b->used, "t.", 2);
    b->used += 2;
  }
}

TEST_F(Patrol, TaskRunsPeriodsAndTinyPasses) {
  // At this scale a 900 s period takes 0.3 s and a tiny pass comes about every millisecond.
  b_.time_scale(3000.0);
  // Static because the parked task goes on reading it after the test body returns.
  static TaskLog log;
  g_task = &log;
  ASSERT_EQ(init(), 0u);
  dc_patrol_item items[1] = {{DC_PATROL_EVERY_PERIOD, task_item, 0}};
  ASSERT_EQ(dc_patrol_config(items, 1), 0u);
  dc_patrol_tiny_item tiny[1] = {};
  strcpy(tiny[0].name, "TINYREC");
  tiny[0].size = 4096;
  tiny[0].fn = task_tiny;
  ASSERT_EQ(dc_patrol_config_tiny(tiny, 1), 0u);
  u32 r = dc_patrol_start();
  if (r != 0) GTEST_SKIP() << "tasks are real-time threads and need SCHED_FIFO permission";
  EXPECT_EQ(dc_patrol_start(), DC_PATROL_ERR_PARAM);
  for (int i = 0; i < 1200 && log.items < 3; i++) usleep(50000);
  // Set before waiting for parked, so that the elapsed list is complete and still when it is
  // copied.
  log.done = true;
  for (int i = 0; i < 100 && !log.parked; i++) usleep(50000);
  ASSERT_GE(log.items.load(), 3);
  std::vector<u32> seen;
  {
    std::lock_guard<std::mutex> g(log.mu);
    seen = log.elapsed;
  }
  // Two whole periods: 0, 3, 6, ..., 897, then 0 again.
  ASSERT_GE(seen.size(), 601u);
  for (size_t i = 0; i < 601; i++) EXPECT_EQ(seen[i], (i % 300) * 3) << i;
  // Each period pass stored the tiny buffer and, the window being small,
  // moved it to the patrol file.
  std::string p1 = b_.read_file("/tmp/pat/PAT.P1");
  EXPECT_NE(p1.find("TINYREC"), std::string::npos);
  // Adjacent pieces show that successive tiny passes append to one buffer that is stored as a
  // whole.
  EXPECT_NE(p1.find("t.t.t."), std::string::npos);
}

}  // namespace
