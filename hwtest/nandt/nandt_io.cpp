// NAND test engine, lowest layer: the log hooks and the console printer,
// opening a partition by name, erase and bad blocks, page and OOB I/O with
// the ECC statistics of every read, the OOB management record and the dump.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>

#include <algorithm>
#include <string>

#include "bsp/log.h"
#include "bsp/mml.h"
#include "bsp/nandt.h"
#include "hwtest/nandt/nandt_internal.h"
#include "port/port.h"
#include "runtime/securec/securec.h"
#include "runtime/util/crc32_impl.h"

namespace bsp::nandt {
namespace {

// The three hooks are set together by nandt_log_func_register. A null hook does not mean the same
// for all of them: info and err lines fall back to nandt_printf, while dbg lines are dropped.
nandt_log_fn g_prt = nullptr;
nandt_log_fn g_err = nullptr;
nandt_log_fn g_dbg = nullptr;

// Formats the line once, cut at 4095 characters, and hands it on as the argument of "%s". Passing
// the finished text as the format itself would make a percent sign in it, for example from a
// partition name, be read as a conversion.
void emit(nandt_log_fn hook, const char *fmt, va_list ap) {
  char line[4096];
  if (vsnprintf(line, sizeof line, fmt, ap) < 0) return;
  if (hook)
    hook("%s", line);
  else
    nandt_printf("%s", line);
}

}  // namespace

void info(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  emit(g_prt, fmt, ap);
  va_end(ap);
}
void err(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  emit(g_err, fmt, ap);
  va_end(ap);
}
void dbg(const char *fmt, ...) {
  // Without this return a null debug hook would send debug lines to the console, because emit
  // treats a missing hook as a request for nandt_printf.
  if (!g_dbg) return;
  va_list ap;
  va_start(ap, fmt);
  emit(g_dbg, fmt, ap);
  va_end(ap);
}

// Cuts the record into chunks of step_size bytes and puts one chunk in each slot, a slot being
// oob_size / steps bytes wide. With 64 OOB bytes, 4 steps of 8 bytes and offset 4, the slot is 16,
// so chunks land at 4, 20, 36 and 52. The first page takes 32 of the 44 bytes and the second takes
// 8 at offset 4 and the last 4 at offset 20. The caller's buffer must cover record_pages pages at
// the given stride.
void scatter_record(const nandt_dev *d, const nandt_oob_info *rec, uint8_t *oob, int stride) {
  const nandt_config &c = d->config;
  uint32_t steps = c.oob_avail_steps, size = c.oob_avail_step_size;
  // Zero steps would divide by zero below, and a zero size would keep done from growing, so the
  // loop would not end.
  if (steps == 0 || size == 0) return;
  uint32_t slot = static_cast<uint32_t>(d->oob_size) / steps;
  const uint8_t *src = reinterpret_cast<const uint8_t *>(rec);
  uint32_t done = 0;
  for (int page = 0; done < sizeof(nandt_oob_info); page++)
    for (uint32_t j = 0; j < steps && done < sizeof(nandt_oob_info); j++) {
      uint32_t n = std::min<uint32_t>(size, sizeof(nandt_oob_info) - done);
      memcpy(oob + page * stride + c.oob_avail_step_offset + j * slot, src + done, n);
      done += n;
    }
}

// The exact inverse of scatter_record: both must walk pages, slots and chunk sizes in the same
// order, or records already in flash become unreadable. The stride is the distance between pages
// in the caller's buffer, which may be larger than oob_size.
void gather_record(const nandt_dev *d, nandt_oob_info *rec, const uint8_t *oob, int stride) {
  const nandt_config &c = d->config;
  uint32_t steps = c.oob_avail_steps, size = c.oob_avail_step_size;
  uint8_t *dst = reinterpret_cast<uint8_t *>(rec);
  if (steps == 0 || size == 0) {
    // With no placement configured the result is all 0xFF, which record_is_none takes as "no
    // record", so callers need no separate case for it.
    memset(rec, 0xFF, sizeof *rec);
    return;
  }
  uint32_t slot = static_cast<uint32_t>(d->oob_size) / steps;
  uint32_t done = 0;
  for (int page = 0; done < sizeof(nandt_oob_info); page++)
    for (uint32_t j = 0; j < steps && done < sizeof(nandt_oob_info); j++) {
      uint32_t n = std::min<uint32_t>(size, sizeof(nandt_oob_info) - done);
      memcpy(dst + done, oob + page * stride + c.oob_avail_step_offset + j * slot, n);
      done += n;
    }
}

// No record: every byte 0xFF but the bit-flip counter, which the engine
// keeps in memory for blocks without a record too.
bool record_is_none(const nandt_oob_info &r) {
  // The skipped first four bytes are the counter. The comparison with 1 matters because
  // nandt_check_pattern can also return -1.
  return nandt_check_pattern(reinterpret_cast<const u8 *>(&r) + 4, 0xFF, sizeof r - 4) == 1;
}
// Clearing also sets the bit-flip counter to 0xFFFFFFFF, which is -1 as an int. fill_record and
// nandt_add_bitflips both take such a negative value as zero.
void record_clear(nandt_oob_info *r) { memset(r, 0xFF, sizeof *r); }

void make_filler(nandt_dev *d, uint8_t *buf) {
  memset(buf, 0xFF, static_cast<size_t>(d->peb_size));
  int first = static_cast<int>(d->config.oob_avail_start_page);
  // The bound on page_num keeps the fill inside the buffer when the configured record pages reach
  // past the end of the block.
  for (int p = first; p < first + record_pages(d->config) && p < d->page_num; p++)
    memset(buf + static_cast<size_t>(p) * d->min_io_size, 0xAD, static_cast<size_t>(d->min_io_size));
}

namespace {

// The text of /proc/mtd (cut at 64 KiB).
std::string proc_mtd(int *err_out) {
  std::string text;
  port::Fd fd(port::open("/proc/mtd", O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) {
    *err_out = errno;
    return text;
  }
  char buf[4096];
  // The text may arrive in several pieces, so reading goes on until end of file. An interrupted
  // read is repeated. The size limit is tested after a piece is appended, so the text can exceed
  // 64 KiB by less than one buffer.
  for (;;) {
    ssize_t n = port::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > 65536) break;
  }
  *err_out = 0;
  return text;
}

// The /proc/mtd line of the partition named exactly name (the quoted name
// column is compared whole, so "fs" does not find "rootfs").
bool find_line(const std::string &text, const char *name, std::string *line) {
  std::string want = std::string("\"") + name + "\"";
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string l = text.substr(pos, std::min<size_t>(end - pos, 255));
    pos = end + 1;
    size_t at = l.find(want);
    // The quoted name must also end the line, and the "mtd" prefix leaves out the column header
    // line. Because lines are clipped to 255 characters above, an entry longer than that loses its
    // end and does not match.
    if (at != std::string::npos && at + want.size() == l.size() && l.compare(0, 3, "mtd") == 0) {
      *line = l;
      return true;
    }
  }
  return false;
}

const char *kProcMtd = "/proc/mtd";

// The kernel's counters are running totals, so one call says nothing by itself: callers take them
// before and after a read and compare. The argument which selects the wording of the message, 1
// for the snapshot before and any other value for the one after. A failed request gives -14,
// distinct from the -74 used for an uncorrectable page.
int ecc_stats(nandt_dev *d, mtd_ecc_stats *s, int which) {
  if (port::ioctl(static_cast<int>(d->fd), ECCGETSTATS, s) != 0) {
    if (which == 1)
      err("nandt err: Failed to ECCGETSTATS1 ioctl dev \"%s\".(ErrorCode=%d)\r\n", d->name, errno);
    else
      err("nandt err: Failed to ECCGETSTATS2 ioctl dev \"%s\".(ErrorCode=%d)\r\n", d->name, errno);
    return -14;
  }
  return 0;
}

// The OOB request itself: the 64-bit form first, the legacy one after it
// (only when the kernel lacks the 64-bit one, for writes). 0, -5 or -22.
int oob_transfer(nandt_dev *d, bool write, u64 addr, u64 len, void *buf) {
  // Callers check address and length first, because nothing here does. A read that fails for any
  // reason is tried again with the legacy request, while a write gets that second try only on
  // ENOTTY.
  int fd = static_cast<int>(d->fd);
  const char *name64 = write ? "MEMWRITEOOB64" : "MEMREADOOB64";
  mtd_oob_buf64 b64{};
  b64.start = addr;
  b64.length = static_cast<u32>(len);
  b64.usr_ptr = reinterpret_cast<uintptr_t>(buf);
  int r = port::ioctl(fd, write ? MEMWRITEOOB64 : MEMREADOOB64, &b64);
  if (r == 0) return 0;
  // errno is saved before err runs, since the logging may change it and the decisions below depend
  // on it.
  int e = errno;
  if (e != ENOTTY)
    err("nandt err: %s ioctl failed for mtd%d, offset 0x%llx (eraseblock 0x%llx)(ret=%d)\r\n", name64, d->mtd_num,
        static_cast<unsigned long long>(addr), static_cast<unsigned long long>(addr / d->peb_size), r);
  // A write the kernel refused for another reason than a missing request
  // is not sent again: a second program of the same OOB would stack on
  // whatever the first one left.
  if (write && e != ENOTTY) return -5;
  // The legacy request holds its start in 32 bits. Without this check an address past 4 GiB would
  // be truncated and the request would reach a different block.
  if (addr > 0xFFFFFFFFull) {
    err("nandt err: this system can addr only up to addr %lu", 4294967295ul);
    return -22;
  }
  mtd_oob_buf b{};
  b.start = static_cast<u32>(addr);
  b.length = static_cast<u32>(len);
  b.ptr = static_cast<unsigned char *>(buf);
  r = port::ioctl(fd, write ? MEMWRITEOOB : MEMREADOOB, &b);
  if (r != 0) {
    err("nandt err: %s ioctl failed for mtd%d, offset 0x%llx (eraseblock 0x%llx)(ret=%d,%d)\r\n",
        write ? "MEMWRITEOOB" : "MEMREADOOB", d->mtd_num, static_cast<unsigned long long>(addr),
        static_cast<unsigned long long>(addr / d->peb_size), r, errno);
    return -5;
  }
  return 0;
}

// known_before: statistics already taken right before this request (the
// end of the page read just done); after receives those at its end.
int oob_rw(nandt_dev *d, bool write, u64 addr, u64 len, void *buf, const mtd_ecc_stats *known_before = nullptr,
           mtd_ecc_stats *after_out = nullptr) {
  // Addresses are byte offsets in the partition, counted in page data and not in OOB. The
  // remainder within the page serves as the offset into that page's OOB, and the request must stay
  // inside the OOB of one page. With 64 OOB bytes, an address 4 bytes into a page allows a length
  // of up to 60.
  u64 total = static_cast<u64>(d->peb_count) * static_cast<u64>(d->peb_size);
  if (addr >= total) {
    err("nandt err: bad page addr 0x%llx, mtd%d has %d eraseblocks (%llu bytes)\r\n",
        static_cast<unsigned long long>(addr), d->mtd_num, d->peb_count, static_cast<unsigned long long>(total));
    return -22;
  }
  u64 in_page = d->min_io_size > 0 ? addr % static_cast<u64>(d->min_io_size) : 0;
  if (len == 0 || in_page + len > static_cast<u64>(d->oob_size) || buf == nullptr) {
    err("nandt err: Cannot write 0x%llx OOB bytes to addr 0x%llx (OOB offset %lu) - mtd%d OOB size is only %d "
        "bytes\r\n",
        static_cast<unsigned long long>(len), static_cast<unsigned long long>(addr),
        static_cast<unsigned long>(in_page), d->mtd_num, d->oob_size);
    return -22;
  }
  mtd_ecc_stats before{}, after{};
  // Reusing the caller's snapshot saves one ioctl per page. It is right only if nothing read the
  // device since it was taken, otherwise those corrections would be counted here. Writes need no
  // statistics at all.
  if (known_before != nullptr)
    before = *known_before;
  else if (!write && ecc_stats(d, &before, 1) != 0)
    return -14;
  int r = oob_transfer(d, write, addr, len, buf);
  if (r != 0) return r;
  if (write) return 0;
  if (ecc_stats(d, &after, 2) != 0) return -14;
  // The snapshot is handed out before the ECC check, so the caller has it even when this read ends
  // in -74.
  if (after_out != nullptr) *after_out = after;
  if (after.failed != before.failed) {
    err("nandt err: oob ECC error when read %lld oob from mtd%d (offset %lld)\r\n", static_cast<long long>(len),
        d->mtd_num, static_cast<long long>(addr));
    return -74;
  }
  // A successful read returns the number of corrected bits, so a positive result is not an error
  // and callers must test for a negative one. A successful write returns 0.
  int diff = static_cast<int>(after.corrected - before.corrected);
  if (diff > 4)
    info("nandt info: block: %lld, oob offset: %lld, corrected ECC: %d\r\n",
         static_cast<long long>(addr / d->peb_size), static_cast<long long>(addr % d->peb_size), diff);
  return diff;
}

bool check_rw_range(nandt_dev *d, int offset, int len, bool write) {
  // The sum is formed in 64 bits, so a large offset plus a large length cannot wrap around and
  // pass. Just the offset is tested for page alignment here; callers check the length themselves.
  if (offset < 0 || len < 0 || static_cast<long long>(offset) + len > d->peb_size) {
    err("nandt err: bad offset %d or length %d, mtd%d eraseblock size is %d\r\n", offset, len, d->mtd_num,
        d->peb_size);
    return false;
  }
  if (offset % d->min_io_size != 0) {
    if (write)
      err("nandt err: write offset %d is not aligned to mtd%d min. I/O size %d\r\n", offset, d->mtd_num,
          d->min_io_size);
    else
      err("nandt err: read offset %d is not aligned to mtd%d min. I/O size %d\r\n", offset, d->mtd_num,
          d->min_io_size);
    return false;
  }
  return true;
}

}  // namespace

