// Packet capture service: one link-layer packet socket and one receive task
// per interface, receive functions called in priority order, raw send,
// counters by direction and size, receive-function timing, VLAN tag restore
// in the head room, frame dumps and state through the shell's print channel.
//
// The socket is created for no protocol, so that nothing is queued on it
// before it is bound to its interface for every protocol; the receive task
// also drops any frame whose interface index is not the handle's.
//
// The receive task is never cancelled: it receives without blocking and
// waits in poll on its socket and on a wake-up event of its handle.
// Deletion asks it to stop, wakes it and joins it, and only then closes the
// socket, so the task never ends with the registration lock taken or in the
// middle of a receive function, and the descriptor number cannot be reused
// under a running task. The receive time-out is kept by the handle and
// applied to that wait (a receive that was already waiting could not see a
// new socket time-out).
//
// Frames are received by copying each into recv_buf: the socket's receive
// buffer (forced to 0x300000 bytes, or what dc_eth_cap_set_recvbuflen set)
// then holds the frames that arrive while a receive function runs, however
// slowly they come. A memory-mapped ring (opt-in, see set_ring_enabled)
// hands frames over in place, but its kernel closes a block after 1 ms
// whatever it holds, so its capacity during a stall shrinks with the
// traffic rate; it is not used unless asked for.
//
// The registration list is walked under the handle's semaphore, taken for
// each frame; receive functions therefore must not register, unregister or
// delete on their own handle, and such calls from the receive task are
// refused. The show functions work from a receive function: they read the
// list under the hold the receive task already has.
//
// A thread deleted (dc_task_delete) inside a call on a handle ends only
// once the call has given the handle's semaphore back: the calls run with
// cancellation deferred.
#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <optional>

#include "bsp/eth_cap.h"
#include "bsp/log.h"
#include "bsp/clock.h"
#include "bsp/mml.h"
#include "bsp/os.h"
#include "bsp/sem.h"
#include "bsp/task.h"
#include "net/capture/capture_internal.h"
#include "port/port.h"
#include "runtime/securec/securec.h"
#include "runtime/task/cancel.h"

extern "C" {
// The table of live handles. A null slot is free, and the calls that take a handle accept it only
// while its pointer stands here, so init fills a slot last and deletion empties it before the
// memory is freed.
BSP_API dc_eth_cap_handle *g_eth_cap_handles[8] = {};
}

namespace bsp::cap {

// bind is given the address of ll_addr cast to a sockaddr, so the public structure must match the
// kernel's layout; size and the offsets of two fields are checked at compile time.
static_assert(sizeof(dc_eth_cap_ll_addr) == sizeof(struct sockaddr_ll), "link-layer address");
static_assert(offsetof(dc_eth_cap_ll_addr, ifindex) == offsetof(struct sockaddr_ll, sll_ifindex), "ifindex");
static_assert(offsetof(dc_eth_cap_ll_addr, pkttype) == offsetof(struct sockaddr_ll, sll_pkttype), "pkttype");

namespace {

using bsp::NoCancel;

constexpr u32 kLogFail = 0x1C00001;
constexpr u32 kLogInfo = 0x1C00003;
constexpr u32 kMemId = 0x1C00000;
constexpr u32 kControlLen = 40;      // one packet auxiliary-data message
// Shorter frames are counted as pkttype_err and dropped, but only in the auxiliary-data mode; the
// plain mode passes them on.
constexpr u32 kMinFrame = 32;
constexpr u32 kBackoffMs = 10;       // after an error that will not go away by itself
// The receive ring: as much memory as the forced socket buffer, in blocks
// that the kernel hands over when full or after kRingBlockMs.
constexpr u32 kRingBlockSize = 1u << 18;
// Dividing the socket buffer size by 262144 bytes per block gives the block count, so ring and
// forced buffer take the same amount of memory.
constexpr u32 kRingBlocks = DC_ETH_CAP_SOCK_BUF / kRingBlockSize;
constexpr u32 kRingFrameSize = 2048;  // bookkeeping only: frames are packed in a block
constexpr u32 kRingBlockMs = 1;
// Head room left in front of every frame in the ring, for a restored tag.
constexpr u32 kVlanTagLen = 4;

// What the service keeps behind the public record of a handle.
struct Control {
  int wake_fd;     // eventfd: deletion wakes the receive task
  u32 stop;        // deletion asks the receive task to end
  u32 has_timeout; // a receive time-out is set ...
  i32 timeout_ms;  // ... of this many milliseconds
  u8 *ring;        // the socket's receive ring, or NULL (frames are then copied into recv_buf)
  size_t ring_len;
  u32 block_size;
  u32 block_count;
  u32 callers;     // calls from other threads waiting for or holding semid
};
struct Box {
  dc_eth_cap_handle pub;
  Control ctl;
};
static_assert(offsetof(Box, pub) == 0, "the handle is the start of its box");

// Reaches the private part by casting the public pointer back to its box. This holds only for
// handles allocated as a Box by dc_eth_cap_init_ext, and only while pub stays the first member.
Control &control(dc_eth_cap_handle *h) { return reinterpret_cast<Box *>(h)->ctl; }

// A registration node: the list links, then the caller's registration.
struct RecvNode {
  dc_eth_cap_list link;
  dc_eth_cap_recv_func f;
};
static_assert(offsetof(RecvNode, link) == 0, "node starts with its links");

// Must not be used on the list head: recv_list is allocated as bare links with no registration
// behind it, so each walk stops at the head before converting.
RecvNode *node_of(dc_eth_cap_list *l) { return reinterpret_cast<RecvNode *>(l); }

// The handle whose receive functions the calling thread is running.
thread_local dc_eth_cap_handle *t_dispatching = nullptr;

// The counters are plain u32 fields of a public structure, so atomicity is added at each access.
// Relaxed order is enough because no other data is published through them.
void add(u32 &counter, u32 v = 1) { std::atomic_ref<u32>(counter).fetch_add(v, std::memory_order_relaxed); }
void put(u32 &counter, u32 v) { std::atomic_ref<u32>(counter).store(v, std::memory_order_relaxed); }
u32 get(const u32 &counter) {
  // atomic_ref needs a non-const object, hence the cast; the word is only read.
  return std::atomic_ref<u32>(const_cast<u32 &>(counter)).load(std::memory_order_relaxed);
}

// "%s%u" of name and number (the interface label of the messages).
struct Label {
  char s[20];
  bool ok;
  explicit Label(const dc_eth_cap_init_param &p) {
    // Name and number together may have at most 19 characters. "eth" with 0 gives "eth0", while
    // the special number 0xFFFFFFFF is printed as ten digits and leaves nine for the name.
    ok = bsp::snprintf_s(s, sizeof s, sizeof s - 1, "%s%u", p.eth_name, p.eth_no) >= 0;
  }
};

// The interface request naming the handle's interface.
bool ifreq_of(const dc_eth_cap_init_param &p, struct ifreq *r) {
  memset(r, 0, sizeof *r);
  // The number 0xFFFFFFFF means that the name is already complete: "lo" with it stays "lo", while
  // "eth" with 2 becomes "eth2". A result that does not fit ifr_name makes the function return
  // false.
  int rc = p.eth_no == 0xFFFFFFFFu ? bsp::snprintf_s(r->ifr_name, sizeof r->ifr_name, sizeof r->ifr_name - 1, "%s",
                                                p.eth_name)
                                   : bsp::snprintf_s(r->ifr_name, sizeof r->ifr_name, sizeof r->ifr_name - 1, "%s%u",
                                                p.eth_name, p.eth_no);
  return rc >= 0;
}

// Compares pointers without reading through h, so a pointer to a handle already deleted is turned
// down without touching its memory.
bool in_table(const dc_eth_cap_handle *h) {
  for (auto *slot : g_eth_cap_handles)
    if (slot == h) return true;
  return false;
}

// Null gives 0x1C00001, a handle not in the table 0x1C00003.
u32 lookup(const dc_eth_cap_handle *h) {
  if (h == nullptr) return DC_ETH_CAP_ERR_PARAM;
  if (!in_table(h)) {
    dc_log_msg(kLogFail, "Invalid handle\n");
    return DC_ETH_CAP_ERR_HANDLE;
  }
  return 0;
}

// Null logs "handle is NULL!" first (the operations that say so).
u32 lookup_named(const dc_eth_cap_handle *h) {
  if (h == nullptr) {
    dc_log_msg(kLogFail, "handle is NULL!\n");
    return DC_ETH_CAP_ERR_PARAM;
  }
  return lookup(h);
}

// Holds a handle's semaphore until scope exit (or release()). The wait is
// cancellable as the caller's state allows; once taken, a deletion of the
// calling task is deferred until the semaphore has been given back. Used by
// the receive task per frame, and by CallerHold.
class SemHold {
 public:
  explicit SemHold(void *s) : s_(s) {
    NoCancel::Allow allow(nc_);
    down_ = dc_sem_down(s);
  }
  SemHold(const SemHold &) = delete;
  SemHold &operator=(const SemHold &) = delete;
  ~SemHold() { (void)release(); }
  bool ok() const { return down_ == 0; }
  u32 result() const { return down_; }
  // Gives the semaphore back now; dc_sem_up's result (0 when not held).
  u32 release() {
    if (down_ != 0 || released_) return 0;
    released_ = true;
    return dc_sem_up(s_);
  }

