// The per-node open/ioctl/close routines: one table of nodes, each checked
// for its open-failure message, its message for a failing request, refusal
// of a symbolic link, and that the node is closed again.
#include "nbdrv/dev_ioctl.h"

#include <dirent.h>
#include <errno.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bsp/log.h"
#include "nbdrv/sysctl.h"
#include "sim/board.h"
#include "sim/capture.h"
#include "sim/drivers/tovi_sysctl.h"

namespace {

using bsp::nb::Dev;
using ::testing::HasSubstr;
using ::testing::Not;

// A node that returns a chosen result and remembers the last request.
class Echo : public sim::Node {
 public:
  int ioctl(uint32_t req, unsigned long arg) override {
    last_req = req;
    last_arg = arg;
    // The node sets errno only together with a non-zero result, so a request that succeeds leaves
    // the errno it found.
    if (ret != 0) errno = err;
    return ret;
  }
  uint32_t last_req = 0;
  unsigned long last_arg = 0;
  int ret = 0;
  int err = 0;
};

// What one row of the driver's table should do. The messages are spelled out whole, so a change of
// wording or level in the routine shows up here.
struct Variant {
  Dev dev;
  const char *path;
  const char *open_msg;  // nullptr: silent
  const char *note;      // with ret -1, errno EIO (5), cmd 0x4401 (17409)
  u32 note_level;
};

// The err=19 of the open messages is ENODEV, which OpenFailureMessageAndErrno injects. Two rows
// share /dev/cpu_misc, so the tests that give each row its own node remove it at the end of the
// pass.
const Variant kVariants[] = {
    {Dev::CpuMisc, "/dev/cpu_misc", "[dev_ioctl]open /dev/cpu_misc failed, err=19\n",
     "/dev/cpu_misc ioctl(cmd=17409) ret: -1, error: 5\n", 4},
    {Dev::CpuMiscResetCount, "/dev/cpu_misc", "[dev_ioctl]open /dev/cpu_misc failed, err=19\n",
     "[dev_ioctl]/dev/cpu_misc ioctl(cmd=17409) ret: -1, error: 5\n", 1},
    {Dev::NetRtc, "/dev/net_rtc", "[dev_ioctl]open /dev/net_rtc failed, err=19\n",
     "[dev_ioctl]/dev/net_rtc ioctl(cmd=17409) ret: -1, error: 5\n", 1},
    {Dev::SecBoot, "/dev/sec_boot", "[dev_ioctl]open /dev/sec_boot failed, err=19\n",
     "[dev_ioctl]/dev/sec_boot ioctl(cmd=17409) ret: -1, error: 5\n", 1},
    {Dev::ArmbspDrv, "/dev/armbsp_drv", nullptr, "/dev/armbsp_drv ioctl(cmd=17409) ret: -1, errno: 5\n", 4},
    {Dev::ArmbspLog, "/dev/armbsp_log", "[usr_dev_ioctl]open /dev/armbsp_log failed, err=19\n",
     "/dev/armbsp_log ioctl(cmd=17409) ret: -1, errno: 5\n", 4},
};

class DevIoctl : public ::testing::Test {
 protected:
  void SetUp() override {
    __bsp_log(9, "warm up\n");  // the first log call's attach happens outside any capture
    // With threshold 3 the level 1 failure notes are printed and the level 4 detail notes are not;
    // FailingRequestNoteByLevel relies on this start.
    dc_log_set_level(3);
  }
  u32 call(const Variant &v, unsigned long arg = 0x1234) {
    return bsp::nb::dev_ioctl_as(v.dev, v.path, 0x4401, arg);
  }
  sim::Board board;
};

TEST_F(DevIoctl, EachNodeRoutineHasItsPath) {
  for (const Variant &v : kVariants) EXPECT_STREQ(v.path, bsp::nb::dev_path(v.dev));
}

TEST_F(DevIoctl, RequestReachesTheNodeAndItsResultIsReturned) {
  for (const Variant &v : kVariants) {
    SCOPED_TRACE(v.path);
    auto n = std::make_shared<Echo>();
    board.add_node(v.path, n);
    // A positive result is neither an open failure nor success; it must come back unchanged
    // although the routine also logs a note for it.
    n->ret = 7;
    EXPECT_EQ(7u, call(v, 0xABCDEF));
    EXPECT_EQ(0x4401u, n->last_req);
    EXPECT_EQ(0xABCDEFul, n->last_arg);
    n->ret = 0;
    EXPECT_EQ(0u, call(v));
    EXPECT_EQ(2u, n->calls(sim::Op::Open)) << "one open per request";
    board.remove_node(v.path);
  }
}

TEST_F(DevIoctl, OpenFailureMessageAndErrno) {
  for (const Variant &v : kVariants) {
    SCOPED_TRACE(v.path);
    auto n = std::make_shared<Echo>();
    board.add_node(v.path, n);
    n->fail(sim::Op::Open, 1, ENODEV);
    u32 r = 0;
    int err = 0;
    std::string out = sim::capture_stdout([&] {
      r = call(v);
      // errno is copied inside the lambda, before the end of the capture can change it.
      err = errno;
    });
    EXPECT_EQ(0xFFFFFFFFu, r);
    EXPECT_EQ(ENODEV, err) << "errno survives the log line";
    if (v.open_msg)
      EXPECT_THAT(out, HasSubstr(v.open_msg));
    else
      EXPECT_EQ("", out);
    // After a failed open no request may be issued.
    EXPECT_EQ(0u, n->calls(sim::Op::Ioctl));
    board.remove_node(v.path);
  }
}

TEST_F(DevIoctl, FailingRequestNoteByLevel) {
  for (const Variant &v : kVariants) {
    SCOPED_TRACE(v.path);
    auto n = std::make_shared<Echo>();
    board.add_node(v.path, n);
    n->ret = -1;
    n->err = EIO;
    int err = 0;
    std::string out = sim::capture_stdout([&] {
      // A request that returns -1 gives the same 0xFFFFFFFF as a node that does not open, so errno
      // is what tells the two apart.
      EXPECT_EQ(0xFFFFFFFFu, call(v));
      err = errno;
    });
    EXPECT_EQ(EIO, err);
    if (v.note_level <= 3)
      EXPECT_THAT(out, HasSubstr(v.note));
    else
      EXPECT_EQ("", out) << "detail lines stay below the default threshold";
    // At threshold 4 every row's note is printed; the level goes back to 3 at once, because the
    // next row starts by expecting silence for detail notes.
    dc_log_set_level(4);
    out = sim::capture_stdout([&] { call(v); });
    dc_log_set_level(3);
    EXPECT_THAT(out, HasSubstr(v.note));
    board.remove_node(v.path);
  }
}

// The CpuMisc row gets ELOOP from its own lstat check, the other rows from opening with
// O_NOFOLLOW; callers must not notice the difference.
TEST_F(DevIoctl, LinkOnTheNodePathIsRefused) {
  auto real = std::make_shared<Echo>();
  // The link target is a working node, so a followed link would succeed and show up in its open
  // count, which must stay zero.
  board.add_node("/dev/real_node", real);
  for (const Variant &v : kVariants) {
    SCOPED_TRACE(v.path);
    board.remove(v.path);
    board.symlink("real_node", v.path);
    int err = 0;
    std::string out = sim::capture_stdout([&] {
      EXPECT_EQ(0xFFFFFFFFu, call(v));
      err = errno;
    });
    EXPECT_EQ(ELOOP, err);
    if (v.open_msg) {
      EXPECT_THAT(out, HasSubstr("open " + std::string(v.path) + " failed, err=" + std::to_string(ELOOP)));
    }
    board.remove(v.path);
  }
  EXPECT_EQ(0u, real->calls(sim::Op::Open));
}

TEST_F(DevIoctl, ResolvingRoutineFollowsDotDotButNotLinks) {
  auto n = std::make_shared<Echo>();
  board.add_node("/dev/cpu_misc", n);
  n->ret = 3;
  // The dots are resolved to /dev/cpu_misc and the node's result 3 comes back. The 0ul matters: a
  // plain 0 would fit the integer and the pointer overload equally well and not compile.
  EXPECT_EQ(3u, bsp::nb::dev_ioctl("/dev/../dev/./cpu_misc", 0x4401, 0ul));
  EXPECT_EQ(1u, n->calls(sim::Op::Open));

  // A path that does not resolve fails silently.
  std::string out = sim::capture_stdout([&] { EXPECT_EQ(0xFFFFFFFFu, bsp::nb::dev_ioctl("/dev/nothing", 1, 0ul)); });
  EXPECT_EQ("", out);
  // A null path is turned away before it reaches realpath.
  EXPECT_EQ(0xFFFFFFFFu, bsp::nb::dev_ioctl(nullptr, 1, 0ul));
}

// Counts directory entries, including the two dot entries and the descriptor opendir itself uses.
// These extras are the same in each call, so only the difference between two counts has a meaning.
size_t open_fds() {
  size_t n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d)) n++;
    closedir(d);
  }
  return n;
}

