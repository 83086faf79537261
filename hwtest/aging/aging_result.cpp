// Aging results: the in-memory result lists, the result list in flash (a
// TLV list kept twice with a generation), the detail and test-unit blocks
// of the result/detail area, and the MTD lookups.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "bsp/aging.h"
#include "bsp/log.h"
#include "bsp/os.h"
#include "bsp/util.h"
#include "hwtest/aging/aging_internal.h"
#include "port/port.h"

namespace bsp::aging {

namespace {

// The group of a code is code >> 8, so codes 0 to 2559 are taken and 0xA00, group 10, is the first
// one refused.
constexpr u32 kGroups = 10;
constexpr u32 kMaxValue = 0x400000;
// The list header is 16 bytes with the magic at 0, the generation at 4 and the CRC at 12. Records
// start right behind it.
constexpr u32 kListHdr = 16;
constexpr u32 kGenOff = 4;
constexpr u32 kCrcOff = 12;

// The CRC runs from behind the header to the end of the area, unused tail included. The generation
// lies outside it, so it can change without a new CRC.
bool res_valid(const u8 *img) {
  return get32(img) == AGING_RESULT_LIST_MAGIC &&
         get32(img + kCrcOff) == dc_crc32(0, img + kListHdr, AGING_RESULT_LIST_SIZE - kListHdr);
}
// Call this after the last change to the records, because the CRC is taken from the image as it
// stands.
void res_seal(u8 *img) {
  set32(img, AGING_RESULT_LIST_MAGIC);
  set32(img + kCrcOff, dc_crc32(0, img + kListHdr, AGING_RESULT_LIST_SIZE - kListHdr));
}

// The values come from dc_malloc, so the unique_ptr has to give them back through dc_free and not
// through delete.
struct FreeDc {
  void operator()(u8 *p) const { dc_free(p); }
};
using DcBytes = std::unique_ptr<u8, FreeDc>;

// The address held in value is also the entry's identity for aging_result_delete. It survives
// growth of the vector, since moving an Entry moves the pointer and not the block.
struct Entry {
  u32 code;
  u32 len;
  DcBytes value;
};

// The lists live in memory alone and are indexed by code >> 8. The image mirrors flash and is
// filled on demand by load_list, independent of the init flag.
struct Results {
  bool init = false;
  std::vector<Entry> lists[kGroups];
  std::vector<u8> image;  // the result list in flash (empty: not loaded)
};
Results &res() {
  static Results r;
  return r;
}

// End of the TLV list in an image (first record of type 0xFFFF, or the
// first that does not fit).
u32 list_end(const u8 *img) {
  u32 pos = kListHdr;
  for (;;) {
    // The fit check comes first, so the type is not read when fewer bytes than a record header are
    // left. In an erased tail the type reads 0xFFFF and ends the walk.
    i64 len = record_fits(img + pos, AGING_RESULT_LIST_SIZE - pos);
    if (len < 0 || get16(img + pos + 2) == 0xFFFF) return pos;
    pos += static_cast<u32>(len + kTlvHdr);
  }
}

// Loads the result list once: the newer good copy, the other settled to it;
// with no good copy the list is empty.
u32 load_list() {
  Results &r = res();
  // A non-empty image counts as loaded, so callers may run this before each use at no cost.
  // Clearing the image is the way to force a fresh read.
  if (!r.image.empty()) return 0;
  State &s = st();
  if (!s.configured || !s.res.on) return AGING_ERR_NOT_CONFIG;
  std::vector<u8> img(AGING_RESULT_LIST_SIZE);
  bool any = false;
  // Only a lack of memory is passed on. For other outcomes the any flag decides whether img holds
  // a good copy or has to be built as an empty list.
  u32 rc = settle_pair(kResCopy, s.res, s.res_bak, img.data(), &s.res_seq,
                       "Result list main area and bak area is err all\n", &any);
  if (rc == AGING_ERR_NO_MEM) {
    dc_log_msg(kLogFail, "Malloc failed!\r\n");
    return rc;
  }
  // The empty list is built in memory and not written here. The 0xFF fill makes the first record
  // read as type 0xFFFF, so list_end returns 16, and sealing makes the image pass res_valid.
  if (!any) {
    memset(img.data(), 0xFF, img.size());
    res_seal(img.data());
  }
  r.image = std::move(img);
  return 0;
}

}  // namespace

const Copy kResCopy = {AGING_RESULT_LIST_SIZE, kGenOff, res_valid, res_seal};

void settle_results_areas() {
  // Drop the cached image first, or load_list would return at once and keep a list from before the
  // areas were settled.
  res().image.clear();
  if (st().res.on) load_list();
}

}  // namespace bsp::aging

