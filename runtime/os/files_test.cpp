/*
 * Checks the memory, open, stream, path, ioctl and thread-id services by calling their public
 * functions against a simulated board. The OsOpen fixture owns the board; its tests name files by
 * board paths and use host_path where a plain system call or a link target needs the host's name.
 * Calls run inside log(), which captures standard output and strips the line prefixes, so a test
 * can compare exact message text or demand silence. Failures are injected by arming a node before
 * the call, and the open strategy is observed by swapping in a counting port backend. The fork
 * test stands outside the fixture, since it needs no board.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "bsp/os.h"
#include "port/port.h"
#include "runtime/os/os_internal.h"
#include "runtime/os/os_test_util.h"
#include "sim/board.h"
#include "sim/capture.h"

namespace {

using os_test::messages;
using sim::capture_stdout;

TEST(OsMemory, ZeroSizeGivesNullSilentlyAndAllocationsWork) {
  // Starts as a non-null value, so the null check below proves that the call's result was stored.
  void *p = reinterpret_cast<void *>(1);
  std::string out = capture_stdout([&] {
    p = dc_malloc(0, 0x1B10001);
    EXPECT_EQ(dc_malloc_zero(0, 0x1B10001), nullptr);
  });
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(out, "");
  auto *z = static_cast<unsigned char *>(dc_malloc_zero(64, 0));
  ASSERT_NE(z, nullptr);
  // The pointer is unsigned char, so each of the 64 bytes is compared as a number, and the index
  // is printed for a byte that is not zero.
  for (int i = 0; i < 64; i++) EXPECT_EQ(z[i], 0) << i;
  dc_free(z);
  void *m = dc_malloc(32, 0);
  ASSERT_NE(m, nullptr);
  memset(m, 0x5A, 32);
  dc_free(m);
  dc_free(nullptr);
}

class OsOpen : public ::testing::Test {
 protected:
  sim::Board b;
  // Runs fn and returns what it printed, less each line's "[...]" prefix. An empty result
  // therefore means that no message was logged.
  std::string log(const std::function<void()> &fn) { return messages(capture_stdout(fn)); }
};

TEST_F(OsOpen, MissingPathFailsSilentlyWithoutCreateAndIsCreatedWithIt) {
  int fd = 0;
  EXPECT_EQ(log([&] { fd = dc_open2("/tmp/none.txt", O_RDONLY); }), "");
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(log([&] { fd = dc_open2("/tmp/new.txt", O_WRONLY | O_CREAT); }), "");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, "abc", 3), 3);
  EXPECT_EQ(dc_close(fd), 0);
  EXPECT_EQ(b.read_file("/tmp/new.txt"), "abc");
  // dc_open2 takes no mode, so the exact permissions are not pinned down here; at least one of the
  // owner's read and write bits must be set.
  struct stat st;
  ASSERT_EQ(stat(b.host_path("/tmp/new.txt").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0600, 0u) << "the owner can use the file it created";

  EXPECT_EQ(log([&] { fd = dc_open3("/tmp/mode.txt", O_WRONLY | O_CREAT, 0640); }), "");
  ASSERT_GE(fd, 0);
  dc_close(fd);
  ASSERT_EQ(stat(b.host_path("/tmp/mode.txt").c_str(), &st), 0);
  // The umask may clear bits of the requested mode, so the test demands that no bit outside 0640
  // is set. A umask of 077 leaves 0600 and still passes.
  EXPECT_EQ(st.st_mode & 0777 & ~0640u, 0u);
}

TEST_F(OsOpen, ExistingFileOpensThroughItsResolvedPath) {
  b.file("/tmp/d/data.txt", "hello");
  int fd = dc_open2("/tmp/d/../d/./data.txt", O_RDONLY);
  ASSERT_GE(fd, 0);
  // Zero-filled and larger than the 5 bytes read, so the text is terminated for the string
  // comparison.
  char buf[8] = {};
  EXPECT_EQ(read(fd, buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(dc_close(fd), 0);
}

TEST_F(OsOpen, BadArgumentsAreLogged) {
  struct Case {
    const char *path;
    const char *msg_start;
  } cases[] = {{nullptr, "param is NULL\n"}, {"", "pathname check fail! err:"}};
  for (const auto &c : cases) {
    int r2 = 0, r3 = 0;
    std::string out = log([&] {
      r2 = dc_open2(c.path, O_RDONLY);
      r3 = dc_open3(c.path, O_RDONLY, 0);
    });
    EXPECT_EQ(r2, -1);
    EXPECT_EQ(r3, -1);
    // rfind with position 0 tests for a prefix. The text after "err:" is left out of the
    // comparison.
    EXPECT_EQ(out.rfind(c.msg_start, 0), 0u) << out;
  }
  // 4097 characters is one more than kPathMax. Overwriting the first with a slash makes the path
  // absolute without changing its length.
  std::string long_path(4097, 'a');
  long_path[0] = '/';
  int r = 0;
  // O_CREAT is set because a missing path without it fails silently; the logged message shows that
  // the length check refused this one.
  std::string out = log([&] { r = dc_open2(long_path.c_str(), O_RDONLY | O_CREAT); });
  EXPECT_EQ(r, -1);
  EXPECT_EQ(out.rfind("pathname check fail! err:", 0), 0u) << out;
}

TEST_F(OsOpen, OpenFailureLogsPathFlagsModeAndErrno) {
  b.dir("/tmp/adir");
  int r = 0;
  std::string out = log([&] { r = dc_open3("/tmp/adir", O_WRONLY, 0644); });
  EXPECT_EQ(r, -1);
  // Flags and mode are logged in hexadecimal: O_WRONLY is 0x1, and octal 0644 is 0x1a4.
  EXPECT_EQ(out, "open(/tmp/adir, 0x1, 0x1a4) errno<" + std::to_string(EISDIR) + ">\n");
}

TEST_F(OsOpen, LengthBoundOfOpen2S) {
  b.file("/tmp/f", "x");
  int fd = 0;
  // The length argument is an upper bound, not the exact length: 4096 is accepted for a path of 6
  // characters, while 0 and 4097 are refused below.
  EXPECT_EQ(log([&] { fd = dc_open2_s("/tmp/f", 4096, O_RDONLY); }), "");
  EXPECT_GE(fd, 0);
  dc_close(fd);
  for (u32 len : {0u, 4097u}) {
    std::string out = log([&] { fd = dc_open2_s("/tmp/f", len, O_RDONLY); });
    EXPECT_EQ(fd, -1) << len;
    EXPECT_EQ(out.rfind("pathname check fail! err:", 0), 0u) << out;
  }
  EXPECT_EQ(dc_open2_s(nullptr, 5, O_RDONLY), -1);
}

// A link as the final component is refused although realpath would follow
// it; links in the directories above stay usable.
TEST_F(OsOpen, SymbolicLinkIsRefused) {
  b.file("/tmp/real.txt", "secret");
  b.symlink(b.host_path("/tmp/real.txt"), "/tmp/link.txt");
  int fd = 0;
  // Cleared first so that ELOOP afterwards must come from this open. The check also needs errno to
  // survive the logging and the capture.
  errno = 0;
  std::string out = log([&] { fd = dc_open2("/tmp/link.txt", O_RDONLY); });
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(out, "open(/tmp/link.txt, 0x0, 0x0) errno<" + std::to_string(ELOOP) + ">\n");
  // O_TRUNC would empty the target if the link were followed, so the unchanged content below
  // proves that it was not.
  EXPECT_EQ(dc_open3("/tmp/link.txt", O_WRONLY | O_TRUNC, 0644), -1);
  EXPECT_EQ(b.read_file("/tmp/real.txt"), "secret");

  // A dangling link does not create its target.
  b.symlink(b.host_path("/tmp/target.txt"), "/tmp/dangling");
  EXPECT_EQ(dc_open3("/tmp/dangling", O_WRONLY | O_CREAT, 0644), -1);
  EXPECT_FALSE(b.exists("/tmp/target.txt"));

  b.file("/tmp/dir/inner.txt", "ok");
  b.symlink(b.host_path("/tmp/dir"), "/tmp/dirlink");
  fd = dc_open2("/tmp/dirlink/inner.txt", O_RDONLY);
  EXPECT_GE(fd, 0);
  dc_close(fd);
}

// Counts the name requests of an open and forwards them to the board.
struct CountingBackend : bsp::port::Backend {
  // Bound to the backend that is active at construction, so the object must be created before it
  // is installed; otherwise it would forward to itself without end.
  bsp::port::Backend &inner = bsp::port::active();
  // walks counts both realpath and lstat requests, the two used to resolve a path by name;
  // one_shot counts opens that ask the kernel to refuse links.
  int walks = 0, one_shot = 0;
  int open(const char *p, int f, mode_t m) override { return inner.open(p, f, m); }
  int open_no_links(const char *p, int f, mode_t m) override {
    one_shot++;
    return inner.open_no_links(p, f, m);
  }
  int realpath(const char *p, char *o, size_t n) override {
    walks++;
    return inner.realpath(p, o, n);
  }
  int lstat(const char *p, struct stat *st) override {
    walks++;
    return inner.lstat(p, st);
  }
};

bool kernel_refuses_links() {
  // Asks the Linux backend directly, not the active one. The root directory is no link, so a
  // failure here is taken to mean that the request is unsupported.
  int fd = bsp::port::linux_backend().open_no_links("/", O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// With the one-request open, a path without links opens with no walk; a
// link anywhere in the path is refused by that request and never followed,
// and the walk then gives its usual answer (final link refused and logged,
// a link in a directory above resolved).
TEST_F(OsOpen, LinkFreePathOpensInOneRequestAndLinksAreNeverFollowed) {
  if (!kernel_refuses_links()) GTEST_SKIP() << "the kernel has no openat2";
  b.file("/tmp/real.txt", "secret");
  b.file("/tmp/dir/inner.txt", "ok");
  b.symlink(b.host_path("/tmp/real.txt"), "/tmp/link.txt");
  b.symlink(b.host_path("/tmp/dir"), "/tmp/dirlink");
  for (const char *p : {"/tmp/link.txt", "/tmp/dirlink/inner.txt"}) {
    // The truncating and creating flags would destroy a target's content if a link were followed,
    // which the two content checks after the loops would reveal.
    for (int flags : {O_RDONLY, O_WRONLY | O_TRUNC, O_WRONLY | O_CREAT | O_TRUNC}) {
      errno = 0;
      EXPECT_EQ(bsp::port::open_no_links(p, flags, 0644), -1) << p;
      EXPECT_EQ(errno, ELOOP) << p;
    }
  }
  EXPECT_EQ(b.read_file("/tmp/real.txt"), "secret");
  EXPECT_EQ(b.read_file("/tmp/dir/inner.txt"), "ok");

  CountingBackend count;
  bsp::port::set_backend(&count);
  int fd = dc_open2("/tmp/real.txt", O_RDONLY);
  EXPECT_GE(fd, 0);
  dc_close(fd);
  EXPECT_EQ(count.one_shot, 1);
  EXPECT_EQ(count.walks, 0);
  fd = dc_open3("/tmp/made.txt", O_WRONLY | O_CREAT, 0600);
  EXPECT_GE(fd, 0);
  dc_close(fd);
  EXPECT_EQ(count.walks, 0);
  std::string out = log([&] { fd = dc_open3("/tmp/link.txt", O_WRONLY | O_TRUNC, 0644); });
  EXPECT_EQ(fd, -1);
  // 0x201 is O_WRONLY (0x1) with O_TRUNC (0x200). These are the caller's flags, without the
  // O_NOFOLLOW that the resolving path adds.
  EXPECT_EQ(out, "open(/tmp/link.txt, 0x201, 0x1a4) errno<" + std::to_string(ELOOP) + ">\n");
  EXPECT_GT(count.walks, 0);
  fd = dc_open2("/tmp/dirlink/inner.txt", O_RDONLY);
  EXPECT_GE(fd, 0);
  dc_close(fd);
  // The counter is a local object, so the board's backend must be back before it goes out of
  // scope. The checks made while it is installed use EXPECT, so a failed one still reaches this
  // line.
  bsp::port::set_backend(&count.inner);
  EXPECT_EQ(b.read_file("/tmp/real.txt"), "secret");
}

TEST_F(OsOpen, FopenModes) {
  FILE *f = reinterpret_cast<FILE *>(1);
  EXPECT_EQ(log([&] { f = dc_fopen_s("/tmp/missing", 12, "rb"); }), "");
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(log([&] { f = dc_fopen_s("/tmp/made", 9, "wb"); }), "");
  ASSERT_NE(f, nullptr);
  fputs("one\n", f);
  fclose(f);
  f = dc_fopen_s("/tmp/made", 9, "a");
  ASSERT_NE(f, nullptr);
  fputs("two\n", f);
  fclose(f);
  EXPECT_EQ(b.read_file("/tmp/made"), "one\ntwo\n");
  f = dc_fopen_s("/tmp/made", 9, "r");
  ASSERT_NE(f, nullptr);
  char line[16] = {};
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "one\n");
  fclose(f);
  // Mode "w" empties the existing file even though nothing is written, whereas "a" above kept the
  // first line.
  f = dc_fopen_s("/tmp/made", 9, "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(b.read_file("/tmp/made"), "");
}

TEST_F(OsOpen, FopenRefusals) {
  b.file("/tmp/real.txt", "keep");
  b.symlink(b.host_path("/tmp/real.txt"), "/tmp/link.txt");
  b.dir("/tmp/adir");
  struct Case {
    const char *path;
    u32 len;
    const char *mode;
    std::string msg;
  } cases[] = {
      {nullptr, 5, "r", "param is NULL\n"},
      {"/tmp/real.txt", 13, nullptr, "param is NULL\n"},
      {"/tmp/real.txt", 0, "r", "invalid len: 0\n"},
      {"/tmp/real.txt", 4097, "r", "invalid len: 4097\n"},
      {"/tmp/link.txt", 13, "w", "fopen /tmp/link.txt errno<" + std::to_string(ELOOP) + ">\n"},
      {"/tmp/adir", 9, "w", "fopen /tmp/adir errno<" + std::to_string(EISDIR) + ">\n"},
  };
  // Unlike a missing file, each of these refusals is logged, and the whole message is compared.
  for (const auto &c : cases) {
    FILE *f = reinterpret_cast<FILE *>(1);
    std::string out = log([&] { f = dc_fopen_s(c.path, c.len, c.mode); });
    EXPECT_EQ(f, nullptr) << c.msg;
    EXPECT_EQ(out, c.msg);
  }
  // The link case used mode "w", so the kept text shows that its target was not truncated.
  EXPECT_EQ(b.read_file("/tmp/real.txt"), "keep");
}

TEST_F(OsOpen, AbsolutePathOfAFileThatNeedNotExist) {
  b.dir("/tmp/x");
  char out[4097];
  EXPECT_EQ(dc_get_abs_path("/tmp/x/new.txt", out, 4096), 0);
  EXPECT_STREQ(out, "/tmp/x/new.txt");
  EXPECT_EQ(dc_get_abs_path("/tmp/x/../x/./new.txt", out, 4097), 0);
  EXPECT_STREQ(out, "/tmp/x/new.txt");
  // The output size must be at least 4096: one less is refused, although this result would fit
  // easily.
  EXPECT_EQ(dc_get_abs_path("/tmp/x/new.txt", out, 4095), -1);
  EXPECT_EQ(dc_get_abs_path(nullptr, out, 4096), -1);
  EXPECT_EQ(dc_get_abs_path("/tmp/x/a", nullptr, 4096), -1);
  // 7 characters of directory plus 4090 make 4097, one over the path limit, which has its own
  // result of -2.
  std::string long_path = "/tmp/x/" + std::string(4090, 'a');
  EXPECT_EQ(long_path.size(), 4097u);
  EXPECT_EQ(dc_get_abs_path(long_path.c_str(), out, 4096), -2);
  int r = 0;
  // Only the last component may be missing; a missing directory above it gives -3 and a message.
  std::string msg = log([&] { r = dc_get_abs_path("/tmp/nodir/new.txt", out, 4096); });
  EXPECT_EQ(r, -3);
  EXPECT_EQ(msg.rfind("file_path:/tmp/nodir/new.txt check fail! err:", 0), 0u) << msg;
  // A result beyond 4096 bytes is cut and refused.
  std::string deep = "/tmp/x/" + std::string(4089, 'b');
  // 7 plus 4089 is 4096 characters, so the input passes the length limit, but the result with its
  // terminator needs 4097 bytes.
  msg = log([&] { r = dc_get_abs_path(deep.c_str(), out, 4096); });
  EXPECT_EQ(r, -1);
  EXPECT_EQ(msg.rfind("errno:<", 0), 0u) << msg;
}

TEST_F(OsOpen, RemoveCloseIoctlAndThreadId) {
  b.file("/tmp/gone", "");
  EXPECT_EQ(dc_rm(nullptr), DC_OS_ERR_PARAM);
  EXPECT_EQ(dc_rm("/tmp/gone"), 0u);
  EXPECT_FALSE(b.exists("/tmp/gone"));
  EXPECT_EQ(dc_rm("/tmp/gone"), DC_OS_ERR_RM);

  int r = 0;
  std::string out = log([&] { r = dc_close(-1); });
  EXPECT_EQ(r, -1);
  EXPECT_EQ(out, "close(-1) errno<" + std::to_string(EBADF) + ">\n");

  EXPECT_EQ(dc_gettid(), static_cast<u32>(syscall(SYS_gettid)));
  u32 other = 0;
  // The id is cached per thread, so a new thread must fetch its own. The join comes before the
  // comparison, so the write to other is complete by then.
  std::thread([&] { other = dc_gettid(); }).join();
  EXPECT_NE(other, dc_gettid());
}

class RecordingNode : public sim::Node {
 public:
  int ioctl(uint32_t req, unsigned long arg) override {
    last_req = req;
    last_arg = arg;
    // A distinctive positive result, so the tests can see that the driver's return value reaches
    // the caller unchanged.
    return 7;
  }
  uint32_t last_req = 0;
  unsigned long last_arg = 0;
};

TEST_F(OsOpen, IoctlsReachTheDriverAndFailuresAreLoggedByIoctl2Only) {
  auto node = std::make_shared<RecordingNode>();
  b.add_node("/dev/rec0", node);
  int fd = dc_open2("/dev/rec0", O_RDWR);
  ASSERT_GE(fd, 0);
  // This request has its top bit set and becomes negative as an int; the node must still receive
  // the same 32 bits.
  EXPECT_EQ(dc_ioctl2(fd, static_cast<int>(0xC0045A01u)), 7);
  EXPECT_EQ(node->last_req, 0xC0045A01u);
  EXPECT_EQ(dc_ioctl3(fd, 0x80085A02u, 0x1234ABCDull), 7);
  EXPECT_EQ(node->last_req, 0x80085A02u);
  EXPECT_EQ(node->last_arg, 0x1234ABCDul);
  node->fail(sim::Op::Ioctl, 1, EIO, -1);
  int r = 0;
  std::string out = log([&] { r = dc_ioctl2(fd, 0x5A03); });
  EXPECT_EQ(r, -1);
  // dc_ioctl2 logs the request in decimal, so 0x5A03 appears as 23043.
  EXPECT_EQ(out, "ioctl(" + std::to_string(fd) + ", " + std::to_string(0x5A03) + ") errno<" +
                     std::to_string(EIO) + ">\n");
  node->fail(sim::Op::Ioctl, 1, EIO, -1);
  out = log([&] { r = dc_ioctl3(fd, 0x5A04, 0); });
  EXPECT_EQ(r, -1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(dc_close(fd), 0);
}

// A node whose descriptor holds a fixed text.
class TextNode : public sim::Node {
 public:
  explicit TextNode(std::string text) : text_(std::move(text)) {}
  // Each call builds a new in-memory file, so its read position is independent of earlier ones. It
  // is rewound after writing, or the reader would start at the end; a short write or failed seek
  // closes it and returns -1.
  int make_fd(int /*flags*/) override {
    int fd = memfd_create("text", MFD_CLOEXEC);
    if (fd < 0) return -1;
    if (write(fd, text_.data(), text_.size()) != static_cast<ssize_t>(text_.size()) ||
        lseek(fd, 0, SEEK_SET) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

 private:
  std::string text_;
};

// A signal that interrupts an open or a read is no failure: the call is
// made again and nothing is logged.
TEST_F(OsOpen, InterruptedOpensAndReadsAreRetried) {
  auto node = std::make_shared<TextNode>("data");
  b.add_node("/dev/slow0", node);
  node->fail(sim::Op::Open, 1, EINTR);
  int fd = -1;
  EXPECT_EQ(log([&] { fd = dc_open2("/dev/slow0", O_RDONLY); }), "");
  EXPECT_GE(fd, 0);
  dc_close(fd);
  node->fail(sim::Op::Open, 1, EINTR);
  FILE *f = nullptr;
  EXPECT_EQ(log([&] { f = dc_fopen_s("/dev/slow0", 10, "r"); }), "");
  ASSERT_NE(f, nullptr);
  fclose(f);

  auto cmdline = std::make_shared<TextNode>("quiet mem=512M\n");
  b.add_node("/proc/cmdline", cmdline);
  cmdline->fail(sim::Op::Read, 1, EINTR);
  char buf[16];
  char *r = nullptr;
  EXPECT_EQ(sim::capture_stdout([&] { r = dc_cmdline_get_var("mem", buf, sizeof buf); }), "");
  ASSERT_EQ(r, buf);
  // The variable is the last on the command line, and its value keeps the line's newline.
  EXPECT_STREQ(buf, "512M\n");

  auto size = std::make_shared<TextNode>("32K\n");
  b.add_node("/sys/test/size", size);
  size->fail(sim::Op::Read, 1, EINTR);
  // The K suffix multiplies by 1024, so 32K reads as 32768.
  EXPECT_EQ(bsp::os::sysfs_read_number("/sys/test/size"), 32768);
}

}  // namespace

TEST(ThreadIds, CachedIdsFollowForkIntoTheChild) {
  // Fills this thread's cache before the fork, so the child inherits a stale id. The call also
  // registers the fork handler, which raises the generation in the child and forces a new fetch.
  u32 parent_tid = dc_gettid();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    u32 ids[2] = {dc_gettid(), bsp::os::process_id()};
    ssize_t w = write(fds[1], ids, sizeof ids);
    // _exit ends the child without running exit handlers or flushing output buffers copied from
    // the parent.
    _exit(w == sizeof ids ? 0 : 1);
  }
  u32 ids[2] = {};
  ASSERT_EQ(read(fds[0], ids, sizeof ids), static_cast<ssize_t>(sizeof ids));
  close(fds[0]);
  close(fds[1]);
  waitpid(pid, nullptr, 0);
  // The thread that returns from fork is the child's main thread, whose thread id equals its
  // process id, so both values must match pid.
  EXPECT_EQ(ids[0], static_cast<u32>(pid));
  EXPECT_EQ(ids[1], static_cast<u32>(pid));
  EXPECT_NE(ids[0], parent_tid);
  EXPECT_EQ(bsp::os::process_id(), static_cast<u32>(getpid()));
}
