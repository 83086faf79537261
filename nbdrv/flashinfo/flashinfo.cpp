// Flash information drivers: the NAND controller "/dev/tovi_nand0", the
// CFI NOR flash driver "/dev/cfi_info0", the serial flash controller
// "/dev/spi_flash_dev0" and the MTD character devices.
//
// Every member opens its node read-write without following a link, checks
// its arguments, sends one request and closes the node. The single-request
// members differ only in the node, the request, the record and their
// messages: one routine (run) reads those from one row per member (kRows);
// the erase-count members share one checked routine (erase_count) and the
// chip id, which falls back from one node to another, is written out.
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <stddef.h>
#include <string.h>
#include <sys/stat.h>

#include <initializer_list>

#include "bsp/board.h"
#include "bsp/log.h"
#include "nbdrv/record.h"
#include "port/port.h"

namespace bsp::nb::flashinfo {
namespace {

using rec::Bytes;
using rec::Put;
using rec::kA0;
using rec::kA1;
using rec::kA2;

constexpr const char *kNand = "/dev/tovi_nand0";
constexpr const char *kCfi = "/dev/cfi_info0";
constexpr const char *kSfc = "/dev/spi_flash_dev0";
constexpr int kOpenFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;

// Opens a node for one request; a node that does not open is logged with
// `who` (nothing when who is NULL). A caller's path (resolve) is resolved
// first, and a symbolic link on it is refused like a node that does not
// open, since realpath has already followed it.
port::Fd open_node(const char *who, const char *path, bool resolve) {
  char resolved[4097] = {};
  const char *target = path;
  int err = 0;
  if (resolve) {
    struct stat st;
    if (port::realpath(path, resolved, sizeof resolved - 1) != 0) {
      err = errno;
    } else if (port::lstat(path, &st) != 0) {
      err = errno;
    } else if (S_ISLNK(st.st_mode)) {
      err = ELOOP;
    }
    target = resolved;
  }
  port::Fd fd(err == 0 ? port::open(target, kOpenFlags) : -1);
  if (!fd.ok()) {
    if (err == 0) err = errno;
    if (who) __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]open %s failed, err=%d\n", who, path, err);
    errno = err;
  }
  return fd;
}

enum class Node : uint8_t { Nand, Cfi, Caller };  // Caller: the path is the second pointer argument

enum class Id : uint8_t { NandChipId, NandChipInfo, NandflashChipInfo, MtdInfo, EccStats, NorErrorCount, NorChipInfo, Count };

enum class Send : uint8_t { Pointer, Record };

constexpr uint8_t kP0 = 1, kP1 = 2;

struct Row {
  Id id;
  const char *name;
  Node node;
  u32 cmd;
  Send send;
  uint8_t size = 0;
  Put put[3] = {};
  Bytes out[1] = {};
  uint8_t need = 0;
  const char *null_msg = nullptr;
  const char *fail_msg = nullptr;  // "[%s]" with the name, then fail_arg when set, then the result
  rec::Src fail_arg = rec::kNone;
  bool open_fail_is_success = false;  // a missing node gives 0 with nothing filled
};

constexpr Row kRows[] = {
    {.id = Id::NandChipId, .name = "nb_get_nand_chip_id", .node = Node::Nand, .cmd = 0xFF010001,
     .send = Send::Pointer, .need = kP0, .null_msg = "[%s]Invalid params: info\n",
     .fail_msg = "[%s]nb_get_chip_id(%u) failed: %d\n", .fail_arg = kA0},
    {.id = Id::NandChipInfo, .name = "nb_get_nand_chip_info", .node = Node::Nand, .cmd = 0xFF010002,
     .send = Send::Pointer, .need = kP0, .null_msg = "[%s]Invalid params: info\n",
     .fail_msg = "[%s]nb_get_chip_info failed: %d\n"},
    {.id = Id::NandflashChipInfo, .name = "nb_get_nandflash_chip_info", .node = Node::Nand, .cmd = 0xFF010005,
     .send = Send::Pointer, .need = kP0, .null_msg = "[%s]Invalid params: info\n", .open_fail_is_success = true},
    {.id = Id::MtdInfo, .name = "nb_get_nand_mtd_info_user", .node = Node::Caller, .cmd = MEMGETINFO,
     .send = Send::Pointer, .need = kP0 | kP1, .null_msg = "[%s]Invalid params: stats\n",
     .fail_msg = "[%s]nb_get_nand_mtd_info_user failed: %d\n"},
    {.id = Id::EccStats, .name = "nb_get_nand_ecc_stats", .node = Node::Caller, .cmd = ECCGETSTATS,
     .send = Send::Pointer, .need = kP0 | kP1, .null_msg = "[%s]Invalid params: stats\n",
     .fail_msg = "[%s]nb_get_nand_ecc_stats failed: %d\n"},
    // {index 0, flag, arg, count}: the driver answers the count in the last word.
    {.id = Id::NorErrorCount, .name = "nb_get_norflash_error_count", .node = Node::Cfi, .cmd = 0xFF010003,
     .send = Send::Record, .size = 16, .put = {{4, 4, kA1}, {8, 4, kA2}}, .out = {{12, 4, 0}}, .need = kP0,
     .null_msg = "[%s]Invalid params: index=%u, flag=%u, count= ,\n",
     .fail_msg = "[%s]get nor flash error count failed: %d\n"},
    {.id = Id::NorChipInfo, .name = "nb_get_norflash_chip_info", .node = Node::Cfi, .cmd = 0xFF010005,
     .send = Send::Pointer, .need = kP0, .null_msg = "[%s]Invalid params: stats\n",
     .fail_msg = "[%s]get norflash chip info failed: %d\n"},
};

constexpr bool table_ok() {
  if (sizeof kRows / sizeof kRows[0] != static_cast<size_t>(Id::Count)) return false;
  for (size_t i = 0; i < sizeof kRows / sizeof kRows[0]; i++) {
    const Row &r = kRows[i];
    const Bytes none[1] = {};
    if (static_cast<size_t>(r.id) != i) return false;
    if (r.node != Node::Caller && (r.cmd & 0xFFFFFF00u) != 0xFF010000u) return false;
    if (r.node == Node::Caller && !(r.need & kP1)) return false;
    if (r.send == Send::Record && !rec::valid(r.size, r.put, none, r.out)) return false;
    if (r.send == Send::Pointer && (r.size || r.out[0].len)) return false;
    if (!(r.need & kP0) || r.null_msg == nullptr) return false;
  }
  return true;
}
static_assert(table_ok(), "flash information request table");

const char *path_of(const Row &r, const rec::Args &x) {
  switch (r.node) {
    case Node::Nand: return kNand;
    case Node::Cfi: return kCfi;
    default: return static_cast<const char *>(x.p[1]);
  }
}

u32 run(Id id, const rec::Args &x) {
  const Row &r = kRows[static_cast<size_t>(id)];
  if (((r.need & kP0) && x.p[0] == nullptr) || ((r.need & kP1) && x.p[1] == nullptr)) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, r.null_msg, r.name, static_cast<u32>(x.a[0]), static_cast<u32>(x.a[1]));
    return BSP_NB_ERROR;
  }
  const char *path = path_of(r, x);
  port::Fd fd = open_node(r.name, path, r.node == Node::Caller);
  if (!fd.ok()) return r.open_fail_is_success ? 0 : BSP_NB_ERROR;
  alignas(8) uint8_t record[rec::kMaxRecord];
  unsigned long arg = reinterpret_cast<unsigned long>(x.p[0]);
  if (r.send == Send::Record) {
    const Bytes none[1] = {};
    rec::fill(record, r.size, r.put, none, x);
    arg = reinterpret_cast<unsigned long>(record);
  }
  int ret = port::ioctl(fd.get(), r.cmd, arg);
  if (ret != 0) {
    if (r.fail_msg) {
      if (r.fail_arg != rec::kNone)
        __bsp_log(BSP_LOG_LEVEL_FAIL, r.fail_msg, r.name, static_cast<u32>(x.a[r.fail_arg - kA0]), ret);
      else
        __bsp_log(BSP_LOG_LEVEL_FAIL, r.fail_msg, r.name, ret);
    }
    return static_cast<u32>(ret);
  }
  if (r.send == Send::Record) rec::copy_out(record, r.out, x);
  return 0;
}

