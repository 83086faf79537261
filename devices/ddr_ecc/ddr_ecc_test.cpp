// DDR ECC: the device layer with a table of the test's own, and every chip
// driver against simulated memory-controller windows with injected single-
// and multi-bit errors: which registers each count and data operation
// reads, the argument limits with their codes and messages, mapping
// failures at init (nothing left installed), and the reference-voltage
// values.
#include <bsp/ddr_ecc.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/board.h"
#include "sim/capture.h"
#include "sim/drivers/ddrc.h"

namespace {

using sim::capture_stdout;
using sim::DdrCounters;

// ---------------------------------------------------------------------------
// The layer.
// ---------------------------------------------------------------------------
u32 g_init_rc, g_exit_rc;
unsigned g_inits, g_exits;
u32 t_init() { g_inits++; return g_init_rc; }
u32 t_exit() { g_exits++; return g_exit_rc; }
u32 t_count(u32 ctrl, u32 ch, u32 *out) { *out = ctrl * 100 + ch; return ctrl == 9 ? 0x77 : 0; }

class DdrEccLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    g_init_rc = g_exit_rc = 0;
    g_inits = g_exits = 0;
  }
  void TearDown() override { dc_delete_ddr_ecc(); }
};

TEST_F(DdrEccLayer, InstallDeleteAndCodes) {
  dc_ddr_ecc_ops ops = {t_init, t_exit, t_count, nullptr, nullptr, nullptr};
  EXPECT_EQ(dc_new_ddr_ecc(nullptr), DC_DDR_ECC_ERR_PARAM);
  dc_ddr_ecc_ops no_init = ops;
  no_init.init = nullptr;
  EXPECT_EQ(dc_new_ddr_ecc(&no_init), DC_DDR_ECC_ERR_PARAM);
  u32 v = 0;
  EXPECT_EQ(dc_ddr_ecc_get_merr_count(0, 0, &v), DC_DDR_ECC_ERR_NO_OP) << "nothing installed";
  EXPECT_EQ(dc_delete_ddr_ecc(), 0u);
  ASSERT_EQ(dc_new_ddr_ecc(&ops), 0u);
  EXPECT_EQ(dc_new_ddr_ecc(&ops), DC_DDR_ECC_ERR_EXIST);
  EXPECT_EQ(g_inits, 1u);
  ops.get_merr_count = nullptr;  // the layer keeps its own copy
  EXPECT_EQ(dc_ddr_ecc_get_merr_count(3, 1, &v), 0u);
  EXPECT_EQ(v, 301u);
  EXPECT_EQ(dc_ddr_ecc_get_merr_count(9, 1, &v), 0x77u) << "the operation's result";
  EXPECT_EQ(dc_ddr_ecc_get_merr_count(0, 0, nullptr), DC_DDR_ECC_ERR_PARAM);
  for (auto fn : {dc_ddr_ecc_get_serr_count, dc_ddr_ecc_get_merr_data, dc_ddr_ecc_get_serr_data}) {
    EXPECT_EQ(fn(0, 0, &v), DC_DDR_ECC_ERR_NO_OP);
    EXPECT_EQ(fn(0, 0, nullptr), DC_DDR_ECC_ERR_PARAM);
  }
  g_exit_rc = 0x55;
  EXPECT_EQ(dc_delete_ddr_ecc(), 0x55u);
  EXPECT_EQ(g_exits, 1u);
  ops.get_merr_count = t_count;
  EXPECT_EQ(dc_new_ddr_ecc(&ops), 0u) << "a new install after delete";
}

TEST_F(DdrEccLayer, FailingInitLeavesNothingInstalled) {
  dc_ddr_ecc_ops ops = {t_init, t_exit, t_count, t_count, nullptr, nullptr};
  g_init_rc = 0x3100066;
  EXPECT_EQ(dc_new_ddr_ecc(&ops), 0x3100066u);
  u32 v;
  EXPECT_EQ(dc_ddr_ecc_get_merr_count(0, 0, &v), DC_DDR_ECC_ERR_NO_OP);
  g_init_rc = 0;
  EXPECT_EQ(dc_new_ddr_ecc(&ops), 0u);
  EXPECT_EQ(g_exits, 0u);
}

TEST_F(DdrEccLayer, DeleteWithoutExitEmptiesTheTable) {
  dc_ddr_ecc_ops ops = {t_init, nullptr, t_count, t_count, nullptr, nullptr};
  ASSERT_EQ(dc_new_ddr_ecc(&ops), 0u);
  EXPECT_EQ(dc_delete_ddr_ecc(), 0u);
  u32 v;
  EXPECT_EQ(dc_ddr_ecc_get_merr_count(0, 0, &v), DC_DDR_ECC_ERR_NO_OP);
  EXPECT_EQ(dc_new_ddr_ecc(&ops), 0u);
}

