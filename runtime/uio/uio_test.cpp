/*
 * Exercises the UIO library against a simulated board. A test adds devices to its board, calls the
 * library, then checks return codes, printed text and window memory seen from the device side. The
 * order runs from records and file reading, through device and window lookup, to mapping by name,
 * by physical address and by name prefix, and ends with PCIe registration. Error codes are
 * specific to a function: -3 is a missing window from uio_get_index but a failed mmap from
 * uio_mmap. Tests that inject failures or expect refusals often compare descriptor counts before
 * and after, so an error path that skips its close shows up.
 */
#include <dirent.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bsp/os.h"
#include "bsp/uio.h"
#include "sim/board.h"
#include "sim/capture.h"
#include "sim/uio.h"

namespace {

// Read at run time because window sizes, in-page offsets and unmap lengths below are computed from
// it.
size_t page() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// Lists /proc/self/fd, one entry per open descriptor, leaving out "." and "..". Tests take the
// count before the calls under test and again after them; equal counts mean that nothing stayed
// open. Gives -1 if the directory can't be opened.
int fd_count() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (struct dirent *e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n - 1;  // the directory stream's own descriptor
}

class Uio : public ::testing::Test {
 protected:
  // googletest builds a new fixture object for each test, so device numbers start again at uio0
  // and nothing added by one test is on another's board.
  sim::Board b_;
};

// ---------------------------------------------------------------------------
// Records and files
// ---------------------------------------------------------------------------
TEST_F(Uio, RecordsInitAndDestroy) {
  uio_dev_info d;
  init_uio_dev_info(&d);
  EXPECT_EQ(d.index, -1);
  EXPECT_EQ(d.name, nullptr);
  // Heap strings give the destroy call something to release. It must also null both pointers, so
  // that the record holds no stale address afterwards.
  d.name = static_cast<char *>(dc_malloc(8, 0));
  d.version = static_cast<char *>(dc_malloc(8, 0));
  destroy_uio_dev_info(&d);
  EXPECT_EQ(d.name, nullptr);
  EXPECT_EQ(d.version, nullptr);

  uio_map_info m;
  // dev_index is set before the init call because init leaves that field alone. A caller that
  // skips this keeps an indeterminate value in it, which is why later tests assign it first too.
  m.dev_index = 7;
  init_uio_map_info(&m);
  EXPECT_EQ(m.dev_index, 7u);  // left as it was
  EXPECT_EQ(m.map_index, -1);
  EXPECT_EQ(m.addr, 0u);
  EXPECT_EQ(m.map_name, nullptr);
  destroy_uio_map_info(&m);

  // A null record must be reported and otherwise ignored. The four messages are compared as one
  // string, so their order has to follow the order of the calls.
  std::string out = sim::capture_stdout([] {
    init_uio_dev_info(nullptr);
    destroy_uio_dev_info(nullptr);
    init_uio_map_info(nullptr);
    destroy_uio_map_info(nullptr);
  });
  EXPECT_EQ(out,
            "[init_uio_dev_info error]:info is NULL\ndestroy_uio_dev_info para is NULL\n"
            "init_uio_map_info para is NULL\ndestroy_uio_map_info para is NULL\n");
}

TEST_F(Uio, ReadFileStripsLineEndsAndBoundsLength) {
  b_.file("/sys/class/uio/uio0/name", "eth_regs\n\n");
  // The caller owns the returned string and releases it with dc_free. Both trailing newlines must
  // go, not just the last one.
  char *t = uio_read_file("/sys/class/uio/uio0/name");
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "eth_regs");
  dc_free(t);

  // 5000 characters are cut to 4095, which with the terminator makes 4096 bytes. An overlong file
  // is thus shortened rather than refused.
  b_.file("/tmp/long", std::string(5000, 'a') + "\n");
  t = uio_read_file("/tmp/long");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(strlen(t), 4095u);
  dc_free(t);

  // A missing file and a null path give the same null result, so a caller can't tell them apart.
  EXPECT_EQ(uio_read_file("/sys/class/uio/uio9/name"), nullptr);
  EXPECT_EQ(uio_read_file(nullptr), nullptr);
}

// ---------------------------------------------------------------------------
// Device lookup
// ---------------------------------------------------------------------------
TEST_F(Uio, FindsNumberedDevice) {
  // Numbers follow the order of adding: eth_regs becomes uio0 and sram uio1.
  sim::add_uio(b_, "eth_regs", {{"regs", 0x10000000, 0x1000}});
  sim::add_uio(b_, "sram", {{"sram_inner", 0x20000000, 0x1000}});
  uio_dev_info d;
  init_uio_dev_info(&d);
  // The search starts at uio0, passes it because its name differs, and returns 1. The return value
  // and d.index agree.
  EXPECT_EQ(uio_find_dev(0, "sram", &d), 1);
  EXPECT_EQ(d.index, 1);
  EXPECT_STREQ(d.name, "sram");
  EXPECT_STREQ(d.name_path, "/sys/class/uio/uio1/name");
  EXPECT_STREQ(d.version, "1.0");
  destroy_uio_dev_info(&d);
  EXPECT_EQ(d.name, nullptr);

  // The record is optional: with null the caller gets just the number. A negative start gives the
  // same -1 as a name that isn't found.
  EXPECT_EQ(uio_find_dev(0, "eth_regs", nullptr), 0);
  EXPECT_EQ(uio_find_dev(1, "eth_regs", nullptr), -1);  // the search starts at uio1
  EXPECT_EQ(uio_find_dev(-1, "eth_regs", nullptr), -1);
  EXPECT_EQ(uio_find_dev(0, "none", nullptr), -1);
}

