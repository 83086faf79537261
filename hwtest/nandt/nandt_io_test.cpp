// NAND test engine, device access and the record: CRC, whole-name lookup,
// geometry checks, ECC classification of reads, skipped blank writes, the
// record's placement in the OOB, the empty rule, the console printer.
#include <fcntl.h>

#include <gtest/gtest.h>

#include "hwtest/nandt/nandt_fixture.h"
#include "bsp/mml.h"
#include "port/port.h"

namespace nandt_test {
namespace {

// Blocks are 64 KiB with 2048-byte pages, which makes 32 pages of 64 OOB bytes each. Valid block
// numbers run from 0 to 15, so the tests use 16 as the first number past the end.
constexpr Geo kGeo{16, 65536, 2048, 64};

// The vectors own the memory that dev's three buffer pointers refer to. They live as long as the
// fixture, so a test may hand dev to the engine until TearDown has finished.
class NandtIo : public NandtBoard {
 protected:
  nandt_dev dev{};
  std::vector<uint8_t> peb, pat, oobb;

  // A chip made earlier is kept, so a test can call make, plant bad blocks or user data, and only
  // then open the device. The buffers come after the info call because their sizes are taken from
  // what it fills in.
  void open_dev(Geo g = kGeo) {
    if (!chip) make(g);
    ASSERT_EQ(nandt_mtd_get_dev_info(part, &dev), 0);
    dev.config = cfg;
    peb.assign(dev.peb_size, 0);
    pat.assign(dev.peb_size, 0);
    // One block's worth of OOB, not one page's: 32 pages of 64 bytes give 2048 bytes.
    oobb.assign(size_t(dev.page_num) * dev.oob_size, 0);
    dev.peb_buf = peb.data();
    dev.pattern_buf = pat.data();
    dev.oob_buf = oobb.data();
  }
  // The device is released while the base fixture's board still exists. This also runs for tests
  // that never opened it, with dev as its initialiser left it.
  void TearDown() override {
    nandt_mtd_release_dev_info(&dev);
    NandtBoard::TearDown();
  }
};

TEST(NandtCrc, ValuesFromZeroWithoutInversion) {
  EXPECT_EQ(nandt_crc32(0, "123456789", 9), 0x2DFD2D88u);
  uint8_t ff[44];
  memset(ff, 0xFF, sizeof ff);
  EXPECT_EQ(nandt_crc32(0, ff, 44), 0x19E7E821u);
  // A zero or negative length reads nothing and hands the seed back unchanged.
  EXPECT_EQ(nandt_crc32(0x1234u, ff, 0), 0x1234u);
  EXPECT_EQ(nandt_crc32(0x1234u, ff, -3), 0x1234u);
  // Chained over two halves equals one pass.
  EXPECT_EQ(nandt_crc32(nandt_crc32(0, "12345", 5), "6789", 4), 0x2DFD2D88u);
}

TEST_F(NandtIo, PartitionNamesMatchWhole) {
  // The first partition takes blocks 0 to 3, and the second, given size 0, takes the remaining
  // four. Their order fixes the device numbers expected below, 0 and 1.
  chip = sim::MtdChip::create(sim::MtdGeometry::nand(8 * 65536, 65536, 2048, 64),
                              {{"rootfs", 0, 4 * 65536, false}, {"fs", 4 * 65536, 0, false}});
  mtd.add(chip);
  struct Case {
    const char *name;
    int rc, num;
  } const cases[] = {{"fs", 0, 1}, {"rootfs", 0, 0}, {"oot", -3, -1}, {"root", -3, -1}, {"fs\"", -3, -1}};
  // The failing names are near misses: "oot" is the tail of a real name, "root" its beginning, and
  // the last one carries the closing quote that /proc/mtd prints after a name. A plain substring
  // search would accept them.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int num = -1;
    EXPECT_EQ(nandt_mtd_get_dev_num(c.name, &num), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(num, c.num);
    }
  }
  EXPECT_EQ(nandt_mtd_get_dev_num(nullptr, nullptr), -1);
  ASSERT_EQ(nandt_mtd_get_dev_info("fs", &dev), 0);
  EXPECT_EQ(dev.mtd_num, 1);
  EXPECT_EQ(dev.peb_count, 4);
  EXPECT_EQ(dev.page_num, 32);
  EXPECT_EQ(dev.mtd_size, 4u * 65536);
  EXPECT_STREQ(dev.type_str, "nand");
  EXPECT_STREQ(dev.name, "fs");
}

TEST_F(NandtIo, GeometryThatCannotBeTestedIsRefused) {
  captured().clear();
  nandt_log_func_register(capture_hook, capture_hook, nullptr);
  // A NOR chip has no OOB at all. Size 0 is refused with the same "too big" wording as 512, so the
  // message alone doesn't tell which bound was missed.
  auto nor = sim::MtdChip::create(sim::MtdGeometry::nor(4 * 65536, 65536), {{"nor", 0, 0, false}});
  mtd.add(nor);
  auto big = sim::MtdChip::create(sim::MtdGeometry::nand(4 * 65536, 65536, 2048, 512), {{"bigoob", 0, 0, false}});
  mtd.add(big);
  struct Case {
    const char *name, *msg;
  } const cases[] = {
      {"nor", "has too big oob size 0"},
      {"bigoob", "has too big oob size 512, should increase MAX_NAND_TEST_OOB_USR_SIZE"},
      {"absent", "Failed to find MTD device \"absent\".(ErrorCode=-3)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    captured().clear();
    nandt_dev d{};
    EXPECT_NE(nandt_mtd_get_dev_info(c.name, &d), 0);
    EXPECT_NE(captured().find(c.msg), std::string::npos) << captured();
    // Both existing partitions are found first and refused afterwards, so the descriptor must be
    // back at -1. Since d starts zeroed, -1 also shows that the call itself set the field. The
    // absent name never gets that far and is not checked.
    if (strcmp(c.name, "absent") != 0) {
      EXPECT_EQ(d.fd, -1);
    }
  }
  EXPECT_EQ(nandt_mtd_get_dev_info(nullptr, &dev), -22);
}

TEST_F(NandtIo, ReadsReportCorrectedAndUncorrectableFlips) {
  open_dev();
  nandt_log_func_register(capture_hook, capture_hook, nullptr);
  std::vector<uint8_t> buf(kGeo.page), oob(kGeo.oob);
  struct Case {
    uint32_t bits;
    bool uncorrectable;
    int rc;
    bool line;
  } const cases[] = {{0, false, 0, false}, {3, false, 3, false}, {5, false, 5, true}, {1, true, -74, false}};
  // A read returns the number of corrected flips, so a positive result is still a success. Three
  // flips come back as 3 with no log line expected, five come back as 5 with one, and an
  // uncorrectable page gives -74, which is -EBADMSG on Linux.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bits);
    captured().clear();
    if (c.bits) chip->bitflips(base(4), c.bits, c.uncorrectable, 1);
    EXPECT_EQ(nandt_mtd_read(&dev, 4, 0, buf.data(), kGeo.page, nullptr, 0), c.rc);
    EXPECT_EQ(captured().find("corrected ECC: 5") != std::string::npos, c.line) << captured();
    if (c.uncorrectable) {
      EXPECT_NE(captured().find("ECC error when read 2048 bytes from mtd1"), std::string::npos);
    }
  }
  // OOB reads are bracketed by the statistics too (the simulated chip
  // flips data bits only, so a clean OOB read counts nothing).
  EXPECT_EQ(nandt_mtd_read_oob(&dev, uint64_t(4) * kGeo.peb_size, kGeo.oob, oob.data()), 0);
  // A plain I/O failure is returned.
  chip->fail(sim::MtdOp::Read, base(4), 1, EIO);
  EXPECT_LT(nandt_mtd_read(&dev, 4, 0, buf.data(), kGeo.page, nullptr, 0), 0);
  // Without ECC statistics every read fails with -14.
  chip->fail(sim::MtdOp::EccStats, UINT64_MAX, 1, ENOTTY);
  EXPECT_EQ(nandt_mtd_read(&dev, 4, 0, buf.data(), kGeo.page, nullptr, 0), -14);
}

TEST_F(NandtIo, ArgumentChecksOfPageAccess) {
  open_dev();
  // Both buffers span two pages, so the cases that ask for two pages name memory that really
  // exists.
  std::vector<uint8_t> buf(2 * kGeo.page, 0x11), oob(2 * kGeo.oob);
  struct Case {
    const char *what;
    int rc;
  };
  // The calls run here, in order, while the table is being built; the loop below only compares
  // stored results. In "past the block" the offset 63488 is page-aligned, but 4096 bytes from
  // there end at 67584, beyond the 65536-byte block. In "erase range" block 15 plus two blocks
  // would reach block 16.
  const Case cases[] = {
      {"bad pnum", nandt_mtd_read(&dev, 16, 0, buf.data(), kGeo.page, nullptr, 0)},
      {"unaligned offset", nandt_mtd_read(&dev, 1, 100, buf.data(), kGeo.page, nullptr, 0)},
      {"unaligned length", nandt_mtd_read(&dev, 1, 0, buf.data(), 100, nullptr, 0)},
      {"past the block", nandt_mtd_read(&dev, 1, kGeo.peb_size - kGeo.page, buf.data(), 2 * kGeo.page, nullptr, 0)},
      {"oob count", nandt_mtd_read(&dev, 1, 0, buf.data(), 2 * kGeo.page, oob.data(), kGeo.oob)},
      {"write length", nandt_mtd_write_page(&dev, 1, 0, buf.data(), 2 * kGeo.page, nullptr, 0, 0)},
      {"two pages with oob", nandt_mtd_write(&dev, 1, 0, buf.data(), 2 * kGeo.page, oob.data(), kGeo.oob, 0)},
      {"oob past its area", nandt_mtd_read_oob(&dev, 10, kGeo.oob, oob.data())},
      {"oob addr", nandt_mtd_read_oob(&dev, uint64_t(16) * kGeo.peb_size, 4, oob.data())},
      {"erase count", nandt_mtd_erase_multi(&dev, 1, 0)},
      {"erase range", nandt_mtd_erase_multi(&dev, 15, 2)},
  };
  for (const Case &c : cases) EXPECT_TRUE(c.rc == -22 || c.rc == -2) << c.what << " " << c.rc;
  EXPECT_EQ(nandt_mtd_valid_erase_block(&dev, -1), -2);
  EXPECT_EQ(nandt_mtd_valid_erase_block(nullptr, 0), -1);
  // Refused arguments must not reach the chip, so neither counter may have moved.
  EXPECT_EQ(chip->programs(), 0u);
  EXPECT_EQ(chip->erases(), 0u);
}

TEST_F(NandtIo, BlankPagesAreNotProgrammed) {
  open_dev();
  std::vector<uint8_t> ff(kGeo.page, 0xFF), data(kGeo.page, 0x5A);
  uint64_t before = chip->programs();
  // Programming 0xFF would change no bit, so the write reports success without touching the chip.
  // A null data pointer is handled the same way.
  EXPECT_EQ(nandt_mtd_write_page(&dev, 2, 0, ff.data(), kGeo.page, nullptr, 0, 0), 0);
  EXPECT_EQ(nandt_mtd_write_page(&dev, 2, 0, nullptr, kGeo.page, nullptr, 0, 0), 0);
  EXPECT_EQ(chip->programs(), before);
  // Real data goes to the second page and must cost exactly one program operation. This shows that
  // the skip above depends on content and not on the block.
  EXPECT_EQ(nandt_mtd_write_page(&dev, 2, kGeo.page, data.data(), kGeo.page, nullptr, 0, 0), 0);
  EXPECT_EQ(chip->programs(), before + 1);
  EXPECT_EQ(peb_data(2)[kGeo.page], 0x5A);
  EXPECT_EQ(nandt_mtd_erase(&dev, 2), 0);
  EXPECT_EQ(peb_data(2)[kGeo.page], 0xFF);
}

TEST_F(NandtIo, AFailedEraseIsNotSentAgainAsTheLegacyRequest) {
  open_dev();
  fill_user(3, 4);
  uint8_t first = peb_data(3)[0];
  // Only one failure is injected. If the engine sent the erase again in another form, the second
  // request would succeed and block 3 would read as blank.
  chip->fail(sim::MtdOp::Erase, base(3), 1, EIO);
  EXPECT_NE(nandt_mtd_erase(&dev, 3), 0);
  EXPECT_EQ(peb_data(3)[0], first) << "the one failure stands";
  // The injected failure has been used up, so a fresh call by the caller does erase the block.
  EXPECT_EQ(nandt_mtd_erase(&dev, 3), 0);
  EXPECT_EQ(peb_data(3)[0], 0xFF);
}

TEST_F(NandtIo, RecordPlacementAndRoundTrip) {
  // The 44-byte record is cut into chunks of size bytes, with steps chunks to a page. For size 5
  // and 2 steps that is 9 chunks over 5 pages, and the last one holds 44 - 40 = 4 bytes. For size
  // 16 and 4 steps, 3 chunks fit one page and the last holds 12.
  struct Case {
    uint32_t size, steps, offset;
    int pages, last_chunk;
  } const cases[] = {{4, 4, 2, 3, 12}, {5, 2, 3, 5, 4}, {16, 4, 0, 1, 12}, {11, 4, 4, 1, 11}};
  open_dev();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size * 100 + c.steps);
    cfg.oob_avail_step_size = c.size;
    cfg.oob_avail_steps = c.steps;
    cfg.oob_avail_step_offset = c.offset;
    // The device works from its own copy of the configuration, so changing cfg alone would leave
    // the previous layout in force.
    dev.config = cfg;
    ASSERT_EQ(nandt_mtd_erase(&dev, 3), 0);
    nandt_peb e{};
    memset(&e.rec, 0xFF, sizeof e.rec);
    e.pnum = 3;
    // The payload has to be in the buffer before the record is filled and written, because the CRC
    // read back below must match these bytes.
    memset(dev.peb_buf, 0x3C, dev.peb_size);
    nandt_fill_oob_info(&dev, &e, NANDT_PEB_DATA, -1, -1, 4);
    ASSERT_EQ(nandt_mtd_set_block_data_oob_info(&dev, &e.rec, 3, dev.peb_buf), 0);
    // Pages start .. start+pages-1 carry OOB bytes, no other page does.
    uint32_t slot = kGeo.oob / c.steps;
    // The record starts on page 1 in this configuration, so page 0 must stay blank as well as the
    // pages after the last chunk.
    for (int p = 0; p < 8; p++) {
      bool any = false;
      for (uint32_t i = 0; i < kGeo.oob; i++) any |= page_oob(3, p)[i] != 0xFF;
      EXPECT_EQ(any, p >= 1 && p < 1 + c.pages) << "page " << p;
    }
    // The last chunk: its slot holds last_chunk bytes then 0xFF.
    int last = 1 + c.pages - 1;
    // Rounding up counts the partly filled chunk: (44 + 5 - 1) / 5 = 9. Its index 8 modulo 2 steps
    // is 0, so it sits in the first slot of its page, 3 bytes in.
    uint32_t chunks = (44 + c.size - 1) / c.size;
    uint32_t j = (chunks - 1) % c.steps;
    const uint8_t *o = page_oob(3, last) + c.offset + j * slot;
    // Within the chunk both sides are true whatever the byte is, since a record byte may itself be
    // 0xFF. Only the padding behind the chunk is held to 0xFF.
    for (uint32_t i = 0; i < c.size; i++) EXPECT_EQ(o[i] != 0xFF || i < uint32_t(c.last_chunk), i < uint32_t(c.last_chunk));
    nandt_oob_info back;
    EXPECT_EQ(nandt_mtd_get_oob_info(&dev, &back, 3), 0);
    EXPECT_EQ(memcmp(&back, &e.rec, sizeof back), 0);
    EXPECT_EQ(nandt_check_oob_manage_crc(&back), 0);
    EXPECT_EQ(nandt_check_data_crc(back.data_crc32, peb_data(3), kGeo.peb_size), 0);
    int type = 0, flips = 0;
    // This reads the block and its record again, overwriting both dev.peb_buf and back, so it
    // comes after the comparisons that need the first copy.
    EXPECT_EQ(nandt_get_peb_type(&dev, &back, 3, &type, &flips), 0);
    EXPECT_EQ(type, NANDT_PEB_DATA);
  }
}

