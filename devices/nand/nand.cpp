// NAND devices: the NAND class table of the device registry and the block
// and page layer on top of it (block reads, block programs with a read-back
// comparison of every page, with or without OOB bytes, and the forwarded
// erase, bad-block and ECC requests).
#include "bsp/nand.h"

#include <string.h>

#include "bsp/os.h"
#include "devices/registry/registry.h"
#include "runtime/os/os_internal.h"

// Public calls take a device index, look it up in one registry built over the two global tables,
// and run either a single driver operation or a lambda that combines several. Block transfers
// first ask the driver for its layout and then loop over the pages with the page operations, with
// or without OOB. Reads go through the registry's call, while block programs use call_locked, so
// that programming and read-back of a block form one step. Driver errors are passed to the caller
// unchanged, and the first one ends the operation.
BSP_API dc_nand_interf *g_nand_interf[32];
BSP_API void *g_nand_sem[32];

namespace {

constexpr u32 kAllocModule = DC_MID_NAND << 20;

struct NandClass {
  using Obj = dc_nand_interf;
  static constexpr bsp::dev::ClassInfo kInfo = {DC_MID_NAND, DC_NAND_NUM, true,
                                                bsp::dev::SlotLock::BeforeInit, DC_NAND_SEM_SHARE_ID};
  // Lists the operations a driver has to provide. get_block_size and get_oob_size are not among
  // them, although the block functions use them; a driver without them gets DC_NAND_ERR_NO_OP
  // there, through the null check in call.
  static bool complete(const Obj &o) {
    return o.read_page && o.write_page && o.read_page_oob && o.write_page_oob && o.get_block_num &&
           o.get_page_size && o.erase_block;
  }
};
using Registry = bsp::dev::Registry<NandClass>;

// The static is built on first use, so the registry is ready even when it is called while other
// static objects are still being initialised.
Registry &reg() {
  static Registry r(g_nand_interf, g_nand_sem);
  return r;
}

template <class Op, class... A>
u32 call(dc_nand_interf *o, Op op, A... a) {
  if (op == nullptr) return DC_NAND_ERR_NO_OP;
  return op(o, a...);
}

// A query through one driver operation (NULL out 0x2800001).
template <class Op>
u32 query(u32 index, u32 *out, Op op) {
  if (out == nullptr) return DC_NAND_ERR_PARAM;
  return reg().call(index, op, out);
}

// Page size, OOB size and pages per block of a device.
struct Layout {
  u32 page = 0, oob = 0, pages = 0;
};
// Stops at the first failing query. Without OOB the OOB size is not asked for and stays 0, so
// plain transfers also work on a driver that has no get_oob_size.
u32 layout(dc_nand_interf *o, bool with_oob, Layout *l) {
  u32 bs = 0;
  u32 r = call(o, o->get_page_size, &l->page);
  if (r == 0) r = call(o, o->get_block_size, &bs);
  if (r == 0 && with_oob) r = call(o, o->get_oob_size, &l->oob);
  if (r != 0) return r;
  // A page size of 0 would make a block of no pages: nothing would be read
  // or programmed, so it is refused rather than reported as done.
  if (l->page == 0) return DC_NAND_ERR_PARAM;
  // For example 0x20000 / 0x800 gives 64 pages.
  l->pages = bs / l->page;
  return 0;
}

class Buffer {
 public:
  // A size that does not fit the allocator's 32-bit argument gives a null buffer rather than a
  // shortened one, so users have to check get() first.
  explicit Buffer(size_t n) : p_(n <= 0xFFFFFFFFu ? static_cast<u8 *>(dc_malloc(static_cast<u32>(n), kAllocModule)) : nullptr) {}
  ~Buffer() {
    if (p_) dc_free(p_);
  }
  // A copy would free the same memory a second time.
  Buffer(const Buffer &) = delete;
  Buffer &operator=(const Buffer &) = delete;
  u8 *get() const { return p_; }