TEST_F(DevIoctl, NodeIsClosedOnEveryPath) {
  auto n = std::make_shared<Echo>();
  board.add_node("/dev/sec_boot", n);
  board.add_node("/dev/cpu_misc", n);
  size_t before = open_fds();
  sim::capture_stdout([&] {
    // Twenty rounds of two requests, alternating success and failure: a descriptor left open on
    // either path would raise the count by at least ten.
    for (int i = 0; i < 20; i++) {
      n->ret = (i % 2) ? -1 : 0;
      bsp::nb::sec_boot_ioctl(0x4401, nullptr);
      bsp::nb::dev_ioctl("/dev/cpu_misc", 0x4401, 0ul);
    }
  });
  EXPECT_EQ(before, open_fds());
}

TEST_F(DevIoctl, SysctlRequestOpensIssuesAndCloses) {
  namespace sc = bsp::nb::sysctl;
  // No driver is installed yet, so the open itself fails and ret and close_ret keep their preset
  // values.
  sc::Result r = sc::request(sc::kGetCpuType, 0ul);
  EXPECT_FALSE(r.opened);
  EXPECT_EQ(ENOENT, r.err);

  auto s = sim::install_tovi_sysctl(board);
  s->cpu_type(0x42);
  size_t before = open_fds();
  r = sc::request(sc::kGetCpuType, 0ul);
  EXPECT_TRUE(r.opened);
  EXPECT_EQ(0x42, r.ret);
  EXPECT_EQ(0, r.close_ret);
  EXPECT_EQ(before, open_fds());

  u32 word = 0;
  // The handler writes through the integer argument, which shows that the pointer overload passes
  // the address of word unchanged.
  s->on(sc::kGetCpuVersion, [](unsigned long arg) {
    *reinterpret_cast<u32 *>(arg) = 0x1650;
    return 0;
  });
  r = sc::request(sc::kGetCpuVersion, &word);
  EXPECT_EQ(0, r.ret);
  EXPECT_EQ(0x1650u, word);

  r = sc::request(0xFF01000Au, 0ul);  // a request the driver does not know
  EXPECT_EQ(-1, r.ret);
  EXPECT_EQ(ENOTTY, r.err);

  board.remove_node(sc::kNode);
  board.symlink("tovi_other", sc::kNode);
  // The target exists and would answer, so the failure below can come only from refusing the link.
  sim::install_tovi_sysctl(board, "/dev/tovi_other");
  r = sc::request(sc::kGetCpuType, 0ul);
  EXPECT_FALSE(r.opened);
  EXPECT_EQ(ELOOP, r.err);
}

}  // namespace