// The class directories here carry the device's own name, so there is no number to read from them.
// The library hands out table positions in order of first successful lookup instead: trng gets 0,
// sec_boot_reg gets 1, and repeated lookups must keep returning the same position.
TEST_F(Uio, NamedDevicesGetTableIndexes) {
  sim::add_uio(b_, "trng", {{"trng_cfg_sec", 0x30000000, 0x100}}, sim::UioNaming::Named);
  sim::add_uio(b_, "sec_boot_reg", {{"sb_reg", 0x31000000, 0x3000}}, sim::UioNaming::Named);
  // Without its version file the device must still be found; just the version field stays null.
  b_.remove("/sys/class/uio/sec_boot_reg/version");
  uio_dev_info d;
  init_uio_dev_info(&d);
  EXPECT_EQ(uio_find_dev(0, "trng", &d), 0);
  EXPECT_EQ(d.index, 0);
  EXPECT_STREQ(d.name_path, "/sys/class/uio/trng/name");
  EXPECT_STREQ(d.version, "1.0");
  destroy_uio_dev_info(&d);
  EXPECT_EQ(uio_find_dev(0, "trng", nullptr), 0);
  EXPECT_EQ(uio_find_dev(0, "sec_boot_reg", &d), 1);
  EXPECT_EQ(d.version, nullptr);  // unreadable version
  destroy_uio_dev_info(&d);
  EXPECT_EQ(uio_find_dev(0, "trng", nullptr), 0);
}

TEST_F(Uio, NamedDeviceTableHoldsAtMost512Names) {
  // The bound is inclusive, so one more device exists than the table can hold: dev0 to dev512.
  for (int i = 0; i <= UIO_MAX_NUM; i++) {
    std::string n = "dev" + std::to_string(i);
    b_.file("/sys/class/uio/" + n + "/name", n + "\n");
  }
  // Looking the names up in ascending order fills the table so that position i holds "dev" plus i.
  // Once it is full, a new name gets -2, which keeps "no room" apart from the -1 of "not found".
  for (int i = 0; i < UIO_MAX_NUM; i++) ASSERT_EQ(uio_find_dev(0, ("dev" + std::to_string(i)).c_str(), nullptr), i);
  EXPECT_EQ(uio_find_dev(0, "dev512", nullptr), -2);
  EXPECT_EQ(uio_find_dev(0, "dev7", nullptr), 7);  // names already held still resolve
}

TEST_F(Uio, RefusesDeviceNamesThatAreNotOneComponent) {
  // A directory outside the class tree that a traversing name would reach.
  b_.file("/sys/class/x/name", "../x\n");
  // The window files are complete and well formed, and the name file repeats the traversing name.
  // A lookup that joined "../x" to the class path would therefore succeed, so a refusal has to
  // come from checking the name itself.
  b_.file("/sys/class/x/maps/map0/name", "w\n");
  b_.file("/sys/class/x/maps/map0/addr", "0x1000\n");
  b_.file("/sys/class/x/maps/map0/size", "0x1000\n");
  b_.file("/sys/class/x/maps/map0/offset", "0x0\n");
  const char *bad[] = {"../x", "a/b", "..", ".", "", nullptr};
  for (const char *n : bad) {
    SCOPED_TRACE(n ? n : "(null)");
    u32 dev = 0, map = 0;
    void *v = nullptr;
    // The code matters as well as the refusal. uio_get_index and uio_get_vaddr_by_name give -2 for
    // a device that doesn't exist, so -1 shows that the name was rejected as a parameter.
    EXPECT_EQ(uio_find_dev(0, n, nullptr), -1);
    EXPECT_EQ(uio_get_index(n, "w", &dev, &map), -1);
    EXPECT_EQ(uio_get_vaddr_by_name(n, "w", 0x100, 0, &v), -1);
    EXPECT_EQ(uio_lib_map(n, "w", nullptr), nullptr);
  }
  uio_map_info m;
  // This record is filled by hand and so bypasses the lookup functions. uio_mmap has to check
  // dev_name on its own, since "/dev/" joined with this value would lead out of /dev.
  m.dev_index = 0;
  init_uio_map_info(&m);
  m.map_index = 0;
  m.size = 0x100;
  char evil[] = "../sys/class/x";
  m.dev_name = evil;
  void *v = nullptr;
  EXPECT_EQ(uio_mmap(&m, &v), -1);
}

// ---------------------------------------------------------------------------
// Window lookup
// ---------------------------------------------------------------------------
TEST_F(Uio, FindsWindowsOfNumberedDevice) {
  sim::add_uio(b_, "cpu_mem_maps", {{"A", 0x10000000, 0x1000}, {"DDRC_PUB_BASE", 0x10201000, 0x800}});
  uio_map_info m;
  m.dev_index = 0;
  init_uio_map_info(&m);
  // The third argument is a window name and the second is where the scan starts. From map0 it
  // passes "A" and returns 1, the index of the matching window.
  EXPECT_EQ(uio_find_dev_map(0, 0, "DDRC_PUB_BASE", &m), 1);
  EXPECT_EQ(m.map_index, 1);
  EXPECT_EQ(m.dev_index, 0u);
  EXPECT_STREQ(m.map_name, "DDRC_PUB_BASE");
  // For a numbered device dev_name is the directory and node name, uio0, not the "cpu_mem_maps"
  // held in its name file.
  EXPECT_STREQ(m.dev_name, "uio0");
  EXPECT_EQ(m.addr, 0x10201000u);
  EXPECT_EQ(m.size, 0x800u);
  EXPECT_EQ(m.offset, 0u);
  destroy_uio_map_info(&m);

  EXPECT_EQ(uio_find_dev_map(0, 2, "A", nullptr), -1);  // past the windows, uio0 not in the table
  EXPECT_EQ(uio_find_dev_map(0, 0, nullptr, nullptr), -1);
  EXPECT_EQ(uio_find_dev_map(0, -1, "A", nullptr), -1);
  // 512 is the first value out of range, both as a device index and as a starting window.
  EXPECT_EQ(uio_find_dev_map(512, 0, "A", nullptr), -1);
  EXPECT_EQ(uio_find_dev_map(0, 512, "A", nullptr), -1);
}

