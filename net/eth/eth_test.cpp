// Ethernet interface control against the real kernel in a private network
// namespace (tap and veth interfaces), with the fake MAC driver of the
// simulated board for the driver-private requests and the self-test, and
// "/proc/net/dev" edge cases from the file builder.
#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bsp/eth.h"
#include "bsp/log.h"
#include "sim/board.h"
#include "sim/capture.h"
#include "sim/drivers/mac_driver.h"
#include "sim/netns.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A simulated board in a private network namespace with the namespace's
// own "/proc/net".
class EthNs : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from this function only, though gtest then leaves out the test body. A
  // derived fixture that calls this SetUp goes on running after a skip unless it asks IsSkipped()
  // itself, as EthDriver does.
  void SetUp() override {
    if (!ns.ok()) GTEST_SKIP() << ns.reason();
    // With the passthrough, dc_eth_get_statistics reads the real counters of the namespace's
    // interfaces. The EthProcNetDev tests at the end do without this fixture and give the board a
    // written file instead.
    board.passthrough("/proc/net/");
    // Most tests here match log lines, successes as well as failures, in captured stdout, so the
    // level is set before each of them. It is a global and is not put back afterwards.
    g_ulCbbLogLevel = 4;
  }
  sim::Board board;
  // Constructed with the fixture, so ok() can be asked as soon as SetUp runs. Members are
  // destroyed in reverse order, so the namespace goes before the board.
  sim::NetNs ns;
};

// ---- Naming ------------------------------------------------------------------

TEST_F(EthNs, NamesAreThePrefixAndNumberOrThePrefixAlone) {
  // Both tst1 and tst exist and get different MTUs, so the value read back tells which name was
  // built: 1400 means prefix plus number, 1300 the prefix alone.
  ASSERT_TRUE(ns.tap("tst1"));
  ASSERT_TRUE(ns.tap("tst"));
  ASSERT_TRUE(ns.ip("link set tst1 mtu 1400"));
  ASSERT_TRUE(ns.ip("link set tst mtu 1300"));
  // One row per way of building a name. "averyverylongname" has 17 characters and the number makes
  // it 18, more than the 15 an interface name can hold, so it is a parameter error and not a
  // failed MTU read.
  struct Case {
    const char *prefix;
    u32 no;
    u32 rc;
    u32 mtu;
  } cases[] = {
      {"tst", 1, 0, 1400},
      {"tst", DC_ETH_NO_NUMBER, 0, 1300},
      {"ts", DC_ETH_NO_NUMBER, DC_ETH_ERR_GET_MTU, 0},            // no prefix match
      {"tst", 2, DC_ETH_ERR_GET_MTU, 0},                         // no such interface
      {"averyverylongname", 1, DC_ETH_ERR_PARAM, 0},             // does not fit 15 characters
      {nullptr, 1, DC_ETH_ERR_PARAM, 0},
  };
  for (const Case &c : cases) {
    // Starts at 0 for each row, so the error rows, which expect 0, also check that a failed call
    // leaves no stray value in the output.
    u32 mtu = 0;
    std::string out = sim::capture_stdout([&] { EXPECT_EQ(dc_eth_get_mtu(c.prefix, c.no, &mtu), c.rc); });
    EXPECT_EQ(mtu, c.mtu) << (c.prefix ? c.prefix : "NULL") << " " << c.no;
  }
  std::string out = sim::capture_stdout([] { EXPECT_EQ(dc_eth_clr_stats(nullptr, 0), DC_ETH_ERR_PARAM); });
  EXPECT_THAT(out, HasSubstr("copy_ifname error,para is null!\n"));
}

// ---- Address, netmask, MTU, MAC ----------------------------------------------------

TEST_F(EthNs, AddressAndNetmaskReachTheKernelAndComeBackInHostOrder) {
  ASSERT_TRUE(ns.tap("eth0"));
  std::string out = sim::capture_stdout([] {
    EXPECT_EQ(dc_eth_set_ip_bystring("eth", 0, "10.9.8.7"), 0u);
    EXPECT_EQ(dc_eth_set_subnetmask_bystring("eth", 0, "255.255.0.0"), 0u);
  });
  EXPECT_THAT(out, HasSubstr("eth0 SIOCSIFADDR ok!ip=0x0a090807\n"));
  EXPECT_THAT(out, HasSubstr("eth0 set mask ok!mask=0xffff0000\n"));
  u32 ip = 0, mask = 0;
  EXPECT_EQ(dc_eth_get_ip("eth", 0, &ip), 0u);
  EXPECT_EQ(dc_eth_get_subnetmask("eth", 0, &mask), 0u);
  EXPECT_EQ(ip, 0x0A090807u);
  EXPECT_EQ(mask, 0xFFFF0000u);
  // The kernel sees the same: its own address listing.
  EXPECT_EQ(dc_eth_set_ip("eth", 0, 0xC0A80102), 0u);
  EXPECT_EQ(dc_eth_set_subnetmask("eth", 0, 0xFFFFFF00), 0u);
  EXPECT_EQ(dc_eth_get_ip("eth", 0, &ip), 0u);
  EXPECT_EQ(dc_eth_get_subnetmask("eth", 0, &mask), 0u);
  EXPECT_EQ(ip, 0xC0A80102u);
  EXPECT_EQ(mask, 0xFFFFFF00u);
}

