// The disk family against the simulated SATA disk behind an SG node: the
// command blocks and requests the kernel receives, the judgement of every
// kind of answer (a table of fault cases), identity decoding, the registry
// of drive models, the vendor parsers, the SMART verdict and microcode
// download in one piece and in slices.
#include <bsp/disk.h>
#include <bsp/log.h>
#include <errno.h>
#include <scsi/sg.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devices/disk/ata_pt.h"
#include "devices/disk/disk_internal.h"
#include "sim/board.h"
#include "sim/capture.h"
#include "sim/drivers/sg_disk.h"

namespace {

using sim::capture_stdout;
using sim::SgDisk;
using Page = std::array<uint8_t, 512>;
// Runs the disk functions against a simulated SATA disk and checks both what they return and what
// they sent. A test sets up a model name, a SMART page or a spoiled answer, makes the call, and
// then reads the commands the disk recorded. Many numbers depend on how many requests a call
// makes, because a model lookup costs one IDENTIFY before the command it leads to. The fixture
// refills the registry, which is shared by the whole process, so registrations from one test do
// not reach the next. Printed text is checked through captured standard output.
constexpr const char *kDev = "/dev/sda";

class Disk : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first so that the indices the tests rely on, such as 7 for GG5Z, hold whatever an
    // earlier test registered.
    bsp::disk::fill_registry();
    disk = board.install<SgDisk>(kDev);
    // The default model begins with GG5Z, an entry that has a parser, a status function and the
    // sliced download, so tests of any of these can run without choosing a model.
    disk->model("GG5Z 8GB SIM");
    disk->serial("SN123456789");
    disk->firmware("FW01");
  }
  // The n-th request (from 0) the disk saw.
  SgDisk::Command cmd(size_t n) const {
    // Works on a copy of the list. An index past the end is recorded as a failure and answered
    // with an empty command, so the test reports it instead of reading beyond the list.
    auto c = disk->commands();
    EXPECT_LT(n, c.size());
    return n < c.size() ? c[n] : SgDisk::Command{};
  }
  sim::Board board;
  std::shared_ptr<SgDisk> disk;
  // Holds the return code of a call made inside a capture_stdout lambda, whose own result is the
  // printed text.
  u32 rc_ = 0;
};