TEST_F(Uio, FindsWindowsOfNamedDevice) {
  sim::add_uio(b_, "sram", {{"sram_outer", 0x40000000, 0x1000}, {"sram_inner", 0x40001000, 0x2000}},
               sim::UioNaming::Named);
  // This lookup must come before the window search. uio_find_dev_map receives just an index, and
  // the table entry made here is what leads from 0 back to "sram".
  i32 dev = uio_find_dev(0, "sram", nullptr);
  ASSERT_EQ(dev, 0);
  uio_map_info m;
  // 9 is a marker: reading 0 afterwards proves that the search wrote the field.
  m.dev_index = 9;
  init_uio_map_info(&m);
  EXPECT_EQ(uio_find_dev_map(static_cast<u32>(dev), 0, "sram_inner", &m), 1);
  EXPECT_EQ(m.dev_index, 0u);
  EXPECT_STREQ(m.dev_name, "sram");
  EXPECT_EQ(m.addr, 0x40001000u);
  EXPECT_EQ(m.size, 0x2000u);
  destroy_uio_map_info(&m);

  // For a device held in the table, a window that isn't found gives -3, and so does a start past
  // the range. A numbered device gives -1 in those cases.
  EXPECT_EQ(uio_find_dev_map(0, 0, "nothing", nullptr), -3);
  EXPECT_EQ(uio_find_dev_map(0, 512, "sram_inner", nullptr), -3);
  EXPECT_EQ(uio_find_dev_map(1, 0, "sram_inner", nullptr), -1);  // no table entry 1

  // The name still matches but the size can't be read, so the result is -2 instead of "not found".
  // The record must stay as init left it, because a caller could otherwise use a window with a
  // missing size.
  b_.remove("/sys/class/uio/sram/maps/map1/size");
  init_uio_map_info(&m);
  EXPECT_EQ(uio_find_dev_map(0, 0, "sram_inner", &m), -2);
  EXPECT_EQ(m.map_name, nullptr);  // nothing half-filled
  destroy_uio_map_info(&m);
}

TEST_F(Uio, GetIndexReportsEachFailure) {
  sim::add_uio(b_, "eth_regs", {{"regs", 0x10000000, 0x1000}});
  // Starting from 9 makes the two zeros below evidence of a write rather than leftovers.
  u32 dev = 9, map = 9;
  EXPECT_EQ(uio_get_index("eth_regs", "regs", &dev, &map), 0);
  EXPECT_EQ(dev, 0u);
  EXPECT_EQ(map, 0u);
  // The codes separate a bad parameter (-1), an unknown device (-2) and an unknown window (-3).
  // The -1 inside the last two messages is the result of the inner search, not the code returned.
  std::string out = sim::capture_stdout([&] {
    EXPECT_EQ(uio_get_index(nullptr, "regs", &dev, &map), -1);
    EXPECT_EQ(uio_get_index("nodev", "regs", &dev, &map), -2);
    EXPECT_EQ(uio_get_index("eth_regs", "nomap", &dev, &map), -3);
  });
  EXPECT_EQ(out,
            "Some parameter is illegal\nfind uio dev(nodev) failed, _uio_index[-1]\n"
            "find map(nomap) of uio dev(eth_regs) failed, _map_index[-1]\n");
}

// ---------------------------------------------------------------------------
// Mapping by name
// ---------------------------------------------------------------------------
class UioNaming : public ::testing::TestWithParam<sim::UioNaming> {
 protected:
  sim::Board b_;
};

TEST_P(UioNaming, SeveralWindowsMapTheirOwnMemory) {
  const size_t pg = page();
  // Windows of different sizes: one of them spans several pages, so a slot
  // layout that assumed one page per window would overlap them.
  auto dev = sim::add_uio(b_, "multi",
                          {{"w0", 0x50000000, 0x100}, {"w1", 0x50100000, 2 * pg + 8}, {"w2", 0x50200000, 0x40}},
                          GetParam());
  const char *names[] = {"w0", "w1", "w2"};
  const size_t sizes[] = {0x100, 2 * pg + 8, 0x40};
  for (int k = 0; k < 3; k++) {
    u32 size = 0;
    auto *p = static_cast<u8 *>(uio_lib_map("multi", names[k], &size));
    ASSERT_NE(p, nullptr) << names[k];
    EXPECT_EQ(size, sizes[k]);
    // Window k is filled to its end with 0xA0 + k: 0xA0, 0xA1 and 0xA2.
    memset(p, 0xA0 + k, size);
    munmap(p, size);
  }
  // Checked after the three fills are done, so a mapping that ran into a neighbour would show up
  // as a wrong first or last byte.
  for (int k = 0; k < 3; k++) {
    const u8 *w = dev->window(k);
    EXPECT_EQ(w[0], 0xA0 + k);
    EXPECT_EQ(w[sizes[k] - 1], 0xA0 + k);
  }
  // By name, cached and uncached, from the start of the window.
  for (u32 flags : {0u, UIO_MAP_CACHED}) {
    void *v = nullptr;
    ASSERT_EQ(uio_get_vaddr_by_name("multi", "w1", 2 * pg, flags, &v), 0);
    EXPECT_EQ(static_cast<u8 *>(v)[pg + 1], 0xA1);
    static_cast<u8 *>(v)[3] = 0x5C;
    EXPECT_EQ(dev->window(1)[3], 0x5C);
    munmap(v, 2 * pg);
  }
}