// ---------------------------------------------------------------------------
// Chip drivers.
// ---------------------------------------------------------------------------
class DdrEccChip : public ::testing::Test {
 protected:
  void SetUp() override { w = sim::install_ddr_windows(board); }
  void TearDown() override { dc_delete_ddr_ecc(); }
  sim::Board board;
  sim::DdrWindows w;
};

struct CountCase {
  const char *name;
  u32 (*install)();
  std::function<uint8_t *(const sim::DdrWindows &)> window;
  sim::DdrCounterLayout layout;
  unsigned channels;
};

TEST_F(DdrEccChip, CountsReadTheirRegisters) {
  const CountCase cases[] = {
      {"zr3505", dc_ddr_ecc_zr3505_install, &sim::DdrWindows::ddrc, {0x37C, 0x378, 0x800, false}, 2},
      {"zr3303", dc_ddr_ecc_zr3303_install, &sim::DdrWindows::ddrc, {0x37C, 0x378, 0, false}, 1},
      {"zr3101", dc_ddr_ecc_zr3101_install, &sim::DdrWindows::pa_ecc, {0xC0C, 0xC04, 0, false}, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    DdrCounters ctl(c.window(w), c.layout);
    ASSERT_EQ(c.install(), 0u);
    for (unsigned ch = 0; ch < c.channels; ch++) {
      ctl.inject(ch, true, 3 + ch);
      ctl.inject(ch, false, 40 + ch);
      u32 m = 0, s = 0;
      EXPECT_EQ(dc_ddr_ecc_get_merr_count(0, ch, &m), 0u);
      EXPECT_EQ(dc_ddr_ecc_get_serr_count(0, ch, &s), 0u);
      EXPECT_EQ(m, ctl.count(ch, true));
      EXPECT_EQ(s, ctl.count(ch, false));
      EXPECT_NE(m, s);
    }
    ASSERT_EQ(dc_delete_ddr_ecc(), 0u);
  }
}

TEST_F(DdrEccChip, Zr3707SumsBothControllersAndMarksSram) {
  DdrCounters d0(w.dmc0(), {0x1180, 0x117C, 0, false}), d1(w.dmc1(), {0x1180, 0x117C, 0, false});
  ASSERT_EQ(dc_ddr_ecc_zr3707_install(), 0u);
  u32 v = 9;
  d0.inject(0, false, 2);
  d1.inject(0, false, 5);
  EXPECT_EQ(dc_ddr_ecc_get_serr_count(1, 1, &v), 0u);
  EXPECT_EQ(v, 7u);
  EXPECT_EQ(dc_ddr_ecc_get_merr_count(0, 0, &v), 0u);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(w.sram_inner()) + 0x890, 4), std::string(4, '\0'))
      << "no mark without multi-bit errors";
  d1.inject(0, true, 1);
  EXPECT_EQ(dc_ddr_ecc_get_merr_count(0, 1, &v), 0u);
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(w.sram_inner()) + 0x890, 4), "CCED");
  EXPECT_EQ(dc_ddr_ecc_get_merr_data(0, 0, &v), DC_DDR_ECC_ERR_NO_OP);
}

TEST_F(DdrEccChip, Zr3505ErrorDataPerChannel) {
  const u32 moff[10] = {0x320, 0x324, 0x330, 0x334, 0x338, 0x33C, 0x354, 0x358, 0x35C, 0x360};
  const u32 soff[10] = {0x2D0, 0x2D4, 0x2D8, 0x2DC, 0x2E0, 0x2E4, 0x2FC, 0x300, 0x304, 0x308};
  DdrCounters ctl(w.ddrc(), {0x37C, 0x378, 0x800, false});
  for (u32 ch = 0; ch < 2; ch++)
    for (u32 k = 0; k < 10; k++) {
      ctl.word(moff[k] + 0x800 * ch, 0x1000 + ch * 0x100 + k);
      ctl.word(soff[k] + 0x800 * ch, 0x2000 + ch * 0x100 + k);
    }
  ASSERT_EQ(dc_ddr_ecc_zr3505_install(), 0u);
  for (u32 ch = 0; ch < 2; ch++) {
    u32 m[10] = {}, s[10] = {};
    EXPECT_EQ(dc_ddr_ecc_get_merr_data(0, ch, m), 0u);
    EXPECT_EQ(dc_ddr_ecc_get_serr_data(0, ch, s), 0u);
    for (u32 k = 0; k < 10; k++) {
      EXPECT_EQ(m[k], 0x1000 + ch * 0x100 + k);
      EXPECT_EQ(s[k], 0x2000 + ch * 0x100 + k);
    }
  }
}

