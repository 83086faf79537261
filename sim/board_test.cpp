/*
 * Checks the simulated board from the library's side: every test builds its own Board, and most
 * then go through bsp::port calls and compare what comes back with what the board or node was set
 * up to give. Nodes are held by shared_ptr in the test as well, so their counters and memory can
 * be inspected directly. The tests share no state.
 */
#include "sim/board.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "port/port.h"

namespace {

// A non-zero arg must be the address of a writable uint32_t, since 0x1234 is stored through it;
// callers with no buffer pass 0.
class CountingNode : public sim::Node {
 public:
  int ioctl(uint32_t req, unsigned long arg) override {
    last_req = req;
    if (arg) *reinterpret_cast<uint32_t *>(arg) = 0x1234;
    return 0;
  }
  uint32_t last_req = 0;
};

TEST(SimBoard, RedirectsBoardPathsIntoPrivateRoot) {
  sim::Board b;
  b.file("/proc/cmdline", "root=/dev/mmcblk0\n");
  char buf[64] = {};
  bsp::port::Fd fd(bsp::port::open("/proc/cmdline", O_RDONLY));
  ASSERT_TRUE(fd.ok());
  // Reading at most 63 bytes leaves the last zero of buf in place, so the text stays terminated.
  ASSERT_GT(bsp::port::read(fd.get(), buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "root=/dev/mmcblk0\n");
  char real[4096];
  ASSERT_EQ(bsp::port::realpath("/proc/cmdline", real, sizeof real), 0);
  EXPECT_STREQ(real, "/proc/cmdline");
  // /dev/null and /proc/self stay the host's.
  EXPECT_FALSE(b.redirected("/dev/null"));
  EXPECT_FALSE(b.redirected("/proc/self/fd"));
  EXPECT_TRUE(b.redirected("/tmp/flock/00000001"));
}

TEST(SimBoard, NodeAnswersIoctlOnRealDescriptorAndFaultsAreOneShot) {
  sim::Board b;
  auto n = std::make_shared<CountingNode>();
  b.add_node("/dev/demo", n);
  int fd = bsp::port::open("/dev/demo", O_RDWR | O_NOFOLLOW);
  ASSERT_GE(fd, 0);
  uint32_t v = 0;
  EXPECT_EQ(bsp::port::ioctl(fd, 0x4404u, &v), 0);
  EXPECT_EQ(v, 0x1234u);
  EXPECT_EQ(n->last_req, 0x4404u);
  // The count starts at the next call: the first ioctl below succeeds, the second returns -7 with
  // EBUSY, and the third succeeds because the fault is spent.
  n->fail(sim::Op::Ioctl, 2, EBUSY, -7);
  EXPECT_EQ(bsp::port::ioctl(fd, 1u, 0ul), 0);
  errno = 0;
  EXPECT_EQ(bsp::port::ioctl(fd, 1u, 0ul), -7);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(bsp::port::ioctl(fd, 1u, 0ul), 0);
  // One call before the fault was set plus three after it; the failed call counts too.
  EXPECT_EQ(n->calls(sim::Op::Ioctl), 4u);
  EXPECT_EQ(bsp::port::close(fd), 0);
  n->fail(sim::Op::Open, 1, ENODEV);
  EXPECT_EQ(bsp::port::open("/dev/demo", O_RDWR), -1);
  EXPECT_EQ(errno, ENODEV);
  b.remove_node("/dev/demo");
  EXPECT_EQ(bsp::port::open("/dev/demo", O_RDWR), -1);
}

TEST(SimBoard, MemoryWindowSurvivesItsWriterProcess) {
  sim::Board b;
  auto mem = b.add_mem("/dev/uio0", 8192);
  pid_t pid = fork();
  // The child leaves through _exit, so it neither runs the destructor of b nor returns into the
  // test runner.
  if (pid == 0) {
    int fd = bsp::port::open("/dev/uio0", O_RDWR);
    void *p = bsp::port::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) _exit(1);
    // Ten bytes are nine characters and the terminator, which the string comparison in the parent
    // relies on.
    memcpy(static_cast<char *>(p) + 4096, "black box", 10);
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_STREQ(reinterpret_cast<char *>(mem->data() + 4096), "black box");
}

TEST(SimBoard, TimeScalingShrinksSleepsAndSpeedsTheClock) {
  sim::Board b;
  b.time_scale(1000.0);
  uint64_t t0 = bsp::port::monotonic_ns();
  auto r0 = std::chrono::steady_clock::now();
  // At factor 1000 this takes about 3 ms of real time, well under the 500 ms limit, while the
  // scaled clock still advances 3 s.
  bsp::port::sleep_ns(3000000000ull);  // 3 s on the board
  auto real = std::chrono::steady_clock::now() - r0;
  EXPECT_LT(real, std::chrono::milliseconds(500));
  EXPECT_GE(bsp::port::monotonic_ns() - t0, 3000000000ull);
}

TEST(SimBoard, RootIsRemovedAtTheEnd) {
  std::string root;
  {
    sim::Board b;
    root = b.root();
    b.file("/orvane/lib/DFX_CAT.TXT", "x");
  }
  EXPECT_NE(access(root.c_str(), F_OK), 0);
}

TEST(SimBoard, DescriptorClosedBehindThePortIsNotTakenForTheNode) {
  sim::Board b;
  auto n = std::make_shared<CountingNode>();
  b.add_node("/dev/demo", n);
  int fd = bsp::port::open("/dev/demo", O_RDWR);
  ASSERT_GE(fd, 0);
  b.file("/tmp/plain", "x");
  // Opened while fd is still in use, so plain gets a different number and dup2 has a real copy to
  // make.
  int plain = bsp::port::open("/tmp/plain", O_RDONLY);
  ASSERT_GE(plain, 0);
  ::close(fd);  // as fclose of an fdopen'ed stream would
  // The number is reused for another file (placed there directly, as the
  // kernel would hand out the lowest free number).
  int again = ::dup2(plain, fd);
  ASSERT_EQ(again, fd);
  bsp::port::close(plain);
  // The request goes to the kernel, which refuses it for a plain file (the
  // errno differs under user-mode emulation), and never to the node.
  EXPECT_EQ(bsp::port::ioctl(again, 0x4404u, 0ul), -1);
  EXPECT_EQ(n->calls(sim::Op::Ioctl), 0u);
  bsp::port::close(again);
}

}  // namespace
