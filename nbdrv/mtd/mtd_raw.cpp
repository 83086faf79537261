// Raw MTD partitions: transfers that skip bad blocks and mark failing ones.
//
// A transfer opens its partition once, asks MEMGETINFO and then works one
// erase block at a time: it moves to the next good block at every block
// start, writes (or reads) the block's part of the data with one request,
// and on a failing write or erase marks the block bad and does the whole
// block's part again in the next good block, so no page of a failed block
// is lost. Writes never run into the blocks the board reserves at the end
// of the partition. Lengths and offsets are 64-bit throughout.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "bsp/log.h"
#include "bsp/mtd_raw.h"
#include "bsp/os.h"
#include "nbdrv/dev_ioctl.h"
#include "nbdrv/mtd/mtd_internal.h"
#include "port/port.h"
#include "runtime/securec/securec.h"

static_assert(sizeof(nb_mtd_info) == sizeof(mtd_info_user), "MEMGETINFO record");
static_assert(sizeof(nb_mtd_ecc_stats) == sizeof(mtd_ecc_stats), "ECCGETSTATS record");

namespace bsp::nb::mtd {

namespace {

constexpr u32 kFail = BSP_LOG_LEVEL_FAIL;
constexpr u32 kNotice = BSP_LOG_LEVEL_NOTICE;
constexpr u32 kDetail = BSP_LOG_LEVEL_DETAIL;
constexpr size_t kPathLen = 4097;
constexpr u32 kAllocId = 0x1B30000u;

constexpr u32 neg(int v) { return static_cast<u32>(v); }

struct DcFree {
  void operator()(void *p) const { dc_free(p); }
};
using Buf = std::unique_ptr<u8, DcFree>;
Buf alloc(u64 n) { return Buf(n <= UINT32_MAX ? static_cast<u8 *>(dc_malloc(static_cast<u32>(n), kAllocId)) : nullptr); }

// An open partition with its geometry.
struct Part {
  port::Fd fd;
  nb_mtd_info info{};
  u64 size() const { return info.size; }
  u32 es() const { return info.erasesize; }
  u32 ws() const { return info.writesize; }
};

bool resolve(const char *path, char *out) { return port::realpath(path, out, kPathLen - 1) == 0; }

// MEMGETINFO; its result (0 on success).
int get_info(int fd, nb_mtd_info *info) { return port::ioctl(fd, MEMGETINFO, info); }

// The common start of the buffer transfers: resolve, open, MEMGETINFO and
// page alignment. Returns 0 or the transfer's result.
u32 open_part(const char *who, const char *mtd, int flags, i64 offset, bool reading, Part *p) {
  char path[kPathLen] = {};
  if (!resolve(mtd, path)) return neg(-1);
  p->fd.reset(port::open(path, flags | O_NOFOLLOW | O_CLOEXEC));
  if (!p->fd.ok()) {
    __bsp_log(kFail, "[%s]Open %s failed, errno=%d\n", who, mtd, errno);
    return neg(-3);
  }
  int r = get_info(p->fd.get(), &p->info);
  if (r != 0) {
    __bsp_log(kFail, "[%s]Get nand meminfo failed, ret=%d\n", who, r);
    return static_cast<u32>(r);
  }
  if (p->ws() == 0 || p->es() == 0) return 0;  // refused by the length check
  if (offset < 0 || static_cast<u64>(offset) % p->ws() != 0) {
    if (reading)
      __bsp_log(kFail, "[%s]Start address is not page aligned", who);
    else
      __bsp_log(kFail, "[%s]start address is not page aligned\n", who);
    return neg(-4);
  }
  return 0;
}

// The partition name of a node path for the reserved-block requests: the
// name /proc/mtd gives the device ("mtd3" for "/dev/mtd3").
const char *node_name(const char *mtd) {
  const char *slash = strrchr(mtd, '/');
  return slash != nullptr ? slash + 1 : mtd;
}

// Bytes a write or update may use from the partition's start: the blocks
// reserved at the end are out of reach.
u64 write_limit(const char *who, const char *mtd, const Part &p, u32 *reserved) {
  u32 r = 0;
  u32 rc = nb_get_mtd_rsved_count(node_name(mtd), &r);
  if (rc != 0) {
    __bsp_log(kNotice, "[%s]get %s rsved percent fail, ret=%d\n", who, mtd, static_cast<int>(rc));
    r = 0;
  }
  *reserved = r;
  u64 res = static_cast<u64>(r) * p.es();
  return res >= p.size() ? 0 : p.size() - res;
}

// The position a transfer starts at: a start inside a bad block moves to
// the beginning of the next good block.
u64 start_pos(const char *who, const Part &p, u64 offset, u64 limit) {
  u64 blk = offset - offset % p.es();
  if (blk == offset || blk >= limit) return offset;
  u64 g = next_good_block(who, p.fd.get(), limit, p.es(), blk);
  return g == blk ? offset : g;
}

// Writes n bytes at pos with one request; true when all went.
bool write_at(int fd, u64 pos, const u8 *data, u64 n, ssize_t *got) {
  *got = 0;
  if (port::lseek(fd, static_cast<off_t>(pos), SEEK_SET) != static_cast<off_t>(pos)) return false;
  *got = port::write(fd, data, n);
  return *got == static_cast<ssize_t>(n);
}

bool read_at(int fd, u64 pos, u8 *data, u64 n, ssize_t *got) {
  *got = 0;
  if (port::lseek(fd, static_cast<off_t>(pos), SEEK_SET) != static_cast<off_t>(pos)) return false;
  *got = port::read(fd, data, n);
  return *got == static_cast<ssize_t>(n);
}

u64 round_up(u64 v, u32 m) { return (v + m - 1) / m * m; }

// The unit the update writes and checks in: a page, at least 512 bytes on
// flash with tiny pages (NOR), so that a block is not done byte by byte.
u32 update_unit(const Part &p) {
  u32 u = p.ws();
  while (u < 512 && p.es() % (u * 2) == 0) u *= 2;
  return u;
}

bool blank(const u8 *p, u64 n) {
  for (u64 i = 0; i < n; i++)
    if (p[i] != 0xFF) return false;
  return true;
}

// The common start of a write or update after the argument checks: the
// partition opened, the length within reach of the reserved blocks, and
// the start position. Returns 0 or the transfer's result.
u32 begin_write(const char *who, const char *verb, const char *mtd, int flags, i64 offset, u64 len, Part *p,
                u64 *limit, u64 *pos) {
  u32 rc = open_part(who, mtd, flags, offset, false, p);
  if (rc != 0) return rc;
  u32 reserved = 0;
  *limit = write_limit(who, mtd, *p, &reserved);
  u64 off = static_cast<u64>(offset);
  if (p->ws() == 0 || p->es() == 0 || off > *limit || len > *limit - off) {
    __bsp_log(kFail, "[%s]writesize=0x%x err, Buf too large: buf_len=%ld, msize=%u, offset=%ld, rsved_percent=%u\n",
              who, p->ws(), static_cast<long>(len), p->info.size, static_cast<long>(offset), reserved);
    return neg(-5);
  }
  *pos = start_pos(who, *p, off, *limit);
  if (*pos >= *limit) {
    __bsp_log(kFail, "[%s]%s %s failed, left: %ld\n", who, verb, mtd, static_cast<long>(len));
    return neg(-8);
  }
  return 0;
}

// At a block start (check), moves pos to the same place in the next good
// block; sets blk and in (pos's block and offset in it). False when no good
// block is left below limit (logged with over_fmt).
bool enter_block(const char *who, const Part &p, u64 limit, bool check, const char *over_fmt, u64 *pos, u64 *blk,
                 u64 *in) {
  *blk = *pos - *pos % p.es();
  *in = *pos - *blk;
  if (!check) return true;
  u64 g = next_good_block(who, p.fd.get(), limit, p.es(), *blk);
  if (g >= limit) {
    __bsp_log(kFail, over_fmt, who, static_cast<long>(g), static_cast<long>(limit));
    return false;
  }
  *blk = g;
  *pos = g + *in;
  return true;
}

}  // namespace

int check_bad_block(const char *who, int fd, u64 offset) {
  loff_t o = static_cast<loff_t>(offset);
  int r = port::ioctl(fd, MEMGETBADBLOCK, &o);
  if (r < 0)
    __bsp_log(kFail, "[%s]Check bad block(0x%08llx) failed(%d), errno=%d\n", who,
              static_cast<unsigned long long>(offset), r, errno);
  return r;
}

int mark_bad_block(const char *who, int fd, u64 offset) {
  loff_t o = static_cast<loff_t>(offset);
  int r = port::ioctl(fd, MEMSETBADBLOCK, &o);
  if (r < 0) {
    __bsp_log(kFail, "[%s]Mark bad block(0x%08llx) failed(%d), errno=%d\n", who,
              static_cast<unsigned long long>(offset), r, errno);
    return r;
  }
  return 0;
}

u64 next_good_block(const char *who, int fd, u64 size, u32 erasesize, u64 pos) {
  for (; pos < size; pos += erasesize) {
    if (check_bad_block(who, fd, pos) == 0) return pos;
    __bsp_log(kDetail, "Skipping bad block at 0x%08x\n", static_cast<unsigned>(pos));
  }
  __bsp_log(kFail, "[%s]Not enough space in MTD device", who);
  return pos;
}

}  // namespace bsp::nb::mtd

