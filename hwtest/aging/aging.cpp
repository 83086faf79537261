// Aging framework: configuration, the segment area with its backup copy,
// item records, the SRAM flags and the power-down flag words.
//
// Every area kept twice (segment area, result/detail area, result list) is
// written whole: the new image goes to the main copy, then to the backup.
// The segment area and the result list carry a generation (u32 and its
// complement) so that of two good copies that differ the newer one wins at
// start-up; a torn write leaves a bad copy that the good one replaces.
#include <stdio.h>
#include <string.h>

#include <vector>

#include "bsp/aging.h"
#include "bsp/bootheader.h"
#include "bsp/flash.h"
#include "bsp/log.h"
#include "bsp/os.h"
#include "bsp/uio.h"
#include "bsp/util.h"
#include "hwtest/aging/aging_internal.h"

namespace bsp::aging {

State &st() {
  static State s;
  return s;
}

namespace {

constexpr u32 kSegGenOff = 8;
constexpr u32 kRecMemFreqMarkerA = 0x5AA555AAu;
constexpr u32 kRecMemFreqMarkerB = 0x5BB555BBu;
constexpr u32 kSramFlagOff = 4032;
constexpr u32 kSramCopyOff = 2048;
constexpr u32 kSramCopyMax = kSramFlagOff - kSramCopyOff;
constexpr u32 kSramMarker = 0x5A5AA5A5u;
constexpr u32 kSramMarkerWord = 592;
constexpr u32 kSramNoteWord = 604;
constexpr u32 kSramNote = 0x11111111u;
constexpr u32 kCpuSramSpan = 16384;
constexpr u32 kFlagClear = 0xFFFFFFFFu;

bool seg_valid(const u8 *img) {
  return get32(img) == AGING_SEG_MAGIC && get32(img + 4) == dc_crc32(0, img + 64, AGING_SEG_SIZE - 64);
}
void seg_seal(u8 *img) {
  set32(img, AGING_SEG_MAGIC);
  set32(img + 4, dc_crc32(0, img + 64, AGING_SEG_SIZE - 64));
}

}  // namespace

const Copy kSegCopy = {AGING_SEG_SIZE, kSegGenOff, seg_valid, seg_seal};

// ---- Areas ---------------------------------------------------------------

u32 area_read(const Area &a, u32 off, void *buf, u32 len) {
  const u64 at = a.offset + off;
  if (!a.on || at + len > 0xFFFFFFFFull) return AGING_ERR_PARAM;
  return dc_flash_read(a.flash, static_cast<u32>(at), len, buf);
}

u32 area_write(const Area &a, u32 off, const void *buf, u32 len) {
  const u64 at = a.offset + off;
  if (!a.on || at + len > 0xFFFFFFFFull) return AGING_ERR_PARAM;
  return dc_flash_write(a.flash, static_cast<u32>(at), len, buf);
}

u32 generation(const Copy &c, const u8 *img) {
  if (c.gen_off == 0) return 0;
  u32 g = get32(img + c.gen_off);
  return get32(img + c.gen_off + 4) == ~g ? g : 0;
}

u32 write_pair(const Copy &c, const Area &main, const Area &bak, u8 *img, u32 *seq) {
  u32 next = *seq + 1;
  if (next == 0) next = 1;
  if (c.gen_off != 0) {
    set32(img + c.gen_off, next);
    set32(img + c.gen_off + 4, ~next);
  }
  c.seal(img);
  u32 r = area_write(main, 0, img, c.size);
  if (r != 0) return r;  // the backup keeps the previous image
  *seq = next;
  if (bak.on) r |= area_write(bak, 0, img, c.size);
  return r;
}

namespace {

// A buffer from dc_malloc, freed on scope exit.
struct Buf {
  explicit Buf(u32 n) : p(static_cast<u8 *>(dc_malloc(n, kMemTag))) {}
  ~Buf() { dc_free(p); }
  Buf(const Buf &) = delete;
  Buf &operator=(const Buf &) = delete;
  u8 *p;
};

}  // namespace

u32 settle_pair(const Copy &c, const Area &main, const Area &bak, u8 *img, u32 *seq, const char *both_bad,
                bool *any_valid) {
  *any_valid = false;
  Buf a(c.size), b(c.size);
  if (a.p == nullptr || b.p == nullptr) {
    dc_log_msg(kLogFail, "1.Malloc err\n");
    return AGING_ERR_NO_MEM;
  }
  const bool va = area_read(main, 0, a.p, c.size) == 0 && c.valid(a.p);
  const bool vb = bak.on && area_read(bak, 0, b.p, c.size) == 0 && c.valid(b.p);
  const u8 *good = nullptr;
  u32 r = 0;
  if (!bak.on) {
    good = va ? a.p : nullptr;
  } else if (!va && !vb) {
    dc_log_msg(kLogFail, "%s", both_bad);
  } else {
    bool to_main = false, to_bak = false;
    if (va && vb) {
      if (memcmp(a.p, b.p, c.size) != 0 && c.gen_off != 0) {
        const u32 ga = generation(c, a.p), gb = generation(c, b.p);
        if (static_cast<i32>(gb - ga) > 0)
          to_main = true;
        else
          to_bak = true;
      }
    } else {
      to_main = !va;
      to_bak = !vb;
    }
    good = to_main ? b.p : a.p;
    if (to_main) {
      r = area_write(main, 0, good, c.size);
      if (r != 0) dc_log_msg(kLogFail, "copy data %s fail\n", "from bak to main\n");
    }
    if (to_bak) {
      r = area_write(bak, 0, good, c.size);
      if (r != 0) dc_log_msg(kLogFail, "copy data from main to bak fail\n");
    }
  }
  if (good == nullptr) {
    if (img != nullptr) memcpy(img, a.p, c.size);
    return r != 0 ? r : AGING_ERR_NOT_FOUND;
  }
  *any_valid = true;
  const u32 g = generation(c, good);
  if (static_cast<i32>(g - *seq) > 0 || *seq == 0) *seq = g;
  if (img != nullptr) memcpy(img, good, c.size);
  return r;
}

// ---- SRAM ------------------------------------------------------------------

namespace {

struct SramWin {
  u8 *base = nullptr;
  u32 size = 0;
};

// The CPU's SRAM window ("sram"/"sram_inner"), mapped at first use.
SramWin &sram_win() {
  static SramWin w;
  if (w.base == nullptr) {
    u32 size = 0;
    void *p = uio_lib_map("sram", "sram_inner", &size);
    if (p != nullptr) {
      w.base = static_cast<u8 *>(p);
      w.size = size;
    } else {
      dc_log_msg(kLogFail, "uio_get_map_vaddr sram/sram_inner err(%x)\n", 0u);
    }
  }
  return w;
}

volatile u32 *sram_word(u64 off) {
  SramWin &w = sram_win();
  if (w.base == nullptr || off + 4 > w.size) return nullptr;
  return reinterpret_cast<volatile u32 *>(w.base + off);
}

u64 cpu_sram_base() {
  const u64 *res = static_cast<const u64 *>(g_dc_cpu_resource);
  return res != nullptr ? res[1] : 0;
}

volatile u32 *marker_word() { return sram_word(u64(dc_cpu_get_cbb_sram_offset()) + kSramMarkerWord * 4); }

void note_word() {
  if (volatile u32 *w = sram_word(kSramNoteWord * 4)) *w = kSramNote;
}

volatile u32 *mem_flag() {
  const State &s = st();
  if (s.cfg.sram_base == 0) return nullptr;
  return reinterpret_cast<volatile u32 *>(static_cast<uintptr_t>(s.cfg.sram_base + kSramFlagOff));
}

u8 *mem_copy() {
  const State &s = st();
  if (s.cfg.sram_base == 0) return nullptr;
  return reinterpret_cast<u8 *>(static_cast<uintptr_t>(s.cfg.sram_base + kSramCopyOff));
}

bool seg_flash_holds(u64 off, u32 len) {
  u32 size = 0;
  return dc_flash_get_size(st().seg.flash, &size) == 0 && off + len <= size;
}

u32 itf_read(u32 which, u32 *v) {
  const u64 off = u64(st().cfg.itf_offset) + which;
  if (!seg_flash_holds(off, 4)) return AGING_ERR_PARAM;
  u8 b[4];
  u32 r = dc_flash_read(st().seg.flash, static_cast<u32>(off), 4, b);
  if (r == 0) *v = get32(b);
  return r;
}

}  // namespace

u32 itf_write(u32 which, u32 v) {
  const u64 off = u64(st().cfg.itf_offset) + which;
  if (!seg_flash_holds(off, 4)) return AGING_ERR_PARAM;
  u8 b[4];
  set32(b, v);
  return dc_flash_write(st().seg.flash, static_cast<u32>(off), 4, b);
}

void test_running(bool on) {
  if (volatile u32 *m = marker_word()) *m = on ? kSramMarker : 0;
  itf_write(AGING_ITF_RUNNING, on ? AGING_FLAG_SET : kFlagClear);
}

bool mem_flag_set() {
  volatile u32 *f = mem_flag();
  return f != nullptr && *f == AGING_SEG_MAGIC;
}

const u8 *sram_copy(u32 *size) {
  *size = st().mem_seg_size;
  return mem_copy();
}

// ---- Segment image ---------------------------------------------------------

namespace {

// The current segment image: the main copy, or the backup when the main
// copy is bad and the backup good (an area never written is taken as it is).
u32 load_seg(u8 *img) {
  State &s = st();
  u32 r = area_read(s.seg, 0, img, AGING_SEG_SIZE);
  if (r == 0 && seg_valid(img)) return 0;
  if (s.seg_bak.on) {
    Buf b(AGING_SEG_SIZE);
    if (b.p != nullptr && area_read(s.seg_bak, 0, b.p, AGING_SEG_SIZE) == 0 && seg_valid(b.p)) {
      memcpy(img, b.p, AGING_SEG_SIZE);
      return 0;
    }
  }
  return r;
}

// Applies fn to the segment image and writes it to both copies.
template <class F>
u32 update_seg(F &&fn) {
  State &s = st();
  Buf img(AGING_SEG_SIZE);
  if (img.p == nullptr) {
    dc_log_msg(kLogFail, "Malloc failed!\r\n");
    return AGING_ERR_NO_MEM;
  }
  u32 r = load_seg(img.p);
  if (r != 0) {
    dc_log_msg(kLogFail, "read area from flash fail!\r\n");
    return r;
  }
  fn(img.p);
  r = write_pair(kSegCopy, s.seg, s.seg_bak, img.p, &s.seg_seq);
  if (r != 0) dc_log_msg(kLogFail, "write crc to flash fail!\r\n");
  return r;
}

void init_record(u8 *rec, u16 id) {
  memset(rec, 0xFF, AGING_SEG_REC_SIZE);
  set16(rec, id);
  set16(rec + 6, 0);
  set16(rec + 8, 0);
  set16(rec + 10, 0);
  if (id == AGING_ITEM_NOR) {
    set16(rec + 10, 0);
    set16(rec + 12, 0);
    set32(rec + 48, 0);
  }
}

// The record of id in the image (created in the first free slot), or NULL
// when the area is full.
u8 *record_in(u8 *img, u16 id) {
  for (u32 i = 1; i <= AGING_SEG_REC_MAX; i++) {
    u8 *rec = img + AGING_SEG_REC_SIZE * i;
    if (get16(rec) == id) return rec;
    if (get16(rec) == 0xFFFF) {
      init_record(rec, id);
      return rec;
    }
  }
  return nullptr;
}

void merge_times(u8 *rec, u16 times) {
  u16 stored = get16(rec + 4);
  if (stored == 0xFFFF || times > stored) set16(rec + 4, times);
}

// What a configuration TLV sets.
enum class Kind { Mask, Times, Nor, MemFreq };
struct TypeRow {
  u16 type;
  u16 item;
  Kind kind;
  u16 bit;
  u8 times_word;  // index of the u16 holding the times
  u8 also_word;   // a second word giving times (0: none)
};
const TypeRow kTypes[] = {
    {1, 1, Kind::Mask, 0x01, 1, 0},  {2, 1, Kind::Mask, 0x02, 1, 2},  {3, 1, Kind::Mask, 0x04, 1, 2},
    {4, 1, Kind::Mask, 0x20, 1, 0},  {18, 1, Kind::Mask, 0x10, 1, 0}, {19, 1, Kind::Mask, 0x40, 1, 0},
    {9, 2, Kind::Mask, 0x01, 2, 0},  {10, 2, Kind::Mask, 0x02, 2, 0}, {11, 2, Kind::Mask, 0x04, 2, 0},
    // Each sub-test of item 2 has its own bit (the early boot stages run
    // the sub-tests the mask names).
    {13, 2, Kind::Mask, 0x08, 2, 0}, {12, 3, Kind::Nor, 0, 1, 0},      {14, 4, Kind::Times, 0, 1, 0},
    {6, 5, Kind::Times, 0, 1, 0},    {7, 6, Kind::Times, 0, 1, 0},    {8, 7, Kind::Times, 0, 1, 0},
    {16, 8, Kind::MemFreq, 0, 0, 0}, {17, 8, Kind::MemFreq, 0, 0, 0}, {20, 8, Kind::MemFreq, 0, 0, 0},
};

void apply_tlv(u8 *img, u16 type, const u8 *v, u16 len) {
  const TypeRow *row = nullptr;
  for (const TypeRow &t : kTypes)
    if (t.type == type) row = &t;
  if (row == nullptr) {
    dc_log_msg(kLogNote, "aging config type %u unknown\n", type);
    return;
  }
  const u32 need = row->kind == Kind::Nor ? 8 : row->kind == Kind::MemFreq ? 12 : 2u * row->times_word + 2;
  if (len < need) {
    dc_log_msg(kLogFail, "aging config type %u length %u too short\n", type, len);
    return;
  }
  u8 *rec = record_in(img, row->item);
  if (rec == nullptr) {
    dc_log_msg(kLogFail, "aging seg area full\n");
    return;
  }
  switch (row->kind) {
    case Kind::Mask:
      set16(rec + 10, static_cast<u16>(get16(rec + 10) | row->bit));
      merge_times(rec, get16(v + 2 * row->times_word));
      if (row->also_word && len >= 2u * row->also_word + 2) merge_times(rec, get16(v + 2 * row->also_word));
      break;
    case Kind::Times:
      merge_times(rec, get16(v + 2 * row->times_word));
      break;
    case Kind::Nor:
      merge_times(rec, get16(v + 2));
      set32(rec + 48, get32(rec + 48) | get32(v + 4));
      break;
    case Kind::MemFreq: {
      u64 addr;
      memcpy(&addr, v + 4, 8);
      u8 *slot = nullptr;
      for (int e = 0; e < 3 && slot == nullptr; e++) {
        u8 *ent = rec + 12 + 16 * e;
        u32 m = get32(ent);
        u64 a;
        memcpy(&a, ent + 8, 8);
        if ((m != kRecMemFreqMarkerA && m != kRecMemFreqMarkerB) || a == addr) slot = ent;
      }
      if (slot == nullptr) {
        dc_log_msg(kLogFail, "aging frequency entries full\n");
        return;
      }
      set32(slot, kRecMemFreqMarkerB);
      memcpy(slot + 4, v, 4);
      memcpy(slot + 8, &addr, 8);
      break;
    }
  }
}

void settle_segments() {
  State &s = st();
  bool any = false;
  settle_pair(kSegCopy, s.seg, s.seg_bak, nullptr, &s.seg_seq,
              "Seg main area and bak area is err all, it must be destroyed or not initted\n", &any);
}

bool rst_valid(const u8 *img) {
  if (get32(img) != AGING_RST_MAGIC || get32(img + 4) != dc_crc32(0, img + 8, AGING_DETAIL_LEN)) return false;
  return get32(img + 50052) == AGING_TU_MAGIC && get32(img + 82832) == dc_crc32(0, img + 888, AGING_TU_LEN);
}
void rst_seal(u8 *img) {
  // The owner sets the magic words and checks of the parts it changed.
  (void)img;
}

}  // namespace

const Copy kRstCopy = {AGING_RST_SIZE, 0, rst_valid, rst_seal};

// ---- Configuration -------------------------------------------------------

}  // namespace bsp::aging

