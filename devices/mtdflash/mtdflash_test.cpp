// Both MTD flash drivers on the simulated MTD flash (through the flash
// API), and the flash statistics and identification on the fake controller
// nodes.
#include <string.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bsp/flash.h"
#include "sim/mtd_fixture.h"
#include "sim/drivers/flash_info.h"

namespace {

using ::testing::HasSubstr;

// The tests set up simulated chips or fake controller nodes on a board, register a device on top
// of them, call the public dc_flash_* functions and then compare return codes, captured console
// text and the bytes held by the chips. In the MTD part the nodes are added before new_flash or
// new_flash_v2 builds a flash from their paths, so the chip pointers give a view of the same
// storage that does not depend on the driver. The statistics part works on the process-wide
// g_flashstat_interf and g_flashstat_fd, so its fixture has to undo the registration after a test.
constexpr u32 k64K = 64 * 1024;
constexpr u32 k1M = 1024 * 1024;

class MtdFlashTest : public bsp_test::MtdBoard {};

TEST_F(MtdFlashTest, PartitionsEndToEndFormOneFlash) {
  // Nodes are numbered in the order of the add calls, so a is /dev/mtd0 and b is /dev/mtd1.
  auto a = add(sim::MtdGeometry::nor(k1M, k64K));
  auto b = add(sim::MtdGeometry::nor(2 * k1M, k64K));
  ASSERT_EQ(new_flash(0, {"/dev/mtd0", "/dev/mtd1"}), 0u);
  u32 v = 0;
  EXPECT_EQ(dc_flash_get_block_num(0, &v), 0u);
  // 1 MiB gives 16 blocks of 64 KiB and 2 MiB gives 32, together 48, which the listing below
  // prints as 0x30.
  EXPECT_EQ(v, 48u);
  EXPECT_EQ(dc_flash_get_size(0, &v), 0u);
  EXPECT_EQ(v, 3 * k1M);
  u8 data[100];
  memset(data, 0x3C, sizeof data);
  ASSERT_EQ(dc_flash_write(0, 0x100000, sizeof data, data), 0u);
  EXPECT_EQ(memcmp(b->data(), data, sizeof data), 0) << "0x100000 is offset 0 of the second partition";
  // A transfer across the boundary of the partitions.
  std::vector<u8> big(3000, 0x11);
  // The first 1000 bytes fill the end of the first partition and the other 2000 go to the second,
  // whose last written byte is therefore at offset 1999.
  ASSERT_EQ(dc_flash_write(0, k1M - 1000, 3000, big.data()), 0u);
  EXPECT_EQ(a->data()[k1M - 1], 0x11);
  EXPECT_EQ(b->data()[1999], 0x11);
  std::vector<u8> back(3000);
  ASSERT_EQ(dc_flash_read(0, k1M - 1000, 3000, back.data()), 0u);
  EXPECT_EQ(back, big);
  std::string out = sim::capture_stdout([] { EXPECT_EQ(dc_flash_show(0), 0u); });
  // The whole text is compared, so a change to the wording, the hexadecimal format or the order of
  // the partitions in the listing fails here.
  EXPECT_EQ(out,
            "flash info>>>\nblock num : 0x30\nblock size : 0x10000\nparts:\n"
            " 0:size 0x100000: block size 0x10000: /dev/mtd0\n"
            " 1:size 0x200000: block size 0x10000: /dev/mtd1\n");
}

TEST_F(MtdFlashTest, MixedEraseSizesDoNotShiftLaterPartitions) {
  add(sim::MtdGeometry::nor(k1M, 4096));  // small erase size first
  auto big = add(sim::MtdGeometry::nor(k1M, k64K));
  ASSERT_EQ(new_flash(0, {"/dev/mtd0", "/dev/mtd1"}), 0u);
  u32 v = 0;
  EXPECT_EQ(dc_flash_get_block_size(0, &v), 0u);
  // The flash reports one block size for both partitions, the larger of 4 KiB and 64 KiB.
  EXPECT_EQ(v, k64K);
  EXPECT_EQ(dc_flash_get_block_num(0, &v), 0u);
  // Each 1 MiB partition counts as 16 blocks of 64 KiB. Counted in its own 4 KiB erase size the
  // first would have 256 blocks, and the second would seem to start far too late.
  EXPECT_EQ(v, 32u) << "blocks of the largest erase size";
  u8 data[16];
  memset(data, 0, sizeof data);
  ASSERT_EQ(dc_flash_write(0, k1M + 32, sizeof data, data), 0u);
  EXPECT_EQ(big->data()[32], 0) << "the second partition starts at 1 MiB";
  // Blocks 0 to 15 lie in the first partition, so block 16 is the first block of the second one
  // and covers the zeros just written at offset 32.
  EXPECT_EQ(dc_flash_erase_block(0, 16), 0u);
  EXPECT_TRUE(big->blank(0, k64K));
  // The 32 blocks are numbered 0 to 31, so 32 is the first number past the end.
  EXPECT_EQ(dc_flash_erase_block(0, 32), DC_FLASH_MTD_ERR_PARAM) << "block in no partition";
}

// A 96 KiB partition of 4 KiB blocks before one of 64 KiB blocks: the first
// holds one whole 64 KiB block, and every call maps an address to the same
// byte (a transfer across 0x10000 continues in the second partition).
TEST_F(MtdFlashTest, PartitionTailShorterThanABlockIsNotAddressed) {
  auto small = add(sim::MtdGeometry::nor(96 * 1024, 4096));
  auto big = add(sim::MtdGeometry::nor(k1M, k64K));
  std::string log;
  log = sim::capture_stdout([&] { ASSERT_EQ(new_flash(0, {"/dev/mtd0", "/dev/mtd1"}), 0u); });
  // 96 KiB is one 64 KiB block plus a rest of 32 KiB, which is 0x8000. The rest gets no addresses,
  // so the second partition starts at 0x10000 and not at 0x18000.
  EXPECT_THAT(log, HasSubstr("0x8000 bytes left out"));
  std::vector<u8> data(0x2000);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<u8>(i * 7 + 3);
  // Addresses 0xF000 to 0x10FFF: the first 0x1000 bytes end the usable part of the small
  // partition, the next 0x1000 start at offset 0 of the big one.
  ASSERT_EQ(dc_flash_write(0, 0xF000, 0x2000, data.data()), 0u);
  EXPECT_EQ(dc_flash_compare(0, 0xF000, 0x2000, data.data()), 0u);
  std::vector<u8> part(0x1000);
  ASSERT_EQ(dc_flash_read(0, 0x10000, 0x1000, part.data()), 0u);
  EXPECT_EQ(memcmp(part.data(), data.data() + 0x1000, 0x1000), 0);
  EXPECT_EQ(memcmp(big->data(), data.data() + 0x1000, 0x1000), 0);
  // Offset 0x10000 of the small chip is where a driver that ran on into the tail would have put
  // the second half of the transfer.
  EXPECT_TRUE(small->blank(0x10000, 0x8000)) << "the tail is never written";
}

TEST_F(MtdFlashTest, BlockNumbersPast16BitsDoNotWrap) {
  // 16-byte erase blocks: the second partition starts at block 65536.
  add(sim::MtdGeometry::nor(k1M, 16));
  auto second = add(sim::MtdGeometry::nor(k1M, 16));
  ASSERT_EQ(new_flash(0, {"/dev/mtd0", "/dev/mtd1"}), 0u);
  u32 v = 0;
  EXPECT_EQ(dc_flash_get_block_num(0, &v), 0u);
  // Each partition has 1 MiB / 16 = 65536 blocks. A 16-bit block number would turn the start of
  // the second partition into 0 and send its accesses to the first.
  EXPECT_EQ(v, 131072u);
  u8 data[8];
  memset(data, 0x12, sizeof data);
  ASSERT_EQ(dc_flash_write(0, k1M + 64, sizeof data, data), 0u);
  EXPECT_EQ(memcmp(second->data() + 64, data, sizeof data), 0);
  // Block 65540 is block 4 of the second partition, at offset 4 * 16 = 64, where the eight bytes
  // were written.
  EXPECT_EQ(dc_flash_erase_block(0, 65536 + 4), 0u);
  EXPECT_TRUE(second->blank(64, 16));
}

TEST_F(MtdFlashTest, NandPartitionEndsTheList) {
  add(sim::MtdGeometry::nor(k1M, k64K));
  add(sim::MtdGeometry::nand(k1M, 16384, 512, 16));
  add(sim::MtdGeometry::nor(k1M, k64K));
  // Creation still succeeds. The NAND node and the NOR node behind it are left out, so only the 16
  // blocks of /dev/mtd0 are counted.
  ASSERT_EQ(new_flash(0, {"/dev/mtd0", "/dev/mtd1", "/dev/mtd2"}), 0u);
  u32 v = 0;
  EXPECT_EQ(dc_flash_get_block_num(0, &v), 0u);
  EXPECT_EQ(v, 16u);
  std::string out = sim::capture_stdout([] { dc_flash_show(0); });
  EXPECT_THAT(out, Not(HasSubstr("mtd1")));
}

TEST_F(MtdFlashTest, FlagsGiveSectorSizeAndFlashType) {
  struct Case {
    u32 flags;
    u32 sector, type;
  };
  // In these cases bit 0x4 of the flags makes the sector erase size visible and bit 0x8 sets the
  // flash type to 1, independently of each other. All cases set the same sector_erase, so a
  // reported 0 comes from the flags alone.
  const Case cases[] = {{0xC00, 0, 0}, {0xC04, 4096, 0}, {0xC08, 0, 1}, {0xC0C, 4096, 1}};
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.flags);
    auto g = sim::MtdGeometry::nor(k1M, k64K);
    g.flags = c.flags;
    g.sector_erase = 4096;
    auto chip = add(g);
    // A new chip is added in each round, and n steps along with it so that the flash is built on
    // the chip with this round's flags.
    ASSERT_EQ(new_flash(1, {sim::Mtd::path(n++)}), 0u);
    // The start value 99 is no valid answer, so a query that returns 0 without storing a sector
    // size is noticed.
    u32 v = 99;
    EXPECT_EQ(dc_flash_get_sector_size(1, &v), 0u);
    EXPECT_EQ(v, c.sector);
    EXPECT_EQ(dc_flash_get_flash_type(1, &v), 0u);
    EXPECT_EQ(v, c.type);
    if (c.sector) {
      std::vector<u8> zero(k64K, 0);
      chip->fill(k64K, zero.data(), k64K);
      // The last argument is a byte offset inside the block, not a sector number: block 1 with
      // offset 8192 erases bytes 8192 to 12287 of that block. The two single-byte checks make sure
      // that the neighbouring sectors keep their zeros.
      EXPECT_EQ(dc_flash_erase_sector(1, 1, 2 * 4096), 0u);
      EXPECT_TRUE(chip->blank(k64K + 8192, 4096));
      EXPECT_EQ(chip->data()[k64K + 8191], 0);
      EXPECT_EQ(chip->data()[k64K + 12288], 0);
      // An offset that is not a whole sector inside the block is refused.
      EXPECT_EQ(dc_flash_erase_sector(1, 1, 100), DC_FLASH_MTD_ERR_PARAM);
      // 64 KiB is a whole number of sectors but lies just past the end of the block, so alignment
      // alone is not enough.
      EXPECT_EQ(dc_flash_erase_sector(1, 1, k64K), DC_FLASH_MTD_ERR_PARAM);
    } else {
      // Without a sector size even offset 0 is refused.
      EXPECT_EQ(dc_flash_erase_sector(1, 1, 0), DC_FLASH_MTD_ERR_PARAM);
    }
    // Frees index 1 for the next round.
    EXPECT_EQ(dc_delete_flash(1), 0u);
  }
}

