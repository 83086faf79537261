// The ISSU, IOF and timing-ring channels against recording fakes of their
// drivers: every member's request, record bytes (padding included), what
// reaches the caller, bad arguments and failures.
#include <errno.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bsp/issu.h"
#include "bsp/log.h"
#include "sim/board.h"
#include "sim/capture.h"
#include "sim/drivers/record_node.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Bytes = std::vector<u8>;
using sim::w32;
using sim::w64;
using sim::cat;
using sim::RecordNode;

// Records carry caller pointers as 64-bit words, so the expected bytes are built from the same
// conversion.
u64 addr(const void *p) { return reinterpret_cast<u64>(p); }

// The board is declared before the three nodes because members are initialised in order and each
// node is installed on it. Every test gets a new board, so requests recorded by one test do not
// count in the next.
class Channels : public ::testing::Test {
 protected:
  // The tests match log text on captured stdout, so the level is set before any of them makes a
  // call. The first log call also happens here, outside any capture.
  void SetUp() override {
    __bsp_log(9, "warm up\n");
    dc_log_set_level(3);
  }
  sim::Board board;
  std::shared_ptr<RecordNode> issu = sim::install_record_node(board, "/dev/issu_cbb");
  std::shared_ptr<RecordNode> iof = sim::install_record_node(board, "/dev/iof_cbb");
  std::shared_ptr<RecordNode> tring = sim::install_record_node(board, "/dev/tovi_tring0");
};

// ---- ISSU -----------------------------------------------------------------

struct IssuCase {
  const char *name;
  u32 cmd;
  std::function<u32()> call;
  // All 16 bytes of the record: the argument, the state or zero, then two zero words.
  Bytes sent;
  Bytes answer;
  // Byte offset where the fake places the answer. It has to agree with result_at in the request
  // table: at 8, for example, run() reads word 8 / 4 = 2.
  u32 at;
  u32 result;
  std::string line;
};

// Each row makes one successful and one failing call. For the reference count the fake puts 5 at
// byte 8, and both the return value and the log line must show it. Setting the state has no
// answer: the call returns 0, while its line prints the state that was passed in. Arguments 7 and
// 1023 are the largest that the limits 8 and 1024 admit.
TEST_F(Channels, IssuMembersSendTheirWordsAndReturnTheValue) {
  const IssuCase cases[] = {
      {"refcnt", 0x19400000, [] { return nb_issu_refcnt_get(7); }, w32({7, 0, 0, 0}), w32({5}), 8, 5,
       "module(7) refcnt is 5"},
      {"state set", 0x19400001, [] { return nb_issu_state_set(3, 1); }, w32({3, 1, 0, 0}), {}, 0, 0,
       "set module(3) state 1"},
      {"state get", 0x19400002, [] { return nb_issu_state_get(2); }, w32({2, 0, 0, 0}), w32({1}), 4, 1,
       "module(2) state is 1"},
      {"ins", 0x19400003, [] { return nb_issu_cmd_ins_get(1023); }, w32({1023, 0, 0, 0}), w32({77}), 4, 77,
       "cmd(1023) ins cnt is 77"},
      {"des", 0x19400004, [] { return nb_issu_cmd_des_get(0); }, w32({0, 0, 0, 0}), w32({66}), 8, 66,
       "cmd(0) des cnt is 66"},
  };
  for (const IssuCase &c : cases) {
    SCOPED_TRACE(c.name);
    issu->reply(c.cmd, RecordNode::ok(16, c.answer, c.at));
    // Requests of the previous row are dropped, so the count of one below belongs to this call
    // alone.
    issu->clear();
    // No row returns this value. Starting from 0 would let the state set row pass even if the
    // result were never assigned.
    u32 r = 0xDEAD;
    // Every line of the family is at level 1, so the console shows successes too.
    std::string out = sim::capture_stdout([&] { r = c.call(); });
    EXPECT_EQ(c.result, r);
    ASSERT_EQ(1u, issu->requests().size());
    EXPECT_EQ(c.cmd, issu->requests()[0].req);
    EXPECT_EQ(c.sent, issu->requests()[0].sent);
    EXPECT_THAT(out, HasSubstr(c.line));
    // A negative result travels up unchanged apart from the cast, so -22 reaches the caller as
    // 0xffffffea. It is logged twice on the way: nb_issu_dev_ctl prints it as a signed decimal
    // with the request, then run() prints it in hex.
    issu->fail_next(c.cmd, -22, EINVAL);
    out = sim::capture_stdout([&] { r = c.call(); });
    EXPECT_EQ(static_cast<u32>(-22), r);
    // The request is formatted with the same lower-case %x as the log line, giving for example
    // "CMD 19400000 nb_issu_dev_ctl failed: -22".
    EXPECT_THAT(out, HasSubstr("CMD " + [&] {
                  char b[16];
                  snprintf(b, sizeof b, "%x", c.cmd);
                  return std::string(b);
                }() + " nb_issu_dev_ctl failed: -22"));
    EXPECT_THAT(out, HasSubstr("ioctl err ret (0xffffffea)"));
  }
}