TEST_F(NandtIo, RecordChecksAndCounters) {
  nandt_oob_info r;
  memset(&r, 0xFF, sizeof r);
  EXPECT_EQ(nandt_check_oob_manage_crc(&r), -1);
  r.magic = NANDT_OOB_MAGIC;
  // The CRC covers 36 bytes starting at offset 8. It is computed after the magic is set and has to
  // be recomputed whenever a covered field changes, as the sqnum flip below shows.
  r.manage_crc32 = nandt_crc32(0, reinterpret_cast<uint8_t *>(&r) + 8, 36);
  EXPECT_EQ(nandt_check_oob_manage_crc(&r), 0);
  r.bitflips = 77;  // not covered
  EXPECT_EQ(nandt_check_oob_manage_crc(&r), 0);
  r.sqnum ^= 1;
  EXPECT_EQ(nandt_check_oob_manage_crc(&r), -1);
  EXPECT_EQ(nandt_check_oob_manage_crc(nullptr), -1);
  // An erased counter reads as -1, and the first increment takes it to 1, not 0.
  r.ec = -1;
  EXPECT_EQ(nandt_inc_ec(&r), 1);
  EXPECT_EQ(nandt_inc_ec(&r), 2);
  EXPECT_EQ(nandt_inc_ec(nullptr), -1);
  // All ones means that no count was stored yet. Adding 3 must give 3; plain unsigned addition
  // would wrap around to 2.
  r.bitflips = 0xFFFFFFFFu;
  nandt_add_bitflips(&r, 3);
  EXPECT_EQ(r.bitflips, 3u);
  nandt_add_bitflips(&r, 4);
  EXPECT_EQ(r.bitflips, 7u);
  uint8_t b[4] = {1, 1, 1, 1};
  EXPECT_EQ(nandt_check_pattern(b, 1, 4), 1);
  // A length of 0 matches because there is no byte to disagree. Results are 1 for a match, 0 for a
  // mismatch and -1 for a null buffer.
  EXPECT_EQ(nandt_check_pattern(b, 1, 0), 1);
  EXPECT_EQ(nandt_check_pattern(b, 2, 4), 0);
  EXPECT_EQ(nandt_check_pattern(nullptr, 2, 4), -1);
  EXPECT_EQ(nandt_check_data_crc(nandt_crc32(0, b, 4), b, 4), 0);
  EXPECT_EQ(nandt_check_data_crc(0, b, 4), -1);
}

