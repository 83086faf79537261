// The nb_ wrappers of the secure-boot driver "/dev/sec_boot".
//
// Every member checks its arguments, sends one request through the
// "/dev/sec_boot" routine of the nb_ layer and logs a failure. The members
// differ only in the request number, how the argument travels (the number
// itself, the caller's pointer, an eight-slot argument block or the
// file-check record), which arguments must not be NULL and their messages,
// so one routine (call) reads all of that from one row per member
// (kMembers). The few members with more to do (the root certificate, the
// driver's security log, the signature commands) wrap that routine.
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include "bsp/log.h"
#include "bsp/secboot.h"
#include "nbdrv/dev_ioctl.h"
#include "port/port.h"
#include "runtime/securec/securec.h"
#include "security/seclog/sec_boot_drv.h"

namespace bsp::secboot {
namespace {

enum class Send : uint8_t {
  Value,    // the first argument itself
  Pointer,  // the first argument is the caller's pointer
  Block,    // an argument block: eight zero-filled u64 slots, the first nargs set
  Esbc,     // the file-check record {u32 len; u32 0; u64 buf}
};

enum class Id : uint8_t {
  SecBootActive, ChkEsbcFile, SigCmdProc, CmsRootCert, SecLog, EfuseWrite, EfuseRead,
  HukIsSupport, HukInit, HukDestory, HukEncrypt, HukDecrypt, Count
};

struct Member {
  Id id;
  const char *name;
  u32 cmd;
  Send send;
  uint8_t nargs = 0;           // Block: slots filled
  uint8_t need = 0;            // bit k: argument k must not be 0
  const char *bad = nullptr;   // "[%s]" + text, with the name (twice when bad_twice)
  bool bad_twice = false;
  bool need_buf = false;       // efuse: the request's data pointer must not be 0
  const char *fail = nullptr;  // with the name and the result
};

constexpr Member kMembers[] = {
    {.id = Id::SecBootActive, .name = "nb_sec_boot_active", .cmd = 0x4403, .send = Send::Value,
     .fail = "[%s]active sec boot failed: 0x%x\n"},
    {.id = Id::ChkEsbcFile, .name = "nb_chk_esbc_file", .cmd = 0x4402, .send = Send::Esbc, .need = 1,
     .bad = "[%s]Invalid pointer: esbc_buf\n", .fail = "[%s]Check esbc file failed: 0x%x\n"},
    {.id = Id::SigCmdProc, .name = "nb_sig_cmd_proc", .cmd = 0x4404, .send = Send::Block, .nargs = 3,
     .fail = "[%s]sig cmd err: %d\n"},
    {.id = Id::CmsRootCert, .name = "nb_get_cms_root_cert", .cmd = 0x4406, .send = Send::Pointer,
     .fail = "[%s]get cms root cert failed: 0x%x\n"},
    {.id = Id::SecLog, .name = "nb_get_sec_log", .cmd = 0x4407, .send = Send::Pointer,
     .fail = "[%s]nb_get_sec_log fail  ret[0x%x]\n"},
    {.id = Id::EfuseWrite, .name = "nb_efuse_write", .cmd = 0x4408, .send = Send::Pointer, .need = 1,
     .bad = "[%s]%s: param is NULL\n", .bad_twice = true, .need_buf = true,
     .fail = "[%s]Efuse write failed: 0x%x\n"},
    {.id = Id::EfuseRead, .name = "nb_efuse_read", .cmd = 0x4409, .send = Send::Pointer, .need = 1,
     .bad = "[%s]%s: param is NULL\n", .bad_twice = true, .need_buf = true,
     .fail = "[%s]Efuse read failed: 0x%x\n"},
    {.id = Id::HukIsSupport, .name = "nb_huk_is_support", .cmd = 0x440A, .send = Send::Block, .nargs = 1,
     .fail = "[%s][sec boot] huk is support call failed: 0x%x\n"},
    {.id = Id::HukInit, .name = "nb_huk_derived_key_init", .cmd = 0x440B, .send = Send::Block, .nargs = 1,
     .need = 1, .bad = "[%s][sec boot] huk key init invalid param\n",
     .fail = "[%s][sec boot] huk key init failed: 0x%x\n"},
    {.id = Id::HukDestory, .name = "nb_huk_derived_key_destory", .cmd = 0x440C, .send = Send::Block,
     .nargs = 1, .need = 1, .bad = "[%s][sec boot] huk key destory invalid param\n",
     .fail = "[%s][sec boot] huk key destory failed: 0x%x\n"},
    {.id = Id::HukEncrypt, .name = "nb_huk_derived_key_encrypt", .cmd = 0x440D, .send = Send::Block,
     .nargs = 2, .need = 3, .bad = "[%s][sec boot] huk key encrypt invalid param\n",
     .fail = "[%s][sec boot] huk key encrypt failed: 0x%x\n"},
    {.id = Id::HukDecrypt, .name = "nb_huk_derived_key_decrypt", .cmd = 0x440E, .send = Send::Block,
     .nargs = 2, .need = 3, .bad = "[%s][sec boot] huk key decrypt invalid param\n",
     .fail = "[%s][sec boot] huk key decrypt failed: 0x%x\n"},
};

constexpr bool table_sound() {
  if (sizeof kMembers / sizeof kMembers[0] != static_cast<size_t>(Id::Count)) return false;
  for (size_t i = 0; i < static_cast<size_t>(Id::Count); i++) {
    const Member &m = kMembers[i];
    if (static_cast<size_t>(m.id) != i) return false;
    if ((m.need != 0 || m.need_buf) && m.bad == nullptr) return false;
    if (m.nargs > 3) return false;
  }
  return true;
}
static_assert(table_sound(), "one row per member, in Id order");

struct EsbcRecord {
  u32 len;
  u32 zero;
  u64 buf;
};
static_assert(sizeof(EsbcRecord) == 16);

// Issues member id with up to three arguments. A bad argument gives
// BSP_NB_ERROR without a request; a failing request is logged.
u32 call(Id id, u64 a0, u64 a1 = 0, u64 a2 = 0) {
  const Member &m = kMembers[static_cast<size_t>(id)];
  const u64 args[3] = {a0, a1, a2};
  bool bad = false;
  for (int k = 0; k < 3; k++)
    if ((m.need & (1u << k)) && args[k] == 0) bad = true;
  if (!bad && m.need_buf && reinterpret_cast<const nb_efuse_req *>(a0)->buf == 0) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]Invalid pointer: buf\n", m.name);
    return BSP_NB_ERROR;
  }
  if (bad) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, m.bad, m.name, m.name);
    return BSP_NB_ERROR;
  }
  u64 block[8] = {};
  EsbcRecord esbc = {};
  unsigned long arg = 0;
  switch (m.send) {
    case Send::Value:
    case Send::Pointer:
      arg = static_cast<unsigned long>(a0);
      break;
    case Send::Block:
      for (int k = 0; k < m.nargs; k++) block[k] = args[k];
      arg = reinterpret_cast<unsigned long>(block);
      break;
    case Send::Esbc:
      esbc.len = static_cast<u32>(a1);
      esbc.buf = a0;
      arg = reinterpret_cast<unsigned long>(&esbc);
      break;
  }
  u32 r = nb::sec_boot_ioctl(m.cmd, reinterpret_cast<const void *>(arg));
  if (r != 0 && m.fail != nullptr) __bsp_log(BSP_LOG_LEVEL_FAIL, m.fail, m.name, r);
  return r;
}

