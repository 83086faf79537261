// PCIe wrappers over "/dev/pcie0" and the lane-down guard.
//
// The wrappers differ only in the request, where each argument goes in the
// record, what comes back and their messages: one routine (run) reads that
// from one row per wrapper (kRows), checked at compile time. The guard keeps
// its windows in g_PcieLanePriInfo; a monitor thread sets the link-down flag
// when the lane node signals an event and clears it once the driver answers
// its recovery request.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "bsp/log.h"
#include "bsp/os.h"
#include "bsp/pcie.h"
#include "bsp/task.h"
#include "nbdrv/kept_fd.h"
#include "nbdrv/record.h"
#include "port/port.h"
#include "runtime/task/cancel.h"

// Sends PCIe requests to the kernel driver and keeps register accesses away from mapped windows
// while the lane is down. A wrapper passes its numbers and pointers through call to run, which
// finds the row for the request, builds the record, issues the ioctl and copies results out only
// on success. The lane half shares this structure between callers and the monitor thread: the
// semaphore in it covers the window table, while linkdown and started are read and written as
// atomics. The first valid registration starts the guard; until then the lane accessors refuse no
// address that is not null.
BSP_API dc_pcie_lane_pri_info g_PcieLanePriInfo;

namespace bsp::nb::pcie {
namespace {

using rec::Bytes;
using rec::Put;
using rec::kA0;
using rec::kA1;
using rec::kA2;
using rec::kA3;
using rec::kA4;
using rec::kA5;

constexpr u32 kLog = 0x8400001;
// kBad stands for a null argument or a node that can't be opened, kFailed for a request the driver
// turned down, unless the row chooses another code.
constexpr u32 kBad = 0xFFFFFFFF, kFailed = 0xFFFFFFFE;

KeptFd g_pcie("/dev/pcie0", O_RDWR | O_NOFOLLOW | O_SYNC | O_CLOEXEC);

// The values index kRows directly, so a new request needs its row at the same position; Count must
// stay last because table_ok compares it with the number of rows.
enum class Id : uint8_t {
  Probe, InitAll, GetStatus, GetErrCount, ClearErrCount, GetDeviceBar, ConfigRead, ConfigWrite,
  DeviceProbe, RemoveDevice, Snapshot, Count
};

// Bits for Row::need: the first and the second caller pointer that must not be null.
constexpr uint8_t kP0 = 1, kP1 = 2;
constexpr int8_t kRet = -1;  // a failure-message argument: the request's result
// Chooses what a failed ioctl returns: 0xFFFFFFFE, 0xFFFFFFFF or the ioctl's own result.
enum class Fail : uint8_t { Failed, Bad, Ret };

struct Row {
  Id id;
  u32 cmd;
  uint8_t size;
  // Each entry is an offset in the record, a length and a source. {0, 4, kA2} puts the third
  // argument into the first four bytes.
  Put put[7] = {};
  // Here the third number is the index of the caller's pointer: {32, 4, 1} copies four bytes from
  // offset 32 to the second one.
  Bytes out[2] = {};
  uint8_t need = 0;
  const char *null_msg = nullptr;
  const char *fail_msg = nullptr;  // nullptr: a failure is not logged
  // Each entry is an index into the numeric arguments, or kRet, in the order the message prints
  // them.
  int8_t fail_args[4] = {kRet, kRet, kRet, kRet};
  uint8_t nfail_args = 0;
  Fail fail = Fail::Failed;
};

// Records (little-endian, zero-filled): configuration requests carry five
// numbers, 4 bytes, the address of a 32-bit word and its length; the BAR
// request five numbers, 4 bytes, the BAR base and size (returned).
constexpr Row kRows[] = {
    {.id = Id::Probe, .cmd = 0x5005, .size = 12, .put = {{0, 4, kA2}, {4, 4, kA0}, {8, 4, kA1}},
     .fail_msg = "ioctl(PCIE_CMD_ENABLERC) error Num:0x%x,Vendor:0x%x,DevID:0x%x ret:0x%x\n",
     .fail_args = {2, 0, 1, kRet}, .nfail_args = 4},
    {.id = Id::InitAll, .cmd = 0x5023, .size = 12, .fail_msg = "ioctl(PCIE_CMD_ENABLERC_DUPLICATED) error\n"},
    {.id = Id::GetStatus, .cmd = 0x5008, .size = 24, .put = {{0, 4, kA0}}, .out = {{4, 20, 0}}, .need = kP0,
     .null_msg = "ulErrCount NULL\r\n", .fail_msg = "ioctl(PCIE_CMD_GETSTATUS) error.\n", .fail = Fail::Bad},
    {.id = Id::GetErrCount, .cmd = 0x5020, .size = 12, .put = {{0, 4, kA0}, {4, 4, kA1}}, .out = {{8, 4, 0}},
     .need = kP0, .null_msg = "ulErrCount NULL\r\n", .fail_msg = "ioctl(PCIE_CMD_GETERRCOUNT) error.\n"},
    {.id = Id::ClearErrCount, .cmd = 0x5021, .size = 8, .put = {{0, 4, kA0}, {4, 4, kA1}},
     .fail_msg = "ioctl(PCIE_CMD_CLEARERRCOUNT) error.\n"},
    {.id = Id::GetDeviceBar, .cmd = 0x501F, .size = 40,
     .put = {{0, 4, kA0}, {4, 4, kA1}, {8, 4, kA2}, {12, 4, kA3}, {16, 4, kA4}}, .out = {{24, 8, 0}, {32, 4, 1}},
     .need = kP0 | kP1, .null_msg = "size AND base NULL\r\n", .fail_msg = "ioctl(PCIE_CMD_GETDEVICEBAR) error.\n"},
    // a5: the address of the library's own result word (copied to the caller on success).
    {.id = Id::ConfigRead, .cmd = 0x5001, .size = 40,
     .put = {{0, 4, kA0}, {4, 4, kA1}, {8, 4, kA2}, {12, 4, kA3}, {16, 4, kA4}, {24, 8, kA5}, {32, 4, rec::kConst, 4}},
     .need = kP0,
     .null_msg = " data NULL\r\n"},
    {.id = Id::ConfigWrite, .cmd = 0x5002, .size = 40,
     .put = {{0, 4, kA0}, {4, 4, kA1}, {8, 4, kA2}, {12, 4, kA3}, {16, 4, kA4}, {24, 8, kA5}, {32, 4, rec::kConst, 4}},
     .fail_msg = "ioctl(PCIE_CMD_CONFIGWRITE) error.\n"},
    // The caller's third to sixth arguments, then the first and second.
    {.id = Id::DeviceProbe, .cmd = 0x5022, .size = 24,
     .put = {{0, 4, kA2}, {4, 4, kA3}, {8, 4, kA4}, {12, 4, kA5}, {16, 4, kA0}, {20, 4, kA1}},
     .fail_msg = "ioctl(PCIE_CMD_PROBE_DEV) error\n"},
    {.id = Id::RemoveDevice, .cmd = 0x5024, .size = 24,
     .put = {{0, 4, kA2}, {4, 4, kA3}, {8, 4, kA4}, {12, 4, kA5}, {16, 4, kA0}, {20, 4, kA1}},
     .fail_msg = "ioctl(PCIE_CMD_REMOVE_DEV) error\n"},
    {.id = Id::Snapshot, .cmd = 0x5026, .size = 24, .put = {{0, 4, kA0}, {8, 8, kA1}, {16, 4, kA2}},
     .fail_msg = "ioctl(PCIE_CMD_GET_SNAPSHOT_INFO) error.\n", .fail = Fail::Ret},
};

// Stops the build when a row could mislead run: a row out of order, a request outside 0x5000 to
// 0x50FF, a field that rec::valid rejects, an output whose pointer is not checked for null, a null
// check without a message, or a message argument outside 0 to 5.
constexpr bool table_ok() {
  if (sizeof kRows / sizeof kRows[0] != static_cast<size_t>(Id::Count)) return false;
  for (size_t i = 0; i < sizeof kRows / sizeof kRows[0]; i++) {
    const Row &r = kRows[i];
    const Bytes none[1] = {};
    if (static_cast<size_t>(r.id) != i || (r.cmd & 0xFFFFFF00u) != 0x5000u) return false;
    if (!rec::valid(r.size, r.put, none, r.out)) return false;
    if (r.out[0].len && !(r.need & kP0)) return false;
    if (r.out[1].len && !(r.need & kP1)) return false;
    if (r.need && r.null_msg == nullptr) return false;
    for (uint8_t k = 0; k < r.nfail_args; k++)
      if (r.fail_args[k] != kRet && (r.fail_args[k] < 0 || r.fail_args[k] > 5)) return false;
  }
  return true;
}
static_assert(table_ok(), "PCIe request table");

// Null pointers are refused before the node is opened, so such a call never reaches the driver.
u32 run(Id id, const rec::Args &x) {
  const Row &r = kRows[static_cast<size_t>(id)];
  if (((r.need & kP0) && x.p[0] == nullptr) || ((r.need & kP1) && x.p[1] == nullptr)) {
    dc_log_msg(kLog, "%s", r.null_msg);
    return kBad;
  }
  int fd = g_pcie.get();
  if (fd < 0) {
    dc_log_msg(kLog, "nb_pcie_probe can't open /dev/pcie0.\n");
    return kBad;
  }
  // Records hold 8-byte fields, such as the address at offset 24, so the buffer is aligned to 8.
  alignas(8) uint8_t record[rec::kMaxRecord];
  const Bytes none[1] = {};
  rec::fill(record, r.size, r.put, none, x);
  int ret = dc_ioctl3(fd, r.cmd, reinterpret_cast<u64>(record));
  // Any result other than 0 counts as a failure, positive ones included.
  if (ret != 0) {
    if (r.fail_msg) {
      // All four values are passed whatever the format uses; the unused ones stay 0. For Probe the
      // order {2, 0, 1, kRet} prints number, vendor, device and result.
      u32 v[4] = {};
      for (uint8_t k = 0; k < r.nfail_args; k++)
        v[k] = r.fail_args[k] == kRet ? static_cast<u32>(ret) : static_cast<u32>(x.a[r.fail_args[k]]);
      dc_log_msg(kLog, r.fail_msg, v[0], v[1], v[2], v[3]);
    }
    return r.fail == Fail::Bad ? kBad : r.fail == Fail::Ret ? static_cast<u32>(ret) : kFailed;
  }
  // Reached only on success, so the caller's outputs keep their old values when a request fails.
  rec::copy_out(record, r.out, x);
  return 0;
}

u32 call(Id id, std::initializer_list<u64> nums, const void *p0 = nullptr, const void *p1 = nullptr) {
  return run(id, rec::make_args(nums, p0, p1));
}

// ---- Lane guard ----------------------------------------------------------
dc_pcie_lane_pri_info &g = g_PcieLanePriInfo;
std::once_flag g_start;
constexpr const char *kLaneNode = "/dev/tovi_pcie_lane0";
constexpr u32 kLaneRecover = 0xF0000003;

// The structure is exported with plain u32 fields, so atomic access goes through a reference made
// for each use. Reading or writing the field directly would race with the monitor thread.
std::atomic_ref<u32> linkdown() { return std::atomic_ref<u32>(g.linkdown); }
std::atomic_ref<u32> started() { return std::atomic_ref<u32>(g.started); }

// The guard semaphore, given back on every path.
class Guard {
 public:
  // A signal can end sem_wait early with EINTR; without the retry the caller would go on without
  // holding the semaphore.
  Guard() {
    while (sem_wait(&g.sem) != 0 && errno == EINTR) {
    }
  }
  ~Guard() { sem_post(&g.sem); }
  Guard(const Guard &) = delete;
  Guard &operator=(const Guard &) = delete;

