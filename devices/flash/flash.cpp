// Flash devices: the flash class table of the device registry and the flash
// API on top of it (verified programming, blank-checked erasing,
// read-modify-write of partly covered blocks, compare, queries and the
// progressive bit-error test).
#include "bsp/flash.h"

#include <stdio.h>
#include <string.h>

#include "bsp/inspect.h"
#include "bsp/log.h"
#include "bsp/mml.h"
#include "bsp/os.h"
#include "devices/flash/flash_internal.h"
#include "devices/registry/registry.h"
#include "runtime/os/os_internal.h"
#include "runtime/securec/securec.h"

// Serves flash devices by index through driver operation tables held in a registry. A call
// acquires a reference to its slot, takes the slot's semaphore when it works on flash contents,
// and then runs the driver's operations; size and type queries skip the semaphore. Range writes
// and erases go block by block and retake the semaphore for each block, so other callers can run
// in between and a failure leaves earlier blocks already changed. Partly covered blocks are read
// into memory, patched and programmed back. The verify and flash_ helpers take a bare driver
// pointer and lock nothing, so locking is up to their callers.
BSP_API dc_flash_interf *g_flash_interf[4];
// Handed to the registry together with the array above; the code below reaches drivers and
// semaphores through a Ref and does not index either array itself.
BSP_API void *g_flash_sem[4];

namespace bsp::flash {

namespace {

constexpr u32 kLog = 0x2000001u;  // log code of the flash layer's messages
constexpr u32 kModuleAlloc = DC_MID_FLASH << 20;

struct FlashClass {
  using Obj = dc_flash_interf;
  static constexpr dev::ClassInfo kInfo = {DC_MID_FLASH, DC_FLASH_NUM, false,
                                           dev::SlotLock::AfterInit, DC_FLASH_SEM_SHARE_ID};
  // Lists the operations that are called below without a null test. erase_sector, get_sector_size
  // and get_flash_type are left out because their callers test them and answer DC_FLASH_ERR_NO_OP.
  // A new unguarded call needs its operation added here.
  static bool complete(const Obj &o) {
    return o.read && o.write && o.get_block_num && o.get_block_size && o.erase_block &&
           o.get_page_size && o.check_addr;
  }
};
using Registry = dev::Registry<FlashClass>;
using Ref = Registry::Ref;

// The function-local static is built on the first call, so a caller that runs during static
// initialization of another source file still gets a constructed registry.
Registry &reg() {
  static Registry r(g_flash_interf, g_flash_sem);
  return r;
}

// Buffers of the verification and blank checks: reads of up to kCheckChunk
// bytes, from one heap buffer per check (a fixed 512-byte local buffer when
// that cannot be had), so a block is read back in one request.
constexpr u32 kCheckChunk = 1024u * 1024u;
constexpr u32 kSmallChunk = 512u;

class CheckBuffer {
 public:
  explicit CheckBuffer(u32 len) {
    u32 want = len < kCheckChunk ? len : kCheckChunk;
    if (want > kSmallChunk) heap_ = static_cast<u8 *>(dc_malloc(want, kModuleAlloc));
    // size_ is the capacity, not the length to check: a 100-byte check still gets 512 here. The
    // loops that use the buffer therefore take the smaller of size() and the bytes left.
    size_ = heap_ ? want : kSmallChunk;
  }
  ~CheckBuffer() {
    if (heap_) dc_free(heap_);
  }
  // The destructor frees heap_, so a copy would free the same memory twice.
  CheckBuffer(const CheckBuffer &) = delete;
  CheckBuffer &operator=(const CheckBuffer &) = delete;
  u8 *data() { return heap_ ? heap_ : small_; }
  u32 size() const { return size_; }

 private:
  u8 *heap_ = nullptr;
  u32 size_ = 0;
  u8 small_[kSmallChunk];
};

// A block buffer of a partial write or erase.
class BlockBuffer {
 public:
  // A constructor cannot return the allocation failure, so users must test get() for null before
  // the first block is touched. There is no small fallback as in CheckBuffer, because a partial
  // update needs the whole block image in memory at once.
  explicit BlockBuffer(u32 n) : p_(static_cast<u8 *>(dc_malloc(n, kModuleAlloc))) {}
  ~BlockBuffer() {
    if (p_) dc_free(p_);
  }
  BlockBuffer(const BlockBuffer &) = delete;
  BlockBuffer &operator=(const BlockBuffer &) = delete;
  u8 *get() const { return p_; }

