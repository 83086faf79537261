// Ethernet interface control: interface requests on a throw-away IPv4
// datagram socket (address, netmask, MTU, MAC, flags, multicast list), the
// MAC driver's private requests (duplex and speed, flow table, counters,
// port re-initialisation, link state) and its ethtool answers (negotiation
// settings, statistics, self-test).
//
// Every request goes through dc_eth_ioctl, which goes through the port. The
// read-modify-write of the interface flags is serialised per interface
// number by a cross-process semaphore.
#include <arpa/inet.h>
#include <errno.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <mutex>

#include "bsp/eth.h"
#include "bsp/log.h"
#include "bsp/os.h"
#include "bsp/sem.h"
#include "net/eth/eth_internal.h"
#include "port/port.h"
#include "runtime/securec/securec.h"
#include "runtime/task/cancel.h"

namespace bsp::eth {

// Turns typed calls on a network interface into ioctl requests. An entry point checks its
// arguments, builds a zeroed request carrying the interface name through IfReq, fills the one
// union member the request needs, sends it, and reads the answer from that request or from a
// record it points to. Output arguments are written only after the request has succeeded, so a
// failed call leaves them untouched. Most requests use a socket opened and closed inside
// dc_eth_ioctl, while change_flags and read_flags open their own. The only state kept between
// calls is the table of flag semaphores.
static_assert(sizeof(struct ifreq) == 40, "interface request record");
// Request numbers travel as plain u32 values, so a header with other numbers would send a
// different request without any compile error. These checks stop such a build.
static_assert(SIOCGIFFLAGS == 0x8913 && SIOCSIFFLAGS == 0x8914 && SIOCGIFADDR == 0x8915 &&
                  SIOCSIFADDR == 0x8916 && SIOCGIFNETMASK == 0x891B && SIOCSIFNETMASK == 0x891C &&
                  SIOCGIFMTU == 0x8921 && SIOCSIFMTU == 0x8922 && SIOCSIFHWADDR == 0x8924 &&
                  SIOCGIFHWADDR == 0x8927 && SIOCGIFINDEX == 0x8933 && SIOCETHTOOL == 0x8946,
              "interface request numbers");
// SIOCDEVPRIVATE is 0x89F0, so the MAC command request is 0x89F9 and the link request 0x89FA. What
// such private numbers mean is decided by the driver, so both sides must agree on them.
static_assert(SIOCDEVPRIVATE + 9 == DC_ETH_SIOC_MAC_CMD && SIOCDEVPRIVATE + 10 == DC_ETH_SIOC_LINKUP,
              "driver-private request numbers");

// Taking out as an array reference keeps sizeof at the full IFNAMSIZ of 16 bytes, which leaves 15
// characters for the name. For example, "eth" with number 2 gives "eth2", and DC_ETH_NO_NUMBER
// lets a caller pass a complete name.
bool make_ifname(const char *name, u32 no, char (&out)[IFNAMSIZ]) {
  if (name == nullptr) {
    dc_log_msg(kLogFail, "copy_ifname error,para is null!\n");
    return false;
  }
  int rc = (no == DC_ETH_NO_NUMBER) ? bsp::snprintf_s(out, sizeof out, sizeof out - 1, "%s", name)
                                    : bsp::snprintf_s(out, sizeof out, sizeof out - 1, "%s%u", name, no);
  // A negative result covers a name that is too long, which is refused because a shortened name
  // could select another interface.
  if (rc < 0) {
    dc_log_msg(kLogOk, "snprintf_s failed!rc = 0x%x\n", static_cast<u32>(rc));
    return false;
  }
  return true;
}

namespace {

// A zero-filled interface request naming the interface.
struct IfReq {
  struct ifreq r;
  // Must be tested before r is used: when it is false the name could not be built. The constructor
  // has no other way to report that.
  bool ok;
  IfReq(const char *name, u32 no) {
    // Clears the union as well as the name, so bytes a caller does not set reach the kernel as
    // zero.
    memset(&r, 0, sizeof r);
    ok = make_ifname(name, no, r.ifr_name);
  }
};

u32 ioctl_on(u32 cmd, void *req) { return dc_eth_ioctl(cmd, req); }

void set_in_addr(struct sockaddr *sa, u32 host_order) {
  struct sockaddr_in in;
  memset(&in, 0, sizeof in);
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(host_order);
  memcpy(sa, &in, sizeof in);
}

// The reverse of set_in_addr: copies the bytes out and returns the address in host order. The
// family field is not looked at.
u32 get_in_addr(const struct sockaddr *sa) {
  struct sockaddr_in in;
  memcpy(&in, sa, sizeof in);
  return ntohl(in.sin_addr.s_addr);
}

// Six bytes give twelve hex digits without separators, plus the terminator, hence 13. The bytes 00
// 1a 2b 3c 4d 5e become "001a2b3c4d5e".
void mac_text(const u8 *mac, char (&out)[13]) {
  bsp::snprintf_s(out, sizeof out, sizeof out - 1, "%02x%02x%02x%02x%02x%02x", mac[0], mac[1], mac[2],
             mac[3], mac[4], mac[5]);
}

// ---- Address and netmask --------------------------------------------------

// What differs between the address and the netmask setters.
struct AddrKind {
  uint32_t req;
  // The three formats are handed to the log at run time, so their conversions must match the
  // argument order in set_addr_text and set_addr by hand: this one takes two strings and an int.
  const char *pton_fmt;  // "%s inet_pton error!...=%s,err=%d\n"
  const char *fail_fmt;  // "%s ... error!...=0x%08x,rt=0x%x\n"
  const char *ok_fmt;    // "%s ... ok!...=0x%08x\n"
  // The numeric and the text route both end in set_addr but may report a failed request with
  // different codes, as kMaskKind does. The caller of set_addr therefore passes the code to use.
  u32 fail_code;         // numeric setter
  u32 text_fail_code;    // text setter
};

constexpr AddrKind kIpKind{SIOCSIFADDR, "%s inet_pton error!ip=%s,err=%d\n",
                           "%s SIOCSIFADDR error!ip=0x%08x,rt=0x%x\n", "%s SIOCSIFADDR ok!ip=0x%08x\n",
                           DC_ETH_ERR_SET_ADDR, DC_ETH_ERR_SET_ADDR};
constexpr AddrKind kMaskKind{SIOCSIFNETMASK, "%s inet_pton error!mask=%s,err=%d\n",
                             "%s SIOCSIFNETMASK error!mask=0x%08x,rt=0x%x\n", "%s set mask ok!mask=0x%08x\n",
                             DC_ETH_ERR_SET_ADDR, DC_ETH_ERR_SET_MASK};

// Shared end of the numeric and text setters. The kind supplies the request number and log texts,
// and the address arrives in host order. A name that cannot be built gives the parameter error
// before any request is sent.
u32 set_addr(const AddrKind &k, const char *name, u32 no, u32 host_order, u32 fail_code) {
  IfReq q(name, no);
  if (!q.ok) return DC_ETH_ERR_PARAM;
  // SIOCSIFNETMASK reads ifr_netmask, SIOCSIFADDR ifr_addr: the same bytes.
  set_in_addr(&q.r.ifr_addr, host_order);
  u32 rt = ioctl_on(k.req, &q.r);
  if (rt != 0) {
    dc_log_msg(kLogFail, k.fail_fmt, q.r.ifr_name, host_order, rt);
    return fail_code;
  }
  dc_log_msg(kLogOk, k.ok_fmt, q.r.ifr_name, host_order);
  return 0;
}

u32 set_addr_text(const AddrKind &k, const char *name, u32 no, const char *text) {
  if (name == nullptr || text == nullptr) return DC_ETH_ERR_PARAM;
  struct in_addr a;
  // inet_pton returns 1 only for a complete dotted quad, so text such as "10.0.0" is refused here
  // and never reaches the interface.
  if (inet_pton(AF_INET, text, &a) != 1) {
    dc_log_msg(kLogFail, k.pton_fmt, name, text, errno);
    return DC_ETH_ERR_ADDR_TEXT;
  }
  // inet_pton produces network order while set_addr expects host order and swaps again, so the
  // conversion here is needed to keep the bytes right.
  return set_addr(k, name, no, ntohl(a.s_addr), k.text_fail_code);
}

// Reads either the address or the netmask, chosen by req. Both answers come back in the same union
// bytes, so one decoder serves both.
u32 get_addr(uint32_t req, const char *fail_fmt, u32 fail_code, const char *name, u32 no, u32 *out) {
  if (name == nullptr || out == nullptr) return DC_ETH_ERR_PARAM;
  IfReq q(name, no);
  if (!q.ok) return DC_ETH_ERR_PARAM;
  q.r.ifr_addr.sa_family = AF_INET;
  u32 rt = ioctl_on(req, &q.r);
  if (rt != 0) {
    dc_log_msg(kLogFail, fail_fmt, q.r.ifr_name, rt);
    return fail_code;
  }
  *out = get_in_addr(&q.r.ifr_addr);
  return 0;
}

// ---- Flags ----------------------------------------------------------------

// The per-number flag locks, created on first use.
std::mutex g_flag_lock_mu;
// Indexed by interface number. Entries are guarded by g_flag_lock_mu while being created and are
// then kept, since nothing here destroys them.
void *g_flag_lock[DC_ETH_FLAG_LOCKS];

// The caller must have checked that no is below DC_ETH_FLAG_LOCKS, as the index is not checked
// here. The mutex stops two threads from both creating the same entry. A failed creation leaves
// the slot null, so the next call tries again.
void *flag_lock(u32 no) {
  std::lock_guard<std::mutex> g(g_flag_lock_mu);
  if (g_flag_lock[no] == nullptr) g_flag_lock[no] = dc_sem_create(DC_SEM_SHARED, 1, DC_ETH_FLAG_SEM_ID);
  return g_flag_lock[no];
}

// Holds a taken semaphore until scope exit.
class SemHold {
 public:
  // Does not take the semaphore itself. Construct it only after dc_sem_down has succeeded, or the
  // destructor would release something that was never held.
  explicit SemHold(void *s) : s_(s) {}
  SemHold(const SemHold &) = delete;
  SemHold &operator=(const SemHold &) = delete;
  ~SemHold() { dc_sem_up(s_); }