TEST_F(EthNs, AddressFailuresGiveTheirCodesAndMessages) {
  ASSERT_TRUE(ns.tap("eth0"));
  u32 v = 0;
  // The rows use eth0, which exists but has no address, and eth5, which does not exist. A numeric
  // netmask on a missing interface returns DC_ETH_ERR_SET_ADDR while the text form returns
  // DC_ETH_ERR_SET_MASK, and callers may depend on either. The logged rt is 0x1f00043 whichever of
  // the set or get codes is returned. The expected text of the two inet_pton rows stops at "err="
  // because inet_pton does not set errno for text it cannot parse.
  struct Case {
    const char *what;
    std::function<u32()> call;
    u32 rc;
    const char *msg;
  } cases[] = {
      {"bad text", [] { return dc_eth_set_ip_bystring("eth", 0, "10.1.2"); }, DC_ETH_ERR_ADDR_TEXT,
       "eth inet_pton error!ip=10.1.2,err="},
      {"bad mask text", [] { return dc_eth_set_subnetmask_bystring("eth", 0, "x"); }, DC_ETH_ERR_ADDR_TEXT,
       "inet_pton error!mask=x,err="},
      {"no interface", [] { return dc_eth_set_ip("eth", 5, 0x0A000001); }, DC_ETH_ERR_SET_ADDR,
       "eth5 SIOCSIFADDR error!ip=0x0a000001,rt=0x1f00043\n"},
      {"mask text, no interface", [] { return dc_eth_set_subnetmask_bystring("eth", 5, "255.0.0.0"); },
       DC_ETH_ERR_SET_MASK, "eth5 SIOCSIFNETMASK error!mask=0xff000000,rt=0x1f00043\n"},
      {"numeric mask, no interface", [] { return dc_eth_set_subnetmask("eth", 5, 0xFF000000); },
       DC_ETH_ERR_SET_ADDR, "eth5 SIOCSIFNETMASK error!mask=0xff000000"},
      {"no address yet", [&] { return dc_eth_get_ip("eth", 0, &v); }, DC_ETH_ERR_GET_ADDR,
       "eth0 SIOCGIFADDR error!rt=0x1f00043\n"},
      {"no mask yet", [&] { return dc_eth_get_subnetmask("eth", 0, &v); }, DC_ETH_ERR_GET_MASK,
       "eth0 SIOCGIFNETMASK error!rt=0x1f00043\n"},
      {"NULL text", [] { return dc_eth_set_ip_bystring("eth", 0, nullptr); }, DC_ETH_ERR_PARAM, ""},
      {"NULL out", [] { return dc_eth_get_ip("eth", 0, nullptr); }, DC_ETH_ERR_PARAM, ""},
      {"NULL request", [] { return dc_eth_ioctl(0x8915, nullptr); }, DC_ETH_ERR_PARAM, "param is NULL\n"},
  };
  for (auto &c : cases) {
    u32 rc = 0;
    // The code is carried out of the lambda and compared afterwards. gtest prints its failures to
    // stdout too, so a failed check inside the capture would end up in the text being matched.
    std::string out = sim::capture_stdout([&] { rc = c.call(); });
    EXPECT_EQ(rc, c.rc) << c.what;
    EXPECT_THAT(out, HasSubstr(c.msg)) << c.what;
  }
}

TEST_F(EthNs, MtuAndMacRoundTrip) {
  ASSERT_TRUE(ns.veth("eth2", "peer2"));
  u32 mtu = 0;
  EXPECT_EQ(dc_eth_set_mtu("eth", 2, 1280), 0u);
  EXPECT_EQ(dc_eth_get_mtu("eth", 2, &mtu), 0u);
  EXPECT_EQ(mtu, 1280u);
  // Zero is turned down as a parameter error, whereas the 70000 below passes that check and is
  // refused by the kernel, so the two give different codes.
  EXPECT_EQ(dc_eth_set_mtu("eth", 2, 0), DC_ETH_ERR_PARAM);
  std::string out = sim::capture_stdout([] { EXPECT_EQ(dc_eth_set_mtu("eth", 2, 70000), DC_ETH_ERR_SET_MTU); });
  // The log prints the MTU in hexadecimal without a prefix: 70000 is 0x11170.
  EXPECT_THAT(out, HasSubstr("eth2 SIOCSIFMTU error!mtu=11170,rt=0x1f00043\n"));

  // The lowest bit of the first byte marks a group address. It is clear in 0x02, so the kernel
  // takes this as a station address; it is set in the 0x01 of mcast below.
  const u8 mac[6] = {0x02, 0xAB, 0xCD, 0x01, 0x23, 0x45};
  out = sim::capture_stdout([&] { EXPECT_EQ(dc_eth_set_mac("eth", 2, mac), 0u); });
  EXPECT_THAT(out, HasSubstr("eth2 set mac ok!mac=02abcd012345\n"));
  u8 got[6] = {};
  EXPECT_EQ(dc_eth_get_mac("eth", 2, got), 0u);
  EXPECT_EQ(memcmp(got, mac, 6), 0);
  const u8 mcast[6] = {0x01, 0, 0, 0, 0, 1};  // a group address is refused by the kernel
  // The MAC calls share the netmask codes: a failed set returns DC_ETH_ERR_SET_MASK and a failed
  // get DC_ETH_ERR_GET_MASK. Only the log line, with SIOCSIFHWADDR or SIOCGIFHWADDR, names the
  // real operation.
  out = sim::capture_stdout([&] { EXPECT_EQ(dc_eth_set_mac("eth", 2, mcast), DC_ETH_ERR_SET_MASK); });
  EXPECT_THAT(out, HasSubstr("eth2 SIOCSIFHWADDR error!mac=010000000001,rt=0x1f00043\n"));
  out = sim::capture_stdout([&] { EXPECT_EQ(dc_eth_get_mac("eth", 3, got), DC_ETH_ERR_GET_MASK); });
  EXPECT_THAT(out, HasSubstr("eth3 SIOCGIFHWADDR error!rt=0x1f00043\n"));
}