using namespace bsp::aging;

namespace {

u32 need_config() { return st().configured ? 0 : AGING_ERR_NOT_CONFIG; }

}  // namespace

BSP_API u32 aging_config(const aging_cfg *cfg) {
  if (cfg == nullptr) return AGING_ERR_PARAM;
  State &s = st();
  s.cfg = *cfg;
  s.seg = {cfg->seg_flash, cfg->seg_offset, true};
  s.seg_bak = {cfg->seg_bak_flash, cfg->seg_bak_offset, cfg->seg_bak_offset != 0};
  s.rst = {cfg->rst_flash, cfg->rst_offset, cfg->rst_size != 0};
  s.rst_bak = {cfg->rst_bak_flash, cfg->rst_bak_offset, cfg->rst_size != 0 && cfg->rst_bak_offset != 0};
  s.res = {cfg->rst_flash, cfg->rst_offset + AGING_RESULT_LIST_OFFSET, cfg->rst_size != 0};
  s.res_bak = {cfg->rst_bak_flash, cfg->rst_bak_offset + AGING_RESULT_LIST_OFFSET, s.rst_bak.on};
  s.seg_seq = 0;
  s.res_seq = 0;
  s.configured = true;
  dc_log_msg(kLogInfo, "Aging config flash<%d> offset<0x%x> size<0x%x>\n", static_cast<int>(cfg->seg_flash),
             cfg->seg_offset, AGING_SEG_SIZE);
  dc_log_msg(kLogInfo, "Aging config bak seg flash<%d> offset<0x%x> size<0x%x>\n",
             static_cast<int>(cfg->seg_bak_flash), static_cast<u32>(cfg->seg_bak_offset), AGING_SEG_SIZE);

  u32 running = 0;
  if (itf_read(AGING_ITF_RUNNING, &running) == 0 && running == AGING_FLAG_SET) {
    volatile u32 *m = marker_word();
    if (m == nullptr || *m != 0x5A5AA5A5u) {
      dc_log_msg(kLogFail, "When doing aging flash test, power down!\n");
      itf_write(AGING_ITF_POWER_DOWN, AGING_FLAG_SET);
    }
  }
  if (cfg->recover_seg != 0) settle_segments();
  if (cfg->rst_check != 0 && s.rst.on) {
    bool any = false;
    u32 seq = 0;
    settle_pair(kRstCopy, s.rst, s.rst_bak, nullptr, &seq,
                "Rst main area and bak area is err all, it must be destroyed or not initted\n", &any);
  }
  settle_results_areas();
  return 0;
}