void put16(Page &p, unsigned off, uint16_t v) {
  p[off] = static_cast<uint8_t>(v);
  p[off + 1] = static_cast<uint8_t>(v >> 8);
}
// Stores the lowest n bytes of v, lowest first: 0x0102030405 with n = 5 is written as 05 04 03 02
// 01.
void put(Page &p, unsigned off, uint64_t v, unsigned n) {
  for (unsigned i = 0; i < n; i++) p[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// ---------------------------------------------------------------------------
// Requests and command blocks
// ---------------------------------------------------------------------------

TEST_F(Disk, CommandBlocksOfTheThreeProtocols) {
  dc_ata_identify id;
  ASSERT_EQ(dc_ata_scsi_read_identify_info(kDev, &id, nullptr), 0u);
  ASSERT_EQ(dc_ata_enable_smart(kDev, 1), 0u);
  const u8 image[512] = {1, 2, 3};
  // The record works in both directions. It goes out with the command in its last field and comes
  // back holding the drive's answer, with the status in command and the error in features, as
  // checked at the end of the test.
  dc_ata_regs r = {0x07, 1, 0, 0, 0, 0, 0x92};
  ASSERT_EQ(dc_ata_pio_data_out(kDev, &r, image, 512, 1000), 0u);

  auto in = cmd(0);
  // Byte 0 selects the 16-byte ATA pass-through and byte 1 holds the protocol shifted left by one:
  // 4 for data-in gives 0x08, 3 for non-data 0x06, 5 for data-out 0x0A. The registers sit in the
  // even bytes 4 to 12, followed by the device in byte 13 and the command in byte 14.
  const std::array<uint8_t, 16> identify = {0x85, 0x08, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xEC, 0};
  EXPECT_EQ(in.cdb, identify);
  EXPECT_EQ(in.direction, SG_DXFER_FROM_DEV);
  EXPECT_EQ(in.dxfer_len, 512u);
  EXPECT_EQ(in.timeout_ms, 100u);

  // SMART ENABLE OPERATIONS moves no data: the non-data protocol.
  auto nd = cmd(1);
  // Byte 2 is 0x20 alone: it asks for the registers back and declares no transfer length. The
  // data-out command below adds the length bits and gets 0x26, while IDENTIFY above does not ask
  // for registers.
  const std::array<uint8_t, 16> enable = {0x85, 0x06, 0x20, 0, 0xD8, 0, 0x6B, 0, 0x94, 0, 0x4F, 0, 0xC2, 0xA0, 0xB0, 0};
  EXPECT_EQ(nd.cdb, enable);
  EXPECT_EQ(nd.direction, SG_DXFER_NONE);
  EXPECT_EQ(nd.dxfer_len, 0u);
  EXPECT_EQ(nd.timeout_ms, 50000u);

  auto out = cmd(2);
  const std::array<uint8_t, 16> download = {0x85, 0x0A, 0x26, 0, 0x07, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x92, 0};
  EXPECT_EQ(out.cdb, download);
  EXPECT_EQ(out.direction, SG_DXFER_TO_DEV);
  EXPECT_EQ(out.data_out.size(), 512u);
  EXPECT_EQ(out.data_out[2], 3);
  // The answer registers of a clean command.
  EXPECT_EQ(r.command, 0x50);
  EXPECT_EQ(r.features, 0x00);
}

TEST_F(Disk, ArgumentAndPathChecksOfThePassThroughRoutines) {
  u8 buf[512];
  dc_ata_regs r = {0, 1, 0, 0, 0, 0, 0xEC};
  // Longer than the 4096 bytes Linux allows for a path, terminator included.
  const std::string long_path = "/dev/" + std::string(4092, 'a');  // 4097 characters
  // The calls run while the array is being built, so all of them are over before the loop compares
  // codes. The two directions report the same mistake differently: a null argument is
  // DC_ATA_ERR_PARAM for data-in and DC_ATA_PT_ERR_ARG for data-out.
  struct Case {
    const char *what;
    u32 rc;
    u32 want;
  } cases[] = {
      {"in: NULL dev", dc_ata_scsi_pio_data_in(nullptr, &r, buf, 512, 100), DC_ATA_ERR_PARAM},
      {"in: NULL regs", dc_ata_scsi_pio_data_in(kDev, nullptr, buf, 512, 100), DC_ATA_ERR_PARAM},
      {"in: NULL buf", dc_ata_scsi_pio_data_in(kDev, &r, nullptr, 512, 100), DC_ATA_ERR_PARAM},
      {"in: zero length", dc_ata_scsi_pio_data_in(kDev, &r, buf, 0, 100), DC_ATA_ERR_PARAM},
      {"in: negative length", dc_ata_scsi_pio_data_in(kDev, &r, buf, -512, 100), DC_ATA_ERR_PARAM},
      {"in: path too long", dc_ata_scsi_pio_data_in(long_path.c_str(), &r, buf, 512, 100), DC_ATA_ERR_DEV},
      {"in: no such node", dc_ata_scsi_pio_data_in("/dev/sdz", &r, buf, 512, 100), DC_ATA_ERR_DEV},
      {"out: NULL dev", dc_ata_pio_data_out(nullptr, &r, buf, 512, 100), DC_ATA_PT_ERR_ARG},
      {"out: NULL regs", dc_ata_pio_data_out(kDev, nullptr, buf, 512, 100), DC_ATA_PT_ERR_ARG},
      {"out: NULL buf", dc_ata_pio_data_out(kDev, &r, nullptr, 512, 100), DC_ATA_PT_ERR_ARG},
      {"out: path too long", dc_ata_pio_data_out(long_path.c_str(), &r, buf, 512, 100), DC_ATA_PT_ERR_PATH},
      {"out: no such node", dc_ata_pio_data_out("/dev/sdz", &r, buf, 512, 100), DC_ATA_PT_ERR_PATH},
  };
  for (const Case &c : cases) EXPECT_EQ(c.rc, c.want) << c.what;
  // Each of these cases has to be refused before a request goes out.
  EXPECT_TRUE(disk->commands().empty());
  // Here the node exists but cannot be opened. Data-in gives the same code as for an absent node,
  // whereas data-out now returns DC_ATA_PT_ERR_ARG and keeps DC_ATA_PT_ERR_PATH for the path
  // itself.
  disk->fail(sim::Op::Open, 1, EACCES);
  EXPECT_EQ(dc_ata_scsi_pio_data_in(kDev, &r, buf, 512, 100), DC_ATA_ERR_DEV);
  disk->fail(sim::Op::Open, 1, EACCES);
  EXPECT_EQ(dc_ata_pio_data_out(kDev, &r, buf, 512, 100), DC_ATA_PT_ERR_ARG);
}

// Every kind of answer, judged the same way for the three protocols: the
// request, the SCSI status, the sense data and the drive's registers.
TEST_F(Disk, FaultCasesOfTheAnswer) {
  using S = SgDisk::Spoil;
  using Sense = SgDisk::SenseSpoil;
  struct Row {
    const char *what;
    SgDisk::SenseFormat format;
    S spoil;
    int ioctl_errno;  // the request itself fails
    u32 want;
    // The value 0xFF is expected where no registers could be taken from the answer, so it tells
    // that case apart from a real status such as 0x50.
    int want_status;  // ATA status in regs afterwards, -1: not checked
  };
  const auto D = SgDisk::SenseFormat::Descriptor, F = SgDisk::SenseFormat::Fixed,
             FS = SgDisk::SenseFormat::FixedShifted;
  S ata_err;
  // Status 0x51 is the clean 0x50 with the ERR bit added, and error 0x04 is the abort bit.
  ata_err.ata_status = 0x51;
  ata_err.ata_error = 0x04;
  S ata_df;
  // Has the device fault bit, 0x20, but not the ERR bit, so a check of ERR alone would let it
  // pass.
  ata_df.ata_status = 0x70;
  S ata_bsy;
  // Has the busy bit, 0x80, with neither ERR nor device fault set.
  ata_bsy.ata_status = 0xD0;
  S host_timeout;
  host_timeout.host_status = 0x03;  // DID_TIME_OUT
  host_timeout.sense = Sense::None;
  S host_error;
  // The sense data is left intact here, yet the row expects 0xFF: once the host adapter reports an
  // error, the registers in the sense data do not count.
  host_error.host_status = 0x07;  // DID_ERROR
  S driver_timeout;
  driver_timeout.driver_status = 0x06;
  S busy;
  busy.scsi_status = 0x08;
  busy.sense = Sense::None;
  S no_sense;
  no_sense.scsi_status = 0x02;
  no_sense.sense = Sense::None;
  S garbage;
  garbage.scsi_status = 0x02;
  garbage.sense = Sense::Garbage;
  S no_info;
  // A recovered answer without registers still counts as success for plain commands. The SMART
  // verdict test below feeds in the same answer and expects a failure.
  no_info.sense = Sense::NoAtaInfo;
  S illegal;
  // The sense key alone has to decide this one, since the registers still show the clean status
  // 0x50.
  illegal.sense_key = 0x05;
  S shorter;
  // Half of the 512-byte block was not moved, which must fail even though the drive reports no
  // error.
  shorter.resid = 256;
  S good_no_sense;  // a translation layer that ignores CK_COND
  // Both statuses are set to 0 because the disk's usual answer to a command that asks for
  // registers carries sense data, even on success.
  good_no_sense.scsi_status = 0;
  good_no_sense.driver_status = 0;
  good_no_sense.sense = Sense::None;
  const Row rows[] = {
      {"clean, descriptor sense", D, {}, 0, 0, 0x50},
      {"clean, fixed sense", F, {}, 0, 0, 0x50},
      {"ioctl fails", D, {}, EIO, DC_ATA_PT_ERR_FAILED, 0xFF},
      {"ATA ERR with ABRT, descriptor", D, ata_err, 0, DC_ATA_PT_ERR_FAILED, 0x51},
      {"ATA ERR with ABRT, fixed", F, ata_err, 0, DC_ATA_PT_ERR_FAILED, 0x51},
      {"ATA device fault", D, ata_df, 0, DC_ATA_PT_ERR_FAILED, 0x70},
      {"ATA busy", F, ata_bsy, 0, DC_ATA_PT_ERR_FAILED, 0xD0},
      {"ATA ERR with ABRT, older kernels' fixed layout", FS, ata_err, 0, DC_ATA_PT_ERR_FAILED, 0x51},
      {"timeout: host status DID_TIME_OUT", D, host_timeout, 0, DC_ATA_PT_ERR_FAILED, 0xFF},
      {"host status DID_ERROR", D, host_error, 0, DC_ATA_PT_ERR_FAILED, 0xFF},
      {"driver status timeout", D, driver_timeout, 0, DC_ATA_PT_ERR_FAILED, 0xFF},
      {"SCSI status BUSY", D, busy, 0, DC_ATA_PT_ERR_FAILED, 0xFF},
      {"CHECK CONDITION without sense", D, no_sense, 0, DC_ATA_PT_ERR_FAILED, 0xFF},
      {"sense of no known format", F, garbage, 0, DC_ATA_PT_ERR_FAILED, 0xFF},
      {"recovered, descriptor without ATA status return", D, no_info, 0, 0, 0xFF},
      {"recovered, fixed without pass-through information", F, no_info, 0, 0, 0xFF},
      {"ILLEGAL REQUEST with a clean ATA status", D, illegal, 0, DC_ATA_PT_ERR_FAILED, 0x50},
      {"short transfer", D, shorter, 0, DC_ATA_PT_ERR_FAILED, 0x50},
      {"GOOD without sense", D, good_no_sense, 0, 0, 0xFF},
  };
  enum Kind { DataIn, NonData, DataOut };
  for (const Row &row : rows) {
    for (Kind k : {DataIn, NonData, DataOut}) {
      // Non-data commands move nothing, so a residue does not apply.
      if (k == NonData && row.spoil.resid) continue;
      SCOPED_TRACE(std::string(row.what) + (k == DataIn ? " / data-in" : k == NonData ? " / non-data" : " / data-out"));
      disk->sense_format(row.format);
      // A row either fails the ioctl or spoils the answer. A request that failed has no answer
      // left to judge.
      if (row.ioctl_errno != 0) {
        disk->fail(sim::Op::Ioctl, 1, row.ioctl_errno);
      } else {
        disk->spoil(row.spoil);
      }
      u8 buf[512] = {};
      u32 rc = 0;
      dc_ata_regs r{};
      if (k == DataIn) {
        r = {0, 1, 0, 0, 0, 0, 0xEC};
        rc = dc_ata_scsi_pio_data_in(kDev, &r, buf, 512, 100);
      } else if (k == NonData) {
        // This function takes no register record from its caller, so for the non-data protocol
        // only the return code can be compared.
        rc = dc_ata_enable_smart(kDev, 1);
        r.command = 0;
      } else {
        r = {0x07, 1, 0, 0, 0, 0, 0x92};
        rc = dc_ata_pio_data_out(kDev, &r, buf, 512, 1000);
      }
      EXPECT_EQ(rc, row.want);
      // Data-in asks for no registers: they come back with errors only.
      if (k == DataOut || (k == DataIn && row.want != 0 && row.want_status != 0xFF && row.want_status != 0x50)) {
        // For data-in this leaves the rows with status 0x51, 0x70 and 0xD0. Data-out is checked on
        // every row, including the 0xFF ones.
        EXPECT_EQ(r.command, row.want_status);
      }
    }
  }
}

// The SMART verdict: only a clean answer that carries LBA mid/high 4F/C2 is
// "no threshold exceeded".
TEST_F(Disk, SmartStatusVerdicts) {
  using S = SgDisk::Spoil;
  struct Row {
    const char *what;
    SgDisk::SenseFormat format;
    bool exceeded;
    S spoil;
    u32 want;
  };
  const auto D = SgDisk::SenseFormat::Descriptor, F = SgDisk::SenseFormat::Fixed;
  // An answer without registers is fine for a plain command, but the verdict is carried in the
  // registers themselves. Without them the drive's health is unknown and must not be reported as
  // good.
  S no_info;
  no_info.sense = SgDisk::SenseSpoil::NoAtaInfo;
  S good_no_sense;
  good_no_sense.scsi_status = 0;
  good_no_sense.driver_status = 0;
  good_no_sense.sense = SgDisk::SenseSpoil::None;
  S aborted;
  aborted.ata_status = 0x51;
  aborted.ata_error = 0x04;
  S host;
  host.host_status = 0x03;
  const Row rows[] = {
      {"passed, descriptor", D, false, {}, 0},
      {"passed, fixed", F, false, {}, 0},
      {"passed, older kernels (descriptor on success)", SgDisk::SenseFormat::FixedShifted, false, {}, 0},
      {"threshold exceeded, descriptor", D, true, {}, DC_ATA_ERR_NOT_SUPPORT},
      {"threshold exceeded, fixed", F, true, {}, DC_ATA_ERR_NOT_SUPPORT},
      {"no registers in the answer", D, false, no_info, DC_ATA_PT_ERR_FAILED},
      {"GOOD without sense", D, false, good_no_sense, DC_ATA_PT_ERR_FAILED},
      {"aborted", D, false, aborted, DC_ATA_PT_ERR_FAILED},
      {"host status error", F, false, host, DC_ATA_PT_ERR_FAILED},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    disk->sense_format(row.format);
    disk->threshold_exceeded(row.exceeded);
    S sp = row.spoil;
    sp.skip = 1;  // the model lookup's IDENTIFY stays clean
    // Rows with the default answer queue no spoil, so they run against the disk's own reply.
    if (row.spoil.scsi_status || row.spoil.host_status || row.spoil.sense != SgDisk::SenseSpoil::Keep ||
        row.spoil.ata_status)
      disk->spoil(sp);
    // The list keeps growing over the rows, so the check is on the difference: one IDENTIFY for
    // the model lookup, then the status command.
    size_t before = disk->commands().size();
    EXPECT_EQ(dc_ata_scsi_get_smart_status(kDev), row.want);
    auto c = disk->commands();
    ASSERT_EQ(c.size(), before + 2);
    // SMART RETURN STATUS goes out as a non-data command.
    EXPECT_EQ(c.back().cdb[1], 0x06);
    EXPECT_EQ(c.back().cdb[4], 0xDA);
    EXPECT_EQ(c.back().direction, SG_DXFER_NONE);
  }
  EXPECT_EQ(dc_vender_tdk_scsi_get_smart_status(nullptr), DC_ATA_ERR_PARAM);

  // The same command sent as PIO data-in gets no data and stale registers
  // (4F/C2 as sent): judged a failure, never "no threshold exceeded".
  disk->threshold_exceeded(true);
  // The threshold is set as exceeded, so reading the sent 4F/C2 back as an answer would show up
  // here as a wrong pass.
  u8 buf[512];
  dc_ata_regs r = {0xDA, 1, 0, 0x4F, 0xC2, 0xA0, 0xB0};
  EXPECT_EQ(dc_ata_scsi_pio_data_in(kDev, &r, buf, 512, 50000), DC_ATA_PT_ERR_FAILED);
}

// The sense records themselves: where the registers are found, and
// records too short or of unknown form.
TEST(DiskSense, RecordForms) {
  using Bytes = std::vector<uint8_t>;
  // Each row is a raw sense record and what the parser should make of it. A record can be valid
  // and still carry no registers, which is why the two flags are separate.
  struct Row {
    const char *what;
    // In descriptor records, which start with 0x72, byte 7 counts the bytes after the 8-byte
    // header: 14 for one ATA descriptor, 26 when a 12-byte information descriptor comes before it.
    // With 10 the ATA descriptor runs past the stated length, so its registers must be ignored
    // although the bytes are there.
    Bytes sb;
    // False for a record that is too short for its form, such as 7 bytes of descriptor or 13 bytes
    // of fixed sense, and for a response code the parser does not know. A bare 8-byte descriptor
    // header is still valid.
    bool valid;
    bool have_regs;
    // The order is error, count, LBA low, mid, high, device, status. Fixed records hold error,
    // status, device and count in bytes 3 to 6 and the LBA in 9 to 11. In the older error layout
    // the first four move to bytes 8 to 11, LBA low comes from byte 17, and mid and high are
    // expected as 0xFF.
    dc_ata_regs regs;
  } rows[] = {
      {"descriptor, ATA status return first",
       {0x72, 0x01, 0x00, 0x1D, 0, 0, 0, 14, 0x09, 0x0C, 0, 0x04, 0, 0x02, 0, 0x03, 0, 0x4F, 0, 0xC2, 0xA0, 0x51},
       true, true, {0x04, 0x02, 0x03, 0x4F, 0xC2, 0xA0, 0x51}},
      {"descriptor, after an information descriptor",
       {0x72, 0x01, 0x00, 0x1D, 0, 0, 0, 26, 0x00, 0x0A, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0x09, 0x0C, 0, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0xE0, 0x50},
       true, true, {0, 1, 2, 3, 4, 0xE0, 0x50}},
      {"descriptor, ATA descriptor cut by the length byte",
       {0x72, 0x01, 0x00, 0x1D, 0, 0, 0, 10, 0x09, 0x0C, 0, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0xE0, 0x50},
       true, false, {}},
      {"descriptor, header only", {0x72, 0x0B, 0x00, 0x00, 0, 0, 0, 0}, true, false, {}},
      {"fixed, pass-through information",
       {0x70, 0, 0x01, 0x00, 0x50, 0xA0, 0x01, 10, 0, 0x00, 0x4F, 0xC2, 0x00, 0x1D, 0, 0, 0, 0},
       true, true, {0x00, 0x01, 0x00, 0x4F, 0xC2, 0xA0, 0x50}},
      {"fixed, error",
       {0x70, 0, 0x0B, 0x04, 0x51, 0xA0, 0x00, 10, 0, 0, 0, 0, 0x00, 0x00, 0, 0, 0, 0},
       true, true, {0x04, 0x00, 0x00, 0x00, 0x00, 0xA0, 0x51}},
      {"fixed, older kernels' error layout",
       {0x70, 0, 0x0B, 0, 0, 0, 0, 10, 0x04, 0x51, 0xE0, 0x01, 0x00, 0x00, 0, 0, 0, 0x07},
       true, true, {0x04, 0x01, 0x07, 0xFF, 0xFF, 0xE0, 0x51}},
      {"fixed, recovered without information", {0x70, 0, 0x01, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x00, 0x00, 0, 0, 0, 0},
       true, false, {}},
      {"fixed, 13 bytes", {0x70, 0, 0x0B, 0x04, 0x51, 0, 0, 10, 0, 0, 0, 0, 0}, false, false, {}},
      {"unknown response code", {0x7F, 0, 0x0B, 0x04, 0x51, 0, 0, 10, 0, 0, 0, 0, 0, 0}, false, false, {}},
      {"7 bytes", {0x72, 0x01, 0, 0x1D, 0, 0, 0}, false, false, {}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    // The size passed is exactly the row's length, so the short rows test the length checks and
    // not the content.
    auto a = bsp::disk::parse_sense(r.sb.data(), r.sb.size());
    EXPECT_EQ(a.valid, r.valid);
    EXPECT_EQ(a.have_regs, r.have_regs);
    // Rows that expect no registers say nothing about what the record's fields then hold.
    if (r.have_regs) {
      EXPECT_EQ(0, memcmp(&a.regs, &r.regs, sizeof r.regs));
    }
  }
}

// ---------------------------------------------------------------------------
// Identity
// ---------------------------------------------------------------------------

TEST_F(Disk, IdentityRecordFromIdentifyData) {
  disk->serial("                    ");
  // The words of a pair get different values so that a wrong order shows: 0x0009 over 0x5678 must
  // read as 0x95678, and not as 0x56780009.
  disk->identify_word(1, 0x1234);
  disk->identify_word(57, 0x5678);
  disk->identify_word(58, 0x0009);
  disk->identify_word(60, 0xABCD);
  disk->identify_word(61, 0x0012);
  // One word fills two fields, the low byte 0x07 as the supported modes and the high byte 0x04 as
  // the active one.
  disk->identify_word(63, 0x0407);
  disk->identify_word(82, 0x000B);
  disk->identify_word(128, 0x0021);
  u8 raw[512];
  dc_ata_identify id;
  ASSERT_EQ(dc_ata_scsi_read_identify_info(kDev, &id, raw), 0u);
  EXPECT_STREQ(id.model_no, "GG5Z 8GB SIM");
  EXPECT_STREQ(id.firmware_ver, "FW01");
  EXPECT_STREQ(id.serial_no, "");  // all spaces
  EXPECT_EQ(id.cylinders, 0x1234);
  // The 16 heads, the 63 sectors and the other values not set above come from the simulated disk's
  // own identify page.
  EXPECT_EQ(id.heads, 16);
  EXPECT_EQ(id.sectors_per_track, 63);
  EXPECT_EQ(id.sector_num_per_rwm, 0x10);
  EXPECT_EQ(id.current_valid, 1);
  EXPECT_EQ(id.cycle_time_valid, 1);
  EXPECT_EQ(id.current_total_sectors, 0x95678u);
  // This flag and the value after it come from the same word 59, the flag from bit 8 and the count
  // from the low byte.
  EXPECT_EQ(id.multiple_sector_valid, 1);
  EXPECT_EQ(id.setting_sector_num_per_rwm, 0x10);
  EXPECT_EQ(id.user_addrable_sectors, 0x12ABCDu);
  EXPECT_EQ(id.multi_dma_support, 0x07);
  EXPECT_EQ(id.multi_dma_active, 0x04);
  EXPECT_EQ(id.pio_cycle_time_min, 120);
  EXPECT_EQ(id.major_ver, 0xF0);
  EXPECT_EQ(id.command_support, 0x000B);
  EXPECT_EQ(id.security_status, 0x21);
  EXPECT_EQ(raw[54], 'G');  // the raw page went to the caller's buffer (word 27, swapped)
  EXPECT_EQ(raw[55], 'G');

  // A failed IDENTIFY is returned and leaves no record behind.
  disk->fail(sim::Op::Ioctl, 1, EIO);
  // The direct call returns the transport's code unchanged, unlike the SMART state query and the
  // model lookup, which replace it.
  EXPECT_EQ(dc_ata_scsi_read_identify_info(kDev, &id, nullptr), DC_ATA_PT_ERR_FAILED);
  std::string out = capture_stdout([&] { rc_ = dc_ata_scsi_read_identify_info(nullptr, &id, nullptr); });
  EXPECT_EQ(rc_, DC_ATA_ERR_PARAM);
  EXPECT_NE(out.find("dc_ata_scsi_read_identify_info: param is NULL\n"), std::string::npos);
}

TEST_F(Disk, IdentityShow) {
  dc_ata_identify id;
  ASSERT_EQ(dc_ata_scsi_read_identify_info(kDev, &id, nullptr), 0u);
  std::string out = capture_stdout([&] { rc_ = dc_ata_printf_identify_info(&id); });
  EXPECT_EQ(rc_, 0u);
  EXPECT_NE(out.find("                    cylinders : 16383 = 0x3fff\n"), std::string::npos) << out;
  EXPECT_NE(out.find("                     model_no : GG5Z 8GB SIM\n"), std::string::npos);
  EXPECT_NE(out.find("     user_addrable_sectors : 16777216 = 0x1000000\n"), std::string::npos);
  EXPECT_NE(out.find("           pio_cycle_time_min : 120\n"), std::string::npos);
  EXPECT_NE(out.find("        command_support_smart : 1\n"), std::string::npos);
  EXPECT_NE(out.find("command_support_power_manange : 1\n"), std::string::npos);
  EXPECT_NE(out.find("     command_support_security : 0\n"), std::string::npos);
  // The last line is exactly 36 characters with its newline, so this also shows that nothing is
  // printed after it.
  EXPECT_EQ(out.substr(out.size() - 36), "              security_status : 0x0\n");
  // Only the flag is changed. The cycle times are still in the record, and the output has to drop
  // them because of the flag.
  id.cycle_time_valid = 0;
  out = capture_stdout([&] { dc_ata_printf_identify_info(&id); });
  EXPECT_EQ(out.find("pio_cycle_time_min"), std::string::npos);
  EXPECT_EQ(dc_ata_printf_identify_info(nullptr), DC_ATA_ERR_PARAM);
}

TEST_F(Disk, SmartSwitchAndState) {
  // Starts from a value the function never stores, so the 1 below must have been written by the
  // call.
  u8 on = 9;
  ASSERT_EQ(dc_ata_is_smart_enabled(kDev, &on), 0u);
  EXPECT_EQ(on, 1);
  ASSERT_EQ(dc_ata_enable_smart(kDev, 0), 0u);
  EXPECT_FALSE(disk->smart_enabled());
  // Command 0 was the IDENTIFY of the first state query, which makes the switch command 1. The
  // feature code 0xD9 is SMART disable.
  EXPECT_EQ(cmd(1).cdb[4], 0xD9);
  ASSERT_EQ(dc_ata_is_smart_enabled(kDev, &on), 0u);
  EXPECT_EQ(on, 0);
  ASSERT_EQ(dc_ata_enable_smart(kDev, 1), 0u);
  EXPECT_TRUE(disk->smart_enabled());
  // Makes word 87 fail its validity check, so the enabled bit in word 85 may no longer be believed
  // and the answer is an error, not 0 or 1.
  disk->command_set_words_valid(false);
  EXPECT_EQ(dc_ata_is_smart_enabled(kDev, &on), DC_ATA_ERR_NOT_SUPPORT);
  disk->fail(sim::Op::Ioctl, 1, EIO);
  EXPECT_EQ(dc_ata_is_smart_enabled(kDev, &on), DC_ATA_ERR_NOT_SUPPORT);
  EXPECT_EQ(dc_ata_is_smart_enabled(kDev, nullptr), DC_ATA_ERR_PARAM);
  EXPECT_EQ(dc_ata_enable_smart(nullptr, 1), DC_ATA_ERR_PARAM);
}

// ---------------------------------------------------------------------------
// Registry of drive models
// ---------------------------------------------------------------------------

TEST_F(Disk, BuiltInRegistry) {
  using bsp::disk::vender;
  const auto full = dc_ata_mcode_download_full_slice, slices = dc_ata_mcode_download_offset;
  const auto tdk = dc_vender_tdk_scsi_get_smart_info, sw = dc_vender_swissbit_scsi_get_smart_info,
             md = dc_vender_slicon_md65_get_smart_info;
  const auto st = dc_vender_tdk_scsi_get_smart_status;
  // The rows are in registration order, and the position matters: the tests compare lookups with
  // these indices, for example 2 for GBDriver GS1 and 7 for GG5Z.
  struct Row {
    const char *name;
    dc_ata_smart_parse_fn parser;
    dc_ata_smart_status_fn status;
    dc_ata_mcode_download_fn download;
  } rows[] = {
      {"SFSA", sw, nullptr, full},
      {"SHSLM", dc_vender_smart_scsi_get_smart_info, nullptr, full},
      {"GBDriver GS1", tdk, st, full},
      {"GBDriver SNS1", tdk, st, full},  // "GBDriver" reaches every model of the family
      {"GBDriver SDS1", tdk, st, full},
      {"GBDriver CAS1", tdk, st, full},
      {"GBDriver RS2", dc_vender_tdk_scsi_rs2_get_smart_info, st, full},
      {"GG5Z", sw, st, slices},
      {"MD651GE8JCE3S", md, st, full},
      {"MD619GE", md, nullptr, full},
      {"MD619HECKDF4SA", md, nullptr, full},
      {"MD651GE8LCE3S", md, nullptr, full},
      {"IG5Z", sw, nullptr, slices},
      {"SNS1", tdk, nullptr, full},
  };
  for (unsigned i = 0; i < 14; i++) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_STREQ(vender(i).name, rows[i].name);
    EXPECT_EQ(vender(i).parser, rows[i].parser);
    EXPECT_EQ(vender(i).status, rows[i].status);
    EXPECT_EQ(vender(i).download, rows[i].download);
    // The added "-X" shows that an entry matches by being the beginning of the model number, not
    // by being equal to it.
    EXPECT_EQ(bsp::disk::match_model((std::string(rows[i].name) + "-X").c_str()), i);
  }
  // An empty name marks a free slot, so this confirms that exactly the 14 rows are in use.
  EXPECT_EQ(vender(14).name[0], '\0');
  // Matching goes one way only. The model is shorter than the GBDriver entries, so none of their
  // names can begin it.
  EXPECT_EQ(bsp::disk::match_model("GBDriver"), DC_ATA_VENDER_NONE);
  // The firmware-keyed parsers are in their own list: 4 of 16 used.
  for (int i = 0; i < 12; i++)
    EXPECT_EQ(dc_ata_reg_smart_parse_func(reinterpret_cast<dc_ata_smart_parse_fn>(
                  reinterpret_cast<uintptr_t>(&rows[0]) + static_cast<uintptr_t>(i))), 0u);
  // The twelve different addresses above have used up the list; they serve only as distinct
  // pointers and are not called. One more new function is therefore refused.
  EXPECT_EQ(dc_ata_reg_smart_parse_func(dc_vender_smart_scsi_get_smart_info), DC_ATA_ERR_NOT_SUPPORT);
  // The same address as the first of the twelve. It is accepted although the list is full, so a
  // repeat is recognised before room is looked for.
  EXPECT_EQ(dc_ata_reg_smart_parse_func(reinterpret_cast<dc_ata_smart_parse_fn>(reinterpret_cast<uintptr_t>(&rows[0]))), 0u);
  EXPECT_EQ(dc_ata_reg_smart_parse_func(nullptr), DC_ATA_ERR_PARAM);
}

// Sends no command to the disk; the registration tests only look at which pointer an entry holds.
u32 fake_parser(const char *, dc_ata_smart_info *info) {
  info->chips_num = 7;
  return 0;
}
// Returns a value no other status check expects, so seeing it proves that this function was the
// one called.
u32 fake_status(const char *) { return 0x77; }

TEST_F(Disk, RegistrationRules) {
  using bsp::disk::match_model;
  using bsp::disk::vender;
  // A name that begins a longer entry's name is a model of its own; the
  // longer, more specific entry still wins for its own models.
  EXPECT_EQ(dc_ata_register_smart_parse_func("GBDriver", fake_parser), 0u);
  // New entries go to the first free slot, which is 14 after the built-in models.
  EXPECT_STREQ(vender(14).name, "GBDriver");
  EXPECT_EQ(match_model("GBDriver XS9"), 14);
  EXPECT_EQ(match_model("GBDriver GS1 64G"), 2);
  EXPECT_EQ(vender(2).parser, dc_vender_tdk_scsi_get_smart_info);
  // A longer name registered later is not hidden by the earlier, shorter one.
  EXPECT_EQ(dc_ata_register_smart_parse_func("SHSLM2", fake_parser), 0u);
  // Both SHSLM and SHSLM2 begin this model number and the longer name wins, so the order of
  // registration does not matter.
  EXPECT_EQ(match_model("SHSLM2 16G"), 15);
  EXPECT_EQ(match_model("SHSLM1 16G"), 1);
  // The same name again counts as done and changes nothing.
  EXPECT_EQ(dc_ata_register_smart_parse_func("SFSA", fake_parser), 0u);
  EXPECT_EQ(vender(0).parser, dc_vender_swissbit_scsi_get_smart_info);
  // The repeated name used no slot: 14 and 15 are taken by the two new names, and 16 is still
  // free.
  EXPECT_EQ(vender(16).name[0], '\0');

  // The two limits differ. A parser's name becomes the entry's name and may have at most 29
  // characters, while the name given for a status function is only searched for and may have 100.
  // Hence 100 characters fail for want of an entry and 101 as a bad parameter.
  const std::string n29(29, 'N'), n30(30, 'N'), n100(100, 'N'), n101(101, 'N');
  struct Case {
    const char *what;
    u32 rc;
    u32 want;
  } cases[] = {
      {"NULL name", dc_ata_register_smart_parse_func(nullptr, fake_parser), DC_ATA_ERR_PARAM},
      {"NULL parser", dc_ata_register_smart_parse_func("X", nullptr), DC_ATA_ERR_PARAM},
      {"empty name", dc_ata_register_smart_parse_func("", fake_parser), DC_ATA_ERR_PARAM},
      {"30 characters", dc_ata_register_smart_parse_func(n30.c_str(), fake_parser), DC_ATA_ERR_PARAM},
      {"101 characters", dc_ata_register_smart_parse_func(n101.c_str(), fake_parser), DC_ATA_ERR_PARAM},
      {"29 characters", dc_ata_register_smart_parse_func(n29.c_str(), fake_parser), 0},
      {"status: 101 characters", dc_ata_register_smart_status_func(n101.c_str(), fake_status), DC_ATA_ERR_PARAM},
      {"status: empty", dc_ata_register_smart_status_func("", fake_status), DC_ATA_ERR_PARAM},
      {"status: NULL fn", dc_ata_register_smart_status_func("SFSA", nullptr), DC_ATA_ERR_PARAM},
      {"status: no entry", dc_ata_register_smart_status_func(n100.c_str(), fake_status), DC_ATA_ERR_NOT_SUPPORT},
      {"download: no entry", dc_ata_register_mcode_download_func("ZZZ", dc_ata_mcode_download_offset),
       DC_ATA_ERR_NOT_SUPPORT},
      {"download: NULL name", dc_ata_register_mcode_download_func(nullptr, dc_ata_mcode_download_offset),
       DC_ATA_ERR_PARAM},
  };
  for (const Case &c : cases) EXPECT_EQ(c.rc, c.want) << c.what;
  // Of all the cases only the 29-character name was stored, so it holds the next slot.
  EXPECT_STREQ(vender(16).name, n29.c_str());

  // Status and download functions reach every entry that begins with the name.
  EXPECT_EQ(dc_ata_register_smart_status_func("MD619", fake_status), 0u);
  EXPECT_EQ(vender(9).status, fake_status);
  EXPECT_EQ(vender(10).status, fake_status);
  EXPECT_EQ(vender(8).status, dc_vender_tdk_scsi_get_smart_status);

  // The table holds 32 models.
  for (unsigned i = 17; i < DC_ATA_VENDER_MAX; i++)
    EXPECT_EQ(dc_ata_register_smart_parse_func(("FILL" + std::to_string(i)).c_str(), fake_parser), 0u);
  EXPECT_EQ(dc_ata_register_smart_parse_func("ONE MORE", fake_parser), DC_ATA_ERR_NOT_SUPPORT);
}

TEST_F(Disk, ModelLookup) {
  // Preset to 0, which is a real entry, so an index the call failed to write would not pass for
  // the right answer.
  u8 idx = 0;
  ASSERT_EQ(dc_ata_scsi_get_vender(kDev, &idx), 0u);
  EXPECT_EQ(idx, 7);
  disk->model("GBDriver");
  ASSERT_EQ(dc_ata_scsi_get_vender(kDev, &idx), 0u);
  // The drive answered but no entry name begins its model number: the call succeeds and only the
  // index tells.
  EXPECT_EQ(idx, DC_ATA_VENDER_NONE);
  disk->model("GBDriver GS1 32G");
  ASSERT_EQ(dc_ata_scsi_get_vender(kDev, &idx), 0u);
  EXPECT_EQ(idx, 2);
  // Set back to 0 to show that the failing call below writes the "none" value itself.
  idx = 0;
  disk->fail(sim::Op::Ioctl, 1, EIO);
  EXPECT_EQ(dc_ata_scsi_get_vender(kDev, &idx), DC_ATA_ERR_NOT_SUPPORT);
  EXPECT_EQ(idx, DC_ATA_VENDER_NONE);
  EXPECT_EQ(dc_ata_scsi_get_vender(nullptr, &idx), DC_ATA_ERR_PARAM);
  EXPECT_EQ(dc_ata_scsi_get_vender(kDev, nullptr), DC_ATA_ERR_PARAM);
}

// ---------------------------------------------------------------------------
// SMART information and the vendor parsers
// ---------------------------------------------------------------------------

TEST_F(Disk, SmartInfoFlow) {
  dc_ata_smart_info info;
  disk->model("UNKNOWN DISK");
  std::string out = capture_stdout([&] { rc_ = dc_ata_scsi_get_smart_info(kDev, &info); });
  EXPECT_EQ(rc_, DC_ATA_ERR_NOT_SUPPORT);
  EXPECT_NE(out.find("venderid is out of white list, terminate parsing\n"), std::string::npos) << out;

  // SMART off: switched on, then parsed.
  disk->model("GG5Z 8GB");
  // Changes the drive's state directly, without a command, so the next request finds SMART off and
  // has to turn it on.
  disk->smart_enabled(false);
  out = capture_stdout([&] { rc_ = dc_ata_scsi_get_smart_info(kDev, &info); });
  EXPECT_EQ(rc_, 0u);
  // The query itself worked, hence rc 0. The line is logged because the state it returned was off.
  EXPECT_NE(out.find("rc 0 isenable 0\n"), std::string::npos) << out;
  EXPECT_TRUE(disk->smart_enabled());
  EXPECT_STREQ(info.controler, "SWISSBIT");

  // The switch fails: logged, and the parser still runs (and here fails,
  // since SMART stays off).
  disk->smart_enabled(false);
  disk->fail(sim::Op::Ioctl, 3, EIO);  // after IDENTIFY for the lookup and for the state
  out = capture_stdout([&] { rc_ = dc_ata_scsi_get_smart_info(kDev, &info); });
  // The code comes from the parser's page read and not from the failed switch, which is only
  // logged.
  EXPECT_EQ(rc_, DC_ATA_PT_ERR_FAILED);
  EXPECT_NE(out.find("/dev/sda enable smart failed\n"), std::string::npos) << out;

  EXPECT_EQ(dc_ata_scsi_get_smart_info(nullptr, &info), DC_ATA_ERR_PARAM);
  EXPECT_EQ(dc_ata_scsi_get_smart_info(kDev, nullptr), DC_ATA_ERR_PARAM);
}

TEST_F(Disk, VendorParsers) {
  // One page serves several parsers. Many values equal their own offset, so a wrong result shows
  // which offset was read.
  Page p{};
  put(p, 62, 0x11111111, 4);
  put(p, 70, 0x22222222, 4);
  put(p, 78, 0x33333333, 4);
  put(p, 86, 0x44444444, 4);
  put(p, 94, 0x55555555, 4);
  // Writes E8 03 over the middle of the four 0x33 bytes, which only the parser reading a 16-bit
  // value at 79 sees as 1000.
  put16(p, 79, 1000);  // overlaps 78..81 on purpose: each parser reads its own offsets
  put16(p, 283, 25);
  put(p, 103, 0x0102030405ull, 5);
  put16(p, 127, 127);
  put16(p, 139, 139);
  put16(p, 151, 151);
  put16(p, 163, 163);
  put(p, 420, 420, 4);
  put(p, 424, 424, 4);
  put(p, 428, 428, 4);
  put(p, 492, 492, 4);
  put(p, 496, 496, 4);
  put(p, 500, 0x1122334455667788ull, 8);
  disk->smart_page(p);
  dc_ata_smart_info info{};

  disk->model("SHSLM 4G");
  ASSERT_EQ(dc_ata_scsi_get_smart_info(kDev, &info), 0u);
  EXPECT_STREQ(info.controler, "SMART");
  // Worked from the page: t is 1000 and the value at 283 is 25 percent, so u is 250 and 750 blocks
  // are expected as used.
  const u32 t = static_cast<u32>(p[79] | p[80] << 8), u = t * 25 / 100;
  EXPECT_EQ(info.used_logic_blocks, t - u);
  EXPECT_EQ(info.vender_value, u);
  EXPECT_EQ(info.erase_max_count, 151u);
  EXPECT_EQ(info.erase_total_count, 0x0102030405ull);
  EXPECT_EQ(info.chips_num, 1u);
  EXPECT_EQ(0, memcmp(info.raw, p.data(), 512));

  disk->model("MD619GE 8G");
  ASSERT_EQ(dc_ata_scsi_get_smart_info(kDev, &info), 0u);
  // The shared parser writes one fixed controller name, so an MD619GE drive is reported under
  // another model's name.
  EXPECT_STREQ(info.controler, "MD651GE8JCE3S");
  EXPECT_EQ(info.erase_total_count, 139u);
  // The same bytes gave a five-byte total of 0x0102030405 above. This parser takes just the first
  // two, 05 04, which read as 0x0405.
  EXPECT_EQ(info.vender_value, 0x0405u);
  EXPECT_EQ(info.erase_min_count, 163u);
  EXPECT_EQ(info.total_add_and_invalid_blocks, 127u);

  disk->model("SFSA008G");
  ASSERT_EQ(dc_ata_scsi_get_smart_info(kDev, &info), 0u);
  EXPECT_STREQ(info.controler, "SWISSBIT");
  EXPECT_EQ(info.erase_max_count, 0x44444444u);
  EXPECT_EQ(info.erase_min_count, 0x55555555u);
  EXPECT_EQ(info.total_add_and_invalid_blocks, 0x22222222u);
  EXPECT_EQ(info.vender_value, 0x11111111u);

  disk->model("GBDriver SDS1 8G");
  ASSERT_EQ(dc_ata_scsi_get_smart_info(kDev, &info), 0u);
  EXPECT_STREQ(info.controler, "TDK");
  EXPECT_EQ(info.erase_min_count, 492u);
  EXPECT_EQ(info.erase_max_count, 496u);
  // Uses all eight bytes, so a total cut to 32 bits would come out as 0x55667788.
  EXPECT_EQ(info.erase_total_count, 0x1122334455667788ull);
  EXPECT_EQ(info.total_logical_blocks, 424u);
  EXPECT_EQ(info.used_logic_blocks, 428u);
  EXPECT_EQ(0, memcmp(info.raw, p.data(), 512));  // IDENTIFY first, then SMART over it

  // RS2: per-chip figures; chips 0..2 in use, 512 blocks each.
  Page q{};
  // Blocks per chip, one value for all chips. The per-chip figures follow as two rows of 16-bit
  // numbers, invalid blocks from 386 and erased blocks from 418.
  put16(q, 450, 512);
  const uint16_t inv[3] = {10, 20, 30}, erased[3] = {100, 200, 0};
  for (int i = 0; i < 3; i++) {
    put16(q, 386 + 2 * i, inv[i]);
    put16(q, 418 + 2 * i, erased[i]);
  }
  // The counters lie end to end: minimum in 498 to 500, maximum in 501 to 503, the chip number at
  // 504 and a six-byte total from 505. Reading one byte too many would mix in the neighbour.
  put(q, 498, 0x000111, 3);
  put(q, 501, 0x000222, 3);
  q[504] = 2;
  put(q, 505, 0x0000AABBCCDDull, 6);
  disk->smart_page(q);
  disk->model("GBDriver RS2 16G");
  ASSERT_EQ(dc_ata_scsi_get_smart_info(kDev, &info), 0u);
  // Chip 2 has no erased blocks but does have invalid ones, and it still counts as in use.
  EXPECT_EQ(info.chips_num, 3u);
  EXPECT_EQ(info.total_logical_blocks, 3u * 512);
  EXPECT_EQ(info.total_add_and_invalid_blocks, 60u);
  // 3 chips of 512 blocks make 1536. Taking off 10 + 20 + 30 invalid and 100 + 200 erased blocks
  // leaves 1176.
  EXPECT_EQ(info.used_logic_blocks, 3u * 512 - 60 - 300);
  EXPECT_EQ(info.chips[1].sys_inv, 20u);
  EXPECT_EQ(info.chips[1].erased, 200u);
  EXPECT_EQ(info.chips[2].blocks, 512u);
  // A chip beyond the count stays at zero, although the blocks-per-chip figure is set.
  EXPECT_EQ(info.chips[3].blocks, 0u);
  EXPECT_EQ(info.erase_min_count, 0x111u);
  EXPECT_EQ(info.erase_max_count, 0x222u);
  EXPECT_EQ(info.erase_max_chip_no, 2u);
  EXPECT_EQ(info.erase_total_count, 0xAABBCCDDull);

  // The parsers refuse NULL, and a failing page read is returned.
  std::string out = capture_stdout([&] { rc_ = dc_vender_tdk_scsi_get_smart_info(nullptr, &info); });
  EXPECT_EQ(rc_, DC_ATA_ERR_PARAM);
  EXPECT_NE(out.find("dc_vender_tdk_scsi_get_smart_info: param is NULL\n"), std::string::npos);
  EXPECT_EQ(dc_vender_smart_scsi_get_smart_info(kDev, nullptr), DC_ATA_ERR_PARAM);
  disk->smart_enabled(false);  // SMART READ DATA aborts while SMART is off
  // The parsers are again called without the dispatcher, which would turn SMART back on and hide
  // the failure.
  EXPECT_EQ(dc_vender_smart_scsi_get_smart_info(kDev, &info), DC_ATA_PT_ERR_FAILED);
  EXPECT_EQ(dc_vender_swissbit_scsi_get_smart_info(kDev, &info), DC_ATA_PT_ERR_FAILED);
  EXPECT_EQ(dc_vender_slicon_md65_get_smart_info(kDev, &info), DC_ATA_PT_ERR_FAILED);
  EXPECT_EQ(dc_vender_tdk_scsi_rs2_get_smart_info(kDev, &info), DC_ATA_PT_ERR_FAILED);
}

TEST_F(Disk, SmartInfoShow) {
  dc_ata_smart_info info{};
  strcpy(info.controler, "TDK");
  info.chips_num = 2;
  info.chips[1] = {5, 6, 512};
  // 2 to the power 40 does not fit in 32 bits, so the text below is right only if the full 64-bit
  // value is printed.
  info.erase_total_count = 1ull << 40;
  std::string out = capture_stdout([&] { rc_ = dc_ata_printf_smart_info(&info); });
  EXPECT_EQ(rc_, 0u);
  EXPECT_NE(out.find("                   controler : TDK\n"), std::string::npos);
  EXPECT_NE(out.find("           erase_total_count : 1099511627776\n"), std::string::npos);
  EXPECT_NE(out.find("chips_num : 2\n---------------------------\nchip: 0  sys.inv:     0   erased:     0     blocks:     0\n"
                     "chip: 1  sys.inv:     5   erased:     6     blocks:   512\n"),
            std::string::npos)
      << out;
  // One entry in the output would already be out of bounds with this count, so printing must stop
  // at the header.
  info.chips_num = 17;
  out = capture_stdout([&] { rc_ = dc_ata_printf_smart_info(&info); });
  EXPECT_EQ(rc_, 1u);
  // The 43 characters are the count line, 15 with its newline, and the rule of 27 dashes with its
  // own. Ending there shows that no chip line followed.
  EXPECT_EQ(out.substr(out.size() - 43), "chips_num : 17\n---------------------------\n");
  EXPECT_EQ(dc_ata_printf_smart_info(nullptr), DC_ATA_ERR_PARAM);
}

TEST_F(Disk, SmartStatusDispatch) {
  disk->model("UNKNOWN");
  std::string out = capture_stdout([&] { rc_ = dc_ata_scsi_get_smart_status(kDev); });
  EXPECT_EQ(rc_, DC_ATA_ERR_NOT_SUPPORT);
  // The rc 0 in this line means the lookup worked but matched nothing. A failed IDENTIFY logs a
  // nonzero code in the same place, as checked further down.
  EXPECT_NE(out.find("rc 0 dc_ata_scsi_get_vender fail\n"), std::string::npos);
  disk->model("SFSA 8G");  // no status function
  out = capture_stdout([&] { rc_ = dc_ata_scsi_get_smart_status(kDev); });
  EXPECT_EQ(rc_, DC_ATA_ERR_NOT_SUPPORT);
  EXPECT_NE(out.find("DC_ERR_NOT_SUPPORT \n"), std::string::npos);
  disk->fail(sim::Op::Ioctl, 1, EIO);
  out = capture_stdout([&] { rc_ = dc_ata_scsi_get_smart_status(kDev); });
  EXPECT_EQ(rc_, DC_ATA_ERR_NOT_SUPPORT);
  // 1048580 is DC_ATA_ERR_NOT_SUPPORT in decimal: the lookup has already replaced the I/O error
  // with it.
  EXPECT_NE(out.find("rc 1048580 dc_ata_scsi_get_vender fail\n"), std::string::npos);
  // SFSA had no status function until now, so registering one is enough to make the same drive
  // answer. Its 0x77 comes back unchanged.
  ASSERT_EQ(dc_ata_register_smart_status_func("SFSA", fake_status), 0u);
  EXPECT_EQ(dc_ata_scsi_get_smart_status(kDev), 0x77u);
}

// ---------------------------------------------------------------------------
// Microcode download
// ---------------------------------------------------------------------------

std::vector<u8> image(size_t n) {
  std::vector<u8> v(n);
  // Neighbouring bytes differ by 7, starting 1, 8, 15, so data that slipped by a byte does not
  // compare equal.
  for (size_t i = 0; i < n; i++) v[i] = static_cast<u8>(i * 7 + 1);
  return v;
}

TEST_F(Disk, WholeImagePaddedToBlocks) {
  auto img = image(700);
  std::string out = capture_stdout([&] { rc_ = dc_ata_mcode_download_full_slice(kDev, img.data(), 700); });
  EXPECT_EQ(rc_, 0u);
  EXPECT_NE(out.find("download success, register : er=00 sc=02 sn=00 cl=00 ch=00 dh=00 st=50]\n"), std::string::npos)
      << out;
  auto c = disk->commands();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].cdb[4], 0x07);
  // 700 bytes need two blocks, so 1024 bytes are sent and the last 324 are filled with 0xFF.
  EXPECT_EQ(c[0].cdb[6], 2);
  EXPECT_EQ(c[0].cdb[8], 0);
  EXPECT_EQ(c[0].cdb[14], 0x92);
  EXPECT_GE(c[0].timeout_ms, 60000u);
  ASSERT_EQ(c[0].data_out.size(), 1024u);
  EXPECT_TRUE(std::equal(img.begin(), img.end(), c[0].data_out.begin()));
  EXPECT_TRUE(std::all_of(c[0].data_out.begin() + 700, c[0].data_out.end(), [](u8 b) { return b == 0xFF; }));

  // 600 blocks: count 600 & 0xFF, LBA low 600 >> 8.
  auto big = image(600 * 512);
  ASSERT_EQ(dc_ata_mcode_download_full_slice(kDev, big.data(), static_cast<u32>(big.size())), 0u);
  // 600 is 0x258, so the count register holds 0x58 and LBA low holds 0x02.
  EXPECT_EQ(cmd(1).cdb[6], 600 & 0xFF);
  EXPECT_EQ(cmd(1).cdb[8], 600 >> 8);
}

