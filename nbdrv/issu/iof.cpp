// The IOF channel "/dev/iof_cbb": buses, GPIO and the 64-bit timer through
// the kernel's service layer. Every operation builds its record, sends it
// through nb_iof_dev_ctl and copies the answer back; one routine (run) reads
// the layout, checks and messages from one row per operation (kRows),
// checked at compile time. Records are zero-filled whole, padding included,
// so no stack bytes reach the driver.
#include <errno.h>
#include <fcntl.h>

#include <initializer_list>

#include "bsp/issu.h"
#include "bsp/log.h"
#include "bsp/os.h"
#include "nbdrv/kept_fd.h"
#include "nbdrv/record.h"

namespace bsp::nb::iof {
namespace {

using rec::Bytes;
using rec::Put;
using rec::kA0;
using rec::kA1;
using rec::kA2;
using rec::kA3;
using rec::kA4;
using rec::kA5;
using rec::kNone;

constexpr u32 kLog = 0x8700001;
constexpr u32 kBadArg = 1, kNoNode = 13;

KeptFd g_iof("/dev/iof_cbb", O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);

enum class Id : uint8_t {
  I2cRead, I2cWrite, I2cWriteRead, GpioFuncSet, GpioLevelSet, GpioLevelGet, SpiRead, SpiWrite,
  MdioRead, MdioWrite, TimerBase, TimerFreq, Count
};

constexpr uint8_t kP0 = 1, kP1 = 2;

struct Row {
  Id id;
  u32 cmd;
  uint8_t size;
  Put put[6] = {};
  Bytes out[2] = {};
  bool out_on_failure = false;
  uint8_t need = 0;                   // pointer arguments that must not be NULL
  rec::Src nonzero[2] = {kNone, kNone};  // number arguments that must not be 0 (buffers, lengths)
  const char *bad = "null ptr\n";
  rec::Src bad_arg = kNone;           // printed by `bad`
  const char *fail;
  rec::Src fail_args[2] = {kNone, kNone};
};

constexpr Row kRows[] = {
    // u32 bus, u32 device, u32 register, 4 bytes, u64 buffer, u64 length
    {.id = Id::I2cRead, .cmd = 0xF0000001, .size = 32,
     .put = {{0, 4, kA0}, {4, 4, kA1}, {8, 4, kA2}, {16, 8, kA3}, {24, 8, kA4}}, .nonzero = {kA3, kA4},
     .bad = "param error len=%d\n", .bad_arg = kA4, .fail = "BSP_SAL_I2C_READ(%x,%d) fail!\n",
     .fail_args = {kA0, kA2}},
    {.id = Id::I2cWrite, .cmd = 0xF0000002, .size = 32,
     .put = {{0, 4, kA0}, {4, 4, kA1}, {8, 4, kA2}, {16, 8, kA3}, {24, 8, kA4}}, .nonzero = {kA3, kA4},
     .bad = "param error len=%d\n", .bad_arg = kA4, .fail = "BSP_SAL_I2C_WRITE(%x, %d) fail!\n",
     .fail_args = {kA0, kA2}},
    // u32 bus, u8 device, 3 bytes, u64 a, u64 write buffer, u64 b, u64 read buffer
    {.id = Id::I2cWriteRead, .cmd = 0xF0000003, .size = 40,
     .put = {{0, 4, kA0}, {4, 1, kA1}, {8, 8, kA2}, {16, 8, kA3}, {24, 8, kA4}, {32, 8, kA5}},
     .nonzero = {kA3, kA5}, .bad = "param error\n", .fail = "BSP_SAL_I2C_WRITE_READ fail!\n"},
    {.id = Id::GpioFuncSet, .cmd = 0xF0000004, .size = 16, .put = {{0, 4, kA0}, {4, 4, kA1}, {12, 4, kA2}},
     .fail = "BSP_SAL_GPIO_FUNC_SET fail!\n"},
    {.id = Id::GpioLevelSet, .cmd = 0xF0000005, .size = 12, .put = {{0, 4, kA0}, {8, 4, kA1}},
     .fail = "BSP_SAL_GPIO_LEVEL_SET fail!\n"},
    {.id = Id::GpioLevelGet, .cmd = 0xF0000006, .size = 16, .put = {{0, 4, kA0}}, .out = {{8, 4, 0}},
     .out_on_failure = true, .need = kP0, .fail = "BSP_SAL_GPIO_LEVEL_GET fail!\n"},
    // u32 a, u32 b, u64 0, u64 buffer, u32 length, 4 bytes
    {.id = Id::SpiRead, .cmd = 0xF0000008, .size = 32, .put = {{0, 4, kA0}, {4, 4, kA1}, {16, 8, kA2}, {24, 4, kA3}},
     .nonzero = {kA2, kA3}, .fail = "BSP_SAL_SPI_READ fail!\n"},
    // u32 a, u32 b, u64 buffer, u64 0, u32 length, 4 bytes
    {.id = Id::SpiWrite, .cmd = 0xF0000009, .size = 32, .put = {{0, 4, kA0}, {4, 4, kA1}, {8, 8, kA2}, {24, 4, kA3}},
     .nonzero = {kA2, kA3}, .fail = "BSP_SAL_SPI_WRITE fail!\n"},
    {.id = Id::MdioRead, .cmd = 0xF000000B, .size = 16, .put = {{0, 4, kA0}, {4, 4, kA1}, {8, 4, kA2}},
     .out = {{12, 4, 0}}, .need = kP0, .fail = "BSP_SAL_MDIO_READ fail!\n"},
    {.id = Id::MdioWrite, .cmd = 0xF000000C, .size = 16,
     .put = {{0, 4, kA0}, {4, 4, kA1}, {8, 4, kA2}, {12, 4, kA3}}, .fail = "BSP_SAL_MDIO_WRITE fail!\n"},
    {.id = Id::TimerBase, .cmd = 0xF0000010, .size = 12, .out = {{0, 4, 0}, {4, 4, 1}}, .need = kP0 | kP1,
     .fail = "BSP_SAL_TIMER_GET_BASE64 fail!\n"},
    {.id = Id::TimerFreq, .cmd = 0xF0000011, .size = 12, .out = {{8, 4, 0}}, .need = kP0,
     .fail = "BSP_SAL_TIMER_GET_FREQ fail!\r\n"},
};

constexpr bool table_ok() {
  if (sizeof kRows / sizeof kRows[0] != static_cast<size_t>(Id::Count)) return false;
  for (size_t i = 0; i < sizeof kRows / sizeof kRows[0]; i++) {
    const Row &r = kRows[i];
    const Bytes none[1] = {};
    if (static_cast<size_t>(r.id) != i || (r.cmd & 0xFFFFFF00u) != 0xF0000000u) return false;
    if (!rec::valid(r.size, r.put, none, r.out)) return false;
    if (r.out[0].len && !(r.need & kP0)) return false;
    if (r.out[1].len && !(r.need & kP1)) return false;
  }
  return true;
}
static_assert(table_ok(), "IOF request table");

u32 arg_of(const rec::Args &x, rec::Src s) { return s == kNone ? 0 : static_cast<u32>(x.a[s - kA0]); }

u32 run(Id id, const rec::Args &x) {
  const Row &r = kRows[static_cast<size_t>(id)];
  bool bad = ((r.need & kP0) && x.p[0] == nullptr) || ((r.need & kP1) && x.p[1] == nullptr);
  for (rec::Src s : r.nonzero)
    if (s != kNone && x.a[s - kA0] == 0) bad = true;
  if (bad) {
    dc_log_msg(kLog, r.bad, arg_of(x, r.bad_arg));
    return kBadArg;
  }
  alignas(8) uint8_t record[rec::kMaxRecord];
  const Bytes none[1] = {};
  rec::fill(record, r.size, r.put, none, x);
  u32 ret = nb_iof_dev_ctl(r.cmd, record);
  if (ret != 0) {
    dc_log_msg(kLog, r.fail, arg_of(x, r.fail_args[0]), arg_of(x, r.fail_args[1]));
    if (r.out_on_failure) rec::copy_out(record, r.out, x);
    return ret;
  }
  rec::copy_out(record, r.out, x);
  return 0;
}

u32 call(Id id, std::initializer_list<u64> nums, const void *p0 = nullptr, const void *p1 = nullptr) {
  return run(id, rec::make_args(nums, p0, p1));
}

// The configuration requests pass the caller's own record unchanged.
u32 config(u32 cmd, const void *cfg, const char *fail) {
  if (cfg == nullptr) {
    dc_log_msg(kLog, "null ptr\n");
    return kBadArg;
  }
  u32 ret = nb_iof_dev_ctl(cmd, const_cast<void *>(cfg));
  if (ret != 0) dc_log_msg(kLog, "%s", fail);
  return ret;
}

u64 addr(const void *p) { return reinterpret_cast<u64>(p); }

}  // namespace
}  // namespace bsp::nb::iof

