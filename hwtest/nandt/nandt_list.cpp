// NAND test engine: the six PEB lists, the start-of-run scan that sorts
// every PEB by its record, and the bad-block and bit-flip result tables.
#include <string.h>

#include "bsp/nandt.h"
#include "bsp/os.h"
#include "hwtest/nandt/nandt_internal.h"
#include "runtime/securec/securec.h"

namespace bsp::nandt {
namespace {

// Ties a list to its counter and its log name by byte offsets inside nandt_dev, so one constant
// table serves whichever device is passed in. A list has no type number: it is identified by the
// address of its head.
struct ListInfo {
  size_t head_off;
  size_t count_off;
  const char *name;
};
// A new list needs a row here, or find_list rejects it. It also has to be added by hand to
// nandt_dev_destroy and nandt_check_total_peb_count, which name the lists themselves.
const ListInfo kLists[] = {
    {offsetof(nandt_dev, free_list), offsetof(nandt_dev, free_peb_count), "free"},
    {offsetof(nandt_dev, data_list), offsetof(nandt_dev, data_peb_count), "data"},
    {offsetof(nandt_dev, backup_list), offsetof(nandt_dev, backup_peb_count), "backup"},
    {offsetof(nandt_dev, step_list), offsetof(nandt_dev, step_peb_count), "step"},
    {offsetof(nandt_dev, bad_list), offsetof(nandt_dev, bad_peb_count), "bad"},
    {offsetof(nandt_dev, unknown_list), offsetof(nandt_dev, unknown_peb_count), "unknown"},
};

// Adds each head offset to the device address and compares the result with list. The head of
// another device, or the link of an entry, therefore matches nothing and gives nullptr, which the
// callers report as an invalid list.
const ListInfo *find_list(nandt_dev *d, nandt_list_head *list) {
  for (const ListInfo &l : kLists)
    if (reinterpret_cast<u8 *>(d) + l.head_off == reinterpret_cast<u8 *>(list)) return &l;
  return nullptr;
}

// Joins the two neighbours and points the entry at itself, so unlinking it again changes nothing.
// Both links must be non-null, and the list counter is left to the caller.
void unlink(nandt_peb *e) {
  e->link.prev->next = e->link.next;
  e->link.next->prev = e->link.prev;
  e->link.next = e->link.prev = &e->link;
}

}  // namespace

// The result points into the device itself, so callers change the counter through it. They must
// test for nullptr first.
int *list_count(nandt_dev *d, nandt_list_head *list) {
  const ListInfo *l = find_list(d, list);
  return l ? reinterpret_cast<int *>(reinterpret_cast<u8 *>(d) + l->count_off) : nullptr;
}

// An entry does not store which list it is on, so this walks the lists until it meets the entry's
// link; the cost grows with the number of PEBs. The heads must already be circular. An entry that
// is on no list gives nullptr.
nandt_list_head *list_of(nandt_dev *d, nandt_peb *e) {
  for (const ListInfo &l : kLists) {
    auto *h = reinterpret_cast<nandt_list_head *>(reinterpret_cast<u8 *>(d) + l.head_off);
    for (nandt_list_head *p = h->next; p != h; p = p->next)
      if (p == &e->link) return h;
  }
  return nullptr;
}

// Relinks the entry in ascending order and then moves one count over: free 10 and data 4 become 9
// and 5. The entry is unlinked through its own links and from is used only for the counter, so a
// wrong from leaves the counters out of step with the lists. With from equal to to, the entry is
// only sorted in again.
void move_to(nandt_dev *d, nandt_peb *e, nandt_list_head *from, nandt_list_head *to) {
  nandt_move_list_ordered(e, to, 0);
  if (from != to) {
    nandt_dec_list_peb_count(d, from);
    nandt_inc_list_peb_count(d, to);
  }
}

}  // namespace bsp::nandt

using namespace bsp::nandt;