 private:
  NoCancel nc_;  // first: constructed before the take, ends after the release
  void *s_;
  u32 down_ = 0;
  bool released_ = false;
};

// Whether the calling thread is the receive task dispatching a frame of h
// (and so already holds h's semaphore).
bool dispatching(const dc_eth_cap_handle *h) { return t_dispatching == h; }

// Holds h's semaphore for a call from another thread than the receive task
// (registration, unregistration, deletion, the show functions). The
// semaphore alone is not fair: the receive task, giving it back after a
// frame, would take it again for the next one before a woken waiter runs.
// So the receive task lets such calls in before its next frame (see
// let_callers_in), and a caller waits for at most the frame in progress.
// The whole call runs with cancellation deferred, so the count of callers
// is never left raised by a deleted task.
class CallerHold {
 public:
  explicit CallerHold(dc_eth_cap_handle *h) : callers_(control(h).callers) {
    callers_.fetch_add(1, std::memory_order_seq_cst);
    hold_.emplace(h->semid);
  }
  CallerHold(const CallerHold &) = delete;
  CallerHold &operator=(const CallerHold &) = delete;
  ~CallerHold() { (void)release(); }
  bool ok() const { return hold_->ok(); }
  u32 result() const { return hold_->result(); }
  u32 release() {
    if (done_) return 0;
    done_ = true;
    u32 r = hold_->release();
    callers_.fetch_sub(1, std::memory_order_seq_cst);
    callers_.notify_all();
    return r;
  }

