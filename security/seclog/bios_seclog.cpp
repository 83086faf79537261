// The BIOS security log: event lines the boot firmware keeps in two areas of
// a flash partition, read through the partition's block device.
//
// The location of the two areas (block-device number and byte offset of
// each) is asked of the secure-boot driver once per process. Each call
// reads both areas whole, chooses a valid head, and delivers every line
// whose CRC holds in one of the two copies (area 0 first), or a placeholder
// for a line damaged in both.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include "bsp/error.h"
#include "bsp/log.h"
#include "bsp/os.h"
#include "bsp/secboot.h"
#include "port/port.h"
#include "runtime/securec/securec.h"
#include "security/seclog/sec_boot_drv.h"
#include "security/seclog/seclog_parse.h"

namespace bsp::seclog {
namespace {

enum class CfgState : uint8_t { NotRead, Read, Failed };

// Process-wide: the location words and whether they were read.
u32 g_cfg[4];
CfgState g_cfg_state = CfgState::NotRead;

constexpr u32 kErrParam = 0xFFFFFFFFu;  // -1
constexpr u32 kErrCfg = 0xFFFFFFFEu;    // -2
constexpr u32 kErrRead = 0xFFFFFFFDu;   // -3
constexpr u32 kErrHead = 0xFFFFFFFCu;   // -4

void read_cfg() {
  memset(g_cfg, 0, sizeof g_cfg);
  secboot::QuietResult q = secboot::quiet_request(secboot::kSecLogCfgCmd, g_cfg);
  if (!q.opened) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]open %s failed, errno:%d\n", "get_sec_log_cfg", "sec_boot", q.err);
    g_cfg_state = CfgState::Failed;
    return;
  }
  if (q.ret != 0) {
    g_cfg_state = CfgState::Failed;
    return;
  }
  __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]SecLog flash cfg: 0x%x 0x%x 0x%x 0x%x\n", "get_sec_log_cfg", g_cfg[0], g_cfg[1],
            g_cfg[2], g_cfg[3]);
  g_cfg_state = CfgState::Read;
}

// Both areas, one behind the other, freed on every path.
class Areas {
 public:
  Areas() : p_(static_cast<u8 *>(dc_malloc_zero(static_cast<u32>(2 * kAreaLen), DC_MID_SECBOOT))) {}
  ~Areas() { dc_free(p_); }
  Areas(const Areas &) = delete;
  Areas &operator=(const Areas &) = delete;
  bool ok() const { return p_ != nullptr; }
  u8 *area(int k) { return p_ + static_cast<size_t>(k) * kAreaLen; }

 private:
  u8 *p_;
};

// Reads or writes one whole area through "/dev/mtdblock<dev>" at off.
// Returns 0 or an errno value.
int wr_seclog_in_flash(u32 dev, u32 off, u8 *buf, bool write) {
  static const char kWho[] = "wr_seclog_in_flash";
  char path[64];
  if (sprintf_s(path, sizeof path, "/dev/mtdblock%u", dev) < 0) return EINVAL;
  char resolved[DC_PATH_MAX + 1] = {};
  if (port::realpath(path, resolved, sizeof resolved - 1) != 0) {
    int err = errno;
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]find %s fails, err(%d).\n", kWho, path, err);
    return err != 0 ? err : ENOENT;
  }
  int flags = (write ? O_RDWR : O_RDONLY) | O_SYNC | O_NOFOLLOW | O_CLOEXEC;
  port::Fd fd(port::open(resolved, flags));
  if (!fd.ok()) {
    int err = errno;
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]open file %s fails, err:%d.\n", kWho, resolved, err);
    return err;
  }
  if (port::lseek(fd.get(), static_cast<off_t>(off), SEEK_SET) != static_cast<off_t>(off)) {
    int err = errno;
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]lseek %s unsuccessfully(%d).\n", kWho, resolved, err);
    return err != 0 ? err : EIO;
  }
  size_t done = 0;
  while (done < kAreaLen) {
    ssize_t n = write ? port::write(fd.get(), buf + done, kAreaLen - done)
                      : port::read(fd.get(), buf + done, kAreaLen - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]%s %s err(%d), len:0x%x.\n", kWho, write ? "write to" : "read from",
                resolved, err, static_cast<unsigned>(kAreaLen));
      return err;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

bool read_areas(Areas &a) {
  for (int k = 0; k < 2; k++) {
    u32 dev = g_cfg[2 * k], off = g_cfg[2 * k + 1];
    int err = wr_seclog_in_flash(dev, off, a.area(k), false);
    if (err != 0) {
      __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]read flash(0x%X, 0x%X, 0x%X) failed(0x%X)\n", "read_sec_log", dev, off,
                static_cast<unsigned>(kAreaLen), static_cast<unsigned>(err));
      return false;
    }
  }
  return true;
}