// The pages are read with pread, so the file position is not touched and the page order is free.
// The result is the corrected count or a negative code. After a failure buf may hold part of the
// block.
int read_whole(nandt_dev *d, int pnum, u8 *buf, u8 *oob, bool descending) {
  if (nandt_mtd_valid_erase_block(d, pnum) != 0) return -22;
  const int pg = d->min_io_size;
  const off_t base = static_cast<off_t>(pnum) * d->peb_size;
  mtd_ecc_stats before{}, after{};
  if (ecc_stats(d, &before, 1) != 0) return -14;
  for (int i = 0; i < d->page_num; i++) {
    // The order changes just the sequence of reads: page p goes to its own place in buf either
    // way, so ascending and descending reads give the same layout.
    const int p = descending ? d->page_num - 1 - i : i;
    const off_t off = static_cast<off_t>(p) * pg;
    ssize_t n = port::pread(static_cast<int>(d->fd), buf + off, static_cast<size_t>(pg), base + off);
    if (n != pg) {
      err("nandt err: cannot read %d bytes from mtd%d (eraseblock %d, offset %d)\r\n", pg, d->mtd_num, pnum,
          static_cast<int>(off));
      return n < 0 ? static_cast<int>(n) : -5;
    }
  }
  if (oob != nullptr) {
    // The OOB of consecutive pages in as few requests as the character
    // device takes (at most 4096 bytes each).
    const int per_req = std::max(1, 4096 / d->oob_size);
    // With 64 OOB bytes per page, one request covers 64 pages. The lower bound of 1 on per_req
    // keeps the loop moving if the OOB is larger than 4096 bytes. These requests span several
    // pages, so they go straight to oob_transfer; oob_rw would refuse them as longer than one
    // page's OOB.
    for (int p = 0; p < d->page_num; p += per_req) {
      const int k = std::min(per_req, d->page_num - p);
      int r = oob_transfer(d, false, static_cast<u64>(base) + static_cast<u64>(p) * pg,
                           static_cast<u64>(k) * d->oob_size, oob + static_cast<size_t>(p) * d->oob_size);
      if (r != 0) {
        err("nandt err: cannot readoob %d bytes from mtd%d (eraseblock %d, offset %d, ret %d)\r\n", k * d->oob_size,
            d->mtd_num, pnum, p * pg, r);
        return r;
      }
    }
  }
  // Taken after the OOB requests, so errors met while reading the OOB count towards the block as
  // well.
  if (ecc_stats(d, &after, 2) != 0) return -14;
  if (after.failed != before.failed) {
    err("nandt err: ECC error when read %d bytes from mtd%d (eraseblock %d, offset %d)\r\n", d->peb_size, d->mtd_num,
        pnum, 0);
    return -74;
  }
  int diff = static_cast<int>(after.corrected - before.corrected);
  if (diff > 4) info("nandt info: block: %d, offset: %d, corrected ECC: %d\r\n", pnum, d->peb_size, diff);
  return diff;
}