TEST_F(MtdFlashTest, SecondDriverRefusesRangesIntoAGap) {
  auto a = add(sim::MtdGeometry::nor(k1M, k64K));
  auto b = add(sim::MtdGeometry::nor(k1M, k64K));
  // Here the caller gives each partition its offset, so the addresses from 1 MiB up to 2 MiB
  // belong to no partition.
  ASSERT_EQ(new_flash_v2(0, {{"/dev/mtd0", 0}, {"/dev/mtd1", 2 * k1M}}), 0u);
  std::vector<u8> data(128 * 1024, 0x77);
  // The range starts at 960 KiB, inside the first partition, and ends at 1088 KiB, 64 KiB into the
  // gap. The call is refused with the same code as a missing operation, so the printed text is
  // what tells the two apart.
  std::string out = sim::capture_stdout([&] { EXPECT_EQ(dc_flash_write(0, 960 * 1024, 128 * 1024, data.data()), DC_FLASH_ERR_NO_OP); });
  EXPECT_THAT(out, HasSubstr("para error: addr(0xF0000) len(0x20000)\n"));
  ASSERT_EQ(dc_flash_write(0, 2 * k1M + 10, 100, data.data()), 0u);
  EXPECT_EQ(b->data()[10], 0x77);
  u32 v = 0;
  EXPECT_EQ(dc_flash_get_page_size(0, &v), 0u);
  EXPECT_EQ(v, 32u);
  EXPECT_EQ(dc_flash_get_sector_size(0, &v), DC_FLASH_ERR_NO_OP);
  EXPECT_EQ(dc_flash_get_flash_type(0, &v), DC_FLASH_ERR_NO_OP);
  EXPECT_EQ(dc_flash_erase_sector(0, 0, 0), DC_FLASH_ERR_NO_OP);
  // Block numbers follow the addresses and count the gap: 32 * 64 KiB is 2 MiB, the start of
  // /dev/mtd1. In the first driver's layout of two such partitions block 32 would be out of range.
  EXPECT_EQ(dc_flash_erase_block(0, 32), 0u);
  out = sim::capture_stdout([] { dc_flash_show(0); });
  EXPECT_THAT(out, HasSubstr(" 1:offset 0x200000: size 0x100000: block size 0x10000: /dev/mtd1\n"));
  (void)a;
}

