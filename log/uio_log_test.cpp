#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bsp/logwin.h"
#include "bsp/os.h"
#include "sim/board.h"
#include "sim/capture.h"
#include "sim/uio.h"

namespace {

using sim::capture_stdout;

constexpr uint8_t kGuard = 0xC3;

// A UIO log device: map 0 is the window, map 1's address the module number.
// The rest of the window's last page is filled with guard bytes, so a write
// past the window shows.
struct UioLogDev {
  std::shared_ptr<sim::UioDevice> dev;
  uint64_t size = 0;
  uint8_t *data() const { return dev->window(0); }
  uint64_t slot() const {
    uint64_t pg = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    return (size + pg - 1) / pg * pg;
  }
  uint32_t magic() const { return word(0); }
  uint32_t pos() const { return word(4); }
  uint32_t len() const { return word(8); }
  uint32_t word(int off) const {
    uint32_t v;
    memcpy(&v, data() + off, 4);
    return v;
  }
  std::string text() const { return std::string(reinterpret_cast<char *>(data()) + 12, pos()); }
  bool guards_intact() const {
    for (uint64_t i = size; i < slot(); ++i)
      if (data()[i] != kGuard) return false;
    return true;
  }
  std::string sys(const std::string &rel) const { return "/sys/class/uio/" + dev->dir() + "/" + rel; }
};

class UioLog : public ::testing::Test {
 public:
  // A numbered device uio<N> called "nb_uiolog_area_<suffix>", or with
  // `named` a device whose directory and node carry that name itself.
  UioLogDev dev(const std::string &suffix, uint64_t module, uint64_t size, bool named = false) {
    UioLogDev d;
    d.size = size;
    d.dev = sim::add_uio(b_, "nb_uiolog_area_" + suffix, {{"log", 0x70000000 + module * 0x100000, size}, {"module", module, 0}},
                         named ? sim::UioNaming::Named : sim::UioNaming::Numbered);
    memset(d.data(), kGuard, d.slot());
    return d;
  }
  u32 init(std::string *out = nullptr) {
    u32 r = 0;
    std::string o = capture_stdout([&] { r = dc_uio_log_init(); });
    if (out) *out = o;
    return r;
  }
  sim::Board b_;
};

TEST_F(UioLog, LinesGoToThePublicAndTheirModuleWindow) {
  UioLogDev pub = dev("pub", 0, 4000);
  sim::add_uio(b_, "eth_regs", {{"regs", 0x1000, 0x1000}});  // not a log device
  UioLogDev flash = dev("flash", 0x20, 1000, true);           // named by its own name
  UioLogDev other = dev("other", 0x21, 1000);
  ASSERT_EQ(init(), 0u);
  EXPECT_EQ(pub.magic(), 0xFFFFFFFFu);
  EXPECT_EQ(pub.len(), 3988u);
  EXPECT_EQ(flash.len(), 988u);

  std::string out = capture_stdout([] { dc_uio_log_msg(0x2000001, "flash %s\n", "failed"); });
  EXPECT_EQ(pub.text(), out);
  EXPECT_EQ(flash.text(), out);
  EXPECT_EQ(other.text(), "");
  // Prefix: local time as text, then the same second and the microseconds in hex.
  int Y, M, D, h, mi, sc, n = 0;
  unsigned long hsec = 0, husec = 0;
  unsigned pid = 0, tid = 0;
  ASSERT_EQ(sscanf(out.c_str(), "[%4d-%2d-%2d,%2d:%2d:%2d:%lX:%lX:p%u:t%u]%n", &Y, &M, &D, &h, &mi, &sc, &hsec,
                   &husec, &pid, &tid, &n),
            10)
      << out;
  EXPECT_EQ(out.substr(static_cast<size_t>(n)), "flash failed\n");
  time_t sec = static_cast<time_t>(hsec);
  struct tm tm;
  localtime_r(&sec, &tm);
  EXPECT_EQ(h, tm.tm_hour);
  EXPECT_EQ(mi, tm.tm_min);
  EXPECT_EQ(sc, tm.tm_sec);
  EXPECT_EQ(D, tm.tm_mday);
  EXPECT_LT(husec, 1000000ul);
  EXPECT_EQ(pid, static_cast<unsigned>(getpid()));
  EXPECT_EQ(tid, dc_gettid());

  // The UIO log keeps its own lock files.
  EXPECT_TRUE(b_.exists("/tmp/logflock/01B10001"));
  EXPECT_TRUE(b_.exists("/tmp/logflock/01B10021"));
  EXPECT_TRUE(b_.exists("/tmp/logflock/01B10022"));
  struct stat st;
  ASSERT_EQ(::stat(b_.host_path("/tmp/logflock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(pub.guards_intact() && flash.guards_intact() && other.guards_intact());
}

TEST_F(UioLog, OwnThresholdDecidesWhatIsPrinted) {
  EXPECT_EQ(capture_stdout([] { dc_uio_log_msg(0x2000004, "detail\n"); }), "");  // no window: prints only
  EXPECT_NE(capture_stdout([] { dc_uio_log_msg(0x2000003, "notice\n"); }), "");
  EXPECT_EQ(dc_uio_log_set_level(4), 3u);
  EXPECT_NE(capture_stdout([] { dc_uio_log_msg(0x2000004, "detail\n"); }), "");
  EXPECT_EQ(dc_uio_log_set_level(0), 4u);
  EXPECT_EQ(capture_stdout([] { dc_uio_log_msg(0x2000001, "fail\n"); }), "");
}

TEST_F(UioLog, DiscoveryFailuresReleaseEverythingAttached) {
  // Each setup returns the directory of the device it spoiled; "{dir}" in the
  // expected output stands for it.
  struct Case {
    const char *name;
    std::function<std::string(UioLog &)> setup;
    u32 result;
    std::string msg;
  } cases[] = {
      {"second public window",
       [](UioLog &t) {
         t.dev("a", 0, 4096);
         return t.dev("b", 0, 4096).dev->dir();
       },
       DC_LOG_ERR_DISCOVER, "[dc_uio_log_init] already init!\n"},
      {"public too small", [](UioLog &t) { return t.dev("a", 0, 2559).dev->dir(); }, DC_LOG_ERR_DISCOVER,
       "[dc_uio_log_init] log len = 2559 is too small\n"},
      {"window above 512 KiB", [](UioLog &t) { return t.dev("a", 0x20, 0x80001).dev->dir(); }, DC_LOG_ERR_DISCOVER,
       "the parameter err pmodule->size: 0x80001\ninit log module failed\n"},
      {"window below its header", [](UioLog &t) { return t.dev("a", 0x20, 8).dev->dir(); }, DC_LOG_ERR_DISCOVER,
       "operation error, 8 12\ninit log module failed\n"},
      {"size too big",
       [](UioLog &t) {
         UioLogDev d = t.dev("a", 0x20, 64);
         t.b_.file(d.sys("maps/map0/size"), "0xFFFFFFFF\n");
         return d.dev->dir();
       },
       DC_LOG_ERR_DISCOVER, "size to big: 4294967295\nfailed to get size: -2\n"},
      {"address too big",
       [](UioLog &t) {
         UioLogDev d = t.dev("a", 0x20, 64);
         t.b_.file(d.sys("maps/map0/addr"), "0x100000000\n");
         return d.dev->dir();
       },
       DC_LOG_ERR_DISCOVER, "result too big: 4294967296!\nfailed to get addr: -2\n"},
      {"module unreadable",
       [](UioLog &t) {
         UioLogDev d = t.dev("a", 0x20, 64);
         t.b_.remove(d.sys("maps/map1/addr"));
         return d.dev->dir();
       },
       DC_LOG_ERR_DISCOVER, "_uio_log_get_number fail!\n"},
      {"node missing",
       [](UioLog &t) {
         UioLogDev d = t.dev("a", 0x20, 64);
         t.b_.remove_node("/dev/" + d.dev->dir());
         t.b_.remove("/dev/" + d.dev->dir());
         return d.dev->dir();
       },
       DC_LOG_ERR_DISCOVER, "File[/dev/{dir}] path error\n_uio_log_add_module: 0x1b1006a\n"},
      {"no log device",
       [](UioLog &t) { return sim::add_uio(t.b_, "eth", {{"regs", 0x1000, 0x1000}})->dir(); },
       DC_LOG_ERR_NODEV, "failed to find any uio device!\n"},
  };
  for (const auto &c : cases) {
    pid_t pid = fork();  // fresh UIO log state per case
    if (pid == 0) {
      b_.remove("/sys/class/uio");  // left on disk by the case before
      // A good window that the discovery may or may not have reached before
      // the bad one: either way it must not be attached afterwards.
      bool with_keep = c.result != DC_LOG_ERR_NODEV;
      UioLogDev keep = with_keep ? dev("keep", 0x30, 256) : UioLogDev{};
      std::string msg = c.msg;
      size_t at = msg.find("{dir}");
      if (at != std::string::npos) msg.replace(at, 5, c.setup(*this));
      else c.setup(*this);
      std::string out;
      u32 r = init(&out);
      capture_stdout([] { dc_uio_log_msg(0x3000004, "after\n"); });
      bool ok = r == c.result && out == msg;
      if (with_keep) {
        std::string mem(reinterpret_cast<char *>(keep.data()), keep.slot());
        ok = ok && mem.find("after") == std::string::npos && keep.guards_intact();
      }
      if (!ok) fprintf(stderr, "%s: 0x%x [%s]\n", c.name, r, out.c_str());
      _exit(ok ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << c.name << " status " << st;
  }
}

TEST_F(UioLog, ClassDirectoryMissingOrEmpty) {
  std::string out;
  EXPECT_EQ(init(&out), DC_LOG_ERR_OPENDIR);
  EXPECT_EQ(out.rfind("call opendir fail: ", 0), 0u) << out;
  b_.dir("/sys/class/uio");
  EXPECT_EQ(init(&out), DC_LOG_ERR_NODEV);
  EXPECT_EQ(out, "failed to find any uio device!\n");
}

// A second dc_uio_log_init fails on the public window already attached; the
// windows of the first call stay mapped and keep receiving lines.
TEST_F(UioLog, FailedSecondInitLeavesTheFirstWindowsAlone) {
  UioLogDev pub = dev("pub", 0, 4000);
  UioLogDev mod = dev("mod", 0x20, 1000);
  ASSERT_EQ(init(), 0u);
  std::string out;
  EXPECT_EQ(init(&out), DC_LOG_ERR_DISCOVER);
  EXPECT_NE(out.find("[dc_uio_log_init] already init!\n"), std::string::npos);
  capture_stdout([] { dc_uio_log_msg(0x2000001, "still here\n"); });
  EXPECT_NE(pub.text().find("still here\n"), std::string::npos);
  EXPECT_NE(mod.text().find("still here\n"), std::string::npos);
}

TEST_F(UioLog, WindowKeepsItsTextAndRefusesLinesLongerThanItsData) {
  UioLogDev mod = dev("mod", 0x20, 12 + 100);
  const char old[] = "old line\n";
  uint32_t hdr[3] = {0xFFFFFFFFu, 9, 12345};
  memcpy(mod.data(), hdr, sizeof hdr);
  memcpy(mod.data() + 12, old, 9);
  ASSERT_EQ(init(), 0u);
  EXPECT_EQ(mod.len(), 100u);
  EXPECT_EQ(mod.text(), "old line\n");
  std::string big(120, 'x');
  capture_stdout([&] { dc_uio_log_msg(0x2000004, "%s", big.c_str()); });
  EXPECT_EQ(mod.pos(), 9u);
  EXPECT_TRUE(mod.guards_intact());
}

// A message too long for the line is cut to 511 characters; one that cannot
// be formatted at all is neither stored nor printed.
TEST_F(UioLog, LongMessageIsCutAndUnformattableOneDropped) {
  UioLogDev pub = dev("pub", 0, 4000);
  ASSERT_EQ(init(), 0u);
  std::string big(600, 'x');
  std::string out = capture_stdout([&] { dc_uio_log_msg(1, "%s\n", big.c_str()); });
  EXPECT_EQ(out.size(), 511u);
  EXPECT_EQ(pub.text(), out);
  const wchar_t bad[] = {static_cast<wchar_t>(0xD800), 0};  // a lone surrogate has no multibyte form
  EXPECT_EQ(capture_stdout([&] { dc_uio_log_msg(1, "%ls\n", bad); }), "");
  EXPECT_EQ(pub.text(), out);
}

// Threads wrapping a small window at once: each line is copied while its
// place is held, so the text up to WritePos is always made of whole lines.
TEST_F(UioLog, ConcurrentWritersNeverTearLines) {
  UioLogDev pub = dev("pub", 0, 2560);
  ASSERT_EQ(init(), 0u);
  int bad = 0;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      std::string body(20 + 30 * t, static_cast<char>('a' + t));
      for (int i = 0; i < 3000; ++i) dc_uio_log_msg(4, "%s\n", body.c_str());
    });
  }
  for (auto &t : ts) t.join();
  std::string text = pub.text();
  size_t p = 0;
  while (p < text.size()) {
    size_t nl = text.find('\n', p);
    ASSERT_NE(nl, std::string::npos);
    std::string line = text.substr(p, nl - p);
    p = nl + 1;
    size_t close = line.find(']');
    ASSERT_NE(close, std::string::npos) << line;
    std::string body = line.substr(close + 1);
    ASSERT_FALSE(body.empty());
    if (body != std::string(body.size(), body[0]) || body.size() != 20 + 30 * static_cast<size_t>(body[0] - 'a'))
      ++bad;
  }
  EXPECT_EQ(bad, 0);
  EXPECT_TRUE(pub.guards_intact());
}

}  // namespace