// Fills the record in memory and writes nothing to flash. Each call raises the erase counter and
// takes a new sequence number, so calling it twice for one erase counts that erase twice. data_crc
// must be the CRC of the bytes that will go to flash with the record, or the later data check
// fails.
void fill_record(nandt_dev *dev, nandt_peb *peb, int peb_type, int next_pnum, int backup_pnum, u32 peb_status,
                 u32 data_crc) {
  nandt_oob_info &r = peb->rec;
  r.magic = NANDT_OOB_MAGIC;
  r.peb_type = peb_type;
  r.cur_pnum = static_cast<i32>(peb->pnum);
  r.next_pnum = next_pnum;
  r.backup_pnum = backup_pnum;
  r.peb_status = peb_status;
  nandt_inc_ec(&r);
  // Incremented before use, so this record is numbered above the highest number known so far.
  // max_sqnum must therefore already cover the records found in flash when new ones are made.
  r.sqnum = static_cast<u32>(++dev->max_sqnum);
  // A record fresh from record_clear holds -1 here, which would otherwise be stored as a huge flip
  // count.
  if (static_cast<int>(r.bitflips) < 0) r.bitflips = 0;
  r.data_crc32 = data_crc;
  // This must come last: it covers the nine fields from byte 8 to byte 43, including ec, sqnum and
  // data_crc32 set above. The first 8 bytes, the flip counter and this CRC itself, are outside it,
  // so the counter can change later without making the record invalid.
  r.manage_crc32 = nandt_crc32(0, reinterpret_cast<const u8 *>(&r) + 8, 36);
}

}  // namespace bsp::nandt

using namespace bsp::nandt;
namespace port = bsp::port;

extern "C" {

// Replaces all three hooks at once; passing null puts a hook back to its default. The pointers are
// plain globals, shared by every open device.
BSP_API int nandt_log_func_register(nandt_log_fn prt, nandt_log_fn err_fn, nandt_log_fn dbg_fn) {
  g_prt = prt;
  g_err = err_fn;
  g_dbg = dbg_fn;
  return 0;
}
BSP_API nandt_log_fn get_nandt_log_prt(void) { return g_prt; }
BSP_API nandt_log_fn get_nandt_log_err(void) { return g_err; }
BSP_API nandt_log_fn get_nandt_log_dbg(void) { return g_dbg; }

BSP_API int nandt_printf(const char *fmt, ...) {
  static char buf[4096];
  if (fmt == nullptr) {
    dc_mml_scmd_printf("nandt_printf error\n");
    return -1;
  }
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return -1;
  struct timespec ts{};
  // Without a clock reading the line is not printed and -1 is returned. If just the conversion to
  // local time fails, the line still goes out with an empty date before the milliseconds.
  if (port::active().realtime(&ts) != 0) return -1;
  char when[32] = "";
  struct tm tmv{};
  time_t secs = ts.tv_sec;
  if (localtime_r(&secs, &tmv) != nullptr) strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &tmv);
  dc_mml_scmd_printf("[%s.%03u]%s", when, static_cast<unsigned>(ts.tv_nsec / 1000000), buf);
  return 0;
}

// The raw register of the IEEE 802.3 CRC-32: the library's CRC back-ends
// without the inversions on entry and exit.
BSP_API u32 nandt_crc32(u32 crc, const void *buf, int len) {
  // Empty or null input returns the given value unchanged, so a CRC can be built up piece by piece
  // by passing the previous result in. With a start value of 0, a run of zero bytes leaves the
  // register at 0, because nothing is inverted.
  if (buf == nullptr || len <= 0) return crc;
  return bsp::crc32::crc32_update(crc, static_cast<const u8 *>(buf), static_cast<size_t>(len));
}

// Returns 0 with the number in *num, -1 for null arguments, a negative errno when the list cannot
// be opened, or -3 when no partition has exactly this name. On failure *num is left alone.
BSP_API int nandt_mtd_get_dev_num(const char *name, int *num) {
  if (name == nullptr || num == nullptr) return -1;
  int e = 0;
  std::string text = proc_mtd(&e);
  if (e != 0) {
    err("nandt err: Failed to open file \"%s\".(ErrorCode=%d)\r\n", kProcMtd, e);
    return -e;
  }
  std::string line;
  if (!find_line(text, name, &line)) return -3;
  *num = static_cast<int>(strtol(line.c_str() + 3, nullptr, 10));
  return 0;
}