// The first call has a valid module but state 2, which nb_issu_state_set refuses itself. The
// others pass an argument equal to its limit, 8 or 1024, which run() refuses because the argument
// must be below it. Both checks come before the node is used, hence the empty request list.
TEST_F(Channels, IssuBadArgumentsMakeNoRequest) {
  const std::function<u32()> bad[] = {[] { return nb_issu_state_set(7, 2); }, [] { return nb_issu_state_get(8); },
                                      [] { return nb_issu_refcnt_get(8); }, [] { return nb_issu_state_set(8, 0); },
                                      [] { return nb_issu_cmd_ins_get(1024); }, [] { return nb_issu_cmd_des_get(1024); }};
  for (const auto &f : bad) EXPECT_EQ(0x19400001u, f());
  EXPECT_TRUE(issu->requests().empty());
}

// This is a plain TEST because the fixture would install the nodes, and here they must be absent
// at first. A failed open stores no descriptor, so the call made after the node appears opens it,
// and the call after that reuses the descriptor.
TEST(IssuNoNode, OpenFailureIsRetriedByTheNextRequest) {
  __bsp_log(9, "warm up\n");
  sim::Board board;
  std::string out = sim::capture_stdout([] { EXPECT_EQ(0x1940000Du, nb_issu_state_get(0)); });
  // The 2 is errno from the failed open, ENOENT, as the board has no such node yet.
  EXPECT_THAT(out, HasSubstr("/dev/issu_cbb open failed 2"));
  auto issu = sim::install_record_node(board, "/dev/issu_cbb");
  issu->reply(0x19400002, RecordNode::ok(16, w32({1}), 4));
  EXPECT_EQ(1u, nb_issu_state_get(0));
  EXPECT_EQ(1u, nb_issu_state_get(0));
  EXPECT_EQ(1u, issu->calls(sim::Op::Open)) << "kept open";
  // This board never gets an IOF node. The MDIO read can report that as code 13, but the frequency
  // call returns its value directly and has only 0 to signal a failure.
  u32 x;
  out = sim::capture_stdout([&] {
    EXPECT_EQ(13u, nb_iof_cpu_mdio_read(0, 0, 0, &x));
    EXPECT_EQ(0u, nb_iof_timer_get_freq());
  });
  EXPECT_THAT(out, HasSubstr("/dev/iof_cbb open failed"));
}

// ---- IOF ------------------------------------------------------------------

struct IofCase {
  const char *name;
  u32 cmd;
  std::function<u32()> call;
  // A callable that builds the whole expected record. Its size also becomes the record size given
  // to the fake.
  std::function<Bytes()> sent;  // every byte, padding included (zero)
  Bytes answer = {};
  u32 at = 0;
  // Optional look at the output variables after the successful call; rows without outputs leave it
  // empty and it is skipped.
  std::function<void()> check = {};
  // Text that the failing call must log.
  std::string fail = "";
};

