// The EEPROM class (8 slots of the device registry, g_eeprom_interf, no
// class lock) and the 24LC128 driver over the caller's I2C functions.
//
// The driver serialises the accesses of one chip with a semaphore shared
// between processes (share id 0x1910001). Reads go in pieces of a page;
// writes go one byte per message up to a page boundary, then a page per
// message, then one byte per message, each message followed by polling the
// chip until its write cycle is over.
#include <stddef.h>

#include "bsp/eeprom.h"
#include "bsp/log.h"
#include "bsp/sem.h"
#include "bsp/task.h"
#include "devices/registry/registry.h"
#include "runtime/securec/securec.h"

BSP_API dc_eeprom_interf *g_eeprom_interf[DC_EEPROM_NUM];

namespace {

constexpr u32 kLog = DC_24LC128_ERR_PARAM;
constexpr u32 kPages = DC_24LC128_SIZE / DC_24LC128_PAGE;  // 256
constexpr u32 kMsgSlot = 68;                               // bytes per page message
constexpr u32 kPolls = 50;
// The fields of the caller's record the driver reads.
constexpr size_t kParamBytes = offsetof(dc_24lc128_param, reserved);

struct Eeprom {
  dc_eeprom_interf ops;
  dc_24lc128_param p;
  u8 *msg_buf;     // kPages messages of kMsgSlot bytes
  u8 *msg[kPages];  // one per page
  void *sem;
};

Eeprom *self(dc_eeprom_interf *o) { return reinterpret_cast<Eeprom *>(o); }

// The ranges the chip holds: [offset, offset + len) inside it, counted
// without wrapping.
bool in_chip(u32 offset, u32 len) {
  return len != 0 && static_cast<u64>(offset) + len <= DC_24LC128_SIZE;
}

u32 destroy(dc_eeprom_interf *obj) {
  Eeprom *o = self(obj);
  if (o->msg_buf != nullptr) dc_free(o->msg_buf);
  if (o->sem != nullptr) dc_sem_delete(o->sem);
  dc_free(o);
  return 0;
}

// What init made is released by init on a failure and its pointers
// cleared, so the destroy that follows releases nothing twice.
u32 init(dc_eeprom_interf *obj, void *param, dc_eeprom_interf *) {
  Eeprom *o = self(obj);
  o->msg_buf = static_cast<u8 *>(dc_malloc(kPages * kMsgSlot, kLog & 0xFFFF0000u));
  if (o->msg_buf == nullptr) {
    dc_log_msg(kLog, "eeprom malloc error!\n");
    return DC_24LC128_ERR_NOMEM;
  }
  for (u32 i = 0; i < kPages; i++) o->msg[i] = o->msg_buf + i * kMsgSlot;
  o->sem = dc_sem_create(DC_SEM_SHARED, 1, DC_24LC128_SHARE_ID);
  if (o->sem == nullptr) {
    dc_log_msg(kLog, "dc_sem_create error!\n");
    return DC_24LC128_ERR_CREATE;
  }
  if (param == nullptr || bsp::memcpy_s(&o->p, sizeof o->p, param, kParamBytes) != bsp::EOK ||
      o->p.read == nullptr || o->p.write == nullptr || o->p.write_read == nullptr) {
    dc_log_msg(kLog, "memcpy_s error!\n");
    dc_sem_delete(o->sem);
    o->sem = nullptr;
    return DC_24LC128_ERR_CREATE;
  }
  return 0;
}

u32 nothing(dc_eeprom_interf *) { return 0; }

// One read transaction: the two address bytes, then len bytes.
u32 real_read(Eeprom *o, u32 offset, u32 len, u8 *buf) {
  if (buf == nullptr) {
    dc_log_msg(kLog, "buf = NULL!\n");
    return DC_24LC128_ERR_PARAM;
  }
  if (!in_chip(offset, len)) {
    dc_log_msg(kLog, "Input error!totallen=%x,len=%x\n", offset + len, len);
    return DC_24LC128_ERR_PARAM;
  }
  const u8 a[2] = {static_cast<u8>((offset >> 8) & 0x3F), static_cast<u8>(offset & 0xFF)};
  if (u32 rt = o->p.write_read(o->p.bus, o->p.dev_addr, 2, a, len, buf)) {
    dc_log_msg(kLog, "i2c_write_read error [%d]!\n", static_cast<int>(rt));
    return DC_24LC128_ERR_BUS;
  }
  return 0;
}

u32 read(dc_eeprom_interf *obj, u32 offset, u32 len, u8 *buf) {
  Eeprom *o = self(obj);
  if (buf == nullptr || !in_chip(offset, len)) return real_read(o, offset, len, buf);  // its message and code
  bsp::dev::SemHold lock(o->sem);
  if (!lock.ok()) {
    dc_log_msg(kLog, "dc_sem_down err!rt=%x\n", lock.result());
    return DC_24LC128_ERR_SEM_DOWN;
  }
  u32 done = 0;
  for (; len - done >= DC_24LC128_PAGE; done += DC_24LC128_PAGE) {
    if (u32 r = real_read(o, offset + done, DC_24LC128_PAGE, buf + done)) {
      dc_log_msg(kLog, "neeprom_24lc128_real_read(offset=%x) err!ret=%x\n", offset + done, r);
      return r;
    }
  }
  if (done < len) {
    if (u32 r = real_read(o, offset + done, len - done, buf + done)) {
      dc_log_msg(kLog, "neeprom_24lc128_real_read(offset=%x len=%x) err!ret=%x\n", offset + done, len - done, r);
      return r;
    }
  }
  return 0;
}

// After a message: 10 ms, then a 1-byte read until the chip answers (at
// most kPolls attempts), then 20 ms.
u32 wait_ready(Eeprom *o) {
  dc_task_sleep_milisecond(10);
  u8 b = 0;
  u32 i = 0;
  while (i < kPolls && o->p.read(o->p.bus, o->p.dev_addr, 1, &b) != 0) i++;
  if (i == kPolls) {
    dc_log_msg(kLog, "Over time!\n");
    return DC_24LC128_ERR_BUS;
  }
  dc_task_sleep_milisecond(20);
  return 0;
}

// One message at offset with n data bytes, built in the page's slot.
u32 send(Eeprom *o, u32 offset, u32 n, const u8 *data, const char *fail_fmt) {
  u8 *m = o->msg[offset / DC_24LC128_PAGE];
  m[0] = static_cast<u8>((offset >> 8) & 0x3F);
  m[1] = static_cast<u8>(offset & 0xFF);
  if (bsp::memcpy_s(m + 2, kMsgSlot - 2, data, n) != bsp::EOK) {
    dc_log_msg(kLog, "memcpy_s is null!\n");
    return DC_24LC128_ERR_PARAM;
  }
  if (u32 rt = o->p.write(o->p.bus, o->p.dev_addr, n + 2, m)) {
    dc_log_msg(kLog, fail_fmt, rt);
    return DC_24LC128_ERR_BUS;
  }
  return wait_ready(o);
}

u32 write(dc_eeprom_interf *obj, u32 offset, u32 len, const u8 *buf) {
  Eeprom *o = self(obj);
  if (buf == nullptr) {
    dc_log_msg(kLog, "buf is null!\n");
    return DC_24LC128_ERR_PARAM;
  }
  if (!in_chip(offset, len)) {
    dc_log_msg(kLog, "Input error!totallen=%x,len=%x\n", offset + len, len);
    return DC_24LC128_ERR_PARAM;
  }
  bsp::dev::SemHold lock(o->sem);
  if (!lock.ok()) {
    dc_log_msg(kLog, "dc_sem_down err!rt=%x\n", lock.result());
    return DC_24LC128_ERR_SEM_DOWN;
  }
  u32 at = offset;
  const u32 end = offset + len;
  // Head: up to the next page boundary, a byte per message.
  for (; at % DC_24LC128_PAGE != 0 && at < end; at++)
    if (u32 r = send(o, at, 1, buf + (at - offset), "i2c_write error!rt=%x\n")) return r;
  // Whole pages.
  for (; end - at >= DC_24LC128_PAGE; at += DC_24LC128_PAGE)
    if (u32 r = send(o, at, DC_24LC128_PAGE, buf + (at - offset), "i2c_write error [%d]!\n")) return r;
  // Tail.
  for (; at < end; at++)
    if (u32 r = send(o, at, 1, buf + (at - offset), "i2c_write error [%d]!\n")) return r;
  return 0;
}

struct EepromClass {
  using Obj = dc_eeprom_interf;
  static constexpr bsp::dev::ClassInfo kInfo = {DC_MID_EEPROM, DC_EEPROM_NUM, false, bsp::dev::SlotLock::None, 0};
  static u32 init(Obj *o, void *param) { return o->init(o, param, o); }
};

bsp::dev::Registry<EepromClass> &eeprom() {
  static bsp::dev::Registry<EepromClass> r(g_eeprom_interf, nullptr);
  return r;
}

}  // namespace