u64 addr(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// The record of the root-certificate request.
struct CertRecord {
  u32 len;
  u8 data[NB_CMS_ROOT_CERT_MAX];
};
static_assert(sizeof(CertRecord) == 4 + NB_CMS_ROOT_CERT_MAX);

}  // namespace

// ---- Shared with the BIOS security log ------------------------------------

QuietResult quiet_request(u32 cmd, void *arg) {
  QuietResult r{false, -1, 0};
  port::Fd fd(port::open(nb::dev_path(nb::Dev::SecBoot), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) {
    r.err = errno;
    return r;
  }
  r.opened = true;
  r.ret = port::ioctl(fd.get(), cmd, arg);
  r.err = errno;
  fd.reset();
  errno = r.err;
  return r;
}

u32 sec_log_request(SecLogRecord *rec, u32 type) {
  rec->size = sizeof *rec;
  rec->type = type;
  return call(Id::SecLog, addr(rec));
}

}  // namespace bsp::secboot

using bsp::secboot::addr;
using bsp::secboot::call;
using bsp::secboot::Id;

extern "C" {

BSP_API u32 nb_is_sec_boot_en(void) {
  bsp::secboot::QuietResult q = bsp::secboot::quiet_request(0x4401, nullptr);
  if (!q.opened) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]open %s failed, err=%d\n", __func__,
              bsp::nb::dev_path(bsp::nb::Dev::SecBoot), q.err);
    return BSP_NB_ERROR;
  }
  // The state is 0 or 1; a failing request (-1) reads as all ones, which
  // callers must not take for "enabled".
  return static_cast<u32>(q.ret);
}