// These have static storage so that the table's lambdas can use them without captures, and so that
// the address put in the expected record is the one passed to the call.
u8 g_buf[8], g_rbuf[8];
u32 g_level, g_value, g_low, g_high;

// The table is built once, on the first call. Its expected bytes spell out the record layouts. In
// the I2C read, three words are followed by a zero word so that the 64-bit address starts at byte
// 16. The SPI records have two address slots: a read leaves the first zero and a write leaves the
// second zero, and a zero word after the length fills the record to 32 bytes.
const std::vector<IofCase> &iof_cases() {
  static const std::vector<IofCase> c = {
      {"i2c read", 0xF0000001, [] { return nb_iof_i2c_read(1, 0x50, 0x10, g_buf, 8); },
       [] { return cat({w32({1, 0x50, 0x10, 0}), w64(addr(g_buf)), w64(8)}); }, {}, 0, {}, "BSP_SAL_I2C_READ(1,16) fail!"},
      {"i2c write", 0xF0000002, [] { return nb_iof_i2c_write(2, 0x51, 0x20, g_buf, 4); },
       [] { return cat({w32({2, 0x51, 0x20, 0}), w64(addr(g_buf)), w64(4)}); }, {}, 0, {},
       "BSP_SAL_I2C_WRITE(2, 32) fail!"},
      {"i2c write-read", 0xF0000003, [] { return nb_iof_i2c_write_read(3, 0x52, 2, g_buf, 4, g_rbuf); },
       [] { return cat({w32({3, 0x52}), w64(2), w64(addr(g_buf)), w64(4), w64(addr(g_rbuf))}); }, {}, 0, {},
       "BSP_SAL_I2C_WRITE_READ fail!"},
      {"gpio func", 0xF0000004, [] { return nb_iof_gpio_func_set(4, 5, 6); }, [] { return w32({4, 5, 0, 6}); }, {}, 0, {},
       "BSP_SAL_GPIO_FUNC_SET fail!"},
      {"gpio level set", 0xF0000005, [] { return nb_iof_gpio_level_set(7, 1); }, [] { return w32({7, 0, 1}); }, {}, 0, {},
       "BSP_SAL_GPIO_LEVEL_SET fail!"},
      {"gpio level get", 0xF0000006, [] { return nb_iof_gpio_level_get(8, &g_level); }, [] { return w32({8, 0, 0, 0}); },
       w32({1}), 8, [] { EXPECT_EQ(1u, g_level); }, "BSP_SAL_GPIO_LEVEL_GET fail!"},
      {"spi read", 0xF0000008, [] { return nb_iof_spi_read(1, 2, g_buf, 8); },
       [] { return cat({w32({1, 2}), w64(0), w64(addr(g_buf)), w32({8, 0})}); }, {}, 0, {}, "BSP_SAL_SPI_READ fail!"},
      {"spi write", 0xF0000009, [] { return nb_iof_spi_write(3, 4, g_buf, 2); },
       [] { return cat({w32({3, 4}), w64(addr(g_buf)), w64(0), w32({2, 0})}); }, {}, 0, {}, "BSP_SAL_SPI_WRITE fail!"},
      {"mdio read", 0xF000000B, [] { return nb_iof_cpu_mdio_read(1, 2, 3, &g_value); }, [] { return w32({1, 2, 3, 0}); },
       w32({0x1234}), 12, [] { EXPECT_EQ(0x1234u, g_value); }, "BSP_SAL_MDIO_READ fail!"},
      {"mdio write", 0xF000000C, [] { return nb_iof_cpu_mdio_write(1, 2, 3, 0x55); }, [] { return w32({1, 2, 3, 0x55}); },
       {}, 0, {}, "BSP_SAL_MDIO_WRITE fail!"},
      {"timer base", 0xF0000010, [] { return nb_iof_timer_get_base_64bit(&g_low, &g_high); }, [] { return w32({0, 0, 0}); },
       w32({0x89ABCDEF, 0x1234}), 0,
       [] {
         // The low word is at byte 0 of the answer and the high word at byte 4, so different
         // values in each reveal a swap.
         EXPECT_EQ(0x89ABCDEFu, g_low);
         EXPECT_EQ(0x1234u, g_high);
       },
       "BSP_SAL_TIMER_GET_BASE64 fail!"},
  };
  return c;
}