using bsp::nb::iof::addr;
using bsp::nb::iof::call;
using bsp::nb::iof::Id;

extern "C" {

BSP_API u32 nb_iof_dev_ctl(u32 cmd, void *arg) {
  using namespace bsp::nb::iof;
  int fd = g_iof.get();
  if (fd < 0) {
    dc_log_msg(kLog, "/dev/iof_cbb open failed %d\n", errno);
    return kNoNode;
  }
  int ret = dc_ioctl3(fd, cmd, reinterpret_cast<u64>(arg));
  if (ret < 0) {
    dc_log_msg(kLog, "CMD %x nb_iof_dev_ctl failed: %d\n", cmd, ret);
    return static_cast<u32>(ret);
  }
  return 0;
}

BSP_API u32 nb_iof_i2c_config(const void *cfg) {
  return bsp::nb::iof::config(0xF0000000, cfg, "BSP_SAL_I2C_CONFIG fail!\n");
}
BSP_API u32 nb_iof_i2c_read(u32 bus, u32 dev, u32 reg, u8 *buf, u32 len) {
  return call(Id::I2cRead, {bus, dev, reg, addr(buf), len});
}
BSP_API u32 nb_iof_i2c_write(u32 bus, u32 dev, u32 reg, const u8 *buf, u32 len) {
  return call(Id::I2cWrite, {bus, dev, reg, addr(buf), len});
}
BSP_API u32 nb_iof_i2c_write_read(u32 bus, u8 dev, u64 a, const u8 *wbuf, u64 b, u8 *rbuf) {
  return call(Id::I2cWriteRead, {bus, dev, a, addr(wbuf), b, addr(rbuf)});
}
BSP_API u32 nb_iof_gpio_func_set(u32 a, u32 b, u32 c) { return call(Id::GpioFuncSet, {a, b, c}); }
BSP_API u32 nb_iof_gpio_level_set(u32 pin, u32 level) { return call(Id::GpioLevelSet, {pin, level}); }
BSP_API u32 nb_iof_gpio_level_get(u32 pin, u32 *level) { return call(Id::GpioLevelGet, {pin}, level); }
BSP_API u32 nb_iof_spi_config(const void *cfg) {
  return bsp::nb::iof::config(0xF0000007, cfg, "BSP_SAL_SPI_CONFIG fail!\n");
}
BSP_API u32 nb_iof_spi_write(u32 a, u32 b, const u8 *buf, u32 len) { return call(Id::SpiWrite, {a, b, addr(buf), len}); }
BSP_API u32 nb_iof_spi_read(u32 a, u32 b, u8 *buf, u32 len) { return call(Id::SpiRead, {a, b, addr(buf), len}); }
BSP_API u32 nb_iof_cpu_mdio_read(u32 bus, u32 phy, u32 reg, u32 *value) {
  return call(Id::MdioRead, {bus, phy, reg}, value);
}
BSP_API u32 nb_iof_cpu_mdio_write(u32 bus, u32 phy, u32 reg, u32 value) {
  return call(Id::MdioWrite, {bus, phy, reg, value});
}
BSP_API u32 nb_iof_timer_get_base_64bit(u32 *low, u32 *high) { return call(Id::TimerBase, {}, low, high); }
BSP_API u32 nb_iof_timer_get_freq(void) {
  u32 freq = 0;
  return call(Id::TimerFreq, {}, &freq) == 0 ? freq : 0;
}

}  // extern "C"
