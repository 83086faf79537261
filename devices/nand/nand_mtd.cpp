// The MTD NAND driver: a NAND device over a Linux MTD NAND character device.
// Page data moves with positioned reads and writes; erase, OOB, bad blocks and
// ECC statistics use the standard MTD requests; a page read is repeated
// while the device's ECC failure counter grows. The node is opened for each
// operation, read-only for the requests that only read (so a read-only
// partition answers them), read-write for the ones that change the flash.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>

#include "bsp/log.h"
#include "bsp/mml.h"
#include "bsp/nand.h"
#include "bsp/os.h"
#include "port/port.h"
#include "runtime/os/os_internal.h"
#include "runtime/securec/securec.h"

namespace {

constexpr u32 kLog = 0x2810001u;
constexpr u32 kNotice = 0x2810003u;
constexpr u32 kAllocModule = 0x2810000u;
// This counts reads, not repeats: three reads with a new ECC failure followed by a good fourth
// still succeed, and a fourth failing read ends the page with DC_NAND_MTD_ERR_ECC.
constexpr int kReadAttempts = 4;

// The interface table has to stay the first member, because self() turns the interface pointer
// straight back into this record. The geometry is zero from the allocation until nm_init fills it,
// so until then the range checks refuse every block.
struct NandMtd {
  dc_nand_interf ops;
  char *path;
  u32 block_size;
  u32 block_num;
  u32 page_size;
  u32 oob_size;
  u32 pages_per_block;
};

// Valid only for a pointer handed out by dc_nand_mtd_install, where ops lies at offset zero of the
// record.
NandMtd *self(dc_nand_interf *o) { return reinterpret_cast<NandMtd *>(o); }

// O_NOFOLLOW makes the open fail if the last component of the path is a symbolic link, so the path
// has to name the device node itself.
bsp::port::Fd open_node(const NandMtd *n, int flags) {
  return bsp::port::Fd(bsp::os::open_path(n->path, static_cast<u32>(flags | O_NOFOLLOW), 0, false));
}


// Both products are widened before multiplying, since a 32-bit product would wrap: block 0x40000
// of 16 KiB gives 0x100000000, not 0. With 512-byte pages, block 1 page 2 lies at 0x4000 + 0x400 =
// 0x4400.
u64 page_offset(const NandMtd *n, u32 block, u32 page) {
  return static_cast<u64>(block) * n->block_size + static_cast<u64>(page) * n->page_size;
}

// The page is checked against its own block, because a page number equal to pages_per_block would
// address the first page of the next block.
bool page_in_range(const NandMtd *n, u32 block, u32 page) { return block < n->block_num && page < n->pages_per_block; }

// ECCGETSTATS on an open node, received into the kernel's record.
u32 ecc_stats(const NandMtd *, int fd, dc_nand_ecc_stats *out) {
  // The kernel's record is longer than dc_nand_ecc_stats, so the request must not write into the
  // caller's directly. The fields are copied only on success; a failed request leaves *out as it
  // was.
  mtd_ecc_stats k{};
  int r = bsp::port::ioctl(fd, ECCGETSTATS, &k);
  if (r != 0) {
    dc_log_msg(kLog, "<%d>ioctl( ECCGETSTATS) errno=%d\n", r, errno);
    return DC_NAND_MTD_ERR_REQ;
  }
  out->corrected = k.corrected;
  out->failed = k.failed;
  out->badblocks = k.badblocks;
  return 0;
}

// param points to a pointer to the path, not to the characters. The path is copied, so the
// caller's string need not outlive the call. An error after the copy returns with n->path still
// set, and nm_destroy is what frees it.
u32 nm_init(dc_nand_interf *o, void *param) {
  NandMtd *n = self(o);
  auto *pp = static_cast<const char *const *>(param);
  if (pp == nullptr || *pp == nullptr) return DC_NAND_MTD_ERR_PARAM;
  // Scanning one character past the limit tells a path of exactly DC_PATH_MAX characters, which is
  // accepted, from a longer one.
  size_t len = bsp::strnlen_s(*pp, DC_PATH_MAX + 1);
  if (len == 0 || len > DC_PATH_MAX) return DC_NAND_MTD_ERR_PARAM;
  n->path = static_cast<char *>(dc_malloc(static_cast<u32>(len + 1), kAllocModule));
  if (n->path == nullptr) return DC_NAND_MTD_ERR_NO_MEM;
  if (bsp::strcpy_s(n->path, len + 1, *pp) != bsp::EOK) return DC_NAND_MTD_ERR_PARAM;
  mtd_info_user info{};
  {
    bsp::port::Fd fd = open_node(n, O_RDONLY);
    if (!fd.ok()) {
      dc_log_msg(kLog, "open<%s> errno<%d>\n", n->path, errno);
      return DC_NAND_MTD_ERR_OPEN;
    }
    if (bsp::port::ioctl(fd.get(), MEMGETINFO, &info) != 0) {
      dc_log_msg(kLog, "<%s> ioctl<%d> errno<%d>\n", n->path, fd.get(), errno);
      return DC_NAND_MTD_ERR_IOCTL;
    }
  }
  // Other MTD types answer MEMGETINFO too, so the type is checked before any geometry is stored.
  if (info.type != MTD_NANDFLASH) {
    dc_log_msg(kLog, "<%s> is not nand mtd\n", n->path);
    return DC_NAND_MTD_ERR_PARAM;
  }
  n->block_size = info.erasesize;
  // The divisions here and for pages_per_block are guarded against a zero size; the resulting
  // count of 0 makes the range checks refuse all access. A 192 KiB partition with 16 KiB erase
  // blocks gives 12 blocks.
  n->block_num = info.erasesize ? info.size / info.erasesize : 0;
  n->page_size = info.writesize;
  n->oob_size = info.oobsize;
  n->pages_per_block = info.writesize ? info.erasesize / info.writesize : 0;
  return 0;
}

// The path is null if nm_init stopped before copying it. The interface pointer is part of the
// freed record and must not be used afterwards.
u32 nm_destroy(dc_nand_interf *o) {
  NandMtd *n = self(o);
  if (n->path) dc_free(n->path);
  dc_free(n);
  return 0;
}

u32 nm_self_test(dc_nand_interf *) { return 0; }

u32 nm_show(dc_nand_interf *o) {
  NandMtd *n = self(o);
  dc_mml_scmd_printf("nand {%s} info>>>\nblock num : 0x%x\nblock size : 0x%x\npage size: 0x%x\noob size: 0x%x\n",
                     n->path, n->block_num, n->block_size, n->page_size, n->oob_size);
  return 0;
}

// A positioned transfer of one page; an offset the node cannot be placed at
// is reported as the seek failure.
u32 transfer(const NandMtd *n, int fd, bool write, void *buf, u64 off) {
  ssize_t got = write ? bsp::port::pwrite(fd, buf, n->page_size, static_cast<off_t>(off))
                      : bsp::port::pread(fd, buf, n->page_size, static_cast<off_t>(off));
  // A positioned transfer has no separate seek step, so these two errno values stand for it. errno
  // is looked at only after a negative result, as a short count does not set it.
  if (got < 0 && (errno == EINVAL || errno == ESPIPE)) {
    dc_log_msg(kLog, "file<%s> fd<%d> lseek<0x%x> errno<%d>\n", n->path, fd, static_cast<u32>(off), errno);
    return DC_NAND_MTD_ERR_SEEK;
  }
  // Covers both a partial transfer, such as 256 of 512 bytes, and the remaining errors, such as
  // EIO.
  if (got != static_cast<ssize_t>(n->page_size)) {
    dc_log_msg(kLog, write ? "file<%s> fd<%d> write<0x%x, 0x%x> errno<%d>\n" : "file<%s> fd<%d> read<0x%x, 0x%x> errno<%d>\n",
               n->path, fd, static_cast<u32>(off), n->page_size, errno);
    return DC_NAND_MTD_ERR_SHORT;
  }
  return 0;
}

// A page read between two readings of the ECC counters. Inside a block
// step the counters read after the previous page of the step are the
// baseline (nothing of the step read in between), so a block costs one
// statistics request per page and one more.
u32 nm_read_page(dc_nand_interf *o, u32 block, u32 page, void *buf) {
  NandMtd *n = self(o);
  if (!page_in_range(n, block, page)) return DC_NAND_MTD_ERR_RANGE;
  // The node, or the one the block layer's current step holds open.
  bsp::os::HeldNode fd(n->path, O_RDONLY | O_SYNC | O_NOFOLLOW | O_CLOEXEC);
  if (!fd.ok()) return DC_NAND_MTD_ERR_OPEN;
  dc_nand_ecc_stats base{}, now{};
  if (!bsp::os::StepMemo::get(fd.get(), &base, sizeof base)) {
    if (u32 r = ecc_stats(n, fd.get(), &base)) return r;
  }
  const u64 off = page_offset(n, block, page);
  for (int attempt = 1;; attempt++) {
    if (u32 r = transfer(n, fd.get(), false, buf, off)) {
      // A failed read may still have moved the counters, so the remembered reading can no longer
      // serve as the next page's baseline.
      bsp::os::StepMemo::drop(fd.get());
      return r;
    }
    if (u32 r = ecc_stats(n, fd.get(), &now)) {
      bsp::os::StepMemo::drop(fd.get());
      return r;
    }
    // Stored before the verdict, so that a failure counted for this page is not charged to the
    // next one even when this page ends in an error.
    bsp::os::StepMemo::put(fd.get(), &now, sizeof now);
    // The MTD character device returns the data with a full count even when ECC could not repair
    // it, so the counter is what reveals the failure. Growth of the corrected count alone is
    // accepted, since that data was repaired.
    if (now.failed == base.failed) return 0;
    if (attempt == kReadAttempts) return DC_NAND_MTD_ERR_ECC;
    // Each attempt is judged by its own growth: from 5 failures, a bad read gives 6 and a good
    // repeat stays at 6 and succeeds. Against the old baseline of 5 no repeat could pass.
    base = now;
    dc_log_msg(kNotice, "file<%s> fd<%d> read<0x%x, 0x%x> errno<%d>\n", n->path, fd.get(), static_cast<u32>(off),
               n->page_size, errno);
  }
}

// Programs the page without reading it back or checking that it was erased. The remembered ECC
// counters are kept, so a read-back in the same step can use them as its baseline.
u32 nm_write_page(dc_nand_interf *o, u32 block, u32 page, const void *buf) {
  NandMtd *n = self(o);
  if (!page_in_range(n, block, page)) return DC_NAND_MTD_ERR_RANGE;
  bsp::os::HeldNode fd(n->path, O_RDWR | O_SYNC | O_NOFOLLOW | O_CLOEXEC);
  if (!fd.ok()) return DC_NAND_MTD_ERR_OPEN;
  return transfer(n, fd.get(), true, const_cast<void *>(buf), page_offset(n, block, page));
}

// MEMREADOOB / MEMWRITEOOB of one page's OOB bytes.
u32 page_oob(NandMtd *n, bool write, u32 block, u32 page, u8 *oob) {
  // Without an OOB area this succeeds before opening anything, and the with-OOB calls reduce to
  // plain page transfers.
  if (n->oob_size == 0) return 0;
  bsp::os::HeldNode fd(n->path, (write ? O_RDWR : O_RDONLY) | O_SYNC | O_NOFOLLOW | O_CLOEXEC);
  if (!fd.ok()) return DC_NAND_MTD_ERR_OPEN;
  // An OOB read may move the ECC counters: the next page takes its own
  // baseline.
  if (!write) bsp::os::StepMemo::drop(fd.get());
  mtd_oob_buf req{};
  req.start = static_cast<u32>(page_offset(n, block, page));
  req.length = n->oob_size;
  req.ptr = oob;
  if (bsp::port::ioctl(fd.get(), write ? MEMWRITEOOB : MEMREADOOB, &req) != 0) {
    dc_log_msg(kLog, write ? "ioclt(MEMWRITEOOB) errno(%d)\n" : "ioclt(MEMREADOOB) errno(%d)\n", errno);
    return DC_NAND_MTD_ERR_REQ;
  }
  return 0;
}

// buf must hold page_size + oob_size bytes, the page first and its OOB right behind it: 512 + 16 =
// 528. If the OOB request fails, the page data is already in buf.
u32 nm_read_page_oob(dc_nand_interf *o, u32 block, u32 page, void *buf) {
  NandMtd *n = self(o);
  if (!page_in_range(n, block, page)) return DC_NAND_MTD_ERR_RANGE;
  if (u32 r = nm_read_page(o, block, page, buf)) return r;
  return page_oob(n, false, block, page, static_cast<u8 *>(buf) + n->page_size);
}

// The OOB is written only after the page succeeded; if the OOB request then fails, the page stays
// programmed.
u32 nm_write_page_oob(dc_nand_interf *o, u32 block, u32 page, const void *buf) {
  NandMtd *n = self(o);
  if (!page_in_range(n, block, page)) return DC_NAND_MTD_ERR_RANGE;
  if (u32 r = nm_write_page(o, block, page, buf)) return r;
  return page_oob(n, true, block, page, const_cast<u8 *>(static_cast<const u8 *>(buf)) + n->page_size);
}

u32 nm_get_block_num(dc_nand_interf *o, u32 *v) {
  *v = self(o)->block_num;
  return 0;
}
u32 nm_get_block_size(dc_nand_interf *o, u32 *v) {
  *v = self(o)->block_size;
  return 0;
}
u32 nm_get_page_size(dc_nand_interf *o, u32 *v) {
  *v = self(o)->page_size;
  return 0;
}
u32 nm_get_oob_size(dc_nand_interf *o, u32 *v) {
  *v = self(o)->oob_size;
  return 0;
}

// A refused erase, such as the EIO given for a bad block, returns DC_NAND_MTD_ERR_IOCTL, whereas
// the bad-block and OOB requests return DC_NAND_MTD_ERR_REQ.
u32 nm_erase_block(dc_nand_interf *o, u32 block) {
  NandMtd *n = self(o);
  if (block >= n->block_num) return DC_NAND_MTD_ERR_RANGE;
  bsp::port::Fd fd = open_node(n, O_RDWR | O_SYNC);
  if (!fd.ok()) return DC_NAND_MTD_ERR_OPEN;
  erase_info_user e{};
  e.start = static_cast<u32>(static_cast<u64>(block) * n->block_size);
  e.length = n->block_size;
  if (bsp::port::ioctl(fd.get(), MEMERASE, &e) != 0) {
    dc_log_msg(kLog, "ioclt(MEMERASE) errno(%d)\n", errno);
    return DC_NAND_MTD_ERR_IOCTL;
  }
  return 0;
}

u32 nm_mark_block_bad(dc_nand_interf *o, u32 block) {
  NandMtd *n = self(o);
  // Checked before opening, so an out-of-range number never reaches the flash as a bad-block mark.
  if (block >= n->block_num) return DC_NAND_MTD_ERR_RANGE;
  bsp::port::Fd fd = open_node(n, O_RDWR);
  if (!fd.ok()) return DC_NAND_MTD_ERR_OPEN;
  __kernel_loff_t off = static_cast<__kernel_loff_t>(static_cast<u64>(block) * n->block_size);
  int r = bsp::port::ioctl(fd.get(), MEMSETBADBLOCK, &off);
  if (r != 0) {
    dc_log_msg(kLog, "<%d>ioctl( MEMSETBADBLOCK ) errno=%d\n", r, errno);
    return DC_NAND_MTD_ERR_REQ;
  }
  return 0;
}

u32 nm_get_block_status(dc_nand_interf *o, u32 block, u32 *status) {
  NandMtd *n = self(o);
  if (status == nullptr) return DC_NAND_MTD_ERR_PARAM;
  if (block >= n->block_num) return DC_NAND_MTD_ERR_RANGE;
  bsp::port::Fd fd = open_node(n, O_RDONLY);
  if (!fd.ok()) return DC_NAND_MTD_ERR_OPEN;
  __kernel_loff_t off = static_cast<__kernel_loff_t>(static_cast<u64>(block) * n->block_size);
  int r = bsp::port::ioctl(fd.get(), MEMGETBADBLOCK, &off);
  // This request answers through its return value, 0 for a good block and positive for a bad one,
  // so only a negative result is an error. *status is left unchanged then.
  if (r < 0) {
    dc_log_msg(kLog, "<%d>ioctl( MEMGETBADBLOCK) errno=%d\n", r, errno);
    return DC_NAND_MTD_ERR_REQ;
  }
  *status = static_cast<u32>(r);
  return 0;
}

u32 nm_get_ecc_stats(dc_nand_interf *o, dc_nand_ecc_stats *stats) {
  NandMtd *n = self(o);
  if (stats == nullptr) return DC_NAND_MTD_ERR_PARAM;
  bsp::port::Fd fd = open_node(n, O_RDONLY);
  if (!fd.ok()) return DC_NAND_MTD_ERR_OPEN;
  return ecc_stats(n, fd.get(), stats);
}

}  // namespace

// Only allocates the zeroed record and fills the table; nm_init must run with the path before the
// flash can be used, and nm_destroy frees the record. *out is not written on failure.
BSP_API u32 dc_nand_mtd_install(dc_nand_interf **out) {
  if (out == nullptr) return DC_NAND_MTD_ERR_PARAM;
  auto *n = static_cast<NandMtd *>(dc_malloc_zero(sizeof(NandMtd), kAllocModule));
  if (n == nullptr) return DC_NAND_MTD_ERR_NO_MEM;
  // The initialiser is positional and several entries share a signature, so two swapped functions
  // would still compile; the order must match dc_nand_interf.
  n->ops = {nm_init,          nm_destroy,        nm_self_test,      nm_show,          nm_read_page,
            nm_write_page,    nm_read_page_oob,  nm_write_page_oob, nm_get_block_num, nm_get_block_size,
            nm_get_page_size, nm_get_oob_size,   nm_erase_block,    nm_mark_block_bad, nm_get_block_status,
            nm_get_ecc_stats};
  *out = &n->ops;
  return 0;
}
