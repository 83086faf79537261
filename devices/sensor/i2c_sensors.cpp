// The two I2C sensor drivers: the ADS7830 8-channel converter and the ADT75
// temperature sensor, over the caller's write-then-read function.
#include "bsp/log.h"
#include "bsp/mml.h"
#include "bsp/os.h"
#include "bsp/sensor.h"
#include "devices/registry/registry.h"
#include "runtime/securec/securec.h"

namespace {

// ---- ADS7830 ----
struct Ads7830 {
  // First member, because ads() casts the interface pointer back to the object.
  dc_volsensor_interf ops;
  dc_sensor_i2c_param p;
};
constexpr u32 kAdsLog = DC_ADS7830_ERR_PARAM;

Ads7830 *ads(dc_volsensor_interf *o) { return reinterpret_cast<Ads7830 *>(o); }

// Copies the caller's record; its function must be given.
template <class Obj>
u32 copy_param(Obj *o, const void *param, u32 bad) {
  // Works for both drivers because each object names its record p. The bus function is checked
  // after the copy, on the object's own record.
  if (param == nullptr || bsp::memcpy_s(&o->p, sizeof o->p, param, sizeof o->p) != bsp::EOK) return bad;
  return o->p.write_read == nullptr ? bad : 0;
}

u32 ads_init(dc_volsensor_interf *o, void *param, dc_volsensor_interf *) {
  // The third argument, the object again, is not used.
  return copy_param(ads(o), param, DC_ADS7830_ERR_PARAM);
}

u32 ads_destroy(dc_volsensor_interf *o) {
  dc_free(o);
  return 0;
}

u32 ads_nothing(dc_volsensor_interf *) { return 0; }
// Accepts the request and changes nothing: each command of ads_get already switches the reference
// on.
u32 ads_interref(dc_volsensor_interf *, u32) { return 0; }

u32 ads_get(dc_volsensor_interf *obj, u32 channel, u32 *value) {
  // Select code by channel: even channels map to 0..3, odd ones to 4..7. Channel 3 has code 5, so
  // its command is 0x8C | 0x50 = 0xDC.
  static const u8 kSelect[8] = {0, 4, 1, 5, 2, 6, 3, 7};
  // The limit of 7 also keeps the index inside kSelect.
  if (obj == nullptr || value == nullptr || channel > 7) return DC_ADS7830_ERR_PARAM;
  Ads7830 *o = ads(obj);
  // Single-ended input, reference and converter on. The converter answers
  // one command late: the first answer is of the conversion before.
  const u8 cmd = static_cast<u8>(0x8C | (kSelect[channel] << 4));
  u8 v = 0;
  // The same command goes out twice and v is overwritten, so what remains is the answer to the
  // first one.
  for (int i = 0; i < 2; i++) {
    u32 rt = o->p.write_read(o->p.bus, o->p.dev_addr, 1, &cmd, 1, &v);
    if (rt != 0) {
      // Either failure: the second answer alone is not the channel's.
      dc_log_msg(kAdsLog, "i2c_write_read err!rt=%x\n", rt);
      // The bus function's code goes to the log only; the caller gets the parameter error, and
      // *value stays untouched.
      return DC_ADS7830_ERR_PARAM;
    }
  }
  *value = v;
  return 0;
}

u32 ads_show(dc_volsensor_interf *obj) {
  Ads7830 *o = ads(obj);
  dc_mml_scmd_printf("ad7830-i2c:%d,device addr:%d\n", static_cast<int>(o->p.bus), static_cast<int>(o->p.dev_addr));
  for (u32 ch = 0; ch < 8; ch++) {
    u32 v = 0;
    // Stops at the first failing channel and returns its code, unlike the ADS7953 show, which
    // carries on.
    if (u32 r = ads_get(obj, ch, &v)) {
      dc_mml_scmd_printf("ads7830 read volsensor failed,channo=%d\n", static_cast<int>(ch));
      return r;
    }
    dc_mml_scmd_printf("ch[%d]=%d\n", static_cast<int>(ch), static_cast<int>(v));
  }
  return 0;
}

// ---- ADT75 ----
struct Adt75 {
  // First member, because adt() casts the interface pointer back to the object.
  dc_tempsensor_interf ops;
  dc_sensor_i2c_param p;
};
constexpr u32 kAdtLog = DC_ADT75_ERR_PARAM;

Adt75 *adt(dc_tempsensor_interf *o) { return reinterpret_cast<Adt75 *>(o); }

u32 adt_init(dc_tempsensor_interf *o, void *param, dc_tempsensor_interf *) {
  // Reached for a null record, a failed copy and a missing bus function alike; the log text is the
  // same for all three.
  if (u32 r = copy_param(adt(o), param, DC_ADT75_ERR_PARAM)) {
    dc_log_msg(kAdtLog, "memcpy_s faill!");
    return r;
  }
  return 0;
}

u32 adt_destroy(dc_tempsensor_interf *o) {
  dc_free(o);
  return 0;
}

u32 adt_self_test(dc_tempsensor_interf *) { return 0; }

u32 adt_read(dc_tempsensor_interf *obj, u32 *value) {
  if (obj == nullptr || value == nullptr) {
    dc_log_msg(kAdtLog, "tempval null!");
    return DC_ADT75_ERR_PARAM;
  }
  Adt75 *o = adt(obj);
  // Register 0 holds the temperature.
  const u8 reg = 0;
  u8 b[2] = {};
  // One call writes the register number and reads two bytes, high byte first. The caller receives
  // them as a raw 16-bit value, not as degrees; only adt_show converts.
  u32 rt = o->p.write_read(o->p.bus, o->p.dev_addr, 1, &reg, 2, b);
  if (rt != 0) {
    dc_log_msg(kAdtLog, "i2c_write_read error [%d]!", static_cast<int>(rt));
    // Any bus failure becomes this one code; the original code is only logged.
    return DC_ADT75_ERR_BUS;
  }
  *value = (static_cast<u32>(b[0]) << 8) | b[1];
  return 0;
}

u32 adt_show(dc_tempsensor_interf *obj) {
  Adt75 *o = adt(obj);
  dc_mml_scmd_printf("adt75-i2c:%d,device addr:%d\n", static_cast<int>(o->p.bus), static_cast<int>(o->p.dev_addr));
  u32 raw = 0;
  if (u32 r = adt_read(obj, &raw)) {
    dc_mml_scmd_printf("adt75_read_temp failed,rc = 0x%x\r\n", r);
    return r;
  }
  // Bits 15..5: an 11-bit two's-complement count of 1/8 degrees.
  int t = static_cast<int>((raw >> 5) & 0x7FF);
  // Bit 10 is the sign. For example 0xE700 >> 5 = 0x738 = 1848, minus 2048 is -200, and -200 *
  // 0.125 = -25 degrees.
  if (t & 0x400) t -= 0x800;
  dc_mml_scmd_printf("reg_value=0x%X, temperature=%f\n", raw, t * 0.125);
  return 0;
}

}  // namespace

BSP_API u32 dc_volsensor_ads7830_install(void **obj) {
  return bsp::dev::install_driver<Ads7830>(obj, DC_ADS7830_ERR_PARAM, DC_ADS7830_ERR_NOMEM, [](Ads7830 *o) {
    // Positional: the order must match the fields of dc_volsensor_interf.
    o->ops = {ads_init, ads_destroy, ads_nothing, ads_show, ads_get, ads_interref};
  });
}

BSP_API u32 dc_tempsensor_adt75_install(void **obj) {
  return bsp::dev::install_driver<Adt75>(obj, DC_ADT75_ERR_PARAM, DC_ADT75_ERR_NOMEM, [](Adt75 *o) {
    // Positional, in the field order of dc_tempsensor_interf.
    o->ops = {adt_init, adt_destroy, adt_self_test, adt_show, adt_read};
  });
}
