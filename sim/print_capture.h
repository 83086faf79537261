// Test support: what the operator shell's print channel (dc_mml_scmd_printf)
// receives while the object lives, through a temporary file set as its
// target; the target goes back to standard output at the end.
#pragma once

#include <stdio.h>

#include <string>

#include "bsp/mml.h"

namespace sim {

class PrintCapture {
 public:
  PrintCapture() : f_(tmpfile()) { dc_mml_scmd_printf_set(f_); }
  ~PrintCapture() {
    dc_mml_scmd_printf_set(nullptr);
    if (f_ != nullptr) fclose(f_);
  }
  PrintCapture(const PrintCapture &) = delete;
  PrintCapture &operator=(const PrintCapture &) = delete;
  // Everything printed so far.
  std::string text() {
    if (f_ == nullptr) return "<capture failed>";
    fflush(f_);
    rewind(f_);
    std::string s;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f_)) > 0) s.append(b, n);
    return s;
  }

 private:
  FILE *f_;
};

}  // namespace sim