TEST_F(Disk, ImageInSlices) {
  auto img = image(40000);
  ASSERT_EQ(dc_ata_mcode_download_offset(kDev, img.data(), 40000), 0u);
  auto c = disk->commands();
  ASSERT_EQ(c.size(), 3u);
  // Slices are 16384 bytes, or 32 blocks. Two of them cover 32768 bytes, and the remaining 7232
  // are padded to 15 blocks, 7680 bytes. LBA mid carries the offset in blocks: 0, 32, 64.
  const u32 lens[3] = {16384, 16384, 7680}, mids[3] = {0, 32, 64};
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    // A different subcommand from the 0x07 of the whole-image download: this one tells the drive
    // that each transfer has an offset.
    EXPECT_EQ(c[i].cdb[4], 0x03);
    EXPECT_EQ(c[i].cdb[6], lens[i] / 512);
    EXPECT_EQ(c[i].cdb[8], 0);
    EXPECT_EQ(c[i].cdb[10], mids[i]);
    EXPECT_EQ(c[i].cdb[12], 0);
    EXPECT_EQ(c[i].dxfer_len, lens[i]);
    EXPECT_GE(c[i].timeout_ms, 60000u);
  }
  auto got = disk->downloaded();
  // 79 blocks of 512, the 40000 bytes rounded up. Only the image itself is compared; the rest is
  // padding.
  ASSERT_EQ(got.size(), 40448u);
  EXPECT_TRUE(std::equal(img.begin(), img.end(), got.begin()));

  // The second slice is refused: the download stops there.
  SgDisk::Spoil refuse;
  // Lets the first slice through and spoils the answer to the second.
  refuse.skip = 1;
  refuse.ata_status = 0x51;
  refuse.ata_error = 0x04;
  disk->spoil(refuse);
  std::string out = capture_stdout([&] { rc_ = dc_ata_mcode_download_offset(kDev, img.data(), 40000); });
  EXPECT_EQ(rc_, DC_ATA_PT_ERR_FAILED);
  EXPECT_NE(out.find("download error, register status=51 error=04\n"), std::string::npos) << out;
  // Three commands from the first download and two from this one. The third slice must not follow
  // a refused one.
  EXPECT_EQ(disk->commands().size(), 5u);
}