TEST_F(Channels, IofOperationsSendWholeZeroedRecords) {
  for (const IofCase &c : iof_cases()) {
    SCOPED_TRACE(c.name);
    Bytes want = c.sent();
    // The fake is armed with the full record size, so a 12-byte request such as the GPIO level set
    // and a 40-byte one such as the I2C write-read are each answered at their own length.
    iof->reply(c.cmd, RecordNode::ok(static_cast<u32>(want.size()), c.answer, c.at));
    iof->clear();
    EXPECT_EQ(0u, c.call());
    ASSERT_EQ(1u, iof->requests().size());
    EXPECT_EQ(c.cmd, iof->requests()[0].req);
    EXPECT_EQ(want, iof->requests()[0].sent) << "padding bytes must be zero, not stack contents";
    // This must run before the failing call below, because a failed level read overwrites g_level
    // with 0.
    if (c.check) c.check();
    // The driver's -5 is returned as it is, cast to u32, and each operation logs its own failure
    // text.
    iof->fail_next(c.cmd, -5, EIO);
    u32 r = 0;
    std::string out = sim::capture_stdout([&] { r = c.call(); });
    EXPECT_EQ(static_cast<u32>(-5), r);
    EXPECT_THAT(out, HasSubstr(c.fail));
  }
}

// The two getters differ on failure: the level read stores its record word whatever the result,
// while the MDIO read stores only on success. Both variables start at 9, so an untouched one can
// be told from a cleared one.
TEST_F(Channels, IofCopiesTheLevelEvenAfterAFailureButNotTheMdioValue) {
  iof->reply(0xF0000006, RecordNode::ok(16, w32({1}), 8));
  // The failure takes precedence over the answer armed just above, so the caller sees the zero
  // word and not 1.
  iof->fail_next(0xF0000006, -1, EIO);
  g_level = 9;
  sim::capture_stdout([] { nb_iof_gpio_level_get(1, &g_level); });
  EXPECT_EQ(0u, g_level) << "the cleared level word reaches the caller";
  iof->fail_next(0xF000000B, -1, EIO);
  g_value = 9;
  sim::capture_stdout([] { nb_iof_cpu_mdio_read(1, 2, 3, &g_value); });
  EXPECT_EQ(9u, g_value);
  // The frequency comes back at byte 8 of a 12-byte record and is itself the return value.
  iof->reply(0xF0000011, RecordNode::ok(12, w32({100000000}), 8));
  EXPECT_EQ(100000000u, nb_iof_timer_get_freq());
  iof->fail_next(0xF0000011, -1, EIO);
  std::string out = sim::capture_stdout([] { EXPECT_EQ(0u, nb_iof_timer_get_freq()); });
  EXPECT_THAT(out, HasSubstr("BSP_SAL_TIMER_GET_FREQ fail!"));
}