// Runs the test above once with uioN directories and once with directories named after the device.
INSTANTIATE_TEST_SUITE_P(BothSchemes, UioNaming,
                         ::testing::Values(sim::UioNaming::Numbered, sim::UioNaming::Named));

TEST_F(Uio, NonAlignedWindowIsReachedAtItsInPageOffset) {
  auto dev = sim::add_uio(b_, "regs", {{"pad", 0x60000000, 0x10}, {"odd", 0x60001010, 0x20}});
  // Checks the premise of the test: the address ends in 0x010, so the window begins 16 bytes into
  // its page. If that didn't hold, the checks below would prove nothing.
  ASSERT_EQ(dev->map(1).addr & (page() - 1), 0x10u);
  u32 size = 0;
  // uio_lib_map returns a pointer to the first byte of the window, with the in-page offset already
  // added. Bytes 0 and 0x1F are the two ends of its 0x20 bytes.
  auto *p = static_cast<u8 *>(uio_lib_map("regs", "odd", &size));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(size, 0x20u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) & (page() - 1), 0x10u);
  p[0] = 0x11;
  p[0x1F] = 0x22;
  EXPECT_EQ(dev->window(1)[0], 0x11);
  EXPECT_EQ(dev->window(1)[0x1F], 0x22);

  void *base = nullptr;
  u64 off = 0;
  // The physical-address call reports its result in two parts: a page-aligned base and the offset
  // to add to it. The caller needs both, since munmap accepts just the aligned base.
  ASSERT_EQ(uio_get_vaddr_with_phy_addr(0x60001018, 8, 0, &base, &off), 0);
  EXPECT_EQ(off, 0x18u);  // 8 into the window, which begins 0x10 into its page
  static_cast<u8 *>(base)[off] = 0x33;
  EXPECT_EQ(dev->window(1)[8], 0x33);
  // The length runs from the base to the end of the requested range: 0x18 + 8 = 0x20 bytes.
  EXPECT_EQ(munmap(base, off + 8), 0);
}

TEST_F(Uio, NamedDeviceBesideUio0MapsItsOwnWindow) {
  // Table index 0 of the named device is also the number of uio0, which has
  // a window of the same name: the named device's own window must be used.
  auto numbered = sim::add_uio(b_, "other", {{"win", 0x70000000, 0x100}});
  auto named = sim::add_uio(b_, "trng", {{"cfg", 0x71000000, 0x100}, {"win", 0x71001000, 0x100}},
                            sim::UioNaming::Named);
  u32 dev = 9, map = 9;
  // The pair (0, 1) alone is ambiguous, because device 0 could also mean uio0. The two "win"
  // windows sit at different indexes, 1 here and 0 on uio0, so a mix-up can't go unnoticed.
  ASSERT_EQ(uio_get_index("trng", "win", &dev, &map), 0);
  EXPECT_EQ(dev, 0u);
  EXPECT_EQ(map, 1u);
  auto *p = static_cast<u8 *>(uio_lib_map("trng", "win", nullptr));
  ASSERT_NE(p, nullptr);
  p[0] = 0x77;
  munmap(p, 0x100);
  void *v = nullptr;
  // The second mapping function takes the same names and must reach the same window; it writes
  // byte 1 so that the two results can be told apart.
  ASSERT_EQ(uio_get_vaddr_by_name("trng", "win", 0x100, 0, &v), 0);
  static_cast<u8 *>(v)[1] = 0x78;
  munmap(v, 0x100);
  EXPECT_EQ(named->window(1)[0], 0x77);
  EXPECT_EQ(named->window(1)[1], 0x78);
  // The device with the clashing number must not have been written to.
  EXPECT_EQ(numbered->window(0)[0], 0);
  EXPECT_EQ(numbered->window(0)[1], 0);
}

struct ByNameFailure {
  const char *what;
  int expect;
  const char *message;
};

