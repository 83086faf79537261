// GPIO lines and pin multiplexing over the GPIO driver node. The node is
// opened once for the process, by the first call, and kept open; the first
// open is serialised so that two threads arriving together share one
// descriptor instead of each opening one.
#include <bsp/gpio.h>
#include <bsp/log.h>
#include <bsp/os.h>
#include <fcntl.h>

#include <atomic>
#include <mutex>

#include "runtime/task/cancel.h"

namespace {

constexpr u32 kLogFail = 0x2400001;

std::atomic<int> g_fd{-1};
std::mutex g_open_mu;

// Runs dc_gpio_init and gives the descriptor through fd, or the code to return.
u32 node(int *fd) {
  if (u32 r = dc_gpio_init()) return r;
  int f = g_fd.load(std::memory_order_acquire);
  if (f < 0) {
    dc_log_msg(kLogFail, "not init\n");
    return DC_GPIO_ERR_NOT_INIT;
  }
  *fd = f;
  return 0;
}

// One request with argument arg (a value or a record's address). A failure
// logs "dc_ioctl3(pin,second) error(result)" and gives fail_code.
u32 set_request(u32 cmd, u64 arg, u32 pin, u32 second, u32 fail_code) {
  int fd;
  if (u32 r = node(&fd)) return r;
  int r = dc_ioctl3(fd, cmd, arg);
  if (r != 0) {
    dc_log_msg(kLogFail, "dc_ioctl3(%d,%d) error(%d)\n", static_cast<int>(pin), static_cast<int>(second), r);
    return fail_code;
  }
  return 0;
}

// A request that fills rec; a failure logs "dc_ioctl3(pin) error(result)".
template <class Rec>
u32 get_request(u32 cmd, Rec *rec, u32 pin) {
  int fd;
  if (u32 r = node(&fd)) return r;
  int r = dc_ioctl3(fd, cmd, reinterpret_cast<u64>(rec));
  if (r != 0) {
    dc_log_msg(kLogFail, "dc_ioctl3(%d) error(%d)\n", static_cast<int>(pin), r);
    return DC_GPIO_ERR_GET;
  }
  return 0;
}

u32 null_out() {
  dc_log_msg(kLogFail, "para null\n");
  return DC_GPIO_ERR_NULL;
}

}  // namespace

extern "C" {

BSP_API u32 dc_gpio_init(void) {
  if (g_fd.load(std::memory_order_acquire) >= 0) return 0;
  bsp::NoCancel nc;
  std::lock_guard<std::mutex> g(g_open_mu);
  if (g_fd.load(std::memory_order_relaxed) >= 0) return 0;
  int fd = dc_open2(DC_GPIO_DEV_PATH, O_RDWR | O_NOFOLLOW);
  if (fd < 0) {
    dc_log_msg(kLogFail, "dc_open2(%s) error\n", DC_GPIO_DEV_PATH);
    return DC_GPIO_ERR_OPEN;
  }
  g_fd.store(fd, std::memory_order_release);
  return 0;
}

BSP_API u32 dc_gpio_set_direction_v2(u32 pin, u32 dir, u32 mode) {
  u32 v = (pin & DC_GPIO_PIN_MASK) | (dir & 1u) << DC_GPIO_DIR_SHIFT | (mode & 3u) << DC_GPIO_MODE_SHIFT;
  return set_request(DC_GPIO_CMD_SET_DIR, v, pin, dir, DC_GPIO_ERR_SET);
}

BSP_API u32 dc_gpio_set_direction(u32 pin, u32 dir) { return dc_gpio_set_direction_v2(pin, dir, 1); }

BSP_API u32 dc_gpio_get_direction(u16 pin, u32 *dir) {
  if (dir == nullptr) return null_out();
  int fd;
  if (u32 r = node(&fd)) return r;
  dc_gpio_state_req req = {pin, 0};
  if (dc_ioctl3(fd, DC_GPIO_CMD_GET_DIR, reinterpret_cast<u64>(&req)) != 0) {
    dc_log_msg(kLogFail, "dc_ioctl3 error\n");
    return DC_GPIO_ERR_SET;
  }
  *dir = req.state & 1u;
  return 0;
}

BSP_API u32 dc_gpio_set_data(u32 pin, u32 value) {
  return set_request(DC_GPIO_CMD_SET_DATA, (pin & DC_GPIO_PIN_MASK) | (value & 3u) << DC_GPIO_DATA_SHIFT, pin,
                     value, DC_GPIO_ERR_SET);
}

BSP_API u32 dc_gpio_get_data(u32 pin, u32 *value) {
  if (value == nullptr) return null_out();
  dc_gpio_state_req req = {static_cast<u16>(pin & DC_GPIO_PIN_MASK), 0};
  if (u32 r = get_request(DC_GPIO_CMD_GET_DATA, &req, pin)) return r;
  *value = (req.state >> 1) & 3u;
  return 0;
}

BSP_API u32 dc_iocfg_set_data(u32 pin, u32 function) {
  dc_iocfg_req req = {pin, function};
  return set_request(DC_IOCFG_CMD_SET_FUNC, reinterpret_cast<u64>(&req), pin, function, DC_GPIO_ERR_GET);
}

BSP_API u32 dc_iocfg_get_data(u32 pin, u32 *function) {
  if (function == nullptr) return null_out();
  dc_iocfg_req req = {pin, 0};
  if (u32 r = get_request(DC_IOCFG_CMD_GET_FUNC, &req, pin)) return r;
  *function = req.function;
  return 0;
}

BSP_API u32 dc_iocfg_enable_gpio_func(u32 pin) {
  int fd;
  if (u32 r = node(&fd)) return r;
  return static_cast<u32>(dc_ioctl3(fd, DC_IOCFG_CMD_GPIO_FUNC, pin));
}

}  // extern "C"
