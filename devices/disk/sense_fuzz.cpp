// Fuzzes the judgement of an SG_IO answer: status words and sense data of
// any form (descriptor, fixed, truncated, lengths that lie).
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "devices/disk/ata_pt.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  bsp::fuzz::Input in(data, size);
  bsp::disk::Reply r;
  r.status = in.byte();
  r.host_status = in.byte();
  r.driver_status = in.byte();
  r.resid = static_cast<int8_t>(in.byte());
  std::string sense = in.bytes(32);
  r.sense = reinterpret_cast<const u8 *>(sense.data());
  r.sense_len = sense.size();
  dc_ata_regs regs;
  bool have = false;
  (void)bsp::disk::judge(r, &regs, &have);
  (void)bsp::disk::parse_sense(r.sense, r.sense_len);
  return 0;
}
