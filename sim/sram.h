// The board's on-chip SRAM as the library reaches it: UIO device "sram"
// with the window "sram_inner", held in a file so that what one boot left
// in it is found by the next process over the same file.
//
// Modelled: a warm reset keeps the SRAM contents (a new process maps the
// same file and reads what the last one wrote); a power loss clears it
// (power_loss() zeroes the file, as the SRAM reads 0 after power comes
// back). Not modelled: cache effects, the boot ROM's own use of SRAM.
#pragma once

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/uio.h"

namespace sim {

class SramWindow {
 public:
  static constexpr uint64_t kPhys = 0x88000000ull;
  static constexpr uint64_t kSize = 0x8000;

  // The window over `file` (created when missing, kept otherwise).
  SramWindow(Board &b, const std::string &file, uint64_t phys = kPhys, uint64_t size = kSize)
      : file_(file), size_(size), dev_(add_uio(b, "sram", {{"sram_inner", phys, size}}, UioNaming::Numbered, -1,
                                               "1.0", file)) {}

  // The window's bytes, mapped into the test.
  uint8_t *mem() { return dev_->window(0); }
  uint64_t size() const { return size_; }

  // Power loss: every byte of the SRAM kept in `file` reads 0 afterwards.
  static bool power_loss(const std::string &file, uint64_t size = kSize) {
    int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    std::vector<uint8_t> zero(size, 0);
    bool ok = ::pwrite(fd, zero.data(), zero.size(), 0) == static_cast<ssize_t>(zero.size());
    ::close(fd);
    return ok;
  }

 private:
  std::string file_;
  uint64_t size_;
  std::shared_ptr<UioDevice> dev_;
};

}  // namespace sim