 private:
  u8 *p_;
};

u32 read_block(u32 index, u32 block, void *buf, bool with_oob) {
  if (buf == nullptr) return DC_NAND_ERR_PARAM;
  return reg().call(index, [&](dc_nand_interf *o) -> u32 {
    Layout l;
    if (u32 r = layout(o, with_oob, &l)) return r;
    auto op = with_oob ? o->read_page_oob : o->read_page;
    // With OOB each page is followed directly by its OOB bytes in the caller's buffer: 2048 + 64
    // puts page p at p * 2112, and 64 pages need 135168 bytes.
    const size_t step = static_cast<size_t>(l.page) + (with_oob ? l.oob : 0);
    u8 *dst = static_cast<u8 *>(buf);
    bsp::os::NodeStep held(false);  // one node for the pages of the block
    for (u32 p = 0; p < l.pages; p++) {
      u32 r = call(o, op, block, p, static_cast<void *>(dst + p * step));
      // Pages read before the failure stay in the caller's buffer.
      if (r != 0) return r;
    }
    return 0;
  });
}

// Does not erase: the caller erases the block beforehand. After an error the pages up to that
// point remain programmed, so a failed block is partly written.
u32 write_block(u32 index, u32 block, const void *buf, bool with_oob) {
  if (buf == nullptr) return DC_NAND_ERR_PARAM;
  return reg().call_locked(index, [&](dc_nand_interf *o) -> u32 {
    Layout l;
    if (u32 r = layout(o, with_oob, &l)) return r;
    auto write = with_oob ? o->write_page_oob : o->write_page;
    auto read = with_oob ? o->read_page_oob : o->read_page;
    const size_t step = static_cast<size_t>(l.page) + (with_oob ? l.oob : 0);
    // Allocated before the first page is programmed, so running out of memory leaves the block
    // untouched. One buffer of a single page serves the whole loop.
    Buffer back(step);
    if (back.get() == nullptr) return DC_NAND_ERR_NO_MEM;
    bsp::os::NodeStep held(true);  // one node for the pages of the block
    const u8 *src = static_cast<const u8 *>(buf);
    for (u32 p = 0; p < l.pages; p++) {
      const u8 *page = src + p * step;
      u32 r = call(o, write, block, p, static_cast<const void *>(page));
      if (r != 0) return r;
      // A failed read-back is reported as such, not compared stale.
      r = call(o, read, block, p, static_cast<void *>(back.get()));
      if (r != 0) return r;
      // The comparison covers step bytes, which includes the OOB when it was written. A device
      // that puts its own ECC bytes there fails it unless the image holds the same ones.
      if (memcmp(back.get(), page, step) != 0) return DC_NAND_ERR_VERIFY;
    }
    return 0;
  });
}

}  // namespace

BSP_API u32 dc_new_nand(u32 index, const dc_dev_desc *desc) { return reg().create(index, desc); }
BSP_API u32 dc_delete_nand(u32 index) { return reg().remove(index); }
BSP_API u32 dc_nand_self_test(u32 index) { return reg().self_test(index); }
BSP_API u32 dc_nand_show(u32 index) { return reg().show(index); }

BSP_API u32 dc_nand_get_block_num(u32 index, u32 *out) {
  return query(index, out, &dc_nand_interf::get_block_num);
}
BSP_API u32 dc_nand_get_block_size(u32 index, u32 *out) {
  return query(index, out, &dc_nand_interf::get_block_size);
}
BSP_API u32 dc_nand_get_page_size(u32 index, u32 *out) {
  return query(index, out, &dc_nand_interf::get_page_size);
}
BSP_API u32 dc_nand_get_oob_size(u32 index, u32 *out) {
  return query(index, out, &dc_nand_interf::get_oob_size);
}

BSP_API u32 dc_nand_get_block_size_with_oob(u32 index, u32 *size) {
  if (size == nullptr) return DC_NAND_ERR_PARAM;
  return reg().call(index, [&](dc_nand_interf *o) -> u32 {
    u32 bs = 0, ps = 0, oob = 0;
    u32 r = call(o, o->get_block_size, &bs);
    if (r == 0) r = call(o, o->get_page_size, &ps);
    if (r == 0) r = call(o, o->get_oob_size, &oob);
    if (r != 0) return r;
    // Checked before the division below.
    if (ps == 0) return DC_NAND_ERR_PARAM;
    // 0x20000 + 64 * 64 gives 0x21000. The product is taken in 64 bits so that a result too large
    // for u32 is refused instead of wrapping, and *size is only written on success.
    u64 total = bs + static_cast<u64>(bs / ps) * oob;
    if (total > 0xFFFFFFFFull) return DC_NAND_ERR_PARAM;
    *size = static_cast<u32>(total);
    return 0;
  });
}

BSP_API u32 dc_nand_erase_block(u32 index, u32 block) {
  return reg().call(index, &dc_nand_interf::erase_block, block);
}

BSP_API u32 dc_nand_mark_block_bad(u32 index, u32 block) {
  return reg().call(index, &dc_nand_interf::mark_block_bad, block);
}

BSP_API u32 dc_nand_get_block_status(u32 index, u32 block, u32 *status) {
  if (status == nullptr) return DC_NAND_ERR_PARAM;
  return reg().call(index, &dc_nand_interf::get_block_status, block, status);
}

BSP_API u32 dc_nand_get_ecc_stats(u32 index, dc_nand_ecc_stats *stats) {
  if (stats == nullptr) return DC_NAND_ERR_PARAM;
  return reg().call(index, &dc_nand_interf::get_ecc_stats, stats);
}

// The buffer has to hold a whole block, as no length is passed that could be checked.
BSP_API u32 dc_nand_read_block(u32 index, u32 block, void *buf) { return read_block(index, block, buf, false); }
BSP_API u32 dc_nand_write_block(u32 index, u32 block, const void *buf) { return write_block(index, block, buf, false); }
BSP_API u32 dc_nand_read_block_with_oob(u32 index, u32 block, void *buf) { return read_block(index, block, buf, true); }
BSP_API u32 dc_nand_write_block_with_oob(u32 index, u32 block, const void *buf) {
  return write_block(index, block, buf, true);
}
