/*
 * Answers interface requests from in-memory driver state and hands the ethtool commands it does
 * not model to the host kernel. Control enters at ioctl, which picks the private command handler,
 * the link reply or the ethtool handler; other request codes fail with EOPNOTSUPP. One mutex
 * guards the state that tests set and read. Duplex and speed are shared by the private commands
 * and the legacy ethtool settings, so a change made through one shows in the other.
 */
#include "sim/drivers/mac_driver.h"

#include <errno.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sim {

// The table size is fixed here and is what command 5 reports; entries start zeroed.
MacDriver::MacDriver(uint32_t flow_entries) : table_(flow_entries, Entry{}) {}

void MacDriver::link(uint32_t state, LinkReply how) {
  std::lock_guard<std::mutex> g(mu_);
  link_ = state;
  link_how_ = how;
}
// An empty list means the driver has no self-test: the set query then clears its mask and
// ETHTOOL_TEST fails with EOPNOTSUPP.
void MacDriver::self_test(std::vector<uint64_t> results) {
  std::lock_guard<std::mutex> g(mu_);
  test_results_ = std::move(results);
}
void MacDriver::phy_settings(bool on, uint32_t phy_address) {
  std::lock_guard<std::mutex> g(mu_);
  phy_ = on;
  phy_addr_ = phy_address;
}
uint32_t MacDriver::duplex() const { std::lock_guard<std::mutex> g(mu_); return duplex_; }
uint32_t MacDriver::speed() const { std::lock_guard<std::mutex> g(mu_); return speed_; }
uint32_t MacDriver::counter_clears() const { std::lock_guard<std::mutex> g(mu_); return clears_; }
uint32_t MacDriver::port_reinits() const { std::lock_guard<std::mutex> g(mu_); return reinits_; }
uint32_t MacDriver::autoneg() const { std::lock_guard<std::mutex> g(mu_); return autoneg_; }
uint32_t MacDriver::advertising() const { std::lock_guard<std::mutex> g(mu_); return advertising_; }
uint32_t MacDriver::lp_advertising() const { std::lock_guard<std::mutex> g(mu_); return lp_advertising_; }
uint8_t MacDriver::phy_address_seen() const { std::lock_guard<std::mutex> g(mu_); return phy_seen_; }
MacDriver::Entry MacDriver::entry(uint32_t index) const {
  std::lock_guard<std::mutex> g(mu_);
  // An index past the table gives a zeroed entry, which looks the same as an entry that was never
  // set.
  return index < table_.size() ? table_[index] : Entry{};
}
void MacDriver::set_entry(uint32_t index, const Entry &e) {
  std::lock_guard<std::mutex> g(mu_);
  if (index < table_.size()) table_[index] = e;
}

int MacDriver::mac_cmd(void *rec) {
  if (rec == nullptr) {
    errno = EFAULT;
    return -1;
  }
  auto *w = static_cast<uint32_t *>(rec);
  std::lock_guard<std::mutex> g(mu_);
  switch (w[0]) {
    case 0: duplex_ = w[1]; speed_ = w[2]; return 0;
    case 1: w[1] = duplex_; w[2] = speed_; return 0;
    case 2: clears_++; return 0;
    case 5: w[1] = static_cast<uint32_t>(table_.size()); return 0;
    case 6:
    case 7: {
      // The break leaves the switch for the shared EINVAL exit. With 16 entries, index 15 is the
      // last one accepted.
      if (w[1] >= table_.size()) break;
      // The entry follows the command and index words, so it starts at byte 8 of the record and
      // ends at byte 48.
      auto *bytes = reinterpret_cast<uint8_t *>(&w[2]);
      if (w[0] == 6)
        memcpy(table_[w[1]].data(), bytes, kEntryBytes);
      else
        memcpy(bytes, table_[w[1]].data(), kEntryBytes);
      return 0;
    }
    case 9: reinits_++; return 0;
    default: break;
  }
  errno = EINVAL;
  return -1;
}