 private:
  // As a member it is constructed before the wait and destroyed after the post, so it covers the
  // whole time the semaphore is held.
  NoCancel nc_;
};

bool in_window(u64 addr, size_t i) {
  // Size 0 marks a free entry. Comparing addr - base with the size, once addr is known not to be
  // below base, avoids the overflow that base + size could have.
  u32 size = g.size[i];
  return size != 0 && addr >= g.base[i] && addr - g.base[i] <= size;
}

// Whether addr lies in a registered window while the lane is down.
bool refused(u64 addr) {
  // The semaphore exists only once started is set, so this test must come before the lock. It also
  // spares accesses the semaphore while the lane is up.
  if (started().load(std::memory_order_acquire) == 0 || linkdown().load(std::memory_order_acquire) == 0)
    return false;
  Guard lock;
  for (size_t i = 0; i < DC_PCIE_LANE_WINDOWS; i++)
    if (in_window(addr, i)) return true;
  return false;
}

// Waits without a timeout for an event on the lane node. An interrupted poll is repeated; any
// other poll error ends the thread.
void *monitor(void *) {
  int fd = port::open(kLaneNode, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    int n = port::poll(&p, 1, -1);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0 || !(p.revents & POLLIN)) continue;
    // Set before recovery is requested, so accesses to the windows are refused for as long as the
    // driver keeps failing the request, which is repeated every second.
    linkdown().store(1, std::memory_order_release);
    while (port::ioctl(fd, kLaneRecover, 0ul) != 0) dc_task_sleep_milisecond(1000);
    linkdown().store(0, std::memory_order_release);
  }
  port::close(fd);
  return nullptr;
}

void start_guard() {
  // Must come before started is set: the release store below, paired with the acquire loads, lets
  // whoever sees started as 1 use the semaphore.
  sem_init(&g.sem, 0, 1);
  started().store(1, std::memory_order_release);
  // Only tests that the node is there; the monitor opens its own descriptor. Without the node no
  // thread is started, but windows can still be registered.
  int fd = port::open(kLaneNode, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  port::close(fd);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Nobody joins the monitor, so it is detached and its resources are freed when it returns.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  if (pthread_create(&t, &attr, monitor, nullptr) == 0) linkdown().store(0, std::memory_order_release);
  pthread_attr_destroy(&attr);
}

}  // namespace
}  // namespace bsp::nb::pcie