TEST_F(Uio, ByNameFailuresGiveTheirCodesAndKeepNoDescriptor) {
  auto dev = sim::add_uio(b_, "eth_regs", {{"regs", 0x10000000, 0x1000}});
  // Taken once the device exists, so the difference reflects just the calls made below.
  const int before = fd_count();
  void *v = nullptr;
  std::string out = sim::capture_stdout([&] {
    EXPECT_EQ(uio_get_vaddr_by_name("eth_regs", "regs", 0, 0, &v), -1);
    EXPECT_EQ(uio_get_vaddr_by_name("eth_regs", "nomap", 0x1000, 0, &v), -2);
    // An injected failure is used up by one call. The codes follow the stage reached: -4 for
    // resolving the node path, -5 for opening it and -6 for mmap.
    dev->fail(sim::Op::Mmap);
    EXPECT_EQ(uio_get_vaddr_by_name("eth_regs", "regs", 0x1000, 0, &v), -6);
    dev->fail(sim::Op::Open, 1, EACCES);
    EXPECT_EQ(uio_get_vaddr_by_name("eth_regs", "regs", 0x1000, 0, &v), -5);
    // Nothing is injected here: a length one page larger than the window is turned down by mmap
    // itself.
    EXPECT_EQ(uio_get_vaddr_by_name("eth_regs", "regs", 0x1000 + page(), 0, &v), -6);  // beyond the window
  });
  EXPECT_NE(out.find("para is NULL\n"), std::string::npos);
  // The inner code is printed in hexadecimal, so uio_get_index's -3 appears as fffffffd.
  EXPECT_NE(out.find("uio_get_index eth_regs/nomap err, ret:fffffffd\n"), std::string::npos);
  EXPECT_NE(out.find("mmap fails, errno:5\n"), std::string::npos);
  EXPECT_NE(out.find("open /dev/uio0 err, errno:13\n"), std::string::npos);
  // With the node gone the call stops while resolving the path, before any open, which is why the
  // message carries no errno.
  b_.remove("/dev/uio0");
  out = sim::capture_stdout([&] { EXPECT_EQ(uio_get_vaddr_by_name("eth_regs", "regs", 0x1000, 0, &v), -4); });
  EXPECT_EQ(out, "get real path(/dev/uio0) err\n");
  EXPECT_EQ(fd_count(), before);
}

TEST_F(Uio, ByNameRefusesNodePathsLongerThan64) {
  // "/dev/" + 59 characters is 64 and allowed; one more is not.
  std::string ok(59, 'n'), longer(60, 'n');
  sim::add_uio(b_, ok, {{"w", 0x1000, 0x100}}, sim::UioNaming::Named);
  // Both devices are complete, so length is the one thing that separates them. The longer name is
  // still found, as a failed lookup would give -2 and not -3.
  sim::add_uio(b_, longer, {{"w", 0x2000, 0x100}}, sim::UioNaming::Named);
  void *v = nullptr;
  EXPECT_EQ(uio_get_vaddr_by_name(ok.c_str(), "w", 0x100, 0, &v), 0);
  munmap(v, 0x100);
  EXPECT_EQ(uio_get_vaddr_by_name(longer.c_str(), "w", 0x100, 0, &v), -3);
}

TEST_F(Uio, MmapAndLibMapFailures) {
  auto dev = sim::add_uio(b_, "eth_regs", {{"regs", 0x10000000, 0x1000}});
  const int before = fd_count();
  uio_map_info m;
  m.dev_index = 0;
  init_uio_map_info(&m);
  // The returned 0 is the index of the window. The call also fills dev_name and map_index, which
  // uio_mmap needs.
  ASSERT_EQ(uio_find_dev_map(0, 0, "regs", &m), 0);
  void *v = nullptr;
  EXPECT_EQ(uio_mmap(nullptr, &v), -1);
  EXPECT_EQ(uio_mmap(&m, nullptr), -1);
  dev->fail(sim::Op::Mmap);
  // A failed mmap gives -3, while a failed open shares -1 with null arguments. The open comes
  // first, so the mmap failure must also close the descriptor.
  EXPECT_EQ(uio_mmap(&m, &v), -3);
  dev->fail(sim::Op::Open);
  EXPECT_EQ(uio_mmap(&m, &v), -1);
  // uio_lib_map has no code to return, just null, so the printed line is what tells the causes
  // apart. It includes the inner result, such as -3 from uio_mmap.
  std::string out = sim::capture_stdout([&] {
    EXPECT_EQ(uio_lib_map(nullptr, "regs", nullptr), nullptr);
    EXPECT_EQ(uio_lib_map("nodev", "regs", nullptr), nullptr);
    EXPECT_EQ(uio_lib_map("eth_regs", "nomap", nullptr), nullptr);
    dev->fail(sim::Op::Mmap);
    EXPECT_EQ(uio_lib_map("eth_regs", "regs", nullptr), nullptr);
  });
  EXPECT_EQ(out,
            "[uio lib] param is NULL\n[uio lib] uio_find_dev nodev failed, -1\n"
            "[uio lib] uio_find_dev_map nomap fail\n[uio lib] uio_mmap regs fail: -3\n");
  destroy_uio_map_info(&m);
  EXPECT_EQ(fd_count(), before);
}

TEST_F(Uio, MissingClassTreeGivesNotFound) {
  const int before = fd_count();
  void *v = nullptr;
  u64 off = 0, phys = 0, size = 0;
  u32 dev = 0, map = 0;
  // The board has no device, so the class directory can't be opened. The functions must report
  // this as an ordinary failed lookup and not stop the program.
  std::string out = sim::capture_stdout([&] {
    EXPECT_EQ(uio_find_dev(0, "eth_regs", nullptr), -1);
    EXPECT_EQ(uio_find_dev_map(0, 0, "regs", nullptr), -1);
    EXPECT_EQ(uio_get_index("eth_regs", "regs", &dev, &map), -2);
    EXPECT_EQ(uio_get_vaddr_by_name("eth_regs", "regs", 0x100, 0, &v), -2);
    EXPECT_EQ(uio_lib_map("eth_regs", "regs", nullptr), nullptr);
    EXPECT_EQ(uio_get_vaddr_with_phy_addr(0x1000, 0x10, 0, &v, &off), -2);
    // dc_map_addrwin returns an integer and signals failure with all bits set, the same pattern as
    // MAP_FAILED. Comparing its result with 0 would miss a failure.
    EXPECT_EQ(dc_map_addrwin("eth", PROT_READ, MAP_SHARED, &phys, &size), ~0ull);
  });
  EXPECT_NE(out.find("mathch uio map failed, len(0x10), ret:-1.\n"), std::string::npos);
  EXPECT_NE(out.find("failed to open dir /sys/class/uio.\n"), std::string::npos);
  EXPECT_EQ(fd_count(), before);
}

