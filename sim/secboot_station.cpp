/*
 * Keeps a byte image in memory and serves it through plain functions that carry no context. area()
 * hands out those functions, which find the instance through g_active and pass each request to
 * io(). There the call is counted, failed if a failure is due, checked against the image and then
 * carried out. Requests and test-side calls share mu_.
 */
#include "sim/secboot_station.h"

#include <string.h>

namespace sim {
namespace {
StationFlash *g_active = nullptr;
}

StationFlash::StationFlash(size_t size) : image_(size, 0xFF) { g_active = this; }
StationFlash::~StationFlash() {
  // An older instance destroyed late must not clear the pointer of a newer one.
  if (g_active == this) g_active = nullptr;
}

sb_area StationFlash::area(uint64_t offset) { return sb_area{offset, &read_cb, &write_cb}; }

u32 StationFlash::read_cb(u32 offset, u32 len, void *buf) {
  return g_active == nullptr ? 1u : g_active->io(Op::Read, offset, len, buf, nullptr);
}
u32 StationFlash::write_cb(u32 offset, u32 len, const void *buf) {
  return g_active == nullptr ? 1u : g_active->io(Op::Write, offset, len, nullptr, buf);
}

u32 StationFlash::io(Op op, u32 offset, u32 len, void *rbuf, const void *wbuf) {
  std::lock_guard<std::mutex> g(mu_);
  int k = op == Op::Read ? 0 : 1;
  calls_[k]++;
  // fail(Op::Read, 2) lets one read pass (2 to 1) and fails the next (1 to 0); at 0 nothing is
  // armed. Requests outside the image use up the count too.
  if (fail_at_[k] != 0 && --fail_at_[k] == 0) return 1;
  // Subtracting after the first test avoids a sum offset + len that could wrap.
  if (offset > image_.size() || len > image_.size() - offset) return 2;
  if (op == Op::Read)
    memcpy(rbuf, image_.data() + offset, len);
  else if (!drop_)
    memcpy(image_.data() + offset, wbuf, len);
  return 0;
}

std::vector<uint8_t> StationFlash::bytes(size_t off, size_t len) const {
  std::lock_guard<std::mutex> g(mu_);
  if (off > image_.size() || len > image_.size() - off) return {};
  return std::vector<uint8_t>(image_.begin() + static_cast<long>(off), image_.begin() + static_cast<long>(off + len));
}

void StationFlash::put(size_t off, const void *data, size_t len) {
  std::lock_guard<std::mutex> g(mu_);
  if (off > image_.size() || len > image_.size() - off) return;
  memcpy(image_.data() + off, data, len);
}

void StationFlash::fail(Op op, unsigned nth) {
  std::lock_guard<std::mutex> g(mu_);
  fail_at_[op == Op::Read ? 0 : 1] = nth;
}

void StationFlash::drop_writes(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  drop_ = on;
}

unsigned StationFlash::calls(Op op) const {
  std::lock_guard<std::mutex> g(mu_);
  return calls_[op == Op::Read ? 0 : 1];
}

std::shared_ptr<UioDevice> add_sec_boot_sram(Board &b) {
  return add_uio(b, "sec_boot_reg", {UioMap{"sb_reg", kSecBootSramPhys, 0x3000, -1}});
}

}  // namespace sim