using bsp::nb::pcie::call;
using bsp::nb::pcie::Id;

extern "C" {

// The driver wants the number first: a call with (1, 2, 3) gives a record of 3, 1, 2.
BSP_API u32 nb_pcie_probe(u32 vendor, u32 device, u32 number) { return call(Id::Probe, {vendor, device, number}); }
BSP_API u32 nb_pcie_init_all(void) { return call(Id::InitAll, {}); }
// On success 20 bytes are written to status, so the caller must provide room for five 32-bit
// words.
BSP_API u32 nb_pcie_get_status(u32 port, void *status) {
  (void)uio_pcie_get_status();  // the UIO side never answers, so the request is made
  return call(Id::GetStatus, {port}, status);
}
BSP_API u32 nb_pcie_get_err_count(u32 a, u32 b, u32 *count) { return call(Id::GetErrCount, {a, b}, count); }
BSP_API u32 nb_pcie_clear_err_count(u32 a, u32 b) { return call(Id::ClearErrCount, {a, b}); }
// Both outputs are required: the request is refused if either pointer is null. The base comes back
// as 8 bytes and the size as 4.
BSP_API u32 nb_pci_get_device_bar(u32 a, u32 b, u32 c, u32 d, u32 e, u64 *base, u32 *size) {
  return call(Id::GetDeviceBar, {a, b, c, d, e}, base, size);
}
BSP_API u32 nb_pci_config_read32(u32 a, u32 b, u32 c, u32 d, u32 e, u32 *value) {
  if (value == nullptr) return call(Id::ConfigRead, {}, nullptr);  // logs " data NULL"
  u32 word = 0;
  // The record carries the address of word, not of the caller's value, so the driver's result
  // reaches the caller only when the request succeeded.
  u32 r = call(Id::ConfigRead, {a, b, c, d, e, reinterpret_cast<u64>(&word)}, value);
  if (r == 0) *value = word;
  return r;
}
BSP_API u32 nb_pci_config_write32(u32 a, u32 b, u32 c, u32 d, u32 e, u32 value) {
  // The driver takes the value through an address as well, so it needs a variable that lives until
  // the ioctl returns.
  u32 word = value;
  return call(Id::ConfigWrite, {a, b, c, d, e, reinterpret_cast<u64>(&word)});
}
// The first two arguments go to the end of the record: (1, 2, 3, 4, 5, 6) is sent as 3, 4, 5, 6,
// 1, 2.
BSP_API u32 nb_pci_device_probe(u32 a1, u32 a2, u32 a3, u32 a4, u32 a5, u32 a6) {
  return call(Id::DeviceProbe, {a1, a2, a3, a4, a5, a6});
}
BSP_API u32 nb_pci_hotplug_remove_device(u32 a1, u32 a2, u32 a3, u32 a4, u32 a5, u32 a6) {
  return call(Id::RemoveDevice, {a1, a2, a3, a4, a5, a6});
}
BSP_API u32 nb_pci_get_snapshot_info(u32 port, char *buf, u32 len) {
  // A length of 0 must stop here, because len - 1 below would wrap round to 0xFFFFFFFF.
  if (buf == nullptr || len == 0) {
    dc_log_msg(bsp::nb::pcie::kLog, "pci get snapshot info para error, buf_len(%d).\r\n", static_cast<int>(len));
    return 0xFFFFFFFF;
  }
  u32 r = call(Id::Snapshot, {port, reinterpret_cast<u64>(buf), len});
  // The last byte is overwritten even when the request failed, so at most len - 1 characters of
  // the snapshot are kept.
  buf[len - 1] = '\0';
  return r;
}
BSP_API u32 nb_pci_mem32_read(u32 port, const u32 *addr, u32 *value) {
  if (addr == nullptr || value == nullptr) {
    dc_log_msg(bsp::nb::pcie::kLog, "vaddr AND data NULL\r\n");
    return 0xFFFFFFFF;
  }
  // Five words match the 20 bytes that nb_pcie_get_status copies out.
  u32 status[5] = {};
  if (nb_pcie_get_status(port, status) != 0) {
    dc_log_msg(bsp::nb::pcie::kLog, "nb_pci_mem32_read: nb_pcie_get_status\n");
    return 0xFFFFFFFF;
  }
  // A first status word of 0 ends the call before the mapped address is touched; 0xFFFFFFFE tells
  // this case from the 0xFFFFFFFF of the other failures.
  if (status[0] == 0) return 0xFFFFFFFE;
  *value = *static_cast<const volatile u32 *>(addr);
  return 0;
}
BSP_API u32 uio_pcie_get_status(void) { return 0xFFFFFFFF; }

BSP_API u32 dc_pcie_lane_register_addr(u64 tag, u64 base, u32 size) {
  using namespace bsp::nb::pcie;
  if (base == 0) return 0xFFFFFFFF;
  if (size == 0) {
    // A size of 0 marks a free entry: such a window could never be found again.
    dc_log_msg(kLog, "pcie lane window 0x%llx: size 0 refused\n", static_cast<unsigned long long>(base));
    return 0xFFFFFFFF;
  }
  // Comes after the argument checks, so a refused call does not start the guard. Concurrent first
  // callers wait here until the semaphore is ready.
  std::call_once(g_start, start_guard);
  Guard lock;
  for (size_t i = 0; i < DC_PCIE_LANE_WINDOWS; i++) {
    // The first free entry is taken with no search for duplicates: registering a base twice uses
    // two entries.
    if (g.size[i] != 0) continue;
    g.tag[i] = tag;
    g.base[i] = base;
    g.size[i] = size;
    return 0;
  }
  return 0xFFFFFFFF;
}

BSP_API u32 dc_pcie_lane_unregister_addr(u64 base) {
  using namespace bsp::nb::pcie;
  if (base == 0) return 0xFFFFFFFF;
  // If the guard was never started there is nothing to remove, and the semaphore must not be used
  // yet.
  if (started().load(std::memory_order_acquire) == 0) return 0;
  Guard lock;
  // Runs through the whole table so that every entry with this base is cleared; a base that is not
  // found still gives 0.
  for (size_t i = 0; i < DC_PCIE_LANE_WINDOWS; i++)
    if (g.size[i] != 0 && g.base[i] == base) g.tag[i] = 0, g.base[i] = 0, g.size[i] = 0;
  return 0;
}

BSP_API u32 dc_pcie_lane_reg_read(const u32 *addr, u32 *value) {
  if (addr == nullptr || value == nullptr) return 0xFFFFFFFF;
  // While the lane is down, a read inside a window gives all ones as the value and as the result,
  // without touching the device. Otherwise the bytes are swapped: 0x12345678 in memory is returned
  // as 0x78563412.
  if (bsp::nb::pcie::refused(reinterpret_cast<u64>(addr))) {
    *value = 0xFFFFFFFF;
    return 0xFFFFFFFF;
  }
  *value = __builtin_bswap32(*static_cast<const volatile u32 *>(addr));
  return 0;
}

BSP_API u32 dc_pcie_lane_reg_write(u32 *addr, u32 value) {
  if (addr == nullptr) return 0xFFFFFFFF;
  // A refused write is dropped, not queued, so the caller has to repeat it after recovery.
  if (bsp::nb::pcie::refused(reinterpret_cast<u64>(addr))) return 0xFFFFFFFF;
  *static_cast<volatile u32 *>(addr) = __builtin_bswap32(value);
  return 0;
}

// The flag is reported only for addresses inside a registered window; any other address gives 0
// even while the lane is down, and address 0 gives 0xFFFFFFFF.
BSP_API u32 dc_pcie_lane_read_linkdown_flag(u64 addr) {
  using namespace bsp::nb::pcie;
  if (addr == 0) return 0xFFFFFFFF;
  if (started().load(std::memory_order_acquire) == 0) return 0;
  Guard lock;
  for (size_t i = 0; i < DC_PCIE_LANE_WINDOWS; i++)
    if (in_window(addr, i)) return linkdown().load(std::memory_order_acquire);
  return 0;
}

}  // extern "C"
