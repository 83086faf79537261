// Free-running hardware counters in memory windows of the simulated board
// (UIO windows from sim/uio.h, or any mapped memory).
//
// What it models of the SoC's counter blocks:
// - A 64-bit count held in two adjacent 32-bit registers, low word first, at
//   an 8-aligned offset of the window. The hardware changes the whole 64-bit
//   value at once (one atomic store), while software reads the two halves
//   one after the other: a read of the low word just before a carry and of
//   the high word just after it sees a value 2^32 off, as on the board.
// - Up counters add `step` per tick; down counters (the timer64 family)
//   subtract it, so their registers hold the inverted count.
// - Gates: the counter advances only while each gate's control word, masked,
//   equals the wanted value (an enable bit set, a halt bit clear). Software
//   writes the control words and the count registers directly.
// - A ticker thread applies one tick every `period_ns` (0: back to back, the
//   fastest rate, which makes carries between two half-word reads frequent);
//   advance() applies ticks at once for deterministic tests.
// - A 32-bit frequency word may be placed in the window (the system
//   counter's frequency register).
#pragma once

#include <stdint.h>

#include <atomic>
#include <thread>
#include <vector>

namespace sim {

struct CounterGate {
  uint32_t off;   // offset of the 32-bit control word
  uint32_t mask;  // bits compared
  uint32_t want;  // value the masked bits must have
};

struct CounterLayout {
  uint32_t value_off = 0;  // 8-aligned offset of the count (low word, high word at +4)
  bool down = false;
  std::vector<CounterGate> gates;
};

class Counter {
 public:
  // window must stay mapped while the counter lives.
  Counter(uint8_t *window, CounterLayout layout);
  ~Counter();
  Counter(const Counter &) = delete;
  Counter &operator=(const Counter &) = delete;

  // Starts (or restarts) the ticker thread.
  void start(uint64_t step, uint64_t period_ns);
  void stop();
  // Applies n ticks of `step` now when the gates hold; returns whether they did.
  bool advance(uint64_t ticks = 1, uint64_t step = 1);
  // The raw register value (inverted count for a down counter).
  void set_raw(uint64_t v);
  uint64_t raw() const;
  // The count as software computes it (inverted back for down counters).
  uint64_t count() const;
  bool running() const;
  // Writes a 32-bit word into the window (control words, frequency).
  void word(uint32_t off, uint32_t v);
  uint32_t word(uint32_t off) const;
  uint64_t ticks() const { return ticks_.load(); }

 private:
  void tick(uint64_t step);
  uint8_t *win_;
  CounterLayout layout_;
  std::atomic<bool> run_{false};
  std::atomic<uint64_t> ticks_{0};
  std::thread thread_;
};

}  // namespace sim