 private:
  u8 *p_;
};

}  // namespace

// Returns memcmp's result for the first differing chunk, or 0 when all bytes match. A failed read
// also returns nonzero, so callers must look at *read_code before they treat the result as a
// difference. buf is not tested for null here; flash_verify does that.
int verify(dc_flash_interf *obj, u32 addr, u32 len, const void *buf, u32 *read_code) {
  *read_code = 0;
  if (len == 0) return 0;
  CheckBuffer chunk(len);
  const u8 *want = static_cast<const u8 *>(buf);
  u32 done = 0;
  while (done < len) {
    // With a heap buffer, a length of 0x180000 is read as 0x100000 and then 0x80000 bytes; with
    // the 512-byte fallback the same range takes 3072 reads.
    u32 n = len - done < chunk.size() ? len - done : chunk.size();
    // A failed read leaves the buffer stale: report the read, not a
    // comparison of old bytes.
    u32 r = obj->read(obj, addr + done, n, chunk.data());
    if (r != 0) {
      *read_code = r;
      return 1;
    }
    int c = memcmp(chunk.data(), want + done, n);
    if (c != 0) return c;
    done += n;
  }
  return 0;
}

// The return value only tells whether the comparison could be made; whether the bytes match is in
// *cmp. A caller that tests the return value alone would take differing data for a match.
u32 flash_verify(dc_flash_interf *obj, u32 addr, u32 len, const void *buf, int *cmp) {
  *cmp = 0;
  if (obj == nullptr || buf == nullptr) {
    dc_log_msg(kLog, "mem_addr is NULL\n");
    return DC_FLASH_ERR_PARAM;
  }
  u32 read_code = 0;
  *cmp = verify(obj, addr, len, buf, &read_code);
  return read_code;
}

// *blank has a meaning only when the return value is 0, since it is still true after a failed
// read. The check stops at the first chunk holding a byte other than 0xFF, and an empty range
// counts as blank.
u32 flash_blank_check(dc_flash_interf *obj, u32 addr, u32 len, bool *blank) {
  *blank = true;
  if (len == 0) return 0;
  CheckBuffer chunk(len);
  u32 done = 0;
  while (done < len) {
    u32 n = len - done < chunk.size() ? len - done : chunk.size();
    u32 r = obj->read(obj, addr + done, n, chunk.data());
    if (r != 0) return r;
    if (!dc_mem_area_is(chunk.data(), n, 0xFF)) {
      *blank = false;
      return 0;
    }
    done += n;
  }
  return 0;
}

namespace {
// Programs and verifies, reading back into scratch (len bytes).
u32 write_verify_into(dc_flash_interf *obj, u32 addr, u32 len, const u8 *buf, u8 *scratch) {
  u32 r = obj->write(obj, addr, len, buf);
  if (r != 0) return r;
  r = obj->read(obj, addr, len, scratch);
  if (r != 0) return r;
  return memcmp(scratch, buf, len) != 0 ? DC_FLASH_ERR_VERIFY : 0;
}
}  // namespace

// Keeps three failures apart: the driver's write code, the driver's read code from the read-back,
// and DC_FLASH_ERR_VERIFY when both operations succeeded but the bytes differ.
u32 flash_write_verify(dc_flash_interf *obj, u32 addr, u32 len, const void *buf) {
  u32 r = obj->write(obj, addr, len, buf);
  if (r != 0) return r;
  int cmp = 0;
  r = flash_verify(obj, addr, len, buf, &cmp);
  if (r != 0) return r;
  return cmp != 0 ? DC_FLASH_ERR_VERIFY : 0;
}

u32 flash_erase_verify(dc_flash_interf *obj, u32 block) {
  u32 bs = 0;
  u32 r = obj->get_block_size(obj, &bs);
  if (r != 0) return r;
  r = obj->erase_block(obj, block);
  if (r != 0) return r;
  // The product needs 64 bits: block 0x10000 of 0x10000 bytes starts at 0x100000000, which would
  // wrap to address 0 in 32 bits. Block 0xFFFF ends exactly at that limit and still passes the
  // test below.
  u64 start = static_cast<u64>(block) * bs;
  if (start + bs > 0x100000000ull) return DC_FLASH_ERR_PARAM;
  bool blank = true;
  r = flash_blank_check(obj, static_cast<u32>(start), bs, &blank);
  if (r != 0) return r;
  return blank ? 0 : DC_FLASH_ERR_VERIFY;
}

namespace {

// The window of a partly covered block: new bytes [cs, cs + cl) and, for a
// write, the program region [rs, rs + rl) widened to whole pages.
struct Window {
  // cs and rs are offsets from the start of the block, not flash addresses. cl counts the caller's
  // bytes, while rl also counts the page padding around them.
  u32 cs, cl, rs, rl;
};

// Example with bs 0x1000 and ps 0x100: a 0xF80 and n 0x100 cover two blocks. The first gets cs
// 0xF80, cl 0x80, rs 0xF00, rl 0x100; the last gets cs 0, cl 0x80, rs 0, rl 0x100. Within a single
// block, a 0x1234 and n 0x100 give cs 0x234, cl 0x100, rs 0x200, rl 0x200.
Window window(u32 b, u32 first, u32 last, u64 a, u64 n, u32 bs, u32 ps) {
  u32 head = static_cast<u32>(a % bs);
  u32 tail = static_cast<u32>((a + n) % bs);
  u32 hp = static_cast<u32>(a % ps);
  u32 rem = static_cast<u32>((a + n) % ps);
  u32 pad = rem != 0 ? ps - rem : 0;
  Window w{};
  if (b == first && b == last) {
    w = {head, static_cast<u32>(n), head - hp, static_cast<u32>(n) + hp + pad};
  } else if (b == first) {
    w = {head, bs - head, head - hp, hp + bs - head};
  } else {
    // A tail of 0 means the range ends on the block boundary, so the last block is fully covered,
    // not empty.
    w = {0, tail != 0 ? tail : bs, 0, tail != 0 ? tail + pad : bs};
  }
  // A page size that does not divide the block size cannot widen past it.
  if (w.rs > bs) w.rs = bs;
  // With bs 0x1000 and ps 0x300, writing 0xF80 bytes from address 0 pads rl to 0x1200; it is cut
  // to 0x1000 so that the block buffer is not overrun.
  if (w.rl > bs - w.rs) w.rl = bs - w.rs;
  return w;
}

// Range of whole blocks of [a, a + n) (n > 0, checked by check_addr).
struct Span {
  u32 first, last, head, tail;
};
// The 64-bit sum matters for a range that ends at the top of the address space: 0xFFFFF000 +
// 0x1000 would be 0 in 32 bits. The -1 keeps an aligned end out of the next block: with bs 0x1000,
// a 0x1000 and n 0x1000 give first and last both 1.
Span span(u64 a, u64 n, u32 bs) {
  return {static_cast<u32>(a / bs), static_cast<u32>((a + n - 1) / bs), static_cast<u32>(a % bs),
          static_cast<u32>((a + n) % bs)};
}

u32 block_addr(u32 b, u32 bs) { return static_cast<u32>(static_cast<u64>(b) * bs); }

// Reads the block around [keep, keep + len) into buf (the bytes before and
// after it); buf[keep, keep + len) is already there.
u32 read_rest(dc_flash_interf *obj, u32 base, u32 bs, u32 keep, u32 len, u8 *buf) {
  if (keep > 0) {
    if (u32 r = obj->read(obj, base, keep, buf)) return r;
  }
  u32 end = keep + len;
  if (end < bs) {
    if (u32 r = obj->read(obj, base + end, bs - end, buf + end)) return r;
  }
  return 0;
}

// Erases block b and programs the block image img into it, then reads the
// block back once and compares it with the image. That one read-back checks
// the erase as well as the program: a bit the erase left at 0 where the
// image has a 1 reads back as a difference (0x2000060, the code of a failed
// blank check), and pages of the image that are all 0xFF, which programming
// leaves as the erase made them, are not sent.
u32 rewrite_block(dc_flash_interf *obj, u32 b, u32 bs, u32 ps, const u8 *img) {
  u32 r = obj->erase_block(obj, b);
  if (r != 0) return r;
  u32 base = block_addr(b, bs);
  u32 lo = 0;
  while (lo < bs && dc_mem_area_is(img + lo, bs - lo < ps ? bs - lo : ps, 0xFF)) lo += ps;
  if (lo < bs) {
    u32 hi = bs;
    while (hi > lo) {
      u32 pg = (hi - 1) / ps * ps;
      if (!dc_mem_area_is(img + pg, hi - pg, 0xFF)) break;
      hi = pg;
    }
    r = obj->write(obj, base + lo, hi - lo, img + lo);
    if (r != 0) return r;
  }
  int cmp = 0;
  r = flash_verify(obj, base, bs, img, &cmp);
  if (r != 0) return r;
  return cmp != 0 ? DC_FLASH_ERR_VERIFY : 0;
}

// A partly covered block. Only the program region is read to decide whether
// it is still blank; the rest of the block is read only when the block must
// be erased and written back.
u32 write_partial_block(dc_flash_interf *obj, u32 b, const Window &w, u32 bs, u32 ps, u8 *buf, const u8 *src) {
  u32 base = block_addr(b, bs);
  u32 r = obj->read(obj, base + w.rs, w.rl, buf + w.rs);
  if (r != 0) return r;
  bool blank = dc_mem_area_is(buf + w.rs, w.rl, 0xFF) != 0;
  if (!blank) {
    r = read_rest(obj, base, bs, w.rs, w.rl, buf);
    if (r != 0) return r;
  }
  // Pages that hold only new bytes are programmed from the caller's buffer;
  // the blank-check bytes make room for the read-back.
  if (blank && w.rs == w.cs && w.rl == w.cl) return write_verify_into(obj, base + w.rs, w.rl, src, buf + w.rs);
  // The new block image is complete before anything is erased, so a failure
  // here leaves the flash as it was.
  int c = memcpy_s(buf + w.cs, bs - w.cs, src, w.cl);
  if (c != EOK) {
    dc_log_msg(1, "memcpy_s  failed 0x%x\r\n", static_cast<unsigned>(c));
    return DC_FLASH_ERR_NO_MEM;
  }
  if (!blank) return rewrite_block(obj, b, bs, ps, buf);
  return flash_write_verify(obj, base + w.rs, w.rl, buf + w.rs);
}

u32 erase_partial_block(dc_flash_interf *obj, u32 b, const Window &w, u32 bs, u32 ps, u8 *buf) {
  u32 base = block_addr(b, bs);
  u32 r = obj->read(obj, base + w.cs, w.cl, buf + w.cs);
  if (r != 0) return r;
  if (dc_mem_area_is(buf + w.cs, w.cl, 0xFF)) return 0;
  r = read_rest(obj, base, bs, w.cs, w.cl, buf);
  if (r != 0) return r;
  int c = memset_s(buf + w.cs, bs - w.cs, 0xFF, w.cl);
  if (c != EOK) return static_cast<u32>(c);
  return rewrite_block(obj, b, bs, ps, buf);
}

}  // namespace

u32 write(u32 index, u32 a, u32 n, const void *from) {
  if (n == 0 || from == nullptr || index >= DC_FLASH_NUM) {
    dc_log_msg(kLog, "%s: from_buff is NULL or invalid index_v(%d)/length(%d)\n", "dc_flash_write",
               static_cast<int>(index), static_cast<int>(n));
    return DC_FLASH_ERR_PARAM;
  }
  Ref ref;
  if (reg().acquire(index, ref) != 0) {
    dc_log_msg(kLog, "%s: flash not install\n", "dc_flash_write");
    return DC_FLASH_ERR_NOT_CREATED;
  }
  dc_flash_interf *obj = ref.get();
  if (obj->check_addr(obj, a, n) == 0) {
    dc_log_msg(kLog, "addr error(%u, 0x%x, 0x%x)\n", index, a, n);
    return DC_FLASH_ERR_NO_OP;
  }
  u32 bn = 0, bs = 0, ps = 0;
  u32 r = obj->get_block_num(obj, &bn);
  if (r == 0) r = obj->get_block_size(obj, &bs);
  if (r == 0) r = obj->get_page_size(obj, &ps);
  if (r != 0) return r;
  if (bs == 0 || ps == 0) return DC_FLASH_ERR_PARAM;
  const Span s = span(a, n, bs);
  const u8 *src = static_cast<const u8 *>(from);
  if (s.head == 0 && s.tail == 0) {
    for (u32 b = s.first; b <= s.last; b++) {
      dev::SemHold lock(ref.sem());
      if (!lock.ok()) return lock.result();
      os::NodeStep step(true);
      r = obj->erase_block(obj, b);
      if (r != 0) return r;
      r = flash_write_verify(obj, block_addr(b, bs), bs, src);
      if (r != 0) return r;
      src += bs;
    }
    return 0;
  }
  BlockBuffer buf(bs);
  if (buf.get() == nullptr) return DC_FLASH_ERR_NO_MEM;
  for (u32 b = s.first; b <= s.last; b++) {
    dev::SemHold lock(ref.sem());
    if (!lock.ok()) return lock.result();
    os::NodeStep step(true);
    if (b != s.first && b != s.last) {
      r = flash_erase_verify(obj, b);
      if (r == 0) r = flash_write_verify(obj, block_addr(b, bs), bs, src);
      if (r != 0) return r;
      src += bs;
      continue;
    }
    const Window w = window(b, s.first, s.last, a, n, bs, ps);
    r = write_partial_block(obj, b, w, bs, ps, buf.get(), src);
    if (r != 0) return r;
    src += w.cl;
  }
  return 0;
}

u32 erase(u32 index, u32 a, u32 n) {
  if (index >= DC_FLASH_NUM) return DC_FLASH_ERR_PARAM;
  Ref ref;
  if (u32 r = reg().acquire(index, ref)) return r;
  dc_flash_interf *obj = ref.get();
  if (obj->check_addr(obj, a, n) == 0) {
    dc_log_msg(kLog, "addr error(%u, 0x%x, 0x%x)\n", index, a, n);
    return DC_FLASH_ERR_PARAM;
  }
  u32 bn = 0, bs = 0;
  u32 r = obj->get_block_num(obj, &bn);
  if (r == 0) r = obj->get_block_size(obj, &bs);
  if (r != 0) return r;
  if (bs == 0) return DC_FLASH_ERR_PARAM;
  // The program granularity of a block written back after a partial erase
  // (the whole block when the driver reports none).
  u32 ps = 0;
  if (obj->get_page_size(obj, &ps) != 0 || ps == 0 || ps > bs) ps = bs;
  const Span s = span(a, n, bs);
  if (s.head == 0 && s.tail == 0) {
    for (u32 b = s.first; b <= s.last; b++) {
      dev::SemHold lock(ref.sem());
      if (!lock.ok()) return lock.result();
      os::NodeStep step(true);
      r = flash_erase_verify(obj, b);
      if (r != 0) return r;
    }
    return 0;
  }
  BlockBuffer buf(bs);
  if (buf.get() == nullptr) return DC_FLASH_ERR_NO_MEM;
  for (u32 b = s.first; b <= s.last; b++) {
    dev::SemHold lock(ref.sem());
    if (!lock.ok()) return lock.result();
    os::NodeStep step(true);
    if (b != s.first && b != s.last) {
      r = flash_erase_verify(obj, b);
    } else {
      // Erasing uses the copy window of a write without page widening.
      r = erase_partial_block(obj, b, window(b, s.first, s.last, a, n, bs, 1), bs, ps, buf.get());
    }
    if (r != 0) return r;
  }
  return 0;
}

u32 test_bit_error(u32 index, u32 a, u32 n) {
  Ref ref;
  if (index >= DC_FLASH_NUM) {
    dc_mml_scmd_printf("flash index_v param error\n");
    return DC_FLASH_ERR_PARAM;
  }
  if (reg().acquire(index, ref) != 0) {
    dc_mml_scmd_printf("flash index_v param error\n");
    return DC_FLASH_ERR_NOT_CREATED;
  }
  dc_flash_interf *obj = ref.get();
  u32 bs = 0;
  u32 r = obj->get_block_size(obj, &bs);
  if (r != 0) {
    dc_mml_scmd_printf("flash driver error\n");
    return r;
  }
  dc_mml_scmd_printf("start test\n");
  constexpr u32 kMax = 256;
  if (n > kMax || static_cast<u64>(a & (n - 1u)) + n > bs) {
    dc_mml_scmd_printf("test parameter error\n");
    return DC_FLASH_ERR_PARAM;
  }
  r = erase(index, a, n);
  if (r != 0) {
    dc_mml_scmd_printf("erase test area fail\n");
    return r;
  }
  u8 pattern[kMax];
  memset(pattern, 0xFF, sizeof pattern);
  dev::SemHold lock(ref.sem());
  if (!lock.ok()) return lock.result();
  for (u32 i = 0; i < 8u * n; i++) {
    pattern[i / 8] = static_cast<u8>(pattern[i / 8] & ~(1u << (i % 8)));
    {
      os::NodeStep step(true);
      r = flash_write_verify(obj, a, n, pattern);
    }
    if (r == 0) continue;
    lock.release();
    dc_mml_scmd_printf("test fail.\n");
    dc_mml_scmd_printf("write data:\n");
    dc_d(reinterpret_cast<u64>(pattern), static_cast<i32>(n), 1, 0);
    obj->read(obj, a, n, pattern);
    dc_mml_scmd_printf("read data:\n");
    dc_d(reinterpret_cast<u64>(pattern), static_cast<i32>(n), 1, 0);
    return r;
  }
  lock.release();
  dc_mml_scmd_printf("test is ok\n");
  return 0;
}

// Runs fn(obj) with the slot held and its semaphore taken.
template <class F>
u32 locked(u32 index, F &&fn) {
  return reg().call_locked(index, fn);
}

// Runs fn(obj) with the slot held, unlocked.
template <class F>
u32 unlocked(u32 index, F &&fn) {
  return reg().call(index, fn);
}

u32 new_flash(u32 index, const dc_dev_desc *desc) { return reg().create(index, desc); }
u32 delete_flash(u32 index) { return reg().remove(index); }
u32 self_test(u32 index) { return reg().self_test(index); }
u32 show(u32 index) { return reg().show(index); }

}  // namespace bsp::flash

