/*
 * Checks the simulated devices from both ends: class files and memory are set up or inspected
 * through the board and device objects, while nodes are opened, mapped and sent requests through
 * bsp::port as a program would. Each test builds its own Board, so device numbering starts again
 * at uio0. Slot sizes are worked out from page(), so the mapping checks do not depend on 4096-byte
 * pages.
 */
#include "sim/uio.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "port/port.h"

namespace {

size_t page() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

TEST(SimUio, WritesTheClassTreeInTheKernelsFormats) {
  sim::Board b;
  auto a = sim::add_uio(b, "eth_regs", {{"regs", 0x12345000, 0x1000}, {"odd", 0x12346010, 0x20}});
  auto c = sim::add_uio(b, "sram", {{"sram_inner", 0x20000000, 0x800}});
  auto d = sim::add_uio(b, "trng", {{"trng_cfg_sec", 0x30000000, 0x100}}, sim::UioNaming::Named, -1, "2.1");
  // An explicit number is taken as given, so uio2 to uio6 stay unused.
  auto e = sim::add_uio(b, "far", {{"w", 0x1000, 0x100}}, sim::UioNaming::Numbered, 7);
  EXPECT_EQ(a->dir(), "uio0");
  EXPECT_EQ(c->dir(), "uio1");
  EXPECT_EQ(c->number(), 1);
  EXPECT_EQ(d->dir(), "trng");
  EXPECT_EQ(d->number(), -1);
  EXPECT_EQ(e->dir(), "uio7");

  EXPECT_EQ(b.read_file("/sys/class/uio/uio0/name"), "eth_regs\n");
  EXPECT_EQ(b.read_file("/sys/class/uio/uio0/version"), "1.0\n");
  EXPECT_EQ(b.read_file("/sys/class/uio/uio0/maps/map0/name"), "regs\n");
  EXPECT_EQ(b.read_file("/sys/class/uio/uio0/maps/map0/addr"), "0x0000000012345000\n");
  EXPECT_EQ(b.read_file("/sys/class/uio/uio0/maps/map0/size"), "0x00001000\n");
  EXPECT_EQ(b.read_file("/sys/class/uio/uio0/maps/map0/offset"), "0x0\n");
  // The address ends in 0x010, so the window begins 0x10 bytes into its page.
  EXPECT_EQ(b.read_file("/sys/class/uio/uio0/maps/map1/offset"), "0x10\n");
  EXPECT_EQ(b.read_file("/sys/class/uio/trng/name"), "trng\n");
  EXPECT_EQ(b.read_file("/sys/class/uio/trng/version"), "2.1\n");
  EXPECT_TRUE(b.exists("/dev/uio0"));
  EXPECT_TRUE(b.exists("/dev/trng"));
  EXPECT_TRUE(b.exists("/dev/uio7"));
}

// Maps len bytes of node at off through the port, as the library does.
void *map_node(const char *node, size_t len, off_t off, int *err) {
  bsp::port::Fd fd(bsp::port::open(node, O_RDWR | O_NOFOLLOW));
  if (!fd.ok()) {
    *err = errno;
    return MAP_FAILED;
  }
  // A mapping stays valid after its descriptor is closed, so p may outlive fd.
  void *p = bsp::port::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), off);
  *err = p == MAP_FAILED ? errno : 0;
  return p;
}