TEST_F(MtdFlashTest, PartitionCountLimits) {
  add(sim::MtdGeometry::nor(64 * k64K, k64K));
  std::vector<std::string> paths(64, "/dev/mtd0");
  // The first driver does not take 64 partitions, while the second takes the same number below.
  // Using one node for all of them is enough, as only the count matters here.
  EXPECT_EQ(new_flash(0, paths), DC_FLASH_MTD_ERR_PARAM);
  std::vector<std::pair<std::string, u32>> parts;
  // The partitions are 4 MiB each and placed end to end. The last starts at 63 * 4 MiB = 252 MiB,
  // which still fits the 32-bit offset.
  for (u32 i = 0; i < 64; i++) parts.emplace_back("/dev/mtd0", i * 64 * k64K);
  EXPECT_EQ(new_flash_v2(0, parts), 0u);
  u32 v = 0;
  EXPECT_EQ(dc_flash_get_block_num(0, &v), 0u);
  EXPECT_EQ(v, 64u * 64u);
  EXPECT_EQ(dc_delete_flash(0), 0u);
  // An empty list is an empty flash.
  EXPECT_EQ(new_flash(0, {}), 0u);
  EXPECT_EQ(dc_flash_get_block_num(0, &v), 0u);
  EXPECT_EQ(v, 0u);
  u8 b[4];
  // With no partitions there is no valid address, so even a four-byte read at 0 is refused.
  sim::capture_stdout([&] { EXPECT_EQ(dc_flash_read(0, 0, 4, b), DC_FLASH_ERR_PARAM); });
}

