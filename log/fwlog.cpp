// Firmware log capture: the BIOS and user logs described by the board-support
// log driver, the kernel's fault report and the CPU fault driver's
// information request.
//
// The areas belong to the firmware, which may write them while they are
// copied: every read is bounded by the mapping, and the area itself is never
// written here except by the driver's own clean request.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include "bsp/fwlog.h"
#include "bsp/log.h"
#include "bsp/logwin.h"
#include "bsp/os.h"
#include "bsp/uio.h"
#include "log/log_windows.h"
#include "nbdrv/dev_ioctl.h"
#include "port/port.h"
#include "runtime/log/log_core.h"
#include "runtime/securec/securec.h"

namespace bsp::fwlog {

namespace {

constexpr u32 kLogFail = 0x1B10001u;
constexpr u32 kLogNotice = 0x1B10003u;
constexpr const char *kUioDev = "uio_log_addr";

// The driver fills this through the pointer passed to the ioctl, so field order and widths belong
// to that interface.
struct LogCfg {
  u64 addr;
  u64 len;
};

u32 get_log_cfg(u32 cmd, LogCfg *cfg) {
  *cfg = LogCfg{};
  // cfg was cleared above, so a failed request does not hand uninitialised values to the caller.
  u32 r = nb::usr_dev_ioctl(cmd, cfg);
  if (r != 0) dc_log_msg(kLogFail, "[%s]get_log_cfg(%u) failed: %d\n", "get_log_cfg", cmd, static_cast<int>(r));
  return r;
}

u32 clean_bios_log() {
  u32 r = nb::usr_dev_ioctl(DC_FWLOG_CLEAN_BIOS_LOG, nullptr);
  if (r != 0) dc_log_msg(kLogFail, "[%s]Clean bios log failed: %d\n", "clean_bios_log", static_cast<int>(r));
  return r;
}

size_t page_size() {
  long p = sysconf(_SC_PAGESIZE);
  // map_area turns this value into a mask, which works only for a power of two; 4096 stands in
  // when sysconf gives no usable answer.
  return p > 0 ? static_cast<size_t>(p) : 4096;
}

// A mapped firmware area: data and its length (never more than is mapped).
struct Area {
  const uint8_t *data = nullptr;
  size_t len = 0;
  // Holds the pages data points into. data need not equal the mapping's base, and it must not be
  // used once map is reset.
  port::Mapping map;
};

// The two failures stay apart because callers answer them differently: Uio gives DC_FWLOG_ERR, Mem
// gives DC_FWLOG_ERR_LEN together with the mmap code in the message.
enum class MapErr { None, Uio, Mem };

// Maps the area of window `name` (UIO "uio_log_addr" when the support
// driver offers window mapping, else "/dev/mem" at the physical range).
MapErr map_area(const char *name, const LogCfg &cfg, Area *out, u32 *mmap_code) {
  *mmap_code = 0;
  // The choice is final: a window that fails to map is reported as Uio and is not tried again
  // through physical memory.
  if (uio_mmap_support() == 1) {
    u32 size = 0;
    void *p = uio_lib_map(kUioDev, name, &size);
    if (p == nullptr) return MapErr::Uio;
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    // The window may begin inside a page, while a mapping has to be released from its page
    // boundary. With 4096-byte pages, a window at 0x7000200 of size 0x100 gives base 0x7000000 and
    // a mapping length of 0x300.
    uintptr_t base = a & ~(static_cast<uintptr_t>(page_size()) - 1);
    out->map = port::Mapping(reinterpret_cast<void *>(base), (a - base) + size);
    out->data = static_cast<const uint8_t *>(p);
    // The driver's length and the window's size come from different sources; the smaller one
    // bounds later reads.
    out->len = cfg.len < size ? static_cast<size_t>(cfg.len) : size;
    return MapErr::None;
  }
  // dc_mmap takes a 32-bit length, so a larger one is refused before the casts below could cut it.
  // No mmap call has been made yet, so the code 1 is set by hand.
  if (cfg.len == 0 || cfg.len > 0xFFFFFFFFull) {
    *mmap_code = 1;
    return MapErr::Mem;
  }
  // A physical mapping must start on a page boundary. Address 0x100200 with length 0x1000 and
  // 4096-byte pages gives delta 0x200: 0x1200 bytes are mapped from 0x100000, and data starts
  // 0x200 into them.
  u64 delta = cfg.addr & (page_size() - 1);
  u64 total = delta + cfg.len;
  // Adding delta can pass the 32-bit limit even when the length alone did not, as with length
  // 0xFFFFFFFF and delta 1.
  if (total > 0xFFFFFFFFull) {
    *mmap_code = 1;
    return MapErr::Mem;
  }
  void *p = nullptr;
  *mmap_code = dc_mmap(cfg.addr - delta, static_cast<u32>(total), &p);
  if (*mmap_code != 0) return MapErr::Mem;
  out->map = port::Mapping(p, static_cast<size_t>(total));
  out->data = static_cast<const uint8_t *>(p) + delta;
  out->len = static_cast<size_t>(cfg.len);
  return MapErr::None;
}

// The two parts of the BIOS log text: the newer part runs to the first NUL
// (searched within len - 1 bytes); an older part follows when the byte after
// that NUL is printable, up to the next NUL or the end of the area.
struct BiosParts {
  // The newer part starts at offset 0 and so needs no offset field. older_off has a meaning only
  // while older is above 0.
  size_t newer = 0;
  size_t older_off = 0;
  size_t older = 0;
};

BiosParts bios_parts(const uint8_t *d, size_t len) {
  BiosParts p;
  if (len == 0) return p;
  // For the 18 bytes "new text\0old text\0" the NUL is found at 8, so newer is 8, older_off 9 and
  // older 8. With no NUL found, newer is len - 1 and the next offset equals len, which rules out
  // an older part.
  const void *nul = memchr(d, 0, len - 1);
  p.newer = nul ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - d) : len - 1;
  size_t o = p.newer + 1;
  // The bound is tested before the byte is read. A zero or a control character here means that no
  // older text follows.
  if (o < len && d[o] >= 0x20 && d[o] < 0x7F) {
    const void *end = memchr(d + o, 0, len - o);
    p.older_off = o;
    p.older = end ? static_cast<size_t>(static_cast<const uint8_t *>(end) - (d + o)) : len - o;
  }
  return p;
}

// Process-wide mappings of the buffer functions (kept for the process's life).
struct Cached {
  // Guards only the filling of area. Once mapped is set, area is not changed again, so the pointer
  // given out stays usable after the lock is released.
  std::mutex mu;
  // Set only after a successful mapping, so a failed first call is tried afresh by the next one.
  bool mapped = false;
  Area area;
};
Cached g_bios_cache, g_user_cache;

// The first successful call asks the driver for the range and maps it; later calls return that
// mapping without asking again. The lock does not cover the caller's reading of the area.
u32 cached_area(Cached &c, u32 cmd, const char *name, const char *fn, const Area **out) {
  std::lock_guard<std::mutex> g(c.mu);
  if (!c.mapped) {
    LogCfg cfg;
    u32 r = get_log_cfg(cmd, &cfg);
    if (r != 0) {
      if (cmd == DC_FWLOG_BIOS_LOG_CFG) dc_log_msg(kLogFail, "[%s]get bios log config error\n", fn);
      return r;
    }
    u32 code = 0;
    MapErr e = map_area(name, cfg, &c.area, &code);
    if (e == MapErr::Uio) {
      dc_log_msg(kLogFail, "[%s]uio mmap %s failed\n", fn, name);
      return DC_FWLOG_ERR;
    }
    if (e == MapErr::Mem) {
      dc_log_msg(kLogFail, "[%s]mmap(0x%llx, %u) error: %u\n", fn, static_cast<unsigned long long>(cfg.addr),
                 static_cast<unsigned>(cfg.len), code);
      return DC_FWLOG_ERR_LEN;
    }
    c.mapped = true;
  }
  *out = &c.area;
  return 0;
}

}  // namespace