// Finds the partition, opens its device and fills in the geometry. On success dev->fd is open and
// belongs to the caller until nandt_mtd_release_dev_info. Failures before the open leave dev->fd
// as it was, and those from the open onwards leave it at -1.
BSP_API int nandt_mtd_get_dev_info(const char *name, nandt_dev *dev) {
  if (name == nullptr || dev == nullptr) {
    err("nandt err: Invalid input parameters.\r\n");
    return -22;
  }
  int num = -1;
  int r = nandt_mtd_get_dev_num(name, &num);
  if (r != 0) {
    err("nandt err: Failed to find MTD device \"%s\".(ErrorCode=%d)\r\n", name, r);
    return r;
  }
  info("nandt info: Get mtd \"%s\" device number %d\r\n", name, num);
  dev->mtd_num = num;
  char path[64];
  snprintf(path, sizeof path, "/dev/mtd%d", num);
  // Opened for reading and writing because erases and programs go through the same descriptor.
  // O_NOFOLLOW makes the open fail if the device path is a symbolic link.
  int fd = port::open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    err("nandt err: Failed to open file \"%s\".(ErrorCode=%d)\r\n", path, errno);
    dev->fd = -1;
    return -1;
  }
  dev->fd = fd;
  // From here on every failure must return through this helper, or the descriptor leaks and
  // dev->fd keeps a number that is later closed by mistake or reused.
  auto fail = [&]() {
    port::close(fd);
    dev->fd = -1;
    return -1;
  };
  mtd_info_user mi{};
  r = port::ioctl(fd, MEMGETINFO, &mi);
  if (r != 0) {
    err("nandt err: Failed to MEMGETINFO ioctl dev \"%s\".(ErrorCode=%d,%d)\r\n", path, r, errno);
    return fail();
  }
  dev->type = mi.type;
  dev->peb_size = static_cast<i32>(mi.erasesize);
  dev->min_io_size = static_cast<i32>(mi.writesize);
  dev->oob_size = static_cast<i32>(mi.oobsize);
  int e = 0;
  std::string text = proc_mtd(&e);
  // The size comes from the list and not from MEMGETINFO, whose size field has 32 bits and cannot
  // express 4 GiB or more. It stays 0 if the list cannot be read or the name is gone, and the size
  // check below then refuses the device.
  dev->mtd_size = 0;
  std::string line;
  if (e != 0) {
    err("nandt err: Failed to open file \"%s\".(ErrorCode=%d)\r\n", kProcMtd, e);
  } else if (find_line(text, name, &line)) {
    // The size is the hexadecimal column after the first blank. For a line starting "mtd5:
    // 10000000 00020000" it is 0x10000000, which with blocks of 0x20000 bytes gives 2048 blocks.
    size_t blank = line.find(' ');
    if (blank != std::string::npos) dev->mtd_size = strtoull(line.c_str() + blank + 1, nullptr, 16);
  }
  info("nandt info: mtd size 0x%llx\r\n", static_cast<unsigned long long>(dev->mtd_size));
  // These checks come before the divisions by page and block size below, and much of the later
  // code divides by the same fields without testing them again.
  if (dev->min_io_size < 1) {
    err("nandt err: mtd%d (%s) has insane min. I/O unit size %d\r\n", num, name, dev->min_io_size);
    return fail();
  }
  if (dev->peb_size < 1 || dev->min_io_size > dev->peb_size) {
    err("nandt err: mtd%d (%s) has insane eraseblock size %d\r\n", num, name, dev->peb_size);
    return fail();
  }
  if (dev->mtd_size == 0 || dev->mtd_size < static_cast<u64>(dev->peb_size)) {
    err("nandt err: mtd%d (%s) has insane size %lld\r\n", num, name, static_cast<long long>(dev->mtd_size));
    return fail();
  }
  // The record functions keep each page's OOB in a stack buffer of MAX_NAND_TEST_OOB_USR_SIZE
  // bytes, so a larger OOB would overrun it. A zero OOB could not hold a record and would be a
  // divisor of zero in read_whole.
  if (dev->oob_size == 0 || dev->oob_size > MAX_NAND_TEST_OOB_USR_SIZE) {
    err("nandt err: mtd%d (%s) has too big oob size %d, should increase MAX_NAND_TEST_OOB_USR_SIZE\r\n", num, name,
        dev->oob_size);
    return fail();
  }
  // The division rounds down, so a tail shorter than one block is not part of the tested range.
  dev->peb_count = static_cast<i32>(dev->mtd_size / static_cast<u64>(dev->peb_size));
  scan_forget(dev, 0, dev->peb_count);  // nothing seen of this partition yet
  dev->page_num = dev->peb_size / dev->min_io_size;
  static const struct {
    int type;
    const char *text;
  } kTypes[] = {{1, "ram"}, {2, "rom"}, {3, "nor"}, {4, "nand"}, {6, "dataflash"}, {7, "ubi"}};
  const char *ts = nullptr;
  for (const auto &t : kTypes)
    if (t.type == dev->type) ts = t.text;
  if (dev->type == 0) {
    err("nandt err: mtd%d (%s) is removable and is not present\r\n", num, name);
    return fail();
  }
  // A type that is not in the table is refused here, without a log line of its own.
  if (ts == nullptr) return fail();
  if (bsp::strcpy_s(dev->type_str, sizeof dev->type_str, ts) != 0) return fail();
  // 63 characters plus the terminator is the longest name accepted.
  if (strlen(name) > 63 || bsp::strcpy_s(dev->name, sizeof dev->name, name) != 0) return fail();
  return 0;
}

BSP_API void nandt_mtd_release_dev_info(nandt_dev *dev) {
  if (dev == nullptr) {
    err("nandt err: nandt dev error\r\n");
    return;
  }
  // Setting the descriptor to -1 afterwards makes a second release do nothing, and keeps a number
  // that the system may have given to another file from being closed.
  if (dev->fd >= 0) port::close(static_cast<int>(dev->fd));
  dev->fd = -1;
}

// Returns 0 for a block inside the partition, -1 for a null device and -2 for a number out of
// range. The erase and bad-block calls pass these codes on, while the read and write calls turn
// them into -22.
BSP_API int nandt_mtd_valid_erase_block(nandt_dev *dev, int pnum) {
  if (dev == nullptr) {
    err("nandt err: Input null nandt device.\r\n");
    return -1;
  }
  if (pnum < 0 || pnum >= dev->peb_count) {
    err("nandt err: bad eraseblock number %d, mtd%d has %d eraseblocks\r\n", pnum, dev->mtd_num, dev->peb_count);
    return -2;
  }
  return 0;
}

BSP_API int nandt_mtd_erase_multi(nandt_dev *dev, int pnum, int count) {
  if (dev == nullptr || count <= 0) {
    err("nandt err: nandt dev error or Invalid blocks %d to erase\r\n", count);
    return -22;
  }
  int r = nandt_mtd_valid_erase_block(dev, pnum);
  if (r != 0) return r;
  // Checking the first and the last block is enough, since the range between them is contiguous.
  if (count > 1 && (r = nandt_mtd_valid_erase_block(dev, pnum + count - 1)) != 0) return r;
  // The notes are dropped before the request and not after it: a failed erase may still have
  // changed the blocks, so what the scan saw no longer holds in either case.
  scan_forget(dev, pnum, count);
  int fd = static_cast<int>(dev->fd);
  erase_info_user64 e64{};
  e64.start = static_cast<u64>(pnum) * static_cast<u64>(dev->peb_size);
  e64.length = static_cast<u64>(count) * static_cast<u64>(dev->peb_size);
  r = port::ioctl(fd, MEMERASE64, &e64);
  if (r == 0) return 0;
  int e = errno;
  // Only a kernel without the 64-bit request gets the legacy one; after any
  // other failure the erase has been tried and failed.
  if (e != ENOTTY) {
    err("nandt err: Failed to MEMERASE ioctl dev \"%s\", block %d, count %d.(ErrorCode=%d,%d)\r\n", dev->name, pnum,
        count, r, e);
    return r < 0 ? r : -1;
  }
  // The legacy request has 32-bit fields, so a range must end below 4 GiB. With blocks of 128 KiB
  // the message names 32767 blocks, and a range ending exactly at 4 GiB is refused too.
  if (e64.start + e64.length > 0xFFFFFFFFull) {
    err("nandt err: this system can addr only %u eraseblocks\r\n", 0xFFFFFFFFu / static_cast<u32>(dev->peb_size));
    return -22;
  }
  erase_info_user e32{};
  e32.start = static_cast<u32>(e64.start);
  e32.length = static_cast<u32>(e64.length);
  r = port::ioctl(fd, MEMERASE, &e32);
  if (r != 0) {
    err("nandt err: Failed to MEMERASE ioctl dev \"%s\", block %d, count %d.(ErrorCode=%d,%d)\r\n", dev->name, pnum,
        count, r, errno);
    return r < 0 ? r : -1;
  }
  return 0;
}

