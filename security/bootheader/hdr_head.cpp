// The secure-boot jump header in front of a firmware image.
//
// The image begins with a relative branch; the header lengthens that branch
// by its own length, so that execution still reaches the image's entry. The
// image carries a bind head (its position in the image's word 68) and a
// bind table 64 bytes behind it whose entries hold image offsets; both must
// follow the image by the header's length when it moves, and the bind
// head's CRC and checksum words are computed again over the moved image.
//
// Every position and length read from the image is checked against the
// buffer before it is used, in 64-bit arithmetic that cannot wrap.
#include <string.h>
#include <time.h>

#include "bsp/bootheader.h"
#include "bsp/error.h"
#include "bsp/log.h"
#include "bsp/os.h"
#include "bsp/util.h"
#include "port/port.h"
#include "runtime/securec/securec.h"

namespace bsp::bootheader {
namespace {

constexpr u32 kLog = BSP_LOG_LEVEL_FAIL;
constexpr u32 kHdrVersion = 1;
constexpr char kHdrText[] = "security boot jump hdr.";
constexpr size_t kTextOff = 144, kTimeOff = 176, kVersionOff = 116, kOwnPosOff = 132, kPosFieldOff = 136;
constexpr size_t kBindHeadWords = 5;

u32 get32(const u8 *p, size_t off) {
  u32 v;
  memcpy(&v, p + off, sizeof v);
  return v;
}
void put32(u8 *p, size_t off, u32 v) { memcpy(p + off, &v, sizeof v); }

// Whether [off, off + n) lies inside a buffer of len bytes.
bool inside(u64 off, u64 n, u64 len) { return off <= len && n <= len - off; }

// Memory from dc_malloc, freed on every path.
class Buf {
 public:
  explicit Buf(u64 n) : p_(n <= UINT32_MAX ? static_cast<u8 *>(dc_malloc(static_cast<u32>(n), DC_MID_SECBOOT)) : nullptr) {}
  ~Buf() { dc_free(p_); }
  Buf(const Buf &) = delete;
  Buf &operator=(const Buf &) = delete;
  u8 *get() const { return p_; }

 private:
  u8 *p_;
};

// The 256 bytes of header fields.
bool gen_jump_info(u8 (&h)[DC_HDR_FIELDS_LEN], u32 first_word, u32 hdr_len, u32 bind_pos) {
  memset(h, 0, sizeof h);
  put32(h, 0, first_word + hdr_len / 4);
  put32(h, DC_HDR_BIND_POS_OFF, bind_pos + hdr_len);
  put32(h, DC_HDR_MAGIC_OFF, DC_HDR_MAGIC);
  put32(h, kVersionOff, kHdrVersion);
  put32(h, DC_HDR_LEN_OFF, hdr_len);
  put32(h, kOwnPosOff, bind_pos);
  put32(h, kPosFieldOff, DC_HDR_BIND_POS_OFF);
  if (strncpy_s(reinterpret_cast<char *>(h + kTextOff), kTimeOff - kTextOff, kHdrText, sizeof kHdrText - 1) != EOK) {
    dc_log_msg(kLog, "strncpy_s failed.\r\n");
    return false;
  }
  time_t now = port::active().time_now();
  struct tm tm;
  if (localtime_r(&now, &tm) == nullptr) {
    dc_log_msg(kLog, "localtime failed.\r\n");
    return false;
  }
  if (strftime(reinterpret_cast<char *>(h + kTimeOff), sizeof h - kTimeOff, "%Y-%m-%d %H:%M:%S", &tm) == 0) {
    dc_log_msg(kLog, "strftime failed.\r\n");
    return false;
  }
  return true;
}

// Adds delta to the offset word of every in-use bind-table entry of the
// image (img_len bytes) whose bind head lies at pos. Entries that would
// reach past the image end the table.
u32 adjust_bind_table(u8 *img, u32 img_len, u32 pos, u32 delta, bool subtract) {
  if (pos == 0 || pos == 0xFFFFFFFFu) {
    dc_log_msg(kLog, " bind head position invalid!\r\n");
    dc_log_msg(kLog, "\r\nget bind table addr err 0x%x\r\n", DC_HDR_ERR_BIND_TABLE);
    return DC_HDR_ERR_BIND_TABLE;
  }
  if (pos >= img_len) {
    dc_log_msg(kLog, "bind head position out of range!\r\n");
    dc_log_msg(kLog, "\r\nget bind table addr err 0x%x\r\n", DC_HDR_ERR_BIND_TABLE);
    return DC_HDR_ERR_BIND_TABLE;
  }
  u64 table = u64{pos} + DC_HDR_BIND_TABLE_OFF;
  for (u32 k = 0; k < DC_HDR_BIND_ENTRIES; k++) {
    u64 entry = table + u64{k} * DC_HDR_BIND_ENTRY_LEN;
    if (!inside(entry, DC_HDR_BIND_ENTRY_LEN, img_len) || img[entry] != 'Z') break;
    size_t at = static_cast<size_t>(entry + DC_HDR_BIND_ENTRY_OFF);
    u32 v = get32(img, at);
    put32(img, at, subtract ? v - delta : v + delta);
  }
  return DC_HDR_OK;
}

// Moves the bind head at pos (a position in the image of img_len bytes) by
// delta and computes its CRC and checksum words again over `whole` (the
// buffer the image now starts in: whole_len bytes, the image at img_off).
bool adjust_bind_head(u8 *whole, u32 whole_len, u32 img_off, u32 pos, u32 delta, bool subtract, const char *para_err,
                      u32 *new_pos) {
  u8 *img = whole + img_off;
  u32 img_len = whole_len - img_off;
  if (pos == 0 || pos >= img_len || !inside(pos, 4 * kBindHeadWords, img_len)) {
    if (para_err != nullptr) dc_log_msg(kLog, "%s", para_err);
    return false;
  }
  u32 own = get32(img, pos);
  u32 expect = subtract ? pos + delta : pos;
  if (own != expect) {
    dc_log_msg(kLog, "head table info error 0x%x, 0x%x\n", own, expect);
    return false;
  }
  // Positions from here on are in `whole` for the header add (the image
  // moved by delta) and in the image itself for the removal.
  u8 *base = subtract ? img : whole;
  u32 base_len = subtract ? img_len : whole_len;
  u32 at = subtract ? pos : pos + delta;
  // The region the checksum covers, moved, is checked in 64 bits before any
  // word changes: a region that wraps past 2^32 would pass as a small one.
  u64 region0 = get32(img, pos + 8);
  if ((subtract && region0 < delta) || (subtract ? region0 - delta : region0 + delta) > base_len) {
    if (para_err != nullptr) dc_log_msg(kLog, "%s", para_err);
    return false;
  }
  u32 region = static_cast<u32>(subtract ? region0 - delta : region0 + delta);
  for (size_t w = 0; w < 3; w++) {
    u32 v = get32(img, pos + 4 * w);
    put32(img, pos + 4 * w, subtract ? v - delta : v + delta);
  }
  *new_pos = at;
  put32(img, pos + 12, dc_crc32(0, base, at));
  u32 sum = 0;
  for (u32 i = 0; i + 4 <= region; i += 4) sum += get32(base, i);
  put32(img, pos + 16, get32(img, pos + 16) - sum);
  return true;
}

}  // namespace
}  // namespace bsp::bootheader