using namespace bsp::flash;

namespace {
constexpr u32 kLogFlash = 0x2000001u;

// A query through a driver operation (NULL out, bad index, empty slot,
// missing operation).
template <class Op>
u32 query(u32 index, u32 *out, Op op) {
  if (out == nullptr || index >= DC_FLASH_NUM) return DC_FLASH_ERR_PARAM;
  return reg().call(index, op, out);
}
}  // namespace

BSP_API u32 dc_new_flash(u32 index, const dc_dev_desc *desc) { return new_flash(index, desc); }
BSP_API u32 dc_delete_flash(u32 index) { return delete_flash(index); }
BSP_API u32 dc_flash_self_test(u32 index) { return self_test(index); }
BSP_API u32 dc_flash_show(u32 index) { return show(index); }

BSP_API u32 dc_flash_read(u32 index, u32 addr, u32 len, void *to_buff) {
  if (to_buff == nullptr) {
    dc_log_msg(kLogFlash, "to_buff is NULL\n");
    return DC_FLASH_ERR_PARAM;
  }
  if (index >= DC_FLASH_NUM) {
    dc_log_msg(kLogFlash, "invalid index_v: %d\n", static_cast<int>(index));
    return DC_FLASH_ERR_PARAM;
  }
  return locked(index, [&](dc_flash_interf *obj) -> u32 {
    if (obj->check_addr(obj, addr, len) == 0) {
      dc_log_msg(kLogFlash, "addr error(%u, 0x%x, 0x%x)\n", index, addr, len);
      return DC_FLASH_ERR_PARAM;
    }
    return obj->read(obj, addr, len, to_buff);
  });
}

