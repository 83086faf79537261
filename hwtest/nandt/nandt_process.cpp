// NAND test engine: configuration, the test status kept in two step PEBs,
// the backup ring, the restore after power loss, the clear phases and the
// process entry that runs or resumes a whole test.
#include <string.h>

#include <algorithm>
#include <map>
#include <vector>

#include "bsp/nandt.h"
#include "bsp/os.h"
#include "hwtest/nandt/nandt_internal.h"
#include "runtime/securec/securec.h"

namespace bsp::nandt {
namespace {

constexpr u32 kOwnerMagic = 0x4D4F544Eu;  // "NTOM"
// The user-data map starts right behind the step data. The header, result and debug word that
// build_image writes come before it, so the two parts can be written independently.
constexpr size_t kOwnerOff = NANDT_STEP_DATA_SIZE;

// Side state kept per device outside nandt_dev, looked up by the device's address. The bitmap and
// copy table mean something only while known is true; the counters, scan verdicts and filler cache
// do not depend on it.
struct Owner {
  bool known = false;
  // One bit per PEB, set while the PEB holds user data: PEB 13 is byte 1, mask 0x20.
  std::vector<u8> bits;
  std::map<int, int> copies;  // rescue copy -> the PEB whose data it holds
  int skipped = 0;            // PEBs left as found after a lasting read failure
  int unreadable = 0;         // PEBs the scan could not read
  bool table_full = false;    // a bad PEB could not be recorded
  std::vector<ScanSeen> seen;  // by PEB number, from the scan
  std::vector<u8> filler;      // the filler and what it was built for
  // Start page and record page count the cached filler was made for; a change in either makes
  // filler() build it again.
  u32 filler_crc = 0, filler_first = 0, filler_pages = 0;
};
// A function-local map, so it exists from the first use on. References into a std::map survive
// later insertions, so an Owner reference stays valid until owner_drop erases that device.
std::map<const nandt_dev *, Owner> &owners() {
  static std::map<const nandt_dev *, Owner> m;
  return m;
}

// Bytes the block must have for the map: 8 for magic and PEB count, the bitmap rounded up to whole
// bytes, 4 for the copy count and 8 per copy. With 1024 PEBs and 3 copies that is 8 + 128 + 4 + 24
// = 164 bytes behind kOwnerOff.
size_t owner_need(const nandt_dev *d, size_t copies) {
  return kOwnerOff + 8 + static_cast<size_t>(d->peb_count + 7) / 8 + 4 + copies * 8;
}

}  // namespace

// Starts an empty, known map: from here on owner_get answers false for each PEB until owner_set
// marks it. Counters, scan verdicts and the filler are left alone.
void owner_reset(nandt_dev *d) {
  Owner &o = owners()[d];
  o.known = true;
  o.bits.assign(static_cast<size_t>(d->peb_count + 7) / 8, 0);
  o.copies.clear();
}
// Looks up with find, not operator[], so that asking does not create an entry.
bool owner_known(const nandt_dev *d) {
  auto it = owners().find(d);
  return it != owners().end() && it->second.known;
}
// Errs on the side of user data while no map is known. Once it is known, a number outside the
// bitmap gives false; a negative one turns into a huge index and ends there too.
bool owner_get(const nandt_dev *d, int pnum) {
  auto it = owners().find(d);
  if (it == owners().end() || !it->second.known) return true;  // unknown: assume user data
  size_t i = static_cast<size_t>(pnum) / 8;
  return i < it->second.bits.size() && (it->second.bits[i] >> (pnum % 8) & 1);
}
// Ignored while the map is unknown, so a change made before owner_reset or owner_load is not kept.
void owner_set(nandt_dev *d, int pnum, bool on) {
  auto it = owners().find(d);
  if (it == owners().end() || !it->second.known || pnum < 0) return;
  size_t i = static_cast<size_t>(pnum) / 8;
  if (i >= it->second.bits.size()) return;
  if (on) {
    it->second.bits[i] |= static_cast<u8>(1u << (pnum % 8));
  } else {
    it->second.bits[i] &= static_cast<u8>(~(1u << (pnum % 8)));
    // A PEB that no longer holds user data cannot be a rescue copy either; a stale entry would
    // make rescued_copy look for the data in the wrong block.
    it->second.copies.erase(pnum);
  }
}
// Keyed by the copy, so a PEB reused as a copy replaces its earlier entry.
void owner_copy(nandt_dev *d, int copy, int of) {
  auto it = owners().find(d);
  if (it == owners().end() || !it->second.known) return;
  it->second.copies[copy] = of;
}
// Reverse lookup by a linear walk. The map is ordered, so if several copies name the same PEB, the
// lowest numbered copy is returned; -1 means there is none.
int owner_copy_of(const nandt_dev *d, int of) {
  auto it = owners().find(d);
  if (it == owners().end()) return -1;
  for (const auto &c : it->second.copies)
    if (c.second == of) return c.first;
  return -1;
}
// Keeps the scan's verdict on a block so that block_is_leftover need not read it again. The table
// is sized on first use, and a changed PEB count starts it over.
void scan_note(nandt_dev *d, int pnum, ScanSeen seen) {
  if (pnum < 0 || pnum >= d->peb_count) return;
  Owner &o = owners()[d];
  if (o.seen.size() != static_cast<size_t>(d->peb_count)) o.seen.assign(static_cast<size_t>(d->peb_count), ScanSeen::None);
  o.seen[static_cast<size_t>(pnum)] = seen;
}
// None stands for "no verdict", which covers an unknown device, a number out of range and a block
// that was forgotten.
ScanSeen scan_seen(const nandt_dev *d, int pnum) {
  auto it = owners().find(d);
  if (it == owners().end() || pnum < 0 || static_cast<size_t>(pnum) >= it->second.seen.size()) return ScanSeen::None;
  return it->second.seen[static_cast<size_t>(pnum)];
}
// To be used once blocks change, since a verdict describes the content the scan saw. The range is
// clipped at both ends: pnum -2 with count 5 clears PEBs 0 to 2.
void scan_forget(nandt_dev *d, int pnum, int count) {
  auto it = owners().find(d);
  if (it == owners().end()) return;
  std::vector<ScanSeen> &v = it->second.seen;
  for (int p = std::max(pnum, 0); p < pnum + count && static_cast<size_t>(p) < v.size(); p++)
    v[static_cast<size_t>(p)] = ScanSeen::None;
}
// Builds the filler block and its CRC once and hands out the cached copy until the block size or
// the record layout changes. The buffer belongs to the Owner: callers must not free it, and a
// rebuild or owner_drop ends its validity.
const u8 *filler(nandt_dev *d, u32 *crc) {
  Owner &o = owners()[d];
  const u32 first = d->config.oob_avail_start_page, pages = static_cast<u32>(record_pages(d->config));
  if (o.filler.size() != static_cast<size_t>(d->peb_size) || o.filler_first != first || o.filler_pages != pages) {
    o.filler.resize(static_cast<size_t>(d->peb_size));
    make_filler(d, o.filler.data());
    o.filler_crc = nandt_crc32(0, o.filler.data(), d->peb_size);
    o.filler_first = first;
    o.filler_pages = pages;
  }
  *crc = o.filler_crc;
  return o.filler.data();
}
void note_skipped(nandt_dev *d) { owners()[d].skipped++; }
void note_unreadable(nandt_dev *d) { owners()[d].unreadable++; }
void note_table_full(nandt_dev *d) { owners()[d].table_full = true; }
bool table_full(const nandt_dev *d) {
  auto it = owners().find(d);
  return it != owners().end() && it->second.table_full;
}
int unreadable_count(const nandt_dev *d) {
  auto it = owners().find(d);
  return it == owners().end() ? 0 : it->second.unreadable;
}
int skipped_count(const nandt_dev *d) {
  auto it = owners().find(d);
  return it == owners().end() ? 0 : it->second.skipped;
}
// Serialises the map as magic, PEB count, bitmap, copy count and pairs of copy and source. If the
// map is unknown or would not fit in the block, nothing is written: a truncated map is never
// stored.
void owner_store(const nandt_dev *d, u8 *image) {
  auto it = owners().find(d);
  if (it == owners().end() || !it->second.known) return;
  const Owner &o = it->second;
  if (owner_need(d, o.copies.size()) > static_cast<size_t>(d->peb_size)) return;
  u32 hdr[2] = {kOwnerMagic, static_cast<u32>(d->peb_count)};
  u8 *p = image + kOwnerOff;
  memcpy(p, hdr, sizeof hdr);
  memcpy(p + 8, o.bits.data(), o.bits.size());
  p += 8 + o.bits.size();
  u32 n = static_cast<u32>(o.copies.size());
  memcpy(p, &n, 4);
  p += 4;
  for (const auto &c : o.copies) {
    i32 pair[2] = {c.first, c.second};
    memcpy(p, pair, 8);
    p += 8;
  }
}
// Reads back what owner_store wrote. False means that the image holds no map for this device
// (wrong magic or PEB count), and then the state in memory stays as it was.
bool owner_load(nandt_dev *d, const u8 *image) {
  if (owner_need(d, 0) > static_cast<size_t>(d->peb_size)) return false;
  u32 hdr[2];
  const u8 *p = image + kOwnerOff;
  memcpy(hdr, p, sizeof hdr);
  // The PEB count fixes the bitmap length, so an image made for another count would shift each
  // field behind it.
  if (hdr[0] != kOwnerMagic || hdr[1] != static_cast<u32>(d->peb_count)) return false;
  Owner &o = owners()[d];
  o.known = true;
  size_t nbytes = static_cast<size_t>(d->peb_count + 7) / 8;
  o.bits.assign(p + 8, p + 8 + nbytes);
  p += 8 + nbytes;
  u32 n;
  memcpy(&n, p, 4);
  p += 4;
  o.copies.clear();
  // An impossible copy count costs the copy table but not the bitmap, which is already loaded;
  // rescued_copy can still find copies through their records.
  if (n > static_cast<u32>(d->peb_count) || owner_need(d, n) > static_cast<size_t>(d->peb_size)) return true;
  for (u32 i = 0; i < n; i++, p += 8) {
    i32 pair[2];
    memcpy(pair, p, 8);
    // A pair naming a PEB outside the device is dropped and the others are kept.
    if (pair[0] >= 0 && pair[0] < d->peb_count && pair[1] >= 0 && pair[1] < d->peb_count) o.copies[pair[0]] = pair[1];
  }
  return true;
}
// Bit flips read from a record on flash, with that record's sequence number to tell how old the
// count is.
struct FlashFlips {
  u32 sqnum, flips;
};
std::map<const nandt_dev *, std::map<int, FlashFlips>> &flash_flips() {
  static std::map<const nandt_dev *, std::map<int, FlashFlips>> m;
  return m;
}
// Zero and the all-ones value of a blank record carry no count and are not noted. A second note
// for the same PEB replaces the first.
void note_flash_flips(const nandt_dev *d, int pnum, u32 sqnum, u32 flips) {
  if (flips == 0 || flips == 0xFFFFFFFFu) return;
  flash_flips()[d][pnum] = {sqnum, flips};
}
// Takes out flips that were already counted. nandt_update_step collects flips before it writes the
// step PEBs, so a record older than the step had its count included then. With step_sqnum 50, a
// record of sqnum 40 that carried 3 flips goes from 5 to 2, while one of sqnum 60 is left as is.
void drop_collected_flips(nandt_dev *d, u32 step_sqnum) {
  auto it = flash_flips().find(d);
  if (it == flash_flips().end()) return;
  nandt_list_head *lists[] = {&d->free_list, &d->data_list, &d->backup_list, &d->step_list, &d->unknown_list};
  for (nandt_list_head *l : lists)
    for (nandt_peb *e = first_entry(l); e; e = next_entry(l, e)) {
      auto f = it->second.find(static_cast<int>(e->pnum));
      if (f == it->second.end() || static_cast<i32>(f->second.sqnum) >= static_cast<i32>(step_sqnum)) continue;
      // Clamped at 0, because the unsigned subtraction would otherwise wrap to a huge count.
      e->rec.bitflips = e->rec.bitflips > f->second.flips ? e->rec.bitflips - f->second.flips : 0;
    }
  // The notes are used up here, so a second call subtracts nothing.
  flash_flips().erase(it);
}
// Forgets the device by address; without this, another descriptor later placed at the same address
// would inherit the old map and counters. Pointers obtained from filler() end here as well.
void owner_drop(const nandt_dev *d) {
  owners().erase(d);
  flash_flips().erase(d);
}

// The common path for rewriting a PEB: erase, build the record in e->rec, then program. The
// record's CRC comes from the cached filler, from the caller's buf_crc, or from
// nandt_fill_oob_info, in that order. Modes that write peb_buf need it filled beforehand. Returns
// 0 or the reason code to hand to send_to_bad; the entry stays in its list either way.
int erase_fill_write(nandt_dev *d, nandt_peb *e, int type, int next, int backup, u32 status, Write how,
                     const u32 *buf_crc) {
  if (nandt_mtd_erase(d, static_cast<int>(e->pnum)) != 0) return NANDT_BAD_ERASE;
  u32 crc = 0;
  const u8 *fill = how == Write::Filler ? filler(d, &crc) : nullptr;
  if (fill != nullptr)
    fill_record(d, e, type, next, backup, status, crc);
  else if (buf_crc != nullptr)
    fill_record(d, e, type, next, backup, status, *buf_crc);
  else
    nandt_fill_oob_info(d, e, type, next, backup, status);
  int r = 0;
  switch (how) {
    // The block stays erased and the new record exists in memory alone.
    case Write::None: break;
    case Write::Filler: r = nandt_mtd_set_oob_info(d, &e->rec, static_cast<int>(e->pnum), fill); break;
    case Write::RecordPages: r = nandt_mtd_set_oob_info(d, &e->rec, static_cast<int>(e->pnum), d->peb_buf); break;
    case Write::WholeWithRecord:
      r = nandt_mtd_set_block_data_oob_info(d, &e->rec, static_cast<int>(e->pnum), d->peb_buf);
      break;
    case Write::WholeNoRecord:
      r = nandt_mtd_set_block_data_oob_info(d, nullptr, static_cast<int>(e->pnum), d->peb_buf);
      break;
    case Write::Step: r = write_step(d, e); break;
  }
  return r != 0 ? NANDT_BAD_WRITE : 0;
}

// Tries up to three times and stops at the first success. A result of 0 or more is the number of
// bit flips, which callers pass to nandt_add_bitflips; a negative one is the error of the last
// attempt. Without rec the block is read raw, with no record gathered.
int read_peb(nandt_dev *d, int pnum, u8 *buf, nandt_oob_info *rec) {
  int r = -1;
  for (int attempt = 0; attempt < 3; attempt++) {
    if (rec != nullptr) {
      r = nandt_mtd_get_block_data_oob_info(d, rec, pnum, buf);
    } else {
      r = read_whole(d, pnum, buf, nullptr, false);
    }
    if (r >= 0) return r;
  }
  return r;
}

// The move comes first: with persist set, nandt_record_bad_result ends in nandt_update_step, which
// walks the step list and must no longer meet this PEB there.
int send_to_bad(nandt_dev *d, nandt_peb *e, nandt_list_head *from, int cross, int reason, int persist) {
  move_to(d, e, from, &d->bad_list);
  return nandt_record_bad_result(d, static_cast<int>(e->pnum), cross, reason, persist);
}

// Returns a ring entry to the empty state while keeping its next_pnum, so the ring stays closed.
// The test status goes above the low byte: status 4 gives 0x400 | NANDT_BACKUP_EMPTY.
int backup_mark_empty(nandt_dev *d, nandt_peb *b, int pnum, int status) {
  int r = erase_fill_write(d, b, NANDT_PEB_BACKUP, b->rec.next_pnum, pnum,
                           (static_cast<u32>(status) << 8) | NANDT_BACKUP_EMPTY, Write::Filler);
  return r ? fail_code(b, r) : 0;
}

// Finds the PEB that now holds the data of pnum. The copy table is asked first; if it has no
// entry, or its PEB is not in the data list, the records of the data list are searched for one
// naming pnum as its origin. Null if neither finds it.
nandt_peb *rescued_copy(nandt_dev *d, int pnum) {
  int c = owner_copy_of(d, pnum);
  if (c >= 0) {
    nandt_peb *e = nandt_search_peb_list(d, &d->data_list, c);
    if (e != nullptr) return e;
  }
  for (nandt_peb *e = first_entry(&d->data_list); e; e = next_entry(&d->data_list, e))
    if (e->rec.magic == NANDT_OOB_MAGIC && e->rec.peb_type == NANDT_PEB_DATA && e->rec.backup_pnum == pnum &&
        static_cast<int>(e->pnum) != pnum)
      return e;
  return nullptr;
}

// The first bytes of every step PEB: programmed in the first write to the
// block, so that a cut inside the first step write of a run leaves a mark
// no user block carries.
const u8 kStepMark[16] = {'n', 'a', 'n', 'd', 't', ' ', 's', 't', 'e', 'p', ' ', 'P', 'E', 'B', 0, 1};

// Programs peb_buf into an erased block in a fixed order: page 0 with the step mark, then the
// record pages, then the rest. With page 0 first, a cut at a later point leaves a block that
// looks_like_engine_leftover recognises. The record pages are skipped in the last loop because a
// page must not be programmed twice after one erase.
int write_step(nandt_dev *d, nandt_peb *e) {
  int pnum = static_cast<int>(e->pnum);
  auto page = [&](int pg) {
    size_t off = static_cast<size_t>(pg) * d->min_io_size;
    return nandt_mtd_write_page(d, pnum, static_cast<int>(off), d->peb_buf + off, d->min_io_size, nullptr, 0, 0);
  };
  if (page(0) != 0) return NANDT_BAD_WRITE;
  if (nandt_mtd_set_oob_info(d, &e->rec, pnum, d->peb_buf) != 0) return NANDT_BAD_WRITE;
  for (int pg = 1; pg < d->page_num; pg++)
    if (!is_record_page(d, pg) && page(pg) != 0) return NANDT_BAD_WRITE;
  return 0;
}

namespace {

// The step image: descriptor header, result, debug word, user-data map.
void build_image(nandt_dev *d, u8 *buf) {
  // The descriptor is saved up to its result field, and never beyond the image area; result and
  // debug word follow at a fixed offset behind it.
  size_t head = std::min<size_t>(NANDT_STEP_IMAGE_SIZE, offsetof(nandt_dev, result));
  memset(buf, 0, NANDT_STEP_IMAGE_SIZE);
  memcpy(buf, d, head);
  // Overwrites the first 16 bytes of the descriptor copy, so those fields cannot be taken from a
  // stored image.
  memcpy(buf, kStepMark, sizeof kStepMark);
  memcpy(buf + NANDT_STEP_IMAGE_SIZE, &d->result, sizeof d->result);
  memcpy(buf + NANDT_STEP_IMAGE_SIZE + sizeof d->result, &d->debug, sizeof(u32));
  owner_store(d, buf);
}

// Newest entry by sequence number, the earlier one on a tie, null for an empty list. Compared as
// signed values, a blank record's 0xFFFFFFFF counts as -1 and so ranks below real numbers.
nandt_peb *max_sqnum_entry(nandt_list_head *list) {
  nandt_peb *best = nullptr;
  for (nandt_peb *e = first_entry(list); e; e = next_entry(list, e))
    if (best == nullptr || static_cast<i32>(e->rec.sqnum) > static_cast<i32>(best->rec.sqnum)) best = e;
  return best;
}

// Reads a block into a private buffer (the engine's buffers may be in use).
int read_block(nandt_dev *d, int pnum, std::vector<u8> *data, nandt_oob_info *rec) {
  data->assign(static_cast<size_t>(d->peb_size), 0xFF);
  // The engine's buffer pointer is put back after the read, so the caller's view of peb_buf does
  // not depend on what the read path does with it.
  u8 *saved = d->peb_buf;
  int r = read_peb(d, pnum, data->data(), rec);
  d->peb_buf = saved;
  return r;
}

// What the first build of the step PEBs needs to know of a block: read
// again unless the scan saw it and it has not been erased since.
bool block_is_leftover(nandt_dev *d, int pnum, bool *readable) {
  ScanSeen s = scan_seen(d, pnum);
  if (s != ScanSeen::None) {
    *readable = true;
    return s == ScanSeen::Leftover;
  }
  std::vector<u8> data;
  nandt_oob_info rec;
  *readable = read_block(d, pnum, &data, &rec) >= 0;
  // A failed read gives false with readable false as well; the caller has to look at both, since
  // such a block must count as user data.
  return *readable && looks_like_engine_leftover(d, data.data());
}

}  // namespace

// What a cut can leave of a step PEB that carries no usable record: its
// first page, programmed first, begins with the step mark (or, after a
// torn first program, a prefix of it on an otherwise blank block). Any
// other content is user data, wherever it lies in the block.
bool looks_like_engine_leftover(nandt_dev *d, const u8 *data) {
  // n is the length of the matching prefix. Three mark bytes followed by 0xFF up to the block end
  // are a torn first program; two mark bytes followed by something else are user data. An entirely
  // blank block has n = 0 and is no leftover.
  size_t n = 0;
  while (n < sizeof kStepMark && data[n] == kStepMark[n]) n++;
  if (n == sizeof kStepMark) return true;
  return n > 0 && nandt_check_pattern(data + n, 0xFF, d->peb_size - static_cast<int>(n)) == 1;
}
}  // namespace bsp::nandt