 private:
  NoCancel nc_;  // first: ends after everything below is given back
  std::atomic_ref<u32> callers_;
  std::optional<SemHold> hold_;
  bool done_ = false;
};

// The receive task, before it takes semid for a frame: waits while calls
// from other threads want it (each holds it briefly).
void let_callers_in(dc_eth_cap_handle *h) {
  std::atomic_ref<u32> callers(control(h).callers);
  for (u32 n = callers.load(std::memory_order_seq_cst); n != 0; n = callers.load(std::memory_order_seq_cst))
    callers.wait(n, std::memory_order_seq_cst);
}

void dump_frame(const dc_eth_cap_handle *h, const char *dir, const u8 *data, u32 len, u32 print_len) {
  dc_mml_scmd_printf("\n----------%s%d %s, pkt len(%u)----------\n", h->init_param.eth_name,
                     static_cast<int>(h->init_param.eth_no), dir, len);
  // A limit of 0 means the whole frame, and a limit beyond the end is cut: with len 60, print_len
  // 16 dumps 16 bytes, while 0 and 100 both dump 60. The heading keeps the full length.
  u32 n = (print_len == 0 || print_len > len) ? len : print_len;
  dump_bytes(data, n);
}

// Counts a received frame and hands it on; false ends the task.
bool deliver(dc_eth_cap_handle *h, u8 *data, u32 len) {
  if (get(h->debug) & DC_ETH_CAP_DEBUG_RX) dump_frame(h, "rx", data, len, get(h->rx_print_len));
  add(h->stat_info.rxpkt);
  add(*size_bucket(&h->stat_info, false, len));
  dc_eth_cap_pkt pkt{len, data};
  return dispatch(h, &pkt) != DC_ETH_CAP_STOP;
}

// Errors of the receive call that retrying at once cannot cure.
bool lasting_error(int e) {
  // The callers pause for kBackoffMs after one of these. Without the pause, a receive that fails
  // at once each time would keep the task spinning.
  return e == EBADF || e == ENOTSOCK || e == ENETDOWN || e == ENODEV || e == ENXIO || e == EINVAL || e == EFAULT;
}

// Waits until the socket is readable (1), the time-out of timeout_ms
// passed (0; -1 waits without limit), the socket or the wait failed (2) or
// the handle is being deleted (-1).
// With watch_socket false only the wake-up event is watched (a back-off).
int wait_readable(dc_eth_cap_handle *h, int timeout_ms, bool watch_socket = true) {
  Control &c = control(h);
  // The wake-up event comes first so that a back-off can watch it alone by passing a count of 1;
  // the socket entry then keeps revents 0.
  struct pollfd p[2] = {{c.wake_fd, POLLIN, 0}, {h->cap_sockfd, POLLIN, 0}};
  for (;;) {
    if (std::atomic_ref<u32>(c.stop).load(std::memory_order_acquire)) return -1;
    int r = port::poll(p, watch_socket ? 2 : 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    // The stop request is tested before the result of poll, so deletion wins over a readable
    // socket, a time-out or an error that arrives together with it.
    if (std::atomic_ref<u32>(c.stop).load(std::memory_order_acquire) || (p[0].revents & POLLIN)) return -1;
    if (r < 0) return 2;
    if (r == 0) return 0;
    if (p[1].revents & (POLLERR | POLLNVAL | POLLHUP)) return 2;
    return 1;
  }
}

int timeout_of(dc_eth_cap_handle *h) {
  Control &c = control(h);
  // Without a time-out the wait is unlimited, which is what -1 means to poll; deletion still ends
  // it through the wake-up event.
  if (!std::atomic_ref<u32>(c.has_timeout).load(std::memory_order_acquire)) return -1;
  return std::atomic_ref<i32>(c.timeout_ms).load(std::memory_order_relaxed);
}

bool stopping(dc_eth_cap_handle *h) {
  return std::atomic_ref<u32>(control(h).stop).load(std::memory_order_acquire) != 0;
}

// Checks the task's handle; false ends the task.
bool task_start(dc_eth_cap_handle *h) {
  if (h == nullptr) {
    dc_log_msg(kLogFail, "handle is NULL!\n");
    return false;
  }
  // This runs on the new task before its first receive; returning false ends the task without
  // touching the handle's resources, which remain with the handle.
  if (h->cap_sockfd < 0) {
    dc_log_msg(kLogFail, "handle sockfd<0!\n");
    return false;
  }
  if (h->recv_buf == nullptr) return false;
  return true;
}

void time_call_start(dc_eth_cap_handle *h) {
  // The start time is one field per handle, not per call. That works because the functions of a
  // handle are run one after the other under its semaphore.
  u32 rc = dc_clock_get_64(0, &h->ts.start);
  if (rc != 0) dc_log_msg(kLogFail, "dc_clock_get_64 error(%u)\n", rc);
}

void time_call_end(dc_eth_cap_handle *h) {
  u64 now = 0;
  u32 rc = dc_clock_get_64(0, &now);
  if (rc != 0) {
    dc_log_msg(kLogFail, "dc_clock_get_64 error(%u)\n", rc);
    return;
  }
  // The ticks per microsecond are worked out once and kept in the handle; 0 means not known yet. A
  // clock of 50000000 Hz gives 50, so 5000 ticks are recorded as 100 microseconds.
  u32 us_mod = get(h->ts.us_mod);
  if (us_mod == 0) {
    u32 hz = 0;
    rc = dc_clock_get_freq(0, &hz);
    if (rc != 0) {
      dc_log_msg(kLogFail, "dc_clock_get_freq error(%u)\n", rc);
      return;
    }
    us_mod = hz / 1000000u;
    put(h->ts.us_mod, us_mod);
  }
  // The timing ring is read by the show calls and restarted by
  // dc_eth_cap_set_debug from other threads: every word is accessed whole.
  u32 num = get(h->ts.num) % DC_ETH_CAP_TS_NUM;
  u32 us = 0;
  // A clock slower than 1 MHz gives a divisor of 0; the division is then skipped and the call is
  // recorded as 0 microseconds.
  if (us_mod != 0) {
    us = static_cast<u32>((now - h->ts.start) / us_mod);
    if (us > get(h->stat_info.longest_time)) put(h->stat_info.longest_time, us);
  }
  put(h->ts.elapsed_us[num], us);
  // num is the next slot to write and goes back to 0 after the last one, so the oldest times are
  // overwritten. It is stored after the time itself.
  put(h->ts.num, (num + 1) % DC_ETH_CAP_TS_NUM);
}

// Restores the tag of a ring frame from its header (aux mode).
void restore_ring_vlan(const struct tpacket3_hdr *t, u8 **data, u32 *len) {
  // The kernel takes the VLAN tag out of the frame and reports it in the ring header; frames
  // without a reported tag stay as they are. If the header has no usable protocol number, the
  // usual 802.1Q value 0x8100 is taken.
  if (!(t->tp_status & TP_STATUS_VLAN_VALID)) return;
  u16 tpid = (t->tp_status & TP_STATUS_VLAN_TPID_VALID) && t->hv1.tp_vlan_tpid != 0 ? t->hv1.tp_vlan_tpid
                                                                                   : ETH_P_8021Q;
  u16 tci = static_cast<u16>(t->hv1.tp_vlan_tci);
  // The four bytes before the frame belong to it because setup_ring asked for them with
  // PACKET_RESERVE. Without that reservation this would write over other data in the block.
  u8 *start = *data - kVlanTagLen;
  // Moves the two MAC addresses (12 bytes) forward by four, which opens a gap where the tag
  // belongs; the payload stays in place. The ranges overlap, so memcpy would not do. Protocol
  // 0x8100 with tag control 0x2064 then fills the gap with 81 00 20 64.
  memmove(start, *data, 2 * ETH_ALEN);
  start[12] = static_cast<u8>(tpid >> 8);
  start[13] = static_cast<u8>(tpid);
  start[14] = static_cast<u8>(tci >> 8);
  start[15] = static_cast<u8>(tci);
  *data = start;
  *len += kVlanTagLen;
}

// One frame of the ring, with the rules of the receive calls: false ends
// the task.
bool ring_frame(dc_eth_cap_handle *h, bool aux, struct tpacket3_hdr *t) {
  const auto *from =
      reinterpret_cast<const struct sockaddr_ll *>(reinterpret_cast<u8 *>(t) + TPACKET_ALIGN(sizeof *t));
  u8 *data = reinterpret_cast<u8 *>(t) + t->tp_mac;
  if (!aux) {
    if (from->sll_pkttype == PACKET_OUTGOING || from->sll_ifindex != h->ll_addr.ifindex) {
      add(h->stat_info.pkttype_err);
      return true;
    }
    u32 len = t->tp_snaplen < DC_ETH_CAP_MAX_FRAME ? t->tp_snaplen : DC_ETH_CAP_MAX_FRAME;
    return deliver(h, data, len);
  }
  if (from->sll_pkttype == PACKET_OUTGOING) return true;
  // The full length, as a receive with MSG_TRUNC gives it.
  u32 len = t->tp_len;
  if (from->sll_ifindex != h->ll_addr.ifindex || len > DC_ETH_CAP_MAX_FRAME || len < kMinFrame ||
      t->tp_snaplen < len) {
    add(h->stat_info.pkttype_err);
    return true;
  }
  restore_ring_vlan(t, &data, &len);
  return deliver(h, data, len);
}

// Receives from the ring: blocks in turn, each handed back to the kernel
// once its frames are dispatched.
void ring_loop(dc_eth_cap_handle *h, bool aux) {
  Control &c = control(h);
  u32 idx = 0;
  while (!stopping(h)) {
    auto *block = reinterpret_cast<struct tpacket_block_desc *>(c.ring + static_cast<size_t>(idx) * c.block_size);
    if (!(__atomic_load_n(&block->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER)) {
      int w = wait_readable(h, timeout_of(h));
      if (w < 0) return;
      if (w == 0 && !aux) add(h->stat_info.rcverr);  // the receive time-out expired
      if (w == 2) {
        int err = 0;
        socklen_t l = sizeof err;
        (void)port::getsockopt(h->cap_sockfd, SOL_SOCKET, SO_ERROR, &err, &l);  // clears it
        if (!aux || (err != EINTR && err != EAGAIN)) add(h->stat_info.rcverr);
        if (wait_readable(h, kBackoffMs, false) < 0) return;
      }
      continue;
    }
    u32 n = block->hdr.bh1.num_pkts;
    auto *t = reinterpret_cast<struct tpacket3_hdr *>(reinterpret_cast<u8 *>(block) +
                                                       block->hdr.bh1.offset_to_first_pkt);
    bool go_on = true;
    for (u32 i = 0; i < n && go_on; i++) {
      // The lock is taken per frame, so registrations from other threads
      // wait for one frame, not for a whole block's backlog.
      go_on = ring_frame(h, aux, t) && !stopping(h);
      t = reinterpret_cast<struct tpacket3_hdr *>(reinterpret_cast<u8 *>(t) + t->tp_next_offset);
    }
    __atomic_store_n(&block->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
    idx = (idx + 1) % c.block_count;
    if (!go_on) return;
  }
}

// Gives the socket a receive ring; false leaves it without one (frames are
// then received by copy). Set before binding, so no frame is missed.
std::atomic<bool> g_ring_enabled{false};

bool setup_ring(dc_eth_cap_handle *h) {
  if (!g_ring_enabled.load(std::memory_order_relaxed)) return false;
  Control &c = control(h);
  int v3 = TPACKET_V3;
  int reserve = kVlanTagLen;
  // The version has to be chosen before the ring is requested, since it decides how the kernel
  // reads the request and lays out the headers. A refusal here or at the next option leaves the
  // socket usable by copy.
  if (port::setsockopt(h->cap_sockfd, SOL_PACKET, PACKET_VERSION, &v3, sizeof v3) != 0) return false;
  if (port::setsockopt(h->cap_sockfd, SOL_PACKET, PACKET_RESERVE, &reserve, sizeof reserve) != 0) return false;
  struct tpacket_req3 req;
  memset(&req, 0, sizeof req);
  req.tp_block_size = kRingBlockSize;
  req.tp_block_nr = kRingBlocks;
  req.tp_frame_size = kRingFrameSize;
  // The kernel insists that the frame count matches the blocks: 262144 / 2048 gives 128 frames per
  // block, times the number of blocks.
  req.tp_frame_nr = kRingBlockSize / kRingFrameSize * kRingBlocks;
  req.tp_retire_blk_tov = kRingBlockMs;
  if (port::setsockopt(h->cap_sockfd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) != 0) return false;
  size_t len = static_cast<size_t>(kRingBlockSize) * kRingBlocks;
  void *m = port::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, h->cap_sockfd, 0);
  if (m == MAP_FAILED) {
    // The kernel has already switched the socket to the ring, and frames would go there instead of
    // to the receive calls. An all-zero request takes the ring away again, so that receiving by
    // copy works.
    struct tpacket_req3 none;
    memset(&none, 0, sizeof none);
    (void)port::setsockopt(h->cap_sockfd, SOL_PACKET, PACKET_RX_RING, &none, sizeof none);
    return false;
  }
  // A non-null ring is what makes the task choose ring_loop and free_handle unmap it, so it is set
  // only once the mapping has succeeded.
  c.ring = static_cast<u8 *>(m);
  c.ring_len = len;
  c.block_size = kRingBlockSize;
  c.block_count = kRingBlocks;
  return true;
}

void recv_loop(dc_eth_cap_handle *h) {
  while (!stopping(h)) {
    struct sockaddr_ll from;
    socklen_t fl = sizeof from;
    // MSG_DONTWAIT keeps the task from being stuck inside the receive, where the wake-up event
    // could not reach it; all waiting is done in wait_readable.
    ssize_t n = port::recvfrom(h->cap_sockfd, h->recv_buf, DC_ETH_CAP_MAX_FRAME, MSG_DONTWAIT,
                               reinterpret_cast<struct sockaddr *>(&from), &fl);
    if (n < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        int w = wait_readable(h, timeout_of(h));
        if (w < 0) return;
        if (w == 0) add(h->stat_info.rcverr);  // the receive time-out expired
        continue;  // a socket error is reported (and counted) by the next receive
      }
      add(h->stat_info.rcverr);
      // Passing errors are retried at once; after a lasting one the task pauses, but on the
      // wake-up event, so that deletion does not have to wait for the pause to end.
      if (lasting_error(e) && wait_readable(h, kBackoffMs, false) < 0) return;
      continue;
    }
    if (from.sll_pkttype == PACKET_OUTGOING || from.sll_ifindex != h->ll_addr.ifindex) {
      add(h->stat_info.pkttype_err);
      continue;
    }
    // Here the frame starts at the beginning of recv_buf and no tag is restored, so no head room
    // is needed.
    if (!deliver(h, h->recv_buf, static_cast<u32>(n))) return;
  }
}

void recv_loop_aux(dc_eth_cap_handle *h) {
  alignas(struct cmsghdr) u8 control[kControlLen];
  while (!stopping(h)) {
    struct sockaddr_ll from;
    // The frame is received behind the head room, so that restore_vlan can put a tag in front
    // without moving the payload.
    struct iovec iov = {h->recv_buf + DC_ETH_CAP_HEADROOM, DC_ETH_CAP_MAX_FRAME};
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // With MSG_TRUNC the result is the frame's real length even if it did not fit. That is why n
    // can exceed DC_ETH_CAP_MAX_FRAME and is checked below before it is used as a length.
    ssize_t n = port::recvmsg(h->cap_sockfd, &msg, MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        if (wait_readable(h, timeout_of(h)) < 0) return;  // a time-out expiry is not counted here
        continue;
      }
      if (e != EINTR) add(h->stat_info.rcverr);
      if (lasting_error(e) && wait_readable(h, kBackoffMs, false) < 0) return;
      continue;
    }
    if (from.sll_pkttype == PACKET_OUTGOING) continue;
    if (from.sll_ifindex != h->ll_addr.ifindex || n > static_cast<ssize_t>(DC_ETH_CAP_MAX_FRAME) ||
        n < static_cast<ssize_t>(kMinFrame)) {
      add(h->stat_info.pkttype_err);
      continue;
    }
    u8 *data = h->recv_buf + DC_ETH_CAP_HEADROOM;
    u32 len = static_cast<u32>(n);
    // msg_controllen now holds the length the kernel filled in, not the size of the buffer, so
    // only control data that was really delivered is searched.
    restore_vlan(control, msg.msg_controllen, &data, &len);
    if (!deliver(h, data, len)) return;
  }
}

// Releases what initialisation created, in reverse order.
void free_handle(dc_eth_cap_handle *h) {
  // Each member is tested first, because init calls this after a failure at any of its steps. The
  // receive task must not be running any more, or must never have been started.
  if (control(h).ring != nullptr) port::munmap(control(h).ring, control(h).ring_len);
  if (control(h).wake_fd >= 0) port::close(control(h).wake_fd);
  if (h->recv_list) dc_free(h->recv_list);
  if (h->cap_sockfd >= 0) dc_close(h->cap_sockfd);
  if (h->recv_buf) dc_free(h->recv_buf);
  if (h->semid) dc_sem_delete(h->semid);
  dc_free(h);
}

u32 set_timeout(dc_eth_cap_handle *h, int opt, i32 sec, i32 usec) {
  u32 rc = lookup(h);
  if (rc != 0) return rc;
  // Both time-outs are set on the socket, but only the receive one is also stored in the handle,
  // since the task receives without blocking and would not notice the socket's own.
  const bool snd = opt == SO_SNDTIMEO;
  struct timeval tv;
  tv.tv_sec = sec;
  tv.tv_usec = usec;
  if (port::setsockopt(h->cap_sockfd, SOL_SOCKET, opt, &tv, sizeof tv) != 0) {
    dc_log_msg(kLogFail, snd ? "%s:%d set send timeout fail, errno=%d\n" : "%s:%d set recv timeout fail, errno=%d\n",
               h->init_param.eth_name, static_cast<int>(h->init_param.eth_no), errno);
    return DC_ETH_CAP_ERR_TIMEOUT;
  }
  if (!snd) {
    Control &c = control(h);
    // Microseconds are rounded up, so that a short time-out does not become 0, which means none: 0
    // s and 1 us give 1 ms, 2 s and 1500 us give 2002 ms. The sum is made in 64 bits and cut at
    // INT32_MAX.
    i64 ms = static_cast<i64>(sec) * 1000 + (usec + 999) / 1000;
    std::atomic_ref<i32>(c.timeout_ms).store(ms > INT32_MAX ? INT32_MAX : static_cast<i32>(ms),
                                             std::memory_order_relaxed);
    // A time-out of 0 clears the flag, and the task goes back to waiting without limit.
    std::atomic_ref<u32>(c.has_timeout).store(ms > 0 ? 1 : 0, std::memory_order_release);
  }
  dc_log_msg(kLogFail, snd ? "%s:%d set send timeout (%d.%d)\n" : "%s:%d set recv timeout (%d.%d)\n",
             h->init_param.eth_name, static_cast<int>(h->init_param.eth_no), sec, usec);
  return 0;
}

// The registration parameter checks shared by register and unregister.
u32 check_reg(dc_eth_cap_handle *h, const dc_eth_cap_recv_func *f) {
  // The plain null and range checks come before the table lookup, so a priority that is too high
  // is reported as a parameter error even for an unknown handle.
  if (h == nullptr || f == nullptr || f->priority > DC_ETH_CAP_PRIORITY_MAX) return DC_ETH_CAP_ERR_PARAM;
  u32 rc = lookup(h);
  if (rc != 0) return rc;
  if (h->recv_list == nullptr) return DC_ETH_CAP_ERR_PARAM;
  return 0;
}

}  // namespace

// Affects handles created afterwards: setup_ring reads the switch once during init, and a ring
// that is already mapped stays in use.
void set_ring_enabled(bool on) { g_ring_enabled.store(on, std::memory_order_relaxed); }

u32 waiting_callers(dc_eth_cap_handle *h) { return std::atomic_ref<u32>(control(h).callers).load(); }

u32 *size_bucket(dc_eth_cap_stat_info *st, bool tx, u32 len) {
  // The seven size counters of a direction must stay next to each other and in rising order in the
  // structure, because the class is used as an offset from the first one.
  u32 *base = tx ? &st->txpkt_64 : &st->rxpkt_64;
  // Upper bounds, each included in its class. A length of 600 passes 64, 127, 255 and 511 and
  // stops at 1024, which gives offset 4, the 512 to 1024 counter; 1519 passes all six and gets
  // offset 6.
  static constexpr u32 kUpper[] = {64, 127, 255, 511, 1024, 1518};
  u32 i = 0;
  while (i < sizeof kUpper / sizeof kUpper[0] && len > kUpper[i]) i++;
  return base + i;
}

bool restore_vlan(const u8 *control, size_t control_len, u8 **data, u32 *len) {
  constexpr size_t kHdr = sizeof(struct cmsghdr);
  if (control_len < kHdr) return false;
  size_t off = 0;
  while (off + kHdr <= control_len) {
    struct cmsghdr c;
    // The header is copied out before it is read, so this function makes no demand on the
    // alignment of control.
    memcpy(&c, control + off, kHdr);
    // A length shorter than the header would let the walk stand still, and one beyond the buffer
    // would read past its end; both end the search, and the frame keeps its form.
    if (c.cmsg_len < kHdr || off + c.cmsg_len > control_len) break;
    if (c.cmsg_len >= CMSG_LEN(sizeof(struct tpacket_auxdata)) && c.cmsg_level == SOL_PACKET &&
        c.cmsg_type == PACKET_AUXDATA) {
      struct tpacket_auxdata aux;
      memcpy(&aux, control + off + CMSG_LEN(0), sizeof aux);
      if (aux.tp_status & TP_STATUS_VLAN_VALID) {
        u16 tpid = (aux.tp_status & TP_STATUS_VLAN_TPID_VALID) && aux.tp_vlan_tpid != 0 ? aux.tp_vlan_tpid
                                                                                        : ETH_P_8021Q;
        // The caller must own the four bytes in front of *data; in recv_loop_aux they come out of
        // DC_ETH_CAP_HEADROOM. On success both *data and *len change, on false neither does.
        u8 *start = *data - 4;
        memmove(start, *data, 2 * ETH_ALEN);
        start[12] = static_cast<u8>(tpid >> 8);
        start[13] = static_cast<u8>(tpid);
        start[14] = static_cast<u8>(aux.tp_vlan_tci >> 8);
        start[15] = static_cast<u8>(aux.tp_vlan_tci);
        *data = start;
        *len += 4;
        return true;
      }
    }
    // Messages start on aligned offsets, so a length of 36 moves the search on by 40 on a 64-bit
    // system.
    off += CMSG_ALIGN(c.cmsg_len);
  }
  return false;
}

void dump_bytes(const u8 *bytes, u32 count) {
  if (bytes == nullptr || count == 0) return;
  // Room for sixteen bytes at three characters each, the line feed and the terminating zero: 48 +
  // 2 = 50.
  char line[16 * 3 + 2];
  u32 i = 0;
  while (i < count) {
    size_t pos = 0;
    u32 k = 0;
    for (; k < 16 && i < count; k++, i++) {
      static const char kHex[] = "0123456789ABCDEF";
      line[pos++] = kHex[bytes[i] >> 4];
      line[pos++] = kHex[bytes[i] & 0xF];
      line[pos++] = ' ';
    }
    line[pos++] = '\n';  // after every sixteenth byte, and after the last
    line[pos] = '\0';
    dc_mml_scmd_printf("%s", line);
  }
}

u32 dispatch(dc_eth_cap_handle *h, dc_eth_cap_pkt *pkt) {
  let_callers_in(h);
  SemHold hold(h->semid);
  if (!hold.ok()) return 0;
  return dispatch_locked(h, pkt);
}

u32 dispatch_locked(dc_eth_cap_handle *h, dc_eth_cap_pkt *pkt) {
  // The earlier value is put back at the end, so that a dispatch started from within a receive
  // function of another handle does not wipe out the mark of the outer one.
  dc_eth_cap_handle *outer = t_dispatching;
  t_dispatching = h;
  u32 result = 0;
  // The caller must hold semid, which keeps the links fixed during the walk. Reading l->next after
  // the function has run relies on receive functions not being able to unregister on their own
  // handle.
  for (dc_eth_cap_list *l = h->recv_list->next; l != h->recv_list; l = l->next) {
    RecvNode *n = node_of(l);
    if (n->f.recvfunc == nullptr) continue;
    // The flag is read once per function, so a start is matched by an end even if
    // dc_eth_cap_set_debug changes it while the function runs.
    const bool timed = (get(h->debug) & DC_ETH_CAP_DEBUG_TIME) != 0;
    if (timed) time_call_start(h);
    // Names the receive function that is running at the moment; null between calls.
    h->trace = reinterpret_cast<void *>(n->f.recvfunc);
    u32 r = n->f.recvfunc(pkt, &h->init_param, n->f.param);
    h->trace = nullptr;
    if (timed) time_call_end(h);
    // The first function that asks for a stop ends the walk: those of later priority do not see
    // this frame, and the receive task ends as well.
    if (r == DC_ETH_CAP_STOP) {
      result = DC_ETH_CAP_STOP;
      break;
    }
  }
  t_dispatching = outer;
  return result;
}

void recv_task(u64 handle) {
  auto *h = reinterpret_cast<dc_eth_cap_handle *>(handle);
  if (!task_start(h)) return;
  if (control(h).ring != nullptr)
    ring_loop(h, false);
  else
    recv_loop(h);
}

void recv_task_aux(u64 handle) {
  auto *h = reinterpret_cast<dc_eth_cap_handle *>(handle);
  if (!task_start(h)) return;
  if (control(h).ring != nullptr)
    ring_loop(h, true);
  else
    recv_loop_aux(h);
}

}  // namespace bsp::cap