BSP_API u32 dc_flash_write(u32 index, u32 addr, u32 len, const void *from_buff) {
  return bsp::flash::write(index, addr, len, from_buff);
}

BSP_API u32 dc_flash_erase(u32 index, u32 addr, u32 len) { return erase(index, addr, len); }

BSP_API u32 dc_flash_compare(u32 index, u32 addr, u32 len, const void *buf) {
  if (len == 0 || buf == nullptr || index >= DC_FLASH_NUM) return DC_FLASH_ERR_PARAM;
  return locked(index, [&](dc_flash_interf *obj) -> u32 {
    int cmp = 0;
    u32 r = flash_verify(obj, addr, len, buf, &cmp);
    if (r != 0) return r;
    return cmp != 0 ? DC_FLASH_ERR_VERIFY : 0;
  });
}

// Unlike dc_flash_compare, this returns memcmp's value for a difference, cast to u32, so -1
// arrives as 0xFFFFFFFF. Callers can rely only on zero against nonzero. A length of 0 is accepted
// and compares equal.
BSP_API u32 dc_flash_compare_with_mem(u32 index, u32 addr, u32 len, const void *mem_addr) {
  if (mem_addr == nullptr) {
    dc_log_msg(kLogFlash, "mem_addr is NULL\n");
    return DC_FLASH_ERR_PARAM;
  }
  if (index >= DC_FLASH_NUM) {
    dc_log_msg(kLogFlash, "invalid index_v: %d\n", static_cast<int>(index));
    return DC_FLASH_ERR_PARAM;
  }
  return locked(index, [&](dc_flash_interf *obj) -> u32 {
    int cmp = 0;
    u32 r = flash_verify(obj, addr, len, mem_addr, &cmp);
    if (r != 0) return r;
    return static_cast<u32>(cmp);
  });
}