int MacDriver::ethtool(void *data, unsigned long arg) {
  if (data == nullptr) {
    errno = EFAULT;
    return -1;
  }
  uint32_t cmd;
  memcpy(&cmd, data, sizeof cmd);
  // A unique_lock, because the fall-through path has to release the mutex before it calls the
  // host.
  std::unique_lock<std::mutex> g(mu_);
  if (cmd == ETHTOOL_GSSET_INFO) {
    auto *info = static_cast<struct ethtool_sset_info *>(data);
    // Only a mask holding the self-test bit alone is answered here; a mask with further bits goes
    // to the kernel.
    if (info->sset_mask == (1ull << ETH_SS_TEST)) {
      if (test_results_.empty()) {
        // A cleared mask tells the caller that the set is not supported, while the call itself
        // succeeds.
        info->sset_mask = 0;
        return 0;
      }
      // The mask stays set and the count goes into the first data word, so three results give
      // data[0] = 3.
      uint32_t n = static_cast<uint32_t>(test_results_.size());
      memcpy(info->data, &n, sizeof n);
      return 0;
    }
  } else if (cmd == ETHTOOL_TEST) {
    auto *t = static_cast<struct ethtool_test *>(data);
    if (test_results_.empty()) {
      errno = EOPNOTSUPP;
      return -1;
    }
    // The caller sizes data from len, so a mismatch is refused before a result is written.
    if (t->len != test_results_.size()) {
      errno = EINVAL;
      return -1;
    }
    for (size_t i = 0; i < test_results_.size(); i++) t->data[i] = test_results_[i];
    t->flags = 0;
    // One non-zero result marks the whole test as failed: {0, 0, 7} sets the flag, {0, 0, 0}
    // leaves it clear.
    for (uint64_t r : test_results_)
      if (r != 0) t->flags |= ETH_TEST_FL_FAILED;
    return 0;
  } else if (phy_ && (cmd == ETHTOOL_GSET || cmd == ETHTOOL_SSET)) {
    auto *ec = static_cast<struct ethtool_cmd *>(data);
    // Stored before the address check, so a test can also see an address that was refused.
    phy_seen_ = ec->phy_address;
    if (ec->phy_address != phy_addr_) {
      errno = EINVAL;
      return -1;
    }
    if (cmd == ETHTOOL_GSET) {
      ec->duplex = static_cast<uint8_t>(duplex_);
      // The record splits the speed into two 16-bit halves, so the helpers are needed: 100000 is
      // stored as 34464 low and 1 high.
      ethtool_cmd_speed_set(ec, speed_);
      ec->autoneg = static_cast<uint8_t>(autoneg_);
      ec->advertising = advertising_;
      ec->lp_advertising = lp_advertising_;
    } else {
      duplex_ = ec->duplex;
      speed_ = ethtool_cmd_speed(ec);
      autoneg_ = ec->autoneg;
      advertising_ = ec->advertising;
      lp_advertising_ = ec->lp_advertising;
    }
    return 0;
  }
  // The host call uses none of the guarded state, so other threads need not wait for it.
  g.unlock();
  // Everything else is the kernel's own answer for the real interface.
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int r = ::ioctl(s, SIOCETHTOOL, arg);
  // close may overwrite errno, so the ioctl's value is kept and restored for the caller.
  int e = errno;
  ::close(s);
  errno = e;
  return r;
}

int MacDriver::ioctl(uint32_t req, unsigned long arg) {
  auto *r = reinterpret_cast<struct ifreq *>(arg);
  // mac_cmd and ethtool lock the mutex themselves; taking it before these calls would deadlock, as
  // it is not recursive.
  if (req == SIOCDEVPRIVATE + 9) return mac_cmd(r->ifr_data);
  if (req == SIOCDEVPRIVATE + 10) {
    std::lock_guard<std::mutex> g(mu_);
    if (link_how_ == LinkReply::InRecord) {
      // The state overwrites the start of the request union itself, so the data pointer is not
      // looked at in this mode.
      memcpy(&r->ifr_ifru, &link_, sizeof link_);
      return 0;
    }
    if (r->ifr_data == nullptr) {
      errno = EFAULT;
      return -1;
    }
    memcpy(r->ifr_data, &link_, sizeof link_);
    return 0;
  }
  if (req == SIOCETHTOOL) return ethtool(r->ifr_data, arg);
  errno = EOPNOTSUPP;
  return -1;
}

}  // namespace sim