BSP_API u32 get_aging_private_data(void *out) {
  if (out == nullptr) return AGING_ERR_PARAM;
  const State &s = st();
  u8 img[AGING_PRIVATE_DATA_SIZE] = {};
  static_assert(4 + sizeof(aging_cfg) + 32 == AGING_PRIVATE_DATA_SIZE, "private state image");
  set32(img, s.configured ? 1 : 0);
  memcpy(img + 4, &s.cfg, sizeof s.cfg);
  u8 *d = img + 4 + sizeof s.cfg;
  set32(d, AGING_SEG_SIZE);
  set32(d + 4, s.mem_seg_size);
  set32(d + 8, s.blink_ms.load());
  const u64 flag = s.cfg.sram_base ? s.cfg.sram_base + kSramFlagOff : 0;
  const u64 copy = s.cfg.sram_base ? s.cfg.sram_base + kSramCopyOff : 0;
  memcpy(d + 12, &flag, 8);
  memcpy(d + 20, &copy, 8);
  set32(d + 28, s.seg_seq);
  memcpy(out, img, sizeof img);
  return 0;
}

BSP_API u32 aging_seg_area_read(u32 offset, void *buf, u32 len) {
  if (u32 r = need_config()) return r;
  if (buf == nullptr || len == 0 || u64(offset) + len > AGING_SEG_SIZE) return AGING_ERR_PARAM;
  u32 r = area_read(st().seg, offset, buf, len);
  if (r != 0) dc_log_msg(kLogFail, "fail rc<0x%x>\n", r);
  return r;
}