u32 call(Id id, std::initializer_list<u64> nums, const void *p0 = nullptr, const void *p1 = nullptr) {
  return run(id, rec::make_args(nums, p0, p1));
}

// The erase-count request {index, start, end, max_size, u64 buff, u32 size}:
// the driver writes up to max_size values to buff and their number to size.
struct EraseRecord {
  u32 index, start, end, max_size;
  u64 buff;
  u32 size, pad;
};
static_assert(sizeof(EraseRecord) == 32 && offsetof(EraseRecord, buff) == 16 && offsetof(EraseRecord, size) == 24);

struct EraseKind {
  const char *node;
  u32 cmd;
  bool index_zero;      // the NOR driver has only chip 0
  const char *bad_msg;  // with index, start, end, max_size
  const char *fail_msg;
};

// The block range start..end is counted in 64 bits, so a range over the
// whole 32-bit space is refused rather than wrapping to a count of 0.
u32 erase_count(const char *who, const EraseKind &k, u32 index, u32 start, u32 end, u32 *buff, u32 max_size,
                u32 *size) {
  if (buff == nullptr || size == nullptr || max_size == 0 || start > end ||
      static_cast<u64>(end) - start + 1 > max_size || (k.index_zero && index != 0)) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, k.bad_msg, who, index, start, end, max_size);
    return BSP_NB_ERROR;
  }
  port::Fd fd = open_node(who, k.node, false);
  if (!fd.ok()) return BSP_NB_ERROR;
  EraseRecord r = {index, start, end, max_size, reinterpret_cast<uintptr_t>(buff), 0, 0};
  int ret = port::ioctl(fd.get(), k.cmd, &r);
  if (ret != 0) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, k.fail_msg, who, ret);
    return static_cast<u32>(ret);
  }
  *size = r.size;
  return 0;
}

