// Fuzzes dc_crc32 at every length and alignment, whole and in two pieces;
// both must agree, every back-end this processor runs must agree with the
// portable one, and all with zlib's crc32 where it is available.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "bsp/util.h"
#include "fuzz/fuzz_input.h"
#include "runtime/util/crc32_impl.h"
#ifdef BSP_HAVE_ZLIB
#include <zlib.h>
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  bsp::fuzz::Input in(data, size);
  const size_t align = in.byte() % 16;
  const uint32_t seed = in.u32();
  const size_t cut_sel = in.u32();
  std::string body = in.rest();
  // The bytes at the chosen misalignment, in a buffer of their own so that
  // AddressSanitizer sees any read beyond them.
  std::vector<uint8_t> buf(align + body.size());
  if (!body.empty()) memcpy(buf.data() + align, body.data(), body.size());
  const uint8_t *p = buf.data() + align;
  const uint32_t len = static_cast<uint32_t>(body.size());
  const uint32_t whole = dc_crc32(seed, p, len);
  const uint32_t cut = len == 0 ? 0 : static_cast<uint32_t>(cut_sel % (len + 1));
  const uint32_t pieces = dc_crc32(dc_crc32(seed, p, cut), p + cut, len - cut);
  if (whole != pieces) abort();
  const auto backends = bsp::crc32::crc32_backends();
  const uint32_t ref = backends[0].update(~seed, p, len);
  for (const auto &be : backends)
    if (be.available() && be.update(~seed, p, len) != ref) abort();
#ifdef BSP_HAVE_ZLIB
  // (zlib reads a NULL buffer as a request for the initial value.)
  if (len != 0 && whole != static_cast<uint32_t>(crc32(seed, p, len))) abort();
#endif
  return 0;
}