TEST_F(MtdFlashTest, InitFailures) {
  add(sim::MtdGeometry::nor(k1M, k64K));
  std::string out = sim::capture_stdout([&] { EXPECT_EQ(new_flash(0, {"/dev/mtd0", "/dev/mtd7"}), DC_FLASH_MTD_ERR_OPEN); });
  // The message counts partitions from 0, so "i 1" is the second path. The first one had already
  // been accepted, and the creation fails as a whole all the same.
  EXPECT_THAT(out, HasSubstr("i 1, count 2, open</dev/mtd7> errno<2>\n"));
  out = sim::capture_stdout([&] { EXPECT_EQ(new_flash_v2(0, {{"/dev/mtd7", 0}}), DC_FLASH_MTD_ERR_OPEN); });
  EXPECT_THAT(out, HasSubstr("open</dev/mtd7> errno<2>\n"));
  mtd.node(0)->fail(sim::Op::Ioctl);
  out = sim::capture_stdout([&] { EXPECT_EQ(new_flash(0, {"/dev/mtd0"}), DC_FLASH_MTD_ERR_IOCTL); });
  EXPECT_THAT(out, HasSubstr("</dev/mtd0> ioctl<"));
  // A path longer than a name slot is refused rather than cut to another name.
  std::string longp = "/dev/" + std::string(251, 'm') + "mtd0";
  EXPECT_EQ(new_flash(0, {longp}), DC_FLASH_MTD_ERR_PARAM);
  // After the failed creations above the slot must still be empty, otherwise index 0 would point
  // to a half-built device.
  EXPECT_EQ(g_flash_interf[0], nullptr);
  // The descriptor is valid but carries no parameters, so the install function itself has to
  // refuse the null pointer.
  dc_dev_desc d = {reinterpret_cast<dc_dev_install_fn>(dc_flash_mtd_install), nullptr};
  EXPECT_EQ(dc_new_flash(0, &d), DC_FLASH_MTD_ERR_PARAM);
  EXPECT_EQ(dc_flash_mtd_install(nullptr), DC_FLASH_MTD_ERR_PARAM);
  EXPECT_EQ(dc_flash_mtd_v2_install(nullptr), DC_FLASH_MTD_ERR_PARAM);
}