constexpr EraseKind kNandErase = {
    kNand, 0xFF010004, false,
    "[%s]Invalid params: index=%u, start=%u, end=%u, max_size=%u, buff= , size= \n",
    "[%s]get nand flash erase count failed: %d\n"};
constexpr EraseKind kNorErase = {
    kCfi, 0xFF010004, true,
    "[%s]Invalid params: index=%u, start=%u, end=%u, max_size=%u, buff= , size= ,\n",
    "[%s]get nor flash erase count failed: %d\n"};
constexpr EraseKind kNorEraseNum = {kCfi, 0xFF010007, true, kNorErase.bad_msg, kNorErase.fail_msg};

}  // namespace
}  // namespace bsp::nb::flashinfo

using bsp::nb::flashinfo::call;
using bsp::nb::flashinfo::Id;

extern "C" {

BSP_API u32 nb_get_nand_chip_id(u32 index, u32 *id) {
  if (id != nullptr) id[0] = index;
  return call(Id::NandChipId, {index}, id);
}
BSP_API u32 nb_get_nand_chip_info(void *info) { return call(Id::NandChipInfo, {}, info); }
BSP_API u32 nb_get_nandflash_chip_info(void *info) { return call(Id::NandflashChipInfo, {}, info); }
BSP_API u32 nb_get_nand_mtd_info_user(void *info, const char *path) { return call(Id::MtdInfo, {}, info, path); }
BSP_API u32 nb_get_nand_ecc_stats(void *stats, const char *path) { return call(Id::EccStats, {}, stats, path); }
BSP_API u32 nb_get_norflash_chip_info(void *info) { return call(Id::NorChipInfo, {}, info); }

BSP_API u32 nb_get_norflash_error_count(u32 index, u32 flag, u32 arg, u32 *count) {
  if (index != 0 || flag > 1) return call(Id::NorErrorCount, {index, flag}, nullptr);  // refused with its line
  return call(Id::NorErrorCount, {index, flag, arg}, count);
}

BSP_API u32 nb_get_nandflash_erase_count(u32 index, u32 start, u32 end, u32 *buff, u32 max_size, u32 *size) {
  using namespace bsp::nb::flashinfo;
  return erase_count(__func__, kNandErase, index, start, end, buff, max_size, size);
}
BSP_API u32 nb_get_norflash_erase_count(u32 index, u32 start, u32 end, u32 *buff, u32 max_size, u32 *size) {
  using namespace bsp::nb::flashinfo;
  return erase_count(__func__, kNorErase, index, start, end, buff, max_size, size);
}
BSP_API u32 nb_get_norflash_erase_num(u32 index, u32 start, u32 end, u32 *buff, u32 max_size, u32 *size) {
  using namespace bsp::nb::flashinfo;
  return erase_count(__func__, kNorEraseNum, index, start, end, buff, max_size, size);
}

// The serial flash controller answers {u32, u32 id of chip 0, u32 id of
// chip 1}; when it is missing or refuses, the CFI driver's two id bytes
// are taken instead.
BSP_API u32 nb_get_norflash_id(u32 which, nb_norflash_id *id) {
  using namespace bsp::nb::flashinfo;
  namespace port = bsp::port;
  static const char kSfcWho[] = "get_sfc_norflash_chip_info";
  static const char kCfiWho[] = "get_cfi_norflash_chip_info";
  if (which > 1 || id == nullptr) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]Invalid params: stats\n", kSfcWho);
    return BSP_NB_ERROR;
  }
  {
    port::Fd fd = open_node(nullptr, kSfc, false);
    if (fd.ok()) {
      alignas(4) u8 r[12] = {};
      int ret = port::ioctl(fd.get(), 0xFF010001u, r);
      if (ret == 0) {
        id->which = which;
        memcpy(id->id, r + 4 + 4 * which, 4);
        return 0;
      }
      __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]get sfc norflash chip info failed: %d\n", kSfcWho, ret);
    }
  }
  port::Fd fd = open_node(kCfiWho, kCfi, false);
  if (!fd.ok()) return BSP_NB_ERROR;
  alignas(4) u8 r[12] = {};
  int ret = port::ioctl(fd.get(), 0xFF010001u, r);
  if (ret != 0) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]get cfi norflash chip id failed: %d\n", kCfiWho, ret);
    return static_cast<u32>(ret);
  }
  id->which = which;
  id->id[0] = r[0];
  id->id[1] = r[1];
  return 0;
}

}  // extern "C"