TEST(SimUio, MappingOffsetSelectsTheWindowFromItsPage) {
  sim::Board b;
  const size_t pg = page();
  auto dev = sim::add_uio(b, "multi",
                          {{"w0", 0x50000000, 3 * pg}, {"w1", 0x50100020, 0x40}, {"w2", 0x50200000, pg + 1}});
  // Slots: w0 three pages, w1 one page (its byte 0 is 0x20 into it), w2 two.
  EXPECT_EQ(dev->slot_offset(0), 0u);
  EXPECT_EQ(dev->slot_offset(1), 3 * pg);
  EXPECT_EQ(dev->slot_offset(2), 4 * pg);
  memset(dev->window(0), 0xA0, 3 * pg);
  memset(dev->window(1), 0xA1, 0x40);
  memset(dev->window(2), 0xA2, pg + 1);

  int err = 0;
  // An offset of one page picks window 1, although its slot lies at 3 * pg in the file.
  auto *p = static_cast<uint8_t *>(map_node("/dev/uio0", pg, static_cast<off_t>(pg), &err));
  ASSERT_NE(p, MAP_FAILED) << strerror(err);
  EXPECT_EQ(p[0x1F], 0);  // before the window's first byte
  EXPECT_EQ(p[0x20], 0xA1);
  // The window's 0x40 bytes run from 0x20 to 0x5F; 0x60 is past it and was never written.
  EXPECT_EQ(p[0x5F], 0xA1);
  EXPECT_EQ(p[0x60], 0);
  p[0x20] = 0x5A;
  EXPECT_EQ(dev->window(1)[0], 0x5A);
  munmap(p, pg);

  p = static_cast<uint8_t *>(map_node("/dev/uio0", 2 * pg, static_cast<off_t>(2 * pg), &err));
  ASSERT_NE(p, MAP_FAILED) << strerror(err);
  // Byte pg is the last of the pg + 1 bytes in window 2, so its second page is mapped too.
  EXPECT_EQ(p[pg], 0xA2);
  munmap(p, 2 * pg);

  struct Refused {
    size_t len;
    off_t off;
  } refused[] = {
      {pg + 1, static_cast<off_t>(pg)},          // past window 1's page
      {4 * pg, 0},                                // past window 0's pages
      {pg, static_cast<off_t>(3 * pg)},          // no window 3
      {pg, static_cast<off_t>(pg / 2)},          // not a page multiple
  };
  for (const Refused &r : refused) {
    EXPECT_EQ(map_node("/dev/uio0", r.len, r.off, &err), MAP_FAILED) << r.len << "@" << r.off;
    EXPECT_EQ(err, EINVAL);
  }
}

TEST(SimUio, WindowMemoryIsSharedWithAChild) {
  sim::Board b;
  auto dev = sim::add_uio(b, "log", {{"user_log", 0xA0000000, 0x100}});
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int err = 0;
    // The child finds the node because fork() copied the parent's memory, board included; the
    // window itself stays shared.
    auto *p = static_cast<char *>(map_node("/dev/uio0", 0x100, 0, &err));
    // _exit() skips the test program's own exit work in the child; status 2 marks a failed
    // mapping.
    if (p == MAP_FAILED) _exit(2);
    strcpy(p, "from child");
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  // The parent first maps the window here, after the child has ended, so the text came through the
  // shared file and not through a mapping made before fork().
  EXPECT_STREQ(reinterpret_cast<char *>(dev->window(0)), "from child");
  EXPECT_EQ(dev->window(1), nullptr);
}

TEST(SimUio, SupportAndPcieNodesAnswerTheirRequests) {
  sim::Board b;
  auto s = sim::add_uio_mmap(b, 1);
  auto p = sim::add_pcie0(b);
  bsp::port::Fd fs(bsp::port::open("/dev/uio_mmap", O_RDWR));
  ASSERT_TRUE(fs.ok());
  // Starting at 2 shows that the 1 expected below was written by the request.
  uint32_t flag = 2;
  EXPECT_EQ(bsp::port::ioctl(fs.get(), 0x5502u, &flag), 0);
  EXPECT_EQ(flag, 1u);
  EXPECT_EQ(bsp::port::ioctl(fs.get(), 0x5503u, &flag), -1);
  EXPECT_EQ(errno, ENOTTY);

  bsp::port::Fd fp(bsp::port::open("/dev/pcie0", O_RDWR));
  ASSERT_TRUE(fp.ok());
  char rec[128];
  memset(rec, 'x', sizeof rec);
  // The terminator written here lies in the first 64 bytes; the second 64 stay all 'x', a name
  // with no NUL.
  strcpy(rec, "dev");
  p->result(3);
  EXPECT_EQ(bsp::port::ioctl(fp.get(), 0x5025u, rec), 3);
  auto regs = p->registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].dev_name, "dev");
  EXPECT_TRUE(regs[0].dev_terminated);
  EXPECT_FALSE(regs[0].map_terminated);
  EXPECT_EQ(regs[0].map_name, std::string(64, 'x'));
}

}  // namespace
