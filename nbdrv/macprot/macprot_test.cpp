// The MAC SerDes protection check on simulated MAC register windows and a
// recording fake of the SerDes driver: which MACs are checked, which
// register states lead to a re-adaptation request and what it sends, and
// how the last state follows the link.
#include <string.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bsp/board.h"
#include "bsp/log.h"
#include "bsp/serdes.h"
#include "sim/board.h"
#include "sim/capture.h"
#include "sim/drivers/record_node.h"
#include "sim/uio.h"

namespace {

using ::testing::HasSubstr;
using Bytes = std::vector<u8>;
using sim::w32;


class MacProtect : public ::testing::Test {
 protected:
  void SetUp() override {
    __bsp_log(9, "warm up\n");
    dc_log_set_level(3);
    serdes->accept(0xFF010041, 16);
  }
  void set(size_t win, u32 off, u32 v) { memcpy(eth->window(win) + off, &v, 4); }
  // MAC m's link: PCS bit 5 and link bit 0 (status 3 when both), new-state bit.
  void link(u32 m, bool pcs, bool up, bool now) {
    set(0, m * 0x4000 + 0x400C, pcs ? 1u << 5 : 0);
    set(0, m * 0x4000 + 0x6008, up ? 1 : 0);
    set(0, m * 0x4000 + 0x6060, now ? 1 : 0);
  }
  u32 check(u32 m) { return nb_mac_ctle_dfe_protect(0, &m); }
  sim::Board board;
  std::shared_ptr<sim::UioDevice> eth =
      sim::add_uio(board, "eth_regs", {{"xge", 0x30000000, 0x14000}, {"eth_subctrl", 0x30100000, 0x10000}});
  std::shared_ptr<sim::RecordNode> serdes = sim::install_record_node(board, "/dev/serdes0");
};

TEST_F(MacProtect, ArgumentsAndMacsWithoutProtection) {
  u32 m = 14;
  std::string out = sim::capture_stdout([&] {
    EXPECT_EQ(BSP_NB_ERROR, nb_mac_ctle_dfe_protect(0, nullptr));
    EXPECT_EQ(BSP_NB_ERROR, nb_mac_ctle_dfe_protect(0, &m));
  });
  EXPECT_THAT(out, HasSubstr("[nb_mac_ctle_dfe_protect]para invalid.\r\n"));
  EXPECT_THAT(out, HasSubstr("[nb_mac_ctle_dfe_protect]Invalid MAC address input\n"));
  for (u32 mac = 4; mac < 14; mac++) EXPECT_EQ(0u, check(mac));
  EXPECT_TRUE(serdes->requests().empty());
}

struct LinkCase {
  const char *name;
  bool masked_a, masked_b, pcs, up;
  bool requested;
};

TEST_F(MacProtect, OnlyAnUnmaskedFullLinkIsReadapted) {
  const LinkCase rows[] = {
      {"masked in the first register", true, false, true, true, false},
      {"masked in the second register", false, true, true, true, false},
      {"PCS only", false, false, true, false, false},
      {"link only", false, false, false, true, false},
      {"full link", false, false, true, true, true},
  };
  // MAC 2 is lane 1 of macro 1.
  for (const LinkCase &c : rows) {
    SCOPED_TRACE(c.name);
    serdes->clear();
    set(1, 0x5B38, c.masked_a ? 1u << 2 : 0);
    set(1, 0x5B30, c.masked_b ? 1u << 2 : 0);
    link(2, c.pcs, c.up, false);
    EXPECT_EQ(0u, check(2));
    ASSERT_EQ(c.requested ? 1u : 0u, serdes->requests().size());
    if (c.requested) {
      EXPECT_EQ(0xFF010041u, serdes->requests()[0].req);
      EXPECT_EQ(w32({1, 1, 0, 1}), serdes->requests()[0].sent);
    }
  }
}

TEST_F(MacProtect, TheLastStateFollowsTheLinkAndAFailedRequestKeepsIt) {
  // MAC 1 (lane 2): the first full link is readapted, and the state becomes
  // the new-state bit; while it is 1 nothing is sent.
  link(1, true, true, true);
  EXPECT_EQ(0u, check(1));
  EXPECT_EQ(0u, check(1));
  ASSERT_EQ(1u, serdes->requests().size());
  EXPECT_EQ(w32({1, 2, 0, 1}), serdes->requests()[0].sent);
  link(1, true, true, false);
  EXPECT_EQ(0u, check(1));  // state 1: no request, the state becomes 0
  EXPECT_EQ(1u, serdes->requests().size());
  EXPECT_EQ(0u, check(1));  // state 0: readapted again
  EXPECT_EQ(2u, serdes->requests().size());

  // A refused request is returned and leaves the state at 0.
  link(3, true, true, true);
  serdes->fail_next(0xFF010041, -1, EIO);
  u32 r = 0;
  std::string out = sim::capture_stdout([&] { r = check(3); });
  EXPECT_EQ(DC_SERDES_ERR_IOCTL, r);
  EXPECT_THAT(out, HasSubstr("[nb_mac_ctle_dfe_protect]serdes set rx equalizer err\r\n"));
  EXPECT_EQ(0u, check(3));
  EXPECT_EQ(0u, check(3));
  EXPECT_EQ(4u, serdes->requests().size());  // two of MAC 1, the refused one, the retry, then none
}

TEST(MacProtectWindows, AMissingWindowIsReportedAndReleasesTheFirst) {
  __bsp_log(9, "warm up\n");
  sim::Board board;
  u32 m = 0;
  std::string out = sim::capture_stdout([&] { EXPECT_EQ(BSP_NB_ERROR, nb_mac_ctle_dfe_protect(0, &m)); });
  EXPECT_THAT(out, HasSubstr("[qxdrv_serdes_protect_init]get eth_regs/xge vaddr fails, ret=-2\r\n"));
  auto eth = sim::add_uio(board, "eth_regs", {{"xge", 0x30000000, 0x14000}});
  out = sim::capture_stdout([&] { EXPECT_EQ(BSP_NB_ERROR, nb_mac_ctle_dfe_protect(0, &m)); });
  EXPECT_THAT(out, HasSubstr("[qxdrv_serdes_protect_init]get eth_regs/eth_subctrl vaddr fails, ret=-2\r\n"));
}

}  // namespace
