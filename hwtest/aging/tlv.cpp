// TLV records: u16 value length, u16 type, then the value, little-endian.
// A reader uses a record only when the bytes left hold its header and its
// whole value.
#include <string.h>

#include "bsp/aging.h"
#include "bsp/os.h"
#include "hwtest/aging/aging_internal.h"

namespace bsp::aging {

// Reading byte by byte gives the same result on any host and at odd addresses, which occur after a
// value of odd length.
u16 get16(const u8 *p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
u32 get32(const u8 *p) { return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24); }
void set16(u8 *p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}
void set32(u8 *p, u32 v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<u8>(v >> (8 * i));
}

// The record at p when `remain` bytes are left: its value length, or -1
// when it does not fit.
i64 record_fits(const u8 *p, i64 remain) {
  // The header must fit before its length field may be read.
  if (p == nullptr || remain < kTlvHdr) return -1;
  const u16 len = get16(p);
  if (remain < i64(len) + kTlvHdr) return -1;
  return len;
}

// Returns the first record of the type. Each step moves on by at least a header, so left shrinks
// and the loop ends. Type 0xFFFF is no end mark here, unlike in the flash result list.
const u8 *find_record(const u8 *buf, i64 total, u16 type) {
  const u8 *p = buf;
  i64 left = total;
  while (true) {
    i64 len = record_fits(p, left);
    if (len < 0) return nullptr;
    if (get16(p + 2) == type) return p;
    p += len + kTlvHdr;
    left -= len + kTlvHdr;
  }
}

}  // namespace bsp::aging

using namespace bsp::aging;

BSP_API u32 tlv_totol_len_get(u32 L) { return L + kTlvHdr; }

// Returns the place for the next record and lowers remain, so calls can be chained. When the
// record doesn't fit, nothing is written and remain stays unchanged.
BSP_API u8 *tlv_append_v_to_tlv(u8 *tlv, i32 *remain, u16 type, const void *value, u16 L) {
  if (tlv == nullptr || remain == nullptr || (value == nullptr && L != 0) || *remain <= 0) return nullptr;
  if (i64(*remain) < i64(L) + kTlvHdr) return nullptr;
  set16(tlv, L);
  set16(tlv + 2, type);
  if (L != 0) memmove(tlv + kTlvHdr, value, L);
  *remain -= L + kTlvHdr;
  return tlv + L + kTlvHdr;
}

// rec points into buf at the record's header, not at its value, and is valid as long as buf is.
BSP_API u32 tlv_get_v_from_tlv(const u8 *buf, i32 total, u16 type, u8 **rec) {
  if (buf == nullptr || rec == nullptr) return AGING_ERR_PARAM;
  const u8 *p = find_record(buf, total, type);
  if (p == nullptr) return AGING_ERR_NOT_FOUND;
  *rec = const_cast<u8 *>(p);
  return 0;
}

BSP_API u32 tlv_get_v_len_from_tlv(const u8 *buf, i32 total, u16 type, u16 *L) {
  if (buf == nullptr || L == nullptr) return AGING_ERR_PARAM;
  const u8 *p = find_record(buf, total, type);
  if (p == nullptr) return AGING_ERR_NOT_FOUND;
  *L = get16(p);
  return 0;
}

// Copies as many bytes as the stored length says, so src must hold at least that many;
// tlv_get_v_len_from_tlv gives the number.
BSP_API u32 tlv_put_v_to_tlv(u8 *buf, i32 total, u16 type, const void *src) {
  if (buf == nullptr || src == nullptr) return AGING_ERR_PARAM;
  u8 *p = const_cast<u8 *>(find_record(buf, total, type));
  if (p == nullptr) return AGING_ERR_NOT_FOUND;
  // The stored header stays: only the value is replaced, so the list keeps
  // its shape whatever the source holds.
  memmove(p + kTlvHdr, src, get16(p));
  return 0;
}

// Gives the current record in out and returns the position behind it. After the last record remain
// is 0, and the next call returns null.
BSP_API u8 *tlv_get_next_v_from_tlv(u8 *rec, i32 *remain, u8 **out) {
  if (rec == nullptr || remain == nullptr || out == nullptr) return nullptr;
  i64 len = record_fits(rec, *remain);
  if (len < 0) return nullptr;
  *out = rec;
  *remain -= static_cast<i32>(len + kTlvHdr);
  return rec + len + kTlvHdr;
}

BSP_API u8 *tlv_get_netx_tlv(u8 *rec, i32 *remain) {
  if (rec == nullptr || remain == nullptr) return nullptr;
  i64 len = record_fits(rec, *remain);
  // Stricter than the function above: with no bytes left behind this record it returns null and
  // leaves remain alone.
  if (len < 0 || i64(*remain) <= len + kTlvHdr) return nullptr;
  *remain -= static_cast<i32>(len + kTlvHdr);
  return rec + len + kTlvHdr;
}

// The zeroed handle is a valid empty list, with total 0 and no buffer, which aging_tlv_append
// relies on.
BSP_API aging_tlv_handle *aging_tlv_handle_new(void) {
  return static_cast<aging_tlv_handle *>(dc_malloc_zero(sizeof(aging_tlv_handle), kMemTag));
}

BSP_API u32 aging_tlv_append(aging_tlv_handle *handle, u16 type, const void *value, u16 L) {
  if (handle == nullptr || value == nullptr) return AGING_ERR_PARAM;
  const u64 total = u64(handle->total) + L + kTlvHdr;
  // The TLV functions take lengths as i32, so a list may not grow past that range.
  if (total > 0x7FFFFFFFull) return AGING_ERR_NO_MEM;
  u8 *nb = static_cast<u8 *>(dc_malloc(static_cast<u32>(total), kMemTag));
  if (nb == nullptr) return AGING_ERR_NO_MEM;
  if (handle->total != 0) memcpy(nb, handle->buf, handle->total);
  i32 remain = static_cast<i32>(total - handle->total);
  if (tlv_append_v_to_tlv(nb + handle->total, &remain, type, value, L) == nullptr) {
    dc_free(nb);
    return AGING_ERR_NO_MEM;
  }
  // The old buffer is freed after the new one is complete, so a failed append leaves the handle
  // unchanged.
  dc_free(handle->buf);
  handle->buf = nb;
  handle->total = static_cast<u32>(total);
  return 0;
}

BSP_API u32 aging_tlv_handle_delete(aging_tlv_handle **handle) {
  if (handle == nullptr || *handle == nullptr) return AGING_ERR_PARAM;
  // The buffer goes first, as its address is stored in the handle. Clearing the caller's pointer
  // makes a second delete return AGING_ERR_PARAM.
  dc_free((*handle)->buf);
  dc_free(*handle);
  *handle = nullptr;
  return 0;
}