BSP_API int nandt_mtd_erase(nandt_dev *dev, int pnum) {
  if (dev == nullptr) {
    err("nandt err: param is NULL\n");
    return -22;
  }
  return nandt_mtd_erase_multi(dev, pnum, 1);
}

// Returns 0 for a good block, a positive value for a bad one and a negative value for a failure. A
// caller testing for non-zero therefore treats a block whose state could not be read like a bad
// one, as the dump does.
BSP_API int nandt_mtd_block_is_bad(nandt_dev *dev, int pnum) {
  if (dev == nullptr) {
    err("nandt err: nandt dev error\r\n");
    return -22;
  }
  int r = nandt_mtd_valid_erase_block(dev, pnum);
  if (r != 0) return r;
  loff_t off = static_cast<loff_t>(pnum) * dev->peb_size;
  r = port::ioctl(static_cast<int>(dev->fd), MEMGETBADBLOCK, &off);
  if (r < 0)
    err("nandt err: Failed to MEMGETBADBLOCK ioctl device \"%s\".(peb=%d,ret=%d,%d)\r\n", dev->name, pnum, r, errno);
  return r;
}

BSP_API int nandt_mtd_block_mark_bad(nandt_dev *dev, int pnum) {
  if (dev == nullptr) {
    err("nandt err: nandt dev error\r\n");
    return -22;
  }
  int r = nandt_mtd_valid_erase_block(dev, pnum);
  if (r != 0) return r;
  // As with an erase, the scan's finding is given up before the request, whatever its outcome.
  scan_forget(dev, pnum, 1);
  loff_t off = static_cast<loff_t>(pnum) * dev->peb_size;
  r = port::ioctl(static_cast<int>(dev->fd), MEMSETBADBLOCK, &off);
  if (r < 0)
    err("nandt err: Failed to MEMSETBADBLOCK ioctl dev \"%s\" pnum %d.(ret=%d,errno=%d)\r\n", dev->name, pnum, r,
        errno);
  return r;
}

// The address is the page's byte offset in the partition plus the offset within its OOB. The
// result is the corrected bit count, or negative on failure.
BSP_API int nandt_mtd_read_oob(nandt_dev *dev, u64 addr, u64 len, void *buf) {
  if (dev == nullptr) {
    err("nandt err: param is NULL\n");
    return -22;
  }
  return oob_rw(dev, false, addr, len, buf);
}

BSP_API int nandt_mtd_write_oob(nandt_dev *dev, u64 addr, u64 len, void *buf) {
  if (dev == nullptr) {
    err("nandt err: param is NULL\n");
    return -22;
  }
  // An OOB write changes the block, so its scan note is dropped first. The test of peb_size
  // protects the division on a device that has not been filled in.
  if (dev->peb_size > 0) scan_forget(dev, static_cast<int>(addr / static_cast<u64>(dev->peb_size)), 1);
  return oob_rw(dev, true, addr, len, buf);
}

// Reads whole pages one after another and compares the ECC counters around each, so a failure is
// reported with its exact page, which read_whole does not do. Returns the corrected bits of the
// data pages, or a negative code at the first failing page; earlier pages are then already in buf.
BSP_API int nandt_mtd_read(nandt_dev *dev, int pnum, int offset, void *buf, int len, void *oob, int ooblen) {
  if (dev == nullptr) {
    err("nandt err: nandt dev error\r\n");
    return -22;
  }
  if (nandt_mtd_valid_erase_block(dev, pnum) != 0) return -22;
  if (!check_rw_range(dev, offset, len, false)) return -22;
  if (len == 0 || len % dev->min_io_size != 0 || buf == nullptr) {
    err("nandt err: read length %d is not aligned to mtd%d min. I/O size %d\r\n", len, dev->mtd_num,
        dev->min_io_size);
    return -22;
  }
  // One OOB area is needed for every data page. With 2048-byte pages and 64 OOB bytes, a length of
  // 8192 needs an ooblen of 256.
  if (oob != nullptr && (ooblen < 0 || len / dev->min_io_size != ooblen / dev->oob_size)) {
    err("nandt err: page data num(len=%d,min_io_size=%d) != oob num(ooblen=%d,oob_size=%d)\r\n", len,
        dev->min_io_size, ooblen, dev->oob_size);
    return -22;
  }
  int fd = static_cast<int>(dev->fd);
  off_t base = static_cast<off_t>(pnum) * dev->peb_size + offset;
  // Set once: each page read below moves the file position on by one page, and the loop relies on
  // that.
  if (port::lseek(fd, base, SEEK_SET) != base) {
    int e = errno;
    err("nandt err: cannot seek mtd%d to offset 0x%llx(errno=%d)\r\n", dev->mtd_num,
        static_cast<unsigned long long>(base), e);
    return -e;
  }
  int total = 0;
  u8 *out = static_cast<u8 *>(buf);
  u8 *oout = static_cast<u8 *>(oob);
  // The statistics at the end of one page are those at the start of the
  // next: nothing else reads the device in between.
  mtd_ecc_stats s1{}, s2{};
  if (ecc_stats(dev, &s1, 1) != 0) return -14;
  for (int done = 0; done < len; done += dev->min_io_size) {
    ssize_t n = port::read(fd, out + done, static_cast<size_t>(dev->min_io_size));
    if (n < 0 || n != dev->min_io_size) {
      err("nandt err: cannot read %d bytes from mtd%d (eraseblock %d, offset %d)\r\n", dev->min_io_size,
          dev->mtd_num, pnum, offset + done);
      return n < 0 ? static_cast<int>(n) : -5;
    }
    if (ecc_stats(dev, &s2, 2) != 0) return -14;
    // The MTD character device hands out the page even when its ECC could not repair it, so a
    // full-length read is no proof of good data. The failure shows just in this counter.
    if (s2.failed != s1.failed) {
      err("nandt err: ECC error when read %d bytes from mtd%d (eraseblock %d, offset %d)\r\n", dev->min_io_size,
          dev->mtd_num, pnum, offset + done);
      return -74;
    }
    int diff = static_cast<int>(s2.corrected - s1.corrected);
    total += diff;
    if (diff > 4)
      info("nandt info: block: %d, offset: %d, corrected ECC: %d\r\n", pnum, offset + done + dev->min_io_size, total);
    if (oout != nullptr) {
      u64 addr = static_cast<u64>(base) + static_cast<u64>(done);
      mtd_ecc_stats s3{};
      int r = oob_rw(dev, false, addr, static_cast<u64>(dev->oob_size), oout + (done / dev->min_io_size) * dev->oob_size,
                     &s2, &s3);
      // The snapshot after the OOB read becomes the start of the next page, so the OOB's
      // corrections are neither in total nor charged to the next page. With the counter at 10 at
      // first, 12 after page 0, 13 after its OOB and 16 after page 1, total is 2 + 3 = 5.
      s2 = s3;
      if (r < 0) {
        err("nandt err: cannot readoob %d bytes from mtd%d (eraseblock %d, offset %d, ret %d)\r\n", dev->oob_size,
            dev->mtd_num, pnum, offset + done, r);
        return r;
      }
    }
    s1 = s2;
  }
  return total;
}