// A node answering MEMGETINFO with a zero erase size.
class ZeroGeometry : public sim::Node {
 public:
  // The request number is ignored, so all requests get the same answer. 32 bytes is the size of
  // the kernel's mtd_info_user, whose first byte is the type; 3 is MTD_NORFLASH, which leaves the
  // zero sizes as the reason for the refusal.
  int ioctl(uint32_t, unsigned long arg) override {
    memset(reinterpret_cast<void *>(arg), 0, 32);
    reinterpret_cast<u8 *>(arg)[0] = 3;
    return 0;
  }
};

TEST_F(MtdFlashTest, ZeroGeometryIsRefused) {
  board.install<ZeroGeometry>("/dev/mtd5");
  std::string out = sim::capture_stdout([&] { EXPECT_EQ(new_flash(0, {"/dev/mtd5"}), DC_FLASH_MTD_ERR_SIZE); });
  EXPECT_THAT(out, HasSubstr("erasesize(0) or size(0) is 0\n"));
  // The second driver reports this case with a plain 1 and its own message, not with
  // DC_FLASH_MTD_ERR_SIZE.
  out = sim::capture_stdout([&] { EXPECT_EQ(new_flash_v2(0, {{"/dev/mtd5", 0}}), 1u); });
  EXPECT_THAT(out, HasSubstr("pthis->parts[i].block_size is zero!\n"));
}