// Writes the older part before the newer one, so the file reads in order of time although the area
// holds them the other way round. The firmware's copy is cleaned as the last step, and every
// failure before that leaves it alone.
u32 save_bios_log(const char *file) {
  const char *fn = "do_save_bios_log";
  if (file == nullptr) {
    dc_log_msg(kLogFail, "[%s]Invalid pointer: file\n", fn);
    return DC_FWLOG_ERR;
  }
  LogCfg cfg;
  u32 r = get_log_cfg(DC_FWLOG_BIOS_LOG_CFG, &cfg);
  if (r != 0) return r;
  size_t plen = strnlen_s(file, 4096);
  FILE *f = dc_fopen_s(file, static_cast<u32>(plen), "wb");
  if (f == nullptr) {
    dc_log_msg(kLogFail, "[%s]open %s error: %d\n", fn, file, errno);
    return DC_FWLOG_ERR;
  }
  Area area;
  u32 code = 0;
  MapErr e = map_area("bios_log", cfg, &area, &code);
  if (e != MapErr::None) {
    fclose(f);
    if (e == MapErr::Uio) {
      dc_log_msg(kLogFail, "[%s]uio mmap bios_log failed\n", fn);
      return DC_FWLOG_ERR;
    }
    dc_log_msg(kLogFail, "[%s]dc_mmap(0x%llx, %u) error: %u\n", fn, static_cast<unsigned long long>(cfg.addr),
               static_cast<unsigned>(cfg.len), code);
    return DC_FWLOG_ERR_LEN;
  }
  BiosParts p = bios_parts(area.data, area.len);
  size_t w = 0;
  if (p.older > 0) w = fwrite(area.data + p.older_off, 1, p.older, f);
  // With no older part both w and p.older are 0, so the newer part is still written. After a short
  // first write it is skipped, and the comparison with want reports the failure.
  if (w == p.older) w += fwrite(area.data, 1, p.newer, f);
  // fwrite has taken its bytes out of the area by now, and p holds only offsets and lengths, so
  // nothing below needs the mapping.
  area.map.reset();
  size_t want = p.older + p.newer;
  if (w != want) {
    dc_log_msg(kLogFail, "[%s]save bios log error: %zu!=%zu\n", fn, w, want);
    fclose(f);
    return DC_FWLOG_ERR_WRITE;
  }
  // The firmware's copy is emptied only once the file copy is safely out.
  if (fflush(f) != 0 || fsync(fileno(f)) != 0) {
    dc_log_msg(kLogFail, "[%s]save bios log error: %zu!=%zu\n", fn, static_cast<size_t>(0), want);
    fclose(f);
    return DC_FWLOG_ERR_WRITE;
  }
  // fclose gives up the stream even when it fails, so this path must not close it a second time.
  if (fclose(f) != 0) {
    dc_log_msg(kLogFail, "[%s]save bios log error: %zu!=%zu\n", fn, static_cast<size_t>(0), want);
    return DC_FWLOG_ERR_WRITE;
  }
  // A failed clean request becomes the result although the file is already complete.
  return clean_bios_log();
}

