// CPU security state and version queries, the CPU-type resource registry,
// the fault-report queries and the GE link state, against the fake
// system-control, fault-report and CPU drivers.
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bsp/bootheader.h"
#include "bsp/log.h"
#include "sim/board.h"
#include "sim/capture.h"
#include "sim/drivers/cpu_dfx_info.h"
#include "sim/drivers/cpu_misc.h"
#include "sim/drivers/tovi_sysctl.h"

namespace {

using ::testing::HasSubstr;

// Gives each test its own simulated board with a system-control driver. The caches, kept
// descriptors and resource table of the tested code last as long as the process and are not reset
// here, so tests that expect them unused need a process of their own.
class CpuState : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::capture_stdout([] { __bsp_log(BSP_LOG_LEVEL_DETAIL, "start\n"); });
    sysctl_ = sim::install_tovi_sysctl(board_);
  }
  // Answers req with the given words, or fails with ret.
  void answer(u32 req, std::vector<u32> words, int ret = 0, int *calls = nullptr) {
    // The words are captured by copy and may be temporaries, but the counter is held by pointer
    // and must outlive the handler. A new handler for a request takes the place of the earlier
    // one.
    sysctl_->on(req, [words, ret, calls](unsigned long arg) {
      if (calls) (*calls)++;
      // A failing answer returns before the copy, so the caller's record keeps what it held.
      if (ret != 0) {
        errno = EIO;
        return ret;
      }
      // Copies as many words as the test gave, so there must be no more than the request's record
      // can hold.
      memcpy(reinterpret_cast<void *>(arg), words.data(), words.size() * 4);
      return 0;
    });
  }
  sim::Board board_;
  std::shared_ptr<sim::ToviSysctl> sysctl_;
};

// For both cached queries, a failed request must not be remembered and a good one must be.
TEST_F(CpuState, CachedQueriesAreAskedAgainAfterAFailure) {
  struct Case {
    u32 req;
    std::function<u32()> call;
    // value is the word the driver writes, answer what the function makes of it: the secure-boot
    // word 5 becomes 1, while the offset 0x8000 comes back unchanged.
    u32 value, answer;
  } cases[] = {{0xFF010008, dc_cpu_is_sec_boot, 5, 1}, {0xFF010007, dc_cpu_get_cbb_sram_offset, 0x8000, 0x8000}};
  for (const Case &c : cases) {
    int calls = 0;
    answer(c.req, {c.value}, -1, &calls);
    EXPECT_EQ(c.call(), 0u);
    answer(c.req, {c.value}, 0, &calls);
    EXPECT_EQ(c.call(), c.answer);
    // This handler would answer 0, but it must not be reached: the count stays at 2, one failed
    // and one successful request.
    answer(c.req, {0}, 0, &calls);
    EXPECT_EQ(c.call(), c.answer);  // cached
    EXPECT_EQ(calls, 2);
  }
}

// The all-ones word counts as no answer: it gives 0 and is not cached, so the second call asks
// again and finds 1.
TEST_F(CpuState, AllOnesIsNotAnEnabledState) {
  int calls = 0;
  answer(0xFF010008, {0xFFFFFFFF}, 0, &calls);
  EXPECT_EQ(dc_cpu_is_sec_boot(), 0u);
  answer(0xFF010008, {1}, 0, &calls);
  EXPECT_EQ(dc_cpu_is_sec_boot(), 1u);
  EXPECT_EQ(calls, 2);
}

// A node that does not open gives 0 and a log line, and nothing is cached, so the query succeeds
// once the node is back.
TEST_F(CpuState, SecBootQueryWithoutTheNode) {
  board_.remove_node("/dev/tovi_sysctl0");
  std::string log = sim::capture_stdout([] { EXPECT_EQ(dc_cpu_is_sec_boot(), 0u); });
  EXPECT_THAT(log, HasSubstr("open /dev/tovi_sysctl0 fail errno<"));
  // The handler goes on the newly installed driver, since sysctl_ still refers to the one whose
  // node was removed.
  sim::install_tovi_sysctl(board_)->on(0xFF010008, [](unsigned long arg) {
    u32 one = 1;
    memcpy(reinterpret_cast<void *>(arg), &one, 4);
    return 0;
  });
  EXPECT_EQ(dc_cpu_is_sec_boot(), 1u);
}