TEST_F(MtdFlashTest, ShortTransfersAndSeekFailures) {
  auto chip = add(sim::MtdGeometry::nor(k1M, k64K));
  ASSERT_EQ(new_flash(0, {"/dev/mtd0"}), 0u);
  u8 b[64];
  chip->fail(sim::MtdOp::Read);
  std::string out = sim::capture_stdout([&] { EXPECT_EQ(dc_flash_read(0, 100, 64, b), DC_FLASH_MTD_ERR_SHORT); });
  EXPECT_THAT(out, HasSubstr("file</dev/mtd0> fd<"));
  // The message shows address and length in hexadecimal: 100 is 0x64 and 64 is 0x40. errno 5 is
  // EIO.
  EXPECT_THAT(out, HasSubstr("read<0x64, 0x40> errno<5>\n"));
  chip->fail(sim::MtdOp::Erase);
  out = sim::capture_stdout([&] { EXPECT_EQ(dc_flash_erase_block(0, 2), DC_FLASH_MTD_ERR_IOCTL); });
  EXPECT_THAT(out, HasSubstr("errno(5)\n"));
  // The flash stays registered while its node disappears. The next read fails with the open error,
  // which shows that the driver opens the node again for a transfer.
  board.remove("/dev/mtd0");
  sim::capture_stdout([&] { EXPECT_EQ(dc_flash_read(0, 0, 64, b), DC_FLASH_MTD_ERR_OPEN); });
}

// ---- Flash statistics ----------------------------------------------------

class FlashStatTest : public ::testing::Test {
 protected:
  // Deleting comes first because it needs the registered operations. Clearing the table afterwards
  // keeps a registration from leaking into the next test, where install would answer
  // DC_FLASH_STAT_ERR_REGISTERED.
  void TearDown() override {
    dc_flash_stat_delete();
    g_flashstat_interf = dc_flash_stat_ops{};
  }
  sim::Board board;
};

TEST_F(FlashStatTest, ShowGetIdAndUninstall) {
  auto node = std::make_shared<sim::FlashInfoNode>();
  // Each counter gets a different value, so two swapped fields show up. Counter 0 is read_ok_times
  // and counter 17, 0x111, is erase_checkerr_times.
  for (size_t i = 0; i < 18; i++) node->counter(i, 0x100 + static_cast<u32>(i));
  node->id({0xC2, 0x20});
  board.add_node("/dev/cfi_info0", node);
  ASSERT_EQ(dc_flash_stat_install(), 0u);
  EXPECT_GE(g_flashstat_fd, 0);
  dc_flash_stat_info info;
  // The fill pattern makes it visible whether the driver clears the structure: driver_private
  // could not be 0 otherwise.
  memset(&info, 0xEE, sizeof info);
  ASSERT_EQ(dc_flash_stat_get(&info), 0u);
  EXPECT_EQ(info.read_ok_times, 0x100u);
  EXPECT_EQ(info.erase_checkerr_times, 0x111u);
  EXPECT_EQ(info.driver_private[0], 0u) << "cleared before the request";
  u8 id[2] = {};
  ASSERT_EQ(dc_flash_id_get(id), 0u);
  EXPECT_EQ(id[0], 0xC2);
  EXPECT_EQ(id[1], 0x20);
  std::string out = sim::capture_stdout([] { EXPECT_EQ(dc_flash_stat_show(), 0u); });
  EXPECT_EQ(out,
            "read_ok_times:0x100\nread_ok_bytes:0x101\nread_err_times:0x102\nread_err_bytes:0x103\n"
            "write_ok_times:0x104\nwrite_ok_bytes:0x105\nbuffer_write_err_times:0x106\n"
            "buffer_write_err_bytes:0x107\nbuffer_write_overtime_times:0x108\n"
            "buffer_write_checkerr_times:0x109\nword_write_err_times:0x10a\nword_write_err_bytes:0x10b\n"
            "word_write_overtime_times:0x10c\nword_write_checkerr_times:0x10d\nerase_ok_times:0x10e\n"
            "erase_err_times:0x10f\nerase_overtime_times:0x110\nerase_checkerr_times:0x111\n");
  // The node returns -1 for the next request, which the message prints as the unsigned value
  // 0xffffffff.
  node->fail(sim::Op::Ioctl, 1, EIO, -1);
  out = sim::capture_stdout([&] { EXPECT_EQ(dc_flash_stat_get(&info), DC_FLASH_STAT_ERR_IOCTL); });
  EXPECT_THAT(out, HasSubstr("flash stat ioctl(cfi info) error![0xffffffff]\n"));
  // A null pointer gives the same code as a closed node, although the node is open at this point.
  EXPECT_EQ(dc_flash_stat_get(nullptr), DC_FLASH_STAT_ERR_NOT_OPEN);
  EXPECT_EQ(dc_flash_id_get(nullptr), DC_FLASH_STAT_ERR_NOT_OPEN);
  // Uninstall closes the node but keeps the registration.
  EXPECT_EQ(dc_flash_stat_uninstall(), 0u);
  EXPECT_EQ(g_flashstat_fd, -1);
  // Because the registration survives, uninstalling is not enough for a new install; that takes
  // dc_flash_stat_delete.
  EXPECT_EQ(dc_flash_stat_install(), DC_FLASH_STAT_ERR_REGISTERED);
  out = sim::capture_stdout([] { EXPECT_EQ(dc_flash_stat_show(), DC_FLASH_STAT_ERR_NOT_OPEN); });
  EXPECT_THAT(out, HasSubstr("param error!\n"));
}

