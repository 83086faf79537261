// Fake of the board's GPIO driver "/dev/tovi_gpio0": GPIO lines with a
// direction, a mode, a data value and a pin function each.
//
// What it models of the kernel driver:
// - 0xFF010001 set direction, by value: pin in bits 15..0, direction in bit
//   16 (1 output, 0 input), mode in bits 18..17.
// - 0xFF010002 get direction, 4-byte record {u16 pin, u16 state}: the driver
//   writes state = direction (bit 0) | data << 1.
// - 0xFF010003 set data, by value: pin in bits 15..0, value in bits 18..17.
//   Writing an input line stores the value for when it becomes an output.
// - 0xFF010004 get data, the same record: an output line reads back what was
//   written, an input line reads the level driven onto it from outside
//   (drive(); 0 until driven), in state bits 2..1, direction in bit 0.
// - 0xFF010005 set pin function, 8-byte record {u32 pin, u32 function};
//   0xFF010006 fills the function of the record's pin; 0xFF010007 by value
//   switches a pin to the GPIO function (gpio_function(), 0 by default).
// - A pin at or above lines() is refused with EINVAL; an unknown request
//   with ENOTTY.
// Every request is recorded with its argument as the driver received it (the
// value, or the bytes of the record before the driver filled it), so tests
// compare them with the request table. fail_next() makes the next requests
// of one number fail (recorded too); Node::fail makes any call fail before
// it reaches the driver. A hook sees every change of an output line, so a
// test can wire the lines to a model (an FPGA's PROGRAM and DONE pins).
#pragma once

#include <errno.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/board.h"

namespace sim {

class ToviGpio : public Node {
 public:
  static constexpr uint32_t kSetDir = 0xFF010001, kGetDir = 0xFF010002, kSetData = 0xFF010003,
                            kGetData = 0xFF010004, kSetFunc = 0xFF010005, kGetFunc = 0xFF010006,
                            kGpioFunc = 0xFF010007;

  struct Line {
    uint32_t dir = 0;       // 1 output, 0 input
    uint32_t mode = 0;
    uint32_t out = 0;       // value written (2 bits)
    uint32_t in = 0;        // level driven from outside (2 bits)
    uint32_t function = 0;
  };
  // One request as received: `value` is the by-value argument or the first
  // word of the record, `word2` the record's second word (8-byte records).
  struct Request {
    uint32_t req;
    uint32_t value;
    uint32_t word2;
    int result;
  };
  using OutputHook = std::function<void(uint32_t pin, uint32_t value)>;

  explicit ToviGpio(uint32_t lines = 256) : lines_(lines) {}
  int ioctl(uint32_t req, unsigned long arg) override;

  uint32_t lines() const { return lines_; }
  Line line(uint32_t pin) const;
  // What a get-data request reads on an input line.
  void drive(uint32_t pin, uint32_t level);
  void gpio_function(uint32_t f);
  // The next `count` requests numbered req return result with errno err.
  void fail_next(uint32_t req, unsigned count = 1, int result = -1, int err = EIO);
  // Called (without the driver's lock) after an output line's value changed
  // or a line became an output.
  void on_output(OutputHook h);
  std::vector<Request> requests() const;
  void clear_requests();

 private:
  int answer(uint32_t req, unsigned long arg, Request *rec, bool *changed, uint32_t *pin_out);
  mutable std::mutex mu_;
  uint32_t lines_;
  uint32_t gpio_fn_ = 0;
  std::map<uint32_t, Line> pins_;
  std::map<uint32_t, std::pair<unsigned, std::pair<int, int>>> faults_;
  std::vector<Request> reqs_;
  OutputHook hook_;
};

std::shared_ptr<ToviGpio> install_tovi_gpio(Board &b, uint32_t lines = 256);

}  // namespace sim