// The membership is on the interface's multicast list in the kernel after
// the call returns: it did not die with a socket.
TEST_F(EthNs, MulticastMembershipLastsOnTheInterface) {
  ASSERT_TRUE(ns.tap("eth0"));
  const u8 group[6] = {0x01, 0x00, 0x5E, 0x11, 0x22, 0x33};
  EXPECT_EQ(dc_eth_set_mc_mac("eth", 0, group), 0u);
  EXPECT_THAT(sim::NetNs::proc_net("dev_mcast"), HasSubstr("eth0"));
  // The kernel lists the address as twelve hex digits without separators. The interface name alone
  // could also match an entry for another group, so this check is the one that identifies the
  // membership.
  EXPECT_THAT(sim::NetNs::proc_net("dev_mcast"), HasSubstr("01005e112233"));
  std::string out = sim::capture_stdout([&] { EXPECT_EQ(dc_eth_set_mc_mac("eth", 0, nullptr), DC_ETH_ERR_PARAM); });
  EXPECT_THAT(out, HasSubstr("pmac is null pointer!\r\n"));
  // A missing interface gives DC_ETH_ERR_SET_ADDR, the same code that dc_eth_set_ip returns for
  // one.
  out = sim::capture_stdout([&] { EXPECT_EQ(dc_eth_set_mc_mac("eth", 7, group), DC_ETH_ERR_SET_ADDR); });
  EXPECT_THAT(out, HasSubstr("SIOCSIFADDR error!ip\n"));
}

// ---- Flags ------------------------------------------------------------------

TEST_F(EthNs, UpDownAndPromiscuousFlagsChangeOnlyTheirBit) {
  ASSERT_TRUE(ns.tap("eth3"));
  // Promiscuous mode is set while the interface is still down, so the change to up that follows
  // has a bit it could lose.
  EXPECT_EQ(dc_eth_set_promisc_mode("eth", 3, 1), 0u);
  // 9 is neither of the two valid answers, so a getter that returns 0 without writing its output
  // is noticed.
  u32 st = 9, pr = 9;
  EXPECT_EQ(dc_eth_get_promisc_mode("eth", 3, &pr), 0u);
  EXPECT_EQ(pr, 1u);
  std::string out = sim::capture_stdout([] { EXPECT_EQ(dc_eth_set_updown_status("eth", 3, 1), 0u); });
  EXPECT_THAT(out, HasSubstr("name:eth no:3 status:1 set updown OK!\n"));
  EXPECT_EQ(dc_eth_get_updown_status("eth", 3, &st), 0u);
  EXPECT_EQ(st, 1u);
  // Up and promiscuous are bits of one flags word. A setter that wrote a fresh word instead of
  // changing its own bit would clear the promiscuous bit here.
  EXPECT_EQ(dc_eth_get_promisc_mode("eth", 3, &pr), 0u);
  EXPECT_EQ(pr, 1u) << "taking the interface down kept the promiscuous flag";
  EXPECT_EQ(dc_eth_set_updown_status("eth", 3, 0), 0u);
  // The v2 setter clears the bit that dc_eth_set_promisc_mode set, which shows that both act on
  // the same flag.
  EXPECT_EQ(dc_eth_set_promisc_mode_v2("eth", 3, 0), 0u);
  EXPECT_EQ(dc_eth_get_updown_status("eth", 3, &st), 0u);
  EXPECT_EQ(dc_eth_get_promisc_mode("eth", 3, &pr), 0u);
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(pr, 0u);
  EXPECT_EQ(sim::NetNs::index("eth3") != 0, true);
}

TEST_F(EthNs, FlagChangesRefuseBadArgumentsWithoutTouchingTheInterface) {
  ASSERT_TRUE(ns.tap("eth0"));
  // eth8 really exists, so the refusal further down comes from its number and not from a missing
  // interface.
  ASSERT_TRUE(ns.tap("eth8"));
  std::string out;
  // Only 0 and 1 are valid states. The read that follows checks that the 2 was not taken as
  // "nonzero means up": a new tap is down and has to stay down.
  out = sim::capture_stdout([] { EXPECT_EQ(dc_eth_set_updown_status("eth", 0, 2), DC_ETH_ERR_PARAM); });
  u32 st = 9;
  EXPECT_EQ(dc_eth_get_updown_status("eth", 0, &st), 0u);
  EXPECT_EQ(st, 0u);
  // Number 8 has no flag lock, so the change is refused before the flags are written. Reading
  // needs no lock, which is why dc_eth_get_updown_status still works for eth8 below. The changes
  // on eth3 and eth5 in these tests succeed.
  out = sim::capture_stdout([] { EXPECT_EQ(dc_eth_set_updown_status("eth", 8, 1), DC_ETH_ERR_NO_FLAGLOCK); });
  EXPECT_THAT(out, HasSubstr("param error, eth_no 8!\n"));
  EXPECT_THAT(out, HasSubstr("get netifattr error!eth_name=eth, eth_no=8.\n"));
  EXPECT_THAT(out, HasSubstr("name:eth no:8 status:1 set updown error,rt=0x1f0000a\n"));
  EXPECT_EQ(dc_eth_get_updown_status("eth", 8, &st), 0u);
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(dc_eth_set_promisc_mode_v2("eth", 0, 2), DC_ETH_ERR_PARAM);
  out = sim::capture_stdout([] { EXPECT_EQ(dc_eth_set_promisc_mode(nullptr, 0, 1), DC_ETH_ERR_PARAM); });
  EXPECT_THAT(out, HasSubstr("param is NULL\n"));
  // A missing interface: the flag read fails, and the lock is given back
  // (the next change on the same number still works).
  out = sim::capture_stdout([] { EXPECT_EQ(dc_eth_set_promisc_mode_v2("eth", 5, 1), DC_ETH_ERR_GETFLAGS); });
  // The two lines come from two levels: first the raw ioctl result, -1 with errno 19 (ENODEV),
  // then the setter's own line with the library code 0x1f0003d.
  EXPECT_THAT(out, HasSubstr("SIOCGIFFLAGS error!rt=0xffffffff,err=19\n"));
  EXPECT_THAT(out, HasSubstr("eth5 setifflag error!rt=0x1f0003d\n"));
  ASSERT_TRUE(ns.tap("eth5"));
  EXPECT_EQ(dc_eth_set_promisc_mode_v2("eth", 5, 1), 0u);
  out = sim::capture_stdout([&] { EXPECT_EQ(dc_eth_get_updown_status("eth", 6, &st), DC_ETH_ERR_GETFLAGS); });
  EXPECT_THAT(out, HasSubstr("eth get updown error!rt=0x1f0003d\n"));
}

