// The voltage and temperature sensor classes: 8 slots each of the device
// registry (g_volsensor_interf, g_tempsensor_interf), no class lock,
// destroy the only required operation; init gets the object twice.
#include "bsp/sensor.h"

#include "devices/registry/registry.h"

// Exported slot arrays on which the registries below work; a null entry is a free slot.
BSP_API dc_volsensor_interf *g_volsensor_interf[DC_SENSOR_NUM];
BSP_API dc_tempsensor_interf *g_tempsensor_interf[DC_SENSOR_NUM];

namespace {

// Traits that tell the registry the interface type, module id, slot count and how to call init.
template <class O, u32 kModule>
struct SensorClass {
  using Obj = O;
  static constexpr bsp::dev::ClassInfo kInfo = {kModule, DC_SENSOR_NUM, false, bsp::dev::SlotLock::None, 0};
  // The drivers' init takes the object as first and third argument. Its error code is what the
  // creating call returns.
  static u32 init(Obj *o, void *param) { return o->init(o, param, o); }
};

// Built on first use, so a call made during another file's static initialisation still finds a
// constructed registry.
bsp::dev::Registry<SensorClass<dc_volsensor_interf, DC_MID_VOLT_SENSOR>> &vol() {
  static bsp::dev::Registry<SensorClass<dc_volsensor_interf, DC_MID_VOLT_SENSOR>> r(g_volsensor_interf, nullptr);
  return r;
}
bsp::dev::Registry<SensorClass<dc_tempsensor_interf, DC_MID_TEMP_SENSOR>> &temp() {
  static bsp::dev::Registry<SensorClass<dc_tempsensor_interf, DC_MID_TEMP_SENSOR>> r(g_tempsensor_interf, nullptr);
  return r;
}

}  // namespace

BSP_API u32 dc_new_volsensor(u32 index, const dc_dev_desc *desc) { return vol().create(index, desc); }
BSP_API u32 dc_delete_volsensor(u32 index) { return vol().remove(index); }
BSP_API u32 dc_volsensor_self_test(u32 index) { return vol().self_test(index); }
BSP_API u32 dc_volsensor_show(u32 index) { return vol().show(index); }

BSP_API u32 dc_volsensor_get_addata(u32 index, u32 channel, u32 *value) {
  // The value pointer is checked before the index, and the message carries the function name given
  // here.
  if (!bsp::dev::args_ok("dc_volsensor_get_addata", value, index, DC_SENSOR_NUM)) return DC_VOLSENSOR_ERR_PARAM;
  // The operation is passed as a member pointer, so the registry can check slot and entry before
  // calling it; a null entry gives the class's "no operation" code.
  return vol().call(index, &dc_volsensor_interf::get_addata, channel, value);
}

// Checked like every other class function: index, slot, operation.
BSP_API u32 dc_volsensor_enable_interrefad(u32 index, u32 enable) {
  return vol().call(index, &dc_volsensor_interf::enable_interrefad, enable);
}

BSP_API u32 dc_new_tempsensor(u32 index, const dc_dev_desc *desc) { return temp().create(index, desc); }
// Empties the slot, so a second delete reports that there is no device.
BSP_API u32 dc_delete_tempsensor(u32 index) { return temp().remove(index); }
BSP_API u32 dc_tempsensor_self_test(u32 index) { return temp().self_test(index); }
BSP_API u32 dc_tempsensor_show(u32 index) { return temp().show(index); }

BSP_API u32 dc_tempsensor_read_temp(u32 index, u32 *value) {
  // Same order of checks as for the voltage class: null pointer first, then index.
  if (!bsp::dev::args_ok("dc_tempsensor_read_temp", value, index, DC_SENSOR_NUM)) return DC_TEMPSENSOR_ERR_PARAM;
  return temp().call(index, &dc_tempsensor_interf::read_temp, value);
}