BSP_API u32 aging_seg_area_write(u32 offset, const void *buf, u32 len) {
  if (u32 r = need_config()) return r;
  if (buf == nullptr || len == 0 || u64(offset) + len > AGING_SEG_SIZE) return AGING_ERR_PARAM;
  dc_log_msg(kLogInfo, "to_offset<0x%x> from_buff= , length=<0x%x>\n", offset, len);
  u32 r = update_seg([&](u8 *img) { memcpy(img + offset, buf, len); });
  dc_log_msg(kLogInfo, r == 0 ? "success\n" : "fail\n");
  return r;
}

BSP_API u32 aging_seg_area_erase(u32 offset, u32 len) {
  if (u32 r = need_config()) return r;
  if (len == 0 || u64(offset) + len > AGING_SEG_SIZE) return AGING_ERR_PARAM;
  dc_log_msg(kLogInfo, "dwOffset=<0x%x> dwLength=<0x%x>\n", offset, len);
  return update_seg([&](u8 *img) { memset(img + offset, 0xFF, len); });
}

BSP_API u32 aging_seg_read(u32 index, aging_seg_rec *rec) {
  if (rec == nullptr) {
    dc_log_msg(kLogFail, "param is NULL\n");
    return AGING_ERR_PARAM;
  }
  // Record 0 is the header.
  if (index == 0 || index > AGING_SEG_REC_MAX) return AGING_ERR_PARAM;
  return aging_seg_area_read(index * AGING_SEG_REC_SIZE, rec, AGING_SEG_REC_SIZE);
}