BSP_API u32 nb_sec_boot_active(u64 arg) { return call(Id::SecBootActive, arg); }

BSP_API u32 nb_chk_esbc_file(u64 buf, u32 len) { return call(Id::ChkEsbcFile, buf, len); }

BSP_API u32 nb_efuse_write(nb_efuse_req *req) { return call(Id::EfuseWrite, addr(req)); }
BSP_API u32 nb_efuse_read(nb_efuse_req *req) { return call(Id::EfuseRead, addr(req)); }

BSP_API u32 nb_sig_cmd_proc(u32 cmd, const void *data) {
  static const u32 kLen[NB_SIG_CMD_MAX + 1] = {0, 0, 0, 8, 0, 24, 88};
  if (cmd > NB_SIG_CMD_MAX) return NB_SIG_CMD_BAD;
  if (data == nullptr && cmd != 4) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s][sig cmd proc] init invalid param\n", __func__);
    return BSP_NB_ERROR;
  }
  u64 len = cmd <= 2 ? strlen(static_cast<const char *>(data)) + 1u : kLen[cmd];
  return call(Id::SigCmdProc, cmd, addr(data), len);
}

BSP_API i32 nb_get_cms_root_cert(u8 *buf) {
  if (buf == nullptr) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]Invalid para: buf=nullx\n", __func__);
    return -1;
  }
  bsp::secboot::CertRecord rec = {};
  rec.len = NB_CMS_ROOT_CERT_MAX;
  // A failed request leaves nothing worth copying: it is reported, not
  // passed on as a certificate.
  if (call(Id::CmsRootCert, addr(&rec)) != 0) return -1;
  u32 len = rec.len;
  if (len > NB_CMS_ROOT_CERT_MAX || bsp::memcpy_s(buf, NB_CMS_ROOT_CERT_MAX, rec.data, len) != bsp::EOK) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]memcpy_s fail !\r\n", __func__);
    return -1;
  }
  return static_cast<i32>(len);
}

BSP_API u32 nb_get_sec_log(u8 *buf, i32 buf_len, u32 type) {
  if (buf == nullptr) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]Invalid para: log_buf=nullx\n", __func__);
    return BSP_NB_ERROR;
  }
  bsp::secboot::SecLogRecord rec = {};
  u32 r = bsp::secboot::sec_log_request(&rec, type);
  if (r != 0) return r;  // nothing valid to copy
  int c = buf_len < 0 ? bsp::ERANGE_S : bsp::memcpy_s(buf, static_cast<size_t>(buf_len), rec.data, sizeof rec.data);
  if (c != bsp::EOK) {
    __bsp_log(BSP_LOG_LEVEL_FAIL, "[%s]memcpy_s fail, ret= 0x%x\r\n", __func__, static_cast<unsigned>(c));
    return BSP_NB_ERROR;
  }
  return 0;
}

BSP_API u32 dc_get_sec_log(u8 *buf, i32 buf_len, u32 type) {
  if (buf == nullptr) return BSP_NB_ERROR;
  bsp::secboot::SecLogRecord rec = {};
  rec.size = sizeof rec;
  rec.type = type;
  bsp::secboot::QuietResult q = bsp::secboot::quiet_request(0x4407, &rec);
  if (!q.opened) return BSP_NB_ERROR;
  if (q.ret != 0) return static_cast<u32>(q.ret);
  if (buf_len < 0 || bsp::memcpy_s(buf, static_cast<size_t>(buf_len), rec.data, sizeof rec.data) != bsp::EOK)
    return 0xFFFFFFFDu;
  return 0;
}

BSP_API i32 nb_huk_is_support(void) {
  u32 flag = 0;
  if (call(Id::HukIsSupport, addr(&flag)) != 0) return -1;
  return static_cast<i32>(flag);
}

BSP_API u32 nb_huk_derived_key_init(void *ctx) { return call(Id::HukInit, addr(ctx)); }
BSP_API u32 nb_huk_derived_key_destory(void *ctx) { return call(Id::HukDestory, addr(ctx)); }
BSP_API u32 nb_huk_derived_key_encrypt(void *ctx, void *data) { return call(Id::HukEncrypt, addr(ctx), addr(data)); }
BSP_API u32 nb_huk_derived_key_decrypt(void *ctx, void *data) { return call(Id::HukDecrypt, addr(ctx), addr(data)); }

}  // extern "C"