// Programs exactly one page of a block that must already be erased there. With OOB, data and OOB
// go out in one MEMWRITE request; without it, the data goes out with a positioned write.
BSP_API int nandt_mtd_write_page(nandt_dev *dev, int pnum, int offset, const void *buf, int len, const void *oob,
                                 int ooblen, u8 mode) {
  if (dev == nullptr) {
    err("nandt err: nandt dev error\r\n");
    return -22;
  }
  if (nandt_mtd_valid_erase_block(dev, pnum) != 0) return -22;
  if (!check_rw_range(dev, offset, len, true)) return -22;
  if (len != dev->min_io_size) {
    err("nandt err: write length %d is not aligned to mtd%d min. I/O size %d\r\n", len, dev->mtd_num,
        dev->min_io_size);
    return -22;
  }
  scan_forget(dev, pnum, 1);
  int fd = static_cast<int>(dev->fd);
  u64 start = static_cast<u64>(pnum) * static_cast<u64>(dev->peb_size) + static_cast<u64>(offset);
  if (oob != nullptr) {
    mtd_write_req req{};
    req.start = start;
    req.len = static_cast<u64>(len);
    req.ooblen = static_cast<u64>(ooblen);
    req.usr_data = reinterpret_cast<uintptr_t>(buf);
    req.usr_oob = reinterpret_cast<uintptr_t>(oob);
    // Mode 0 is MTD_OPS_PLACE_OOB: the OOB bytes go to the positions they have in the buffer,
    // which is what the placement made by scatter_record needs.
    req.mode = mode;
    int r = port::ioctl(fd, MEMWRITE, &req);
    if (r != 0) {
      err("nandt err: Failed to MEMWRITE ioctl dev \"%s\".(ErrorCode=%d)\r\n", dev->name, r);
      return r;
    }
    return 0;
  }
  // An erased page already reads as 0xFF, so programming it would use up the page for nothing.
  // This also means that a blank page is not written over old content, and that success here does
  // not prove a program took place. Pages with OOB do not come this way and are programmed even
  // when their data is blank.
  if (buf == nullptr || nandt_check_pattern(buf, 0xFF, len) == 1) return 0;
  // One positioned write: the same bytes at the same place as a seek and a
  // write, in one request.
  ssize_t n = port::pwrite(fd, buf, static_cast<size_t>(len), static_cast<off_t>(start));
  if (n < 0 && (errno == ESPIPE || errno == EINVAL)) {
    int e = errno;
    err("nandt err: cannot seek mtd%d to offset 0x%llx.(errno %d)\r\n", dev->mtd_num,
        static_cast<unsigned long long>(start), e);
    return -e;
  }
  if (n != len) {
    err("nandt err: cannot write %d bytes to mtd%d(eraseblock %d, offset %d)(ret %d, errno %d)\r\n", len,
        dev->mtd_num, pnum, offset, static_cast<int>(n), errno);
    return -1;
  }
  return 0;
}

BSP_API int nandt_mtd_write(nandt_dev *dev, int pnum, int offset, const void *buf, int len, const void *oob,
                            int ooblen, u8 mode) {
  if (dev == nullptr) {
    err("nandt err: nandt dev error\r\n");
    return -22;
  }
  // With OOB the call handles a single page. A shorter len is accepted, but a full page is
  // written, so buf must hold min_io_size bytes whatever len says.
  if (oob != nullptr) {
    if (len > dev->min_io_size) {
      err("nandt err: not allowed to write %d more than one OOB area at one go, mtd%d I/O size %d\r\n", len,
          dev->mtd_num, dev->min_io_size);
      return -22;
    }
    return nandt_mtd_write_page(dev, pnum, offset, buf, dev->min_io_size, oob, ooblen, mode);
  }
  if (nandt_mtd_valid_erase_block(dev, pnum) != 0) return -22;
  if (!check_rw_range(dev, offset, len, true)) return -22;
  if (len <= 0 || len % dev->min_io_size != 0) {
    err("nandt err: write length %d is not aligned to mtd%d min. I/O size %d\r\n", len, dev->mtd_num,
        dev->min_io_size);
    return -22;
  }
  const u8 *p = static_cast<const u8 *>(buf);
  // The whole range has been checked before the first page goes out, so bad arguments write
  // nothing. A failure in the loop leaves the earlier pages programmed, and the block needs an
  // erase before another try.
  for (int done = 0; done < len; done += dev->min_io_size) {
    int r = nandt_mtd_write_page(dev, pnum, offset + done, p ? p + done : nullptr, dev->min_io_size, nullptr, 0, mode);
    if (r != 0) return r;
  }
  return 0;
}

// Returns 1 when all bytes match, 0 when one differs and -1 for a null buffer. Callers must
// compare with 1, because -1 also counts as true. An empty range matches.
BSP_API int nandt_check_pattern(const void *buf, u8 byte, int len) {
  if (buf == nullptr) {
    info("nandt info: buf error\r\n");
    return -1;
  }
  const u8 *p = static_cast<const u8 *>(buf);
  if (len <= 0) return 1;
  if (p[0] != byte) return 0;
  // Every byte equals the first one when the buffer equals itself shifted by one.
  return memcmp(p, p + 1, static_cast<size_t>(len) - 1) == 0 ? 1 : 0;
}

BSP_API int nandt_block_is_empty(nandt_dev *dev, const nandt_oob_info *rec, const void *peb_data) {
  if (dev == nullptr || peb_data == nullptr) {
    err("nandt err: nandt dev and peb buf error\r\n");
    return -22;
  }
  const u8 *p = static_cast<const u8 *>(peb_data);
  // A block with any record is in use by the engine, whatever its data looks like. Passing null
  // leaves the record out of the decision.
  if (rec != nullptr && !record_is_none(*rec)) return 0;
  // The whole block decides: with empty_define 1 a block holding nothing
  // but a UBI erase-counter header in its first page is empty too; data
  // anywhere else (the second page or any later one) is user data.
  if (nandt_check_pattern(p, 0xFF, dev->peb_size) == 1) return 1;
  if (dev->config.empty_define != 1) return 0;
  u32 first;
  memcpy(&first, p, sizeof first);
  // These are the characters "UBI#" read as a little-endian word: bytes 55 42 49 23.
  if (first != 0x23494255u) return 0;
  // A block of several pages may hold anything in its first page after the magic. With a single
  // page that would accept the whole block, so there just the 64 bytes of the header are exempt.
  // The next line keeps the length of the remaining check from going negative.
  int head = dev->page_num < 2 ? 64 : dev->min_io_size;
  if (head > dev->peb_size) head = dev->peb_size;
  return nandt_check_pattern(p + head, 0xFF, dev->peb_size - head);
}

BSP_API int nandt_check_oob_manage_crc(const nandt_oob_info *rec) {
  if (rec == nullptr) {
    info("nandt info: buf error\r\n");
    return -1;
  }
  // The magic is tested first, so a blank or foreign OOB is reported as having no valid magic and
  // not as a damaged record.
  if (rec->magic != NANDT_OOB_MAGIC) {
    err("nandt err: Invalid oob manage magic, expected magic: %08x, actual magic: %08x\r\n", NANDT_OOB_MAGIC,
        rec->magic);
    return -1;
  }
  // The range must stay the same as in fill_record, 36 bytes from offset 8, or every stored record
  // fails this check.
  u32 crc = nandt_crc32(0, reinterpret_cast<const u8 *>(rec) + 8, 36);
  if (crc != rec->manage_crc32) {
    err("nandt err: The oob manage has a CRC error, expected CRC: %08x, actual CRC: %08x\r\n", rec->manage_crc32, crc);
    return -1;
  }
  return 0;
}