// ---- MAC driver --------------------------------------------------------------

class EthDriver : public EthNs {
 protected:
  // The tap and the board's netdev carry the same name: eth0 exists in the kernel, and the
  // driver-private requests for it are answered by drv. The check for a skip is needed because
  // GTEST_SKIP in the base SetUp returns only from there.
  void SetUp() override {
    EthNs::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(ns.tap("eth0"));
    board.add_netdev("eth0", drv);
  }
  // Shared with the board, so a test can script replies and failures through this pointer and read
  // back what the driver received. The 8 returns as the flow table count in
  // FlowTableEntriesTravelFortyBytes, where index 3 is accepted and index 8 refused.
  std::shared_ptr<sim::MacDriver> drv = std::make_shared<sim::MacDriver>(8);
};

TEST_F(EthDriver, DuplexSpeedCountersAndPortCommands) {
  std::string out = sim::capture_stdout([] { EXPECT_EQ(dc_eth_set_duplex_speed("eth", 0, 0, 100), 0u); });
  EXPECT_THAT(out, HasSubstr("eth0 set duplex(0) speed(100) ok\n"));
  EXPECT_EQ(drv->duplex(), 0u);
  EXPECT_EQ(drv->speed(), 100u);
  // Neither 9 is an expected answer, so an output left unwritten would fail the comparisons below.
  u32 d = 9, s = 9;
  EXPECT_EQ(dc_eth_get_duplex_speed("eth", 0, &d, &s), 0u);
  EXPECT_EQ(d, 0u);
  EXPECT_EQ(s, 100u);
  EXPECT_EQ(dc_eth_clr_stats("eth", 0), 0u);
  EXPECT_EQ(dc_eth_reinit_port("eth", 0, 0), 0u);
  EXPECT_EQ(nb_eth_reinit_port("eth", 0), 0u);
  EXPECT_EQ(drv->counter_clears(), 1u);
  // Two, because dc_eth_reinit_port and nb_eth_reinit_port both arrive at the same driver
  // operation.
  EXPECT_EQ(drv->port_reinits(), 2u);
  // The nb_ log attaches the driver's log area on its first call, which
  // logs nothing; the second call shows the line.
  sim::capture_stdout([] { nb_eth_reinit_port(nullptr, 0); });
  out = sim::capture_stdout([] { EXPECT_EQ(nb_eth_reinit_port(nullptr, 0), BSP_NB_ERROR); });
  EXPECT_THAT(out, HasSubstr("[nb_eth_reinit_port]param is NULL\n"));

  // The driver refuses: each command's own message and 0x1F00043.
  struct Case {
    // The failed read logs speed(0) although s still holds 100 from the successful read above, so
    // the numbers in that line are not the caller's old values.
    std::function<u32()> call;
    const char *msg;
  } cases[] = {
      {[] { return dc_eth_set_duplex_speed("eth", 0, 1, 10); }, "eth0 set duplex(1) speed(10) error, rt=0x1f00043\n"},
      {[&] { return dc_eth_get_duplex_speed("eth", 0, &d, &s); }, "eth0 get duplex(0) speed(0) error, rt=0x1f00043\n"},
      {[] { return dc_eth_clr_stats("eth", 0); }, "eth0 cmd(2), rt=0x1f00043\n"},
      {[] { return dc_eth_reinit_port("eth", 0, 0); }, "eth0 cmd(9), rt=0x1f00043\n"},
  };
  for (auto &c : cases) {
    // Armed again in each round, right before the call that is to meet it. EIO is errno 5, the
    // err=5 expected below. All four rows expect cmd=0x89f9 there, so the operations share one
    // private request and are told apart by the command carried inside it.
    drv->fail(sim::Op::Ioctl, 1, EIO);
    u32 rc = 0;
    out = sim::capture_stdout([&] { rc = c.call(); });
    EXPECT_EQ(rc, DC_ETH_ERR_IOCTL);
    EXPECT_THAT(out, HasSubstr(c.msg));
    EXPECT_THAT(out, HasSubstr("Err ioctl!rt=0xffffffff,cmd=0x89f9,err=5\n"));
  }
}