// Each row breaks the pointer or length rules of one function; the I2C read and write lines also
// print the length they were given. The write-read row breaks several at once, with both lengths
// zero and the second buffer null. The empty request list at the end shows that the checks come
// before any driver call.
TEST_F(Channels, IofArgumentChecksReturnOne) {
  const struct {
    const char *name;
    std::function<u32()> call;
    const char *msg;
  } bad[] = {
      {"i2c read null", [] { return nb_iof_i2c_read(1, 2, 3, nullptr, 4); }, "param error len=4"},
      {"i2c read len 0", [] { return nb_iof_i2c_read(1, 2, 3, g_buf, 0); }, "param error len=0"},
      {"i2c write null", [] { return nb_iof_i2c_write(1, 2, 3, nullptr, 4); }, "param error len=4"},
      {"write-read", [] { return nb_iof_i2c_write_read(1, 2, 0, g_buf, 0, nullptr); }, "param error"},
      {"level get", [] { return nb_iof_gpio_level_get(1, nullptr); }, "null ptr"},
      {"spi read", [] { return nb_iof_spi_read(1, 2, g_buf, 0); }, "null ptr"},
      {"spi write", [] { return nb_iof_spi_write(1, 2, nullptr, 2); }, "null ptr"},
      {"mdio read", [] { return nb_iof_cpu_mdio_read(1, 2, 3, nullptr); }, "null ptr"},
      {"timer", [] { return nb_iof_timer_get_base_64bit(&g_low, nullptr); }, "null ptr"},
      {"i2c config", [] { return nb_iof_i2c_config(nullptr); }, "null ptr"},
      {"spi config", [] { return nb_iof_spi_config(nullptr); }, "null ptr"},
  };
  for (const auto &b : bad) {
    SCOPED_TRACE(b.name);
    std::string out = sim::capture_stdout([&] { EXPECT_EQ(1u, b.call()); });
    EXPECT_THAT(out, HasSubstr(b.msg));
  }
  EXPECT_TRUE(iof->requests().empty());
}

TEST_F(Channels, IofConfigurationRecordsPassUnchanged) {
  u8 cfg[24];
  // Every byte is different, so a shifted or shortened record would not compare equal.
  for (size_t i = 0; i < sizeof cfg; i++) cfg[i] = static_cast<u8>(i);
  iof->accept(0xF0000000, sizeof cfg);
  iof->accept(0xF0000007, sizeof cfg);
  EXPECT_EQ(0u, nb_iof_i2c_config(cfg));
  EXPECT_EQ(0u, nb_iof_spi_config(cfg));
  auto reqs = iof->requests();
  ASSERT_EQ(2u, reqs.size());
  // The driver receives the caller's own pointer and not the address of a copy.
  EXPECT_EQ(addr(cfg), reqs[0].arg);
  EXPECT_EQ(Bytes(cfg, cfg + sizeof cfg), reqs[1].sent);
  iof->fail_next(0xF0000007);
  std::string out = sim::capture_stdout([&] { nb_iof_spi_config(cfg); });
  EXPECT_THAT(out, HasSubstr("BSP_SAL_SPI_CONFIG fail!"));
}

// ---- Timing ring --------------------------------------------------------------

