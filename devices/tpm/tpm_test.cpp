// TPM byte access against the simulated TPM driver: the request records,
// the byte read back, ten attempts before a failure is reported, NULL and a
// missing node.
#include <bsp/tpm.h>

#include <string>

#include <gtest/gtest.h>

#include "sim/board.h"
#include "sim/capture.h"
#include "sim/drivers/tpm_char.h"

namespace {

using sim::capture_stdout;
using sim::TpmChar;

class Tpm : public ::testing::Test {
 protected:
  void SetUp() override { tpm = sim::install_tpm_char(board); }
  sim::Board board;
  std::shared_ptr<TpmChar> tpm;
};

TEST_F(Tpm, ReadAndWriteRecords) {
  tpm->set(0xF00, 0xA5);
  u8 v = 0;
  EXPECT_EQ(dc_tpm_read_byte(0xF00, &v), 0u);
  EXPECT_EQ(v, 0xA5);
  EXPECT_EQ(dc_tpm_write_byte(0x18, 0x3C), 0u);
  EXPECT_EQ(tpm->get(0x18), 0x3C);
  auto reqs = tpm->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].req, 0xFF010000u);
  EXPECT_EQ(reqs[0].word0, 0x3000u);
  EXPECT_EQ(reqs[0].addr, 0xF00u);
  EXPECT_EQ(reqs[1].req, 0xFF010001u);
  EXPECT_EQ(reqs[1].word0, 0x3Cu);
  EXPECT_EQ(reqs[1].addr, 0x18u);
  EXPECT_EQ(tpm->calls(sim::Op::Open), 2u) << "opened for each call";
}

TEST_F(Tpm, TriesTenTimesBeforeReportingAFailure) {
  struct Case {
    unsigned busy;
    u32 want;
    size_t attempts;
  };
  for (const Case c : {Case{9, 0u, 10}, Case{10, DC_TPM_ERR_IO, 10}}) {
    for (bool read : {true, false}) {
      SCOPED_TRACE(std::to_string(c.busy) + (read ? " read" : " write"));
      size_t before = tpm->requests().size();
      tpm->busy(c.busy, -16);
      u8 v = 0x11;
      u32 rc = 0;
      std::string out = capture_stdout([&] { rc = read ? dc_tpm_read_byte(4, &v) : dc_tpm_write_byte(4, 0x22); });
      EXPECT_EQ(rc, c.want);
      EXPECT_EQ(tpm->requests().size() - before, c.attempts);
      if (c.want != 0) {
        EXPECT_EQ(out, read ? "ioctl read err(0xfffffff0)\r\n" : "ioctl write err(0xfffffff0)\r\n");
        if (read) {
          EXPECT_EQ(v, 0x11) << "nothing stored on failure";
        }
      } else {
        EXPECT_EQ(out, "");
      }
    }
  }
}

TEST_F(Tpm, NullPointerAndMissingNode) {
  std::string out = capture_stdout([] { EXPECT_EQ(dc_tpm_read_byte(0, nullptr), DC_TPM_ERR); });
  EXPECT_EQ(out, "val ptr null.\r\n");
  EXPECT_TRUE(tpm->requests().empty());
  board.remove_node("/dev/tpm_char0");
  u8 v;
  out = capture_stdout([&] {
    EXPECT_EQ(dc_tpm_read_byte(0, &v), DC_TPM_ERR);
    EXPECT_EQ(dc_tpm_write_byte(0, 1), DC_TPM_ERR);
  });
  EXPECT_EQ(out, "open dev err(0x2)\r\nopen dev err(0x2)\r\n");
}

}  // namespace