// The head in use: area 1's when it is valid, else area 0's. *which
// receives the area whose head is used. False when neither is valid.
bool get_active_seclog_head(Areas &a, Head *head, int *which) {
  Head h0 = read_head(a.area(0), kAreaLen);
  Head h1 = read_head(a.area(1), kAreaLen);
  if (!head_valid(h0)) {
    printf("Main seclog area head destoyed or no new seclog, init_sts:0x%x, export_sts:0x%x, next_pos:%d\n",
           h0.init_sts, h0.export_sts, h0.next_pos);
    dc_log_msg(BSP_LOG_LEVEL_DETAIL,
               "Main seclog area head destoyed or no new seclog, init_sts:0x%x, export_sts:0x%x, next_pos:%d\n",
               h0.init_sts, h0.export_sts, h0.next_pos);
  }
  if (!head_valid(h1)) {
    if (!head_valid(h0)) {
      __bsp_log(BSP_LOG_LEVEL_FAIL,
                "[%s]Both seclog area head destoyed or no new seclog! init_sts:0x%x, export_sts:0x%x, next_pos:%d\n",
                "get_active_seclog_head", h1.init_sts, h1.export_sts, h1.next_pos);
      return false;
    }
    *head = h0;
    *which = 0;
  } else {
    *head = h1;
    *which = 1;
  }
  if (head->next_pos > static_cast<int32_t>(kMaxLines)) head->next_pos = static_cast<int32_t>(kMaxLines);
  return true;
}

// Writes line i into its record of buf: the first copy whose CRC holds, or
// the placeholder. False when the record does not fit into buf_len bytes.
bool dc_sec_log_fill(Areas &a, u32 i, u8 *buf, u32 buf_len) {
  static const char kWho[] = "dc_sec_log_fill";
  if ((static_cast<u64>(i) + 1) * kSlot > buf_len) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]buf len is not enough!\n", kWho);
    return false;
  }
  char *rec = reinterpret_cast<char *>(buf) + static_cast<size_t>(i) * kSlot;
  for (int k = 0; k < 2; k++) {
    const char *text = nullptr;
    size_t n = 0;
    u16 stored = 0, computed = 0;
    if (!line(a.area(k), kAreaLen, i, &text, &n, &stored, &computed)) break;
    if (stored == computed) {
      memcpy_s(rec, kSlot, text, n);
      rec[n] = '\0';
      return true;
    }
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]seclog(%u) crc error, crc=0x%x, expected=0x%x\n", kWho, i, stored, computed);
  }
  sprintf_s(rec, kSlot, "%s %ust", "This seclog crc check failed!", i);
  return true;
}

}  // namespace
}  // namespace bsp::seclog

using namespace bsp::seclog;

extern "C" {

BSP_API u32 nb_get_bios_seclog(u8 *buf, u32 buf_len, u32 *count, u32 *rec_size) {
  if (count != nullptr) *count = 0;
  if (buf == nullptr || count == nullptr || rec_size == nullptr) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]parameter illegal!\n", __func__);
    return kErrParam;
  }
  if (g_cfg_state == CfgState::NotRead) read_cfg();
  if (g_cfg_state != CfgState::Read) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]get seclog cfg from flash err and return.\n", __func__);
    return kErrCfg;
  }
  Areas a;
  if (!a.ok() || !read_areas(a)) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]read seclog failed. ret:0x%X\n", __func__, kErrRead);
    return kErrRead;
  }
  Head head{};
  int which = 0;
  if (!get_active_seclog_head(a, &head, &which)) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]fails to get active seclog, ret:%d!\n", "parse_sec_log", -3);
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]parse seclog failed. ret:0x%X\n", __func__, kErrHead);
    return kErrHead;
  }
  if (head.export_sts == kExportSts) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]bios seclog has been exported!\n", __func__);
    return 0;
  }
  // Only records that were written are counted, so a caller never reads a
  // record beyond its buffer.
  u32 n = head_lines(head), written = 0;
  for (u32 i = 0; i < n; i++) {
    if (!dc_sec_log_fill(a, i, buf, buf_len)) break;
    written++;
  }
  *count = written;
  *rec_size = NB_SECLOG_REC_SIZE;
  return 0;
}

BSP_API u32 nb_clear_bios_seclog(void) {
  if (g_cfg_state != CfgState::Read) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]seclog cfg in flash not inited okly!\n", __func__);
    return kErrParam;
  }
  Areas a;
  if (!a.ok() || !read_areas(a)) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]read seclog failed. ret:0x%X\n", __func__, kErrCfg);
    return kErrCfg;
  }
  Head head{};
  int which = 0;
  if (!get_active_seclog_head(a, &head, &which)) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]parse seclog failed. ret:0x%X\n", __func__, kErrRead);
    return kErrRead;
  }
  if (head.export_sts == kExportSts) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]bios seclog has been exported!\n", __func__);
    return 0;
  }
  u8 *img = a.area(which);
  const u32 exported = kExportSts, zero = 0;
  bsp::memcpy_s(img + 4, kAreaLen - 4, &exported, sizeof exported);
  bsp::memcpy_s(img + 8, kAreaLen - 8, &zero, sizeof zero);
  static const char *const kFail[2] = {"[%s]flash_write(0x%X, 0x%X, 0x%X)failed(0x%X)\n",
                                       "[%s]flash write(0x%X, 0x%X, 0x%X)failed(0x%X)\n"};
  for (int k = 0; k < 2; k++) {
    u32 dev = g_cfg[2 * k], off = g_cfg[2 * k + 1];
    int err = wr_seclog_in_flash(dev, off, img, true);
    if (err != 0) {
      __bsp_log(BSP_LOG_LEVEL_FAIL, kFail[k], "clear_sec_log", dev, off, static_cast<unsigned>(kAreaLen),
                static_cast<unsigned>(err));
      __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]clear seclog failed. ret:0x%X\n", __func__, kErrHead);
      return kErrHead;
    }
  }
  return 0;
}

}  // extern "C"
