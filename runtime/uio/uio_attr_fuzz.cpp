// Fuzzes the UIO attribute readers: the number parser directly, and device
// and window discovery over a UIO tree whose attribute files (name,
// version, a window's name, addr, size, offset) hold input text.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "bsp/uio.h"
#include "fuzz/fuzz_input.h"
#include "runtime/uio/uio_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  bsp::fuzz::Input in(data, size);
  const uint64_t max = in.byte() & 1 ? UINT32_MAX : UINT64_MAX;
  std::string fields[6];
  for (std::string &f : fields) f = in.bytes(in.byte() % 48);
  std::string text = in.rest();
  u64 v = 0;
  if (bsp::uio::parse_unsigned(text.c_str(), max, &v) && v > max) abort();
  (void)bsp::uio::valid_name(text.c_str());

  sim::Board &b = bsp::fuzz::board();
  const std::string base = "/sys/class/uio/uio0";
  b.file(base + "/name", fields[0]);
  b.file(base + "/version", fields[1]);
  b.file(base + "/maps/map0/name", fields[2]);
  b.file(base + "/maps/map0/addr", fields[3]);
  b.file(base + "/maps/map0/size", fields[4]);
  b.file(base + "/maps/map0/offset", fields[5]);
  const std::string want = fields[0].substr(0, fields[0].find('\n'));
  uio_dev_info dev;
  init_uio_dev_info(&dev);
  if (uio_find_dev(0, want.c_str(), &dev) >= 0) {
    uio_map_info map;
    init_uio_map_info(&map);
    const std::string map_name = fields[2].substr(0, fields[2].find('\n'));
    (void)uio_find_dev_map(0, 0, map_name.c_str(), &map);
    destroy_uio_map_info(&map);
  }
  destroy_uio_dev_info(&dev);
  u32 di = 0, mi = 0;
  (void)uio_get_index(want.c_str(), fields[2].c_str(), &di, &mi);
  return 0;
}