BSP_API u32 aging_seg_write(u32 index, const aging_seg_rec *rec) {
  if (rec == nullptr) {
    dc_log_msg(kLogFail, "param is NULL\n");
    return AGING_ERR_PARAM;
  }
  if (index == 0 || index > AGING_SEG_REC_MAX) return AGING_ERR_PARAM;
  return aging_seg_area_write(index * AGING_SEG_REC_SIZE, rec, AGING_SEG_REC_SIZE);
}

namespace {
void put_header(u8 *img) {
  memset(img, 0xFF, AGING_SEG_REC_SIZE);
  set32(img, AGING_SEG_MAGIC);
}
}  // namespace

BSP_API u32 aging_seg_write_header(void) {
  if (u32 r = need_config()) return r;
  return update_seg(put_header);
}

BSP_API u32 aging_seg_find(aging_seg_rec *rec, u32 id, u32 *index) {
  if (u32 r = need_config()) return r;
  if (rec == nullptr || index == nullptr) return AGING_ERR_PARAM;
  Buf img(AGING_SEG_SIZE);
  if (img.p == nullptr) return AGING_ERR_NO_MEM;
  if (u32 r = aging_seg_area_read(0, img.p, AGING_SEG_SIZE)) return r;
  for (u32 i = 1; i <= AGING_SEG_REC_MAX; i++) {
    const u8 *p = img.p + AGING_SEG_REC_SIZE * i;
    const u16 got = get16(p);
    if (got == 0xFFFF) {
      *index = i;
      return AGING_ERR_NOT_FOUND;
    }
    if (got == id) {
      memcpy(rec, p, AGING_SEG_REC_SIZE);
      *index = i;
      return 0;
    }
  }
  *index = AGING_SEG_REC_MAX + 1;
  return AGING_ERR_NOT_FOUND;
}