using namespace bsp::cap;
namespace port = bsp::port;

extern "C" {

BSP_API u32 dc_eth_cap_init_ext(dc_eth_cap_init_param *init_param, u32 auxdata, dc_eth_cap_handle **handle) {
  if (init_param == nullptr || handle == nullptr || init_param->eth_name[0] == '\0') return DC_ETH_CAP_ERR_PARAM;
  // Works on a copy, so that a name filling its whole field can be terminated without changing the
  // caller's structure.
  dc_eth_cap_init_param param = *init_param;
  param.eth_name[sizeof param.eth_name - 1] = '\0';
  Label label(param);
  if (!label.ok) return DC_ETH_CAP_ERR_EXISTS;
  int free_slot = -1;
  // The search goes on after a free slot is found, because the same interface may stand in a later
  // one: with slot 0 free and eth0 in slot 3, a second eth0 must still be refused.
  for (int i = 0; i < static_cast<int>(DC_ETH_CAP_MAX_HANDLES); i++) {
    dc_eth_cap_handle *s = g_eth_cap_handles[i];
    if (s == nullptr) {
      if (free_slot < 0) free_slot = i;
      continue;
    }
    if (s->init_param.eth_no == param.eth_no && strncmp(s->init_param.eth_name, param.eth_name, 16) == 0) {
      dc_log_msg(kLogFail, "%s is already init!\n", label.s);
      return DC_ETH_CAP_ERR_EXISTS;
    }
  }
  if (free_slot < 0) {
    dc_log_msg(kLogFail, "%s no mem!\n", label.s);
    return DC_ETH_CAP_ERR_FULL;
  }

  auto *box = static_cast<Box *>(dc_malloc_zero(sizeof(Box), kMemId));
  if (box == nullptr) {
    dc_log_msg(kLogFail, "%s malloc for handle error!\n", label.s);
    return DC_ETH_CAP_ERR_NOMEM;
  }
  dc_eth_cap_handle *h = &box->pub;
  // The memory is zeroed, and 0 is a valid descriptor. Without these two -1 values, a failure
  // below would make free_handle close descriptor 0 of the process.
  h->cap_sockfd = -1;
  box->ctl.wake_fd = -1;
  if (bsp::snprintf_s(h->init_param.eth_name, sizeof h->init_param.eth_name, sizeof h->init_param.eth_name - 1, "%s",
                 param.eth_name) < 0) {
    free_handle(h);
    return DC_ETH_CAP_ERR_EXISTS;
  }
  h->init_param.eth_no = param.eth_no;
  h->rx_print_len = DC_ETH_CAP_PRINT_LEN;
  h->tx_print_len = DC_ETH_CAP_PRINT_LEN;

  // No protocol yet: nothing is queued before the socket is bound.
  h->cap_sockfd = port::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (h->cap_sockfd < 0) {
    dc_log_msg(kLogFail, "%s create socket error!err=%d\n", label.s, errno);
    free_handle(h);
    return DC_ETH_CAP_ERR_SOCKET;
  }
  h->ll_addr.family = AF_PACKET;

  struct ifreq req;
  if (!ifreq_of(h->init_param, &req)) {
    free_handle(h);
    return DC_ETH_CAP_ERR_EXISTS;
  }
  // The kernel writes the interface index into req, where it is kept until the address is filled
  // in for bind.
  if (dc_ioctl3(h->cap_sockfd, SIOCGIFINDEX, reinterpret_cast<u64>(&req)) != 0) {
    dc_log_msg(kLogFail, "%s SIOCGIFINDEX error!handle\n", label.s);
    free_handle(h);
    return DC_ETH_CAP_ERR_IFINDEX;
  }
  // Switched on before the socket is bound, so that the first frame received already carries its
  // auxiliary data.
  if (auxdata != 0) {
    int on = 1;
    if (port::setsockopt(h->cap_sockfd, SOL_PACKET, PACKET_AUXDATA, &on, sizeof on) != 0) {
      dc_log_msg(kLogFail, "%s set PACKET_AUXDATA on fail!\n", label.s);
      free_handle(h);
      return DC_ETH_CAP_ERR_AUXDATA;
    }
  }
  int size = static_cast<int>(DC_ETH_CAP_SOCK_BUF);
  // A refused buffer size is logged but does not end the initialisation. The recorded length then
  // stays 0, so a later request for any non-zero size is really tried and not taken for no change.
  if (port::setsockopt(h->cap_sockfd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) == 0)
    h->sock_recvbuflen = DC_ETH_CAP_SOCK_BUF;
  else
    dc_log_msg(kLogFail, "%s should set eth buf=0x%x, errno = %d\n", label.s, DC_ETH_CAP_SOCK_BUF, errno);
  if (port::setsockopt(h->cap_sockfd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) == 0)
    h->sock_sendbuflen = DC_ETH_CAP_SOCK_BUF;
  else
    dc_log_msg(kLogFail, "%s should set eth send buf=0x%x, errno = %d\n", label.s, DC_ETH_CAP_SOCK_BUF, errno);

  // Frames go to a memory-mapped ring where the kernel allows one, and are
  // handed to the receive functions in place; otherwise each is received
  // into recv_buf.
  (void)setup_ring(h);

  // ETH_P_ALL asks for the frames of every protocol; the field is in network byte order. It is
  // filled in only now because binding starts the flow of frames, and the ring has to be in place
  // by then.
  h->ll_addr.protocol = htons(ETH_P_ALL);
  h->ll_addr.ifindex = req.ifr_ifindex;
  int rt = port::bind(h->cap_sockfd, reinterpret_cast<const struct sockaddr *>(&h->ll_addr), sizeof h->ll_addr);
  if (rt != 0) {
    dc_log_msg(kLogFail, "%s bind error!rt=0x%x\n", label.s, static_cast<u32>(rt));
    free_handle(h);
    return DC_ETH_CAP_ERR_BIND;
  }
  h->semid = dc_sem_create(0, 1, 0);
  if (h->semid == nullptr) {
    dc_log_msg(kLogFail, "%s create sem error!\n", label.s);
    free_handle(h);
    return DC_ETH_CAP_ERR_SEM_CREATE;
  }
  // Allocated even when a ring is in use, because task_start refuses a handle without it.
  h->recv_buf = static_cast<u8 *>(dc_malloc_zero(DC_ETH_CAP_RECV_BUF_LEN, kMemId));
  if (h->recv_buf == nullptr) {
    dc_log_msg(kLogFail, "%s malloc recvbuf error!\n", label.s);
    free_handle(h);
    return DC_ETH_CAP_ERR_NOMEM;
  }
  h->recv_list = static_cast<dc_eth_cap_list *>(dc_malloc_zero(sizeof(dc_eth_cap_list), kMemId));
  if (h->recv_list == nullptr) {
    dc_log_msg(kLogFail, "%s malloc list error!\n", label.s);
    free_handle(h);
    return DC_ETH_CAP_ERR_NOMEM;
  }
  // The empty list is a head linked to itself, so inserting and removing need no special case for
  // the first or last node.
  h->recv_list->next = h->recv_list->prev = h->recv_list;

  box->ctl.wake_fd = port::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (box->ctl.wake_fd < 0) {
    dc_log_msg(kLogFail, "%s create task error!rt=%x\n", label.s, static_cast<u32>(errno));
    free_handle(h);
    return DC_ETH_CAP_ERR_TASK;
  }

  // The label above has accepted name and number with at most 19 characters, so with the six of
  // the prefix the task name needs at most 25 and fits.
  char task_name[32];
  int nrc = bsp::snprintf_s(task_name, sizeof task_name, sizeof task_name - 1, "%s%s%u", "BspCap", h->init_param.eth_name,
                       h->init_param.eth_no);
  if (nrc < 0) dc_log_msg(kLogInfo, "snprintf_s failed!rc = 0x%x\n", static_cast<u32>(nrc));
  dc_log_msg(kLogInfo, "taskname:%s\r\n", task_name);
  // The task may run before this call returns, so the socket, ring, list, semaphore and wake-up
  // event must all be ready by now. The auxdata choice is fixed here for the life of the handle.
  u32 trc = dc_task_create(&h->taskid, task_name, auxdata ? recv_task_aux : recv_task, reinterpret_cast<u64>(h),
                           DC_ETH_CAP_TASK_PRIORITY, DC_ETH_CAP_TASK_STACK, 1);
  if (trc != 0) {
    dc_log_msg(kLogFail, "%s create task error!rt=%x\n", label.s, trc);
    h->taskid = nullptr;
    free_handle(h);
    return DC_ETH_CAP_ERR_TASK;
  }
  *handle = h;
  // Entered last, so that a handle found in the table has passed every step above. Until a
  // function is registered the running task just counts frames and walks an empty list.
  g_eth_cap_handles[free_slot] = h;
  dc_log_msg(kLogInfo, "%s handle!\n", label.s);
  return 0;
}

BSP_API u32 dc_eth_cap_delete(dc_eth_cap_handle *handle) {
  NoCancel nc;  // a deletion is carried through whole
  u32 rc = lookup(handle);
  if (rc != 0) return rc;
  dc_eth_cap_handle *h = handle;
  Label label(h->init_param);
  if (!label.ok) return DC_ETH_CAP_ERR_DELETE_NAME;
  if (t_dispatching == h) {
    dc_log_msg(kLogFail, "%s delete from its own receive function!\n", label.s);
    return DC_ETH_CAP_ERR_SEM_DOWN;
  }
  // The task first: it is gone (joined) before its descriptor is closed.
  if (h->taskid != nullptr) {
    Control &c = control(h);
    std::atomic_ref<u32>(c.stop).store(1, std::memory_order_release);
    u64 one = 1;
    (void)port::write(c.wake_fd, &one, sizeof one);
    dc_task_wait(h->taskid);
    h->taskid = nullptr;
  }
  if (h->cap_sockfd >= 0) {
    dc_close(h->cap_sockfd);
    h->cap_sockfd = -1;
  }
  {
    CallerHold hold(h);
    if (!hold.ok()) {
      dc_log_msg(kLogFail, "%s sem down err!rt=0x%x\n", label.s, hold.result());
      return DC_ETH_CAP_ERR_SEM_DOWN;
    }
    dc_eth_cap_list *head = h->recv_list;
    for (dc_eth_cap_list *l = head->next; l != head;) {
      dc_eth_cap_list *next = l->next;
      dc_free(l);
      l = next;
    }
    head->next = head->prev = head;
  }
  for (auto &slot : g_eth_cap_handles)
    if (slot == h) slot = nullptr;
  free_handle(h);
  return 0;
}

BSP_API u32 dc_eth_cap_reg_recvfunc(dc_eth_cap_handle *handle, dc_eth_cap_recv_func *recv_func) {
  u32 rc = check_reg(handle, recv_func);
  if (rc != 0) return rc;
  dc_eth_cap_handle *h = handle;
  Label label(h->init_param);
  if (!label.ok) dc_log_msg(kLogInfo, "snprintf_s failed!rc = 0x%x\n", static_cast<u32>(-1));
  if (t_dispatching == h) {
    dc_log_msg(kLogFail, "%s sem down err!rt=0x%x\n", label.s, DC_SEM_ERR_WAIT);
    return DC_ETH_CAP_ERR_SEM_DOWN;
  }
  CallerHold hold(h);
  if (!hold.ok()) {
    dc_log_msg(kLogFail, "%s sem down err!rt=0x%x\n", label.s, hold.result());
    return DC_ETH_CAP_ERR_SEM_DOWN;
  }
  // Allocated once the semaphore is held: a task deleted while it waits
  // for the semaphore leaves no node behind.
  auto *n = static_cast<RecvNode *>(dc_malloc_zero(sizeof(RecvNode), kMemId));
  if (n == nullptr) return DC_ETH_CAP_ERR_NOMEM;
  n->f = *recv_func;
  dc_eth_cap_list *head = h->recv_list;
  dc_eth_cap_list *pos = head->next;
  while (pos != head && node_of(pos)->f.priority <= n->f.priority) pos = pos->next;
  // Insert before pos (at the end when pos is the head).
  n->link.next = pos;
  n->link.prev = pos->prev;
  pos->prev->next = &n->link;
  pos->prev = &n->link;
  u32 sr = hold.release();
  if (sr != 0) {
    dc_log_msg(kLogFail, "%s sem up err!rt=0x%x,pri=0x%x\n", label.s, sr, n->f.priority);
    return DC_ETH_CAP_ERR_SEM_UP;
  }
  dc_log_msg(kLogInfo, "%s reg ,pri=0x%x!\n", label.s, recv_func->priority);
  return 0;
}

BSP_API u32 dc_eth_cap_unreg_recvfunc(dc_eth_cap_handle *handle, dc_eth_cap_recv_func *recv_func) {
  u32 rc = check_reg(handle, recv_func);
  if (rc != 0) return rc;
  dc_eth_cap_handle *h = handle;
  Label label(h->init_param);
  if (!label.ok) return DC_ETH_CAP_ERR_EXISTS;
  if (t_dispatching == h) {
    dc_log_msg(kLogFail, "%s sem down err!rt=0x%x\n", label.s, DC_SEM_ERR_WAIT);
    return DC_ETH_CAP_ERR_SEM_DOWN;
  }
  CallerHold hold(h);
  if (!hold.ok()) {
    dc_log_msg(kLogFail, "%s sem down err!rt=0x%x\n", label.s, hold.result());
    return DC_ETH_CAP_ERR_SEM_DOWN;
  }
  dc_eth_cap_list *head = h->recv_list;
  for (dc_eth_cap_list *l = head->next; l != head; l = l->next) {
    RecvNode *n = node_of(l);
    if (n->f.priority == recv_func->priority && n->f.recvfunc == recv_func->recvfunc) {
      l->prev->next = l->next;
      l->next->prev = l->prev;
      (void)hold.release();
      dc_free(n);
      dc_log_msg(kLogInfo, "%s unreg ,pri=0x%x!\n", label.s, recv_func->priority);
      return 0;
    }
  }
  (void)hold.release();
  dc_log_msg(kLogFail, "%s unreg ,pri=0x%x error!\n", label.s, recv_func->priority);
  return DC_ETH_CAP_ERR_HANDLE;
}

BSP_API u32 dc_eth_cap_set_thread_priority(dc_eth_cap_handle *handle, u32 priority) {
  u32 rc = lookup(handle);
  if (rc != 0) return rc;
  Label label(handle->init_param);
  if (!label.ok) dc_log_msg(kLogInfo, "snprintf_s failed!rc = 0x%x\n", static_cast<u32>(-1));
  u32 cur = 0;
  u32 r = dc_task_get_priority(handle->taskid, &cur);
  if (r != 0) {
    dc_log_msg(kLogFail, "%s get priority fail!rt=0x%x\n", label.s, r);
    return DC_ETH_CAP_ERR_GET_PRIO;
  }
  // Nothing to do when the priority is already the wanted one; this success is not logged.
  if (cur == priority) return 0;
  r = dc_task_set_priority(handle->taskid, priority);
  if (r != 0) {
    dc_log_msg(kLogFail, "%s set priority=0x%x fail!rt=0x%x\n", label.s, priority, r);
    return DC_ETH_CAP_ERR_SET_PRIO;
  }
  dc_log_msg(kLogFail, "%s set priority=0x%x ok!\n", label.s, priority);
  return 0;
}

BSP_API u32 dc_eth_cap_get_thread_priority(dc_eth_cap_handle *handle, u32 *priority) {
  if (priority == nullptr) return DC_ETH_CAP_ERR_PARAM;
  u32 rc = lookup(handle);
  if (rc != 0) return rc;
  Label label(handle->init_param);
  u32 r = dc_task_get_priority(handle->taskid, priority);
  if (r != 0) {
    dc_log_msg(kLogFail, "%s get priority fail!rt=0x%x\n", label.s, r);
    return DC_ETH_CAP_ERR_GET_PRIO;
  }
  return 0;
}

BSP_API u32 dc_eth_cap_set_recvbuflen(dc_eth_cap_handle *handle, u32 size) {
  if (handle == nullptr) {
    dc_log_msg(kLogFail, "%s: cap handle null!\n", "dc_eth_cap_set_recvbuflen");
    return DC_ETH_CAP_ERR_PARAM;
  }
  u32 rc = lookup(handle);
  if (rc != 0) return rc;
  // Compares with the last size that was set successfully, not with the kernel's own value. The
  // size of a mapped ring is not changed by this call.
  if (size == handle->sock_recvbuflen) return 0;
  Label label(handle->init_param);
  if (!label.ok) return DC_ETH_CAP_ERR_SOCKBUF;
  int v = static_cast<int>(size);
  if (port::setsockopt(handle->cap_sockfd, SOL_SOCKET, SO_RCVBUFFORCE, &v, sizeof v) != 0) {
    dc_log_msg(kLogFail, "%s set recvbuf=0x%x fail!rt=0x%x\n", label.s, size, static_cast<u32>(-1));
    return DC_ETH_CAP_ERR_SOCKBUF;
  }
  // Recorded only after the kernel has accepted the size, so a failed attempt can be repeated with
  // the same value.
  handle->sock_recvbuflen = size;
  dc_log_msg(kLogFail, "%s set recvbuf=0x%x ok!\n", label.s, size);
  return 0;
}

BSP_API u32 dc_eth_cap_set_sendbuflen(dc_eth_cap_handle *handle, u32 size) {
  if (handle == nullptr) {
    dc_log_msg(kLogFail, "%s: cap handle null!\n", "dc_eth_cap_set_sendbuflen");
    return DC_ETH_CAP_ERR_PARAM;
  }
  if (size == 0) {
    dc_log_msg(kLogFail, "buf len zero!\n");
    return DC_ETH_CAP_ERR_PARAM;
  }
  u32 rc = lookup(handle);
  if (rc != 0) return rc;
  if (size == handle->sock_sendbuflen) return 0;
  Label label(handle->init_param);
  if (!label.ok) dc_log_msg(kLogInfo, "sprintf_s failed!rc = 0x%x\n", static_cast<u32>(-1));
  int v = static_cast<int>(size);
  if (port::setsockopt(handle->cap_sockfd, SOL_SOCKET, SO_SNDBUFFORCE, &v, sizeof v) != 0) {
    dc_log_msg(kLogFail, "%s sendbuf=0x%x fail!rt=0x%x\n", label.s, size, static_cast<u32>(-1));
    return DC_ETH_CAP_ERR_SOCKBUF;
  }
  handle->sock_sendbuflen = size;
  dc_log_msg(kLogInfo, "%s sendbuf=0x%x ok!\n", label.s, size);
  return 0;
}

BSP_API dc_eth_cap_handle *dc_eth_cap_get_handle(const char *name, u32 no) {
  if (name == nullptr) return nullptr;
  for (auto *h : g_eth_cap_handles)
    if (h != nullptr && h->init_param.eth_no == no && strncmp(h->init_param.eth_name, name, 16) == 0) return h;
  return nullptr;
}

BSP_API u32 dc_eth_cap_get_stat(dc_eth_cap_handle *handle, dc_eth_cap_stat_info *stat) {
  u32 rc = lookup(handle);
  if (rc != 0) return rc;
  if (stat == nullptr) return DC_ETH_CAP_ERR_PARAM;
  dc_eth_cap_stat_info snap;
  // Treats the structure as a row of u32 counters, so it may hold fields of that type only. Each
  // word is read whole, but frames may be counted between two reads, so the copy as a whole is not
  // a single instant.
  const u32 *src = &handle->stat_info.rxpkt;
  u32 *dst = &snap.rxpkt;
  for (size_t i = 0; i < sizeof snap / sizeof(u32); i++) dst[i] = get(src[i]);
  return static_cast<u32>(bsp::memcpy_s(stat, sizeof *stat, &snap, sizeof snap));
}

BSP_API u32 dc_eth_cap_clr_stat(dc_eth_cap_handle *handle, u32 selector) {
  u32 rc = lookup(handle);
  if (rc != 0) return rc;
  switch (selector) {
    // Resets the frame total alone; the size classes, the error counters and the longest time keep
    // their values. Only DC_ETH_CAP_CLR_ALL clears those.
    case DC_ETH_CAP_CLR_RX: put(handle->stat_info.rxpkt, 0); return 0;
    case DC_ETH_CAP_CLR_TX: put(handle->stat_info.txpkt, 0); return 0;
    case DC_ETH_CAP_CLR_ALL: {
      u32 *c = &handle->stat_info.rxpkt;
      for (size_t i = 0; i < sizeof(dc_eth_cap_stat_info) / sizeof(u32); i++) put(c[i], 0);
      return 0;
    }
    default: return DC_ETH_CAP_ERR_PARAM;
  }
}

BSP_API u32 dc_eth_cap_send(dc_eth_cap_handle *handle, dc_eth_cap_pkt *pkt) {
  if (handle == nullptr || pkt == nullptr) return DC_ETH_CAP_ERR_PARAM;
  u32 rc = lookup(handle);
  if (rc != 0) return rc;
  // An empty packet may come without data; a length without data is refused before the dump or the
  // send could read it.
  if (handle->cap_sockfd < 0 || (pkt->data == nullptr && pkt->len != 0)) return DC_ETH_CAP_ERR_PARAM;
  // Counted before the attempt, so txpkt and its size class include frames that fail to go out;
  // the ones that got through are txpkt minus snderr, as long as neither has been cleared on its
  // own.
  add(handle->stat_info.txpkt);
  add(*size_bucket(&handle->stat_info, true, pkt->len));
  if (get(handle->debug) & DC_ETH_CAP_DEBUG_TX)
    dump_frame(handle, "tx", pkt->data, pkt->len, get(handle->tx_print_len));
  // The socket is bound to ll_addr (interface and every protocol), which is
  // also where an unaddressed send goes: the kernel then skips looking the
  // interface up again for every frame.
  ssize_t r = port::sendto(handle->cap_sockfd, pkt->data, pkt->len, 0, nullptr, 0);
  if (r < 0) {
    dc_log_msg(kLogFail, "%s%d send pkt err!rt=0x%x,errno=%d\n", handle->init_param.eth_name,
               static_cast<int>(handle->init_param.eth_no), static_cast<u32>(r), errno);
    add(handle->stat_info.snderr);
    return DC_ETH_CAP_ERR_SEND;
  }
  return 0;
}

BSP_API u32 dc_eth_cap_set_mtu(dc_eth_cap_handle *handle, u32 mtu) {
  // The interface request carries the MTU as a signed int, so larger values are refused here and
  // not turned negative.
  if (handle == nullptr || mtu == 0 || mtu > INT32_MAX) return DC_ETH_CAP_ERR_PARAM;
  u32 rc = lookup(handle);
  if (rc != 0) return rc;
  if (handle->cap_sockfd < 0) return DC_ETH_CAP_ERR_PARAM;
  struct ifreq r;
  if (!ifreq_of(handle->init_param, &r)) dc_log_msg(kLogFail, "snprintf_s failed!rc = 0x%x\n", static_cast<u32>(-1));
  r.ifr_mtu = static_cast<int>(mtu);
  int rt = dc_ioctl3(handle->cap_sockfd, SIOCSIFMTU, reinterpret_cast<u64>(&r));
  if (rt < 0) {
    dc_log_msg(kLogFail, "SIOCSIFMTU error:name=%s,rt=0x%x,errno=%d\n", r.ifr_name, static_cast<u32>(rt), errno);
    return DC_ETH_CAP_ERR_SET_MTU;
  }
  dc_log_msg(kLogFail, "SIOCSIFMTU ok!name=%s,size=0x%x\n", r.ifr_name, mtu);
  return 0;
}

BSP_API u32 dc_eth_cap_get_mtu(dc_eth_cap_handle *handle, u32 *mtu) {
  if (handle == nullptr || mtu == nullptr) return DC_ETH_CAP_ERR_PARAM;
  u32 rc = lookup(handle);
  if (rc != 0) return rc;
  if (handle->cap_sockfd < 0) return DC_ETH_CAP_ERR_PARAM;
  struct ifreq r;
  if (!ifreq_of(handle->init_param, &r)) dc_log_msg(kLogFail, "snprintf_s failed!rc = 0x%x\n", static_cast<u32>(-1));
  int rt = dc_ioctl3(handle->cap_sockfd, SIOCGIFMTU, reinterpret_cast<u64>(&r));
  if (rt < 0) {
    dc_log_msg(kLogFail, "SIOCGIFMTU error:name=%s,rt=0x%x,errno=%d\n", r.ifr_name, static_cast<u32>(rt), errno);
    return DC_ETH_CAP_ERR_GET_MTU;
  }
  *mtu = static_cast<u32>(r.ifr_mtu);
  return 0;
}

BSP_API u32 dc_eth_cap_set_debug(dc_eth_cap_handle *handle, u32 flags) {
  u32 rc = lookup_named(handle);
  if (rc != 0) return rc;
  // The receive task reads the flags and the timing ring while this runs.
  put(handle->debug, flags);
  // Restarts the timing list when timing is asked for. The old times stay in memory but are no
  // longer shown, because dc_eth_cap_show_ts lists only the entries below num.
  if (flags & DC_ETH_CAP_DEBUG_TIME) put(handle->ts.num, 0);
  return 0;
}

BSP_API u32 dc_eth_cap_show_recvfunc(dc_eth_cap_handle *handle) {
  u32 rc = lookup_named(handle);
  if (rc != 0) return rc;
  // From a receive function of this handle the list is held already.
  std::optional<CallerHold> hold;
  if (!dispatching(handle)) hold.emplace(handle);
  for (dc_eth_cap_list *l = handle->recv_list->next; l != handle->recv_list; l = l->next)
    dc_log_msg(kLogInfo, "%s%d handle,pri=%d\n", handle->init_param.eth_name,
               static_cast<int>(handle->init_param.eth_no), static_cast<int>(node_of(l)->f.priority));
  return 0;
}

BSP_API u32 dc_eth_cap_show_status(dc_eth_cap_handle *handle) {
  u32 rc = lookup_named(handle);
  if (rc != 0) return rc;
  const dc_eth_cap_handle *h = handle;
  dc_eth_cap_stat_info s;
  dc_eth_cap_get_stat(handle, &s);
  dc_mml_scmd_printf("cap_sockfd               : 0x%X\n", static_cast<u32>(h->cap_sockfd));
  dc_mml_scmd_printf("recv_buf: \n");
  dc_mml_scmd_printf("sock_recvbuflen          : 0x%X\n", h->sock_recvbuflen);
  dc_mml_scmd_printf("sock_sendbuflen          : 0x%X\n", h->sock_sendbuflen);
  dc_mml_scmd_printf("taskid: \n");
  dc_mml_scmd_printf("semid: \n");
  dc_mml_scmd_printf("init_param.eth_name      : %s\n", h->init_param.eth_name);
  dc_mml_scmd_printf("init_param.eth_no        : 0x%X\n", h->init_param.eth_no);
  dc_mml_scmd_printf("stat_info.longest_time   : 0x%X\n", s.longest_time);
  struct Row {
    const char *fmt;
    u32 dc_eth_cap_stat_info::*field;
  };
  static const Row kRows[] = {
      {"stat_info.rxpkt          : 0x%X\n", &dc_eth_cap_stat_info::rxpkt},
      {"stat_info.txpkt          : 0x%X\n", &dc_eth_cap_stat_info::txpkt},
      {"stat_info.rcverr         : 0x%X\n", &dc_eth_cap_stat_info::rcverr},
      {"stat_info.pkttype_err    : 0x%X\n", &dc_eth_cap_stat_info::pkttype_err},
      {"stat_info.snderr         : 0x%X\n", &dc_eth_cap_stat_info::snderr},
      {"stat_info.rxpkt_64       : 0x%X\n", &dc_eth_cap_stat_info::rxpkt_64},
      {"stat_info.rxpkt_65_127   : 0x%X\n", &dc_eth_cap_stat_info::rxpkt_65_127},
      {"stat_info.rxpkt_128_255  : 0x%X\n", &dc_eth_cap_stat_info::rxpkt_128_255},
      {"stat_info.rxpkt_256_511  : 0x%X\n", &dc_eth_cap_stat_info::rxpkt_256_511},
      {"stat_info.rxpkt_512_1024 : 0x%X\n", &dc_eth_cap_stat_info::rxpkt_512_1024},
      {"stat_info.rxpkt_1025_1518: 0x%X\n", &dc_eth_cap_stat_info::rxpkt_1025_1518},
      {"stat_info.rxpkt_1519_max : 0x%X\n", &dc_eth_cap_stat_info::rxpkt_1519_max},
      {"stat_info.txpkt_64       : 0x%X\n", &dc_eth_cap_stat_info::txpkt_64},
      {"stat_info.txpkt_65_127   : 0x%X\n", &dc_eth_cap_stat_info::txpkt_65_127},
      {"stat_info.txpkt_128_255  : 0x%X\n", &dc_eth_cap_stat_info::txpkt_128_255},
      {"stat_info.txpkt_256_511  : 0x%X\n", &dc_eth_cap_stat_info::txpkt_256_511},
      {"stat_info.txpkt_512_1024 : 0x%X\n", &dc_eth_cap_stat_info::txpkt_512_1024},
      {"stat_info.txpkt_1025_1518: 0x%X\n", &dc_eth_cap_stat_info::txpkt_1025_1518},
      {"stat_info.txpkt_1519_max : 0x%X\n", &dc_eth_cap_stat_info::txpkt_1519_max},
  };
  for (const Row &r : kRows) dc_mml_scmd_printf(r.fmt, s.*r.field);
  {
    // From a receive function of this handle the list is held already.
    std::optional<CallerHold> hold;
    if (!dispatching(handle)) hold.emplace(handle);
    for (dc_eth_cap_list *l = h->recv_list->next; l != h->recv_list; l = l->next) {
      dc_mml_scmd_printf("recv_func.priority      : 0x%X\n", node_of(l)->f.priority);
      dc_mml_scmd_printf("recv_func.recvfunc: \n");
      dc_mml_scmd_printf("recv_func.param: \n");
    }
  }
  dc_mml_scmd_printf("trace: \n");
  dc_mml_scmd_printf("debug                   : 0x%X\n", get(h->debug));
  dc_mml_scmd_printf("rx_print_len            : 0x%X\n", get(h->rx_print_len));
  dc_mml_scmd_printf("tx_print_len            : 0x%X\n", get(h->tx_print_len));
  dc_mml_scmd_printf("ts.num                  : 0x%X\n", get(h->ts.num));
  dc_mml_scmd_printf("ts.us_mod               : 0x%X\n", get(h->ts.us_mod));
  return 0;
}

BSP_API u32 dc_eth_cap_show_ts(dc_eth_cap_handle *handle) {
  u32 rc = lookup_named(handle);
  if (rc != 0) return rc;
  // num is the next slot to be written, so the entries 0 to num - 1 are listed, those recorded
  // since the list last started over. Right after a restart only the heading appears.
  u32 num = get(handle->ts.num) % DC_ETH_CAP_TS_NUM;
  dc_mml_scmd_printf("\n----------%s%d ts(%u)----------\n", handle->init_param.eth_name,
                     static_cast<int>(handle->init_param.eth_no), num);
  for (u32 i = 0; i < num; i++) {
    dc_mml_scmd_printf("%08X ", get(handle->ts.elapsed_us[i]));
    // Four times per line: with six entries the first line is ended here and the second, with two,
    // by the check after the loop.
    if ((i + 1) % 4 == 0) dc_mml_scmd_printf("\n");
  }
  if (num % 4 != 0) dc_mml_scmd_printf("\n");
  return 0;
}

BSP_API u32 dc_eth_cap_set_send_timeout(dc_eth_cap_handle *handle, i32 sec, i32 usec) {
  return set_timeout(handle, SO_SNDTIMEO, sec, usec);
}

BSP_API u32 dc_eth_cap_set_receive_timeout(dc_eth_cap_handle *handle, i32 sec, i32 usec) {
  return set_timeout(handle, SO_RCVTIMEO, sec, usec);
}

BSP_API u32 dc_eth_cap_get_sockfd(dc_eth_cap_handle *handle, i32 *sockfd) {
  u32 rc = lookup(handle);
  if (rc != 0) return rc;
  if (sockfd == nullptr) return DC_ETH_CAP_ERR_PARAM;
  *sockfd = handle->cap_sockfd;
  return 0;
}

}  // extern "C"
