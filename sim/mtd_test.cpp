// The simulated MTD flash itself, driven through the port as the library
// drives it: the kernel behaviours its header lists, its faults, and power
// cuts with a restart in a new process.
#include "sim/mtd.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <mtd/mtd-user.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "port/port.h"

namespace {

using bsp::port::Fd;

// Tests a simulated flash chip from two sides: requests go through bsp::port to /dev/mtdN, while
// the chip object sets up contents, faults and power cuts and shows what reached the flash.
// Requests use partition offsets and the chip object uses chip offsets, so tests on the "data"
// partition add 2 * kEs when they look at the chip. Faults and cuts are armed just before the
// requests that should meet them, as they count operations from then on. The restart test uses
// child processes, whose findings come back as exit codes.
constexpr uint32_t kEs = 16 * 1024;
constexpr uint32_t kPage = 512;
constexpr uint32_t kOob = 16;

class SimMtdTest : public ::testing::Test {
 protected:
  sim::Board board;
  sim::Mtd mtd{board};

  // Makes two nodes: "boot" is blocks 0 and 1, read-only, and "data" has size 0, which takes the
  // rest, blocks 2 to 7. Byte x of "data" is therefore chip byte 2 * kEs + x.
  std::shared_ptr<sim::MtdChip> nand(const std::string &image = "") {
    auto c = sim::MtdChip::create(sim::MtdGeometry::nand(8 * kEs, kEs, kPage, kOob),
                                  {{"boot", 0, 2 * kEs, true}, {"data", 2 * kEs, 0, false}}, image);
    mtd.add(c);
    return c;
  }
  // Made without a partition list, the chip gets one node over its whole size, listed as "flash".
  std::shared_ptr<sim::MtdChip> nor() {
    auto c = sim::MtdChip::create(sim::MtdGeometry::nor(4 * kEs, kEs));
    mtd.add(c);
    return c;
  }
  // Returns the bare descriptor, so that a test can check for -1 and errno; the successful opens
  // are wrapped in Fd.
  static int open_mtd(int n, int flags) { return bsp::port::open(sim::Mtd::path(n).c_str(), flags); }
  // Clears errno first, so that a check after a failure sees the error of this request and not an
  // older one.
  static int req(int fd, uint32_t r, void *arg) {
    errno = 0;
    return bsp::port::ioctl(fd, r, arg);
  }
};

// Nodes are numbered in the order the chips are added: the NAND partitions take 0 and 1, the NOR
// chip 2. The sizes are in hex: 00018000 is six blocks of 16 KiB.
TEST_F(SimMtdTest, ProcMtdAndGeometry) {
  nand();
  nor();
  EXPECT_EQ(board.read_file("/proc/mtd"),
            "dev:    size   erasesize  name\n"
            "mtd0: 00008000 00004000 \"boot\"\n"
            "mtd1: 00018000 00004000 \"data\"\n"
            "mtd2: 00010000 00004000 \"flash\"\n");
  struct Case {
    int n;
    uint8_t type;
    uint32_t flags, size, writesize, oobsize;
  };
  const Case cases[] = {
      {0, MTD_NANDFLASH, 0, 2 * kEs, kPage, kOob},  // read-only: MTD_WRITEABLE cleared
      {1, MTD_NANDFLASH, MTD_CAP_NANDFLASH, 6 * kEs, kPage, kOob},
      {2, MTD_NORFLASH, MTD_CAP_NORFLASH, 4 * kEs, 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.n);
    Fd fd(open_mtd(c.n, O_RDONLY));
    ASSERT_TRUE(fd.ok());
    mtd_info_user info;
    // Filled with a non-zero value so that the check on padding proves the request wrote the
    // field.
    memset(&info, 0xAA, sizeof info);
    ASSERT_EQ(req(fd.get(), MEMGETINFO, &info), 0);
    EXPECT_EQ(info.type, c.type);
    EXPECT_EQ(info.flags, c.flags);
    EXPECT_EQ(info.size, c.size);
    EXPECT_EQ(info.erasesize, kEs);
    EXPECT_EQ(info.writesize, c.writesize);
    EXPECT_EQ(info.oobsize, c.oobsize);
    EXPECT_EQ(info.padding, 0u);
  }
}

TEST_F(SimMtdTest, OpenModesAndWriteClassRequests) {
  nand();
  errno = 0;
  // Refused by the partition's own flag, while mtd1ro below is the read-only twin of a writable
  // partition. Both give EACCES at the open.
  EXPECT_EQ(open_mtd(0, O_RDWR), -1) << "read-only partition";
  EXPECT_EQ(errno, EACCES);
  errno = 0;
  EXPECT_EQ(bsp::port::open("/dev/mtd1ro", O_RDWR), -1);
  EXPECT_EQ(errno, EACCES);
  Fd ro(open_mtd(1, O_RDONLY));
  ASSERT_TRUE(ro.ok());
  uint8_t page[kPage];
  memset(page, 0, sizeof page);
  errno = 0;
  // A write on a read-only descriptor fails with EBADF, whereas the erase and mark requests below
  // fail with EPERM.
  EXPECT_EQ(bsp::port::write(ro.get(), page, kPage), -1);
  EXPECT_EQ(errno, EBADF);
  erase_info_user e{0, kEs};
  EXPECT_EQ(req(ro.get(), MEMERASE, &e), -1);
  EXPECT_EQ(errno, EPERM);
  int64_t off = 0;
  EXPECT_EQ(req(ro.get(), MEMSETBADBLOCK, &off), -1);
  EXPECT_EQ(errno, EPERM);
  // Read-class requests work on a read-only descriptor.
  EXPECT_EQ(req(ro.get(), MEMGETBADBLOCK, &off), 0);
  mtd_ecc_stats st{};
  EXPECT_EQ(req(ro.get(), ECCGETSTATS, &st), 0);
  uint8_t oob[kOob];
  mtd_oob_buf ob{0, kOob, oob};
  EXPECT_EQ(req(ro.get(), MEMREADOOB, &ob), 0);
  // A request number the device does not know must give ENOTTY, whatever the argument.
  EXPECT_EQ(req(ro.get(), 0x4D99u, &ob), -1);
  EXPECT_EQ(errno, ENOTTY);
}

TEST_F(SimMtdTest, NorProgramsClearBitsEraseSetsThem) {
  auto chip = nor();
  Fd fd(open_mtd(0, O_RDWR));
  ASSERT_TRUE(fd.ok());
  // Programming can only clear bits, so the second write leaves the AND of both: 0xF0 & 0x0F =
  // 0x00, 0x3C & 0xF5 = 0x34, 0xFF & 0x00 = 0x00.
  uint8_t a[3] = {0xF0, 0x3C, 0xFF}, b[3] = {0x0F, 0xF5, 0x00}, out[3] = {};
  ASSERT_EQ(bsp::port::pwrite(fd.get(), a, 3, 100), 3);
  ASSERT_EQ(bsp::port::pwrite(fd.get(), b, 3, 100), 3);
  ASSERT_EQ(bsp::port::pread(fd.get(), out, 3, 100), 3);
  EXPECT_EQ(out[0], 0x00);
  EXPECT_EQ(out[1], 0x34);
  EXPECT_EQ(out[2], 0x00);
  struct EraseCase {
    uint32_t start, len;
    int result, err;
  };
  // The first row really erases block 0, including the bytes programmed at 100; the blank check
  // after the loop relies on it. The range row covers blocks 3 and 4 of a chip with four blocks.
  const EraseCase erases[] = {
      {0, kEs, 0, 0},
      {100, kEs, -1, EINVAL},     // not aligned
      {0, 100, -1, EINVAL},       // not a whole block
      {3 * kEs, 2 * kEs, -1, EINVAL},  // past the end
      {0, 0, 0, 0},               // nothing to do
  };
  for (const EraseCase &c : erases) {
    SCOPED_TRACE(c.start);
    erase_info_user e{c.start, c.len};
    EXPECT_EQ(req(fd.get(), MEMERASE, &e), c.result);
    if (c.result) {
      EXPECT_EQ(errno, c.err);
    }
  }
  EXPECT_TRUE(chip->blank(0, kEs));
  erase_info_user64 e64{kEs, 2 * kEs};
  // Puts bytes into block 1 directly, without a request, so that the 64-bit erase of blocks 1 and
  // 2 has something to remove.
  chip->fill(kEs + 5, a, 3);
  EXPECT_EQ(req(fd.get(), MEMERASE64, &e64), 0);
  EXPECT_TRUE(chip->blank(0, 4 * kEs));
  // The file position and the ends of the partition.
  EXPECT_EQ(bsp::port::lseek(fd.get(), 0, SEEK_END), static_cast<off_t>(4 * kEs));
  // At the end a read returns 0, as at the end of a file, but a write fails with ENOSPC.
  EXPECT_EQ(bsp::port::read(fd.get(), out, 3), 0);
  errno = 0;
  EXPECT_EQ(bsp::port::write(fd.get(), a, 3), -1);
  EXPECT_EQ(errno, ENOSPC);
  // Seeking to the end is allowed and one byte beyond is not.
  EXPECT_EQ(bsp::port::lseek(fd.get(), 1, SEEK_END), -1);
  EXPECT_EQ(errno, EINVAL);
  // Position 65534 leaves room for two bytes, so the write of three below returns 2.
  EXPECT_EQ(bsp::port::lseek(fd.get(), -2, SEEK_END), static_cast<off_t>(4 * kEs - 2));
  EXPECT_EQ(bsp::port::write(fd.get(), a, 3), 2) << "cut at the end";
  EXPECT_EQ(bsp::port::lseek(fd.get(), 10, SEEK_SET), 10);
  EXPECT_EQ(bsp::port::write(fd.get(), b, 3), 3);
  // 10 plus the three bytes written: write moves the file position.
  EXPECT_EQ(bsp::port::lseek(fd.get(), 0, SEEK_CUR), 13);
  // NOR has no OOB and no bad blocks.
  uint8_t oob[4];
  mtd_oob_buf ob{0, 4, oob};
  EXPECT_EQ(req(fd.get(), MEMREADOOB, &ob), -1);
  EXPECT_EQ(errno, EINVAL) << "no OOB on NOR, as the MTD layer answers";
  int64_t off = 0;
  // NOR answers "not bad" instead of an error, so a caller may ask without knowing the type; only
  // marking is refused.
  EXPECT_EQ(req(fd.get(), MEMGETBADBLOCK, &off), 0);
  EXPECT_EQ(req(fd.get(), MEMSETBADBLOCK, &off), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
}

TEST_F(SimMtdTest, NorSmallEraseUnit) {
  auto g = sim::MtdGeometry::nor(4 * kEs, kEs);
  // Allows erases of 4 KiB although the erase block is 16 KiB.
  g.sector_erase = 4096;
  auto chip = sim::MtdChip::create(g);
  mtd.add(chip);
  std::vector<uint8_t> zero(kEs, 0);
  // The whole block is zeroed so that an erase that reaches too far shows in the bytes on either
  // side, 4095 and 8192.
  chip->fill(0, zero.data(), kEs);
  Fd fd(open_mtd(0, O_RDWR));
  erase_info_user e{4096, 4096};
  EXPECT_EQ(req(fd.get(), MEMERASE, &e), 0);
  EXPECT_TRUE(chip->blank(4096, 4096));
  EXPECT_EQ(chip->data()[4095], 0);
  EXPECT_EQ(chip->data()[8192], 0);
  erase_info_user bad{100, 4096};
  EXPECT_EQ(req(fd.get(), MEMERASE, &bad), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(SimMtdTest, NandPagesOobAndTheKernelsLengthFields) {
  auto chip = nand();
  Fd fd(open_mtd(1, O_RDWR));
  ASSERT_TRUE(fd.ok());
  std::vector<uint8_t> page(kPage, 0x5A);
  errno = 0;
  EXPECT_EQ(bsp::port::pwrite(fd.get(), page.data(), 100, 0), -1) << "not a whole page";
  EXPECT_EQ(errno, EINVAL);
  // The length is a whole page here, but the offset is not on a page boundary.
  EXPECT_EQ(bsp::port::pwrite(fd.get(), page.data(), kPage, 1), -1);
  EXPECT_EQ(bsp::port::pwrite(fd.get(), page.data(), kPage, kPage), static_cast<ssize_t>(kPage));
  // Page 1 of "data" is chip byte 2 * 16384 + 512 = 33280.
  EXPECT_EQ(chip->data()[2 * kEs + kPage], 0x5A) << "partition offset applied";
  // OOB of page 1 of the partition: MEMREADOOB reports the length in start.
  uint8_t oob[2 * kOob];
  memset(oob, 0x21, sizeof oob);
  mtd_oob_buf w{kPage, kOob, oob};
  ASSERT_EQ(req(fd.get(), MEMWRITEOOB, &w), 0);
  EXPECT_EQ(w.length, kOob);
  // oob() takes a page number of the chip: 2 * 16384 / 512 + 1 = 65.
  EXPECT_EQ(chip->oob(2 * kEs / kPage + 1)[0], 0x21);
  uint8_t back[2 * kOob];
  memset(back, 0, sizeof back);
  mtd_oob_buf r{kPage, kOob, back};
  ASSERT_EQ(req(fd.get(), MEMREADOOB, &r), 0);
  EXPECT_EQ(r.start, kOob) << "the kernel writes the length read into start";
  EXPECT_EQ(memcmp(back, oob, kOob), 0);
  // Offsets inside the OOB and lengths across pages.
  struct Case {
    uint32_t start, len;
    int result;
  };
  // With an OOB of 16 bytes, offset 4 leaves 12, so 12 passes and 13 fails. From offset 0 a
  // request may run on into the next page's OOB, as 32 bytes do, but 17 bytes from the last page
  // would need a page beyond the partition.
  const Case cases[] = {
      {kPage + 4, kOob - 4, 0},
      {kPage + 4, kOob - 3, -1},         // past this page's OOB with an offset
      {kPage + kOob, 1, -1},             // offset at the OOB size
      {0, 2 * kOob, 0},                  // two pages' OOB
      {0, 4097, -1},                     // above the kernel's limit
      {6 * kEs - kPage, kOob + 1, -1},   // past the last page
      {6 * kEs + kPage, 1, -1},          // outside the partition
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.start + c.len);
    std::vector<uint8_t> buf(c.len + 1);
    mtd_oob_buf b{c.start, c.len, buf.data()};
    EXPECT_EQ(req(fd.get(), MEMREADOOB, &b), c.result);
    if (c.result) {
      EXPECT_EQ(errno, EINVAL);
    }
  }
  // 64-bit forms report the length in the length field.
  mtd_oob_buf64 b64{};
  b64.start = kPage;
  b64.length = 4;
  b64.usr_ptr = reinterpret_cast<uintptr_t>(back);
  ASSERT_EQ(req(fd.get(), MEMREADOOB64, &b64), 0);
  // start keeps its value, unlike in the 32-bit form above, which overwrites it.
  EXPECT_EQ(b64.start, kPage);
  EXPECT_EQ(b64.length, 4u);
  // MEMWRITE: data and OOB of a page in one request.
  std::vector<uint8_t> d(kPage, 0x0F);
  uint8_t o[kOob];
  memset(o, 0x44, sizeof o);
  // The zeroed mode is MTD_OPS_PLACE_OOB, so the OOB bytes land as laid out and o[3] becomes OOB
  // byte 3.
  mtd_write_req wr{};
  wr.start = 2 * kPage;
  wr.len = kPage;
  wr.ooblen = kOob;
  wr.usr_data = reinterpret_cast<uintptr_t>(d.data());
  wr.usr_oob = reinterpret_cast<uintptr_t>(o);
  ASSERT_EQ(req(fd.get(), MEMWRITE, &wr), 0);
  EXPECT_EQ(chip->data()[2 * kEs + 2 * kPage], 0x0F);
  EXPECT_EQ(chip->oob(2 * kEs / kPage + 2)[3], 0x44);
  // Erase returns data and OOB to 0xFF.
  erase_info_user e{0, kEs};
  ASSERT_EQ(req(fd.get(), MEMERASE, &e), 0);
  EXPECT_TRUE(chip->blank(2 * kEs, kEs));
  EXPECT_EQ(chip->oob(2 * kEs / kPage + 1)[0], 0xFF);
}

TEST_F(SimMtdTest, BadBlocksFactoryAndGrown) {
  auto chip = nand();
  chip->factory_bad(3);  // block 1 of partition "data"
  Fd fd(open_mtd(1, O_RDWR));
  ASSERT_TRUE(fd.ok());
  mtd_ecc_stats st{};
  // A factory bad block is in the count from the start, before a mark is made through the device.
  ASSERT_EQ(req(fd.get(), ECCGETSTATS, &st), 0);
  EXPECT_EQ(st.badblocks, 1u);
  struct Case {
    int64_t off;
    int result;
  };
  // An offset anywhere in the block finds it, as kEs + 77 does. 6 * kEs is the first byte past the
  // partition, and -1 is refused as well.
  const Case cases[] = {{0, 0}, {kEs, 1}, {kEs + 77, 1}, {6 * kEs, -1}, {-1, -1}};
  for (const Case &c : cases) {
    int64_t off = c.off;
    EXPECT_EQ(req(fd.get(), MEMGETBADBLOCK, &off), c.result) << c.off;
  }
  // Blocks 0 to 2 of the partition, with the bad one in the middle.
  erase_info_user e{0, 3 * kEs};
  EXPECT_EQ(req(fd.get(), MEMERASE, &e), -1) << "erase meets the bad block";
  EXPECT_EQ(errno, EIO);
  // Marking a block bad: marker in the first page's OOB; every successful
  // mark is counted, as the kernel counts them.
  std::vector<uint8_t> page(kPage, 0);
  ASSERT_EQ(bsp::port::pwrite(fd.get(), page.data(), kPage, 4 * kEs), static_cast<ssize_t>(kPage));
  int64_t off = 4 * kEs;
  ASSERT_EQ(req(fd.get(), MEMSETBADBLOCK, &off), 0);
  ASSERT_EQ(req(fd.get(), MEMSETBADBLOCK, &off), 0);
  EXPECT_EQ(req(fd.get(), MEMGETBADBLOCK, &off), 1);
  // Chip block 6 is block 4 of "data" behind the two boot blocks; its first page is 6 * 16384 /
  // 512 = 192.
  EXPECT_EQ(chip->oob((2 + 4) * kEs / kPage)[0], 0x00);
  EXPECT_TRUE(chip->is_bad(6));
  ASSERT_EQ(req(fd.get(), ECCGETSTATS, &st), 0);
  // One factory block plus two marks of the same block: the counter follows marks, not distinct
  // blocks.
  EXPECT_EQ(st.badblocks, 3u);
}

TEST_F(SimMtdTest, BitFlipsAndEccCounters) {
  auto chip = nand();
  Fd fd(open_mtd(1, O_RDWR));
  std::vector<uint8_t> page(kPage, 0x00), back(kPage);
  ASSERT_EQ(bsp::port::pwrite(fd.get(), page.data(), kPage, 0), static_cast<ssize_t>(kPage));
  const uint64_t chip_off = 2 * kEs;
  // The arguments are the chip offset, the number of bits, whether the ECC fails, and how many
  // reads are affected. A fifth one, used below, lets OOB reads meet the flips too.
  chip->bitflips(chip_off, 3, false, 1);  // corrected, next read
  ASSERT_EQ(bsp::port::pread(fd.get(), back.data(), kPage, 0), static_cast<ssize_t>(kPage));
  EXPECT_EQ(back, page) << "corrected data comes back intact";
  mtd_ecc_stats st{};
  ASSERT_EQ(req(fd.get(), ECCGETSTATS, &st), 0);
  EXPECT_EQ(st.corrected, 3u);
  EXPECT_EQ(st.failed, 0u);
  // The two reads are the plain one and the MEMREAD that follow; adding a read between them would
  // use up the fault early.
  chip->bitflips(chip_off, 2, true, 2);  // uncorrectable for two reads
  ASSERT_EQ(bsp::port::pread(fd.get(), back.data(), kPage, 0), static_cast<ssize_t>(kPage))
      << "a plain read succeeds although the ECC failed";
  EXPECT_EQ(back[0], 0x03) << "two bits flipped";
  mtd_read_req rq{};
  rq.start = 0;
  rq.len = kPage;
  rq.usr_data = reinterpret_cast<uintptr_t>(back.data());
  // MEMREAD reports what pread hides: the same page gives EBADMSG here and a full count there.
  EXPECT_EQ(req(fd.get(), MEMREAD, &rq), -1);
  EXPECT_EQ(errno, EBADMSG);
  EXPECT_EQ(rq.ecc_stats.uncorrectable_errors, 1u);
  ASSERT_EQ(req(fd.get(), ECCGETSTATS, &st), 0);
  // One failure for each of the two reads, the plain one included.
  EXPECT_EQ(st.failed, 2u);
  // Spent: the page reads clean again.
  EXPECT_EQ(req(fd.get(), MEMREAD, &rq), 0);
  EXPECT_EQ(back, page);
  // Flips met by OOB reads when asked: counted, the request succeeds.
  chip->bitflips(chip_off, 3, false, 1, true);
  uint8_t oob[kOob];
  mtd_oob_buf ob{0, kOob, oob};
  ASSERT_EQ(req(fd.get(), MEMREADOOB, &ob), 0);
  ASSERT_EQ(req(fd.get(), ECCGETSTATS, &st), 0);
  // Three from the first read and three from this OOB read; the uncorrectable reads went to failed
  // instead.
  EXPECT_EQ(st.corrected, 6u);
  // -1 keeps the flip through repeated reads. MEMREAD answers EUCLEAN even for a corrected bit,
  // and does so again until the block is erased.
  chip->bitflips(chip_off, 1, false, -1);  // until erased
  EXPECT_EQ(req(fd.get(), MEMREAD, &rq), -1);
  EXPECT_EQ(errno, EUCLEAN);
  EXPECT_EQ(rq.ecc_stats.corrected_bitflips, 1u);
  EXPECT_EQ(req(fd.get(), MEMREAD, &rq), -1);
  erase_info_user e{0, kEs};
  ASSERT_EQ(req(fd.get(), MEMERASE, &e), 0);
  EXPECT_EQ(req(fd.get(), MEMREAD, &rq), 0);
}

TEST_F(SimMtdTest, InjectedFailures) {
  auto chip = nand();
  Fd fd(open_mtd(1, O_RDWR));
  std::vector<uint8_t> buf(2 * kPage, 0x11);
  // The address is a chip offset, so the second page of "data" is 2 * kEs + kPage. A two-page
  // write then stops halfway, with the first page kept.
  chip->fail(sim::MtdOp::Program, 2 * kEs + kPage);  // the second page
  errno = 0;
  EXPECT_EQ(bsp::port::pwrite(fd.get(), buf.data(), 2 * kPage, 0), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(chip->data()[2 * kEs], 0x11) << "pages before the failing one are programmed";
  EXPECT_EQ(chip->data()[2 * kEs + kPage], 0xFF);
  // UINT64_MAX matches whatever address is used next; the count of 1 lets the following erase
  // succeed.
  chip->fail(sim::MtdOp::Erase, UINT64_MAX, 1, EIO);
  erase_info_user e{0, kEs};
  EXPECT_EQ(req(fd.get(), MEMERASE, &e), -1);
  EXPECT_EQ(req(fd.get(), MEMERASE, &e), 0) << "one-shot";
  // Two failures, so the third read must work again.
  chip->fail(sim::MtdOp::Read, UINT64_MAX, 2, EBADMSG);
  EXPECT_EQ(bsp::port::pread(fd.get(), buf.data(), kPage, 0), -1);
  EXPECT_EQ(errno, EBADMSG);
  EXPECT_EQ(bsp::port::pread(fd.get(), buf.data(), kPage, 0), -1);
  EXPECT_EQ(bsp::port::pread(fd.get(), buf.data(), kPage, 0), static_cast<ssize_t>(kPage));
  // Without further arguments the next operation of this kind fails, wherever it is.
  chip->fail(sim::MtdOp::OobWrite);
  uint8_t oob[4] = {};
  mtd_oob_buf ob{0, 4, oob};
  EXPECT_EQ(req(fd.get(), MEMWRITEOOB, &ob), -1);
}

TEST_F(SimMtdTest, PowerCutTornProgramAndTornErase) {
  struct Case {
    const char *name;
    bool erase;
    bool torn;
    uint32_t torn_bytes;
    // With torn_bytes 0 a torn program keeps half of the request: 512 of 1024 bytes.
    uint32_t expect_programmed;  // bytes of the cut program that took
  };
  const Case cases[] = {
      {"program completes, then the cut", false, false, 0, 2 * kPage},
      {"torn program, half", false, true, 0, kPage},
      {"torn program, 100 bytes", false, true, 100, 100},
      {"torn erase, half", true, true, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own board and chip, so the new chip is node 0 and no cut or content is
    // carried over.
    sim::Board b;
    sim::Mtd m{b};
    auto chip = sim::MtdChip::create(sim::MtdGeometry::nand(4 * kEs, kEs, kPage, kOob));
    m.add(chip);
    Fd fd(open_mtd(0, O_RDWR));
    std::vector<uint8_t> buf(2 * kPage, 0x00);
    if (c.erase) {
      // Zeros make the torn erase visible: the erased half reads 0xFF and the rest still 0.
      std::vector<uint8_t> zero(kEs, 0);
      chip->fill(kEs, zero.data(), kEs);
    }
    ASSERT_EQ(bsp::port::pwrite(fd.get(), buf.data(), kPage, 0), static_cast<ssize_t>(kPage));
    // Counts from here, so the page written above does not count. The write at page 3 is the first
    // operation and the erase or two-page program the second; that program counts once although it
    // covers two pages.
    chip->power_cut_after(2, c.torn, c.torn_bytes);
    ASSERT_EQ(bsp::port::pwrite(fd.get(), buf.data(), kPage, 3 * kPage), static_cast<ssize_t>(kPage));
    int r;
    if (c.erase) {
      erase_info_user e{kEs, kEs};
      r = req(fd.get(), MEMERASE, &e);
    } else {
      r = static_cast<int>(bsp::port::pwrite(fd.get(), buf.data(), 2 * kPage, kEs));
    }
    // Without tearing, the operation finishes and reports success, and the power goes off only
    // afterwards.
    EXPECT_EQ(r, c.torn ? -1 : static_cast<int>(2 * kPage));
    EXPECT_FALSE(chip->powered());
    if (c.erase) {
      EXPECT_TRUE(chip->blank(kEs, kEs / 2));
      EXPECT_EQ(chip->data()[kEs + kEs / 2], 0);
    } else {
      for (uint32_t i = 0; i < 2 * kPage; i++)
        ASSERT_EQ(chip->data()[kEs + i], i < c.expect_programmed ? 0x00 : 0xFF) << i;
    }
    // Everything fails while the power is off.
    errno = 0;
    EXPECT_EQ(bsp::port::pread(fd.get(), buf.data(), kPage, 0), -1);
    EXPECT_EQ(errno, EIO);
    mtd_info_user info;
    EXPECT_EQ(req(fd.get(), MEMGETINFO, &info), -1);
    chip->power_on();
    // The descriptor opened before the cut works again, and page 0, written before it, can be
    // read.
    EXPECT_EQ(bsp::port::pread(fd.get(), buf.data(), kPage, 0), static_cast<ssize_t>(kPage));
  }
}

// Runs fn in a child process; returns its exit status (or -1).
template <class F>
int in_child(F &&fn) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int code = fn();
    // _exit ends the child without exit handlers or a second flush of buffers copied from the
    // parent, so the test program's own ending runs only in the parent.
    _exit(code);
  }
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -1;
  // A child killed by a signal gives 128 plus its number, so a crash by signal 11 shows as 139 and
  // not as one of the test's codes.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TEST_F(SimMtdTest, PowerCutInAChildThenRebootInANewProcess) {
  for (bool file_image : {true, false}) {
    SCOPED_TRACE(file_image ? "image in a file" : "image in shared memory");
    std::string image = file_image ? board.host_path("/tmp/nand.img") : "";
    // Made before the forks, so the first child inherits the chip object while the second one
    // finds the image by its path alone.
    auto chip = sim::MtdChip::create(sim::MtdGeometry::nand(4 * kEs, kEs, kPage, kOob), {}, image);
    ASSERT_NE(chip, nullptr);
    // Checked by the second child, to prove that the bad-block mark outlives the process as the
    // data does.
    chip->factory_bad(2);
    const std::string path = chip->image_path();
    // The writer: page after page until the power fails on its fifth write,
    // which is torn; the process ends there.
    int st = in_child([&] {
      sim::Board b;
      sim::Mtd m{b};
      m.add(chip);
      // The fifth write is page 4, of which 64 bytes are kept. The child then exits with 42, a
      // code the lambda never returns itself: 1 means a write failed and 0 that no cut came.
      chip->power_cut_after(5, true, 64, sim::CutAction::Exit, 42);
      Fd fd(open_mtd(0, O_RDWR));
      std::vector<uint8_t> page(kPage);
      for (uint32_t p = 0; p < 16; p++) {
        memset(page.data(), static_cast<int>(p), kPage);
        if (bsp::port::pwrite(fd.get(), page.data(), kPage, p * kPage) != static_cast<ssize_t>(kPage)) return 1;
      }
      return 0;
    });
    EXPECT_EQ(st, 42) << "the child ended at the cut";
    // A new process attaches to what the cut left.
    st = in_child([&] {
      // Attaching acts as the restart, so the chip must report power again. Each check returns its
      // own code, since a failed assertion in a child would not reach the parent's result.
      auto again = sim::MtdChip::attach(path);
      if (!again || !again->powered()) return 1;
      sim::Board b;
      sim::Mtd m{b};
      m.add(again);
      Fd fd(open_mtd(0, O_RDONLY));
      std::vector<uint8_t> page(kPage);
      // Pages 0 to 3 were written before the cut and must be whole, each filled with its own
      // number.
      for (uint32_t p = 0; p < 4; p++) {
        if (bsp::port::pread(fd.get(), page.data(), kPage, p * kPage) != static_cast<ssize_t>(kPage)) return 2;
        for (uint8_t v : page)
          if (v != p) return 3;
      }
      if (bsp::port::pread(fd.get(), page.data(), kPage, 4 * kPage) != static_cast<ssize_t>(kPage)) return 4;
      for (uint32_t i = 0; i < kPage; i++)
        if (page[i] != (i < 64 ? 4 : 0xFF)) return 5;  // torn: 64 bytes took
      int64_t off = 2 * kEs;
      if (bsp::port::ioctl(fd.get(), MEMGETBADBLOCK, &off) != 1) return 6;
      mtd_ecc_stats stats{};
      if (bsp::port::ioctl(fd.get(), ECCGETSTATS, &stats) != 0 || stats.badblocks != 1) return 7;
      return 0;
    });
    EXPECT_EQ(st, 0);
  }
}

// Both refusals must give nullptr: a file with other contents, and a path where this test made no
// file.
TEST_F(SimMtdTest, AttachRefusesWhatIsNotAnImage) {
  board.file("/tmp/junk", std::string(8192, 'x'));
  EXPECT_EQ(sim::MtdChip::attach(board.host_path("/tmp/junk")), nullptr);
  EXPECT_EQ(sim::MtdChip::attach(board.host_path("/tmp/none")), nullptr);
}

}  // namespace