u32 save_user_log(const char *file) {
  if (file == nullptr) {
    dc_log_msg(kLogFail, "[%s]Invalid pointer: file\n", "save_user_log");
    return DC_FWLOG_ERR;
  }
  // The first log call of the process has to attach to the log windows before there is anything to
  // save from; if that fails, its code is returned and no file is written.
  if (logcore::first_bsp_log_call()) {
    int r = logwin::first_use_attach();
    if (r != 0) return static_cast<u32>(r);
  }
  u32 r = dc_log_save_log(file);
  // The window is cleared only after a successful save, so its lines are still there for another
  // try.
  if (r == 0) dc_log_clear_pub_log();
  return r;
}

u32 bios_to_buff(i32 keep, u8 *buf, u32 max, u32 *len) {
  const char *fn = "save_bios_log_to_buff";
  if (buf == nullptr || len == nullptr) {
    dc_log_msg(kLogFail, "[%s]save bios log to buff, invalid pointer\n", fn);
    return DC_FWLOG_ERR;
  }
  const Area *a = nullptr;
  u32 r = cached_area(g_bios_cache, DC_FWLOG_BIOS_LOG_CFG, "bios_log", fn, &a);
  if (r != 0) return r;
  BiosParts p = bios_parts(a->data, a->len);
  size_t n = p.older > 0 ? p.older_off + p.older : p.newer;
  bool cut = n > max;
  if (cut) {
    dc_log_msg(kLogNotice, "not enough buff to save bios log, max:0x%x, len:0x%x\n", max, static_cast<u32>(n));
    n = max;
  }
  memcpy(buf, a->data, n);
  *len = static_cast<u32>(n);
  // The driver empties the whole log: a copy that was cut leaves it as it
  // is, so the text that did not fit is not lost, and says so.
  if (cut) return DC_FWLOG_CUT;
  if (keep == 0) (void)clean_bios_log();
  return 0;
}