TEST_F(CpuState, Versions) {
  answer(0xFF01000E, {0x1234});
  EXPECT_EQ(dc_cpu_get_version(), 0x1234u);
  // The failure shows although 0x1234 was read just before, because the version is not cached.
  answer(0xFF01000E, {0x1234}, -1);
  EXPECT_EQ(dc_cpu_get_version(), 0xFFFFFFFFu);
  answer(0xFF010010, {7, 9});
  u32 a = 0, b = 0;
  EXPECT_EQ(dc_cpu_get_version_ext(&a, &b), 0u);
  EXPECT_EQ(a, 7u);
  EXPECT_EQ(b, 9u);
  // A null first pointer skips only that word; the call still succeeds.
  EXPECT_EQ(dc_cpu_get_version_ext(nullptr, &b), 0u);
  answer(0xFF010010, {1, 2}, -1);
  // Cleared so that the check below can tell an untouched a from the 7 read earlier.
  a = b = 0;
  EXPECT_EQ(dc_cpu_get_version_ext(&a, &b), 0xFFFFFFFFu);
  EXPECT_EQ(a, 0u);
}

TEST_F(CpuState, ResourceRegistry) {
  int r1 = 0, r2 = 0, r3 = 0;
  EXPECT_EQ(dc_cpu_reg_resource(1, nullptr), 1u);
  // The refused null registration left no entry, so type 1 is still unknown.
  EXPECT_EQ(dc_cpu_config(1), 4u);
  EXPECT_EQ(dc_cpu_reg_resource(1, &r1), 0u);
  EXPECT_EQ(dc_cpu_reg_resource(2, &r2), 0u);
  EXPECT_EQ(dc_cpu_reg_resource(1, &r3), 0u);  // replaces type 1's entry
  EXPECT_EQ(dc_cpu_config(1), 0u);
  // The current resource is &r3, the replacement, and not the &r1 registered first.
  EXPECT_EQ(g_dc_cpu_resource, &r3);
  EXPECT_EQ(g_dc_cpu, 1);
  EXPECT_EQ(dc_cpu_config(2), 0u);
  EXPECT_EQ(g_dc_cpu_resource, &r2);
  // Types 3 to 32 take the 30 entries left beside types 1 and 2, which fills the table.
  for (i32 t = 3; t < 3 + 30; t++) EXPECT_EQ(dc_cpu_reg_resource(t, &r1), 0u) << t;
  EXPECT_EQ(dc_cpu_reg_resource(100, &r1), 1u);  // 32 entries in use
  EXPECT_EQ(dc_cpu_config(100), 4u);
}

// Goes through the fault-report calls with one fake driver, checking both what each call sends and
// what it brings back, then a failing result and the refused arguments.
TEST_F(CpuState, FaultReports) {
  auto dfx = sim::install_cpu_dfx_info(board_);
  dfx->report("fault report text");
  char buf[64] = {};
  // A length of 5 cuts the report to "fault"; the zeroed buffer supplies the terminator.
  EXPECT_EQ(dc_dfx_cpu_get(3, 4, reinterpret_cast<u8 *>(buf), 5), 0u);
  EXPECT_EQ(std::string(buf), "fault");
  dc_dfx_get_rec get;
  // The record is compared field by field, so swapped arguments or a wrong buffer address would
  // show.
  memcpy(&get, dfx->last_sent(DC_DFX_CPU_GET_CMD).data(), sizeof get);
  EXPECT_EQ(get.a, 3u);
  EXPECT_EQ(get.b, 4u);
  EXPECT_EQ(get.buf, reinterpret_cast<uintptr_t>(buf));
  EXPECT_EQ(get.len, 5);

  memset(buf, 0, sizeof buf);
  const u8 cmd[] = "dump";
  // The length 4 leaves out the terminator of "dump": the command is passed by length.
  EXPECT_EQ(dc_dfx_cpu_cmd_get(cmd, 4, reinterpret_cast<u8 *>(buf), 64), 0u);
  EXPECT_EQ(dfx->last_command(), "dump");
  EXPECT_EQ(std::string(buf), "fault report text");

  dfx->fmea_answer(0x1122334455ull, 66);
  u64 x = 1;
  u32 y = 2;
  EXPECT_EQ(dc_dfx_cpu_fmea(8, 9, &x, &y), 0u);
  EXPECT_EQ(x, 0x1122334455ull);
  EXPECT_EQ(y, 66u);
  // Reset before each further call, so that the answer of the call before cannot satisfy the
  // check.
  x = 0;
  EXPECT_EQ(dc_nb_cpu_dfx_fmea(8, 9, &x, &y), 0u);
  EXPECT_EQ(x, 0x1122334455ull);
  x = 0;
  EXPECT_EQ(dc_nb_ext_cpu_dfx_fmea(1, 2, &x, &y, 0xABCDull, 77), 0u);
  EXPECT_EQ(x, 0x1122334455ull);
  dc_dfx_ext_fmea_rec ext;
  memcpy(&ext, dfx->last_sent(DC_DFX_EXT_FMEA_CMD).data(), sizeof ext);
  // p and q are the two values that only the extended request carries.
  EXPECT_EQ(ext.p, 0xABCDull);
  EXPECT_EQ(ext.q, 77u);

  dfx->param(std::vector<u8>(24, 0x5A));
  u8 param[24] = {};
  EXPECT_EQ(dc_nb_get_cpu_fmea_param(param), 0u);
  // The last of the 24 bytes shows that the whole block was filled.
  EXPECT_EQ(param[23], 0x5A);

  dfx->result(DC_DFX_FMEA_CMD, 0x33);
  x = 5;
  // The driver's own result, 0x33, comes back unchanged.
  EXPECT_EQ(dc_dfx_cpu_fmea(8, 9, &x, &y), 0x33u);
  EXPECT_EQ(x, 5u);  // a failed answer is not passed on

  // Each call has one unusable argument, a null pointer or a length of 0, and must return the
  // parameter error.
  struct Bad {
    std::function<u32()> call;
  } bad[] = {{[] { return dc_dfx_cpu_get(0, 0, nullptr, 4); }},
             {[&] { return dc_dfx_cpu_get(0, 0, reinterpret_cast<u8 *>(buf), 0); }},
             {[&] { return dc_dfx_cpu_cmd_get(nullptr, 1, reinterpret_cast<u8 *>(buf), 4); }},
             {[&] { return dc_dfx_cpu_fmea(0, 0, nullptr, &y); }},
             {[&] { return dc_nb_ext_cpu_dfx_fmea(0, 0, &x, nullptr, 0, 0); }},
             {[] { return dc_nb_get_cpu_fmea_param(nullptr); }}};
  for (const Bad &b : bad) EXPECT_EQ(b.call(), DC_CPU_ERR_PARAM);
}