// ---------------------------------------------------------------------------
// Mapping by physical address
// ---------------------------------------------------------------------------
struct PhysCase {
  const char *what;
  u64 phys;
  u32 len;
  int expect;
  u64 offset;
};

TEST_F(Uio, PhysicalRangeMustLieInsideAWindow) {
  auto dev = sim::add_uio(b_, "ddr", {{"lo", 0x20000000, 0x2000}});
  // This window fills the last 0x1000 bytes of the address space, so its start plus its size wraps
  // to 0. A bounds check that compared plain sums would reject requests that fit.
  auto top = sim::add_uio(b_, "top", {{"hi", 0xFFFFFFFFFFFFF000ull, 0x1000}});
  // Multiplying by 7 gives 256 different values over any 256 neighbouring bytes, so an offset that
  // is slightly off reads a wrong value. Offset 0x1FF0, for example, holds 0x90.
  for (size_t i = 0; i < 0x2000; i++) dev->window(0)[i] = static_cast<u8>(i * 7);
  top->window(0)[0xFF0] = 0xEE;
  // Ranges at and around the limits. 0x20001FF1 + 0x10 is 0x20002001, one past the end, so -2.
  // 0xFFFFFFFFFFFFF000 + 0x20001000 wraps to 0x20000000, which looks like an address near "lo", so
  // it must be refused with -1 before any window is compared. 0xFFFFFFFFFFFFFFF0 + 0x10 is exactly
  // 0 after wrapping and is still valid, because the last byte is the top address.
  const PhysCase cases[] = {
      {"inside", 0x20000100, 0x10, 0, 0x100},
      {"ends at the window's end", 0x20001FF0, 0x10, 0, 0x1FF0},
      {"whole window", 0x20000000, 0x2000, 0, 0},
      {"one byte past the end", 0x20001FF1, 0x10, -2, 0},
      {"starts before", 0x1FFFFFF0, 0x20, -2, 0},
      {"wraps the address space", 0xFFFFFFFFFFFFFFF0ull, 0x20, -1, 0},
      {"would match after wrapping", 0xFFFFFFFFFFFFF000ull, 0x20001000, -1, 0},
      {"ends at the top of the address space", 0xFFFFFFFFFFFFFFF0ull, 0x10, 0, 0xFF0},
      {"empty", 0x20000100, 0, -1, 0},
  };
  const int before = fd_count();
  for (const PhysCase &c : cases) {
    SCOPED_TRACE(c.what);
    void *base = nullptr;
    u64 off = 0;
    int r = 0;
    // The result is carried out in r because an ASSERT inside the lambda would leave just the
    // lambda, and the loop would go on.
    sim::capture_stdout([&] { r = uio_get_vaddr_with_phy_addr(c.phys, c.len, 0, &base, &off); });
    ASSERT_EQ(r, c.expect);
    if (r != 0) continue;
    EXPECT_EQ(off, c.offset);
    const u8 *data = static_cast<const u8 *>(base) + off;
    // The request's address tells which device was mapped, and with it which byte pattern to
    // expect.
    if (c.phys >= 0xFFFFFFFFFFFFF000ull)
      EXPECT_EQ(data[0], 0xEE);
    else
      EXPECT_EQ(data[0], static_cast<u8>((c.phys - 0x20000000) * 7));
    EXPECT_EQ(munmap(base, off + c.len), 0);
  }
  EXPECT_EQ(fd_count(), before);
  void *base = nullptr;
  u64 off = 0;
  EXPECT_EQ(uio_get_vaddr_with_phy_addr(0x20000000, 0x10, 0, nullptr, &off), -1);
  EXPECT_EQ(uio_get_vaddr_with_phy_addr(0x20000000, 0x10, 0, &base, nullptr), -1);
}

TEST_F(Uio, PhysicalScanPassesOverUnreadableWindows) {
  // Both windows claim the same addresses, and the first loses its size file. The scan has to skip
  // it and go on to map1; the 0x42 placed there shows which one was mapped.
  auto dev = sim::add_uio(b_, "mix", {{"broken", 0x80000000, 0x1000}, {"good", 0x80000000, 0x1000}});
  b_.remove("/sys/class/uio/uio0/maps/map0/size");
  dev->window(1)[0x10] = 0x42;
  void *base = nullptr;
  u64 off = 0;
  ASSERT_EQ(uio_get_vaddr_with_phy_addr(0x80000010, 4, UIO_MAP_CACHED, &base, &off), 0);
  EXPECT_EQ(static_cast<u8 *>(base)[off], 0x42);  // window 1's memory
  munmap(base, off + 4);
}