extern "C" {

// Gives a printable string on failure too, so callers can pass the result straight to a %s.
BSP_API const char *nandt_list_name(nandt_dev *dev, nandt_list_head *list) {
  if (dev == nullptr || list == nullptr) {
    err("nandt err: nandt dev error\r\n");
    return "error";
  }
  const ListInfo *l = find_list(dev, list);
  if (l == nullptr) {
    err("nandt err: Invalid peb list to get name\r\n");
    return "invalid";
  }
  return l->name;
}

// Allocates an entry, which the list then owns until nandt_destroy_peb_list frees it. The counter
// is not raised here: the caller does that with nandt_inc_list_peb_count after a return of 0. Nor
// is the order checked, so appending keeps a list ascending only if the PEB numbers arrive in
// rising order.
BSP_API int nandt_add_to_list(nandt_dev *dev, int pnum, const nandt_oob_info *rec, int at_head,
                              nandt_list_head *list) {
  // A head with null links was never initialised, and linking an entry to it would write through a
  // null pointer.
  if (dev == nullptr || list == nullptr || list->next == nullptr || list->prev == nullptr) {
    err("nandt err: para is NULL\r\n");
    return -1;
  }
  const ListInfo *l = find_list(dev, list);
  if (l == nullptr) {
    err("nandt err: Invalid peb type to add, something is wrong\r\n");
    return -5;
  }
  auto *e = static_cast<nandt_peb *>(dc_malloc(sizeof(nandt_peb), 0));
  if (e == nullptr) {
    err("nandt err: Failed to alloc %d bytes memory\r\n", static_cast<int>(sizeof(nandt_peb)));
    return -12;
  }
  // Without a record the entry gets all 0xFF bytes, so its sqnum reads 0xFFFFFFFF, the value that
  // the resume search in nandt_test_peb_list skips.
  int rc = rec ? bsp::memcpy_s(&e->rec, sizeof e->rec, rec, sizeof *rec)
               : bsp::memset_s(&e->rec, sizeof e->rec, 0xFF, sizeof e->rec);
  if (rc != 0) {
    if (rec)
      err("nandt err: memcpy_s failed! ret = %d\r\n", rc);
    else
      err("nandt err: memset_s failed! ret = %d\r\n", rc);
    // The entry is not linked yet, so this is the last pointer to it.
    dc_free(e);
    return rc;
  }
  e->pnum = static_cast<u32>(pnum);
  if (at_head) {
    e->link.next = list->next;
    e->link.prev = list;
    list->next->prev = &e->link;
    list->next = &e->link;
  } else {
    // The list is circular, so the place before the head is the tail: appending 9 to 3, 7 gives 3,
    // 7, 9.
    e->link.prev = list->prev;
    e->link.next = list;
    list->prev->next = &e->link;
    list->prev = &e->link;
  }
  if (list != &dev->free_list) dbg("nandt dbg: add to %s list: PEB %d\r\n", l->name, pnum);
  return 0;
}

BSP_API void nandt_inc_list_peb_count(nandt_dev *dev, nandt_list_head *list) {
  if (dev == nullptr || list == nullptr) {
    err("nandt err: nandt dev error\r\n");
    return;
  }
  int *c = list_count(dev, list);
  if (c == nullptr) {
    err("nandt err: Invalid peb type to inc peb, something is wrong\r\n");
    return;
  }
  // A negative counter is reset before the increment, so -3 becomes 1 and not -2.
  if (*c < 0) {
    err("nandt err: Invalid %s list peb count to increase(peb_count=%d), set to 0\r\n", nandt_list_name(dev, list), *c);
    *c = 0;
  }
  (*c)++;
}

BSP_API void nandt_dec_list_peb_count(nandt_dev *dev, nandt_list_head *list) {
  if (dev == nullptr || list == nullptr) {
    err("nandt err: para is NULL\r\n");
    return;
  }
  int *c = list_count(dev, list);
  if (c == nullptr) {
    err("nandt err: Invalid peb type to dec peb, something is wrong\r\n");
    return;
  }
  // A counter already at 0 or below ends at 0 and is not decremented, so this function never
  // leaves a negative count.
  if (*c < 1) {
    err("nandt err: Invalid %s list peb count to decrease(peb_count=%d), set to 0\r\n", nandt_list_name(dev, list), *c);
    *c = 0;
    return;
  }
  (*c)--;
}

// Linear search. The entry returned is still linked and still belongs to the list, so the caller
// must not free it.
BSP_API nandt_peb *nandt_search_peb_list(nandt_dev *dev, nandt_list_head *list, int pnum) {
  if (dev == nullptr || list == nullptr) {
    info("nandt info: para is NULL\r\n");
    return nullptr;
  }
  info("nandt info: Find pnum %d in %s list\r\n", pnum, nandt_list_name(dev, list));
  for (nandt_list_head *p = list->next; p != list; p = p->next)
    if (entry_of(p)->pnum == static_cast<u32>(pnum)) return entry_of(p);
  return nullptr;
}

// Sorts one entry into a list that is already in the same order; counters are not touched, which
// is why move_to adjusts them. An entry that was never linked must have null links, since non-null
// ones are followed to unlink it.
BSP_API void nandt_move_list_ordered(nandt_peb *entry, nandt_list_head *list, int descending) {
  if (entry == nullptr || list == nullptr) {
    dbg("nandt dbg: para is NULL\n");
    return;
  }
  // Unlinking comes before the search, so that an entry moved within its own list is not compared
  // with itself.
  if (entry->link.next != nullptr && entry->link.prev != nullptr) unlink(entry);
  // Starting at the head covers both an empty list and one without a later entry: inserting before
  // the head means at the tail.
  nandt_list_head *at = list;
  for (nandt_list_head *p = list->next; p != list; p = p->next) {
    u32 n = entry_of(p)->pnum;
    // Ascending, entry 7 going into 2, 5, 9 stops at 9 and is put before it, giving 2, 5, 7, 9.
    // Equal numbers do not stop the search, so the entry lands behind them.
    if (descending ? n < entry->pnum : n > entry->pnum) {
      at = p;
      break;
    }
  }
  // The old at->prev is needed for two of these links, so it is overwritten last.
  entry->link.next = at;
  entry->link.prev = at->prev;
  at->prev->next = &entry->link;
  at->prev = &entry->link;
}

// Frees the entries but not the head, which ends up empty and can be used again. Pointers to
// entries of this list are invalid afterwards.
BSP_API void nandt_destroy_peb_list(nandt_dev *dev, nandt_list_head *list) {
  if (dev == nullptr || list == nullptr) {
    err("nandt err: para is NULL\r\n");
    return;
  }
  const ListInfo *l = find_list(dev, list);
  if (l == nullptr) {
    err("nandt err: Invalid peb type to destroy, something is wrong\r\n");
    return;
  }
  dbg("nandt dbg: destroy %s list [peb count %d]:\r\n", l->name, *list_count(dev, list));
  // A head that was never initialised is made an empty circular list; the loop below would
  // otherwise follow a null pointer.
  if (list->next == nullptr) {
    list->next = list->prev = list;
    return;
  }
  // Takes the first entry until the head points at itself. Each entry is unlinked before it is
  // freed, because unlinking reads its links.
  while (list->next != list) {
    nandt_peb *e = entry_of(list->next);
    unlink(e);
    dc_free(e);
    nandt_dec_list_peb_count(dev, list);
  }
}

// Releases the list entries only; the device structure and its buffers stay with their owner. The
// heads are left empty, so a second call finds nothing to free.
BSP_API void nandt_dev_destroy(nandt_dev *dev) {
  if (dev == nullptr) {
    err("nandt err: nandt dev error\r\n");
    return;
  }
  nandt_destroy_peb_list(dev, &dev->unknown_list);
  nandt_destroy_peb_list(dev, &dev->bad_list);
  nandt_destroy_peb_list(dev, &dev->step_list);
  nandt_destroy_peb_list(dev, &dev->backup_list);
  nandt_destroy_peb_list(dev, &dev->data_list);
  nandt_destroy_peb_list(dev, &dev->free_list);
}

// Every PEB must be counted in exactly one list: 80 free, 12 data, 4 backup, 2 step, 2 bad and 0
// unknown fit a device of 100. Only the counters are compared; the lists are not walked.
BSP_API int nandt_check_total_peb_count(nandt_dev *dev) {
  if (dev == nullptr) {
    info("nandt info: nandt dev error\r\n");
    return -1;
  }
  int sum = dev->free_peb_count + dev->data_peb_count + dev->backup_peb_count + dev->step_peb_count +
            dev->bad_peb_count + dev->unknown_peb_count;
  if (sum != dev->peb_count) {
    err("nandt err: Peb list is not correct, something is wrong(free=%d,data=%d,backup=%d,step=%d,bad=%d,unknown=%d,"
        "total=%d)\r\n",
        dev->free_peb_count, dev->data_peb_count, dev->backup_peb_count, dev->step_peb_count, dev->bad_peb_count,
        dev->unknown_peb_count, dev->peb_count);
    return -1;
  }
  return 0;
}

// Sorts a PEB by tests whose order matters: empty, no record, record CRC, PEB number, data CRC. A
// return of 0 means that type is set, even if only to unknown; a negative return is a failed read.
// The block's content stays in dev->peb_buf, where nandt_dev_scan_peb looks at it next.
BSP_API int nandt_get_peb_type(nandt_dev *dev, nandt_oob_info *rec, int pnum, int *type, int *bitflips) {
  if (dev == nullptr || rec == nullptr || type == nullptr || bitflips == nullptr || dev->peb_buf == nullptr) {
    err("nandt err: para is NULL\r\n");
    return -22;
  }
  // One value carries both results: negative is an error, zero or more is the number of bit flips.
  // On an error type and bitflips are left unset.
  int r = nandt_mtd_get_block_data_oob_info(dev, rec, pnum, dev->peb_buf);
  if (r < 0) return r;
  *bitflips = r;
  if (nandt_block_is_empty(dev, rec, dev->peb_buf) == 1) {
    *type = NANDT_PEB_FREE;
    return 0;
  }
  // A block that holds data but no record was not written by the engine with one, so it counts as
  // data to be kept.
  if (record_is_none(*rec)) {
    *type = NANDT_PEB_DATA;
    return 0;
  }
  // No field of the record is used before its CRC matches. Returning here also keeps a damaged
  // sqnum from raising max_sqnum.
  if (nandt_check_oob_manage_crc(rec) != 0) {
    nandt_show_oob_info(rec);
    record_clear(rec);
    err("nandt err: pnum %d oob crc error, clear oob info\r\n", pnum);
    *type = NANDT_PEB_UNKNOWN;
    return 0;
  }
  // The record is intact but belongs to another block, for example one naming PEB 12 that is read
  // from PEB 15, so it says nothing about this one.
  if (rec->cur_pnum != pnum) {
    nandt_show_oob_info(rec);
    err("nandt err: Invalid oob manage pnum, expected: %d, actual: %d, clear oob info\r\n", pnum, rec->cur_pnum);
    record_clear(rec);
    *type = NANDT_PEB_UNKNOWN;
    return 0;
  }
  if (nandt_check_data_crc(rec->data_crc32, dev->peb_buf, dev->peb_size) != 0) {
    nandt_show_oob_info(rec);
    if (rec->peb_type == NANDT_PEB_STEP) {
      rec->sqnum = 0;
      rec->peb_status = 12;
      err("nandt err: step pnum %d data crc error, change peb status to %d\r\n", pnum, 12);
    } else if (rec->peb_type == NANDT_PEB_BACKUP) {
      // Only the low byte, the state, is replaced. Bits 8 to 15 keep the pass status, which
      // nandt_test_peb_list compares when it resumes.
      rec->peb_status = (rec->peb_status & ~0xFFu) | NANDT_BACKUP_EMPTY;
      err("nandt err: backup pnum %d data crc error, change peb status to 0x%x\r\n", pnum, rec->peb_status);
    }
    *type = NANDT_PEB_UNKNOWN;
  } else {
    *type = rec->peb_type;
  }
  // The sequence numbers of every record that is still the engine's own
  // count, damaged data or not: a new record must never reuse one.
  if (rec->sqnum != 0xFFFFFFFFu && static_cast<i32>(rec->sqnum) > dev->max_sqnum)
    dev->max_sqnum = static_cast<i32>(rec->sqnum);
  return 0;
}

// Puts the PEB on one list and raises that list's counter only when the entry was added, which is
// what lets the total check in nandt_dev_scan_all succeed.
BSP_API int nandt_dev_scan_peb(nandt_dev *dev, int pnum) {
  if (dev == nullptr) {
    err("nandt err: nandt dev error\r\n");
    return -22;
  }
  nandt_oob_info rec;
  record_clear(&rec);
  int type = NANDT_PEB_UNKNOWN;
  int bad = nandt_mtd_block_is_bad(dev, pnum);
  // Any nonzero answer takes this branch, so the block is neither read nor offered for testing.
  if (bad != 0) {
    scan_note(dev, pnum, ScanSeen::None);
    // A bad block always joins the bad list, even when the result table is
    // full: it must never be handed out as a free block.
    if (nandt_update_bad_result(dev, pnum, 0, NANDT_BAD_SCAN) != 0)
      err("nandt err: Failed to record bad pnum %d, keep it in bad list\r\n", pnum);
    int r = nandt_add_to_list(dev, pnum, nullptr, 0, &dev->bad_list);
    if (r == 0) nandt_inc_list_peb_count(dev, &dev->bad_list);
    return r;
  }
  int flips = 0;
  int r = 0;
  // Transient read failures are read again before the block is given up as
  // unreadable; an unreadable block is never taken for empty.
  for (int attempt = 0; attempt < 3; attempt++) {
    r = nandt_get_peb_type(dev, &rec, pnum, &type, &flips);
    if (r >= 0) break;
  }
  if (r < 0) {
    nandt_show_oob_info(&rec);
    err("nandt err: Failed to get pnum %d peb type, mark it as unknown(ret=%d)\r\n", pnum, r);
    note_unreadable(dev);
    type = NANDT_PEB_UNKNOWN;
    record_clear(&rec);
    flips = 0;
    scan_note(dev, pnum, ScanSeen::None);
  } else {
    // Depends on dev->peb_buf still holding the block just read by nandt_get_peb_type, so nothing
    // may reuse the buffer in between.
    scan_note(dev, pnum, looks_like_engine_leftover(dev, dev->peb_buf) ? ScanSeen::Leftover : ScanSeen::User);
  }
  // Comes before nandt_add_bitflips, so that the count passed on is the one read with the record,
  // without the flips of this scan.
  if (rec.magic == NANDT_OOB_MAGIC) note_flash_flips(dev, pnum, rec.sqnum, rec.bitflips);
  nandt_add_bitflips(&rec, flips);
  nandt_list_head *list;
  switch (type) {
    case NANDT_PEB_FREE: list = &dev->free_list; break;
    case NANDT_PEB_DATA: list = &dev->data_list; break;
    case NANDT_PEB_BACKUP: list = &dev->backup_list; break;
    case NANDT_PEB_STEP: list = &dev->step_list; break;
    case NANDT_PEB_UNKNOWN: list = &dev->unknown_list; break;
    // The type can come straight from the record on flash, so a value outside the known ones is
    // possible. The PEB is still listed, as leaving it out would break the total count.
    default:
      err("nandt err: pnum %d got peb type 0x%x, mark it as unknown\r\n", pnum, type);
      list = &dev->unknown_list;
  }
  r = nandt_add_to_list(dev, pnum, &rec, 0, list);
  if (r == 0) nandt_inc_list_peb_count(dev, list);
  return r;
}

// Scans upward, so that appending leaves every list ascending, as the passes expect. PEBs below
// start are not added here; unless they are listed already, the final total check fails with -22.
BSP_API int nandt_dev_scan_all(nandt_dev *dev, int start) {
  if (dev == nullptr) {
    err("nandt err: nandt dev error\r\n");
    return -22;
  }
  if (start < 0) {
    err("nandt err: Invalid start pnum %d to scan all\r\n", start);
    return -22;
  }
  for (int p = start; p < dev->peb_count; p++) {
    int r = nandt_dev_scan_peb(dev, p);
    // The first failure ends the scan. Entries added so far stay on their lists until
    // nandt_dev_destroy frees them.
    if (r != 0) {
      err("nandt err: Failed to scan peb %d.(ret=%d)\r\n", p, r);
      return r;
    }
  }
  nandt_show_list_peb(dev, &dev->backup_list);
  nandt_show_list_peb(dev, &dev->step_list);
  nandt_show_list_peb(dev, &dev->bad_list);
  nandt_show_list_peb(dev, &dev->unknown_list);
  return nandt_check_total_peb_count(dev) != 0 ? -22 : 0;
}

// Keeps one row per PEB: reporting a PEB again replaces its reason and adds no row. The cross id
// is written only for NANDT_BAD_CROSS, so a later report with another reason leaves the earlier id
// in place.
BSP_API int nandt_update_bad_result(nandt_dev *dev, int pnum, int cross, int reason) {
  if (dev == nullptr) {
    info("nandt info: nandt dev error\r\n");
    return -1;
  }
  nandt_result &res = dev->result;
  int n = res.beb_count;
  if (n < 0 || n > dev->bad_peb_limit || n >= NANDT_BEB_MAX) {
    // An entry already in the table is still updated.
    for (int i = 0; n > 0 && i < n && i < NANDT_BEB_MAX; i++)
      if (res.beb_id[i] == static_cast<u32>(pnum)) {
        res.beb_reason[i] = static_cast<u32>(reason);
        if (reason == NANDT_BAD_CROSS) res.cross_beb_id[i] = static_cast<u32>(cross);
        return 0;
      }
    err("nandt err: Bad peb count %d is too many to record.(max=%d)\r\n", n, dev->bad_peb_limit);
    note_table_full(dev);
    return -1;
  }
  for (int i = 0; i < n; i++)
    if (res.beb_id[i] == static_cast<u32>(pnum)) {
      res.beb_reason[i] = static_cast<u32>(reason);
      if (reason == NANDT_BAD_CROSS) res.cross_beb_id[i] = static_cast<u32>(cross);
      return 0;
    }
  res.beb_id[n] = static_cast<u32>(pnum);
  res.beb_reason[n] = static_cast<u32>(reason);
  if (reason == NANDT_BAD_CROSS) res.cross_beb_id[n] = static_cast<u32>(cross);
  // The count is raised last, once the row it covers is filled.
  res.beb_count = n + 1;
  return 0;
}

// Sums the flips per PEB: reports of 3 and then 2 for the same PEB give one row with 5. Once the
// table holds NANDT_BITFLIP_MAX rows it no longer changes, and the call still returns 0.
BSP_API int nandt_update_bitfilps_result(nandt_dev *dev, int pnum, int count) {
  if (dev == nullptr) {
    info("nandt info: nandt dev error\r\n");
    return -1;
  }
  nandt_result &res = dev->result;
  int n = res.bitfilp_peb_count;
  if (n < 0 || n >= NANDT_BITFLIP_MAX) return 0;
  for (int i = 0; i < n; i++)
    if (res.bitfilp_id[i] == static_cast<u32>(pnum)) {
      res.bitfilp_id_sum[i] += static_cast<u32>(count);
      return 0;
    }
  res.bitfilp_id[n] = static_cast<u32>(pnum);
  res.bitfilp_id_sum[n] = static_cast<u32>(count);
  res.bitfilp_peb_count = n + 1;
  return 0;
}

BSP_API void nandt_show_result_info(const nandt_result *result) {
  if (result == nullptr) {
    info("nandt info: result error\r\n");
    return;
  }
  info("nandt info: Diaplay nandt bad result info: ------\r\n");
  info("nandt info: result.beb_count             : %d\r\n", result->beb_count);
  // Bounded by the array size as well as the count, so a count that is too large cannot read past
  // the table.
  for (int i = 0; i < result->beb_count && i < NANDT_BEB_MAX; i++) {
    info("nandt info: result.beb_id[%04d]          : %d\r\n", i, static_cast<int>(result->beb_id[i]));
    info("nandt info: result.cross_beb_id[%04d]    : %d\r\n", i, static_cast<int>(result->cross_beb_id[i]));
    info("nandt info: result.beb_reason[%04d]      : 0x%x\r\n\r\n", i, result->beb_reason[i]);
  }
  info("nandt info: Diaplay nandt bitfilp result info:\r\n");
  info("nandt info: result.bitfilp_peb_count     : %d\r\n", result->bitfilp_peb_count);
  for (int i = 0; i < result->bitfilp_peb_count && i < NANDT_BITFLIP_MAX; i++) {
    info("nandt info: result.bitfilp_id[%04d]      : %d\r\n", i, static_cast<int>(result->bitfilp_id[i]));
    info("nandt info: result.bitfilp_id_sum[%04d]  : %d\r\n\r\n", i, static_cast<int>(result->bitfilp_id_sum[i]));
  }
  info("nandt info: --------------------------------\r\n");
}

BSP_API void nandt_show_list_peb(nandt_dev *dev, nandt_list_head *list) {
  // The find_list test must come first, because list_count gives nullptr for an unknown list and
  // its result is dereferenced below.
  if (dev == nullptr || list == nullptr || find_list(dev, list) == nullptr) {
    err("nandt err: Invalid list to show peb\r\n");
    return;
  }
  info("nandt info: show %s peb list [peb count %d]:\r\n", nandt_list_name(dev, list), *list_count(dev, list));
  for (nandt_list_head *p = list->next; p != list; p = p->next)
    info("nandt info: [%8d] [next: %8d]\r\n", static_cast<int>(entry_of(p)->pnum), entry_of(p)->rec.next_pnum);
  info("nandt info: --------------------------------\r\n");
}

BSP_API void nandt_show_list_oob_info(nandt_dev *dev, nandt_list_head *list) {
  if (dev == nullptr || list == nullptr || find_list(dev, list) == nullptr) {
    err("nandt err: Invalid list to show oob info\r\n");
    return;
  }
  info("nandt info: show %s peb oob info list [peb count %d]:\r\n", nandt_list_name(dev, list), *list_count(dev, list));
  for (nandt_list_head *p = list->next; p != list; p = p->next) {
    info("nandt info: Diaplay peb [%8d] nandt_oob_info:\r\n", static_cast<int>(entry_of(p)->pnum));
    nandt_show_oob_info(&entry_of(p)->rec);
  }
}

BSP_API void nandt_show_list_ec_info(nandt_dev *dev, nandt_list_head *list) {
  if (dev == nullptr || list == nullptr || find_list(dev, list) == nullptr) {
    err("nandt err: Invalid list to show ec info\r\n");
    return;
  }
  int count = *list_count(dev, list);
  info("nandt info: show %s peb oob info list [peb count %d]:\r\n", nandt_list_name(dev, list), count);
  // Returning here also keeps the division by count below from dividing by zero.
  if (count <= 0) {
    err("nandt err: peb_count error\r\n");
    return;
  }
  int mn = 0, mx = 0, sum = 0;
  // Lets the first usable value set both limits; starting from 0 alone would report a minimum of
  // 0. Erase counts 5, 3 and 8 give min 3, max 8, sum 16 and, in integer division, mean 5.
  bool any = false;
  for (nandt_list_head *p = list->next; p != list; p = p->next) {
    int ec = entry_of(p)->rec.ec;
    if (ec < 0) continue;
    if (!any || ec < mn) mn = ec;
    if (!any || ec > mx) mx = ec;
    sum += ec;
    any = true;
  }
  info("nandt info: -----ec min %d, ec max %d, ec sum %d, ec mean %d-----\r\n", mn, mx, sum, sum / count);
}

}  // extern "C"