using namespace bsp::aging;

namespace {

// A missing configuration and a detail area that is not switched on give the same error code.
u32 rst_ready() {
  const State &s = st();
  if (!s.configured) return AGING_ERR_NOT_CONFIG;
  return s.rst.on ? 0 : AGING_ERR_NOT_CONFIG;
}

// Reads the result/detail area, lets fn change it and writes it to both
// copies.
template <class F>
u32 update_rst(F &&fn) {
  State &s = st();
  // The whole area is read, changed and written as one image, so a change to the detail block
  // carries the test-unit block along unchanged, and the other way round.
  std::vector<u8> img(AGING_RST_SIZE);
  u32 r = area_read(s.rst, 0, img.data(), AGING_RST_SIZE);
  if (r != 0) {
    dc_log_msg(kLogFail, "Flash read failed(0x%x)!\r\n", r);
    return r;
  }
  fn(img.data());
  // The sequence is local and dropped after the write, unlike the result list's, which stays in
  // the State between calls.
  u32 seq = 0;
  return write_pair(kRstCopy, s.rst, s.rst_bak, img.data(), &seq);
}

// The test-unit data starts at 888, with its magic at 50052 and its CRC at 82832. The magic is set
// before the CRC is computed, so the two agree even if the covered range includes the magic.
void seal_tu(u8 *img) {
  set32(img + 50052, AGING_TU_MAGIC);
  set32(img + 82832, dc_crc32(0, img + 888, AGING_TU_LEN));
}

}  // namespace

BSP_API u32 aging_result_init(void) {
  Results &r = res();
  if (r.init) return 0;
  if (!st().configured) return AGING_ERR_NOT_CONFIG;
  // Results added before the first init are dropped here, so init has to come before
  // aging_result_add.
  for (auto &l : r.lists) l.clear();
  r.init = true;
  // Without a flash result area the in-memory lists still work, so this counts as success.
  if (!st().res.on) return 0;
  u32 rc = load_list();
  if (rc != 0) dc_log_msg(kLogFail, "Flash read failed(0x%x)!\r\n", rc);
  return rc;
}

// Stores a private copy in the list of the code's group, so the caller may reuse its buffer. For
// example, 1038 is 0x40E and goes to group 4. Equal codes are kept side by side.
BSP_API u32 aging_result_add(u32 code, u32 len, const void *value) {
  if ((value == nullptr && len != 0) || len > kMaxValue || (code >> 8) >= kGroups) return AGING_ERR_PARAM;
  // An empty value still gets one byte, so that it has a non-null address of its own by which
  // aging_result_delete can find it.
  DcBytes copy(static_cast<u8 *>(dc_malloc(len ? len : 1, kMemTag)));
  if (!copy) return AGING_ERR_NO_MEM;
  if (len) memcpy(copy.get(), value, len);
  res().lists[code >> 8].push_back(Entry{code, len, std::move(copy)});
  return 0;
}

BSP_API u32 aging_result_add_to_flash(u32 code, u32 len, const void *value) {
  // Length and code must fit the two u16 fields of a record, and 0xFFFF is kept free because that
  // type marks the end of the list.
  if ((value == nullptr && len != 0) || len > 0xFFFF || code >= 0xFFFF || (code >> 8) >= kGroups)
    return AGING_ERR_PARAM;
  if (u32 r = load_list()) return r;
  Results &rs = res();
  State &s = st();
  const u32 end = list_end(rs.image.data());
  // Room for the record and for the end mark after it.
  if (u64(end) + kTlvHdr + len > AGING_RESULT_LIST_SIZE) {
    dc_log_msg(kLogFail, "Add record to flash failed, because of no space!\r\n");
    return AGING_ERR_NO_SPACE;
  }
  // Work on a copy, so the cached image keeps matching flash until the write has succeeded.
  std::vector<u8> img = rs.image;
  i32 remain = static_cast<i32>(AGING_RESULT_LIST_SIZE - end);
  // The return value needs no check, because the arguments and the room were checked above. For a
  // 96-byte value the record takes 100 bytes, so a list ending at 16 then ends at 116.
  tlv_append_v_to_tlv(img.data() + end, &remain, static_cast<u16>(code), value, static_cast<u16>(len));
  u32 r = write_pair(kResCopy, s.res, s.res_bak, img.data(), &s.res_seq);
  if (r != 0) {
    dc_log_msg(kLogFail, "Add record to flash failed(0x%x), because of writing flash failed!\r\n", r);
    // After a failed write it is open what the two copies hold, so the cache can't be trusted.
    rs.image.clear();  // read again from flash at the next use
    return r;
  }
  rs.image = std::move(img);
  return 0;
}