// The caller must offer at least 88 bytes, though only the first 40 are carried in either
// direction: a size of 87 is a parameter error and 88 is accepted. A caller must not expect bytes
// 40 to 87 to be stored or returned.
TEST_F(EthDriver, FlowTableEntriesTravelFortyBytes) {
  u32 count = 0;
  std::string out = sim::capture_stdout([&] { EXPECT_EQ(dc_eth_get_res_flwtbl_count("eth", 0, &count), 0u); });
  EXPECT_EQ(count, 8u);
  EXPECT_THAT(out, HasSubstr("eth0 get flwtbl cnt ok cnt = 8\n"));
  u8 entry[88];
  // Bytes 1 to 88, all different and none zero, so a shifted, shortened or zeroed copy cannot
  // compare equal.
  for (unsigned i = 0; i < sizeof entry; i++) entry[i] = static_cast<u8>(i + 1);
  out = sim::capture_stdout([&] { EXPECT_EQ(dc_eth_set_flwtbl("eth", 0, 3, entry, 88), 0u); });
  EXPECT_THAT(out, HasSubstr("eth0 set flwtbl ok index = 3\n"));
  auto stored = drv->entry(3);
  EXPECT_EQ(memcmp(stored.data(), entry, 40), 0);
  u8 back[100];
  // The filler makes writes past the record visible. If the copy ran on with the entry's pattern,
  // back[40] would hold 41 instead of 0xEE.
  memset(back, 0xEE, sizeof back);
  EXPECT_EQ(dc_eth_get_flwtbl("eth", 0, 3, back, sizeof back), 0u);
  EXPECT_EQ(memcmp(back, entry, 40), 0);
  EXPECT_EQ(back[40], 0xEE) << "only forty bytes come back";

  // The first four rows are refused for their arguments. Indexes 8 and 9 come back as
  // DC_ETH_ERR_IOCTL and not as a parameter error, so the range is judged on the driver's side.
  // The flow table messages print the code in decimal: 32505923 is 0x1F00043.
  struct Case {
    std::function<u32()> call;
    u32 rc;
    const char *msg;
  } cases[] = {
      {[&] { return dc_eth_set_flwtbl("eth", 0, 1, entry, 87); }, DC_ETH_ERR_PARAM, "para error!\n"},
      {[&] { return dc_eth_get_flwtbl("eth", 0, 1, nullptr, 88); }, DC_ETH_ERR_PARAM, "para error!\n"},
      {[&] { return dc_eth_set_flwtbl(nullptr, 0, 1, entry, 88); }, DC_ETH_ERR_PARAM, "para error!\n"},
      {[&] { return dc_eth_get_res_flwtbl_count("eth", 0, nullptr); }, DC_ETH_ERR_PARAM, "para error!\n"},
      {[&] { return dc_eth_set_flwtbl("eth", 0, 8, entry, 88); }, DC_ETH_ERR_IOCTL,
       "eth0 set flwtbl index = 8 error = 32505923\n"},
      {[&] { return dc_eth_get_flwtbl("eth", 0, 9, back, 88); }, DC_ETH_ERR_IOCTL,
       "eth0 get flwtbl index = 9 error = 32505923\n"},
  };
  for (auto &c : cases) {
    u32 rc = 0;
    out = sim::capture_stdout([&] { rc = c.call(); });
    EXPECT_EQ(rc, c.rc) << c.msg;
    EXPECT_THAT(out, HasSubstr(c.msg));
  }
  drv->fail(sim::Op::Ioctl, 1, EIO);
  out = sim::capture_stdout([&] { EXPECT_EQ(dc_eth_get_res_flwtbl_count("eth", 0, &count), DC_ETH_ERR_IOCTL); });
  EXPECT_THAT(out, HasSubstr("eth0 get flwtbl cnt error = 32505923\n"));
}

TEST_F(EthDriver, LinkStateInTheRecordOrThroughItsPointer) {
  // The driver can answer in the request record or through a pointer held in it. Each reader is
  // paired with the form it understands, dc_eth_get_linkup with the first and the v2 call with the
  // second, and each pair is tried with link up and link down.
  struct Case {
    sim::MacDriver::LinkReply how;
    u32 state;
    bool v2;
  } cases[] = {
      {sim::MacDriver::LinkReply::InRecord, 1, false},
      {sim::MacDriver::LinkReply::InRecord, 0, false},
      {sim::MacDriver::LinkReply::ThroughPointer, 1, true},
      {sim::MacDriver::LinkReply::ThroughPointer, 0, true},
  };
  for (auto &c : cases) {
    drv->link(c.state, c.how);
    // 7 is no link state, so a reader that looks in the wrong place and leaves the output alone is
    // caught for both 0 and 1.
    u32 up = 7;
    EXPECT_EQ((c.v2 ? dc_eth_get_linkup_v2 : dc_eth_get_linkup)("eth", 0, &up), 0u);
    EXPECT_EQ(up, c.state);
  }
  drv->fail(sim::Op::Ioctl, 1, EIO);
  u32 up = 0;
  std::string out = sim::capture_stdout([&] { EXPECT_EQ(dc_eth_get_linkup("eth", 0, &up), DC_ETH_ERR_IOCTL); });
  EXPECT_THAT(out, HasSubstr("eth0 SIOCGETLINKUP error!rt=0x1f00043\n"));
  // An interface without the board's driver does not answer the request.
  ASSERT_TRUE(ns.tap("eth1"));
  EXPECT_EQ(dc_eth_get_linkup("eth", 1, &up), DC_ETH_ERR_IOCTL);
}

