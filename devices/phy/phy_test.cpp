// The PHY class and the mvl1512 driver against a paged PHY model on the
// simulated MDIO bus: class codes, identity, reset, interface mode,
// auto-negotiation and forced modes, the resolved status with link
// changes (also while another thread polls), loopback, register access,
// shows, and a bus failure at each transfer.
#include <bsp/bus.h>
#include <bsp/phy.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "sim/board.h"
#include "sim/capture.h"
#include "sim/chip_models.h"
#include "sim/drivers/tovi_bus.h"

namespace {

using sim::capture_stdout;

// Runs the exported PHY calls against a simulated chip and checks both the returned codes and the
// chip's registers. A call passes through the class and the mvl1512 driver to phy_read or
// phy_write, which select the page and go over the MDIO device to the chip model. The fixture
// builds that chain for each test with the PHY in slot 15 and takes it down afterwards. The global
// g_fail_at counts down on each transfer and makes a chosen one fail, which the last test uses to
// walk through the failure points.
template <class F>
dc_dev_desc desc(F install, void *param) {
  return dc_dev_desc{reinterpret_cast<dc_dev_install_fn>(install), param};
}

// The caller's register functions: MDIO device 0, the page selected in
// register 22 around an access to another page.
std::atomic<int> g_fail_at{-1};  // the access (0: the next) that fails, once
u32 mdio(bool write, u32 phy, u32 reg, u16 *v) {
  // fetch_sub returns the old value, so with 2 stored the third transfer from now fails without
  // reaching the bus. After that the counter is negative and later transfers go through; -1
  // therefore means no failure.
  if (g_fail_at.fetch_sub(1) == 0) return 0x1D10008;
  return write ? dc_mdio_write(0, static_cast<u8>(phy), static_cast<u8>(reg), *v)
               : dc_mdio_read(0, static_cast<u8>(phy), static_cast<u8>(reg), v);
}
u32 paged(bool write, u32 phy, u32 reg, u32 page, u16 *v) {
  u16 p = static_cast<u16>(page);
  // An access on page 0 costs one transfer and one on another page three, and each of them can be
  // made to fail.
  if (page != 0)
    if (u32 r = mdio(true, phy, 22, &p)) return r;
  u16 x = *v;
  u32 r = mdio(write, phy, reg, &x);
  p = 0;
  if (page != 0) {
    // Page 0 is selected again even when the access failed, because later accesses to page 0 do
    // not set the page. An error of the access itself takes precedence over one from this step.
    u32 back = mdio(true, phy, 22, &p);
    if (r == 0) r = back;
  }
  // The caller's value changes only when every transfer worked, so a read whose page could not be
  // restored hands nothing out.
  if (r == 0) *v = x;
  return r;
}
u32 phy_read(u32 phy, u32 reg, u32 page, u16 *v) { return paged(false, phy, reg, page, v); }
u32 phy_write(u32 phy, u32 reg, u32 page, u16 v) { return paged(true, phy, reg, page, &v); }

class Phy : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter is global and would otherwise carry over from the test before.
    g_fail_at = -1;
    board.time_scale(1000);
    bus = sim::install_tovi_mdio(board);
    // Address 5 must match the first field of param, which the driver passes back to phy_read and
    // phy_write.
    bus->attach(0, 5, chip);
    dc_dev_desc dm = desc(dc_mdio_usr_install, &mdio_param);
    ASSERT_EQ(dc_new_mdio(0, &dm), 0u);
    dc_dev_desc d = desc(dc_phy_mvl1512_install, &param);
    // 15 is the highest slot; the tests use 16 as the first index out of range.
    ASSERT_EQ(dc_new_phy(15, &d), 0u);
  }
  void TearDown() override {
    // The slot tables outlive a test, so every slot is emptied, whichever ones the test filled;
    // the code for an empty slot is ignored. The PHYs go before the MDIO device they use.
    for (u32 i = 0; i < DC_PHY_NUM; i++) dc_delete_phy(i);
    dc_delete_mdio(0);
  }
  sim::Board board;
  std::shared_ptr<sim::ToviMdio> bus;
  std::shared_ptr<sim::Mvl1512Phy> chip = std::make_shared<sim::Mvl1512Phy>();
  dc_mdio_usr_param mdio_param = {0, 1};
  dc_mvl1512_param param = {5, 0, phy_read, phy_write};
};