// Finds an entry by the address of its stored value, not by code. The value is freed with the
// entry, so the pointer is dead after a successful call.
BSP_API u32 aging_result_delete(const void *entry) {
  if (entry == nullptr) return AGING_ERR_PARAM;
  for (auto &l : res().lists)
    for (auto it = l.begin(); it != l.end(); ++it)
      if (it->value.get() == entry) {
        // Erasing invalidates the iterator, so the function has to return without continuing the
        // loop.
        l.erase(it);
        return 0;
      }
  return AGING_ERR_NOT_FOUND;
}

namespace {

// Sets ok from the item's status bits, then hands the matching flash records to the callback. The
// two public getters differ in the child flag, which selects the mask and the log text.
u32 result_get(u32 *ok, u32 id, u32 child_mask, bool child, aging_result_cb cb) {
  if (ok == nullptr) return AGING_ERR_PARAM;
  aging_seg_rec rec;
  u32 index = 0;
  // The range check runs first, so an id above 0xFFFF never reaches the lookup.
  if (id > 0xFFFF || aging_seg_find(&rec, id, &index) != 0) {
    dc_log_msg(kLogNote, child ? "Not do aging_child(%d) test\r\n" : "Not do aging(%d) test\r\n",
               static_cast<int>(id));
    return AGING_ERR_NOT_FOUND;
  }
  dc_log_msg(kLogNote, "Id(%d), status(0x%x), times(%u), success_cnt(%u), failure_cnt(%u)\r\n", rec.Id,
             rec.TestStatus, rec.TestTimes, rec.success_cnt, rec.failure_cnt);
  // The bits that count depend on the item. For a NOR record with status 0xFDFD and mask 2, the
  // AND gives 0 and ok becomes 1; with bit 1 still set ok would be 0. Items without a mask need a
  // status of exactly 0.
  const u8 *p = reinterpret_cast<const u8 *>(&rec);
  if (child) {
    *ok = (rec.TestStatus & child_mask & 0xFF) == 0 ? 1 : 0;
  } else if (id == 1 || id == 2) {
    *ok = (rec.TestStatus & rec.mask) == 0 ? 1 : 0;
  } else if (id == AGING_ITEM_NOR) {
    *ok = (rec.TestStatus & get32(p + 48)) == 0 ? 1 : 0;
  } else {
    *ok = rec.TestStatus == 0 ? 1 : 0;
  }
  // The verdict is already in ok at this point, so a result list that can't be loaded merely means
  // no callbacks, not an error.
  if (cb == nullptr || !st().res.on || load_list() != 0) return 0;
  const u8 *img = res().image.data();
  u32 pos = kListHdr;
  for (;;) {
    i64 len = record_fits(img + pos, AGING_RESULT_LIST_SIZE - pos);
    if (len < 0) break;
    const u16 type = get16(img + pos + 2);
    if (type == 0xFFFF) break;
    // The upper byte of the type names the item, so 780, which is 0x30C, belongs to item 3. The
    // callback gets no length and its return value is ignored. It must not add results to flash,
    // as that replaces the image being walked.
    if ((type >> 8) == id) cb(id, type, img + pos + kTlvHdr);
    pos += static_cast<u32>(len + kTlvHdr);
  }
  return 0;
}

}  // namespace

BSP_API u32 aging_seg_test_result_get(u32 *ok, u32 id, aging_result_cb callback) {
  return result_get(ok, id, 0, false, callback);
}

BSP_API u32 aging_seg_child_test_result_get(u32 *ok, u32 id, u32 child_mask, aging_result_cb callback) {
  return result_get(ok, id, child_mask, true, callback);
}

BSP_API u32 aging_get_detail_rst(void *buf) {
  if (buf == nullptr) return AGING_ERR_PARAM;
  if (u32 r = rst_ready()) {
    dc_log_msg(kLogFail, "Please config detail info area's addr firstly!\r\n");
    return r;
  }
  // Offset 8 skips the magic and CRC. Neither is checked here, so call aging_check_detail_rst
  // first if the content matters. The buffer must hold AGING_DETAIL_LEN bytes.
  u32 r = area_read(st().rst, 8, buf, AGING_DETAIL_LEN);
  if (r != 0) dc_log_msg(kLogFail, "get detail rst failed\n");
  return r;
}