TEST_F(DdrEccChip, Zr3303DataAnswersZeroWithoutWriting) {
  ASSERT_EQ(dc_ddr_ecc_zr3303_install(), 0u);
  u32 d[10] = {1, 2, 3};
  EXPECT_EQ(dc_ddr_ecc_get_merr_data(0, 0, d), 0u);
  EXPECT_EQ(dc_ddr_ecc_get_serr_data(5, 5, d), 0u);
  EXPECT_EQ(d[0], 1u);
  EXPECT_EQ(d[2], 3u);
}

TEST_F(DdrEccChip, PackedCountsGiveEachCountsOwnIncrease) {
  for (auto install : {dc_ddr_ecc_zr3606_install, dc_ddr_ecc_zr3404_install}) {
    DdrCounters ctl(w.ddrc(), {0x254, 0x254, 0, true});
    ctl.word(0x254, 0x00010002);
    ASSERT_EQ(install(), 0u);
    u32 m = 0, s = 0;
    EXPECT_EQ(dc_ddr_ecc_get_merr_count(0, 0, &m), 0u);
    EXPECT_EQ(m, 1u) << "the first read gives the count since reset";
    EXPECT_EQ(dc_ddr_ecc_get_serr_count(0, 0, &s), 0u);
    EXPECT_EQ(s, 2u);
    ctl.word(0x254, 0x00030005);
    EXPECT_EQ(dc_ddr_ecc_get_merr_count(0, 0, &m), 0u);
    EXPECT_EQ(m, 2u);
    EXPECT_EQ(dc_ddr_ecc_get_serr_count(0, 0, &s), 0u);
    EXPECT_EQ(s, 3u) << "the multi-bit read does not swallow the single-bit increase";
    EXPECT_EQ(dc_ddr_ecc_get_serr_count(0, 0, &s), 0u);
    EXPECT_EQ(s, 0u) << "an immediate second read";
    // Both halves wrap at 16 bits.
    ctl.word(0x254, 0xFFFEFFFF);
    EXPECT_EQ(dc_ddr_ecc_get_merr_count(0, 0, &m), 0u);
    EXPECT_EQ(dc_ddr_ecc_get_serr_count(0, 0, &s), 0u);
    ctl.inject(0, true, 3);
    ctl.inject(0, false, 4);
    EXPECT_EQ(ctl.word(0x254), 0x00010003u);
    EXPECT_EQ(dc_ddr_ecc_get_merr_count(0, 0, &m), 0u);
    EXPECT_EQ(m, 3u);
    EXPECT_EQ(dc_ddr_ecc_get_serr_count(0, 0, &s), 0u);
    EXPECT_EQ(s, 4u);
    EXPECT_EQ(dc_ddr_ecc_get_merr_data(0, 0, &m), DC_DDR_ECC_ERR_NO_OP);
    ASSERT_EQ(dc_delete_ddr_ecc(), 0u);
    ctl.word(0x254, 0);
  }
}