TEST_F(Phy, ClassCodesAndTheOperationsTheDriverLeavesOut) {
  u32 v = 0, w = 0;
  u16 r = 0;
  EXPECT_NE(g_phy_interf[15], nullptr);
  dc_dev_desc d = desc(dc_phy_mvl1512_install, &param);
  EXPECT_EQ(dc_new_phy(15, &d), DC_PHY_ERR_EXIST);
  EXPECT_EQ(dc_new_phy(16, &d), DC_PHY_ERR_PARAM);
  struct Case {
    const char *what;
    u32 rc, want;
  };
  // The calls run while this array is being initialized, in the order written, so their outputs
  // are already set when the loop compares the codes.
  const Case cases[] = {
      {"index 16", dc_phy_reset(16), DC_PHY_ERR_PARAM},
      {"empty slot", dc_phy_get_devid(0, &v), DC_PHY_ERR_NO_DEV},
      {"NULL id", dc_phy_get_devid(15, nullptr), DC_PHY_ERR_PARAM},
      {"NULL speed", dc_phy_get_auto_neg(15, nullptr, &w), DC_PHY_ERR_PARAM},
      {"NULL enable", dc_phy_get_auto_neg(15, &v, nullptr), DC_PHY_ERR_PARAM},
      {"NULL value", dc_phy_read_reg(15, 0, 0, nullptr), DC_PHY_ERR_PARAM},
      {"NULL query", dc_phy_query_linkstat(15, nullptr), DC_PHY_ERR_PARAM},
      {"set_mdix", dc_phy_set_mdix(15, 1), DC_PHY_ERR_NO_OP},
      {"get_mdix", dc_phy_get_mdix(15, &v), DC_PHY_ERR_NO_OP},
      {"set_flowctrl", dc_phy_set_flowctrl(15, 1), DC_PHY_ERR_NO_OP},
      {"get_flowctrl", dc_phy_get_flowctrl(15, &v), DC_PHY_ERR_NO_OP},
      {"query_flowctrl", dc_phy_query_flowctrl(15, &v), DC_PHY_ERR_NO_OP},
      {"query_powerstat", dc_phy_query_powerstat(15, &v), DC_PHY_ERR_NO_OP},
      {"write_reg index", dc_phy_write_reg(16, 0, 0, 0), DC_PHY_ERR_PARAM},
      {"show_reg empty", dc_phy_show_reg(3, 0, 0), DC_PHY_ERR_NO_DEV},
      {"read_reg", dc_phy_read_reg(15, 2, 0, &r), 0},
  };
  for (const Case &c : cases) EXPECT_EQ(c.rc, c.want) << c.what;
  EXPECT_EQ(r, 0x0141);
  EXPECT_EQ(dc_phy_mvl1512_install(nullptr), DC_MVL1512_ERR_PARAM);
  dc_mvl1512_param none = {5, 0, nullptr, nullptr};
  dc_dev_desc dn = desc(dc_phy_mvl1512_install, &none);
  // The install succeeds and init refuses the NULL register functions. The registry then destroys
  // the object, so the slot stays empty.
  EXPECT_EQ(dc_new_phy(0, &dn), DC_MVL1512_ERR_PARAM);
  EXPECT_EQ(g_phy_interf[0], nullptr);
  EXPECT_EQ(dc_delete_phy(15), 0u);
  EXPECT_EQ(dc_delete_phy(15), DC_PHY_ERR_NO_DEV);
}