BSP_API u32 dc_new_eeprom(u32 index, const dc_dev_desc *desc) { return eeprom().create(index, desc); }
BSP_API u32 dc_delete_eeprom(u32 index) { return eeprom().remove(index); }
BSP_API u32 dc_eeprom_self_test(u32 index) { return eeprom().self_test(index); }
BSP_API u32 dc_eeprom_show(u32 index) { return eeprom().show(index); }

BSP_API u32 dc_eeprom_read(u32 index, u32 offset, u32 len, u8 *buf) {
  if (buf == nullptr || index >= DC_EEPROM_NUM) return DC_EEPROM_ERR_PARAM;
  return eeprom().call(index, &dc_eeprom_interf::read, offset, len, buf);
}

BSP_API u32 dc_eeprom_write(u32 index, u32 offset, u32 len, const u8 *buf) {
  if (buf == nullptr || index >= DC_EEPROM_NUM) return DC_EEPROM_ERR_PARAM;
  return eeprom().call(index, &dc_eeprom_interf::write, offset, len, buf);
}

BSP_API u32 dc_eeprom_24lc128_install(void **obj) {
  return bsp::dev::install_driver<Eeprom>(obj, DC_24LC128_ERR_PARAM, DC_24LC128_ERR_NOMEM, [](Eeprom *o) {
    o->ops = {init, destroy, nothing, nothing, read, write};
  });
}