TEST_F(Disk, AbortedDownloadIsAFailure) {
  disk->abort_download(true);
  auto img = image(1024);
  std::string out = capture_stdout([&] { rc_ = dc_ata_mcode_download_full_slice(kDev, img.data(), 1024); });
  EXPECT_EQ(rc_, DC_ATA_PT_ERR_FAILED);
  EXPECT_NE(out.find("download error, register status=51 error=04\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("download success"), std::string::npos);
  // Repeats the abort with the other sense layout and through the model lookup, which picks the
  // sliced download for the default model. The verdict must be the same.
  disk->sense_format(SgDisk::SenseFormat::Fixed);
  EXPECT_EQ(dc_ata_mcode_download_buf(kDev, img.data(), 1024), DC_ATA_PT_ERR_FAILED);
}

TEST_F(Disk, ImageSizeLimits) {
  // More blocks than the 16-bit block count can say: refused, nothing sent.
  std::vector<u8> big(DC_ATA_MCODE_MAX_BLOCKS * 512u + 1);
  // The single extra byte needs a block of its own, which takes the count one past the limit.
  EXPECT_EQ(dc_ata_mcode_download_full_slice(kDev, big.data(), static_cast<u32>(big.size())), DC_ATA_ERR_PARAM);
  EXPECT_EQ(dc_ata_mcode_download_offset(kDev, big.data(), static_cast<u32>(big.size())), DC_ATA_ERR_PARAM);
  EXPECT_EQ(dc_ata_mcode_download_full_slice(kDev, big.data(), 0), DC_ATA_ERR_PARAM);
  EXPECT_EQ(dc_ata_mcode_download_full_slice(nullptr, big.data(), 1), DC_ATA_ERR_PARAM);
  EXPECT_EQ(dc_ata_mcode_download_offset(kDev, nullptr, 1), DC_ATA_ERR_PARAM);
  EXPECT_TRUE(disk->commands().empty());
  // The largest image is sent whole: 0xFFFF blocks.
  ASSERT_EQ(dc_ata_mcode_download_full_slice(kDev, big.data(), DC_ATA_MCODE_MAX_BLOCKS * 512u), 0u);
  // 0xFFFF fills both halves of the count, the low byte in the count register and the high byte in
  // LBA low.
  EXPECT_EQ(cmd(0).cdb[6], 0xFF);
  EXPECT_EQ(cmd(0).cdb[8], 0xFF);
}

TEST_F(Disk, DownloadThroughTheModel) {
  auto img = image(20000);
  disk->model("GG5Z 8G");  // slices
  ASSERT_EQ(dc_ata_mcode_download_buf(kDev, img.data(), 20000), 0u);
  // One IDENTIFY for the model, then 20000 bytes as two slices of 16384 and 3616 before padding.
  EXPECT_EQ(disk->commands().size(), 1u + 2u);
  disk->model("GBDriver CAS1 8G");  // whole
  ASSERT_EQ(dc_ata_mcode_download_buf(kDev, img.data(), 20000), 0u);
  // Three commands were there already; this call adds one IDENTIFY and a single download of the
  // whole image.
  EXPECT_EQ(disk->commands().size(), 3u + 2u);
  EXPECT_EQ(disk->commands().back().cdb[4], 0x07);

  disk->model("UNKNOWN");
  std::string out = capture_stdout([&] { rc_ = dc_ata_mcode_download_buf(kDev, img.data(), 20000); });
  EXPECT_EQ(rc_, DC_ATA_ERR_NOT_SUPPORT);
  EXPECT_NE(out.find("rc 0 dc_ata_scsi_get_vender fail\n"), std::string::npos);
  // Registering a parser creates the entry without a download function. The model is then
  // recognised, but the download is refused with a different log line from that of an unknown
  // model.
  ASSERT_EQ(dc_ata_register_smart_parse_func("NODL", fake_parser), 0u);
  disk->model("NODL 1");
  out = capture_stdout([&] { rc_ = dc_ata_mcode_download_buf(kDev, img.data(), 20000); });
  EXPECT_EQ(rc_, DC_ATA_ERR_NOT_SUPPORT);
  EXPECT_NE(out.find("DC_ERR_NOT_SUPPORT \n"), std::string::npos);
  EXPECT_EQ(dc_ata_mcode_download_buf(kDev, img.data(), 0), DC_ATA_ERR_PARAM);
  EXPECT_EQ(dc_ata_mcode_download_buf(kDev, nullptr, 1), DC_ATA_ERR_PARAM);
}

// A file node whose reads stop short of the size it reports.
class ShortFile : public sim::Node {
 public:
  bool handles_io() const override { return true; }
  // Claims 1000 bytes to a caller that finds the size by seeking to the end.
  off_t lseek(int, off_t off, int whence) override { return whence == SEEK_END ? 1000 : off; }
  ssize_t read(int, void *buf, size_t len) override {
    size_t n = len < 100 ? len : 100;
    // Hands out at most 100 bytes a call and 300 in all, then reports end of file. A reader has to
    // carry on after partial reads and still notice that 700 bytes never came.
    if (given_ >= 300) return 0;
    memset(buf, 0xAB, n);
    given_ += n;
    return static_cast<ssize_t>(n);
  }

 private:
  size_t given_ = 0;
};

TEST_F(Disk, DownloadFromFile) {
  auto img = image(700);
  // The same 700-byte image as in the padding test, so the drive should again receive 1024 bytes
  // ending in 0xFF.
  board.file("/tmp/fw.bin", std::string(img.begin(), img.end()));
  ASSERT_EQ(dc_ata_mcode_download(kDev, "/tmp/fw.bin"), 0u);
  auto got = disk->downloaded();
  ASSERT_EQ(got.size(), 1024u);
  EXPECT_TRUE(std::equal(img.begin(), img.end(), got.begin()));
  EXPECT_EQ(got[1023], 0xFF);

  board.file("/tmp/empty.bin", "");
  board.add_node("/tmp/short.bin", std::make_shared<ShortFile>());
  const std::string long_path = "/tmp/" + std::string(4092, 'f');
  // Holds only the arguments; unlike the earlier tables, the calls are made in the loop. A file
  // that cannot be opened counts as a bad parameter, while one that opens but gives no data or too
  // little is a read error.
  struct Case {
    const char *what;
    const char *dev;
    const char *file;
    u32 want;
  } cases[] = {
      {"NULL dev", nullptr, "/tmp/fw.bin", DC_ATA_ERR_PARAM},
      {"NULL file", kDev, nullptr, DC_ATA_ERR_PARAM},
      {"no such file", kDev, "/tmp/none.bin", DC_ATA_ERR_PARAM},
      {"path too long", kDev, long_path.c_str(), DC_ATA_ERR_PARAM},
      {"empty file", kDev, "/tmp/empty.bin", DC_ATA_ERR_READ},
      {"short read", kDev, "/tmp/short.bin", DC_ATA_ERR_READ},
  };
  for (const Case &c : cases) EXPECT_EQ(dc_ata_mcode_download(c.dev, c.file), c.want) << c.what;
  // The one command is the first download. There is no IDENTIFY beside it, so downloading from a
  // file sends the whole image without looking up the model.
  EXPECT_EQ(disk->commands().size(), 1u);  // nothing more reached the drive

  disk->abort_download(true);
  std::string out = capture_stdout([&] { rc_ = dc_ata_mcode_download(kDev, "/tmp/fw.bin"); });
  // With a readable file the drive's refusal is what comes back, not a file error.
  EXPECT_EQ(rc_, DC_ATA_PT_ERR_FAILED);
  EXPECT_NE(out.find("download error, register status=51 error=04\n"), std::string::npos);
}

}  // namespace