BSP_API int nandt_check_data_crc(u32 expected, const void *data, int len) {
  if (data == nullptr) {
    err("nandt err: param is NULL\n");
    return -1;
  }
  u32 crc = nandt_crc32(0, data, len);
  if (crc != expected) {
    err("nandt err: The data has a CRC error, expected CRC: %08x, actual CRC: %08x\r\n", expected, crc);
    return -1;
  }
  return 0;
}

BSP_API int nandt_inc_ec(nandt_oob_info *rec) {
  if (rec == nullptr) {
    info("nandt info: nandt_oob error\r\n");
    return -1;
  }
  // A cleared record holds -1 and starts again at 1, as does 0; from there the count goes 1, 2, 3.
  rec->ec = rec->ec < 1 ? 1 : rec->ec + 1;
  return rec->ec;
}

BSP_API void nandt_add_bitflips(nandt_oob_info *rec, int n) {
  if (rec == nullptr) {
    info("nandt info: buf error\r\n");
    return;
  }
  int old = static_cast<int>(rec->bitflips);
  // A cleared counter is -1 and counts as 0, so adding 3 gives 3 and not 2; adding 2 more then
  // gives 5.
  rec->bitflips = static_cast<u32>(n + (old >= 1 ? old : 0));
}

// The data CRC is taken over the whole of peb_buf, so the buffer must already hold the final block
// image when this is called. Changing it between this call and the write makes the stored CRC
// wrong. With a null argument or no buffer the record stays as it was.
BSP_API void nandt_fill_oob_info(nandt_dev *dev, nandt_peb *peb, int peb_type, int next_pnum, int backup_pnum,
                                 u32 peb_status) {
  if (dev == nullptr || peb == nullptr || dev->peb_buf == nullptr) {
    info("nandt info: nandt dev error\r\n");
    return;
  }
  fill_record(dev, peb, peb_type, next_pnum, backup_pnum, peb_status, nandt_crc32(0, dev->peb_buf, dev->peb_size));
}


BSP_API void nandt_show_oob_info(const nandt_oob_info *rec) {
  if (rec == nullptr) {
    info("nandt info: nandt oob error\r\n");
    return;
  }
  info("nandt info: Diaplay nandt oob info: ------\r\n");
  info("nandt info: manage_crc32     : 0x%x\r\n", rec->manage_crc32);
  info("nandt info: magic            : 0x%x\r\n", rec->magic);
  info("nandt info: peb_type         : %d\r\n", rec->peb_type);
  info("nandt info: cur_pnum         : %d\r\n", rec->cur_pnum);
  info("nandt info: next_pnum        : %d\r\n", rec->next_pnum);
  info("nandt info: backup_pnum      : %d\r\n", rec->backup_pnum);
  info("nandt info: data_crc32       : 0x%x\r\n", rec->data_crc32);
  info("nandt info: peb_status       : 0x%x\r\n", rec->peb_status);
  info("nandt info: ec               : %d\r\n", rec->ec);
  info("nandt info: sqnum            : %d\r\n", static_cast<int>(rec->sqnum));
  info("nandt info: bitflips         : %d\r\n", static_cast<int>(rec->bitflips));
  info("nandt info: --------------------------------\r\n");
}

// Reads the OOB of just the record pages and puts the record together, without checking its magic
// or CRC. Returns the corrected bit count of those pages or a negative code. When no placement is
// configured no page is read, and rec comes back as all 0xFF.
BSP_API int nandt_mtd_get_oob_info(nandt_dev *dev, nandt_oob_info *rec, int pnum) {
  if (dev == nullptr || rec == nullptr) {
    dc_log_msg(3, "nandt dev error\r\n");
    return -1;
  }
  int rp = record_pages(dev->config);
  u8 page_oob[MAX_NAND_TEST_OOB_USR_SIZE * 8];
  // The buffer has room for 8 pages. Six record bytes per page need (6 + 43) / 6 = 8 pages and
  // still fit; five need 9 and are refused.
  if (rp > 8) return -22;
  int rc = bsp::memset_s(page_oob, sizeof page_oob, 0xFF, sizeof page_oob);
  if (rc != 0) {
    dc_log_msg(3, "memset_s failed!rc = 0x%x\n", rc);
    return rc;
  }
  int total = 0;
  for (int i = 0; i < rp; i++) {
    u64 addr = static_cast<u64>(pnum) * dev->peb_size +
               static_cast<u64>(dev->config.oob_avail_start_page + i) * dev->min_io_size;
    int r = nandt_mtd_read_oob(dev, addr, static_cast<u64>(dev->oob_size), page_oob + i * MAX_NAND_TEST_OOB_USR_SIZE);
    if (r < 0) return r;
    total += r;
  }
  gather_record(dev, rec, page_oob, MAX_NAND_TEST_OOB_USR_SIZE);
  return total;
}

// Programs the record pages, data and OOB together. data is the image of the whole block, from
// which the matching pages are picked, so the record pages must not be written again before the
// next erase.
BSP_API int nandt_mtd_set_oob_info(nandt_dev *dev, const nandt_oob_info *rec, int pnum, const void *data) {
  if (dev == nullptr || rec == nullptr || data == nullptr) {
    dc_log_msg(3, "nandt dev error\r\n");
    return -1;
  }
  int rp = record_pages(dev->config);
  if (rp > 8) return -22;
  u8 page_oob[MAX_NAND_TEST_OOB_USR_SIZE * 8];
  // OOB bytes outside the record's slots stay 0xFF, which on NAND leaves their cells unprogrammed.
  int rc = bsp::memset_s(page_oob, sizeof page_oob, 0xFF, sizeof page_oob);
  if (rc != 0) {
    dc_log_msg(3, "memset_s failed!rc = 0x%x\n", rc);
    return rc;
  }
  scatter_record(dev, rec, page_oob, MAX_NAND_TEST_OOB_USR_SIZE);
  const u8 *p = static_cast<const u8 *>(data);
  for (int i = 0; i < rp; i++) {
    int page = static_cast<int>(dev->config.oob_avail_start_page) + i;
    int r = nandt_mtd_write_page(dev, pnum, page * dev->min_io_size, p + static_cast<size_t>(page) * dev->min_io_size,
                                 dev->min_io_size, page_oob + i * MAX_NAND_TEST_OOB_USR_SIZE, dev->oob_size, 0);
    if (r != 0) return r;
  }
  return 0;
}

// Reads the block's data into data and the OOB of all its pages into dev->oob_buf, which must hold
// page_num x oob_size bytes and is overwritten by every call. The dump relies on finding the OOB
// there afterwards. The record is taken from the same buffer, with oob_size as the stride since
// the pages lie back to back.
BSP_API int nandt_mtd_get_block_data_oob_info(nandt_dev *dev, nandt_oob_info *rec, int pnum, void *data) {
  if (dev == nullptr || data == nullptr || dev->oob_buf == nullptr) {
    dc_log_msg(3, "nandt dev error\r\n");
    return -1;
  }
  size_t oob_len = static_cast<size_t>(dev->page_num) * dev->oob_size;
  if (bsp::memset_s(dev->oob_buf, oob_len, 0xFF, oob_len) != 0) return 34;
  int r = read_whole(dev, pnum, static_cast<u8 *>(data), dev->oob_buf, false);
  if (r < 0) return r;
  if (rec != nullptr)
    gather_record(dev, rec, dev->oob_buf + static_cast<size_t>(dev->config.oob_avail_start_page) * dev->oob_size,
                  dev->oob_size);
  return r;
}