using namespace bsp::nandt;

extern "C" {

// Copies the configuration and replaces its loose values by usable ones. backup_pnums changes
// meaning on the way: it comes in as a divisor and ends as a count, so 8 on 1024 PEBs becomes 128.
// Passing the adjusted configuration in again would divide once more and give 8.
BSP_API int nandt_mtd_dev_config(nandt_dev *dev, const nandt_config *config) {
  if (dev == nullptr || config == nullptr) {
    err("nandt err: para is NULL\r\n");
    return -22;
  }
  int rc = bsp::memcpy_s(&dev->config, sizeof dev->config, config, sizeof *config);
  if (rc != 0) {
    err("nandt err: memcpy_s failed! ret = 0x%x\r\n", rc);
    return rc;
  }
  int p = dev->peb_count;
  int count;
  if (dev->config.backup_pnums <= 0) {
    count = p / 10;
    info("nandt info: backup pnums not config, use default 10%% %d\r\n", count);
  } else {
    count = p / dev->config.backup_pnums;
  }
  // A ring of one PEB would link to itself; a divisor of 600 on 1024 PEBs gives 1 and falls back
  // to 102.
  if (count <= 1) {
    count = p / 10;
    info("nandt info: backup pnums is too little, use default 10%% %d\r\n", count);
  }
  // The two step PEBs must fit beside the ring. A divisor of 1 asks for the whole device and also
  // falls back to a tenth.
  if (p - 2 <= count) {
    count = p / 10;
    info("nandt info: backup pnums is too many, use default 10%% %d\r\n", count);
  }
  dev->config.backup_pnums = count;
  if (dev->config.max_beb_per1024 == 0) {
    dev->config.max_beb_per1024 = 30;
    info("nandt info: max bab peb per 1024 not config, use default %d per 1024\r\n", 30);
  }
  // Computed in 64 bits so the product cannot overflow, and rounded up by one: 30 per 1024 on 2048
  // PEBs allows 61 bad ones.
  long long limit = static_cast<long long>(dev->config.max_beb_per1024) * p / 1024 + 1;
  if (limit > NANDT_BEB_MAX) {
    limit = NANDT_BEB_MAX;
    info("nandt info: max bab peb limits too big, set it %d\r\n", NANDT_BEB_MAX);
  }
  dev->bad_peb_limit = static_cast<i32>(limit);
  return 0;
}

// Validates without changing anything and stops at the first violation. The order matters: the
// zero check on oob_avail_steps has to precede the modulo and the division that use it.
BSP_API int nandt_mtd_check_config(nandt_dev *dev) {
  if (dev == nullptr) {
    err("nandt err: nandt dev error\r\n");
    return -22;
  }
  const nandt_config &c = dev->config;
  if (c.flags == 0) {
    err("nandt err: invalid config flags %d\r\n", c.flags);
    return -22;
  }
  if (c.bad_handle > 1) {
    err("nandt err: invalid config bad handle %d\r\n", c.bad_handle);
    return -22;
  }
  if (c.check_block > 3) {
    err("nandt err: invalid config check block %d\r\n", c.check_block);
    return -22;
  }
  if (c.empty_define > 1) {
    err("nandt err: invalid config empty define %d\r\n", c.empty_define);
    return -22;
  }
  if (c.oob_avail_start_page == 0 || c.oob_avail_step_size == 0 || c.oob_avail_steps == 0) {
    err("nandt err: invalid config oob para zero(start_page=%d,step_size=%d,steps=%d)\r\n", c.oob_avail_start_page,
        c.oob_avail_step_size, c.oob_avail_steps);
    return -22;
  }
  if (dev->oob_size % static_cast<int>(c.oob_avail_steps) != 0) {
    err("nandt err: oob avail steps not aligned(oob_size=%d,steps=%d)\r\n", dev->oob_size, c.oob_avail_steps);
    return -22;
  }
  // Widened to 64 bits before multiplying, so that large inputs cannot wrap around and pass the
  // limit.
  if (static_cast<u64>(c.oob_avail_step_size) * c.oob_avail_steps > 255) {
    err("nandt err: invalid config oob para(step_size=%d,steps=%d)\r\n", c.oob_avail_step_size, c.oob_avail_steps);
    return -22;
  }
  // The record is gathered from at most 8 pages (one OOB buffer each).
  if (static_cast<long long>(dev->page_num) <= static_cast<long long>(c.oob_avail_start_page) + record_pages(c) ||
      record_pages(c) > 8) {
    // Also reached when no page would be left behind the record: start page 1 with 8 record pages
    // needs a block of more than 9 pages.
    err("nandt err: invalid config oob para(start_page=%d,step_size=%d,steps=%d)\r\n", c.oob_avail_start_page,
        c.oob_avail_step_size, c.oob_avail_steps);
    return -22;
  }
  // OOB bytes that belong to one step. The usable part must lie inside them: 64 bytes in 4 steps
  // give slots of 16, where offset 2 with size 14 just fits and offset 3 does not.
  u32 slot = static_cast<u32>(dev->oob_size) / c.oob_avail_steps;
  if (static_cast<u64>(c.oob_avail_step_offset) + c.oob_avail_step_size > slot) {
    err("nandt err: invalid config oob avail step offset %d, oob avail page size %d, oob step size %d\r\n",
        c.oob_avail_step_offset, c.oob_avail_step_size, slot);
    return -22;
  }
  return 0;
}

// Marks the block on flash and enters it in the result. A failed mark is merely logged, as the
// recorded entry still keeps the block known as bad. With update set, the current status is
// written again so that the entry survives a power loss; code that is itself rebuilding the step
// PEBs passes 0 to avoid re-entering nandt_update_step.
BSP_API int nandt_record_bad_result(nandt_dev *dev, int pnum, int cross, int reason, int update) {
  if (dev == nullptr) {
    info("nandt info: para is NULL\r\n");
    return -1;
  }
  info("nandt info: Focus: try to mark pnum %d as bad.(cross_peb=%d,bad_reason=%d)\r\n", pnum, cross, reason);
  if (nandt_mtd_block_mark_bad(dev, pnum) < 0) err("nandt err: Unable to mark pnum %d as bad, just record it as bad\r\n", pnum);
  int r = nandt_update_bad_result(dev, pnum, cross, reason);
  if (r != 0) return r;
  if (update) return nandt_set_test_status(dev, dev->test_status);
  return 0;
}

BSP_API int nandt_set_test_status(nandt_dev *dev, int status) {
  if (dev == nullptr) return -22;
  // Values 10 and 11 are accepted too, but nandt_update_step keeps those in memory without writing
  // them.
  if (status < 12) return nandt_update_step(dev, status);
  err("nandt err: Invalid test status to set.(test_status=%d)\r\n", status);
  return -22;
}

// Moves the flips pending in the records into the result. Each count is zeroed as soon as it is
// taken, so after an error the entries already handled are not counted twice and the rest stay
// pending for the next call.
BSP_API int nandt_record_bitflips_result(nandt_dev *dev, int persist) {
  if (dev == nullptr) return -1;
  nandt_list_head *lists[] = {&dev->free_list, &dev->data_list, &dev->backup_list, &dev->step_list};
  for (nandt_list_head *l : lists)
    for (nandt_peb *e = first_entry(l); e; e = next_entry(l, e)) {
      // All ones is a blank record's field, not a count.
      if (e->rec.bitflips == 0 || e->rec.bitflips == 0xFFFFFFFFu) continue;
      int r = nandt_update_bitfilps_result(dev, static_cast<int>(e->pnum), static_cast<int>(e->rec.bitflips));
      if (r != 0) return r;
      e->rec.bitflips = 0;
    }
  if (persist) return nandt_set_test_status(dev, dev->test_status);
  return 0;
}

// Writes the new status into the step PEBs one after the other, so that during each erase the
// other PEB still holds a complete image. A cut between the two leaves different statuses, which
// nandt_build_step_list resolves by sequence number. Statuses above 9 are not persisted.
BSP_API int nandt_update_step(nandt_dev *dev, int status) {
  if (dev == nullptr) return -22;
  if (status > 9) {
    info("nandt info: No need to update step, only change status(%d -> %d)\r\n", dev->test_status, status);
    dev->test_status = status;
    return 0;
  }
  // Every persisted status carries the bit flips counted so far, so that a
  // resume never counts a record's flips a second time.
  nandt_record_bitflips_result(dev, 0);
  // A round ends early only after a step PEB went bad, so the number of PEBs bounds the rounds.
  for (int rounds = 0; rounds <= dev->peb_count; rounds++) {
    bool again = false;
    for (nandt_peb *e = first_entry(&dev->step_list); e; e = next_entry(&dev->step_list, e)) {
      int pnum = static_cast<int>(e->pnum);
      int reason = 0;
      // Reading before the erase shows whether the block is still good and counts its flips. It
      // also refills peb_buf: the bytes that build_image does not touch go back as they were read.
      int r = read_peb(dev, pnum, dev->peb_buf);
      if (r < 0) {
        reason = NANDT_BAD_READ;
      } else {
        nandt_add_bitflips(&e->rec, r);
        if (nandt_mtd_erase(dev, pnum) != 0) {
          reason = NANDT_BAD_ERASE;
        } else {
          build_image(dev, dev->peb_buf);
          // Step PEBs are in no ring and hold no other PEB's data, hence -1 for both links.
          nandt_fill_oob_info(dev, e, NANDT_PEB_STEP, -1, -1, static_cast<u32>(status));
          if (write_step(dev, e) != 0) reason = NANDT_BAD_WRITE;
        }
      }
      if (reason == 0) {
        info("nandt info: Update step pnum %d status(%d -> %d)\r\n", pnum, dev->test_status, status);
        continue;
      }
      move_to(dev, e, &dev->step_list, &dev->bad_list);
      err("nandt err: Move pnum %d from step list to bad list.(bad count=%d)\r\n", pnum, dev->bad_peb_count);
      info("nandt info: Focus: try to mark pnum %d as bad\r\n", pnum);
      if (nandt_mtd_block_mark_bad(dev, pnum) < 0)
        err("nandt err: Unable to mark pnum %d as bad, just record it as bad\r\n", pnum);
      nandt_update_bad_result(dev, pnum, 0, reason);
      // Makes a replacement from the surviving step PEB, with that PEB's status. If the first PEB
      // fails on the way from 4 to 5, the new one is a copy with status 4, so the walk has to
      // restart to bring both to 5.
      r = nandt_build_step_list(dev);
      if (r != 0) {
        err("nandt err: Failed to build step peb.(ErrorCode=%d)\r\n", r);
        return r;
      }
      again = true;
      break;
    }
    if (!again) {
      // Changed once each step PEB carries the new status, so an error return does not claim
      // progress that was not stored.
      dev->test_status = status;
      return 0;
    }
  }
  return -1;
}

// Brings the step list to two PEBs and sets test_status from what they say. Two PEBs with equal
// status are taken as they are. A conflicting or oversized list is first cut down to its newest
// PEB, which the loop below then duplicates; with none left, a fresh image is built from memory.
BSP_API int nandt_build_step_list(nandt_dev *dev) {
  if (dev == nullptr) return -22;
  if (dev->test_status > 9) {
    info("nandt info: No need to do: build step peb.(test_status=%d)\r\n", dev->test_status);
    return 0;
  }
  if (dev->step_peb_count < 2) {
    info("nandt info: Get non-perfect step peb count %d, need to build\r\n", dev->step_peb_count);
    // Provisional: the loop below ends by setting the status that the step PEBs really carry.
    dev->test_status = NANDT_INIT;
  } else {
    nandt_peb *a = first_entry(&dev->step_list);
    nandt_peb *b = next_entry(&dev->step_list, a);
    u32 sa = a->rec.peb_status, sb = b->rec.peb_status;
    bool corrupt = false;
    // Agreement is required because nandt_update_step rewrites the PEBs one by one; with statuses
    // 5 and 4, the cut came between the two writes and the higher sequence number tells which is
    // current.
    if (sa == sb && dev->step_peb_count == 2) {
      if (sa <= 9) {
        dev->test_status = static_cast<int>(sa);
        info("nandt info: Get perfect step peb.(count=%d,status=%d)\r\n", dev->step_peb_count, sa);
      } else {
        err("nandt err: Get invalid step peb status, init it.(count=%d,status=%d)\r\n", dev->step_peb_count, sa);
        dev->test_status = NANDT_INIT;
      }
    } else if (sa != sb) {
      err("nandt err: Corrupt step list, status[%d] %d is not equal to status[0] %d, need to rebuild\r\n", 1, sb, sa);
      corrupt = true;
    } else {
      err("nandt err: Corrupt step list(count=%d), need to rebuild\r\n", dev->step_peb_count);
      corrupt = true;
    }
    if (corrupt) {
      err("nandt err: Invalid step peb(count=%d), just reserve the max sqnum.\r\n", dev->step_peb_count);
      nandt_peb *keep = max_sqnum_entry(&dev->step_list);
      for (nandt_peb *e = first_entry(&dev->step_list), *n = nullptr; e; e = n) {
        // Fetched before the move, since moving e changes its links.
        n = next_entry(&dev->step_list, e);
        if (e == keep) continue;
        info("nandt info: Move pnum %d from step list to free list, sqnum %d\r\n", static_cast<int>(e->pnum),
             static_cast<int>(e->rec.sqnum));
        move_to(dev, e, &dev->step_list, &dev->free_list);
        // An outdated step PEB holds nothing of the user's: it is blanked
        // now, so that no later phase can leave it behind.
        if (nandt_mtd_erase(dev, static_cast<int>(e->pnum)) == 0) {
          record_clear(&e->rec);
        } else {
          info("nandt info: Move pnum %d from free list to bad list.(bad count=%d)\r\n", static_cast<int>(e->pnum),
               dev->bad_peb_count + 1);
          // Persist is 0: the step list is being repaired and cannot take a status write now.
          send_to_bad(dev, e, &dev->free_list, 0, NANDT_BAD_ERASE, 0);
        }
      }
      dev->test_status = NANDT_INIT;
    }
  }
  if (dev->step_peb_count == 2) {
    info("nandt info: No need to build step peb.(step_peb_count=%d,test_status=%d)\r\n", dev->step_peb_count,
         dev->test_status);
    return 0;
  }
  if (dev->peb_size < NANDT_STEP_DATA_SIZE) return -22;
  // From here on, status is the value written into the records; it replaces test_status at the
  // end.
  int status = dev->test_status;
  int step_empty = 0;
  // Each pass takes a PEB off the free list, and a failed write lowers the count again, so the
  // loop ends with two good PEBs or with an empty free list.
  while (dev->step_peb_count < 2) {
    info("nandt info: Build step list.(step_peb_count=%d,test_status=%d,step_empty=%d)\r\n", dev->step_peb_count,
         dev->test_status, step_empty);
    if (dev->step_peb_count == 0) {
      // Done once per call. If the first new PEB turns out bad, the next pass must neither rebuild
      // the map nor reset a status carried over from an unreadable step PEB.
      if (!step_empty) {
        step_empty = 1;
        status = NANDT_BUILD_STEP_DONE;
        // A map already in memory is kept, for instance when the step PEBs went bad in the middle
        // of a run: the lists may by then no longer reflect what the scan found.
        if (!owner_known(dev)) {
          // First step PEBs: the user data is what the scan found.
          // A block blank outside its record pages is what a cut left of a
          // first step write (its record pages go first).
          owner_reset(dev);
          bool readable = false;
          for (nandt_peb *e = first_entry(&dev->data_list); e; e = next_entry(&dev->data_list, e)) {
            if (record_is_none(e->rec) && block_is_leftover(dev, static_cast<int>(e->pnum), &readable)) continue;
            owner_set(dev, static_cast<int>(e->pnum), true);
          }
          for (nandt_peb *e = first_entry(&dev->unknown_list); e; e = next_entry(&dev->unknown_list, e)) {
            bool leftover = block_is_leftover(dev, static_cast<int>(e->pnum), &readable);
            // An unknown block belongs to the engine only on evidence: it was readable and either
            // carries the step mark or has a record of a type other than data. Otherwise,
            // including when it cannot be read, it is treated as user data.
            bool engine = readable && (leftover || (e->rec.magic == NANDT_OOB_MAGIC && e->rec.peb_type != NANDT_PEB_DATA));
            if (!engine) owner_set(dev, static_cast<int>(e->pnum), true);
          }
        }
      }
      nandt_gen_pattern_diagonal(dev);
      memcpy(dev->peb_buf, dev->pattern_buf, static_cast<size_t>(dev->peb_size));
      build_image(dev, dev->peb_buf);
    } else {
      // With one PEB left, its content is copied as it is rather than built anew, so the stored
      // result and map carry over.
      nandt_peb *only = first_entry(&dev->step_list);
      status = static_cast<int>(only->rec.peb_status);
      int r = read_peb(dev, static_cast<int>(only->pnum), dev->peb_buf);
      if (r < 0) {
        info("nandt info: Move pnum %d from step list to bad list.(bad count=%d)\r\n", static_cast<int>(only->pnum),
             dev->bad_peb_count + 1);
        send_to_bad(dev, only, &dev->step_list, 0, NANDT_BAD_READ, 0);
        // The image now comes from memory, but status still holds the value from the lost PEB's
        // record; setting this flag keeps it if the next write fails too.
        step_empty = 1;
        nandt_gen_pattern_diagonal(dev);
        memcpy(dev->peb_buf, dev->pattern_buf, static_cast<size_t>(dev->peb_size));
        build_image(dev, dev->peb_buf);
      } else {
        nandt_add_bitflips(&only->rec, r);
        // The result is ignored: without a stored map, the ownership known so far stays in force.
        owner_load(dev, dev->peb_buf);
      }
    }
    nandt_peb *f = first_entry(&dev->free_list);
    if (f == nullptr) {
      err("nandt err: Free peb is not enough, can not build step peb.(free=%d,step=%d,need=%d)\r\n",
          dev->free_peb_count, dev->step_peb_count, 2);
      return -1;
    }
    // Moved before it is written, so on failure it is sent to the bad list from the step list.
    move_to(dev, f, &dev->free_list, &dev->step_list);
    info("nandt info: Move pnum %d from free list to step list.(step count=%d)\r\n", static_cast<int>(f->pnum),
         dev->step_peb_count);
    int w = erase_fill_write(dev, f, NANDT_PEB_STEP, -1, -1, static_cast<u32>(status), Write::Step);
    nandt_show_oob_info(&f->rec);
    if (w != 0) {
      info("nandt info: Move pnum %d from step list to bad list.(bad count=%d)\r\n", static_cast<int>(f->pnum),
           dev->bad_peb_count + 1);
      send_to_bad(dev, f, &dev->step_list, 0, w, 0);
    }
  }
  // The status may come from a record on flash, so its range is checked before it is adopted.
  if (status > 9) {
    err("nandt err: Get invalid step peb status after building, init it.(count=%d,status=%d)\r\n",
        dev->step_peb_count, status);
    dev->test_status = NANDT_INIT;
  } else {
    dev->test_status = status;
  }
  nandt_show_list_peb(dev, &dev->step_list);
  return 0;
}

// Brings the backup ring to the configured size in three stages: recover or drop entries until the
// count fits, fill up from the free list, then walk the ring and rewrite each entry whose link is
// wrong. A PEB that fails the rewrite goes to the bad list and the walk starts again. Once the
// data has been cleared the ring is no longer built.
BSP_API int nandt_build_backup_list(nandt_dev *dev) {
  if (dev == nullptr) return -22;
  if (dev->test_status >= NANDT_CLEAR_DATA_DONE) {
    info("nandt info: No need to do: build backup peb.(test_status=%d)\r\n", dev->test_status);
    return 0;
  }
  const int n = dev->config.backup_pnums;
  int backup_empty = 0;
  if (dev->backup_peb_count < n) {
    info("nandt info: Get backup count %d less than config %d, need to build backup list.\r\n", dev->backup_peb_count,
         n);
    if (dev->backup_peb_count == 0) {
      info("nandt info: Get empty backup list, just build it.\r\n");
      backup_empty = 1;
    } else {
      info("nandt info: Get fisrt backup pnum %d\r\n", static_cast<int>(first_entry(&dev->backup_list)->pnum));
      for (nandt_peb *e = first_entry(&dev->backup_list); e; e = next_entry(&dev->backup_list, e)) {
        nandt_peb *nx = next_entry(&dev->backup_list, e);
        if (nx == nullptr) nx = first_entry(&dev->backup_list);
        // The stored link shows which PEB is missing. If 5 names 6 but the list goes on with 7,
        // then 6 is looked for in the unknown list and after that in the free list, and put back
        // behind 5.
        int want = e->rec.next_pnum;
        if (nandt_mtd_valid_erase_block(dev, want) != 0 || want == static_cast<int>(nx->pnum)) continue;
        err("nandt err: Next pnum not correct, try to search it.(actual=%d,expect=%d)\r\n", want,
            static_cast<int>(nx->pnum));
        nandt_peb *f = nandt_search_peb_list(dev, &dev->unknown_list, want);
        nandt_list_head *from = &dev->unknown_list;
        // A block holding user data never joins the ring.
        if (f != nullptr && owner_get(dev, want)) f = nullptr;
        if (f == nullptr) {
          info("nandt info: Not found pnum %d in unknown list, try free list\r\n", want);
          f = nandt_search_peb_list(dev, &dev->free_list, want);
          from = &dev->free_list;
        }
        if (f == nullptr) {
          info("nandt info: Not found pnum %d in free list, just skip it\r\n", want);
          continue;
        }
        info(from == &dev->unknown_list ? "nandt info: Move pnum %d from unknown list to backup list\r\n"
                                        : "nandt info: Move pnum %d from free list to backup list\r\n",
             want);
        // Directly after e: unlink from its list and splice in.
        f->link.prev->next = f->link.next;
        f->link.next->prev = f->link.prev;
        f->link.next = e->link.next;
        f->link.prev = &e->link;
        e->link.next->prev = &f->link;
        e->link.next = &f->link;
        // The entry was spliced in by hand to keep its place in the ring, so both counters have to
        // be adjusted here.
        nandt_dec_list_peb_count(dev, from);
        nandt_inc_list_peb_count(dev, &dev->backup_list);
        // Its record failed a check (a torn erase can leave an old record
        // over other data): the ring walk below rewrites it.
        if (from == &dev->unknown_list) record_clear(&f->rec);
        if (dev->backup_peb_count >= n) break;
      }
    }
  } else if (dev->backup_peb_count > n) {
    info("nandt info: Invalid backup peb(count=%d), just delete the min sqnum one.\r\n", dev->backup_peb_count);
    while (dev->backup_peb_count > n) {
      nandt_peb *low = nullptr;
      for (nandt_peb *e = first_entry(&dev->backup_list); e; e = next_entry(&dev->backup_list, e)) {
        if ((e->rec.peb_status & 0xFF) == NANDT_BACKUP_HOLD) continue;  // parked data stays in the ring
        if (low == nullptr || static_cast<i32>(e->rec.sqnum) < static_cast<i32>(low->rec.sqnum)) low = e;
      }
      // The remaining entries all hold parked data; the ring stays larger than configured rather
      // than losing it.
      if (low == nullptr) break;
      info("nandt info: Move pnum %d from backup list to free list, sqnum %d\r\n", static_cast<int>(low->pnum),
           static_cast<int>(low->rec.sqnum));
      // Out of the ring before the erase, so a failed erase finds it in the free list and sends it
      // to the bad list from there.
      move_to(dev, low, &dev->backup_list, &dev->free_list);
      if (nandt_mtd_erase(dev, static_cast<int>(low->pnum)) == 0)
        record_clear(&low->rec);
      else
        send_to_bad(dev, low, &dev->free_list, 0, NANDT_BAD_ERASE, 0);
    }
  }
  for (int rounds = 0; rounds <= dev->peb_count; rounds++) {
    info("nandt info: Build backup list.(backup_peb_count=%d,config=%d,test_status=%d,backup_empty=%d)\r\n",
         dev->backup_peb_count, n, dev->test_status, backup_empty);
    // Demands one PEB more than the ring itself needs: for a ring of 102, 100 entries and 2 free
    // PEBs are refused, while 3 free ones are enough. Checked in each round, as bad blocks use up
    // free PEBs.
    if (dev->backup_peb_count + dev->free_peb_count <= n) {
      err("nandt err: Free peb is not enough, can not build backup peb.(free=%d,backup=%d,need=%d)\r\n",
          dev->free_peb_count, dev->backup_peb_count, n);
      return -1;
    }
    if (dev->backup_peb_count == n) {
      info("nandt info: No need to build backup peb, but have a check.(backup_peb_count=%d)\r\n", dev->backup_peb_count);
    } else {
      while (dev->backup_peb_count < n) {
        nandt_peb *f = first_entry(&dev->free_list);
        if (f == nullptr) break;
        move_to(dev, f, &dev->free_list, &dev->backup_list);
      }
    }
    nandt_peb *first = first_entry(&dev->backup_list);
    if (first == nullptr) return -1;
    info("nandt info: Get fisrt backup pnum %d\r\n", static_cast<int>(first->pnum));
    nandt_peb *failed = nullptr;
    int reason = 0;
    // Each record must name its successor and the last one the first. A new entry therefore also
    // outdates the link before it: if 9 joins 3 -> 7 -> 3 at the end, 7 is rewritten to name 9 and
    // 9 to name 3, while 3 stays untouched.
    for (nandt_peb *e = first; e; e = next_entry(&dev->backup_list, e)) {
      nandt_peb *nx = next_entry(&dev->backup_list, e);
      int expect;
      if (nx == nullptr) {
        expect = static_cast<int>(first->pnum);
        info("nandt info: Get last backup pnum %d, next pnum use %d\r\n", static_cast<int>(e->pnum), expect);
      } else {
        expect = static_cast<int>(nx->pnum);
      }
      if (e->rec.next_pnum == expect && e->rec.magic == NANDT_OOB_MAGIC) continue;
      if ((e->rec.peb_status & 0xFF) == NANDT_BACKUP_HOLD && e->rec.magic == NANDT_OOB_MAGIC) {
        // Parked data is restored before the ring is used; its link is
        // corrected when the ring reaches it again.
        info("nandt info: pnum %d holds data of pnum %d, keep it until restored\r\n", static_cast<int>(e->pnum),
             e->rec.backup_pnum);
        continue;
      }
      if (nandt_mtd_valid_erase_block(dev, e->rec.next_pnum) == 0) {
        info("nandt info: pnum %d: next pnum not correct, fix it.(actual=%d,expect=%d)\r\n", static_cast<int>(e->pnum),
             expect, e->rec.next_pnum);
        info("nandt info: process backup pnum %d [next: %8d]\r\n", static_cast<int>(e->pnum), e->rec.next_pnum);
      }
      // Generated for each entry, because other steps, such as persisting a bad block, use peb_buf
      // in between.
      nandt_gen_pattern_parallel(dev);
      memcpy(dev->peb_buf, dev->pattern_buf, static_cast<size_t>(dev->peb_size));
      // A rebuilt entry names no PEB: only a pass gives it one.
      int w = erase_fill_write(dev, e, NANDT_PEB_BACKUP, expect, -1,
                               NANDT_BACKUP_EMPTY | static_cast<u32>(dev->test_status + 1) << 8,
                               Write::WholeWithRecord);
      if (w != 0) {
        failed = e;
        reason = w;
        break;
      }
    }
    if (failed == nullptr) {
      info("nandt info: Build backup list done\r\n");
      break;
    }
    info("nandt info: Pnum %d became bad, mark bad and try to build again\r\n", static_cast<int>(failed->pnum));
    info("nandt info: Move pnum %d from backup list to bad list.(bad count=%d)\r\n", static_cast<int>(failed->pnum),
         dev->bad_peb_count + 1);
    // Persisted at once, which may itself take a free PEB to replace a step PEB; the next round
    // checks the counts again.
    int r = send_to_bad(dev, failed, &dev->backup_list, 0, reason, 1);
    if (r != 0) return r;
    nandt_peb *f = first_entry(&dev->free_list);
    if (f != nullptr) {
      // The replacement has no valid link yet; the next round finds that and writes it.
      move_to(dev, f, &dev->free_list, &dev->backup_list);
      info("nandt info: Move pnum %d from free list to backup list.(backup count=%d)\r\n", static_cast<int>(f->pnum),
           dev->backup_peb_count);
    }
  }
  // A ring built from nothing at the start is the step to status 2; one
  // rebuilt from nothing later (its only PEBs went bad) leaves the status
  // as it is: going back would make a resume take a parked copy of the
  // current pass for a stale one.
  if (backup_empty && dev->test_status < NANDT_BUILD_BACKUP_DONE)
    return nandt_update_step(dev, NANDT_BUILD_BACKUP_DONE);
  // The ring was already on flash although the status lagged behind. It is corrected in memory
  // here and reaches the step PEBs with the next nandt_update_step.
  if (dev->test_status < NANDT_BUILD_BACKUP_DONE) {
    err("nandt err: Get invalid test status %d after build backup done, change to it\r\n", dev->test_status);
    dev->test_status = NANDT_BUILD_BACKUP_DONE;
  }
  return 0;
}

}  // extern "C"
