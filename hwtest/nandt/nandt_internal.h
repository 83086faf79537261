// Internal helpers shared by the parts of the NAND test engine: the log
// lines, the record placement in the OOB and the list walk.
#pragma once

#include <stdint.h>

#include "bsp/nandt.h"

namespace bsp::nandt {

// One engine line to the info, error or debug hook (or nandt_printf). The
// texts carry their own "nandt info: " / "nandt err: " / "nandt dbg: " prefix.
void info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void dbg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Pages of the OOB record: 44 bytes spread at step_size bytes per slot,
// steps slots per page. 0 when the placement is not configured.
inline int record_pages(const nandt_config &c) {
  uint32_t per_page = c.oob_avail_step_size * c.oob_avail_steps;
  if (per_page == 0) return 0;
  return static_cast<int>((per_page + 43) / per_page);
}
inline bool is_record_page(const nandt_dev *d, int page) {
  int first = static_cast<int>(d->config.oob_avail_start_page);
  return page >= first && page < first + record_pages(d->config);
}

// Moves 44 record bytes between rec and the OOB of the record pages; oob
// points at the OOB of record page 0, stride bytes between pages.
void scatter_record(const nandt_dev *d, const nandt_oob_info *rec, uint8_t *oob, int stride);
void gather_record(const nandt_dev *d, nandt_oob_info *rec, const uint8_t *oob, int stride);

inline nandt_peb *entry_of(nandt_list_head *h) { return reinterpret_cast<nandt_peb *>(h); }
inline nandt_peb *first_entry(nandt_list_head *list) {
  return list->next == list ? nullptr : entry_of(list->next);
}
inline nandt_peb *next_entry(nandt_list_head *list, nandt_peb *e) {
  return e->link.next == list ? nullptr : entry_of(e->link.next);
}
int *list_count(nandt_dev *d, nandt_list_head *list);
bool record_is_none(const nandt_oob_info &r);
void record_clear(nandt_oob_info *r);
// Moves an entry between lists (ascending order) and keeps both counts.
void move_to(nandt_dev *d, nandt_peb *e, nandt_list_head *from, nandt_list_head *to);
// The list that holds an entry.
nandt_list_head *list_of(nandt_dev *d, nandt_peb *e);
// The filler: 0xFF with the record pages' data filled with 0xAD.
void make_filler(nandt_dev *d, uint8_t *buf);
// The filler of this descriptor, built once, and its data CRC.
const uint8_t *filler(nandt_dev *d, uint32_t *crc);
// nandt_fill_oob_info with the data CRC given (of the bytes that will be
// written with the record).
void fill_record(nandt_dev *d, nandt_peb *e, int type, int next, int backup, uint32_t status, uint32_t data_crc);
// Erase then write rec + data (whole PEB). Returns 4 for an erase failure,
// 3 for a write failure, 0 on success.
int erase_write(nandt_dev *d, nandt_peb *e, const uint8_t *data, bool whole, bool with_record);

}  // namespace bsp::nandt

namespace bsp::nandt {

// Which PEBs hold user data: taken from the scan of a clean partition when
// the step PEBs are first written, kept in them and read back on every
// resume, so that blocks the engine left half-written are never mistaken
// for user data and user data is never mistaken for the engine's.
void owner_reset(nandt_dev *d);
bool owner_known(const nandt_dev *d);
bool owner_get(const nandt_dev *d, int pnum);
void owner_set(nandt_dev *d, int pnum, bool on);
// Writes the map at its place in a step image (no-op when it does not fit)
// and reads it back from one. Returns false when the image holds none.
void owner_store(const nandt_dev *d, uint8_t *image);
bool owner_load(nandt_dev *d, const uint8_t *image);
void owner_drop(const nandt_dev *d);
// Rescue copies kept in the map: copy holds the data of the PEB of.
void owner_copy(nandt_dev *d, int copy, int of);
int owner_copy_of(const nandt_dev *d, int of);
// PEBs whose handling stopped after a lasting read failure, data in place:
// the run ends with an error.
void note_skipped(nandt_dev *d);
void note_unreadable(nandt_dev *d);
// A bad PEB could not be recorded (the table is at its limit): the run
// restores what is parked and then ends with an error.
void note_table_full(nandt_dev *d);
bool table_full(const nandt_dev *d);
int unreadable_count(const nandt_dev *d);
int skipped_count(const nandt_dev *d);
// Reads every page of a PEB into buf (with oob: the OOB of every page into
// oob, page_num x oob_size bytes), from the last page to the first when
// descending. One positioned read per page, and the ECC statistics once
// before and once after the block: the corrected count returned is the
// block's, and an uncorrectable page anywhere in it fails the read (-74).
int read_whole(nandt_dev *d, int pnum, u8 *buf, u8 *oob, bool descending);
// Reads a whole PEB into buf (with its record when rec is given), trying
// again after a failure: a transient read error is not a finding.
int read_peb(nandt_dev *d, int pnum, u8 *buf, nandt_oob_info *rec = nullptr);

// What the scan saw of a PEB's data, kept until the PEB is next erased or
// marked bad: whether it read and whether it looked like what a cut leaves
// of the engine's own step write (see looks_like_engine_leftover).
enum class ScanSeen : u8 { None, User, Leftover };
void scan_note(nandt_dev *d, int pnum, ScanSeen seen);
ScanSeen scan_seen(const nandt_dev *d, int pnum);
void scan_forget(nandt_dev *d, int pnum, int count);
bool looks_like_engine_leftover(nandt_dev *d, const u8 *data);

// Bit flips a scanned record carried in flash. Those of records older than
// the newest step PEB were collected into its result before it was
// written, and are taken off again so that a resume counts them once.
void note_flash_flips(const nandt_dev *d, int pnum, u32 sqnum, u32 flips);
void drop_collected_flips(nandt_dev *d, u32 step_sqnum);

// Code of a failed copy step: record type of the failing PEB in the high
// byte, 2 read / 3 write / 4 erase in the low byte.
inline int fail_code(const nandt_peb *e, int code) { return ((e->rec.peb_type & 0xFF) << 8) | code; }

// Erase e, fill its record (in memory) from peb_buf, then write:
// Filler: the record pages of the filler (peb_buf is left as it is).
enum class Write { None, RecordPages, Filler, WholeWithRecord, WholeNoRecord, Step };
// A step PEB: its first page first, then the record pages, then the rest.
int write_step(nandt_dev *d, nandt_peb *e);
// buf_crc: the CRC of peb_buf when the caller has just taken it.
int erase_fill_write(nandt_dev *d, nandt_peb *e, int type, int next, int backup, u32 status, Write how,
                     const u32 *buf_crc = nullptr);
// Moves an entry to the bad list, marks it bad and records it.
int send_to_bad(nandt_dev *d, nandt_peb *e, nandt_list_head *from, int cross, int reason, int persist);
// Marks a backup entry empty again (filler, record 0x5A for the given PEB).
int backup_mark_empty(nandt_dev *d, nandt_peb *b, int pnum, int status);
// A data entry holding a completed rescue copy of pnum, or nullptr.
nandt_peb *rescued_copy(nandt_dev *d, int pnum);

}  // namespace bsp::nandt