TEST_F(NandtIo, EmptyRuleWithAndWithoutUbiHeaders) {
  open_dev();
  std::vector<uint8_t> d(kGeo.peb_size, 0xFF);
  memcpy(d.data(), "UBI#", 4);
  memset(d.data() + 4, 0x12, 60);  // the rest of an erase-counter header
  struct Case {
    uint32_t empty_define;
    int used_at;  // a byte of user data there (-1: none)
    bool no_header;
    int rc;
  } const cases[] = {{1, -1, false, 1},
                     {0, -1, false, 0},
                     {1, int(kGeo.page) + 5, false, 0},
                     // Data beyond the second page, or in a first page
                     // without the header, is user data too.
                     {1, 3 * int(kGeo.page) + 9, false, 0},
                     {1, int(kGeo.peb_size) - 1, false, 0},
                     {1, 100, true, 0},
                     {1, -1, true, 1}};
  for (const Case &c : cases) {
    dev.config.empty_define = c.empty_define;
    std::vector<uint8_t> x = d;
    if (c.no_header) memset(x.data(), 0xFF, 64);
    if (c.used_at >= 0) x[c.used_at] = 0;
    EXPECT_EQ(nandt_block_is_empty(&dev, nullptr, x.data()), c.rc);
  }
  dev.config.empty_define = 0;
  std::vector<uint8_t> ff(kGeo.peb_size, 0xFF);
  EXPECT_EQ(nandt_block_is_empty(&dev, nullptr, ff.data()), 1);
  nandt_oob_info r;
  memset(&r, 0xFF, sizeof r);
  EXPECT_EQ(nandt_block_is_empty(&dev, &r, ff.data()), 1);
  r.magic = 0;
  EXPECT_EQ(nandt_block_is_empty(&dev, &r, ff.data()), 0);
  EXPECT_EQ(nandt_block_is_empty(nullptr, nullptr, ff.data()), -22);
}