u32 pub_to_buff(i32 keep, u8 *buf, u32 max, u32 *len) {
  const char *fn = "save_pub_log_to_buff";
  if (buf == nullptr || len == nullptr) {
    dc_log_msg(kLogFail, "[%s]save bios log to buff, invalid pointer\n", fn);
    return DC_FWLOG_ERR;
  }
  const Area *a = nullptr;
  u32 r = cached_area(g_user_cache, DC_FWLOG_USER_LOG_CFG, "user_log", fn, &a);
  if (r != 0) return r;
  *len = 0;
  // The header must fit into the mapping before it is copied. Like a wrong magic below, a short
  // area counts as an empty log: success with *len 0.
  if (a->len < DC_LOG_WINDOW_HDR_LEN) return 0;
  uint8_t *win = const_cast<uint8_t *>(a->data);
  dc_log_window_hdr h;
  // The checks work on a local copy, so WritePos and BuffLen cannot change between being tested
  // and being used.
  memcpy(&h, win, sizeof h);
  if (h.MagicVal != DC_LOG_WINDOW_MAGIC) return 0;
  // WritePos counts from the data start, as the window writer keeps it;
  // nothing beyond the data area or the mapping is read.
  size_t cap = a->len - DC_LOG_WINDOW_HDR_LEN;
  // The data size is the smaller of what the mapping holds and what the header claims; WritePos is
  // then limited to that. A 0x1000-byte area with a 12-byte header gives at most 4084 bytes,
  // whatever WritePos says.
  if (h.BuffLen < cap) cap = h.BuffLen;
  size_t n = h.WritePos < cap ? h.WritePos : cap;
  if (n > max) {
    dc_log_msg(kLogNotice, "not enough buff to save pub log, max:0x%x, len:0x%x\n", max, static_cast<u32>(n));
    n = max;
  }
  memcpy(buf, win + DC_LOG_WINDOW_HDR_LEN, n);
  *len = static_cast<u32>(n);
  if (keep == 0) {
    // The header stays valid, so the window goes on receiving lines.
    dc_log_module *pub = g_dc_log_public;
    // A window this process has attached as its public log is cleared through the window code. For
    // another mapping, only WritePos at byte 4 is zeroed and the copied bytes are wiped, so magic
    // and BuffLen stay in place.
    if (pub != nullptr && pub->area == win) {
      logwin::clear_window_saved(pub, static_cast<u32>(n));
    } else {
      h.WritePos = 0;
      memcpy(win + 4, &h.WritePos, 4);
      memset(win + DC_LOG_WINDOW_HDR_LEN, 0, n);
    }
  }
  return 0;
}

u32 netbios_loginfo(i32 keep, u8 *buf, u32 max, u32 *len) {
  if (buf == nullptr || len == nullptr) {
    printf("transfer loginfo to buff, invalid paramters\r\n");
    return DC_FWLOG_ERR;
  }
  *len = 0;
  u32 part = 0;
  u32 b = bios_to_buff(keep, buf, max, &part);
  if (b == 0 || b == DC_FWLOG_CUT) *len = part;
  part = 0;
  u32 r = pub_to_buff(keep, buf + *len, max - *len, &part);
  if (r == 0) *len += part;
  if (*len < max) buf[*len] = 0;
  return r == 0 && b == DC_FWLOG_CUT ? b : r;
}

// Delivers the whole report if it fits, otherwise as many whole lines from its end as fit. A
// missing or empty report returns 0 with buf untouched, so 0 alone does not mean that text was
// delivered.
u32 fmea_log(u8 *buf, u32 len) {
  const char *fn = "get_log";
  if (buf == nullptr) {
    dc_log_msg(kLogFail, "[%s]param is NULL\n", fn);
    return DC_FWLOG_ERR;
  }
  char real[4096];
  if (port::realpath(DC_FWLOG_FMEA_FILE, real, sizeof real) != 0) {
    int err = errno;
    if (err != ENOENT) {
      dc_log_msg(kLogFail, "[%s]file path check fail err: %d.\n", fn, err);
      return DC_FWLOG_ERR;
    }
    dc_log_msg(kLogFail, "[%s]open fmea log(%s) failed, errno = %d.\n", fn, DC_FWLOG_FMEA_FILE, err);
    dc_log_msg(kLogFail, "[%s]file_len = %d\n", fn, 0);
    return 0;
  }
  port::Fd fd(port::open(real, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) {
    dc_log_msg(kLogFail, "[%s]open fmea log(%s) failed, errno = %d.\n", fn, DC_FWLOG_FMEA_FILE, errno);
    dc_log_msg(kLogFail, "[%s]file_len = %d\n", fn, 0);
    return 0;
  }
  // The report is read once, up to its limit; its tail is taken from there.
  u8 *text = static_cast<u8 *>(dc_malloc(DC_FWLOG_FMEA_MAX, kLogFail));
  if (text == nullptr) return DC_FWLOG_ERR;
  // Frees text on each return below.
  struct Release {
    u8 *p;
    ~Release() { dc_free(p); }
  } release{text};
  size_t flen = 0;
  // A single read may deliver less than asked for, so reading goes on until the end of the file or
  // the limit.
  while (flen < DC_FWLOG_FMEA_MAX) {
    ssize_t n = port::read(fd.get(), text + flen, DC_FWLOG_FMEA_MAX - flen);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      dc_log_msg(kLogFail, "[%s]fread failed.\n", fn);
      return DC_FWLOG_ERR;
    }
    if (n == 0) break;
    flen += static_cast<size_t>(n);
  }
  if (flen == 0) {
    dc_log_msg(kLogFail, "[%s]file_len = %d\n", fn, 0);
    return 0;
  }
  // The report is copied byte for byte without a NUL, so it also fits when len equals flen.
  if (len >= flen) {
    memcpy(buf, text, flen);
    return 0;
  }
  // Must come before the tail handling, which needs at least one byte for the terminator.
  if (len == 0) {
    dc_log_msg(kLogFail, "[%s]buf size is too small.\n", fn);
    return DC_FWLOG_ERR;
  }
  // Only the end of the report fits: start at the first whole line.
  size_t pos = flen - len;
  // A 29-byte report of "line one", "line two" and "line three" with len 16 starts the search at
  // 13, inside the second line. The newline at 17 moves pos to 18, leaving the 11 bytes of the
  // last line.
  const void *lf = memchr(text + pos, '\n', flen - pos);
  if (lf == nullptr) {
    dc_log_msg(kLogFail, "[%s]adjust file pos failed, err = %d.\n", fn, -2);
    return static_cast<u32>(-2);
  }
  pos = static_cast<size_t>(static_cast<const u8 *>(lf) - text) + 1;
  size_t n = flen - pos;
  if (n + 1 > len) {
    memcpy(buf, text + pos, len - 1);
    buf[len - 1] = 0;
    dc_log_msg(kLogFail, "[%s]file size is too long.\n", fn);
    dc_log_msg(kLogFail, "[%s]fill buff failed, ret = %d.\n", fn, -1);
    return DC_FWLOG_ERR;
  }
  memcpy(buf, text + pos, n);
  buf[n] = 0;
  return 0;
}

