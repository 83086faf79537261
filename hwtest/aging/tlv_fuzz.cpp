// Fuzzes the TLV readers with any bytes: every reader is given exactly the
// input's length as the bytes left, over a buffer of exactly that size, so
// that a read past a record that does not fit is caught.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "bsp/aging.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  bsp::fuzz::Input in(data, size);
  const u16 type = static_cast<u16>(in.byte() | in.byte() << 8);
  std::string rest = in.rest();
  std::vector<u8> buf(rest.begin(), rest.end());
  u8 *b = buf.empty() ? nullptr : buf.data();
  const i32 total = static_cast<i32>(buf.size());
  static std::vector<u8> src(65536, 0xA5);

  u8 *rec = nullptr;
  u16 len = 0;
  if (tlv_get_v_from_tlv(b, total, type, &rec) == 0 && tlv_get_v_len_from_tlv(b, total, type, &len) == 0) {
    volatile u8 sink = rec[3];
    if (len) sink = rec[4 + len - 1];
    (void)sink;
  }
  (void)tlv_put_v_to_tlv(b, total, type, src.data());

  i32 remain = total;
  u8 *p = b;
  for (int i = 0; p != nullptr && i < 100000; i++) {
    u8 *out = nullptr;
    p = tlv_get_next_v_from_tlv(p, &remain, &out);
  }
  remain = total;
  p = b;
  for (int i = 0; p != nullptr && i < 100000; i++) p = tlv_get_netx_tlv(p, &remain);

  std::vector<u8> dst(buf.size());
  remain = static_cast<i32>(dst.size());
  (void)tlv_append_v_to_tlv(dst.empty() ? nullptr : dst.data(), &remain, type, src.data(),
                            static_cast<u16>(buf.size() & 0xFFFF));
  return 0;
}