TEST_F(EthDriver, SelfTestResultsAreSizedByTheDriversCount) {
  // More results than a fixed 352-byte buffer would hold.
  std::vector<uint64_t> results(60, 0);
  // Sixty results of 8 bytes take 480 bytes, while 352 bytes hold 44. The call reports the first
  // result, so the 7 in the last slot is there to show up if the wrong end were read, and r must
  // become 0.
  results[0] = 0;
  results[59] = 7;
  drv->self_test(results);
  u64 r = 9;
  EXPECT_EQ(dc_eth_loopback_test("eth", 0, &r), 0u);
  EXPECT_EQ(r, 0u);
  drv->self_test({5});
  EXPECT_EQ(dc_eth_loopback_test("eth", 0, &r), 0u);
  EXPECT_EQ(r, 5u);
  // A driver that reports no results leaves nothing to return, and the call fails instead of
  // passing off the 5 from before as a new result.
  drv->self_test({});
  std::string out = sim::capture_stdout([&] { EXPECT_EQ(dc_eth_loopback_test("eth", 0, &r), DC_ETH_ERR_IOCTL); });
  EXPECT_THAT(out, HasSubstr("eth0 loopback test error, ret=0x1f00043\n"));
  EXPECT_EQ(dc_eth_loopback_test("eth", 0, nullptr), DC_ETH_ERR_PARAM);
}

TEST_F(EthDriver, AutonegotiationSettingsOfThePhy) {
  // Makes 3 the PHY id that the driver answers for. The calls with id 4 further down fail for that
  // reason alone.
  drv->phy_settings(true, 3);
  std::string out =
      sim::capture_stdout([] { EXPECT_EQ(dc_eth_set_autoneg("eth", 0, 3, 5, 1000, 9), 0u); });
  // The log shows the caller's raw 5 and 9, while the driver receives 1 for both, as the next
  // checks show: any nonzero duplex or enable counts as 1. The line logged by the read below
  // therefore says duplex(1) and enable(1).
  EXPECT_THAT(out, HasSubstr("eth0 set phy_id(3) duplex(5) speed(1000) enable(9)\n"));
  EXPECT_EQ(drv->duplex(), 1u);
  EXPECT_EQ(drv->speed(), 1000u);
  EXPECT_EQ(drv->autoneg(), 1u);
  EXPECT_EQ(drv->advertising(), 0x6Au);
  EXPECT_EQ(drv->lp_advertising(), 0x6Au);
  u32 d = 0, s = 0, e = 0;
  out = sim::capture_stdout([&] { EXPECT_EQ(dc_eth_get_autoneg("eth", 0, 3, &d, &s, &e), 0u); });
  EXPECT_THAT(out, HasSubstr("eth0 get phy_id(3) duplex(1) speed(1000) enable(1)\n"));
  // Switching autonegotiation off also clears the advertising word, 0x6A until now. The forced
  // duplex 0 has to replace the earlier 1.
  EXPECT_EQ(dc_eth_set_autoneg("eth", 0, 3, 0, 100, 0), 0u);
  EXPECT_EQ(drv->autoneg(), 0u);
  EXPECT_EQ(drv->advertising(), 0u);
  EXPECT_EQ(drv->duplex(), 0u);
  out = sim::capture_stdout([&] { EXPECT_EQ(dc_eth_get_autoneg("eth", 0, 4, &d, &s, &e), DC_ETH_ERR_IOCTL); });
  EXPECT_THAT(out, HasSubstr("eth0 get phy_id(4)  error, ret=0x1f00043\n"));
  out = sim::capture_stdout([&] { EXPECT_EQ(dc_eth_set_autoneg("eth", 0, 4, 1, 10, 1), DC_ETH_ERR_IOCTL); });
  EXPECT_THAT(out, HasSubstr("eth0 set phy_id(4) duplex(1) speed(10) enable(1) error, ret=0x1f00043\n"));
  EXPECT_EQ(dc_eth_get_autoneg("eth", 0, 3, nullptr, &s, &e), DC_ETH_ERR_PARAM);
}

// ---- The kernel's ethtool answers ------------------------------------------

TEST_F(EthNs, EthtoolStatisticsOfAVethAreTheKernels) {
  ASSERT_TRUE(ns.veth("eth0", "eth1"));
  {
    // A user-mode emulator may not pass ethtool requests through.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq r = {};
    strcpy(r.ifr_name, "eth0");
    u32 cmd[2] = {0x0a /* ETHTOOL_GLINK: {cmd, value} */, 0};
    r.ifr_data = reinterpret_cast<char *>(cmd);
    errno = 0;
    int rc = ioctl(s, 0x8946, &r);
    // Saved before close, which may change errno. Only ENOSYS leads to a skip; any other failure
    // lets the test go on and be reported by the checks below.
    int e = errno;
    close(s);
    if (rc != 0 && e == ENOSYS) GTEST_SKIP() << "ethtool requests are not passed through here (user-mode emulator)";
  }
  std::vector<u64> st(64, 0xDEAD);
  // With a null buffer the return value is a number of counters, not an error code. With a buffer,
  // 43 slots are the least accepted: 42 is a parameter error, while the call for eth7 below passes
  // 43 and gets as far as the kernel.
  EXPECT_EQ(dc_eth_get_stats("eth", 0, nullptr, 43), 43u);
  EXPECT_EQ(dc_eth_get_stats("eth", 0, st.data(), 42), DC_ETH_ERR_PARAM);
  EXPECT_EQ(dc_eth_get_stats(nullptr, 0, st.data(), 43), DC_ETH_ERR_PARAM);
  // An ASSERT, because st still holds the 0xDEAD filler if the call fails and the comparison with
  // the peer's index would mean nothing.
  ASSERT_EQ(dc_eth_get_stats("eth", 0, st.data(), 64), 0u);
  // A veth's first counter is the index of its peer.
  EXPECT_EQ(st[0], sim::NetNs::index("eth1"));
  std::string out = sim::capture_stdout([&] { EXPECT_EQ(dc_eth_get_stats("eth", 7, st.data(), 43), DC_ETH_ERR_IOCTL); });
  EXPECT_THAT(out, HasSubstr("eth7 get stats error, ret=0x1f00043\n"));
  // The kernel's negotiation settings of a veth: 10000 full duplex, no
  // autonegotiation; a veth cannot be set.
  u32 d = 0, s = 0, e = 9;
  // The variables start at 0, 0 and 9, each different from the expected 1, 10000 and 0, so all
  // three outputs must really have been written.
  EXPECT_EQ(dc_eth_get_autoneg("eth", 0, 0, &d, &s, &e), 0u);
  EXPECT_EQ(d, 1u);
  EXPECT_EQ(s, 10000u);
  EXPECT_EQ(e, 0u);
  EXPECT_EQ(dc_eth_set_autoneg("eth", 0, 0, 1, 1000, 1), DC_ETH_ERR_IOCTL);
  // A veth has no self-test.
  u64 r = 0;
  out = sim::capture_stdout([&] { EXPECT_EQ(dc_eth_loopback_test("eth", 0, &r), DC_ETH_ERR_IOCTL); });
  EXPECT_THAT(out, HasSubstr("eth0 loopback test error, ret=0x1f00043\n"));
}