TEST_F(NandtIo, PrinterAndHooks) {
  nandt_log_func_register(nullptr, nullptr, nullptr);
  EXPECT_EQ(get_nandt_log_prt(), nullptr);
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  dc_mml_scmd_printf_set(f);
  nandt_printf("x=%d\r\n", 5);
  nandt_printf(nullptr);
  // The printer is detached before the stream is closed, so it never holds a closed file. The
  // buffer and length are dependable only after fclose, which is why the string is built after it.
  dc_mml_scmd_printf_set(nullptr);
  fclose(f);
  std::string out(buf, len);
  free(buf);
  // "[YYYY/MM/DD HH:MM:SS.mmm]x=5\r\n"
  ASSERT_GE(out.size(), 26u);
  // The fixed-width stamp sets these positions: the year fills 1 to 4, the dot before the
  // milliseconds is at 20, and the closing bracket at 24 is followed directly by the message.
  EXPECT_EQ(out[0], '[');
  EXPECT_EQ(out[5], '/');
  EXPECT_EQ(out[20], '.');
  EXPECT_EQ(out.substr(24, 6), "]x=5\r\n") << out;
  EXPECT_NE(out.find("nandt_printf error\n"), std::string::npos);
  nandt_log_func_register(capture_hook, capture_hook, capture_hook);
  EXPECT_EQ(get_nandt_log_dbg(), &capture_hook);
}