 private:
  void *s_;
};

// ORs a positive change into the interface flags, or clears with
// AND (change - 1) for a negative one (-1 clears the up flag, -256 the
// promiscuous flag).
u32 change_flags(const char *name, u32 no, i32 change) {
  // A task deleted in here ends once the flag lock and the socket are given
  // back.
  bsp::NoCancel nc;
  if (name == nullptr) return DC_ETH_ERR_PARAM;
  if (no >= DC_ETH_FLAG_LOCKS) {
    dc_log_msg(kLogFail, "param error, eth_no %d!\n", static_cast<int>(no));
    dc_log_msg(kLogFail, "get netifattr error!eth_name=%s, eth_no=%x.\n", name, no);
    return DC_ETH_ERR_NO_FLAGLOCK;
  }
  void *sem = flag_lock(no);
  if (sem == nullptr) {
    dc_log_msg(kLogFail, "%d create sem error!\n", static_cast<int>(no));
    dc_log_msg(kLogFail, "get netifattr error!eth_name=%s, eth_no=%x.\n", name, no);
    return DC_ETH_ERR_NO_FLAGLOCK;
  }
  IfReq q(name, no);
  if (!q.ok) return DC_ETH_ERR_PARAM;
  port::Fd s(port::socket(AF_INET, SOCK_DGRAM, 0));
  if (!s.ok()) return DC_ETH_ERR_SOCKET;
  u32 rt = dc_sem_down(sem);
  if (rt != 0) {
    dc_log_msg(kLogFail, "process sem down err!rt=%x", rt);
    return DC_ETH_ERR_SEM_DOWN;
  }
  SemHold hold(sem);
  int r = dc_ioctl3(s.get(), SIOCGIFFLAGS, reinterpret_cast<u64>(&q.r));
  if (r != 0) {
    dc_log_msg(kLogFail, "SIOCGIFFLAGS error!rt=0x%x,err=%d\n", static_cast<u32>(r), errno);
    return DC_ETH_ERR_GETFLAGS;
  }
  u32 flags = static_cast<u16>(q.r.ifr_flags);
  if (change > 0)
    flags |= static_cast<u32>(change);
  else
    flags &= static_cast<u32>(change - 1);
  q.r.ifr_flags = static_cast<short>(flags);
  r = dc_ioctl3(s.get(), SIOCSIFFLAGS, reinterpret_cast<u64>(&q.r));
  if (r != 0) {
    dc_log_msg(kLogFail, "SIOCSIFFLAGS error!rt=0x%x,flag=0x%x,err=%d\n", static_cast<u32>(r), flags & 0xFFFFu,
               errno);
    return DC_ETH_ERR_SETFLAGS;
  }
  return 0;
}

// Reads the interface flags on a socket of its own.
u32 read_flags(const char *name, u32 no, u32 *flags) {
  port::Fd s(port::socket(AF_INET, SOCK_DGRAM, 0));
  if (!s.ok()) return DC_ETH_ERR_SOCKET;
  IfReq q(name, no);
  if (!q.ok) return DC_ETH_ERR_GETFLAGS;
  int r = dc_ioctl3(s.get(), SIOCGIFFLAGS, reinterpret_cast<u64>(&q.r));
  if (r != 0) {
    dc_log_msg(kLogFail, "SIOCGIFFLAGS error!rt=0x%x,err=%d\n", static_cast<u32>(r), errno);
    return DC_ETH_ERR_GETFLAGS;
  }
  *flags = static_cast<u16>(q.r.ifr_flags);
  return 0;
}

// Accepts only 0 and 1. A null name is refused inside change_flags, which is why the log line
// below substitutes an empty string.
u32 set_promisc(const char *name, u32 no, u32 enable) {
  if (enable > 1) return DC_ETH_ERR_PARAM;
  u32 rt = change_flags(name, no, enable ? IFF_PROMISC : -IFF_PROMISC);
  if (rt != 0) dc_log_msg(kLogFail, "%s%d setifflag error!rt=0x%x\n", name ? name : "", static_cast<int>(no), rt);
  return rt;
}

// ---- MAC driver -----------------------------------------------------------

// Sends a MAC-driver command record (its first u32 is the command).
u32 mac_cmd(struct ifreq *r, void *rec) {
  r->ifr_data = static_cast<char *>(rec);
  return ioctl_on(DC_ETH_SIOC_MAC_CMD, r);
}

// For commands without arguments: the record is the command word alone and no answer is read back.
u32 port_cmd(const char *name, u32 no, u32 cmd) {
  IfReq q(name, no);
  if (!q.ok) return DC_ETH_ERR_PARAM;
  u32 rec[1] = {cmd};
  u32 rt = mac_cmd(&q.r, rec);
  if (rt != 0) {
    dc_log_msg(kLogFail, "%s cmd(%d), rt=0x%x\n", q.r.ifr_name, static_cast<int>(cmd), rt);
    return DC_ETH_ERR_IOCTL;
  }
  return 0;
}

// Layout shared with the driver: two u32 words and then the entry bytes. The size check of 48
// fixes the entry at 40 bytes, so a change to any field has to be matched on the driver side.
struct FlwtblRec {
  u32 cmd;
  u32 index;
  u8 entry[DC_ETH_FLWTBL_ENTRY_BYTES];
};
static_assert(sizeof(FlwtblRec) == 48, "flow-table request record");

// Both directions send the same record. A set copies the entry in before the request, and a get
// copies it out only after success. entry_len is compared with the minimum only, and the copy
// length stays that of rec.entry.
u32 flwtbl(bool set, const char *name, u32 no, u32 index, void *entry, u32 entry_len) {
  if (name == nullptr || entry == nullptr || entry_len < DC_ETH_FLWTBL_MIN_LEN) {
    dc_log_msg(kLogFail, "para error!\n");
    return DC_ETH_ERR_PARAM;
  }
  IfReq q(name, no);
  if (!q.ok) return DC_ETH_ERR_PARAM;
  FlwtblRec rec;
  memset(&rec, 0, sizeof rec);
  rec.cmd = set ? DC_ETH_MAC_SET_FLWTBL : DC_ETH_MAC_GET_FLWTBL;
  rec.index = index;
  if (set) memcpy(rec.entry, entry, sizeof rec.entry);
  u32 rt = mac_cmd(&q.r, &rec);
  if (rt != 0) {
    dc_log_msg(kLogFail, set ? "%s set flwtbl index = %d error = %d\n" : "%s get flwtbl index = %d error = %d\n",
               q.r.ifr_name, static_cast<int>(index), static_cast<int>(rt));
    return DC_ETH_ERR_IOCTL;
  }
  if (!set) memcpy(entry, rec.entry, sizeof rec.entry);
  dc_log_msg(kLogOk, set ? "%s set flwtbl ok index = %d\n" : "%s get flwtbl ok index = %d\n", q.r.ifr_name,
             static_cast<int>(index));
  return 0;
}

// The two forms differ in where the driver puts its answer: through the pointer in ifr_data, or
// directly over the request's union. The form must match what the driver does, or the wrong bytes
// are read as the state.
u32 linkup(bool via_pointer, const char *name, u32 no, u32 *up) {
  if (up == nullptr) {
    dc_log_msg(kLogFail, "param is NULL\n");
    return DC_ETH_ERR_PARAM;
  }
  IfReq q(name, no);
  if (!q.ok) return DC_ETH_ERR_PARAM;
  // Starting at zero means the pointer form reports 0 if the request succeeds without the driver
  // writing anything.
  u32 state = 0;
  if (via_pointer) q.r.ifr_data = reinterpret_cast<char *>(&state);
  u32 rt = ioctl_on(DC_ETH_SIOC_LINKUP, &q.r);
  if (rt != 0) {
    dc_log_msg(kLogFail, "%s SIOCGETLINKUP error!rt=0x%x\n", q.r.ifr_name, rt);
    return DC_ETH_ERR_IOCTL;
  }
  // The answer occupies the first four bytes of the union, where ifr_data would otherwise lie.
  if (!via_pointer) memcpy(&state, &q.r.ifr_ifru, sizeof state);
  *up = state;
  return 0;
}

// ---- ethtool --------------------------------------------------------------

// The number of strings (counters, test results) the driver has in set.
bool sset_count(struct ifreq *r, u32 set, u32 *count) {
  // The record is followed by one u32 per set asked for.
  alignas(8) u8 q[sizeof(struct ethtool_sset_info) + sizeof(u32)];
  memset(q, 0, sizeof q);
  auto *info = reinterpret_cast<struct ethtool_sset_info *>(q);
  info->cmd = ETHTOOL_GSSET_INFO;
  // One bit per set: ETH_SS_TEST is 0 and gives mask 1, ETH_SS_STATS is 1 and gives mask 2.
  info->sset_mask = 1ull << set;
  r->ifr_data = reinterpret_cast<char *>(q);
  if (ioctl_on(SIOCETHTOOL, r) != 0) return false;
  // The kernel clears the bit of a set the driver does not offer and then returns no count for it,
  // so a successful request alone is not enough.
  if (!(info->sset_mask & (1ull << set))) return false;
  memcpy(count, q + sizeof(struct ethtool_sset_info), sizeof *count);
  return true;
}

// A zero-filled buffer from dc_malloc, freed on scope exit.
class Buf {
 public:
  // A size that does not fit in u32 becomes a null buffer instead of being cut down to a smaller
  // allocation. Callers must test get() before use.
  explicit Buf(size_t n) : p_(n <= UINT32_MAX ? dc_malloc_zero(static_cast<u32>(n), 0x1F00000) : nullptr) {}
  Buf(const Buf &) = delete;
  Buf &operator=(const Buf &) = delete;
  ~Buf() { dc_free(p_); }
  void *get() const { return p_; }