BSP_API u32 dc_flash_get_size(u32 index, u32 *size) {
  if (size == nullptr || index >= DC_FLASH_NUM) return DC_FLASH_ERR_PARAM;
  return unlocked(index, [&](dc_flash_interf *obj) -> u32 {
    u32 bs = 0, bn = 0;
    u32 r = obj->get_block_size(obj, &bs);
    if (r == 0) r = obj->get_block_num(obj, &bn);
    if (r != 0) return r;
    // 0x10000 blocks of 0x10000 bytes make 0x100000000, one more than a u32 holds; *size is left
    // unwritten in that case.
    u64 total = static_cast<u64>(bs) * bn;
    if (total > 0xFFFFFFFFull) {
      // A size the 32-bit interface cannot express is refused, not wrapped.
      dc_log_msg(kLogFlash, "flash size overflow(0x%x * 0x%x)\n", bs, bn);
      return DC_FLASH_ERR_PARAM;
    }
    *size = static_cast<u32>(total);
    return 0;
  });
}

BSP_API u32 dc_flash_get_block_num(u32 index, u32 *out) {
  return query(index, out, &dc_flash_interf::get_block_num);
}
BSP_API u32 dc_flash_get_block_size(u32 index, u32 *out) {
  return query(index, out, &dc_flash_interf::get_block_size);
}
BSP_API u32 dc_flash_get_sector_size(u32 index, u32 *out) {
  return query(index, out, &dc_flash_interf::get_sector_size);
}
BSP_API u32 dc_flash_get_flash_type(u32 index, u32 *out) {
  return query(index, out, &dc_flash_interf::get_flash_type);
}
BSP_API u32 dc_flash_get_page_size(u32 index, u32 *out) {
  return query(index, out, &dc_flash_interf::get_page_size);
}