TEST_F(NandtIo, DumpToFileSkipsBadAndEmptyBlocks) {
  // The chip is made first so that the bad block and the user data are in place before open_dev,
  // which then keeps this chip.
  make(kGeo);
  factory_bad(1);
  fill_user(2, 9);
  open_dev();
  std::string path = "/tmp/dump.bin";
  board.file("/tmp/dump.bin", "old");
  nandt_log_func_register(capture_hook, capture_hook, nullptr);
  ASSERT_EQ(nandt_mtd_dump_to_file(&dev, path.c_str(), 0), 0);
  std::string got = board.read_file("/tmp/dump.bin");
  // Block 1 is bad and the other blocks are blank, so the file is exactly one block long. That
  // also proves the earlier "old" content was replaced and not appended to.
  ASSERT_EQ(got.size(), size_t(kGeo.peb_size));
  EXPECT_EQ(memcmp(got.data(), peb_data(2), kGeo.peb_size), 0);
  EXPECT_NE(captured().find("nandt info: Skip bad block 1\r\n"), std::string::npos);
  // With the last argument at 1 each page's OOB is stored too: 65536 + 32 * 64 = 67584 bytes.
  ASSERT_EQ(nandt_mtd_dump_to_file(&dev, path.c_str(), 1), 0);
  EXPECT_EQ(board.read_file("/tmp/dump.bin").size(), size_t(kGeo.peb_size + 32 * kGeo.oob));
  EXPECT_EQ(nandt_mtd_dump_to_file(&dev, "/tmp/none/x", 0), -22);
}

}  // namespace
}  // namespace nandt_test