// Neither fault-report node is installed at first, so both calls fail to open, and each logs its
// own path.
TEST_F(CpuState, FaultReportNodesThatDoNotOpen) {
  u64 x = 0;
  u32 y = 0;
  std::string log = sim::capture_stdout([&] {
    EXPECT_EQ(dc_dfx_cpu_fmea(0, 0, &x, &y), DC_CPU_ERR_OPEN);
    EXPECT_EQ(dc_zr3505_cpu_fmea(0, 0, &x, &y), DC_CPU_ERR_OPEN);
  });
  EXPECT_THAT(log, HasSubstr("open /dev/cpu_dfx_info0 fail errno<"));
  EXPECT_THAT(log, HasSubstr("open /dev/fmea_zr3505_info0 fail errno<"));
  // The same fake serves the second path. The failed open left no descriptor behind, so the next
  // call opens the node that now exists.
  auto zr = sim::install_cpu_dfx_info(board_, "/dev/fmea_zr3505_info0");
  zr->fmea_answer(42, 43);
  EXPECT_EQ(dc_zr3505_cpu_fmea(0, 0, &x, &y), 0u);
  EXPECT_EQ(x, 42u);
}

TEST_F(CpuState, GeLinkStatus) {
  auto misc = sim::install_cpu_misc(board_);
  misc->answer(0x4435, {1});
  u32 st = 9;
  // 20 is the highest port accepted; 21 is refused below and logged as 0x15.
  EXPECT_EQ(dc_get_ge_link_status(20, &st), 0u);
  EXPECT_EQ(st, 1u);
  u32 port;
  // The port is the first word of the record sent.
  memcpy(&port, misc->last().sent.data(), 4);
  EXPECT_EQ(port, 20u);
  std::string log = sim::capture_stdout([&] {
    EXPECT_EQ(dc_get_ge_link_status(21, &st), 0xFFFFFFFFu);
    EXPECT_EQ(dc_get_ge_link_status(0, nullptr), 0xFFFFFFFFu);
  });
  EXPECT_THAT(log, HasSubstr("num[0x15] error\n"));
  EXPECT_THAT(log, HasSubstr("status NULL\r\n"));
  // A result of -1 comes back as 0xFFFFFFFF, the log shows EIO as errno 5, and st keeps the 9 set
  // beforehand.
  misc->result(0x4435, -1, EIO);
  st = 9;
  log = sim::capture_stdout([&] { EXPECT_EQ(dc_get_ge_link_status(2, &st), 0xFFFFFFFFu); });
  EXPECT_THAT(log, HasSubstr("get ge[0x2] link error[-1], errno<5>\n"));
  EXPECT_EQ(st, 9u);
}

// Port and pointer are valid here, so the call gets past the argument checks and fails at the
// open, with a different code from a refused argument.
TEST_F(CpuState, GeLinkStatusWithoutTheNode) {
  u32 st = 0;
  std::string log = sim::capture_stdout([&] { EXPECT_EQ(dc_get_ge_link_status(1, &st), DC_CPU_ERR_OPEN); });
  EXPECT_THAT(log, HasSubstr("open /dev/cpu_misc fail errno<"));
}

}  // namespace