BSP_API u32 aging_save_detail_rst(const void *buf) {
  if (buf == nullptr) return AGING_ERR_PARAM;
  if (u32 r = rst_ready()) {
    dc_log_msg(kLogFail, "Please config detail info area's addr firstly!\r\n");
    return r;
  }
  // The block is laid out as magic at 0, CRC at 4 and data at 8. The data is copied in before the
  // CRC is computed over it.
  return update_rst([&](u8 *img) {
    set32(img, AGING_RST_MAGIC);
    memcpy(img + 8, buf, AGING_DETAIL_LEN);
    set32(img + 4, dc_crc32(0, img + 8, AGING_DETAIL_LEN));
  });
}

BSP_API u32 aging_erase_detail_rst(void) {
  if (u32 r = rst_ready()) {
    dc_log_msg(kLogFail, "Please config detail info area's addr firstly!\r\n");
    return r;
  }
  // The magic and CRC are wiped with the data, so aging_check_detail_rst fails at the magic
  // afterwards.
  return update_rst([](u8 *img) { memset(img, 0xFF, 8 + AGING_DETAIL_LEN); });
}

// Read failure, wrong magic and wrong CRC share AGING_ERR_PARAM; the log line tells them apart.
BSP_API u32 aging_check_detail_rst(void) {
  if (u32 r = rst_ready()) return r;
  u8 img[8 + AGING_DETAIL_LEN];
  if (area_read(st().rst, 0, img, sizeof img) != 0) {
    dc_log_msg(kLogFail, "get detail rst failed\n");
    return AGING_ERR_PARAM;
  }
  if (get32(img) != AGING_RST_MAGIC) {
    dc_log_msg(kLogFail, "Detail magic is invalid\n");
    return AGING_ERR_PARAM;
  }
  if (get32(img + 4) != dc_crc32(0, img + 8, AGING_DETAIL_LEN)) {
    dc_log_msg(kLogFail, "Check crc err\n");
    return AGING_ERR_PARAM;
  }
  return 0;
}

BSP_API u32 aging_erase_detail_info_area(void) {
  if (u32 r = rst_ready()) {
    dc_log_msg(kLogFail, "Please config detail info area's addr firstly!\r\n");
    return r;
  }
  // This also wipes the test-unit magic, so aging_init_tu_result_module will build that block
  // anew.
  return update_rst([](u8 *img) { memset(img, 0xFF, AGING_RST_SIZE); });
}

BSP_API u32 aging_init_tu_result_module(void) {
  if (u32 r = rst_ready()) {
    dc_log_msg(kLogFail, "Please config firstly!\r\n");
    return r;
  }
  std::vector<u8> img(AGING_RST_SIZE);
  u32 r = area_read(st().rst, 0, img.data(), AGING_RST_SIZE);
  if (r != 0) {
    dc_log_msg(kLogFail, "Flash read failed(0x%x)!\r\n", r);
    return r;
  }
  // A valid block is left alone, so calling this at each start keeps earlier test-unit results.
  if (get32(img.data() + 50052) == AGING_TU_MAGIC &&
      get32(img.data() + 82832) == dc_crc32(0, img.data() + 888, AGING_TU_LEN))
    return 0;
  // The fill must come before the sealing, because the CRC covers the filled bytes.
  return update_rst([](u8 *p) {
    memset(p + 888, 0xFF, AGING_TU_LEN);
    seal_tu(p);
  });
}

BSP_API u32 aging_get_tu_result(void *buf, u32 len) {
  // Shorter reads are allowed and start at the beginning of the data; the stored CRC is not
  // checked here.
  if (buf == nullptr || len == 0 || len > AGING_TU_LEN) return AGING_ERR_PARAM;
  if (u32 r = rst_ready()) {
    dc_log_msg(kLogFail, "Please config firstly!\r\n");
    return r;
  }
  u32 r = area_read(st().rst, 888, buf, len);
  if (r != 0) dc_log_msg(kLogFail, "Flash read failed(0x%x)!\r\n", r);
  return r;
}

BSP_API u32 aging_erase_tu_result(void) {
  if (u32 r = rst_ready()) {
    dc_log_msg(kLogFail, "Please config firstly!\r\n");
    return r;
  }
  return update_rst([](u8 *p) {
    memset(p + 888, 0xFF, AGING_TU_LEN);
    seal_tu(p);
  });
}

// ---- MTD lookups -----------------------------------------------------------