using namespace bsp;
using namespace bsp::nb::mtd;

extern "C" {

BSP_API u32 nb_mtd_erase(const char *mtd, u64 offset, i64 len) {
  static const char kWho[] = "nb_mtd_erase";
  if (mtd == nullptr) {
    __bsp_log(kFail, "[%s]Invalid para: null pointer\n", kWho);
    return neg(-1);
  }
  char path[kPathLen] = {};
  if (!resolve(mtd, path)) return neg(-1);
  struct stat st;
  if (port::stat(path, &st) != 0 || !S_ISCHR(st.st_mode)) {
    __bsp_log(kFail, "[%s]%s: not a char device\n", kWho, mtd);
    return neg(-1);
  }
  Part p;
  p.fd.reset(port::open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!p.fd.ok()) {
    __bsp_log(kFail, "[%s]Open %s failed, errno=%d\n", kWho, mtd, errno);
    return neg(-2);
  }
  int r = port::fstat(p.fd.get(), &st);
  if (r != 0) {
    __bsp_log(kFail, "[%s]fstat %s failed, ret=%d\n", kWho, mtd, r);
    return static_cast<u32>(r);
  }
  r = get_info(p.fd.get(), &p.info);
  if (r != 0) {
    __bsp_log(kFail, "[%s]Get nand meminfo failed, ret=%d\n", kWho, r);
    return static_cast<u32>(r);
  }
  if (p.es() == 0 || offset % p.es() != 0) {
    __bsp_log(kFail, "[%s]start address is not block size aligned\n", kWho);
    return neg(-3);
  }
  // A negative length is refused like a range past the end (it would
  // otherwise erase nothing and report success).
  if (len < 0 || offset > p.size() || static_cast<u64>(len) > p.size() - offset) {
    __bsp_log(kFail, "[%s]Invalid para: offset=0x%x, len=0x%x, mtd size=0x%x\n", kWho,
              static_cast<unsigned>(offset), static_cast<unsigned>(len), p.info.size);
    return neg(-4);
  }
  // The whole partition (length 0) ends at its end; a range moves its end
  // out by one block for each bad or failing block it meets.
  const bool whole = len == 0;
  u64 end = whole ? p.size() : offset + static_cast<u64>(len);
  __bsp_log(kDetail, "Erase %s start: offset=0x%lx, length=0x%lx\n", mtd, static_cast<unsigned long>(offset),
            static_cast<unsigned long>(end - offset));
  for (u64 pos = offset; pos < end; pos += p.es()) {
    if (end > p.size()) break;
    if (check_bad_block(kWho, p.fd.get(), pos) != 0) {
      __bsp_log(kDetail, "Not erasing bad block at 0x%08llx\n", static_cast<unsigned long long>(pos));
      if (!whole) end += p.es();
      continue;
    }
    erase_info_user e{static_cast<u32>(pos), p.es()};
    r = port::ioctl(p.fd.get(), MEMERASE, &e);
    if (r != 0) {
      if (!whole) end += p.es();
      __bsp_log(kNotice, "Erase(0x%08llx) failed(%d), mark as bad block\n", static_cast<unsigned long long>(pos), r);
      int m = mark_bad_block(kWho, p.fd.get(), pos);
      if (m != 0) return static_cast<u32>(m);
    }
  }
  if (end > p.size()) {
    __bsp_log(kNotice, "too many bad block\n");
    return neg(-5);
  }
  __bsp_log(kDetail, "Erase %s success\n", mtd);
  return 0;
}

BSP_API u32 nb_mtd_write_buf(const char *mtd, i64 offset, const u8 *buf, u64 len) {
  static const char kWho[] = "nb_mtd_write_buf";
  if (mtd == nullptr || buf == nullptr || len == 0) {
    __bsp_log(kFail, "[%s]Invalid para: mtd_name\n", kWho);
    return neg(-1);
  }
  Part p;
  u64 limit = 0, pos = 0;
  u32 rc = begin_write(kWho, "Write to", mtd, O_WRONLY, offset, len, &p, &limit, &pos);
  if (rc != 0) return rc;
  Buf page = alloc(p.ws());
  if (!page) {
    __bsp_log(kFail, "[%s]malloc(%u) failed!\n", kWho, p.ws());
    return neg(-6);
  }
  __bsp_log(kDetail, "Start write buf to %s, offset=%ld\n", mtd, static_cast<long>(pos));
  u64 done = 0;
  bool check = pos % p.es() == 0;  // a start inside a block was checked above
  while (done < len) {
    u64 blk = 0, in = 0;
    if (!enter_block(kWho, p, limit, check, "[%s]Write offset(%ld) over limit(%ld)\n", &pos, &blk, &in)) return neg(-7);
    check = true;
    // This block's part of the data: whole pages straight from the caller,
    // the last partial page padded with zeros.
    u64 n = std::min<u64>(p.es() - in, len - done);
    u64 whole = n / p.ws() * p.ws();
    ssize_t got = 0;
    bool ok = whole == 0 || write_at(p.fd.get(), pos, buf + done, whole, &got);
    if (ok && whole < n) {
      (void)memset_s(page.get(), p.ws(), 0, p.ws());
      (void)memcpy_s(page.get(), p.ws(), buf + done + whole, n - whole);
      ok = write_at(p.fd.get(), pos + whole, page.get(), p.ws(), &got);
    }
    if (!ok) {
      __bsp_log(kNotice, "write failed(%u,%ld), mark as bad block\n", p.ws(), static_cast<long>(got));
      int m = mark_bad_block(kWho, p.fd.get(), blk);
      if (m != 0) return static_cast<u32>(m);
      pos = blk + p.es() + in;  // the block's part again, in the next good block
      if (pos >= limit) {
        __bsp_log(kFail, "[%s]Write to %s failed, left: %ld\n", kWho, mtd, static_cast<long>(len - done));
        return neg(-8);
      }
      continue;
    }
    done += n;
    pos += round_up(n, p.ws());
    if (done < len && pos >= limit) {
      __bsp_log(kFail, "[%s]Write to %s failed, left: %ld\n", kWho, mtd, static_cast<long>(len - done));
      return neg(-8);
    }
  }
  __bsp_log(kDetail, "Write buf to %s success\n", mtd);
  return 0;
}

BSP_API u32 nb_mtd_update_buf(const char *mtd, i64 offset, const u8 *buf, i64 len) {
  static const char kWho[] = "nb_mtd_update_buf";
  if (mtd == nullptr || buf == nullptr || len <= 0) {
    __bsp_log(kFail, "[%s]Invalid para\n", kWho);
    return neg(-1);
  }
  Part p;
  u64 limit = 0, pos = 0;
  const u64 total = static_cast<u64>(len);
  u32 rc = begin_write(kWho, "Update to", mtd, O_RDWR, offset, total, &p, &limit, &pos);
  if (rc != 0) return rc;
  // The block image (the data merged into the block's present content) and
  // one unit for reading back.
  u32 unit = update_unit(p);
  Buf img = alloc(static_cast<u64>(p.es()) + unit);
  if (!img) {
    __bsp_log(kFail, "[%s]malloc(%u) failed!\n", kWho, p.es() + unit);
    return neg(-6);
  }
  u8 *chk = img.get() + p.es();
  u64 done = 0;
  bool check = pos % p.es() == 0;
  while (done < total) {
    u64 blk = 0, in = 0;
    if (!enter_block(kWho, p, limit, check, "[%s]Write offset(%ld) over limit(%ld)\n", &pos, &blk, &in)) return neg(-7);
    check = true;
    u64 n = std::min<u64>(p.es() - in, total - done);
    bool whole = in == 0 && n == p.es();
    bool failed = false;
    ssize_t got = 0;
    // A block the data covers only in part keeps the rest of its content:
    // it is read first, and written back after the erase.
    if (!whole && !read_at(p.fd.get(), blk, img.get(), p.es(), &got)) {
      __bsp_log(kNotice, "Read(0x%lx) check failed, need=%d, real=%ld\n", static_cast<unsigned long>(blk),
                static_cast<int>(p.es()), static_cast<long>(got));
      failed = true;
    }
    if (!failed) {
      (void)memcpy_s(img.get() + in, p.es() - in, buf + done, n);
      erase_info_user e{static_cast<u32>(blk), p.es()};
      int r = port::ioctl(p.fd.get(), MEMERASE, &e);
      if (r != 0) {
        __bsp_log(kNotice, "Erase(0x%08x) failed(%d), mark bad block\n", static_cast<unsigned>(blk), r);
        failed = true;
      }
    }
    for (u64 u = 0; !failed && u < p.es(); u += unit) {
      const u8 *src = img.get() + u;
      bool in_range = u + unit > in && u < in + n;
      if (!in_range && blank(src, unit)) continue;  // erased already
      u64 at = blk + u;
      if (!write_at(p.fd.get(), at, src, unit, &got)) {
        __bsp_log(kNotice, "write(0x%lx) failed(%u,%ld), mark bad block\n", static_cast<unsigned long>(at), unit,
                  static_cast<long>(got));
        failed = true;
      } else if (!read_at(p.fd.get(), at, chk, unit, &got)) {
        __bsp_log(kNotice, "Read(0x%lx) check failed, need=%d, real=%ld\n", static_cast<unsigned long>(at),
                  static_cast<int>(unit), static_cast<long>(got));
        failed = true;
      } else if (int d = memcmp(chk, src, unit); d != 0) {
        __bsp_log(kNotice, "Check(0x%lx) ret=%d, cnt=%ld\n", static_cast<unsigned long>(at), d,
                  static_cast<long>(done));
        failed = true;
      }
    }
    if (failed) {
      __bsp_log(kNotice, "mark(0x%lx) bad block\n", static_cast<unsigned long>(blk));
      int m = mark_bad_block(kWho, p.fd.get(), blk);
      if (m != 0) return static_cast<u32>(m);
      pos = blk + p.es() + in;
      if (pos >= limit) {
        __bsp_log(kFail, "[%s]Update to %s failed, left: %ld\n", kWho, mtd, static_cast<long>(total - done));
        return neg(-8);
      }
      continue;
    }
    done += n;
    pos = blk + p.es();
    if (done < total && pos >= limit) {
      __bsp_log(kFail, "[%s]Update to %s failed, left: %ld\n", kWho, mtd, static_cast<long>(total - done));
      return neg(-8);
    }
  }
  __bsp_log(kDetail, "Update buf to %s success\n", mtd);
  return 0;
}

BSP_API u32 nb_mtd_write(const char *mtd, const char *file, i64 offset) {
  static const char kWho[] = "nb_mtd_write";
  if (mtd == nullptr || file == nullptr) {
    __bsp_log(kFail, "[%s]Invalid para: mtd_name\n", kWho);
    return neg(-1);
  }
  char path[kPathLen] = {};
  if (!resolve(file, path)) return neg(-1);
  port::Fd fd(port::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) {
    __bsp_log(kFail, "[%s]Open %s failed, errno=%d\n", kWho, file, errno);
    return neg(-2);
  }
  struct stat st;
  int sr = port::fstat(fd.get(), &st);
  if (sr != 0 || st.st_size <= 0) {
    __bsp_log(kFail, "[%s]ftell return err or fsize is 0, fsize:0x%lx, errno:%d\n", kWho,
              sr != 0 ? 0ul : static_cast<unsigned long>(st.st_size), errno);
    return neg(-3);
  }
  u64 fsize = static_cast<u64>(st.st_size);
  Buf data = alloc(fsize);
  if (!data) {
    __bsp_log(kFail, "[%s]malloc(%ld) failed!\n", kWho, static_cast<long>(fsize));
    return neg(-3);
  }
  u64 got = 0;
  while (got < fsize) {
    ssize_t n = port::read(fd.get(), data.get() + got, fsize - got);
    if (n <= 0) break;
    got += static_cast<u64>(n);
  }
  if (got != fsize) {
    __bsp_log(kFail, "[%s]Read %s failed, cnt=%ld, fsize=%ld\n", kWho, file, static_cast<long>(got),
              static_cast<long>(fsize));
    return neg(-4);
  }
  fd.reset();
  __bsp_log(kDetail, "Start write %s to %s, offset=%ld, size=%ld\n", file, mtd, static_cast<long>(offset),
            static_cast<long>(fsize));
  return nb_mtd_write_buf(mtd, offset, data.get(), fsize);
}

BSP_API u32 nb_mtd_read_buf(const char *mtd, i64 offset, void *out, i64 len) {
  static const char kWho[] = "nb_mtd_read_buf";
  if (mtd == nullptr || out == nullptr || len <= 0) {
    __bsp_log(kFail, "[%s]Invalid para: mtd_name\n", kWho);
    return neg(-1);
  }
  Part p;
  u32 rc = open_part(kWho, mtd, O_RDONLY, offset, true, &p);
  if (rc != 0) return rc;
  u64 off = static_cast<u64>(offset);
  u64 total = static_cast<u64>(len);
  if (p.ws() == 0 || p.es() == 0 || off > p.size() || total > p.size() - off) {
    __bsp_log(kFail, "[%s]Invalid size: writesize=0x%x, rlen=%ld, msize=%u, offset=%ld\n", kWho, p.ws(),
              static_cast<long>(len), p.info.size, static_cast<long>(offset));
    return neg(-5);
  }
  u64 limit = p.size();
  u64 pos = start_pos(kWho, p, off, limit);
  if (pos >= limit) {
    __bsp_log(kFail, "[%s]Read %s failed, left: %ld\n", kWho, mtd, static_cast<long>(len));
    return neg(-9);
  }
  Buf page = alloc(p.ws());
  if (!page) {
    __bsp_log(kFail, "[%s]Malloc(%u) failed!\n", kWho, p.ws());
    return neg(-6);
  }
  if (memset_s(page.get(), p.ws(), 0, p.ws()) != 0) {
    __bsp_log(kFail, "[%s]mtd read buf, memset_s failed, rc = %d.\n", kWho, -1);
    return neg(-10);
  }
  __bsp_log(kDetail, "Start read %s to buf, offset=%ld, length=%ld\n", mtd, static_cast<long>(pos),
            static_cast<long>(len));
  u8 *dst = static_cast<u8 *>(out);
  u64 done = 0;
  bool check = pos % p.es() == 0;
  while (done < total) {
    u64 blk = 0, in = 0;
    if (!enter_block(kWho, p, limit, check, "[%s]Read offset(%ld) over limit(%ld)\n", &pos, &blk, &in)) return neg(-7);
    check = true;
    u64 n = std::min<u64>(p.es() - in, total - done);
    u64 whole = n / p.ws() * p.ws();
    if (port::lseek(p.fd.get(), static_cast<off_t>(pos), SEEK_SET) != static_cast<off_t>(pos)) {
      __bsp_log(kFail, "[%s]lseek fd failed, errno = %d\n", kWho, errno);
      return neg(-11);
    }
    ssize_t got = whole == 0 ? 0 : port::read(p.fd.get(), dst + done, whole);
    if (got != static_cast<ssize_t>(whole)) {
      __bsp_log(kFail, "[%s]Read failed, need=%d, real=%ld\n", kWho, static_cast<int>(whole), static_cast<long>(got));
      return neg(-8);
    }
    if (whole < n) {
      got = port::read(p.fd.get(), page.get(), p.ws());
      if (got != static_cast<ssize_t>(p.ws())) {
        __bsp_log(kFail, "[%s]Read failed, need=%d, real=%ld\n", kWho, static_cast<int>(p.ws()), static_cast<long>(got));
        return neg(-8);
      }
      (void)memcpy_s(dst + done + whole, total - done - whole, page.get(), n - whole);
    }
    done += n;
    pos += round_up(n, p.ws());
    if (done < total && pos >= limit) {
      __bsp_log(kFail, "[%s]Read %s failed, left: %ld\n", kWho, mtd, static_cast<long>(total - done));
      return neg(-9);
    }
  }
  __bsp_log(kDetail, "Read %s to buf success\n", mtd);
  return 0;
}

BSP_API u32 nb_mtd_read(const char *mtd, const char *file, i64 offset, i64 len) {
  static const char kWho[] = "nb_mtd_read";
  if (mtd == nullptr || file == nullptr || len == 0) {
    __bsp_log(kFail, "[%s]Invalid para: mtd_name\n", kWho);
    return neg(-1);
  }
  if (len < 1) {
    __bsp_log(kFail, "[%s]read_len is invalided!\n", kWho);
    return neg(-1);
  }
  char path[kPathLen] = {};
  if (!resolve(file, path)) return neg(-1);
  Buf data = alloc(static_cast<u64>(len));
  if (!data) {
    __bsp_log(kFail, "[%s]Malloc(%ld) failed!\n", kWho, static_cast<long>(len));
    return neg(-2);
  }
  __bsp_log(kDetail, "Start read %s to %s, offset=%ld, length=%ld\n", mtd, file, static_cast<long>(offset),
            static_cast<long>(len));
  u32 rc = nb_mtd_read_buf(mtd, offset, data.get(), len);
  if (rc != 0) return rc;
  // The file must exist already: it is opened without being created.
  port::Fd fd(port::open(path, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) {
    __bsp_log(kFail, "[%s]Open %s failed, errno=%d\n", kWho, file, errno);
    return neg(-4);
  }
  u64 put = 0, total = static_cast<u64>(len);
  while (put < total) {
    ssize_t n = port::write(fd.get(), data.get() + put, total - put);
    if (n <= 0) break;
    put += static_cast<u64>(n);
  }
  if (put != total) {
    __bsp_log(kFail, "[%s]Write failed, need=%ld, real=%ld\n", kWho, static_cast<long>(len), static_cast<long>(put));
    return neg(-5);
  }
  __bsp_log(kDetail, "Read %s to file success\n", mtd);
  return 0;
}

BSP_API u32 nb_mtd_mark(const char *mtd, i64 offset, i32 mark) {
  static const char kWho[] = "nb_mtd_mark";
  if (mtd == nullptr) {
    __bsp_log(kFail, "[%s]Invalid para\n", kWho);
    return neg(-1);
  }
  char path[kPathLen] = {};
  if (!resolve(mtd, path)) return neg(-1);
  Part p;
  p.fd.reset(port::open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!p.fd.ok()) {
    __bsp_log(kFail, "[%s]Open %s failed, errno=%d\n", kWho, mtd, errno);
    return neg(-2);
  }
  int r = get_info(p.fd.get(), &p.info);
  if (r != 0) {
    __bsp_log(kFail, "[%s]Get nand meminfo failed, ret=%d\n", kWho, r);
    return static_cast<u32>(r);
  }
  if (offset < 0 || p.es() == 0 || static_cast<u64>(offset) % p.es() != 0) {
    __bsp_log(kFail, "[%s]start address is not block size aligned\n", kWho);
    return neg(-3);
  }
  if (static_cast<u64>(offset) >= p.size()) {
    __bsp_log(kFail, "[%s]Invalid para: offset=0x%x, mtd size=0x%x\n", kWho, static_cast<unsigned>(offset), p.info.size);
    return neg(-4);
  }
  if (mark != 0) {
    loff_t o = offset;
    r = port::ioctl(p.fd.get(), MEMSETBADBLOCK, &o);
    if (r != 0) {
      __bsp_log(kFail, "[%s]Mark %s, offset=0x%lx bad block failed, ret=%d\n", kWho, mtd,
                static_cast<unsigned long>(offset), r);
      return static_cast<u32>(r);
    }
  } else {
    erase_info_user e{static_cast<u32>(offset), p.es()};
    r = port::ioctl(p.fd.get(), MEMERASE, &e);
    // An erase that leaves the block marked has not unmarked it.
    if (r == 0 && check_bad_block(kWho, p.fd.get(), static_cast<u64>(offset)) != 0) r = -5;
    if (r != 0) {
      __bsp_log(kFail, "[%s]Erase to unmark %s bad block(0x%x) failed, ret=%d\n", kWho, mtd,
                static_cast<unsigned>(offset), r);
      return static_cast<u32>(r);
    }
  }
  __bsp_log(kDetail, "%s %s, offset=0x%x bad block success\n", mark != 0 ? "Mark" : "Unmark", mtd,
            static_cast<unsigned>(offset));
  return 0;
}

}  // extern "C"