using namespace bsp::bootheader;

extern "C" {

BSP_API u32 dc_add_hdr_head(const u32 *image, u32 image_len, u8 *out, u32 out_size, u32 hdr_len) {
  if (out == nullptr) {
    dc_log_msg(kLog, "argv NULL\r\n");
    return DC_HDR_ERR;
  }
  if (image == nullptr) {
    dc_log_msg(kLog, "org_buf param err\r\n");
    return DC_HDR_ERR;
  }
  u64 total = u64{image_len} + hdr_len;
  if (total == 0 || total > UINT32_MAX || total > out_size) {
    dc_log_msg(kLog, "add hdr head param err\r\n");
    return DC_HDR_ERR;
  }
  const u8 *img = reinterpret_cast<const u8 *>(image);
  if (inside(DC_HDR_MAGIC_OFF, 4, image_len) && get32(img, DC_HDR_MAGIC_OFF) == DC_HDR_MAGIC) {
    dc_log_msg(kLog, "hdr already gen.\r\n");
    return DC_HDR_ERR;
  }
  Buf buf(total);
  u8 *whole = buf.get();
  if (whole == nullptr) {
    dc_log_msg(kLog, "addr hdr head malloc failed!\r\n");
    return DC_HDR_ERR_NO_MEMORY;
  }
  memset(whole, 0, static_cast<size_t>(total));
  memset(whole, 0xFF, hdr_len);
  if (hdr_len < DC_HDR_MIN_LEN || hdr_len % 4 != 0) {
    dc_log_msg(kLog, "hdr_len err(hdr: %u, off: %u).\r\n", hdr_len, DC_HDR_BIND_POS_OFF);
    return DC_HDR_ERR;
  }
  // The image's first word and its bind head position, where it has them.
  u32 first = inside(0, 4, image_len) ? get32(img, 0) : 0;
  u32 pos = inside(DC_HDR_BIND_POS_OFF, 4, image_len) ? get32(img, DC_HDR_BIND_POS_OFF) : 0;
  u8 fields[DC_HDR_FIELDS_LEN];
  if (!gen_jump_info(fields, first, hdr_len, pos)) {
    dc_log_msg(kLog, "gen jump info fail 0x%x\r\n", DC_HDR_ERR);
    return DC_HDR_ERR;
  }
  // Fields beyond a short header would lie under the image and are dropped.
  memcpy(whole, fields, hdr_len < sizeof fields ? hdr_len : sizeof fields);
  if (image_len != 0) memcpy(whole + hdr_len, img, image_len);

  u32 r = adjust_bind_table(whole + hdr_len, image_len, pos, hdr_len, false);
  if (r != DC_HDR_OK) {
    dc_log_msg(kLog, "adjust bin file failed 0x%x\r\n", r);
    return r;
  }
  u32 new_pos = 0;
  if (!adjust_bind_head(whole, static_cast<u32>(total), hdr_len, pos, hdr_len, false,
                        "adjust bind head info para error!\r\n", &new_pos)) {
    dc_log_msg(kLog, "adjust bind head file failed 0x%x\r\n", DC_HDR_ERR);
    return DC_HDR_ERR;
  }
  int c = bsp::memcpy_s(out, out_size, whole, static_cast<size_t>(total));
  if (c != bsp::EOK) {
    dc_log_msg(kLog, "memcpy_s  failed 0x%x\r\n", static_cast<unsigned>(c));
    return DC_HDR_ERR;
  }
  return DC_HDR_OK;
}

BSP_API u32 dc_del_hdr_head(const u32 *in, u32 in_len, u8 *out, u32 *out_len) {
  if (in == nullptr || out == nullptr || out_len == nullptr || in_len == 0) {
    dc_log_msg(kLog, "del sec uefi null\r\n");
    return DC_HDR_ERR;
  }
  const u8 *src = reinterpret_cast<const u8 *>(in);
  if (!inside(DC_HDR_LEN_OFF, 4, in_len) || get32(src, DC_HDR_MAGIC_OFF) != DC_HDR_MAGIC) {
    dc_log_msg(kLog, "not find hdr head\r\n");
    return DC_HDR_ERR_NOT_FOUND;
  }
  u32 cap = *out_len;
  Buf buf(u64{in_len} + 1);
  u8 *copy = buf.get();
  if (copy == nullptr) {
    dc_log_msg(kLog, "del hdr head malloc buf failed!\r\n");
    return DC_HDR_ERR_NO_MEMORY;
  }
  memcpy(copy, src, in_len);
  copy[in_len] = 0;
  u32 hdr = get32(copy, DC_HDR_LEN_OFF);
  if (in_len <= hdr) {
    dc_log_msg(kLog, "ueif del hdr head outof range\r\n");
    return DC_HDR_ERR;
  }
  u32 img_len = in_len - hdr;
  u8 *img = copy + hdr;
  u32 moved = get32(copy, DC_HDR_BIND_POS_OFF);  // bind head position behind the header
  u32 pos = moved >= hdr ? moved - hdr : 0;
  if (adjust_bind_table(img, img_len, pos, hdr, true) != DC_HDR_OK) {
    dc_log_msg(kLog, "adjust bind file faile!\r\n");
    return DC_HDR_ERR_BIND_TABLE;
  }
  // The image's own word 68 takes the position back before the CRC covers it.
  if (inside(DC_HDR_BIND_POS_OFF, 4, img_len)) put32(img, DC_HDR_BIND_POS_OFF, pos);
  u32 new_pos = 0;
  if (!adjust_bind_head(copy, in_len, hdr, pos, hdr, true, nullptr, &new_pos)) {
    dc_log_msg(kLog, "adjust bind head info faile\r\n");
    return DC_HDR_ERR;
  }
  int c = bsp::memcpy_s(out, cap, img, img_len);
  if (c != bsp::EOK) {
    dc_log_msg(kLog, "memcpy_s  failed 0x%x\r\n", static_cast<unsigned>(c));
    return DC_HDR_ERR;
  }
  *out_len = img_len;
  return DC_HDR_OK;
}

BSP_API u32 dc_get_hdr_head_len(const u32 *buf, u32 len, u32 *hdr_len) {
  if (buf == nullptr || hdr_len == nullptr) {
    dc_log_msg(kLog, "get hdr head len null\r\n");
    return DC_HDR_ERR;
  }
  if (len < DC_HDR_FIELDS_LEN) {
    dc_log_msg(kLog, "get hdr head len buf too small\r\n");
    return DC_HDR_ERR;
  }
  const u8 *b = reinterpret_cast<const u8 *>(buf);
  if (get32(b, DC_HDR_MAGIC_OFF) != DC_HDR_MAGIC) {
    dc_log_msg(BSP_LOG_LEVEL_NOTICE, "not find hdr head\r\n");
    return DC_HDR_ERR_NOT_FOUND;
  }
  *hdr_len = get32(b, DC_HDR_LEN_OFF);
  return DC_HDR_OK;
}

BSP_API u32 dc_is_uefi_with_l0(const u32 *buf, u32 len) {
  if (buf == nullptr || len < DC_HDR_L0_MIN_LEN) {
    dc_log_msg(kLog, "get l0 hdr len buf too small\r\n");
    return 1;
  }
  u32 mark = get32(reinterpret_cast<const u8 *>(buf), 1260);
  return (mark == 0x33CC33CCu || mark == 0xCC33CC33u) ? 1u : 0u;
}

}  // extern "C"