BSP_API u32 aging_seg_config(const aging_tlv_handle *tlv_handle) {
  if (u32 r = need_config()) return r;
  if (tlv_handle == nullptr || (tlv_handle->buf == nullptr && tlv_handle->total != 0)) return AGING_ERR_PARAM;
  // All records and the header go to flash in one image: a cut leaves the
  // old configuration or the new one.
  u32 r = update_seg([&](u8 *img) {
    const u8 *p = tlv_handle->buf;
    i64 left = tlv_handle->total;
    for (i64 len; (len = record_fits(p, left)) >= 0;) {
      apply_tlv(img, get16(p + 2), p + kTlvHdr, static_cast<u16>(len));
      p += len + kTlvHdr;
      left -= len + kTlvHdr;
    }
    u8 hdr[AGING_SEG_REC_SIZE];
    put_header(hdr);
    memcpy(img, hdr, sizeof hdr);
  });
  if (r != 0) return r;
  return aging_set_mem_flag();
}

BSP_API u32 aging_flash_flag_is_valid(void) {
  u8 hdr[8];
  if (!st().configured || aging_seg_area_read(0, hdr, sizeof hdr) != 0) return 0;
  return get32(hdr) == AGING_SEG_MAGIC ? 1 : 0;
}

BSP_API u32 aging_config_mem_seg_area_size(u32 size) {
  if (!st().configured) {
    dc_log_msg(kLogFail, "Need config seg module firstly!\r\n");
    return AGING_ERR_NOT_CONFIG;
  }
  if (size > kSramCopyMax) return AGING_ERR_PARAM;
  st().mem_seg_size = size;
  return 0;
}