TEST_F(FlashStatTest, OpenFallsBackToTheSerialNodeThenFails) {
  EXPECT_EQ(dc_flash_stat_delete(), DC_FLASH_STAT_ERR_NOT_OPEN) << "nothing registered";
  EXPECT_EQ(dc_flash_stat_show(), DC_FLASH_STAT_ERR_NOT_OPEN);
  EXPECT_EQ(dc_flash_stat_new(nullptr), DC_FLASH_STAT_ERR_NULL);
  std::string out = sim::capture_stdout([] { EXPECT_EQ(dc_flash_stat_install(), DC_FLASH_STAT_ERR_OPEN); });
  EXPECT_THAT(out, HasSubstr("open /dev/cfi_info0 and /dev/spi_flash_info0 unsuccess!\n"));
  // Install refuses while operations are registered, so the table is emptied before the second
  // attempt, whatever the failed one left in it.
  g_flashstat_interf = dc_flash_stat_ops{};
  auto node = std::make_shared<sim::FlashInfoNode>();
  node->counter(0, 7);
  board.add_node("/dev/spi_flash_info0", node);
  // /dev/cfi_info0 still does not exist, so the 7 read below can only come from the serial node.
  ASSERT_EQ(dc_flash_stat_install(), 0u);
  dc_flash_stat_info info;
  ASSERT_EQ(dc_flash_stat_get(&info), 0u);
  EXPECT_EQ(info.read_ok_times, 7u);
}

TEST_F(FlashStatTest, SerialControllerId) {
  std::string out = sim::capture_stdout([] { EXPECT_EQ(dc_sfc_flash_id_get(nullptr), DC_FLASH_STAT_ERR_NULL); });
  EXPECT_THAT(out, HasSubstr("param id is null\n"));
  u8 id[12];
  // This call opens its own node and needs no dc_flash_stat_install before it.
  out = sim::capture_stdout([&] { EXPECT_EQ(dc_sfc_flash_id_get(id), DC_FLASH_STAT_ERR_OPEN); });
  EXPECT_THAT(out, HasSubstr("open /dev/spi_flash_dev0 unsuccess or invalid input para!\n"));
  auto node = std::make_shared<sim::FlashInfoNode>(12);
  node->id({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  board.add_node("/dev/spi_flash_dev0", node);
  ASSERT_EQ(dc_sfc_flash_id_get(id), 0u);
  EXPECT_EQ(id[11], 12);
  node->fail(sim::Op::Ioctl, 1, EIO, -5);
  // The driver's negative result is passed on as it is: -5 becomes 0xFFFFFFFB. dc_flash_stat_get
  // instead replaces it with DC_FLASH_STAT_ERR_IOCTL.
  out = sim::capture_stdout([&] { EXPECT_EQ(dc_sfc_flash_id_get(id), 0xFFFFFFFBu); });
  EXPECT_THAT(out, HasSubstr("flash id get ioctl error![0xfffffffb]\n"));
}

}  // namespace