// Returns the driver's own result without reading the block back; dc_flash_erase is the call that
// also checks for 0xFF.
BSP_API u32 dc_flash_erase_block(u32 index, u32 block) {
  if (index >= DC_FLASH_NUM) return DC_FLASH_ERR_PARAM;
  return locked(index, [&](dc_flash_interf *obj) { return obj->erase_block(obj, block); });
}

BSP_API u32 dc_flash_erase_sector(u32 index, u32 block, u32 offset) {
  if (index >= DC_FLASH_NUM) return DC_FLASH_ERR_PARAM;
  return reg().call_locked(index, &dc_flash_interf::erase_sector, block, offset);
}

BSP_API u32 dc_flash_test_bit_error(u32 index, u32 addr, u32 len) { return test_bit_error(index, addr, len); }

BSP_API u32 dc_mem_area_is(const void *ptr, u32 len, u8 value) {
  if (len == 0) return 1;
  if (ptr == nullptr) return 0;
  const u8 *p = static_cast<const u8 *>(ptr);
  // Every byte equals the first exactly when the area equals itself shifted
  // by one byte: one memcmp, at the library's vector speed, for the long
  // runs of the blank checks.
  if (p[0] != value) return 0;
  return len == 1 || memcmp(p, p + 1, len - 1) == 0 ? 1 : 0;
}