namespace {

// One partition, so a line such as mtd2: 00010000 00010000 "ubi1" becomes num 2 and name ubi1.
struct MtdLine {
  u32 num;
  std::string name;
};

// The partitions listed in "/proc/mtd": 0, -1 open failure, -2 empty.
i32 read_proc_mtd(std::vector<MtdLine> *out) {
  int fd = bsp::port::open("/proc/mtd", O_RDONLY);
  if (fd < 0) return -1;
  std::string text;
  char buf[4096];
  // Reads until end of file, as a proc file doesn't announce its size. The cap stops the loop once
  // 1 MiB has been collected.
  for (ssize_t n; (n = bsp::port::read(fd, buf, sizeof buf)) > 0 && text.size() < (1u << 20);) text.append(buf, n);
  bsp::port::close(fd);
  if (text.empty()) return -2;
  size_t pos = text.find('\n');  // the header line
  while (pos != std::string::npos && pos + 1 < text.size()) {
    size_t start = pos + 1;
    pos = text.find('\n', start);
    std::string line = text.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    unsigned num = 0;
    // The suppressed %*s doesn't count as a conversion, so a parsed number gives exactly 1.
    if (sscanf(line.c_str(), "mtd%u: %*s", &num) != 1) continue;
    // Taking the first and the last quote keeps names with spaces whole. With a single quote q2
    // equals q1 and the line is skipped.
    size_t q1 = line.find('"'), q2 = line.rfind('"');
    if (q1 == std::string::npos || q2 <= q1) continue;
    out->push_back({num, line.substr(q1 + 1, q2 - q1 - 1)});
  }
  return 0;
}

// A partition name matches: the name itself, or (for a numbered series)
// the name followed by decimal digits only.
bool series_match(const std::string &got, const char *name) {
  size_t n = strlen(name);
  // The size check keeps a name shorter than the wanted one from matching. For "ubi", both "ubi"
  // and "ubi0" match while "ubifs" fails at the f.
  if (got.compare(0, n, name) != 0 || got.size() < n) return false;
  for (size_t i = n; i < got.size(); i++)
    if (got[i] < '0' || got[i] > '9') return false;
  return true;
}

}  // namespace

// Needs the full name and takes the first hit. Returns 1 for null arguments, -1 or -2 from reading
// the table and -3 when nothing matches; num is written on success alone.
BSP_API i32 aging_get_mtdnum_from_str(const char *name, u32 *num) {
  if (name == nullptr || num == nullptr) {
    dc_log_msg(kLogFail, "str/mtdnum is null pointer!\r\n");
    return 1;
  }
  std::vector<MtdLine> lines;
  if (i32 r = read_proc_mtd(&lines)) return r;
  for (const MtdLine &l : lines)
    if (l.name == name) {
      *num = l.num;
      return 0;
    }
  return -3;
}

BSP_API i32 aging_get_mtdcount_from_str(const char *name, u32 *count) {
  if (name == nullptr || count == nullptr) {
    dc_log_msg(kLogFail, "str/mtdnum is null pointer!\r\n");
    return 1;
  }
  std::vector<MtdLine> lines;
  if (i32 r = read_proc_mtd(&lines)) return r;
  u32 n = 0;
  for (const MtdLine &l : lines) {
    // Counts the first unbroken run of matches. For boot, ubi0, ubi1, ubifs and the name "ubi" the
    // count reaches 2 and ubifs ends the loop.
    if (series_match(l.name, name))
      n++;
    else if (n != 0)
      break;
  }
  *count = n;
  return n != 0 ? 0 : -3;
}

BSP_API i32 aging_get_mtdcount_from_type(const char *type, u32 *count) {
  if (type == nullptr || count == nullptr) {
    dc_log_msg(kLogFail, "str/mtdnum is null pointer!\r\n");
    return 1;
  }
  std::vector<MtdLine> lines;
  if (i32 r = read_proc_mtd(&lines)) return r;
  u32 n = 0;
  for (const MtdLine &l : lines) {
    char path[64];
    snprintf(path, sizeof path, "/sys/class/mtd/mtd%u/type", l.num);
    int fd = bsp::port::open(path, O_RDONLY);
    // A partition whose type can't be read is skipped and doesn't fail the whole count.
    if (fd < 0) continue;
    char t[32] = {};
    ssize_t got = bsp::port::read(fd, t, sizeof t - 1);
    bsp::port::close(fd);
    if (got <= 0) continue;
    t[got] = '\0';
    // The sysfs text ends with a newline, which would make strcmp fail against a plain type name.
    t[strcspn(t, "\n")] = '\0';
    if (strcmp(t, type) == 0) n++;
  }
  *count = n;
  return n != 0 ? 0 : -3;
}
