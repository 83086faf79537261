// The two MTD flash drivers: a linear flash made of MTD partitions laid end
// to end (dc_flash_mtd_install), or placed at given offsets
// (dc_flash_mtd_v2_install). Both translate a linear address into a
// partition and an offset in it and use positioned reads and writes and the
// MTD erase request on that partition's character device, opened for each
// operation.
//
// Blocks are counted in units of the largest erase size of the partitions
// (the block size the flash layer sees), so a partition with a smaller
// erase size does not shift the ones after it; block numbers are 32-bit.
// A partition is addressable over its whole blocks of that size only, for
// transfers as for block ownership: a tail shorter than one block would
// overlap the next partition's addresses, so it is left out (and logged).
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <string.h>

#include "bsp/flash.h"
#include "bsp/log.h"
#include "bsp/mml.h"
#include "bsp/os.h"
#include "port/port.h"
#include "runtime/os/os_internal.h"
#include "runtime/securec/securec.h"

namespace {

constexpr u32 kLog = 0x2010001u;
constexpr u32 kLogWarn = 0x2010002u;
constexpr u32 kAllocModule = 0x2010000u;
constexpr u32 kMaxParts = DC_FLASH_MTD_V2_MAX_PARTS;
constexpr u32 kNameSlot = 256;
constexpr u32 kNameBuf = kMaxParts * kNameSlot;  // 16384 bytes
constexpr u32 kPageSize = 32;
constexpr u32 kSectorSize = 4096;

struct Part {
  u32 size;        // bytes (MEMGETINFO)
  u32 block_size;  // the partition's erase size
  u32 ratio;       // largest erase size / this erase size
  u32 first_block; // in units of the largest erase size
  u32 last_block;
  u32 nblocks;     // blocks of the largest erase size it holds (0: none)
  u64 span;        // addressable bytes: nblocks whole blocks of the largest erase size
};

struct MtdFlash {
  dc_flash_interf ops;
  bool v2;
  u32 count;
  const char *names[kMaxParts];
  u32 offsets[kMaxParts];
  u32 block_size;
  u32 block_num;
  u32 sector_size;
  u32 flash_type;
  Part parts[kMaxParts];
  char *name_buf;
};

MtdFlash *self(dc_flash_interf *o) { return reinterpret_cast<MtdFlash *>(o); }

// The partition holding block b, or -1.
int part_of_block(const MtdFlash *f, u32 b) {
  for (u32 i = 0; i < f->count; i++) {
    const Part &p = f->parts[i];
    if (p.nblocks != 0 && b >= p.first_block && b - p.first_block < p.nblocks) return static_cast<int>(i);
  }
  return -1;
}

int open_node(const char *path, int flags) {
  return bsp::os::open_path(path, static_cast<u32>(flags | O_NOFOLLOW), 0, false);
}


// One partition's MEMGETINFO.
u32 get_info(const char *path, int flags, mtd_info_user *info, bool v2, u32 i, u32 count) {
  bsp::port::Fd fd(open_node(path, flags));
  if (!fd.ok()) {
    int e = errno;
    if (v2)
      dc_log_msg(kLog, "open<%s> errno<%d>\n", path, e);
    else
      dc_log_msg(kLog, "i %d, count %d, open<%s> errno<%d>\n", static_cast<int>(i), static_cast<int>(count),
                 path, e);
    return DC_FLASH_MTD_ERR_OPEN;
  }
  memset(info, 0, sizeof *info);
  if (bsp::port::ioctl(fd.get(), MEMGETINFO, info) != 0) {
    dc_log_msg(kLog, "<%s> ioctl<%d> errno<%d>\n", path, fd.get(), errno);
    return DC_FLASH_MTD_ERR_IOCTL;
  }
  return 0;
}

u32 copy_names(MtdFlash *f, u32 count, const char *const *paths, u32 stride) {
  f->name_buf = static_cast<char *>(dc_malloc(kNameBuf, kAllocModule));
  if (f->name_buf == nullptr) return DC_FLASH_MTD_ERR_NO_MEM;
  memset(f->name_buf, 0, kNameBuf);
  for (u32 i = 0; i < count; i++) {
    const char *src = *reinterpret_cast<const char *const *>(reinterpret_cast<const u8 *>(paths) + i * stride);
    char *slot = f->name_buf + i * kNameSlot;
    // A path that does not fit is refused: a cut path would name another node.
    if (src == nullptr || bsp::strcpy_s(slot, kNameSlot, src) != bsp::EOK) return DC_FLASH_MTD_ERR_PARAM;
    f->names[i] = slot;
  }
  return 0;
}

// Fills ratio, first and last block and the block count from sizes, erase
// sizes and (second driver) offsets.
void layout(MtdFlash *f) {
  u32 largest = 0;
  for (u32 i = 0; i < f->count; i++)
    if (f->parts[i].block_size > largest) largest = f->parts[i].block_size;
  f->block_size = largest;
  u64 next = 0;
  u64 total = 0;
  for (u32 i = 0; i < f->count; i++) {
    Part &p = f->parts[i];
    p.ratio = p.block_size ? largest / p.block_size : 0;
    p.nblocks = largest ? p.size / largest : 0;
    p.span = static_cast<u64>(p.nblocks) * largest;
    if (p.span != p.size) {
      dc_log_msg(kLogWarn, "part %u<%s>: size 0x%x is not a multiple of the block size 0x%x, 0x%x bytes left out\n", i,
                 f->names[i], p.size, largest, static_cast<u32>(p.size - p.span));
    }
    u64 first = f->v2 ? f->offsets[i] / largest : next;
    p.first_block = static_cast<u32>(first);
    p.last_block = static_cast<u32>(first + p.nblocks - 1);
    next = first + p.nblocks;
    total += p.nblocks;
  }
  f->block_num = static_cast<u32>(f->v2 ? total : next);
}

u32 mtd_init(dc_flash_interf *o, void *param) {
  MtdFlash *f = self(o);
  auto *pp = static_cast<const dc_flash_mtd_param *>(param);
  if (pp == nullptr || pp->count > DC_FLASH_MTD_MAX_PARTS) return DC_FLASH_MTD_ERR_PARAM;
  u32 r = copy_names(f, pp->count, pp->path, sizeof(pp->path[0]));
  if (r != 0) return r;
  if (pp->count == 0) return 0;
  f->count = pp->count;
  mtd_info_user info{};
  u32 n = 0;
  for (; n < f->count; n++) {
    r = get_info(f->names[n], O_RDONLY, &info, false, n, f->count);
    if (r != 0) return r;
    if (info.type == MTD_NANDFLASH || info.type == MTD_MLCNANDFLASH) break;
    if (info.size == 0 || info.erasesize == 0) {
      dc_log_msg(kLog, "erasesize(%d) or size(%d) is 0\n", static_cast<int>(info.erasesize),
                 static_cast<int>(info.size));
      return DC_FLASH_MTD_ERR_SIZE;
    }
    f->parts[n].size = info.size;
    f->parts[n].block_size = info.erasesize;
  }
  f->count = n;
  f->sector_size = (info.flags & 4u) ? kSectorSize : 0;
  f->flash_type = (info.flags & 8u) >> 3;
  layout(f);
  return 0;
}

u32 mtd_v2_init(dc_flash_interf *o, void *param) {
  MtdFlash *f = self(o);
  auto *pp = static_cast<const dc_flash_mtd_v2_param *>(param);
  if (pp == nullptr || pp->count > DC_FLASH_MTD_V2_MAX_PARTS) return DC_FLASH_MTD_ERR_PARAM;
  u32 r = copy_names(f, pp->count, &pp->part[0].path, sizeof(pp->part[0]));
  if (r != 0) return r;
  if (pp->count == 0) return 0;
  f->count = pp->count;
  for (u32 i = 0; i < f->count; i++) {
    f->offsets[i] = pp->part[i].offset;
    mtd_info_user info{};
    r = get_info(f->names[i], O_RDONLY, &info, true, i, f->count);
    if (r != 0) return r;
    f->parts[i].size = info.size;
    f->parts[i].block_size = info.erasesize;
  }
  for (u32 i = 0; i < f->count; i++) {
    if (f->parts[i].block_size == 0) {
      dc_mml_scmd_printf("pthis->parts[i].block_size is zero!\n");
      return 1;
    }
  }
  layout(f);
  return 0;
}

u32 mtd_destroy(dc_flash_interf *o) {
  MtdFlash *f = self(o);
  if (f->name_buf) dc_free(f->name_buf);
  dc_free(f);
  return 0;
}

u32 mtd_self_test(dc_flash_interf *) { return 0; }

u32 mtd_show(dc_flash_interf *o) {
  MtdFlash *f = self(o);
  dc_mml_scmd_printf("flash info>>>\nblock num : 0x%x\nblock size : 0x%x\nparts:\n", f->block_num, f->block_size);
  for (u32 i = 0; i < f->count; i++) {
    if (f->v2)
      dc_mml_scmd_printf("%2u:offset 0x%x: size 0x%x: block size 0x%x: %s\n", i, f->offsets[i], f->parts[i].size,
                         f->parts[i].block_size, f->names[i]);
    else
      dc_mml_scmd_printf("%2u:size 0x%x: block size 0x%x: %s\n", i, f->parts[i].size, f->parts[i].block_size,
                         f->names[i]);
  }
  return 0;
}

u32 mtd_get_flash_type(dc_flash_interf *o, u32 *type) {
  *type = self(o)->flash_type;
  return 0;
}
u32 mtd_get_block_num(dc_flash_interf *o, u32 *n) {
  *n = self(o)->block_num;
  return 0;
}
u32 mtd_get_block_size(dc_flash_interf *o, u32 *s) {
  *s = self(o)->block_size;
  return 0;
}
u32 mtd_get_sector_size(dc_flash_interf *o, u32 *s) {
  *s = self(o)->sector_size;
  return 0;
}
u32 mtd_get_page_size(dc_flash_interf *, u32 *s) {
  *s = kPageSize;
  return 0;
}

// The partitions covering [a, a + n), in order; false when a part of the
// range lies in no partition (a hole, or past the end).
struct Run {
  u32 count = 0;
  u32 part[kMaxParts];
};

bool resolve_range(const MtdFlash *f, u32 a, u32 n, Run *run) {
  if (n == 0 || f->block_size == 0) return false;
  u64 at = a;
  u64 left = n;
  while (left > 0) {
    int p = part_of_block(f, static_cast<u32>(at / f->block_size));
    if (p < 0 || run->count >= kMaxParts) return false;
    const Part &pt = f->parts[p];
    run->part[run->count++] = static_cast<u32>(p);
    u64 end = static_cast<u64>(pt.first_block) * f->block_size + pt.span;
    if (end - at >= left) return true;
    left -= end - at;
    at = end;
  }
  return true;
}

// The second driver logs a range that does not resolve.
bool resolve(const MtdFlash *f, u32 a, u32 n, Run *run) {
  if (resolve_range(f, a, n, run)) return true;
  if (f->v2) dc_log_msg(kLog, "para error: addr(0x%X) len(0x%x)\n", a, n);
  return false;
}

u32 mtd_check_addr(dc_flash_interf *o, u32 a, u32 len) {
  MtdFlash *f = self(o);
  if (f->v2) {
    Run run;
    return resolve(f, a, len, &run) ? 1 : 0;
  }
  u64 total = static_cast<u64>(f->block_num) * f->block_size;
  return len != 0 && a < total && static_cast<u64>(a) + len <= total ? 1 : 0;
}

// Moves [a, a + n) between buf and the partitions.
u32 transfer(MtdFlash *f, bool write, u32 a, u32 n, u8 *buf) {
  Run run;
  if (f->v2) {
    if (!resolve(f, a, n, &run)) return DC_FLASH_MTD_ERR_OPEN;
  } else {
    // Every byte must lie in a partition: a range that does not resolve is
    // an error, never a success with nothing transferred.
    if (n == 0 || f->block_size == 0 || !resolve(f, a, n, &run)) return DC_FLASH_MTD_ERR_PARAM;
  }
  u64 at = a;
  u64 left = n;
  for (u32 k = 0; k < run.count && left > 0; k++) {
    const u32 i = run.part[k];
    const Part &p = f->parts[i];
    const char *path = f->names[i];
    u64 off = at - static_cast<u64>(p.first_block) * f->block_size;
    u64 len = p.span - off < left ? p.span - off : left;
    // The node (not inherited by spawned programs), or the one the flash
    // layer's current step holds open.
    bsp::os::HeldNode fd(path, (write ? O_RDWR : O_RDONLY) | O_SYNC | O_NOFOLLOW | O_CLOEXEC);
    if (!fd.ok()) return DC_FLASH_MTD_ERR_OPEN;
    // One positioned transfer; an offset the node cannot be placed at is
    // the seek failure it always was.
    ssize_t r = write ? bsp::port::pwrite(fd.get(), buf, len, static_cast<off_t>(off))
                      : bsp::port::pread(fd.get(), buf, len, static_cast<off_t>(off));
    if (r < 0 && (errno == EINVAL || errno == ESPIPE)) {
      dc_log_msg(kLog, "file<%s> fd<%d> lseek<0x%x> errno<%d>\n", path, fd.get(), static_cast<u32>(off), errno);
      return DC_FLASH_MTD_ERR_SEEK;
    }
    if (r != static_cast<ssize_t>(len)) {
      dc_log_msg(kLog, write ? "file<%s> fd<%d> write<0x%x, 0x%x> errno<%d>\n" : "file<%s> fd<%d> read<0x%x, 0x%x> errno<%d>\n",
                 path, fd.get(), static_cast<u32>(off), static_cast<u32>(len), errno);
      return DC_FLASH_MTD_ERR_SHORT;
    }
    at += len;
    left -= len;
    buf += len;
  }
  return 0;
}

u32 mtd_read(dc_flash_interf *o, u32 a, u32 n, void *buf) { return transfer(self(o), false, a, n, static_cast<u8 *>(buf)); }
u32 mtd_write(dc_flash_interf *o, u32 a, u32 n, const void *buf) {
  return transfer(self(o), true, a, n, const_cast<u8 *>(static_cast<const u8 *>(buf)));
}

// MEMERASE of [start, start + len) in the partition of block b.
u32 erase_in_block(MtdFlash *f, u32 b, u64 offset_in_block, u32 len) {
  int i = part_of_block(f, b);
  if (i < 0) return DC_FLASH_MTD_ERR_PARAM;
  const Part &p = f->parts[i];
  u64 start = static_cast<u64>(b - p.first_block) * f->block_size + offset_in_block;
  if (start + len > p.span) return DC_FLASH_MTD_ERR_PARAM;
  bsp::os::HeldNode fd(f->names[i], O_RDWR | O_SYNC | O_NOFOLLOW | O_CLOEXEC);
  if (!fd.ok()) return DC_FLASH_MTD_ERR_OPEN;
  erase_info_user e{};
  e.start = static_cast<u32>(start);
  e.length = len;
  if (bsp::port::ioctl(fd.get(), MEMERASE, &e) != 0) {
    dc_log_msg(kLog, "errno(%d)\n", errno);
    return DC_FLASH_MTD_ERR_IOCTL;
  }
  return 0;
}

u32 mtd_erase_block(dc_flash_interf *o, u32 b) {
  MtdFlash *f = self(o);
  return erase_in_block(f, b, 0, f->block_size);
}

u32 mtd_erase_sector(dc_flash_interf *o, u32 b, u32 offset) {
  MtdFlash *f = self(o);
  // The sector must be a whole 4096-byte sector inside the block.
  if (f->sector_size == 0 || offset % kSectorSize != 0 || static_cast<u64>(offset) + kSectorSize > f->block_size)
    return DC_FLASH_MTD_ERR_PARAM;
  return erase_in_block(f, b, offset, kSectorSize);
}

u32 install(dc_flash_interf **out, bool v2) {
  if (out == nullptr) return DC_FLASH_MTD_ERR_PARAM;
  auto *f = static_cast<MtdFlash *>(dc_malloc_zero(sizeof(MtdFlash), kAllocModule));
  if (f == nullptr) return DC_FLASH_MTD_ERR_NO_MEM;
  f->v2 = v2;
  dc_flash_interf &ops = f->ops;
  ops.init = v2 ? mtd_v2_init : mtd_init;
  ops.destroy = mtd_destroy;
  ops.self_test = mtd_self_test;
  ops.show = mtd_show;
  ops.get_flash_type = v2 ? nullptr : mtd_get_flash_type;
  ops.read = mtd_read;
  ops.write = mtd_write;
  ops.get_block_num = mtd_get_block_num;
  ops.get_block_size = mtd_get_block_size;
  ops.get_sector_size = v2 ? nullptr : mtd_get_sector_size;
  ops.erase_block = mtd_erase_block;
  ops.erase_sector = v2 ? nullptr : mtd_erase_sector;
  ops.get_page_size = mtd_get_page_size;
  ops.check_addr = mtd_check_addr;
  *out = &f->ops;
  return 0;
}

}  // namespace

BSP_API u32 dc_flash_mtd_install(dc_flash_interf **out) { return install(out, false); }
BSP_API u32 dc_flash_mtd_v2_install(dc_flash_interf **out) { return install(out, true); }