TEST_F(DdrEccChip, ArgumentLimitsCodesAndMessages) {
  struct Case {
    const char *name;
    u32 (*install)();
    u32 (*op)(u32, u32, u32 *);
    u32 ctrl, ch, code;
    const char *msg;
  };
  const Case cases[] = {
      {"3505 multi ch", dc_ddr_ecc_zr3505_install, dc_ddr_ecc_get_merr_count, 0, 2, 0x3100001,
       "dc_drr_mecc_get_count:para err(0,2)\n"},
      {"3505 single ctrl", dc_ddr_ecc_zr3505_install, dc_ddr_ecc_get_serr_count, 1, 0, 0x3100001,
       "dc_drr_secc_get_count:para err(1,0)\n"},
      {"3505 data", dc_ddr_ecc_zr3505_install, dc_ddr_ecc_get_serr_data, 0, 2, 0x3100001,
       "ddr_ecc_get_merr_data:para err(0,2)\n"},
      {"3303 single", dc_ddr_ecc_zr3303_install, dc_ddr_ecc_get_serr_count, 0, 1, 0x3100001,
       "dc_drr_mecc_get_count:para err(0,1)\n"},
      {"3606", dc_ddr_ecc_zr3606_install, dc_ddr_ecc_get_merr_count, 1, 0, 0x3C00001, "para err(1,0)\n"},
      {"3404", dc_ddr_ecc_zr3404_install, dc_ddr_ecc_get_serr_count, 0, 1, 0x3C00001, "para err(0,1)\n"},
      {"3707", dc_ddr_ecc_zr3707_install, dc_ddr_ecc_get_merr_count, 2, 1, 0x3A00001, "para err(2,1)\n"},
      {"3707 ch", dc_ddr_ecc_zr3707_install, dc_ddr_ecc_get_serr_count, 1, 2, 0x3A00001, "para err(1,2)\n"},
      {"3101", dc_ddr_ecc_zr3101_install, dc_ddr_ecc_get_serr_count, 0, 1, 0x3A00001, "para err(0,1)\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.install(), 0u);
    u32 v[10] = {};
    u32 rc = 0;
    std::string out = capture_stdout([&] { rc = c.op(c.ctrl, c.ch, v); });
    EXPECT_EQ(rc, c.code);
    EXPECT_NE(out.find(c.msg), std::string::npos) << out;
    ASSERT_EQ(dc_delete_ddr_ecc(), 0u);
  }
}

TEST(DdrEccMapping, InitFailureLogsAndLeavesNothingInstalled) {
  struct Case {
    const char *name;
    u32 (*install)();
    std::vector<std::string> present;  // UIO devices added
    u32 code;
    const char *msg;
  };
  const Case cases[] = {
      {"3505", dc_ddr_ecc_zr3505_install, {}, 0x3100066, "uio_get_map_vaddr ddr_reg/ddrc err(-2)\n"},
      {"3303", dc_ddr_ecc_zr3303_install, {}, 0x3100066, "uio_get_map_vaddr ddr_reg/ddrc err(-2)\n"},
      {"3606", dc_ddr_ecc_zr3606_install, {}, 0x3C00066, "uio_get_map_vaddr ddr_reg/ddrc err(-2)\n"},
      {"3404", dc_ddr_ecc_zr3404_install, {}, 0x3C00066, "uio_get_map_vaddr ddr_reg/ddrc err(-2)\n"},
      {"3101", dc_ddr_ecc_zr3101_install, {}, 0x3300066, "uio_get_map_vaddr ddr_reg/pa_ecc err(-2)\n"},
      {"3707 dmc0", dc_ddr_ecc_zr3707_install, {}, 0x3A00066, "uio_get_map_vaddr cpu_reg/dmc0 err(fffffffe)\n"},
      {"3707 sram", dc_ddr_ecc_zr3707_install, {"cpu_reg"}, 0x3A00066,
       "uio_get_map_vaddr sram/sram_inner err(fffffffe)\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::Board board;
    for (const auto &d : c.present)
      sim::add_uio(board, d, {{"dmc0", 0x20200000, 0x2000}, {"dmc1", 0x20210000, 0x2000}});
    u32 rc = 0;
    std::string out = capture_stdout([&] { rc = c.install(); });
    EXPECT_EQ(rc, c.code);
    EXPECT_NE(out.find(c.msg), std::string::npos) << out;
    u32 v;
    EXPECT_EQ(dc_ddr_ecc_get_merr_count(0, 0, &v), DC_DDR_ECC_ERR_NO_OP);
  }
}

TEST_F(DdrEccChip, ReferenceVoltageValues) {
  DdrCounters pub(w.ddrc_pub(), {0, 0, 0, false});
  const u32 offs[] = {0x718, 0x818, 0x918, 0xA18, 0xB18, 0xC18, 0xD18, 0xE18, 0xF18};
  for (u32 k = 0; k < 9; k++) pub.word(offs[k], 0xFFFFFF00u | (k + 1) | 0x40);  // bits above 5 are not read
  struct Case {
    u32 unit, a, b;
  };
  const Case cases[] = {{0, 0, 0}, {1, 1, 2}, {6, 1, 2}, {2, 3, 4}, {7, 3, 4}, {3, 5, 0},
                        {8, 5, 0}, {4, 6, 7}, {9, 6, 7}, {5, 8, 9}, {10, 8, 9}};
  for (const auto &c : cases) {
    u32 out[2] = {99, 99};
    EXPECT_EQ(dc_get_ddr_verf_value(c.unit, out), 0u) << c.unit;
    EXPECT_EQ(out[0], c.a) << c.unit;
    EXPECT_EQ(out[1], c.b) << c.unit;
  }
  u32 out[2];
  std::string log = capture_stdout([&] {
    EXPECT_EQ(dc_get_ddr_verf_value(11, out), 0x3100001u);
    EXPECT_EQ(dc_get_ddr_verf_value(1, nullptr), 0x3100001u);
  });
  EXPECT_NE(log.find("Invalid parameter.ddrUnit:11\n"), std::string::npos) << log;
}

TEST(DdrEccVerf, MissingWindowReturnsTheMappingError) {
  sim::Board board;
  u32 out[2];
  u32 rc = 0;
  std::string log = capture_stdout([&] { rc = dc_get_ddr_verf_value(1, out); });
  EXPECT_EQ(rc, static_cast<u32>(-2));
  EXPECT_NE(log.find("dc mmap ddr pub base addr err.\n"), std::string::npos) << log;
}

}  // namespace
