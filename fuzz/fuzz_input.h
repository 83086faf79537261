// Helpers shared by the fuzz harnesses (*_fuzz.cpp beside the code they
// drive): reading typed values off the front of an input, and the one
// simulated board of a fuzzing process.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "sim/board.h"

namespace bsp::fuzz {

// Consumes an input from the front; reads past the end give zeroes.
class Input {
 public:
  Input(const uint8_t *data, size_t size) : p_(data), n_(size) {}
  uint8_t byte() {
    if (n_ == 0) return 0;
    n_--;
    return *p_++;
  }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v = v << 8 | byte();
    return v;
  }
  // Up to max bytes (fewer at the end of the input).
  std::string bytes(size_t max) {
    size_t k = max < n_ ? max : n_;
    std::string s(reinterpret_cast<const char *>(p_), k);
    p_ += k;
    n_ -= k;
    return s;
  }
  std::string rest() { return bytes(n_); }
  size_t left() const { return n_; }

 private:
  const uint8_t *p_;
  size_t n_;
};

// The simulated board all inputs of one fuzzing process share.
inline sim::Board &board() {
  static sim::Board *b = new sim::Board();  // lives until the process ends
  return *b;
}

}  // namespace bsp::fuzz