TEST_F(Phy, IdentityResetInterfaceModeAndRegisters) {
  u32 id = 0;
  ASSERT_EQ(dc_phy_get_devid(15, &id), 0u);
  EXPECT_EQ(id, 0x01410DD1u);
  EXPECT_EQ(dc_phy_self_test(15), 0u);
  // The change lies above the low four bits that self_test ignores, so it has to be noticed.
  chip->set(3, 0x0CC1);
  EXPECT_EQ(dc_phy_self_test(15), DC_MVL1512_ERR_ID) << "0x01410CC1";
  chip->set(3, 0x0DD1);
  chip->set(0, 0x1140);
  EXPECT_EQ(dc_phy_reset(15), 0u);
  EXPECT_EQ(chip->get(0), 0x1140) << "reset bit set and cleared by the chip";
  // Interface mode: page 18 register 20, bits 2..0, read back from the chip.
  chip->set_page_reg(18, 20, 0x0070);
  ASSERT_EQ(dc_phy_set_intf_mode(15, 3), 0u);
  EXPECT_EQ(chip->page_reg(18, 20), 0x0073) << "mode reset bit clears itself";
  u32 mode = 9;
  ASSERT_EQ(dc_phy_get_intf_mode(15, &mode), 0u);
  EXPECT_EQ(mode, 3u);
  // The register is changed behind the driver's back to show that the mode is read from the chip
  // and not from a stored copy.
  chip->set_page_reg(18, 20, 0x0001);
  ASSERT_EQ(dc_phy_get_intf_mode(15, &mode), 0u);
  EXPECT_EQ(mode, 1u);
  // Register access on a page.
  ASSERT_EQ(dc_phy_write_reg(15, 21, 2, 0x1234), 0u);
  EXPECT_EQ(chip->page_reg(2, 21), 0x1234);
  EXPECT_EQ(chip->page_reg(0, 21), 0) << "page 0 untouched";
  u16 v = 0;
  ASSERT_EQ(dc_phy_read_reg(15, 21, 2, &v), 0u);
  EXPECT_EQ(v, 0x1234);
  EXPECT_EQ(capture_stdout([] { EXPECT_EQ(dc_phy_show_reg(15, 21, 2), 0u); }),
            "PageAddr:0x2 RegAddr:0x15 Value:0x1234\n");
}

TEST_F(Phy, AutoNegotiationAndForcedSpeedAndDuplex) {
  struct Case {
    u32 speed;
    u16 adv_want_set, adv_want_clear, gb_set, gb_clear;
  };
  const Case cases[] = {{2, 0x0D40, 0, 0x0200, 0}, {1, 0x0D40, 0, 0, 0x0300}, {0, 0x0C40, 0x0180, 0, 0x0300}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.speed);
    // Both registers start with the bits that the slower speeds must withdraw, so a missing clear
    // would show. For speed 1, register 4 goes from 0x01E1 to 0x0DE1 and register 9 loses 0x0300.
    chip->set(4, 0x01E1);
    chip->set(9, 0x0300);
    ASSERT_EQ(dc_phy_set_auto_neg(15, c.speed, 1), 0u);
    EXPECT_EQ(chip->get(4) & c.adv_want_set, c.adv_want_set);
    EXPECT_EQ(chip->get(4) & c.adv_want_clear, 0);
    EXPECT_EQ(chip->get(9) & c.gb_set, c.gb_set);
    EXPECT_EQ(chip->get(9) & c.gb_clear, 0);
    EXPECT_EQ(chip->get(0) & 0x1200, 0x1200) << "enabled and restarted";
    u32 speed = 9, en = 9;
    ASSERT_EQ(dc_phy_get_auto_neg(15, &speed, &en), 0u);
    EXPECT_EQ(speed, c.speed);
    EXPECT_EQ(en, 1u);
  }
  EXPECT_EQ(dc_phy_set_auto_neg(15, 3, 1), DC_MVL1512_BAD_ARG);
  ASSERT_EQ(dc_phy_set_auto_neg(15, 0, 0), 0u);
  EXPECT_EQ(chip->get(0) & 0x1000, 0);
  // With neither register offering a speed that get_auto_neg looks for, there is nothing to report
  // and the call is refused.
  chip->set(9, 0);
  chip->set(4, 0);
  u32 speed = 0, en = 0;
  EXPECT_EQ(dc_phy_get_auto_neg(15, &speed, &en), DC_MVL1512_INVALID);
  // Forced speed and duplex through register 0.
  const u16 bits[3] = {0x0000, 0x2000, 0x0040};
  for (u32 s = 0; s < 3; s++) {
    ASSERT_EQ(dc_phy_set_speed(15, s), 0u);
    EXPECT_EQ(chip->get(0) & 0x2040, bits[s]);
    ASSERT_EQ(dc_phy_get_speed(15, &speed), 0u);
    EXPECT_EQ(speed, s);
  }
  EXPECT_EQ(dc_phy_set_speed(15, 3), DC_MVL1512_BAD_ARG);
  // Both speed bits together make 3, which set_speed never writes, so the value is put into the
  // chip directly.
  chip->set(0, 0x2040);
  EXPECT_EQ(dc_phy_get_speed(15, &speed), DC_MVL1512_INVALID);
  for (u32 d = 0; d < 2; d++) {
    ASSERT_EQ(dc_phy_set_duplex(15, d), 0u);
    u32 got = 9;
    ASSERT_EQ(dc_phy_get_duplex(15, &got), 0u);
    EXPECT_EQ(got, d);
  }
  EXPECT_EQ(dc_phy_set_duplex(15, 2), DC_MVL1512_BAD_ARG);
}