BSP_API int nandt_mtd_set_block_data_oob_info(nandt_dev *dev, const nandt_oob_info *rec, int pnum, const void *data) {
  if (dev == nullptr || data == nullptr) {
    dc_log_msg(3, "nandt dev error\r\n");
    return -1;
  }
  // Without a record this is a plain data write, in which blank pages are skipped.
  if (rec == nullptr) return nandt_mtd_write(dev, pnum, 0, data, dev->peb_size, nullptr, 0, 0);
  // The record pages go first: a write cut short afterwards leaves a valid
  // record whose data CRC fails, and one cut inside them leaves a damaged
  // record on an otherwise blank block, so the next scan can always tell
  // the engine's own half-written blocks from user data.
  int r = nandt_mtd_set_oob_info(dev, rec, pnum, data);
  if (r != 0) return r;
  const u8 *p = static_cast<const u8 *>(data);
  for (int page = 0; page < dev->page_num; page++) {
    // These pages were programmed together with their OOB above; a second program without an erase
    // in between could corrupt them.
    if (is_record_page(dev, page)) continue;
    r = nandt_mtd_write_page(dev, pnum, page * dev->min_io_size, p + static_cast<size_t>(page) * dev->min_io_size,
                             dev->min_io_size, nullptr, 0, 0);
    if (r != 0) return r;
  }
  return 0;
}

BSP_API void nandt_show_dev_info(nandt_dev *dev) {
  if (dev == nullptr) {
    info("nandt info: nandt dev error\r\n");
    return;
  }
  info("nandt info: Diaplay nandt device info    : ------\r\n");
  info("nandt info: free_peb_count               : %d\r\n", dev->free_peb_count);
  info("nandt info: data_peb_count               : %d\r\n", dev->data_peb_count);
  info("nandt info: backup_peb_count             : %d\r\n", dev->backup_peb_count);
  info("nandt info: step_peb_count               : %d\r\n", dev->step_peb_count);
  info("nandt info: bad_peb_count                : %d\r\n", dev->bad_peb_count);
  info("nandt info: unknown_peb_count            : %d\r\n", dev->unknown_peb_count);
  info("nandt info: type                         : %d\r\n", dev->type);
  info("nandt info: mtd_num                      : %d\r\n", dev->mtd_num);
  info("nandt info: name                         : %s\r\n", dev->name);
  info("nandt info: type_str                     : %s\r\n", dev->type_str);
  info("nandt info: peb_count                    : %d\r\n", dev->peb_count);
  info("nandt info: page_num                     : %d\r\n", dev->page_num);
  info("nandt info: peb_size                     : 0x%x\r\n", dev->peb_size);
  info("nandt info: oob_size                     : 0x%x\r\n", dev->oob_size);
  info("nandt info: min_io_size                  : 0x%x\r\n", dev->min_io_size);
  info("nandt info: mtd_size                     : 0x%llx\r\n", static_cast<unsigned long long>(dev->mtd_size));
  info("nandt info: bad_peb_limit                : %d\r\n", dev->bad_peb_limit);
  info("nandt info: test_status                  : %d\r\n", dev->test_status);
  info("nandt info: max_sqnum                    : %d\r\n", dev->max_sqnum);
  info("nandt info: Diaplay nandt config info    : ------\r\n");
  const nandt_config &c = dev->config;
  info("nandt info: config.flags                 : 0x%x\r\n", c.flags);
  info("nandt info: config.bad_handle            : %u\r\n", c.bad_handle);
  info("nandt info: config.check_block           : %u\r\n", c.check_block);
  info("nandt info: config.empty_define          : %u\r\n", c.empty_define);
  info("nandt info: config.backup_pnums          : %d\r\n", c.backup_pnums);
  info("nandt info: config.oob_avail_start_page  : %u\r\n", c.oob_avail_start_page);
  info("nandt info: config.oob_avail_step_offset : %u\r\n", c.oob_avail_step_offset);
  info("nandt info: config.oob_avail_step_size   : %u\r\n", c.oob_avail_step_size);
  info("nandt info: config.oob_avail_steps       : %u\r\n", c.oob_avail_steps);
  info("nandt info: config.max_beb_per1024       : %u\r\n", c.max_beb_per1024);
  info("nandt info: --------------------------------\r\n");
  info("nandt info: Diaplay nandt debug info     : ------\r\n");
  info("nandt info: debug.emulate_bitflips       : %d\r\n", static_cast<int>(dev->debug.emulate_bitflips));
  info("nandt info: debug.emulate_read_failures  : %d\r\n", static_cast<int>(dev->debug.emulate_read_failures));
  info("nandt info: debug.emulate_write_failures : %d\r\n", static_cast<int>(dev->debug.emulate_write_failures));
  info("nandt info: debug.emulate_erase_failures : %d\r\n", static_cast<int>(dev->debug.emulate_erase_failures));
  info("nandt info: debug.stub_mark_bad          : %d\r\n", static_cast<int>(dev->debug.stub_mark_bad));
  info("nandt info: debug.reserved               : %d\r\n", static_cast<int>(dev->debug.reserved));
  info("nandt info: --------------------------------\r\n");
}

// Writes the blocks in ascending order through dev->peb_buf and, with OOB, dev->oob_buf, so
// whatever those buffers held is lost. A failed read or write ends the dump with a negative code
// and leaves the file with what was written so far.
BSP_API int nandt_mtd_dump_to_file(nandt_dev *dev, const char *path, int with_oob) {
  char real[4097];
  if (dev == nullptr || path == nullptr || strlen(path) > 4096 || port::realpath(path, real, sizeof real) != 0) {
    dc_mml_scmd_printf("File[%s] path error \n", path ? path : "");
    return -22;
  }
  port::Fd fd(port::open(real, O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0660));
  if (!fd.ok()) {
    int e = errno;
    err("nandt err: Failed to open file \"%s\".(ErrorCode=%d)\r\n", path, e);
    return -e;
  }
  if (dev->peb_buf == nullptr || dev->oob_buf == nullptr) return -22;
  for (int pnum = 0; pnum < dev->peb_count; pnum++) {
    if (nandt_mtd_block_is_bad(dev, pnum) != 0) {
      info("nandt info: Skip bad block %d\r\n", pnum);
      continue;
    }
    int r = with_oob ? nandt_mtd_get_block_data_oob_info(dev, nullptr, pnum, dev->peb_buf)
                     : nandt_mtd_read(dev, pnum, 0, dev->peb_buf, dev->peb_size, nullptr, 0);
    if (r < 0) return r;
    // Empty blocks leave no gap and no mark in the file, and neither do bad ones, so an offset in
    // the dump does not give the block number. With empty_define 1, blocks holding nothing but a
    // UBI header are left out too.
    if (nandt_block_is_empty(dev, nullptr, dev->peb_buf) == 1) continue;
    for (int page = 0; page < dev->page_num; page++) {
      ssize_t n = port::write(fd.get(), dev->peb_buf + static_cast<size_t>(page) * dev->min_io_size,
                              static_cast<size_t>(dev->min_io_size));
      if (n != dev->min_io_size) return n < 0 ? -errno : -5;
      // Each page is followed directly by its OOB: with 2048 + 64 bytes, page n of a dumped block
      // starts n x 2112 bytes into it.
      if (with_oob) {
        n = port::write(fd.get(), dev->oob_buf + static_cast<size_t>(page) * dev->oob_size,
                        static_cast<size_t>(dev->oob_size));
        if (n != dev->oob_size) return n < 0 ? -errno : -5;
      }
    }
  }
  return 0;
}

}  // extern "C"
