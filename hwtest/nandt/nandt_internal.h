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
// Erase then write rec + data (whole PEB). Returns 4 for an erase failure,
// 3 for a write failure, 0 on success.
int erase_write(nandt_dev *d, nandt_peb *e, const uint8_t *data, bool whole, bool with_record);

}  // namespace bsp::nandt