TEST_F(Channels, TimingRingRequestsAndTheIntervalConversion) {
  for (u32 cmd : {0xC0085401u, 0xC0085402u, 0xC0085403u, 0xC0085404u}) tring->accept(cmd, 8);
  EXPECT_EQ(0u, dc_tring_updown_set(2, 1));
  EXPECT_EQ(w32({2, 1}), tring->requests().back().sent);
  // From here the fake answers in the second word, where the get request sends 0xFFFFFFFF as a
  // placeholder.
  tring->reply(0xC0085402, RecordNode::ok(8, w32({1}), 4));
  u32 on = 9;
  EXPECT_EQ(0u, dc_tring_updown_get(2, &on));
  EXPECT_EQ(w32({2, 0xFFFFFFFF}), tring->requests().back().sent);
  EXPECT_EQ(1u, on);
  EXPECT_EQ(0u, dc_tring_interval_time_set(0, 25));
  // 25 s * 168750000 / 1024 = 4119873.05, cut to 4119873. For 26 s the result is 4284667, above
  // the limit of 4194304, so 25 is the largest whole second accepted.
  EXPECT_EQ(w32({0, 4119873}), tring->requests().back().sent);
  size_t opens = tring->calls(sim::Op::Open);
  std::string out = sim::capture_stdout([] { EXPECT_EQ(0x2F00001u, dc_tring_interval_time_set(0, 26)); });
  EXPECT_THAT(out, HasSubstr("inter_time(0x1a) is too big!"));
  EXPECT_EQ(opens, tring->calls(sim::Op::Open)) << "refused before the node is opened";
  tring->reply(0xC0085404, RecordNode::ok(8, w32({4119873}), 4));
  u32 secs = 0;
  EXPECT_EQ(0u, dc_tring_interval_time_get(0, &secs));
  // The register holds a value that was rounded down, and the conversion back still has to give 25
  // and not 24.
  EXPECT_EQ(25u, secs);
  EXPECT_EQ(w32({0, 0}), tring->requests().back().sent);
  // Every call opens and closes the node.
  EXPECT_EQ(tring->calls(sim::Op::Open), tring->requests().size());
  out = sim::capture_stdout([&] {
    // Null outputs are refused with 1 before any request; the count of opens and requests was
    // compared before these calls.
    EXPECT_EQ(1u, dc_tring_updown_get(0, nullptr));
    EXPECT_EQ(1u, dc_tring_interval_time_get(0, nullptr));
  });
  EXPECT_THAT(out, HasSubstr("pointer status is illegal!!! "));
  EXPECT_THAT(out, HasSubstr("pointer inter_time is illegal!!! "));
  tring->fail_next(0xC0085401, -1, EIO);
  // Unlike the ISSU and IOF calls, the ring functions replace the driver's result with a fixed
  // code, and -1 appears only in the log.
  out = sim::capture_stdout([] { EXPECT_EQ(0x2F0005Fu, dc_tring_updown_set(0, 0)); });
  EXPECT_THAT(out, HasSubstr("dc_ioctl3 failed!lRet(-1)"));
  // Removing the node takes effect at once because no descriptor is kept between calls.
  board.remove_node("/dev/tovi_tring0");
  out = sim::capture_stdout([] { EXPECT_EQ(13u, dc_tring_updown_set(0, 0)); });
  EXPECT_THAT(out, HasSubstr("tring open fail"));
}

TEST_F(Channels, TimingRingDiagnosticPrintAndItsCommandText) {
  Bytes regs = w32({3, 1, 2, 3, 4, 5, 6, 7, 8});
  // The answer leaves out the first word and starts at byte 4, so the id printed below is the one
  // the caller put in the record. The last word, 8, must land in the last field.
  tring->reply(0xC0245410, RecordNode::ok(36, Bytes(regs.begin() + 4, regs.end()), 4));
  std::string out = sim::capture_stdout([] { EXPECT_EQ(0u, dc_tring_dfx_entry(":3,0")); });
  EXPECT_EQ(w32({3, 0, 0, 0, 0, 0, 0, 0, 0}), tring->requests().back().sent);
  EXPECT_THAT(out, HasSubstr(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>\n"));
  EXPECT_THAT(out, HasSubstr("tring_id :              0x3\n"));
  EXPECT_THAT(out, HasSubstr("tring_wr_poe_timeout_st:0x8\n"));
  EXPECT_THAT(out, HasSubstr("<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<\n"));
  // The second number selects the request: 1 gives 0xc0245411, which is refused before the driver
  // is reached. Both the inner and the outer function log the refusal.
  out = sim::capture_stdout([] { EXPECT_EQ(1u, dc_tring_dfx_entry(":3,1")); });
  EXPECT_THAT(out, HasSubstr("param cmd invalid fail cmd=0xc0245411"));
  EXPECT_THAT(out, HasSubstr("dc_tring_dfx_doing[3] error: 1"));
  out = sim::capture_stdout([] {
    EXPECT_EQ(1u, dc_tring_dfx_entry(nullptr));
    // One number is missing, so the scan converts one value where two are needed.
    EXPECT_EQ(1u, dc_tring_dfx_entry(":3"));
  });
  EXPECT_THAT(out, HasSubstr("string pointer cmd is illegal!!! "));
  EXPECT_THAT(out, HasSubstr("sscanf_s failed! [:3]para error"));
}

}  // namespace