 private:
  void *p_;
};

// Largest count of counters or results accepted from a driver.
constexpr u32 kMaxStrings = 1u << 16;

}  // namespace
}  // namespace bsp::eth

using namespace bsp::eth;
namespace port = bsp::port;

extern "C" {

// Opens a datagram socket merely as a handle for the request; no traffic passes through it. Any
// failed request becomes the one code DC_ETH_ERR_IOCTL, with the system error going to the log,
// while a failed socket keeps its own code so callers can tell the two apart.
BSP_API u32 dc_eth_ioctl(u32 cmd, void *req) {
  if (req == nullptr) {
    dc_log_msg(kLogFail, "param is NULL\n");
    return DC_ETH_ERR_PARAM;
  }
  port::Fd s(port::socket(AF_INET, SOCK_DGRAM, 0));
  if (!s.ok()) return DC_ETH_ERR_SOCKET;
  int rt = dc_ioctl3(s.get(), cmd, reinterpret_cast<u64>(req));
  if (rt != 0) {
    dc_log_msg(kLogFail, "Err ioctl!rt=0x%x,cmd=0x%x,err=%d\n", static_cast<u32>(rt), cmd, errno);
    return DC_ETH_ERR_IOCTL;
  }
  return 0;
}

BSP_API u32 dc_eth_set_ip_bystring(const char *name, u32 no, const char *ip) {
  return set_addr_text(kIpKind, name, no, ip);
}

BSP_API u32 dc_eth_set_ip(const char *name, u32 no, u32 ip) {
  if (name == nullptr) return DC_ETH_ERR_PARAM;
  return set_addr(kIpKind, name, no, ip, kIpKind.fail_code);
}

BSP_API u32 dc_eth_get_ip(const char *name, u32 no, u32 *ip) {
  return get_addr(SIOCGIFADDR, "%s SIOCGIFADDR error!rt=0x%x\n", DC_ETH_ERR_GET_ADDR, name, no, ip);
}

BSP_API u32 dc_eth_set_subnetmask_bystring(const char *name, u32 no, const char *mask) {
  return set_addr_text(kMaskKind, name, no, mask);
}

BSP_API u32 dc_eth_set_subnetmask(const char *name, u32 no, u32 mask) {
  if (name == nullptr) return DC_ETH_ERR_PARAM;
  return set_addr(kMaskKind, name, no, mask, kMaskKind.fail_code);
}

BSP_API u32 dc_eth_get_subnetmask(const char *name, u32 no, u32 *mask) {
  return get_addr(SIOCGIFNETMASK, "%s SIOCGIFNETMASK error!rt=0x%x\n", DC_ETH_ERR_GET_MASK, name, no, mask);
}

BSP_API u32 dc_eth_set_mtu(const char *name, u32 no, u32 mtu) {
  // ifr_mtu is a signed int, so larger values would turn negative. Whether the interface supports
  // the size is left to the driver.
  if (name == nullptr || mtu == 0 || mtu > INT32_MAX) return DC_ETH_ERR_PARAM;
  IfReq q(name, no);
  if (!q.ok) return DC_ETH_ERR_PARAM;
  q.r.ifr_mtu = static_cast<int>(mtu);
  u32 rt = dc_eth_ioctl(SIOCSIFMTU, &q.r);
  if (rt != 0) {
    dc_log_msg(kLogFail, "%s SIOCSIFMTU error!mtu=%x,rt=0x%x\n", q.r.ifr_name, mtu, rt);
    return DC_ETH_ERR_SET_MTU;
  }
  dc_log_msg(kLogOk, "%s SIOCSIFMTU ok!mtu=0x%x\n", q.r.ifr_name, mtu);
  return 0;
}

BSP_API u32 dc_eth_get_mtu(const char *name, u32 no, u32 *mtu) {
  if (name == nullptr || mtu == nullptr) return DC_ETH_ERR_PARAM;
  IfReq q(name, no);
  if (!q.ok) return DC_ETH_ERR_PARAM;
  u32 rt = dc_eth_ioctl(SIOCGIFMTU, &q.r);
  if (rt != 0) {
    dc_log_msg(kLogFail, "%s SIOCGIFMTU error!rt=0x%x\n", q.r.ifr_name, rt);
    return DC_ETH_ERR_GET_MTU;
  }
  *mtu = static_cast<u32>(q.r.ifr_mtu);
  return 0;
}

BSP_API u32 dc_eth_set_mac(const char *name, u32 no, const u8 mac[6]) {
  if (name == nullptr || mac == nullptr) return DC_ETH_ERR_PARAM;
  IfReq q(name, no);
  if (!q.ok) return DC_ETH_ERR_PARAM;
  // The kernel compares this family with the interface's hardware type, so a zero family would be
  // refused on an Ethernet interface.
  q.r.ifr_hwaddr.sa_family = ARPHRD_ETHER;
  memcpy(q.r.ifr_hwaddr.sa_data, mac, 6);
  char text[13];
  mac_text(mac, text);
  u32 rt = dc_eth_ioctl(SIOCSIFHWADDR, &q.r);
  if (rt != 0) {
    dc_log_msg(kLogFail, "%s SIOCSIFHWADDR error!mac=%s,rt=0x%x\n", q.r.ifr_name, text, rt);
    return DC_ETH_ERR_SET_MASK;
  }
  dc_log_msg(kLogOk, "%s set mac ok!mac=%s\n", q.r.ifr_name, text);
  return 0;
}

BSP_API u32 dc_eth_get_mac(const char *name, u32 no, u8 mac[6]) {
  if (name == nullptr || mac == nullptr) return DC_ETH_ERR_PARAM;
  IfReq q(name, no);
  if (!q.ok) return DC_ETH_ERR_PARAM;
  u32 rt = dc_eth_ioctl(SIOCGIFHWADDR, &q.r);
  if (rt != 0) {
    dc_log_msg(kLogFail, "%s SIOCGIFHWADDR error!rt=0x%x\n", q.r.ifr_name, rt);
    return DC_ETH_ERR_GET_MASK;
  }
  memcpy(mac, q.r.ifr_hwaddr.sa_data, 6);
  return 0;
}

// The membership goes on the interface's own multicast list (SIOCADDMULTI),
// so it stays when the request's socket is closed.
BSP_API u32 dc_eth_set_mc_mac(const char *name, u32 no, const u8 mac[6]) {
  if (name == nullptr) return DC_ETH_ERR_PARAM;
  IfReq q(name, no);
  if (!q.ok) return DC_ETH_ERR_PARAM;
  // Used only to find out whether the interface exists before the address is looked at. The index
  // it returns is not kept.
  if (dc_eth_ioctl(SIOCGIFINDEX, &q.r) != 0) {
    dc_log_msg(kLogFail, "SIOCSIFADDR error!ip\n");
    return DC_ETH_ERR_SET_ADDR;
  }
  if (mac == nullptr) {
    dc_log_msg(kLogFail, "pmac is null pointer!\r\n");
    return DC_ETH_ERR_PARAM;
  }
  // The index answer lies in the same union as the hardware address, so it has to be wiped before
  // the union is filled again.
  memset(&q.r.ifr_ifru, 0, sizeof q.r.ifr_ifru);
  // SIOCADDMULTI requires AF_UNSPEC here, unlike the ARPHRD_ETHER used when setting the
  // interface's own address.
  q.r.ifr_hwaddr.sa_family = AF_UNSPEC;
  if (bsp::memcpy_s(q.r.ifr_hwaddr.sa_data, sizeof q.r.ifr_hwaddr.sa_data, mac, 6) != 0) return DC_ETH_ERR_SET_ADDR;
  u32 rt = dc_eth_ioctl(SIOCADDMULTI, &q.r);
  if (rt == DC_ETH_ERR_SOCKET) {
    dc_log_msg(kLogFail, "%s create socket error!err=%d\n", q.r.ifr_name, errno);
    return DC_ETH_ERR_SOCKET;
  }
  if (rt != 0) {
    dc_log_msg(kLogFail, "%s SIOCADDMULTI error!err=%d,rt=0x%x\n", q.r.ifr_name, errno, rt);
    return DC_ETH_ERR_MULTICAST;
  }
  return 0;
}

BSP_API u32 dc_eth_set_updown_status(const char *name, u32 no, u32 status) {
  if (name == nullptr || status > 1) return DC_ETH_ERR_PARAM;
  // Status 0 means up and 1 means down. So 0 passes +1, which sets the up bit, and 1 passes -1,
  // whose mask 0xFFFFFFFE clears it.
  u32 rt = change_flags(name, no, status == 0 ? IFF_UP : -IFF_UP);
  if (rt != 0) {
    dc_log_msg(kLogFail, "name:%s no:%x status:%x set updown error,rt=0x%x\n", name, no, status, rt);
    return rt;
  }
  dc_log_msg(kLogOk, "name:%s no:%x status:%x set updown OK!\n", name, no, status);
  return 0;
}

// Uses the same inverted values as the setter: 0 for up, 1 for down. This is the administrative
// flag, not the presence of a link.
BSP_API u32 dc_eth_get_updown_status(const char *name, u32 no, u32 *status) {
  if (name == nullptr || status == nullptr) return DC_ETH_ERR_PARAM;
  u32 flags = 0;
  u32 rt = read_flags(name, no, &flags);
  if (rt != 0) {
    dc_log_msg(kLogFail, "%s get updown error!rt=0x%x\n", name, rt);
    return rt;
  }
  *status = (flags & IFF_UP) ? 0 : 1;
  return 0;
}

BSP_API u32 dc_eth_set_promisc_mode_v2(const char *name, u32 no, u32 enable) { return set_promisc(name, no, enable); }

// Differs from the v2 form only in how a null name is logged; both return the parameter error for
// it.
BSP_API u32 dc_eth_set_promisc_mode(const char *name, u32 no, u32 enable) {
  if (name == nullptr) {
    dc_log_msg(kLogFail, "param is NULL\n");
    return DC_ETH_ERR_PARAM;
  }
  return set_promisc(name, no, enable);
}

BSP_API u32 dc_eth_get_promisc_mode(const char *name, u32 no, u32 *enable) {
  if (name == nullptr || enable == nullptr) return DC_ETH_ERR_PARAM;
  IfReq q(name, no);
  if (!q.ok) return DC_ETH_ERR_PARAM;
  u32 rt = dc_eth_ioctl(SIOCGIFFLAGS, &q.r);
  if (rt != 0) {
    dc_log_msg(kLogFail, "%s get promisc error!rt=0x%x\n", q.r.ifr_name, rt);
    return DC_ETH_ERR_GET_PROMISC;
  }
  *enable = (static_cast<u16>(q.r.ifr_flags) & IFF_PROMISC) ? 1 : 0;
  return 0;
}

BSP_API u32 dc_eth_set_duplex_speed(const char *name, u32 no, u32 duplex, u32 speed) {
  IfReq q(name, no);
  if (!q.ok) return DC_ETH_ERR_PARAM;
  // The order command, duplex, speed is the driver's record layout, and the getter relies on the
  // same positions. Both values are passed on without a range check.
  u32 rec[3] = {DC_ETH_MAC_SET_DUPLEX_SPEED, duplex, speed};
  u32 rt = mac_cmd(&q.r, rec);
  if (rt != 0) {
    dc_log_msg(kLogFail, "%s set duplex(%d) speed(%d) error, rt=0x%x\n", q.r.ifr_name, static_cast<int>(duplex),
               static_cast<int>(speed), rt);
    return DC_ETH_ERR_IOCTL;
  }
  dc_log_msg(kLogOk, "%s set duplex(%d) speed(%d) ok\n", q.r.ifr_name, static_cast<int>(duplex),
             static_cast<int>(speed));
  return 0;
}

BSP_API u32 dc_eth_get_duplex_speed(const char *name, u32 no, u32 *duplex, u32 *speed) {
  if (duplex == nullptr || speed == nullptr) {
    dc_log_msg(kLogFail, "param is NULL\n");
    return DC_ETH_ERR_PARAM;
  }
  IfReq q(name, no);
  if (!q.ok) return DC_ETH_ERR_PARAM;
  u32 rec[3] = {DC_ETH_MAC_GET_DUPLEX_SPEED, 0, 0};
  u32 rt = mac_cmd(&q.r, rec);
  if (rt != 0) {
    dc_log_msg(kLogFail, "%s get duplex(%d) speed(%d) error, rt=0x%x\n", q.r.ifr_name, static_cast<int>(rec[1]),
               static_cast<int>(rec[2]), rt);
    return DC_ETH_ERR_IOCTL;
  }
  *duplex = rec[1];
  *speed = rec[2];
  return 0;
}

BSP_API u32 dc_eth_get_linkup(const char *name, u32 no, u32 *up) { return linkup(false, name, no, up); }

BSP_API u32 dc_eth_get_linkup_v2(const char *name, u32 no, u32 *up) { return linkup(true, name, no, up); }

BSP_API u32 dc_eth_clr_stats(const char *name, u32 no) { return port_cmd(name, no, DC_ETH_MAC_CLR_STATS); }

BSP_API u32 dc_eth_reinit_port(const char *name, u32 no, u32 /*reserved*/) {
  return port_cmd(name, no, DC_ETH_MAC_REINIT_PORT);
}

// A null name gives BSP_NB_ERROR, but any later failure returns the codes of dc_eth_reinit_port,
// so callers should test for nonzero and not for one value.
BSP_API u32 nb_eth_reinit_port(const char *name, u32 port) {
  if (name == nullptr) {
    __bsp_log(1, "[%s]param is NULL\n", __func__);
    return BSP_NB_ERROR;
  }
  return dc_eth_reinit_port(name, port, 0);
}

BSP_API u32 dc_eth_get_res_flwtbl_count(const char *name, u32 no, u32 *count) {
  if (name == nullptr || count == nullptr) {
    dc_log_msg(kLogFail, "para error!\n");
    return DC_ETH_ERR_PARAM;
  }
  IfReq q(name, no);
  if (!q.ok) return DC_ETH_ERR_PARAM;
  u32 rec[2] = {DC_ETH_MAC_FLWTBL_COUNT, 0};
  u32 rt = mac_cmd(&q.r, rec);
  if (rt != 0) {
    dc_log_msg(kLogFail, "%s get flwtbl cnt error = %d\n", q.r.ifr_name, static_cast<int>(rt));
    return DC_ETH_ERR_IOCTL;
  }
  *count = rec[1];
  dc_log_msg(kLogOk, "%s get flwtbl cnt ok cnt = %d\n", q.r.ifr_name, static_cast<int>(rec[1]));
  return 0;
}

BSP_API u32 dc_eth_set_flwtbl(const char *name, u32 no, u32 index, const void *entry, u32 entry_len) {
  // The cast is sound because flwtbl only reads from entry when set is true.
  return flwtbl(true, name, no, index, const_cast<void *>(entry), entry_len);
}

BSP_API u32 dc_eth_get_flwtbl(const char *name, u32 no, u32 index, void *entry, u32 entry_len) {
  return flwtbl(false, name, no, index, entry, entry_len);
}

BSP_API u32 dc_eth_get_autoneg(const char *name, u32 no, u32 phy_id, u32 *duplex, u32 *speed, u32 *enable) {
  if (duplex == nullptr || speed == nullptr || enable == nullptr) {
    dc_log_msg(kLogFail, "param is NULL\n");
    return DC_ETH_ERR_PARAM;
  }
  IfReq q(name, no);
  if (!q.ok) return DC_ETH_ERR_PARAM;
  struct ethtool_cmd ec;
  memset(&ec, 0, sizeof ec);
  ec.cmd = ETHTOOL_GSET;
  // The record holds the PHY address in one byte, so only the low eight bits of phy_id count: 257
  // would address PHY 1.
  ec.phy_address = static_cast<u8>(phy_id);
  q.r.ifr_data = reinterpret_cast<char *>(&ec);
  u32 rt = dc_eth_ioctl(SIOCETHTOOL, &q.r);
  if (rt != 0) {
    dc_log_msg(kLogFail, "%s get phy_id(%u)  error, ret=0x%x\n", q.r.ifr_name, phy_id, rt);
    return DC_ETH_ERR_IOCTL;
  }
  *duplex = ec.duplex;
  *speed = ethtool_cmd_speed(&ec);
  *enable = ec.autoneg;
  dc_log_msg(kLogOk, "%s get phy_id(%u) duplex(%u) speed(%u) enable(%u)\n", q.r.ifr_name, phy_id, *duplex, *speed,
             *enable);
  return 0;
}

BSP_API u32 dc_eth_set_autoneg(const char *name, u32 no, u32 phy_id, u32 duplex, u32 speed, u32 enable) {
  IfReq q(name, no);
  if (!q.ok) return DC_ETH_ERR_PARAM;
  struct ethtool_cmd ec;
  memset(&ec, 0, sizeof ec);
  // The record starts from zero and not from the current settings, so fields not filled below,
  // such as the port type, reach the driver as zero.
  ec.cmd = ETHTOOL_SSET;
  // The speed is split over two 16-bit fields, which the helper hides: 100000 is stored as 34464
  // in the low half and 1 in the high half.
  ethtool_cmd_speed_set(&ec, speed);
  ec.duplex = duplex ? DUPLEX_FULL : DUPLEX_HALF;
  ec.phy_address = static_cast<u8>(phy_id);
  ec.autoneg = enable ? AUTONEG_ENABLE : AUTONEG_DISABLE;
  // With negotiation off, both advertising masks stay zero, and the request carries just the given
  // speed and duplex. Any nonzero duplex counts as full.
  if (enable) {
    ec.advertising |= DC_ETH_AUTONEG_ADVERTISE;
    ec.lp_advertising |= DC_ETH_AUTONEG_ADVERTISE;
  }
  q.r.ifr_data = reinterpret_cast<char *>(&ec);
  u32 rt = dc_eth_ioctl(SIOCETHTOOL, &q.r);
  if (rt != 0) {
    dc_log_msg(kLogFail, "%s set phy_id(%u) duplex(%u) speed(%u) enable(%u) error, ret=0x%x\n", q.r.ifr_name, phy_id,
               duplex, speed, enable, rt);
    return DC_ETH_ERR_IOCTL;
  }
  dc_log_msg(kLogOk, "%s set phy_id(%u) duplex(%u) speed(%u) enable(%u)\n", q.r.ifr_name, phy_id, duplex, speed,
             enable);
  return 0;
}

// The driver is asked how many counters it has first, so the buffer always
// holds its whole answer; up to count of them reach the caller and the rest
// of the first DC_ETH_STATS_COUNT words is cleared.
BSP_API u32 dc_eth_get_stats(const char *name, u32 no, u64 *stats, u32 count) {
  // A null buffer is a size query: the return value is then the number of words to provide, not an
  // error code. This comes before the name check, so the query works without a name.
  if (stats == nullptr) return DC_ETH_STATS_COUNT;
  if (name == nullptr || count < DC_ETH_STATS_COUNT) return DC_ETH_ERR_PARAM;
  IfReq q(name, no);
  if (!q.ok) return DC_ETH_ERR_PARAM;
  u32 n = 0;
  // The limit keeps a faulty driver count from driving the allocation: 65536 counters need at most
  // 524288 bytes plus the header. A count of zero is accepted and gives a cleared result.
  if (!sset_count(&q.r, ETH_SS_STATS, &n) || n > kMaxStrings) {
    dc_log_msg(kLogFail, "%s get stats error, ret=0x%x\n", q.r.ifr_name, DC_ETH_ERR_IOCTL);
    return DC_ETH_ERR_IOCTL;
  }
  Buf buf(sizeof(struct ethtool_stats) + static_cast<size_t>(n) * sizeof(u64));
  if (buf.get() == nullptr) return DC_ETH_ERR_IOCTL;
  auto *es = static_cast<struct ethtool_stats *>(buf.get());
  es->cmd = ETHTOOL_GSTATS;
  es->n_stats = n;
  q.r.ifr_data = static_cast<char *>(buf.get());
  u32 rt = dc_eth_ioctl(SIOCETHTOOL, &q.r);
  if (rt != 0) {
    dc_log_msg(kLogFail, "%s get stats error, ret=0x%x\n", q.r.ifr_name, rt);
    return DC_ETH_ERR_IOCTL;
  }
  // The driver may report back a different number than it was asked for. The smaller one is used,
  // so the copy never reads past the part of the buffer sized for n.
  u32 got = es->n_stats < n ? es->n_stats : n;
  u32 k = got < count ? got : count;
  // Clears before copying, so missing counters read as zero. Caller words beyond both
  // DC_ETH_STATS_COUNT and the copied part are left as they were.
  memset(stats, 0, DC_ETH_STATS_COUNT * sizeof(u64));
  if (k != 0 && bsp::memcpy_s(stats, static_cast<size_t>(count) * sizeof(u64), es->data, k * sizeof(u64)) != 0)
    return DC_ETH_ERR_IOCTL;
  return 0;
}

BSP_API u32 dc_eth_loopback_test(const char *name, u32 no, u64 *result) {
  if (result == nullptr) {
    dc_log_msg(kLogFail, "param is NULL\n");
    return DC_ETH_ERR_PARAM;
  }
  IfReq q(name, no);
  if (!q.ok) return DC_ETH_ERR_PARAM;
  u32 n = 0;
  // Unlike the statistics, a count of zero is an error here, because the first result is read
  // below and would lie outside the buffer.
  if (!sset_count(&q.r, ETH_SS_TEST, &n) || n == 0 || n > kMaxStrings) {
    printf("%s loopback test error, ret=0x%x\n", q.r.ifr_name, DC_ETH_ERR_IOCTL);
    return DC_ETH_ERR_IOCTL;
  }
  Buf buf(sizeof(struct ethtool_test) + static_cast<size_t>(n) * sizeof(u64));
  if (buf.get() == nullptr) return DC_ETH_ERR_IOCTL;
  auto *et = static_cast<struct ethtool_test *>(buf.get());
  // The flags word stays zero from the allocation, so the offline test is not requested. The
  // driver fills n results, of which only the first is returned.
  et->cmd = ETHTOOL_TEST;
  et->len = n;
  q.r.ifr_data = static_cast<char *>(buf.get());
  u32 rt = dc_eth_ioctl(SIOCETHTOOL, &q.r);
  if (rt != 0) {
    printf("%s loopback test error, ret=0x%x\n", q.r.ifr_name, rt);
    return DC_ETH_ERR_IOCTL;
  }
  *result = et->data[0];
  return 0;
}

}  // extern "C"
