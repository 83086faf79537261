// Internal state and helpers of the aging framework.
#ifndef BSP_HWTEST_AGING_INTERNAL_H
#define BSP_HWTEST_AGING_INTERNAL_H

#include <atomic>

#include "bsp/aging.h"

namespace bsp::aging {

constexpr i64 kTlvHdr = 4;
constexpr u32 kMemTag = 0x2730000u;
// Log codes (module of the test family, level in the low bits).
constexpr u32 kLogFail = 0x2730001u;
constexpr u32 kLogNote = 0x2730003u;
constexpr u32 kLogInfo = 0x2730004u;

u16 get16(const u8 *p);
u32 get32(const u8 *p);
void set16(u8 *p, u16 v);
void set32(u8 *p, u32 v);
// The value length of the TLV at p when remain bytes hold it whole, else -1.
i64 record_fits(const u8 *p, i64 remain);
// The first record of type within total bytes, or NULL.
const u8 *find_record(const u8 *buf, i64 total, u16 type);

// A flash area: flash index and byte offset (unused when !on).
struct Area {
  u32 flash = 0;
  u64 offset = 0;
  bool on = false;
};

struct State {
  bool configured = false;
  aging_cfg cfg{};
  Area seg, seg_bak, rst, rst_bak, res, res_bak;
  u32 mem_seg_size = 256;
  std::atomic<u32> blink_ms{500};
  std::atomic<bool> led_run{false};
  u32 seg_seq = 0;  // generation of the newest segment image written or found
  u32 res_seq = 0;  // likewise for the result list
};
State &st();

// Reads or writes len bytes at off within an area.
u32 area_read(const Area &a, u32 off, void *buf, u32 len);
u32 area_write(const Area &a, u32 off, const void *buf, u32 len);

// A copy kept by main and backup: `size` bytes, a generation at gen_off
// (u32 and its complement) and a check computed by the owner.
struct Copy {
  u32 size;
  u32 gen_off;
  bool (*valid)(const u8 *img);
  void (*seal)(u8 *img);  // sets magic and check
};
// Generation of an image (0 when its two words disagree).
u32 generation(const Copy &c, const u8 *img);
// Writes img as the next generation to main, then to backup.
u32 write_pair(const Copy &c, const Area &main, const Area &bak, u8 *img, u32 *seq);
// Settles main and backup: a bad copy is replaced by the good one, and of
// two good ones that differ the older by the newer. Reads the chosen image
// into img (when non-NULL); returns 0 when a good copy exists.
u32 settle_pair(const Copy &c, const Area &main, const Area &bak, u8 *img, u32 *seq, const char *both_bad,
                bool *any_valid);

extern const Copy kSegCopy;
extern const Copy kResCopy;
extern const Copy kRstCopy;

// Loads the result list again and settles its two copies (configuration).
void settle_results_areas();
// The running marks of a flash or NAND test (SRAM marker, flag word).
void test_running(bool on);
u32 itf_write(u32 which, u32 v);
bool mem_flag_set();
// The SRAM copy of the memory items and its size.
const u8 *sram_copy(u32 *size);

}  // namespace bsp::aging

#endif