TEST_F(Uio, PhysicalMappingFailuresKeepNoDescriptor) {
  auto dev = sim::add_uio(b_, "ddr", {{"lo", 0x20000000, 0x2000}});
  const int before = fd_count();
  void *base = nullptr;
  u64 off = 0;
  std::string out = sim::capture_stdout([&] {
    dev->fail(sim::Op::Mmap, 1, ENOMEM);
    EXPECT_EQ(uio_get_vaddr_with_phy_addr(0x20000000, 0x10, 0, &base, &off), -6);
    dev->fail(sim::Op::Open, 1, EPERM);
    EXPECT_EQ(uio_get_vaddr_with_phy_addr(0x20000000, 0x10, 0, &base, &off), -5);
    // Removing the node comes last because it is permanent, while the two injected failures above
    // are used up by one call each.
    b_.remove("/dev/uio0");
    EXPECT_EQ(uio_get_vaddr_with_phy_addr(0x20000000, 0x10, 0, &base, &off), -4);
  });
  EXPECT_EQ(out,
            "mmap failed, errno:12\nopen /dev/uio0 failed, errno:1\nget real path err, /dev/uio0\n");
  EXPECT_EQ(fd_count(), before);
}

// ---------------------------------------------------------------------------
// Address windows
// ---------------------------------------------------------------------------
TEST_F(Uio, AddrWinMapsFirstDeviceWhoseNameStartsWithTheName) {
  sim::add_uio(b_, "sram", {{"s", 0x1000, 0x100}});
  auto a = sim::add_uio(b_, "eth_mac0", {{"m", 0x90000000, 0x1000}});
  auto c = sim::add_uio(b_, "eth_mac1", {{"m", 0x90010000, 0x800}});
  // The expected device: the first eth one the class directory lists.
  std::string first;
  // readdir promises no order, so the expected device can't be fixed in advance. Listing the same
  // host directory shows which of uio1 and uio2 comes first; uio0 is passed over, as "sram"
  // doesn't start with "eth".
  DIR *d = opendir(b_.host_path("/sys/class/uio").c_str());
  ASSERT_NE(d, nullptr);
  while (struct dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "uio1" || n == "uio2") {
      first = n;
      break;
    }
  }
  closedir(d);
  auto expect = first == "uio1" ? a : c;

  // Counted after closedir, since the open directory stream would otherwise raise the starting
  // value by one.
  const int before = fd_count();
  u64 phys = 0, size = 0;
  u64 addr = dc_map_addrwin("eth", PROT_READ | PROT_WRITE, MAP_SHARED, &phys, &size);
  ASSERT_NE(addr, ~0ull);
  EXPECT_EQ(phys, expect->map(0).addr);
  EXPECT_EQ(size, expect->map(0).size);
  // The address comes back as an integer and has to be cast before use. The store must land in the
  // window of the expected device.
  reinterpret_cast<u8 *>(addr)[4] = 0x99;
  EXPECT_EQ(expect->window(0)[4], 0x99);
  EXPECT_EQ(dc_unmap_addrwin(reinterpret_cast<void *>(addr), size), 0);
  EXPECT_EQ(fd_count(), before);

  // The full name fits a single device, so this result doesn't depend on the listing order.
  addr = dc_map_addrwin("eth_mac1", PROT_READ, MAP_SHARED, &phys, &size);
  ASSERT_NE(addr, ~0ull);
  EXPECT_EQ(phys, 0x90010000u);
  dc_unmap_addrwin(reinterpret_cast<void *>(addr), size);
}

TEST_F(Uio, AddrWinRefusals) {
  // The two sizes straddle the limit: 0x10001 is refused, while 0x10000 is the largest that maps.
  sim::add_uio(b_, "big", {{"w", 0x1000000, 0x10001}});
  sim::add_uio(b_, "max", {{"w", 0x2000000, 0x10000}});
  sim::add_uio(b_, "zero", {{"w", 0x3000000, 0}});
  sim::add_uio(b_, "noaddr", {{"w", 0x4000000, 0x100}});
  // noaddr was added fourth, so it is uio3.
  b_.remove("/sys/class/uio/uio3/maps/map0/addr");
  const int before = fd_count();
  u64 phys = 0, size = 0;
  std::string out = sim::capture_stdout([&] {
    EXPECT_EQ(dc_map_addrwin("big", PROT_READ, MAP_SHARED, &phys, &size), ~0ull);
    EXPECT_EQ(dc_map_addrwin("zero", PROT_READ, MAP_SHARED, &phys, &size), ~0ull);
    EXPECT_EQ(dc_map_addrwin("noaddr", PROT_READ, MAP_SHARED, &phys, &size), ~0ull);
    EXPECT_EQ(dc_map_addrwin("absent", PROT_READ, MAP_SHARED, &phys, &size), ~0ull);
    EXPECT_EQ(dc_map_addrwin(nullptr, PROT_READ, MAP_SHARED, &phys, &size), ~0ull);
    EXPECT_EQ(dc_map_addrwin("max", PROT_READ, MAP_SHARED, nullptr, &size), ~0ull);
    EXPECT_EQ(dc_map_addrwin(std::string(65, 'm').c_str(), PROT_READ, MAP_SHARED, &phys, &size), ~0ull);
  });
  EXPECT_NE(out.find("size out of range 0x10001\n"), std::string::npos);
  EXPECT_NE(out.find("size should not be zero!\n"), std::string::npos);
  EXPECT_NE(out.find("failed to get addr!\n"), std::string::npos);
  EXPECT_NE(out.find("failed to get addr win by name absent\n"), std::string::npos);
  EXPECT_EQ(fd_count(), before);
  // The same device was refused above for a null output pointer; with both pointers given it maps,
  // so the pointer was the cause.
  u64 addr = dc_map_addrwin("max", PROT_READ, MAP_SHARED, &phys, &size);
  ASSERT_NE(addr, ~0ull);
  EXPECT_EQ(size, 0x10000u);
  EXPECT_EQ(dc_unmap_addrwin(reinterpret_cast<void *>(addr), size), 0);
}

