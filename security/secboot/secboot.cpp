// Secure-boot activation for the production test station.
//
// The station configures two flash copies of the activation record and the
// functions that read and write them (command 0), then hands over three key
// blocks (command 1). The keys go into a record at the start of the
// secure-boot SRAM window, where the boot firmware takes them at the next
// reset; the flash copies receive the record with the keys cleared and an
// active state of 1. Later commands load the record (repairing disagreeing
// copies first), show the firmware's version and feature data, decode the
// activation result and read or set the active state.
//
// Key material is only ever held in the working record between building it
// and copying it into the window; the key blocks are cleared right after,
// and a failed activation clears the record from the window again.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include "bsp/error.h"
#include "bsp/log.h"
#include "bsp/secboot.h"
#include "bsp/uio.h"
#include "nbdrv/sysctl.h"
#include "port/port.h"
#include "runtime/securec/securec.h"
#include "security/digest/sha256_impl.h"
#include "security/secboot/proc_info.h"

extern "C" {
BSP_API u32 g_sb_dbg_switch = 0x11;
}

namespace bsp::secboot {
namespace {

constexpr u32 kLog = DC_LOG_CODE(DC_MID_SECBOOT, 0, 1);  // 0x4400001
constexpr u32 kTraceFail = 0x1u;
constexpr u32 kTraceOk = 0x100u;

const char kPtrNull[] = "return err_ptr_null";
const char kReadFlash[] = "return err_act_read_flash";
const char kWriteFlash[] = "return err_act_write_flash";

const char *const kCmdNames[] = {
    "cfg security boot active block info", "enable security boot active", "get security boot info",
    "get security boot active result",     "get active state",            "set active state",
};

struct State {
  bool configured = false;
  sb_active_block_info cfg = {};
  sb_proc_info work = {};   // the working record
  sb_proc_info other = {};  // the other flash copy
  bool real_cached = false;
  u32 real = 0;
};
State g;

void trace(u32 bit, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void trace(u32 bit, const char *fmt, ...) {
  if ((g_sb_dbg_switch & bit) == 0) return;
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  fflush(stdout);
}

// A check step: "<what> err, <reason>.\r\n" on failure, "<what>...success.\r\n"
// otherwise. `what` is formatted from fmt and the arguments.
bool step(bool ok, const char *reason, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
bool step(bool ok, const char *reason, const char *fmt, ...) {
  char what[160];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf_s(what, sizeof what, sizeof what - 1, fmt, ap);
  va_end(ap);
  if (ok)
    trace(kTraceOk, "%s...success.\r\n", what);
  else
    trace(kTraceFail, "%s err, %s.\r\n", what, reason);
  return ok;
}

// A message for the station: into the result text and the log.
void tell(char *result, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void tell(char *result, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf_s(result, SB_RESULT_LEN, SB_RESULT_LEN - 1, fmt, ap);
  va_end(ap);
  dc_log_msg(kLog, "%s\n", result);
}

const sb_area &area(int k) { return g.cfg.area[k]; }
u32 rec_off(int k) { return static_cast<u32>(area(k).offset); }
u32 state_off(int k) { return static_cast<u32>(area(k).offset) + SB_PROC_INFO_LEN; }

bool cfg_complete() {
  return g.configured && area(0).read && area(0).write && area(1).read && area(1).write;
}

u32 read_copy(int k, sb_proc_info *p) {
  bool ok = area(k).read(rec_off(k), SB_PROC_INFO_LEN, p) == 0;
  step(ok, kReadFlash, "proc_info_%u load.", static_cast<unsigned>(k));
  return ok ? SB_OK : SB_ERR_READ_FLASH;
}

// ---- The SRAM window ---------------------------------------------------

// The mapped window, unmapped on every path.
class Sram {
 public:
  ~Sram() {
    if (p_ != nullptr) port::munmap(p_, SB_SRAM_WINDOW_LEN);
  }
  u32 map() {
    void *va = nullptr;
    i32 r = uio_get_vaddr_by_name("sec_boot_reg", "sb_reg", SB_SRAM_WINDOW_LEN, 0, &va);
    if (!step(r == 0, kPtrNull, "uio_get_map_vaddr sec_boot_reg/sb_reg err, ret = %u", static_cast<unsigned>(r)))
      return SB_ERR_PTR_NULL;
    if (va == nullptr || va == reinterpret_cast<void *>(~uintptr_t{0})) {
      int err = errno;
      if (va != nullptr) port::munmap(va, SB_SRAM_WINDOW_LEN);
      trace(kTraceFail, "map sram fail(0x%x).\r\n", static_cast<unsigned>(err));
      return SB_ERR_MAP_SRAM;
    }
    p_ = va;
    return SB_OK;
  }
  // Uncached memory: exact-width volatile stores, word by word.
  void put(const sb_proc_info &rec) {
    volatile u32 *w = static_cast<volatile u32 *>(p_);
    const u8 *b = reinterpret_cast<const u8 *>(&rec);
    for (size_t i = 0; i < sizeof rec / 4; i++) {
      u32 v;
      memcpy(&v, b + 4 * i, 4);
      w[i] = v;
    }
  }
  void clear() {
    volatile u32 *w = static_cast<volatile u32 *>(p_);
    for (size_t i = 0; i < SB_PROC_INFO_LEN / 4; i++) w[i] = 0;
  }

 private:
  void *p_ = nullptr;
};

void clear_keys(sb_proc_info &p) {
  digest::secure_clear(p.key_block_0, sizeof p.key_block_0);
  digest::secure_clear(p.key_block_1, sizeof p.key_block_1);
  digest::secure_clear(p.key_block_2, sizeof p.key_block_2);
}

}  // namespace

// ---- Flash copies ----------------------------------------------------------

u32 sb_store_proc_info() {
  if (g.work.magic != SB_PROC_MAGIC) {
    trace(kTraceFail, "proc magic err(0x%x).\r\n", g.work.magic);
    return SB_ERR_MAGIC;
  }
  for (int k = 0; k < 2; k++) {
    bool ok = area(k).write(rec_off(k), SB_PROC_INFO_LEN, &g.work) == 0;
    if (!step(ok, kWriteFlash, "proc_info_%u store.", static_cast<unsigned>(k))) return SB_ERR_WRITE_FLASH;
  }
  return SB_OK;
}

u32 sb_set_active_state(u32 state) {
  for (int k = 0; k < 2; k++) {
    sb_proc_active_state s = {};
    bool ok = area(k).read(state_off(k), SB_ACTIVE_STATE_LEN, &s) == 0;
    if (!step(ok, kReadFlash, "proc_active_state_%u load.", static_cast<unsigned>(k))) return SB_ERR_READ_FLASH;
    if (s.magic == SB_ACTIVE_STATE_MAGIC && s.state == state) continue;
    s = {SB_ACTIVE_STATE_MAGIC, state};
    ok = area(k).write(state_off(k), SB_ACTIVE_STATE_LEN, &s) == 0;
    if (!step(ok, kWriteFlash, "proc_active_state_%u set.", static_cast<unsigned>(k))) return SB_ERR_WRITE_FLASH;
  }
  return SB_OK;
}

// Reconciles the two copies. Identical copies with a valid checksum are
// left as they are (nothing to repair, nothing written); otherwise the
// chosen copy gets its repair code and a fresh checksum and is written
// over both, unless it does not carry the magic (a copy that is no record
// at all never gets a fresh checksum).
u32 sb_repair_proc_info() {
  u32 r = read_copy(0, &g.work);
  if (r == SB_OK) r = read_copy(1, &g.other);
  if (r != SB_OK) return r;
  bool valid0 = proc_checksum_ok(g.work), valid1 = proc_checksum_ok(g.other);
  u32 sum0 = g.work.checksum, sum1 = g.other.checksum;
  g.work.checksum = 0;
  g.other.checksum = 0;
  bool equal = memcmp(&g.work, &g.other, sizeof g.work) == 0;
  g.work.checksum = sum0;
  g.other.checksum = sum1;
  RepairChoice c = repair_choice(equal, valid0, valid1);
  if (!c.write) return SB_OK;
  if (c.source == 1) g.work = g.other;
  g.work.repair_code = c.code;
  g.work.checksum = proc_checksum(g.work);
  return sb_store_proc_info();
}

u32 sb_load_proc_info() {
  u32 r = sb_repair_proc_info();
  if (!step(r == SB_OK, "return ret", "proc info fix_bug err.")) return r;
  r = read_copy(0, &g.work);
  if (r == SB_OK) r = read_copy(1, &g.other);
  if (r != SB_OK) return r;
  if (g.work.magic != SB_PROC_MAGIC || g.other.magic != SB_PROC_MAGIC) {
    trace(kTraceFail, "proc magic err(0x%x, 0x%x).\r\n", g.work.magic, g.other.magic);
    return SB_ERR_MAGIC;
  }
  if (memcmp(&g.work, &g.other, sizeof g.work) != 0) {
    trace(kTraceFail, "proc info isn't same.\r\n");
    return SB_ERR_NOT_SAME;
  }
  return SB_OK;
}

// ---- Text output -------------------------------------------------------

// Appends to a text buffer of a fixed capacity, cutting rather than
// overflowing; the text stays terminated.
struct Text {
  char *p;
  size_t cap;
  size_t len = 0;
  void add(const char *s, size_t n) {
    if (p == nullptr || cap == 0) return;
    size_t room = cap - 1 - len;
    if (n > room) n = room;
    memcpy(p + len, s, n);
    len += n;
    p[len] = '\0';
  }
};

u32 sb_hex_dump(Text *out, const u8 *data, u32 n) {
  // 3 characters per byte at most, 2 per 32-byte line end, 2 at the end.
  char buf[3 * 256 + 2 * 8 + 3];
  size_t len = 0;
  for (u32 i = 0; i < n && len + 8 < sizeof buf; i++) {
    if (i > 0 && i % 32 == 0) {
      buf[len++] = '\r';
      buf[len++] = '\n';
    }
    if (i % 4 == 0) buf[len++] = ' ';
    static const char kHex[] = "0123456789abcdef";
    buf[len++] = kHex[data[i] >> 4];
    buf[len++] = kHex[data[i] & 0xF];
  }
  buf[len++] = '\r';
  buf[len++] = '\n';
  buf[len] = '\0';
  if (out != nullptr) out->add(buf, len);
  dc_log_msg(kLog, "%s", buf);
  return static_cast<u32>(len);
}

namespace {

void put_text(Text *out, bool log, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void put_text(Text *out, bool log, const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf_s(buf, sizeof buf, sizeof buf - 1, fmt, ap);
  va_end(ap);
  size_t len = n < 0 ? strnlen_s(buf, sizeof buf) : static_cast<size_t>(n);
  out->add(buf, len);
  if (log) dc_log_msg(kLog, "%s", buf);
}

// The version text, at most 223 characters (a damaged record may lack the
// terminator inside its 224 bytes).
void version_text(char (&v)[sizeof(sb_proc_info::crtm_version)]) {
  memcpy(v, g.work.crtm_version, sizeof v);
  v[sizeof v - 1] = '\0';
}

// ---- Commands ----------------------------------------------------------

u32 cmd_configure(const void *in, char *result) {
  if (!step(in != nullptr, "return err_ptr_null", "cfg chk")) {
    tell(result, "cfg sb active block info err.");
    return SB_ERR_CFG;
  }
  if (g.configured) return SB_OK;
  sb_active_block_info cfg;
  if (memcpy_s(&cfg, sizeof cfg, in, sizeof cfg) != EOK) {
    tell(result, "cfg sb active block info err.");
    return SB_ERR_CFG;
  }
  g.cfg = cfg;
  g.configured = true;
  memset(&g.work, 0, sizeof g.work);
  memset(&g.other, 0, sizeof g.other);
  return SB_OK;
}

u32 cmd_enable(const void *in) {
  if (!step(in != nullptr, kPtrNull, "key chk")) return SB_ERR_PTR_NULL;
  Sram sram;
  u32 r = sram.map();
  if (r != SB_OK) return r;
  const u8 *keys = static_cast<const u8 *>(in);
  memset(&g.work, 0, sizeof g.work);
  g.work.magic = SB_PROC_MAGIC;
  memcpy(g.work.key_block_0, keys, SB_KEY_BLOCK_LEN);
  memcpy(g.work.key_block_1, keys + SB_KEY_BLOCK_LEN, SB_KEY_BLOCK_LEN);
  memcpy(g.work.key_block_2, keys + 2 * SB_KEY_BLOCK_LEN, SB_KEY_BLOCK_LEN);
  g.work.checksum = proc_checksum(g.work);
  sram.put(g.work);
  // The flash copies carry the checksum of the keyed record: the keys are
  // cleared and the checksum is not computed again.
  clear_keys(g.work);
  r = sb_store_proc_info();
  if (!step(r == SB_OK, "goto err_proc", "store info for active")) {
    sram.clear();
    return SB_ERR_FAIL;
  }
  r = sb_set_active_state(1);
  if (!step(r == SB_OK, "goto err_proc", "set active state to process failed")) {
    sram.clear();
    return SB_ERR_FAIL;
  }
  return SB_OK;
}

// *closing is cleared when the command ends with its own message.
u32 cmd_info(uintptr_t sub, void *out, char *result, bool *closing) {
  u32 r = sb_load_proc_info();
  if (r != SB_OK) {
    tell(result, "info load ctrl info err.");
    *closing = false;
    return r;
  }
  if (!step(out != nullptr, kPtrNull, "buffer chk")) return SB_ERR_PTR_NULL;
  char ver[sizeof g.work.crtm_version];
  version_text(ver);
  if (!proc_checksum_ok(g.work)) {
    dc_log_msg(kLog, "sb manufacture result crc check err[0x%lx]\n", static_cast<unsigned long>(SB_ERR_CHECKSUM));
    u64 value = 0;
    bool too_long = false;
    bool counted = crtm_version_value(g.work.crtm_version, sizeof g.work.crtm_version, &value, &too_long);
    if (too_long) dc_log_msg(kLog, "memcpy_s error !\n");
    if (counted && value > kLastOldVersion) return SB_ERR_CHECKSUM;
    g.work.checksum = proc_checksum(g.work);
    r = sb_store_proc_info();
    if (r == SB_OK)
      dc_log_msg(kLog, "sb recover check sum successfully\n");
    else
      dc_log_msg(kLog, "sb_store_proc_info error[0x%lx]\n", static_cast<unsigned long>(r));
  }
  Text t{static_cast<char *>(out), SB_INFO_OUT_LEN};
  t.add("", 0);
  switch (sub) {
    case 0:
      put_text(&t, true, "CRTM Version: %s, Check_code: 0x%08x\r\n", ver, g.work.checksum);
      put_text(&t, true, "CRTM Feature Code:\r\n");
      sb_hex_dump(&t, g.work.feature_head, sizeof g.work.feature_head);
      sb_hex_dump(&t, g.work.feature_tail, sizeof g.work.feature_tail);
      return SB_OK;
    case 1:
      sb_hex_dump(&t, g.work.info_1, sizeof g.work.info_1);
      return SB_OK;
    case 2:
      sb_hex_dump(&t, g.work.info_2, sizeof g.work.info_2);
      put_text(&t, true, "Print feature code end.\r\n");
      return SB_OK;
    default:
      return SB_ERR_SUB_CMD;
  }
}

u32 cmd_result(char *result, bool *ok, bool *closing) {
  u32 r = sb_load_proc_info();
  if (r != SB_OK) {
    tell(result, "state load ctrl info err.");
    *closing = false;
    return r;
  }
  if (dc_cpu_is_real_sec_boot() == 1) {
    *ok = true;
    return SB_ACTIVE_OK;
  }
  u32 v = g.work.active_result >> 2;
  *ok = false;
  if (v == 0x800000u) return SB_ACTIVE_RESULT_1;
  if (v >= 0x802D03u && v <= 0x802D08u) return SB_ACTIVE_RESULT_2;
  if (v == 0) return SB_ACTIVE_NONE;
  return SB_ACTIVE_OTHER;
}

u32 cmd_get_state(void *out) {
  if (out == nullptr) return SB_ERR_PTR_NULL;
  u32 state = 0;
  for (int k = 0; k < 2; k++) {
    sb_proc_active_state s = {};
    bool ok = area(k).read(state_off(k), SB_ACTIVE_STATE_LEN, &s) == 0;
    if (!step(ok, kReadFlash, "proc_active_state_%u load.", static_cast<unsigned>(k))) return SB_ERR_READ_FLASH;
    if (s.magic == SB_ACTIVE_STATE_MAGIC) {
      state = s.state;
      break;
    }
  }
  memcpy(out, &state, sizeof state);
  return SB_OK;
}

}  // namespace

u32 ate_entry(i32 cmd, void *in, char *result, void *out) {
  if (!step(result != nullptr, "return (int)err_ptr_null", "rst chk")) return SB_ERR_PTR_NULL;
  if (cmd == SB_CMD_ENABLE_ACTIVE && dc_cpu_is_real_sec_boot() == 1) {
    tell(result, "already in security boot mode.");
    return SB_OK;
  }
  if (cmd == SB_CMD_CFG_BLOCK_INFO) return cmd_configure(in, result);
  if (!cfg_complete()) {
    tell(result, "block cfg info is invalide.");
    return SB_ERR_NOT_CONFIGURED;
  }
  u32 r = SB_ERR_FAIL;
  bool closing = true;
  bool ok = false;
  switch (cmd) {
    case SB_CMD_ENABLE_ACTIVE:
      r = cmd_enable(in);
      break;
    case SB_CMD_GET_INFO:
      r = cmd_info(reinterpret_cast<uintptr_t>(in), out, result, &closing);
      break;
    case SB_CMD_GET_ACTIVE_RESULT:
      r = cmd_result(result, &ok, &closing);
      if (closing) tell(result, "%s %s.", kCmdNames[cmd], ok ? "success" : "fail");
      return r;
    case SB_CMD_GET_ACTIVE_STATE:
      r = cmd_get_state(out);
      break;
    case SB_CMD_SET_ACTIVE_STATE:
      r = sb_set_active_state(static_cast<u32>(reinterpret_cast<uintptr_t>(in)));
      break;
    default:
      tell(result, "%s %s.", "invalide cmd_code", "fail");
      return SB_ERR_FAIL;
  }
  if (closing) tell(result, "%s %s.", kCmdNames[cmd], r == SB_OK ? "success" : "fail");
  return r;
}

u32 is_real_sec_boot() {
  if (g.real_cached) return g.real;
  u32 v = 0;
  nb::sysctl::Result q = nb::sysctl::request(nb::sysctl::kGetSecBootMode, &v, O_RDONLY);
  if (!q.opened) {
    dc_log_msg(kLog, "open /dev/tovi_sysctl0 fail errno<%d>\n", q.err);
    return 0;
  }
  // A failed request answers 0 for now and is asked again next time.
  // An all-ones word is what an unanswered read leaves, not "secure".
  if (q.ret != 0 || v == 0xFFFFFFFFu) return 0;
  g.real = v != 0 ? 1u : 0u;
  g.real_cached = true;
  return g.real;
}

}  // namespace bsp::secboot

extern "C" {

BSP_API u32 dc_sec_boot_ate_entry(i32 cmd, void *in, char *result, void *out) {
  return bsp::secboot::ate_entry(cmd, in, result, out);
}

BSP_API u32 dc_cpu_is_real_sec_boot(void) { return bsp::secboot::is_real_sec_boot(); }

}  // extern "C"