TEST_F(Phy, ResolvedStatusFollowsLinkChangesAlsoWhilePolling) {
  u32 up = 9, speed = 9, duplex = 9;
  ASSERT_EQ(dc_phy_query_linkstat(15, &up), 0u);
  EXPECT_EQ(up, 0u);
  EXPECT_EQ(dc_phy_query_speed(15, &speed), DC_MVL1512_INVALID) << "no link: speed not resolved";
  EXPECT_EQ(dc_phy_query_duplex(15, &duplex), DC_MVL1512_INVALID);
  // The 9 from the start is still there, so the refused query did not write its output.
  EXPECT_EQ(speed, 9u);
  chip->set_link(true, 1, false);
  ASSERT_EQ(dc_phy_query_linkstat(15, &up), 0u);
  ASSERT_EQ(dc_phy_query_speed(15, &speed), 0u);
  ASSERT_EQ(dc_phy_query_duplex(15, &duplex), 0u);
  EXPECT_EQ(up, 1u);
  EXPECT_EQ(speed, 1u);
  EXPECT_EQ(duplex, 0u);
  // The partner comes and goes while this thread polls: every answer is
  // either "down, nothing resolved" or one of the partner's modes.
  std::atomic<bool> stop{false};
  std::thread partner([&] {
    for (unsigned i = 0; !stop.load(); i++) {
      // Every third step drops the link; the others bring it up at speed 1 or 2, with the duplex
      // alternating by step.
      chip->set_link(i % 3 != 0, i % 3, i % 2 == 0);
      std::this_thread::yield();
    }
  });
  unsigned ups = 0, downs = 0;
  for (int i = 0; i < 400; i++) {
    u32 s = 9;
    u32 r = dc_phy_query_speed(15, &s);
    if (r == 0) {
      EXPECT_LE(s, 2u);
      ups++;
    } else {
      EXPECT_EQ(r, DC_MVL1512_INVALID);
      EXPECT_EQ(s, 9u) << "a refused query leaves the output alone";
      downs++;
    }
    ASSERT_EQ(dc_phy_query_linkstat(15, &up), 0u);
    EXPECT_LE(up, 1u);
  }
  stop = true;
  partner.join();
  // How many polls find the link up depends on thread timing, so only the total is checked.
  EXPECT_EQ(ups + downs, 400u);
}

TEST_F(Phy, Loopback) {
  u32 mode = 9;
  ASSERT_EQ(dc_phy_get_loopback(15, &mode), 0u);
  EXPECT_EQ(mode, 0u);
  EXPECT_EQ(dc_phy_set_loopback(15, 3), DC_MVL1512_BAD_ARG);
  // Line loopback needs the link.
  EXPECT_EQ(dc_phy_set_loopback(15, 2), DC_MVL1512_LINK_DOWN);
  chip->set_link(true, 2, true);
  ASSERT_EQ(dc_phy_set_loopback(15, 2), 0u);
  EXPECT_EQ(chip->page_reg(2, 21) & 0x4000, 0x4000);
  // Mode 1 while mode 2 is on: refused, nothing changed.
  const u16 r0 = chip->get(0);
  // The driver refuses this from its recorded mode before any register access, which is why
  // register 0 must be unchanged.
  EXPECT_EQ(dc_phy_set_loopback(15, 1), DC_MVL1512_BAD_ARG);
  EXPECT_EQ(chip->get(0), r0);
  ASSERT_EQ(dc_phy_get_loopback(15, &mode), 0u);
  EXPECT_EQ(mode, 2u);
  ASSERT_EQ(dc_phy_set_loopback(15, 0), 0u);
  EXPECT_EQ(chip->page_reg(2, 21) & 0x4000, 0);
  // Internal loopback at the resolved 100/half.
  chip->set_link(true, 1, false);
  ASSERT_EQ(dc_phy_set_loopback(15, 1), 0u);
  // 0x7140 covers the loopback, speed, auto-negotiation and duplex bits. 0x6000 is loopback 0x4000
  // plus 0x2000 for 100M.
  EXPECT_EQ(chip->get(0) & 0x7140, 0x6000) << "loopback, 100 forced, half, no negotiation";
  EXPECT_EQ(chip->get(16) & 0x0400, 0x0400);
  ASSERT_EQ(dc_phy_set_loopback(15, 0), 0u);
  EXPECT_EQ(chip->get(0) & 0x4000, 0);
  EXPECT_EQ(chip->get(16) & 0x0400, 0);
  // Without a link: at the forced speed and duplex of register 0.
  chip->set_link(false);
  chip->set(0, 0x0140);  // 1000 full
  ASSERT_EQ(dc_phy_set_loopback(15, 1), 0u);
  // With the link down the resolved queries fail, so the driver falls back to register 0: 0x0140
  // reads as speed 2 and full duplex, and loopback adds 0x4000.
  EXPECT_EQ(chip->get(0) & 0x7140, 0x4140);
  ASSERT_EQ(dc_phy_get_loopback(15, &mode), 0u);
  EXPECT_EQ(mode, 1u);
}

