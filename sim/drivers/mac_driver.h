// Fake MAC driver behind an Ethernet interface of the simulated board.
//
// Registered with Board::add_netdev(ifname, driver), it answers the
// interface requests that only the board's MAC driver answers, on any
// socket, for that interface name; every other request (and every other
// ethtool command) goes to the host kernel, so the interface itself (a veth
// or dummy device in the test's network namespace) keeps its real
// addresses, flags, MTU, statistics and packet sockets.
//
// Kernel behaviours it models:
// - driver-private request 9 (SIOCDEVPRIVATE + 9): the request's data
//   pointer addresses a record whose first u32 is the command:
//   0 set duplex and speed {0, duplex, speed}; 1 get them (same record,
//   filled); 2 clear the driver's counters {2}; 5 flow-table size {5, count};
//   6 set entry {6, index, 40 bytes}; 7 get entry (same record, filled);
//   9 re-initialise the port {9}. An unknown command or an index at or
//   beyond the table size is refused with EINVAL, a null data pointer with
//   EFAULT.
// - driver-private request 10 (SIOCDEVPRIVATE + 10): link state, either in
//   the request union's first u32 (LinkReply::InRecord) or through the
//   union's data pointer (LinkReply::ThroughPointer), as the two driver
//   generations do.
// - SIOCETHTOOL ETHTOOL_GSSET_INFO for the self-test set alone, and
//   ETHTOOL_TEST: the driver's self-test results (loopback first); the
//   request's len must equal the driver's result count (EINVAL otherwise),
//   as the kernel's ethtool layer checks.
// - SIOCETHTOOL ETHTOOL_GSET / ETHTOOL_SSET when phy_settings(true): the
//   legacy negotiation settings of the PHY at one address (EINVAL for
//   another address).
// Fault injection (Node::fail with Op::Ioctl) applies to every request it
// answers.
#pragma once

#include <stdint.h>

#include <array>
#include <vector>

#include "sim/board.h"

namespace sim {

class MacDriver : public Node {
 public:
  enum class LinkReply { InRecord, ThroughPointer };
  static constexpr size_t kEntryBytes = 40;
  using Entry = std::array<uint8_t, kEntryBytes>;

  explicit MacDriver(uint32_t flow_entries = 16);

  int ioctl(uint32_t req, unsigned long arg) override;

  // State, for setting up and checking.
  void link(uint32_t state, LinkReply how);
  void self_test(std::vector<uint64_t> results);
  void phy_settings(bool on, uint32_t phy_address = 0);
  uint32_t duplex() const;
  uint32_t speed() const;
  uint32_t counter_clears() const;
  uint32_t port_reinits() const;
  Entry entry(uint32_t index) const;
  void set_entry(uint32_t index, const Entry &e);
  uint32_t autoneg() const;
  uint32_t advertising() const;
  uint32_t lp_advertising() const;
  uint8_t phy_address_seen() const;

 private:
  int mac_cmd(void *rec);
  int ethtool(void *data, unsigned long arg);
  mutable std::mutex mu_;
  uint32_t duplex_ = 1, speed_ = 1000, clears_ = 0, reinits_ = 0;
  std::vector<Entry> table_;
  uint32_t link_ = 1;
  LinkReply link_how_ = LinkReply::InRecord;
  std::vector<uint64_t> test_results_;
  bool phy_ = false;
  uint32_t phy_addr_ = 0;
  uint8_t phy_seen_ = 0;
  uint32_t autoneg_ = 1, advertising_ = 0, lp_advertising_ = 0;
};

}  // namespace sim