// ---- "/proc/net/dev" -------------------------------------------------------------

TEST_F(EthNs, ProcNetDevCountsTheFramesSentOnAVeth) {
  ASSERT_TRUE(ns.veth("eth0", "eth1"));
  // Protocol 0 makes this a socket for sending only: no frames are queued on it. SOCK_RAW means
  // the buffer has to hold the whole Ethernet header.
  int s = socket(AF_PACKET, SOCK_RAW, 0);
  ASSERT_GE(s, 0);
  struct sockaddr_ll ll = {};
  ll.sll_family = AF_PACKET;
  ll.sll_ifindex = static_cast<int>(sim::NetNs::index("eth0"));
  ll.sll_halen = 6;
  memset(ll.sll_addr, 0xFF, 6);
  // A broadcast destination in bytes 0 to 5, a zero source in 6 to 11, the EtherType in 12 and 13,
  // and zero payload up to 100 bytes.
  u8 frame[100] = {};
  memset(frame, 0xFF, 6);
  frame[12] = 0x88;
  frame[13] = 0xB5;  // local experimental EtherType
  // The interfaces may have counted frames before this point, so the checks compare differences
  // from these two readings and not totals.
  dc_eth_statistics before0{}, before1{};
  ASSERT_EQ(dc_eth_get_statistics("eth", 0, &before0), 0u);
  ASSERT_EQ(dc_eth_get_statistics("eth", 1, &before1), 0u);
  for (int i = 0; i < 5; i++)
    ASSERT_EQ(sendto(s, frame, sizeof frame, 0, reinterpret_cast<sockaddr *>(&ll), sizeof ll), 100);
  close(s);
  // The peer counts a frame when its receive side has run, which may be a
  // moment after the send returns: poll, bounded at 10 s.
  dc_eth_statistics a{}, b{};
  // Running out of tries is not a failure in itself; the exact comparisons after the loop report
  // it. They also fail if more than five frames were counted, since the loop stops at five or
  // more.
  for (int tries = 0; tries < 1000; tries++) {
    ASSERT_EQ(dc_eth_get_statistics("eth", 0, &a), 0u);
    ASSERT_EQ(dc_eth_get_statistics("eth", 1, &b), 0u);
    if (a.tx_packets - before0.tx_packets >= 5 && b.rx_packets - before1.rx_packets >= 5) break;
    usleep(10000);
  }
  EXPECT_EQ(a.tx_packets - before0.tx_packets, 5u);
  // Five frames of 100 bytes, with the 14 bytes of Ethernet header counted in.
  EXPECT_EQ(a.tx_bytes - before0.tx_bytes, 500u);
  EXPECT_EQ(b.rx_packets - before1.rx_packets, 5u);
  EXPECT_EQ(b.rx_bytes - before1.rx_bytes, 500u);
  EXPECT_EQ(dc_eth_get_statistics("eth", 9, &a), DC_ETH_ERR_NOT_FOUND);
}

// dc_eth_get_statistics looks for the word "compressed" in the second line to choose between 16
// and 15 columns, so editing this text changes how the rows below it are parsed.
const char kHead16[] =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
    "carrier compressed\n";
// Without "compressed" in the second line, 15 numbers make a complete row and tx_compressed is set
// to 0.
const char kHead15[] =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame multicast|bytes    packets errs drop fifo colls carrier\n";

TEST(EthProcNetDev, ColumnsGoToTheirFieldsIn64Bits) {
  sim::Board board;
  // The eth10 line stands first, so a match by prefix would stop there and give rx_bytes 1. In the
  // eth1 line no two columns hold the same number, so two swapped fields cannot go unnoticed.
  board.file("/proc/net/dev",
             std::string(kHead16) +
                 "  eth10: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"
                 "   eth1:8589934592 4294967297 4294967299 4 5 6 7 8 9 10 11 12 13 14 15 16\n");
  dc_eth_statistics st;
  // Filled with a nonzero pattern so that the reserved checks at the end prove that the call
  // clears the whole record and does not just set the named fields.
  memset(&st, 0xAA, sizeof st);
  ASSERT_EQ(dc_eth_get_statistics("eth", 1, &st), 0u);
  // 8589934592 is 2^33 and 4294967297 is 2^32 + 1. Cut to 32 bits they would read 0 and 1.
  EXPECT_EQ(st.rx_bytes, 8589934592ull);
  EXPECT_EQ(st.rx_packets, 4294967297ull);
  EXPECT_EQ(st.rx_errors, 3u);  // low 32 bits of 2^32 + 3
  EXPECT_EQ(st.rx_dropped, 4u);
  EXPECT_EQ(st.rx_fifo_errors, 5u);
  EXPECT_EQ(st.rx_frame_errors, 6u);
  EXPECT_EQ(st.rx_compressed, 7u);
  EXPECT_EQ(st.rx_multicast, 8u);
  EXPECT_EQ(st.tx_bytes, 9u);
  EXPECT_EQ(st.tx_packets, 10u);
  EXPECT_EQ(st.tx_errors, 11u);
  EXPECT_EQ(st.tx_dropped, 12u);
  EXPECT_EQ(st.tx_fifo_errors, 13u);
  EXPECT_EQ(st.collisions, 14u);
  EXPECT_EQ(st.tx_carrier_errors, 15u);
  EXPECT_EQ(st.tx_compressed, 16u);
  const u32 zero[3] = {};
  EXPECT_EQ(memcmp(st.reserved0, zero, sizeof st.reserved0), 0);
  EXPECT_EQ(memcmp(st.reserved1, zero, sizeof st.reserved1), 0);
  EXPECT_EQ(memcmp(st.reserved2, zero, sizeof st.reserved2), 0);
}