TEST_F(Phy, ShowAndABusFailureAtEachTransfer) {
  chip->set_link(true, 2, true);
  std::string out = capture_stdout([] { EXPECT_EQ(dc_phy_show(15), 0u); });
  EXPECT_EQ(out, "=== PHY[0x1410dd1] Index[0x5] config as follows ===\n     WorkMode : NEGOTIATE\n   LinkStatus : link up\n");
  chip->set(0, 0x0100);  // forced 10 full
  chip->set_link(false);
  out = capture_stdout([] { EXPECT_EQ(dc_phy_show(15), 0u); });
  EXPECT_EQ(out, "=== PHY[0x1410dd1] Index[0x5] config as follows ===\n     WorkMode : 10M FULL_DUPLEX\n   LinkStatus : link down\n");
  // Every operation that reaches the chip fails when any of its accesses
  // fails, and hands nothing out.
  struct Op {
    const char *what;
    std::function<u32(u32 *)> run;
  };
  // The order matters for show: set_auto_neg has switched negotiation on by then, so show takes
  // the NEGOTIATE path, where the failure of any read is returned.
  const Op ops[] = {
      {"get_devid", [](u32 *o) { return dc_phy_get_devid(15, o); }},
      {"get_intf_mode", [](u32 *o) { return dc_phy_get_intf_mode(15, o); }},
      {"set_intf_mode", [](u32 *) { return dc_phy_set_intf_mode(15, 2); }},
      {"get_speed", [](u32 *o) { return dc_phy_get_speed(15, o); }},
      {"set_speed", [](u32 *) { return dc_phy_set_speed(15, 1); }},
      {"set_duplex", [](u32 *) { return dc_phy_set_duplex(15, 1); }},
      {"set_auto_neg", [](u32 *) { return dc_phy_set_auto_neg(15, 2, 1); }},
      {"query_linkstat", [](u32 *o) { return dc_phy_query_linkstat(15, o); }},
      {"reset", [](u32 *) { return dc_phy_reset(15); }},
      {"show", [](u32 *) { return dc_phy_show(15); }},
  };
  for (const Op &op : ops) {
    SCOPED_TRACE(op.what);
    const unsigned start = bus->reads() + bus->writes();
    u32 v = 0;
    // The first run has to succeed and serves to count the transfers. get_intf_mode takes three:
    // select page 18, read, and select page 0 again.
    capture_stdout([&] { ASSERT_EQ(op.run(&v), 0u); });
    const unsigned n = bus->reads() + bus->writes() - start;
    ASSERT_GT(n, 0u);
    for (unsigned k = 0; k < n; k++) {
      g_fail_at = static_cast<int>(k);
      // A marker that a failed call must leave alone; operations without an output never touch it.
      v = 0xAA;
      capture_stdout([&] { EXPECT_NE(op.run(&v), 0u) << "failure at access " << k; });
      EXPECT_EQ(v, 0xAAu);
      // Switches the failure off again, so the next operation can make its counting run
      // undisturbed.
      g_fail_at = -1;
    }
  }
}

}  // namespace
