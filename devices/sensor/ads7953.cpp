// The ADS7953 16-channel SPI converter over the caller's SPI configure and
// transfer functions. Conversions are serialised with a semaphore shared
// between processes (share id 0x1A20001), released on every path.
#include "bsp/log.h"
#include "bsp/mml.h"
#include "bsp/os.h"
#include "bsp/sem.h"
#include "bsp/sensor.h"
#include "devices/registry/registry.h"
#include "runtime/securec/securec.h"

namespace {

// One log id serves all messages of this driver: the parameter error code, also for bus and
// channel failures.
constexpr u32 kLog = DC_ADS7953_ERR_PARAM;

struct Ads7953 {
  // Must stay the first member: callers hold a pointer to ops, and self() casts it back to the
  // whole object.
  dc_volsensor_interf ops;
  dc_ads7953_param p;
  // Created by init, held by get_addata around a conversion, deleted by destroy.
  void *sem;
};

Ads7953 *self(dc_volsensor_interf *o) { return reinterpret_cast<Ads7953 *>(o); }

u32 init(dc_volsensor_interf *obj, void *param, dc_volsensor_interf *) {
  Ads7953 *o = self(obj);
  // The record is copied whole, so the caller may change or drop its own afterwards; a changed
  // setting takes effect only in a newly created sensor.
  if (param == nullptr || bsp::memcpy_s(&o->p, sizeof o->p, param, sizeof o->p) != bsp::EOK ||
      o->p.configure == nullptr || o->p.transfer == nullptr)
    return DC_ADS7953_ERR_PARAM;
  // Width and phase mismatches are only logged; init goes on and the sensor is created.
  if (o->p.bit_width != 16) dc_log_msg(kLog, "ADS7953 need bit width is 16, but you set %d\n", o->p.bit_width);
  if ((o->p.mode & 1) != 0)
    dc_log_msg(kLog, "ADS7953 need cs falling edge in every transfer word, but you set CPH\n");
  o->sem = dc_sem_create(DC_SEM_SHARED, 1, DC_ADS7953_SHARE_ID);
  if (o->sem == nullptr) return DC_ADS7953_ERR_SEM_CREATE;
  return 0;
}

u32 destroy(dc_volsensor_interf *obj) {
  Ads7953 *o = self(obj);
  u32 r = 0;
  // A failed delete is reported, but the object is freed all the same, so the pointer is dead
  // after any result.
  if (o->sem != nullptr && dc_sem_delete(o->sem) != 0) r = DC_ADS7953_ERR_SEM_DELETE;
  dc_free(o);
  return r;
}

u32 self_test(dc_volsensor_interf *) { return 0; }

// One conversion with the semaphore held.
u32 convert(Ads7953 *o, u32 channel, u32 *value) {
  const dc_ads7953_param &p = o->p;
  // Runs before each conversion. The address of mode goes out as an untyped record, and the callee
  // may read the fields behind it too, so their order in the parameter record matters.
  if (u32 rt = p.configure(p.bus, p.cs, &p.mode)) {
    dc_log_msg(kLog, "cfg mode err!index=%x,cs=%x,mode=%x,width=%x,speed=%x,rt=%x\n", p.bus, p.cs, p.mode,
               p.bit_width, p.speed, rt);
    return rt;
  }
  // The channel sits from bit 7 up: channel 3 gives 0x1800 | 0x180 = 0x1980.
  u16 cmd = static_cast<u16>(0x1800 | ((channel & 0x1FF) << 7));
  // Without the marker the mask is ignored. With it and bit 3 of the mask set, channel 3 sends
  // 0x19C0.
  if (p.range_marker == DC_ADS7953_RANGE_MARKER && (p.range_mask >> channel & 1) != 0) cmd |= 0x40;
  // The converter answers a command two words later, so the first word's result arrives in rx[2];
  // the repeats clock it out.
  const u16 tx[3] = {cmd, cmd, cmd};
  u16 rx[3] = {};
  if (u32 rt = p.transfer(p.bus, p.cs, sizeof tx, reinterpret_cast<const u8 *>(tx), reinterpret_cast<u8 *>(rx))) {
    dc_log_msg(kLog, "send data err!index=%x,cs=%x,len=%x,rt=%x\n", p.bus, p.cs, 4u, rt);
    return rt;
  }
  // The top four bits name the channel, the low twelve hold the count: 0x3123 is channel 3 with
  // 0x123.
  const u32 got = rx[2] >> 12;
  if (got != channel) {
    dc_log_msg(kLog, "result ch %d not equa ch %d you wanted, please slow speed of spi\n", static_cast<int>(got),
               static_cast<int>(channel));
    return DC_ADS7953_ERR_CHANNEL;
  }
  *value = rx[2] & 0xFFFu;
  return 0;
}

u32 get_addata(dc_volsensor_interf *obj, u32 channel, u32 *value) {
  // The limit of 15 also keeps the mask shift in convert below 32 and the channel comparable with
  // a four-bit answer.
  if (obj == nullptr || value == nullptr || channel > 15) return DC_ADS7953_ERR_PARAM;
  Ads7953 *o = self(obj);
  if (dc_sem_down(o->sem) != 0) return DC_ADS7953_ERR_SEM_DOWN;
  // Its error is kept, not returned at once, so that the semaphore is given back first.
  u32 r = convert(o, channel, value);
  if (dc_sem_up(o->sem) != 0) return DC_ADS7953_ERR_SEM_UP;
  return r;
}

u32 show(dc_volsensor_interf *obj) {
  Ads7953 *o = self(obj);
  dc_mml_scmd_printf("ad7953-spi:%d,cs:%d,bit_width:%d,mode:%d,speed:%d\n", static_cast<int>(o->p.bus),
                     static_cast<int>(o->p.cs), o->p.bit_width, o->p.mode, static_cast<int>(o->p.speed));
  for (u32 ch = 0; ch < 16; ch++) {
    u32 v = 0;
    // Takes and releases the semaphore per channel. A failed channel is printed and the loop goes
    // on, so show returns 0 regardless.
    u32 r = get_addata(obj, ch, &v);
    if (r == 0)
      dc_mml_scmd_printf("ch[%d]= %d = 0x%x\n", static_cast<int>(ch), static_cast<int>(v), v);
    else
      dc_mml_scmd_printf("<%x>ads7953_get_addata(%d)\n", r, static_cast<int>(ch));
  }
  return 0;
}

}  // namespace

BSP_API u32 dc_volsensor_ads7953_install(void **obj) {
  return bsp::dev::install_driver<Ads7953>(obj, DC_ADS7953_ERR_PARAM, DC_ADS7953_ERR_NOMEM, [](Ads7953 *o) {
    // The null entry is the internal reference switch, which this converter does not offer.
    o->ops = {init, destroy, self_test, show, get_addata, nullptr};
  });
}