TEST(EthProcNetDev, FormatsSpacingAndWholeNames) {
  // A row with too few readable numbers is skipped and the search goes on, so the cut line yields
  // to the second eth0 line with 4 packets. 99999999999999999999 exceeds the 64-bit maximum of
  // 18446744073709551615, so parsing stops after one number, the row is skipped and nothing is
  // found. Blanks around the name are trimmed, which lets "eth0 :" match.
  struct Case {
    const char *what;
    std::string file;
    const char *name;
    u32 no;
    u32 rc;
    // The second column and, below, the sixteenth stand for both ends of a row: if these two are
    // right, the columns were counted correctly across the whole line.
    u64 rx_packets;
    u32 tx_compressed;
  } cases[] = {
      {"15 columns", std::string(kHead15) + "  eth0: 100 7 0 0 0 0 0 0 200 9 0 0 0 0 0\n", "eth", 0, 0, 7, 0},
      {"no space after the colon", std::string(kHead16) + "eth0:100 7 0 0 0 0 0 0 200 9 0 0 0 0 0 3\n", "eth", 0, 0,
       7, 3},
      {"tabs and wide gaps", std::string(kHead16) + "\teth0 :  100\t 7   0 0 0 0 0 0 200 9 0 0 0 0 0 3\n", "eth", 0,
       0, 7, 3},
      {"prefix of a longer name only", std::string(kHead16) + " eth10: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n",
       "eth", 1, DC_ETH_ERR_NOT_FOUND, 0, 0},
      {"a line cut short, then the right one",
       std::string(kHead16) + " eth0: 1 2 3\n eth0: 1 4 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n", "eth", 0, 0, 4, 16},
      {"a counter beyond 64 bits", std::string(kHead16) + " eth0: 1 99999999999999999999 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n",
       "eth", 0, DC_ETH_ERR_NOT_FOUND, 0, 0},
      {"no number", std::string(kHead16) + "   lo: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n", "lo",
       DC_ETH_NO_NUMBER, 0, 2, 16},
      {"headers only", std::string(kHead16), "eth", 0, DC_ETH_ERR_NOT_FOUND, 0, 0},
  };
  for (auto &c : cases) {
    sim::Board board;
    board.file("/proc/net/dev", c.file);
    // Cleared for each row. The call fills the record only after a complete row has matched, so
    // the failing cases expect these zeros to be still there.
    dc_eth_statistics st{};
    EXPECT_EQ(dc_eth_get_statistics(c.name, c.no, &st), c.rc) << c.what;
    EXPECT_EQ(st.rx_packets, c.rx_packets) << c.what;
    EXPECT_EQ(st.tx_compressed, c.tx_compressed) << c.what;
  }
}

TEST(EthProcNetDev, MessagesOfTheFailures) {
  // These are plain tests without the EthNs fixture, so nothing else sets the log level for them.
  g_ulCbbLogLevel = 4;
  sim::Board board;
  dc_eth_statistics st{};
  // The board has no such file yet, so the open fails with errno 2 (ENOENT), the number in the
  // message.
  std::string out = sim::capture_stdout([&] { EXPECT_EQ(dc_eth_get_statistics("eth", 0, &st), DC_ETH_ERR_OPEN); });
  EXPECT_THAT(out, HasSubstr("fopen /proc/net/dev error(2)\n"));
  // One header line only: the second next_line call finds no text left, and the function gives up
  // before it looks for the interface.
  board.file("/proc/net/dev", "Inter-|\n");
  out = sim::capture_stdout([&] { EXPECT_EQ(dc_eth_get_statistics("eth", 0, &st), DC_ETH_ERR_NOT_FOUND); });
  EXPECT_THAT(out, HasSubstr("[dc_eth_get_statistics] fgets err\n"));
  board.file("/proc/net/dev", std::string(kHead16) + " eth0: 1 2 3\n");
  out = sim::capture_stdout([&] { EXPECT_EQ(dc_eth_get_statistics("eth", 0, &st), DC_ETH_ERR_NOT_FOUND); });
  // The number is the count of columns read plus one: three were read, so it says 4. The row is
  // then skipped, and the search ends in DC_ETH_ERR_NOT_FOUND.
  EXPECT_THAT(out, HasSubstr("sscanf_s error(4)\n"));
  EXPECT_THAT(out, HasSubstr("sscanf_s error\n"));
  out = sim::capture_stdout([&] { EXPECT_EQ(dc_eth_get_statistics(nullptr, 0, &st), DC_ETH_ERR_PARAM); });
  EXPECT_THAT(out, HasSubstr("param is null pointer!\r\n"));
  EXPECT_EQ(dc_eth_get_statistics("eth", 0, nullptr), DC_ETH_ERR_PARAM);
}

}  // namespace