// Serves the fault report type from its file and passes other types to the CPU fault driver. Only
// the driver path clears outbuf and forces a final NUL.
u32 dfx_infomation(u8 *outbuf, u32 len, i32 type, u32 a, u32 b, u32 c, u32 d) {
  const char *fn = "nb_get_dfx_infomation";
  if (outbuf == nullptr || len == 0) {
    dc_log_msg(kLogFail, "[%s]Invalid pointer in get dfx info: outbuff or buff_len(%d)\n", fn, static_cast<int>(len));
    return DC_FWLOG_ERR;
  }
  if (type == DC_FWLOG_DFX_TYPE_FMEA) {
    u32 r = fmea_log(outbuf, len);
    if (r != 0) dc_log_msg(kLogFail, "[%s]get fmea log failed, ret = %d.\n", fn, static_cast<int>(r));
    return r;
  }
  memset(outbuf, 0, len);
  // The request carries the buffer's address as an integer, and the driver writes through it, so
  // outbuf must stay valid until the ioctl returns.
  dc_dfx_info_req req{reinterpret_cast<uintptr_t>(outbuf), len, type, a, b, c, d};
  u32 r = nb::dev_ioctl("/dev/ng_cpu_dfx0", DC_FWLOG_DFX_INFO_CMD, &req);
  // The last byte is given up for the terminator, even when the driver filled the whole buffer.
  outbuf[len - 1] = 0;
  return r;
}

}  // namespace bsp::fwlog

using namespace bsp::fwlog;

extern "C" {

// The call must be qualified: with the using-directive above, the bare name would match both this
// function and the one in bsp::fwlog.
BSP_API u32 save_bios_log(const char *file) { return bsp::fwlog::save_bios_log(file); }
BSP_API u32 save_user_log(const char *file) { return bsp::fwlog::save_user_log(file); }
BSP_API u32 save_bios_log_to_buff(i32 keep, u8 *buf, u32 max, u32 *len) { return bios_to_buff(keep, buf, max, len); }
BSP_API u32 save_pub_log_to_buff(i32 keep, u8 *buf, u32 max, u32 *len) { return pub_to_buff(keep, buf, max, len); }
BSP_API u32 nb_get_netbios_loginfo(i32 keep, u8 *buf, u32 max, u32 *len) {
  return netbios_loginfo(keep, buf, max, len);
}
BSP_API u32 nb_get_dfx_infomation(u8 *outbuf, u32 len, i32 type, u32 a, u32 b, u32 c, u32 d) {
  return dfx_infomation(outbuf, len, type, a, b, c, d);
}
BSP_API u32 get_fmea_log(u8 *buf, u32 len) { return fmea_log(buf, len); }

}  // extern "C"