// ---------------------------------------------------------------------------
// Support query and PCIe registration
// ---------------------------------------------------------------------------
TEST_F(Uio, SupportQueryIsCachedOnlyOnAnAnswer) {
  EXPECT_EQ(uio_mmap_support(), 0);  // no node: not cached
  auto n = sim::add_uio_mmap(b_, 1);
  // One ioctl returns -1. That is a failure and not an answer, so it must not be remembered: the
  // next call asks again and gets 1.
  n->fail(sim::Op::Ioctl, 1, EIO, -1);
  std::string out = sim::capture_stdout([] { EXPECT_EQ(uio_mmap_support(), 0); });
  EXPECT_EQ(out, "ioctl UIO_GET_SUPPORT_FLAG_CMD ret:-1\n");
  EXPECT_EQ(uio_mmap_support(), 1);
  // The device now says no, but the stored yes wins. The count of two ioctls covers the failed one
  // and the answered one.
  n->answer(0);
  EXPECT_EQ(uio_mmap_support(), 1);  // cached
  EXPECT_EQ(n->calls(sim::Op::Ioctl), 2u);
}

TEST_F(Uio, SupportQueryAnswerOtherThanOneIsNo) {
  // Just the value 1 means support. Any other answer, here 2, counts as no and is remembered too,
  // so the later change to 1 goes unseen after a single ioctl.
  auto n = sim::add_uio_mmap(b_, 2);
  EXPECT_EQ(uio_mmap_support(), 0);
  n->answer(1);
  EXPECT_EQ(uio_mmap_support(), 0);
  EXPECT_EQ(n->calls(sim::Op::Ioctl), 1u);
}

TEST_F(Uio, PcieRegistrationWithoutSupportIsRefused) {
  // The node exists, so the refusal must come from the support check. The empty list shows that no
  // request reached the device.
  auto p = sim::add_pcie0(b_);
  std::string out = sim::capture_stdout([] { EXPECT_EQ(uio_pcie_register("dev", "map"), -1); });
  EXPECT_EQ(out, "not support uio, or input par is illegal, support flag(0).\n");
  EXPECT_TRUE(p->registrations().empty());
}

TEST_F(Uio, PcieRegistration) {
  // Support has to be in place first, or the calls below would stop at -1. With it, the missing
  // node gives -2 and errno 2, ENOENT.
  sim::add_uio_mmap(b_, 1);
  const int before = fd_count();
  std::string out = sim::capture_stdout([] { EXPECT_EQ(uio_pcie_register("dev", "map"), -2); });
  EXPECT_EQ(out, "open /dev/pcie0 fails, errno:2\n");
  auto p = sim::add_pcie0(b_);
  // 63 characters and a terminator make 64 bytes, the most a name may take. With 64 characters
  // there is no room for the terminator, so the call gives -3 for either name; the printed 34 is
  // ERANGE.
  const std::string n63(63, 'd'), n64(64, 'd');
  EXPECT_EQ(uio_pcie_register(n63.c_str(), "pcie_win"), 0);
  auto regs = p->registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].dev_name, n63);
  EXPECT_EQ(regs[0].map_name, "pcie_win");
  EXPECT_TRUE(regs[0].dev_terminated);
  EXPECT_TRUE(regs[0].map_terminated);

  out = sim::capture_stdout([&] {
    EXPECT_EQ(uio_pcie_register(n64.c_str(), "m"), -3);
    EXPECT_EQ(uio_pcie_register("d", n64.c_str()), -3);
    EXPECT_EQ(uio_pcie_register(nullptr, "m"), -1);
    p->result(-22);
    EXPECT_EQ(uio_pcie_register("d", "m"), -4);
  });
  EXPECT_NE(out.find("memcpy_s uio_name or map_name err, err:34\n"), std::string::npos);
  EXPECT_NE(out.find("ioctl PCIE_CMD_UIO_REGISTER fails, ret:-22\n"), std::string::npos);
  // Two requests reached the device: the accepted one and the one it answered with -22. The three
  // refused for their arguments were stopped earlier.
  EXPECT_EQ(p->registrations().size(), 2u);
  EXPECT_EQ(fd_count(), before);
}

// ---------------------------------------------------------------------------
// Window memory outlives the writer
// ---------------------------------------------------------------------------
TEST_F(Uio, WindowContentSurvivesTheWritersCrash) {
  auto dev = sim::add_uio(b_, "uio_log_addr", {{"user_log", 0xA0000000, 0x1000}});
  // The child maps and writes the window, then dies without unmapping. The parent must still find
  // the text, which requires the mapping to be shared and not a private copy.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto *p = static_cast<char *>(uio_lib_map("uio_log_addr", "user_log", nullptr));
    // A normal exit makes WIFSIGNALED false below, so a failed mapping can't pass for the intended
    // crash. _exit also keeps the child from running the test program's exit handlers.
    if (p == nullptr) _exit(2);
    // 11 bytes are the ten characters plus the terminator that the string comparison in the parent
    // relies on.
    memcpy(p, "last words", 11);
    abort();
  }
  int st = 0;
  // Waiting first ensures that the child has finished writing before the window is read.
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(st));
  EXPECT_STREQ(reinterpret_cast<const char *>(dev->window(0)), "last words");
}

}  // namespace