BSP_API u32 set_itf_flash_offset(u64 offset) {
  if (u32 r = need_config()) return r;
  State &s = st();
  s.cfg.rst_offset = offset;
  s.rst.offset = offset;
  s.res.offset = offset + AGING_RESULT_LIST_OFFSET;
  return 0;
}

BSP_API u32 aging_is_power_down(void) {
  u32 v = 0;
  if (!st().configured || itf_read(AGING_ITF_POWER_DOWN, &v) != 0) return 0;
  return v == AGING_FLAG_SET ? 1 : 0;
}

BSP_API u32 aging_power_down_flag_clear(void) {
  if (u32 r = need_config()) return r;
  return itf_write(AGING_ITF_POWER_DOWN, kFlagClear);
}

BSP_API u32 aging_set_mem_flag(void) {
  if (u32 r = need_config()) return r;
  volatile u32 *flag = mem_flag();
  u8 *copy = mem_copy();
  if (flag == nullptr || copy == nullptr) return AGING_ERR_PARAM;
  Buf img(AGING_SEG_SIZE);
  if (img.p == nullptr) return AGING_ERR_NO_MEM;
  if (u32 r = aging_seg_area_read(0, img.p, AGING_SEG_SIZE)) return r;
  const u32 cap = st().mem_seg_size / AGING_SEG_REC_SIZE;
  u32 n = 0;
  memset(copy, 0xFF, st().mem_seg_size);
  for (u32 i = 1; i <= AGING_SEG_REC_MAX; i++) {
    const u8 *rec = img.p + AGING_SEG_REC_SIZE * i;
    const u16 id = get16(rec);
    if (id == 0xFFFF) break;
    if (id == AGING_ITEM_MEM_FREQ) {
      aging_seg_rec r;
      memcpy(&r, rec, sizeof r);
      aging_set_mem_frequency(&r, 1);
    }
    if ((id == 1 || id == 2 || id == 5 || id == 6 || id == 7 || id == 9) && n < cap)
      memcpy(copy + AGING_SEG_REC_SIZE * n++, rec, AGING_SEG_REC_SIZE);
  }
  *flag = AGING_SEG_MAGIC;
  note_word();
  return 0;
}

BSP_API u32 aging_clear_mem_flag(void) {
  if (u32 r = need_config()) return r;
  volatile u32 *flag = mem_flag();
  if (flag == nullptr) return AGING_ERR_PARAM;
  *flag = 0;
  note_word();
  return 0;
}

BSP_API u32 aging_set_mem_frequency(const aging_seg_rec *rec, u32 on) {
  if (rec == nullptr) {
    dc_log_msg(kLogFail, "seg is null pointer!\r\n");
    return AGING_ERR_PARAM;
  }
  const u8 *p = reinterpret_cast<const u8 *>(rec);
  const u64 base = cpu_sram_base();
  for (int e = 0; e < 3; e++) {
    const u8 *ent = p + 12 + 16 * e;
    const u32 m = get32(ent);
    if (m != kRecMemFreqMarkerA && m != kRecMemFreqMarkerB) continue;
    u64 addr;
    memcpy(&addr, ent + 8, 8);
    // Both words of the entry lie inside the CPU's SRAM window.
    if (addr < base || addr - base > kCpuSramSpan - 8) continue;
    volatile u32 *w0 = sram_word(addr - base), *w1 = sram_word(addr - base + 4);
    if (w0 == nullptr || w1 == nullptr) continue;
    *w0 = on ? AGING_FLAG_SET : 0;
    *w1 = on ? get32(ent + 4) : 0;
  }
  return 0;
}

BSP_API u32 aging_get_sram_base(u64 *addr) {
  if (addr == nullptr) {
    dc_log_msg(kLogFail, "parm error\n");
    return AGING_ERR_PARAM;
  }
  *addr = cpu_sram_base() + dc_cpu_get_cbb_sram_offset();
  return 0;
}

BSP_API u32 aging_set_led_blink_time(u32 ms) {
  if (ms == 0) return AGING_ERR_PARAM;
  st().blink_ms.store(ms);
  return 0;
}
