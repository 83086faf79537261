// NAND test engine: the process entry. Opens the partition, scans it,
// rebuilds the step PEBs and the backup ring, puts back whatever a power
// loss left parked, and runs the phases from the persisted status on.
#include <errno.h>
#include <string.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>

#include <vector>

#include "bsp/nandt.h"
#include "bsp/os.h"
#include "hwtest/nandt/nandt_internal.h"
#include "port/port.h"

namespace bsp::nandt {
namespace {

// A head that links to itself is an empty ring. The zeroed allocation leaves null links, so the
// heads go through here before any list is walked.
void init_list(nandt_list_head *h) { h->next = h->prev = h; }

// Result kept in the step PEB with the highest sequence number.
int restore_result(nandt_dev *d) {
  // A round that fails to read its step PEB moves that PEB to bad and rebuilds the step list, so
  // the next round picks another one. The bound of peb_count + 1 rounds ends the loop even if read
  // after read fails; the function then returns -1.
  for (int rounds = 0; rounds <= d->peb_count; rounds++) {
    nandt_peb *s = nullptr;
    // The sequence numbers are compared as signed values: a record with 0xFFFFFFFF counts as -1
    // and loses to one with 0. On a tie the PEB found first stays chosen.
    for (nandt_peb *e = first_entry(&d->step_list); e; e = next_entry(&d->step_list, e))
      if (s == nullptr || static_cast<i32>(e->rec.sqnum) > static_cast<i32>(s->rec.sqnum)) s = e;
    if (s == nullptr) {
      err("nandt err: Empty step list, this is impossible, abort test\r\n");
      return -1;
    }
    int r = read_peb(d, static_cast<int>(s->pnum), d->peb_buf);
    // The PEB leaves the step list before the rebuild; otherwise the next round would choose the
    // same highest sequence number and fail on it again.
    if (r < 0) {
      move_to(d, s, &d->step_list, &d->bad_list);
      err("nandt err: Move pnum %d from step to bad.(bad count=%d)\r\n", static_cast<int>(s->pnum), d->bad_peb_count);
      nandt_record_bad_result(d, static_cast<int>(s->pnum), 0, NANDT_BAD_READ, 0);
      r = nandt_build_step_list(d);
      if (r != 0) {
        err("nandt err: Failed to build step peb.(ErrorCode=%d)\r\n", r);
        return r;
      }
      continue;
    }
    nandt_add_bitflips(&s->rec, r);
    // The user-data map is loaded before the comparison below, because the equal case returns
    // early and sort_out_leftovers and unknown_to_free need the map then as well. peb_buf must
    // still hold the step image, as the stored result is copied out of it next.
    owner_load(d, d->peb_buf);
    drop_collected_flips(d, s->rec.sqnum);
    nandt_result stored;
    memcpy(&stored, d->peb_buf + NANDT_STEP_IMAGE_SIZE, sizeof stored);
    if (memcmp(&stored, &d->result, sizeof stored) == 0) {
      info("nandt info: Result info stored in step is equal to nandt result, no need to restore it\r\n");
      return 0;
    }
    // The count comes from flash and bounds the loop over fixed arrays, so a value outside 1 to
    // NANDT_BEB_MAX is ignored. The entries are merged one at a time into the live result; copying
    // the whole structure over it would lose what this run has recorded already.
    if (stored.beb_count >= 1 && stored.beb_count <= NANDT_BEB_MAX) {
      info("nandt info: Try to restore beb result[count %d] from step result\r\n", stored.beb_count);
      for (int i = 0; i < stored.beb_count; i++) {
        info("nandt info: Restore bad peb %d from step result\r\n", static_cast<int>(stored.beb_id[i]));
        r = nandt_update_bad_result(d, static_cast<int>(stored.beb_id[i]), static_cast<int>(stored.cross_beb_id[i]),
                                    static_cast<int>(stored.beb_reason[i]));
        // A full table does not stop the restore of parked data; the run
        // ends with the error once that is done.
        if (r != 0) err("nandt err: Failed to restore result info.(ErrorCode=%d)\r\n", r);
      }
    }
    if (stored.bitfilp_peb_count >= 1 && stored.bitfilp_peb_count <= NANDT_BITFLIP_MAX) {
      info("nandt info: Try to restore bitflips result[count %d] from step result\r\n", stored.bitfilp_peb_count);
      for (int i = 0; i < stored.bitfilp_peb_count; i++) {
        info("nandt info: Restore bitflips peb %d from step result\r\n", static_cast<int>(stored.bitfilp_id[i]));
        nandt_update_bitfilps_result(d, static_cast<int>(stored.bitfilp_id[i]),
                                     static_cast<int>(stored.bitfilp_id_sum[i]));
      }
    }
    return 0;
  }
  return -1;
}

// Data PEBs without a record that the user-data map does not list are what
// a cut left of the engine's own blocks: they are handled as unknown.
void sort_out_leftovers(nandt_dev *d) {
  // Without a known map, a PEB missing from it proves nothing, so the data PEBs stay data. This
  // makes restore_result, which loads the map, a precondition.
  if (!owner_known(d)) return;
  for (nandt_peb *e = first_entry(&d->data_list), *n = nullptr; e; e = n) {
    // The successor is fetched before move_to relinks e into another list; following e afterwards
    // would continue in the wrong list. The other list walks here do the same.
    n = next_entry(&d->data_list, e);
    if (owner_get(d, static_cast<int>(e->pnum)) || !record_is_none(e->rec)) continue;
    info("nandt info: pnum %d holds no user data, handle it as unknown\r\n", static_cast<int>(e->pnum));
    move_to(d, e, &d->data_list, &d->unknown_list);
  }
}

// Where a PEB goes when its parked contents are put back, and the flag that tells
// nandt_restore_peb and nandt_rescue_data_peb which kind of restore it is. Flags 2 and 3 go with
// the data list, 0 and 1 with the free list.
struct Target {
  nandt_list_head *list;
  int flag;
};
// t is the last finished status, so the pass that was cut is t + 1. With t = 3 the cut pass is 4
// and the PEB returns to the data list with flag 3; with t = 4 it returns to the free list with
// flag 1. Values not named here, 6 among them, give the free list with flag 0.
Target restore_target(nandt_dev *d, int t) {
  if (t == 2 || t == 4) return {&d->free_list, 1};
  if (t == 3 || t == 5) return {&d->data_list, 3};
  if (t == 7) return {&d->data_list, 2};
  return {&d->free_list, 0};
}

// X failed while its data was parked in b (found bad, or with a finished
// rescue copy): the copy is made if none exists yet, X is sent to bad, and
// only then is b emptied.
int settle_failed(nandt_dev *d, nandt_peb *b, nandt_peb *xe, nandt_list_head *from, int flag, int status, int reason) {
  int x = b->rec.backup_pnum;
  // This check makes the function repeatable: if a cut came after the rescue but before the backup
  // was emptied, the next run finds the finished copy and goes on with the remaining steps instead
  // of making a second one.
  if (rescued_copy(d, x) != nullptr) {
    info("nandt info: pnum %d was rescued already\r\n", x);
  } else if (nandt_rescue_data_peb(d, b, flag, status) != 0) {
    err("nandt err: Failed to rescue data peb.(ret=%d)\r\n", -1);
    // The parked copy stays where it is for the next run.
    return -1;
  }
  // xe may already be in the bad list, in which case it is not sent there or counted a second
  // time.
  if (xe != nullptr && from != &d->bad_list) {
    info("nandt info: Move pnum %d from %s list to bad list.(bad count=%d)\r\n", x, nandt_list_name(d, from),
         d->bad_peb_count + 1);
    // A full bad-block table does not stop the restore.
    send_to_bad(d, xe, from, 0, reason, 1);
  }
  // A failure here is logged and the function still returns 0, because the data has its rescued
  // copy by now and the restore can go on.
  if (backup_mark_empty(d, b, x, status) != 0)
    err("nandt err: Failed to clear backup pnum %d after rescue\r\n", static_cast<int>(b->pnum));
  return 0;
}

// Walks the backup ring and puts every copy parked by the interrupted pass back into the PEB it
// came from. It returns 0 when the walk is done, -5 when a parked copy of user data cannot be
// read, -1 when a rescue fails, or the error of the ring rebuild. Nonzero stops the run before the
// unknown PEBs are erased.
int restore_parked(nandt_dev *d) {
  const int t = d->test_status;
  const Target tg = restore_target(d, t);
  const char *tname = nandt_list_name(d, tg.list);
  for (nandt_peb *b = first_entry(&d->backup_list), *bn = nullptr; b; b = bn) {
    bn = next_entry(&d->backup_list, b);
    int x = b->rec.backup_pnum;
    // The PEB number comes from a record on flash, so it is range-checked before use. The low byte
    // of peb_status must say that the backup holds a copy; an emptied backup is passed over.
    if (x < 0 || x >= d->peb_count || (b->rec.peb_status & 0xFF) != NANDT_BACKUP_HOLD) continue;
    // The second byte of peb_status names the pass that parked the copy. With t = 4, a record
    // marked 5 belongs to the cut pass and is restored, while one marked 3 is stale; writing it
    // back could put old contents over newer ones.
    if (static_cast<int>((b->rec.peb_status >> 8) & 0xFF) != t + 1) {
      // Parked in a pass that has ended: X was handled (it failed and went
      // to bad); the record is no copy of anything now.
      info("nandt info: Backup pnum %d holds pnum %d of finished pass %d, skip it\r\n", static_cast<int>(b->pnum), x,
           static_cast<int>((b->rec.peb_status >> 8) & 0xFF));
      continue;
    }
    info("nandt info: Begin to restore pnum %d use backup pnum %d to %s list.(restore_flag=%d)\r\n", x,
         static_cast<int>(b->pnum), tname, tg.flag);
    // X may be in any of three lists, depending on what the scan could make of its record. from
    // has to follow the search, because move_to and settle_failed need the list X is in at that
    // moment.
    nandt_peb *e = nandt_search_peb_list(d, &d->unknown_list, x);
    nandt_list_head *from = &d->unknown_list;
    if (e != nullptr) {
      info("nandt info: Move pnum %d from unknown list to %s list\r\n", x, tname);
    } else {
      info("nandt info: Not found pnum %d in unknown list, try data list\r\n", x);
      e = nandt_search_peb_list(d, &d->data_list, x);
      from = &d->data_list;
      if (e != nullptr) {
        if (tg.list != from) info("nandt info: Move pnum %d from data list to %s list\r\n", x, tname);
      } else {
        info("nandt info: Not found pnum %d in data list, try free list\r\n", x);
        e = nandt_search_peb_list(d, &d->free_list, x);
        from = &d->free_list;
        if (e != nullptr && tg.list != from) info("nandt info: Move pnum %d from free list to %s list\r\n", x, tname);
      }
    }
    const bool data_target = tg.flag == 2 || tg.flag == 3;
    if (e == nullptr) {
      // A PEB that went bad while its data was parked: unless a finished
      // rescue copy exists, the parked data is copied out now.
      nandt_peb *bad = nandt_search_peb_list(d, &d->bad_list, x);
      // Parked contents of a free PEB are no user data, so for a free target a bad X needs no
      // rescue and falls through to the skip below.
      if (bad != nullptr && data_target) {
        if (settle_failed(d, b, bad, &d->bad_list, tg.flag, t + 1, NANDT_BAD_WRITE) != 0) return -1;
        continue;
      }
      info("nandt info: Not found pnum %d in free list, maybe it's rescued, skip it\r\n", x);
      continue;
    }
    if (data_target && rescued_copy(d, x) != nullptr) {
      // X failed before the cut and its copy is made: X is not written again.
      if (settle_failed(d, b, e, from, tg.flag, t + 1, NANDT_BAD_WRITE) != 0) return -1;
      continue;
    }
    // X changes lists before the write, so from here on the failure paths name tg.list as its
    // source, whereas the rescue branch above still passes from.
    move_to(d, e, from, tg.list);
    // A nonzero code packs two values: bits 8 to 15 tell which PEB failed, the low byte holds the
    // bad-block reason. Anything but NANDT_PEB_BACKUP in the upper part puts the failure on X,
    // whose parked copy is then rescued into another PEB.
    int code = nandt_restore_peb(d, b, e, tg.flag, t + 1);
    if (code == 0) {
      info("nandt info: Restore pnum %d use backup pnum %d to %s list successfully\r\n", x, static_cast<int>(b->pnum),
           tname);
      continue;
    }
    if (((code >> 8) & 0xFF) != NANDT_PEB_BACKUP) {
      if (settle_failed(d, b, e, tg.list, tg.flag, t + 1, code & 0xFF) != 0) return -1;
      continue;
    }
    if ((code & 0xFF) == NANDT_BAD_READ && data_target) {
      // The parked copy is unreadable (or not the one its record names),
      // and X may no longer hold its data: both are kept as they are and
      // the run stops, so that a later run can still put the data back.
      err("nandt err: Backup pnum %d unreadable, keep it and data pnum %d as they are\r\n",
          static_cast<int>(b->pnum), x);
      return -5;
    }
    // The target is the free list here, so X has no user data to lose. It gets a fresh free record
    // for pass t + 1 in place of the unreadable copy, and goes to bad itself if that erase or
    // write fails. The backup PEB is retired below in either case.
    if ((code & 0xFF) == NANDT_BAD_READ && t == 4) {
      info("nandt info: Focus: read backup pnum %d fail when restore data pnum %d, erase it\r\n",
           static_cast<int>(b->pnum), x);
      int w = erase_fill_write(d, e, NANDT_PEB_FREE, -1, -1, static_cast<u32>(t + 1), Write::Filler);
      if (w) {
        info("nandt info: Move pnum %d from free list to bad list.(bad count=%d)\r\n", x, d->bad_peb_count + 1);
        send_to_bad(d, e, &d->free_list, 0, w, 1);
      }
    }
    err("nandt err: Move pnum %d from backup list to bad list.(bad count=%d)\r\n", static_cast<int>(b->pnum),
        d->bad_peb_count + 1);
    // The backup PEB itself failed, so it leaves the ring, and the ring is rebuilt before the
    // remaining parked copies are handled.
    send_to_bad(d, b, &d->backup_list, 0, code & 0xFF, 1);
    int r = nandt_build_backup_list(d);
    if (r != 0) {
      err("nandt err: Failed to build backup peb.(ErrorCode=%d)\r\n", r);
      return r;
    }
    // bn was taken before the rebuild and may no longer be the right successor, so the walk starts
    // over from the head.
    bn = first_entry(&d->backup_list);  // walk the rebuilt ring again
  }
  return 0;
}

// Unknown PEBs become free, unless they may hold user data.
int unknown_to_free(nandt_dev *d) {
  // This has to follow restore_parked, which first takes the PEBs it can put back out of the
  // unknown list. What remains is either listed in the user-data map and kept, or erased here.
  const int t = d->test_status;
  for (nandt_peb *e = first_entry(&d->unknown_list), *n = nullptr; e; e = n) {
    n = next_entry(&d->unknown_list, e);
    int pnum = static_cast<int>(e->pnum);
    if (owner_get(d, pnum)) {
      // User data whose record was damaged (or that could not be read): it
      // is kept as it is and handled as data from now on.
      err("nandt err: pnum %d may hold user data, keep it as data\r\n", pnum);
      // Only the record in memory is cleared; the flash is left untouched. The PEB then counts as
      // data without a record, like user data that the test has not marked yet.
      record_clear(&e->rec);
      move_to(d, e, &d->unknown_list, &d->data_list);
      continue;
    }
    info("nandt info: Focus: try to move pnum %d from unknown to free\r\n", pnum);
    move_to(d, e, &d->unknown_list, &d->free_list);
    record_clear(&e->rec);
    int w;
    // From NANDT_CLEAR_FREE_DONE on, run_phases does not visit the free list again, so a filler
    // written now would stay on the partition. Comparing t + 1 also covers a cut in the middle of
    // that clear pass.
    if (t + 1 >= NANDT_CLEAR_FREE_DONE) {
      // The free PEBs are cleared already: no record is left behind.
      w = nandt_mtd_erase(d, pnum) != 0 ? NANDT_BAD_ERASE : 0;
    } else {
      w = erase_fill_write(d, e, NANDT_PEB_FREE, -1, -1, static_cast<u32>(t + 1), Write::Filler);
    }
    // A PEB that fails moves to bad and the loop goes on; the loss of a free PEB does not stop the
    // recovery.
    if (w) {
      err("nandt err: Move pnum %d from free list to bad list.(bad count=%d)\r\n", pnum, d->bad_peb_count + 1);
      send_to_bad(d, e, &d->free_list, 0, w, 1);
    }
  }
  return 0;
}

// Erases each PEB of a list and retires those that fail. persist is handed to send_to_bad and also
// decides whether its error ends the loop. The step list is cleared with false, since its PEBs are
// the very place where the result is stored.
int clear_list(nandt_dev *d, nandt_list_head *list, bool persist, const char *move_fmt, const char *empty_fmt) {
  if (first_entry(list) == nullptr) info(empty_fmt, d->test_status);
  for (nandt_peb *e = first_entry(list), *n = nullptr; e; e = n) {
    n = next_entry(list, e);
    nandt_inc_ec(&e->rec);
    if (nandt_mtd_erase(d, static_cast<int>(e->pnum)) == 0) {
      record_clear(&e->rec);
      continue;
    }
    err(move_fmt, static_cast<int>(e->pnum), d->bad_peb_count + 1);
    int r = send_to_bad(d, e, list, 0, NANDT_BAD_ERASE, persist);
    if (r != 0 && persist) return r;
  }
  return 0;
}

// Checks made before the first write: the geometry must hold two step
// PEBs and a backup ring, and a fresh start needs free PEBs for both plus
// one to spare; a test in progress is not resumed past a PEB the scan
// could not read (it may hold the only copy of parked data).
int check_room(nandt_dev *d) {
  // With neither step nor backup PEBs on the partition no test is in progress, so nothing can be
  // parked.
  const bool fresh = d->step_peb_count == 0 && d->backup_peb_count == 0;
  if (d->peb_size < NANDT_STEP_DATA_SIZE) {
    err("nandt err: mtd%d (%s) has insane eraseblock size %d\r\n", d->mtd_num, d->name, d->peb_size);
    return -22;
  }
  const int n = d->config.backup_pnums;
  if (n < 1) {
    err("nandt err: Free peb is not enough, can not build backup peb.(free=%d,backup=%d,need=%d)\r\n",
        d->free_peb_count, d->backup_peb_count, 1);
    return -22;
  }
  // With 4 backup PEBs configured the need is 2 + 4 + 1 = 7. Unknown PEBs count too, so 5 free and
  // 2 unknown are just enough, while 5 and 1 stop the run with -1.
  if (fresh && d->free_peb_count + d->unknown_peb_count < 2 + n + 1) {
    err("nandt err: Free peb is not enough, can not build step peb.(free=%d,step=%d,need=%d)\r\n",
        d->free_peb_count + d->unknown_peb_count, d->step_peb_count, 2 + n + 1);
    return -1;
  }
  if (!fresh && unreadable_count(d) > 0) {
    err("nandt err: %d peb(s) could not be read, stop before any write\r\n", unreadable_count(d));
    return -5;
  }
  return 0;
}

// Runs as a chain of states: a phase starts when test_status equals its entry value, and
// nandt_update_step moves the status on to the entry value of the next. A resumed run therefore
// skips the finished phases and repeats the interrupted one from its start.
int run_phases(nandt_dev *d) {
  int r;
  const int cb = static_cast<int>(d->config.check_block);
  if (d->test_status == NANDT_BUILD_BACKUP_DONE) {
    // Modes 0 and 1 need no records on the PEBs, so the status jumps over both init phases at
    // once. Modes 2 and 3 go through them one after the other.
    if (cb < 2) {
      info("nandt info: Check block mode %d, skip NANDT_INIT_FREE_OOB_DONE & NANDT_INIT_DATA_OOB_DONE\r\n", cb);
      r = nandt_update_step(d, NANDT_INIT_DATA_OOB_DONE);
    } else {
      if (first_entry(&d->free_list) == nullptr)
        info("nandt info: Empty free list, just update step peb(test_status=%d)\r\n", d->test_status);
      r = nandt_test_peb_list(d, &d->free_list, NANDT_INIT_FREE_OOB_DONE);
      if (r == 0) r = nandt_update_step(d, NANDT_INIT_FREE_OOB_DONE);
    }
    if (r != 0) {
      err("nandt err: Failed to init free peb oob.(ErrorCode=%d)\r\n", r);
      return r;
    }
  } else {
    info("nandt info: No need to do: init free peb oob.(test_status=%d)\r\n", d->test_status);
  }
  if (d->test_status == NANDT_INIT_FREE_OOB_DONE) {
    r = 0;
    // In modes 0 and 1 the block above has jumped past this status, so the else branch is reached
    // when a resumed partition already stood at it.
    if (cb >= 2) {
      if (first_entry(&d->data_list) == nullptr)
        info("nandt info: Empty data list, just update step peb(test_status=%d)\r\n", d->test_status);
      r = nandt_test_peb_list(d, &d->data_list, NANDT_INIT_DATA_OOB_DONE);
    } else {
      info("nandt info: Check block mode %d, skip NANDT_INIT_DATA_OOB_DONE\r\n", cb);
    }
    if (r == 0) r = nandt_update_step(d, NANDT_INIT_DATA_OOB_DONE);
    if (r != 0) {
      err("nandt err: Failed to init data peb oob.(ErrorCode=%d)\r\n", r);
      return r;
    }
  } else {
    info("nandt info: No need to do: init data peb oob.(test_status=%d)\r\n", d->test_status);
  }
  // A phase runs over list when the status is at, and leaves the status at next. The test and
  // clear tables are separate because the bit flips are recorded between them.
  struct Phase {
    int at;
    nandt_list_head *list;
    int next;
    const char *no_need, *fail;
  };
  const Phase tests[] = {
      {NANDT_INIT_DATA_OOB_DONE, &d->free_list, NANDT_TEST_FREE_DONE,
       "nandt info: No need to do: test free peb.(test_status=%d)\r\n",
       "nandt err: Failed to test free peb list.(ErrorCode=%d)\r\n"},
      {NANDT_TEST_FREE_DONE, &d->data_list, NANDT_TEST_DATA_DONE,
       "nandt info: No need to do: test data peb.(test_status=%d)\r\n",
       "nandt err: Failed to test data peb list.(ErrorCode=%d)\r\n"},
  };
  const Phase clears[] = {
      {NANDT_TEST_DATA_DONE, &d->free_list, NANDT_CLEAR_FREE_DONE,
       "nandt info: No need to do: clear free peb.(test_status=%d)\r\n",
       "nandt err: Failed to clear free peb list.(ErrorCode=%d)\r\n"},
      {NANDT_CLEAR_FREE_DONE, &d->data_list, NANDT_CLEAR_DATA_DONE,
       "nandt info: No need to do: clear data peb.(test_status=%d)\r\n",
       "nandt err: Failed to clear data peb list.(ErrorCode=%d)\r\n"},
  };
  auto run = [&](const Phase &p) -> int {
    if (d->test_status != p.at) {
      info(p.no_need, d->test_status);
      return 0;
    }
    if (first_entry(p.list) == nullptr)
      info(p.list == &d->free_list ? "nandt info: Empty free list, just update step peb(test_status=%d)\r\n"
                                   : "nandt info: Empty data list, just update step peb(test_status=%d)\r\n",
           d->test_status);
    int rr = nandt_test_peb_list(d, p.list, p.next);
    // Mode 1 checks all PEBs once, after the data pass. It comes before the status update, so a
    // cut during the check leaves the data pass unfinished and the check is made again on resume.
    if (rr == 0 && p.next == NANDT_TEST_DATA_DONE && d->config.check_block == 1) {
      info("nandt info: Begin to check all peb after testing\r\n");
      rr = nandt_check_all_peb(d, -1);
      if (rr == 0) info("nandt info: Check all peb after testing done\r\n");
    }
    if (rr == 0) rr = nandt_update_step(d, p.next);
    if (rr != 0) err(p.fail, rr);
    return rr;
  };
  for (const Phase &p : tests)
    if ((r = run(p)) != 0) return r;
  // The flips are recorded before the clear passes start. The call is not tied to a status, so a
  // run resumed in a clear phase makes it too.
  r = nandt_record_bitflips_result(d, 1);
  if (r != 0) {
    err("nandt err: Failed to record bitfilps result.(ErrorCode=%d)\r\n", r);
    return r;
  }
  for (const Phase &p : clears)
    if ((r = run(p)) != 0) return r;
  // The backup PEBs are erased after the data pass has finished, because until then one of them
  // may hold the parked contents of a data PEB.
  if (d->test_status == NANDT_CLEAR_DATA_DONE) {
    info("nandt info: Begin to clear backup peb ...\r\n");
    r = clear_list(d, &d->backup_list, true, "nandt err: Move pnum %d from backup list to bad list.(bad count=%d)\r\n",
                   "nandt info: Empty backup list, just update step peb(test_status=%d)\r\n");
    if (r == 0) r = nandt_update_step(d, NANDT_CLEAR_BACKUP_DONE);
    if (r != 0) {
      err("nandt err: Failed to clear backup peb list.(ErrorCode=%d)\r\n", r);
      return r;
    }
  } else {
    info("nandt info: No need to do: clear backup peb.(test_status=%d)\r\n", d->test_status);
  }
  // The step PEBs go last: they carry the status, the result and the user-data map, which a run
  // cut in any earlier phase needs in order to resume.
  if (d->test_status == NANDT_CLEAR_BACKUP_DONE) {
    info("nandt info: Begin to clear step peb ...\r\n");
    r = clear_list(d, &d->step_list, false, "nandt err: Move pnum %d from step list to bad list.(bad count=%d)\r\n",
                   "nandt info: Empty free step, just update step peb(test_status=%d)\r\n");
    if (r == 0) r = nandt_update_step(d, NANDT_CLEAR_STEP_DONE);
    if (r != 0) {
      err("nandt err: Failed to clear step peb list.(ErrorCode=%d)\r\n", r);
      return r;
    }
  } else {
    info("nandt info: No need to do: clear step peb.(test_status=%d)\r\n", d->test_status);
  }
  return 0;
}

// Returns at the first error without releasing anything; the caller frees the buffers and the
// device on every path.
int process(nandt_dev *d, const char *mtd_name, const nandt_config *config) {
  int r = nandt_mtd_get_dev_info(mtd_name, d);
  if (r != 0) {
    err("nandt err: Failed to get mtd info of \"%s\"\r\n", mtd_name);
    return r;
  }
  if ((r = nandt_mtd_dev_config(d, config)) != 0) return r;
  if ((r = nandt_mtd_check_config(d)) != 0) {
    err("nandt err: Failed to check config of nandt dev\r\n");
    return r;
  }
  // Every classification depends on the ECC statistics: without them
  // nothing can be told apart, so the run stops before its first write.
  mtd_ecc_stats probe{};
  if (port::ioctl(static_cast<int>(d->fd), ECCGETSTATS, &probe) != 0) {
    err("nandt err: Failed to ECCGETSTATS1 ioctl dev \"%s\".(ErrorCode=%d)\r\n", d->name, errno);
    return -14;
  }
  size_t oob_len = static_cast<size_t>(d->page_num) * static_cast<size_t>(d->oob_size);
  d->peb_buf = static_cast<u8 *>(dc_malloc_zero(static_cast<u32>(d->peb_size), 0));
  if (d->peb_buf == nullptr) {
    err("nandt err: Failed to alloc %d bytes memory\r\n", d->peb_size);
    return -12;
  }
  d->pattern_buf = static_cast<u8 *>(dc_malloc_zero(static_cast<u32>(d->peb_size), 0));
  if (d->pattern_buf == nullptr) {
    err("nandt err: Failed to alloc %d bytes memory\r\n", d->peb_size);
    return -12;
  }
  d->oob_buf = static_cast<u8 *>(dc_malloc_zero(static_cast<u32>(oob_len), 0));
  if (d->oob_buf == nullptr) {
    err("nandt err: Failed to alloc %d bytes memory\r\n", static_cast<int>(oob_len));
    return -12;
  }
  r = nandt_dev_scan_all(d, 0);
  if (r != 0) {
    err("nandt err: Failed to scan mtd%d:%s.(ret=%d)\r\n", d->mtd_num, d->name, r);
    return r;
  }
  nandt_show_dev_info(d);
  if (!(d->config.flags & NANDT_FLAG_TEST) && d->step_peb_count == 0 && d->backup_peb_count == 0) {
    // Nothing of a test is on the partition: there is nothing to recover
    // and nothing is written.
    info("nandt info: No step or backup peb found, nothing to recover\r\n");
    d->test_status = NANDT_TEST_DONE;
    return 0;
  }
  // This is the last gate before the first write, since building the step list below may already
  // program PEBs.
  if ((r = check_room(d)) != 0) return r;
  // The order of the next steps matters. The step list gives the stored result and the user-data
  // map, the map sorts the leftovers, the backup ring shows what is parked, and the unknown PEBs
  // are erased once the parked data is back.
  r = nandt_build_step_list(d);
  if (r != 0) {
    err("nandt err: Failed to build step peb list.(ErrorCode=%d)\r\n", r);
    return r;
  }
  if ((r = restore_result(d)) != 0) return r;
  sort_out_leftovers(d);
  r = nandt_build_backup_list(d);
  if (r != 0) {
    err("nandt err: Failed to build backup peb list.(ErrorCode=%d)\r\n", r);
    return r;
  }
  r = restore_parked(d);
  if (r == 0) r = unknown_to_free(d);
  if (r != 0) {
    err("nandt err: Failed to restore all backup pnum.(ErrorCode=%d)\r\n", r);
    return r;
  }
  // A full table is tolerated during the restore so that parked data gets back first, but no test
  // starts with it. A recover-only run carries on and reports the error at its end.
  if (table_full(d) && (d->config.flags & NANDT_FLAG_TEST)) {
    err("nandt err: Bad peb count %d is too many to record.(max=%d)\r\n", d->result.beb_count, d->bad_peb_limit);
    return -1;
  }
  if (!(d->config.flags & NANDT_FLAG_TEST)) {
    // NANDT_TEST_DONE matches no phase, so run_phases does nothing. This flag wins if both recover
    // flags are set.
    if (d->config.flags & NANDT_FLAG_RECOVER) {
      d->test_status = NANDT_TEST_DONE;
      info("nandt info: ONLY RECOVER, change test status to %d\r\n", d->test_status);
    } else if (d->config.flags & NANDT_FLAG_RECOVER_CLEAR) {
      // The status is raised to the point where the clear phases begin, which skips the tests. It
      // is never lowered, so a run cut while clearing continues where it stopped.
      if (d->test_status < NANDT_TEST_DATA_DONE) d->test_status = NANDT_TEST_DATA_DONE;
      info("nandt info: RECOVER AND CLEAR, change test status to %d\r\n", d->test_status);
    }
  }
  r = run_phases(d);
  if (r != 0) return r;
  r = nandt_record_bitflips_result(d, 0);
  if (r != 0) {
    err("nandt err: Failed to record bitfilps result.(ErrorCode=%d)\r\n", r);
    return r;
  }
  // All work on the flash is finished here. The checks below only choose the return value: -1 for
  // a full table, then -5 for PEBs kept unread, then the outcome of the count check.
  d->test_status = NANDT_TEST_DONE;
  if (table_full(d)) {
    err("nandt err: Bad peb count %d is too many to record.(max=%d)\r\n", d->result.beb_count, d->bad_peb_limit);
    return -1;
  }
  if (skipped_count(d) > 0) {
    err("nandt err: %d peb(s) could not be read and were kept as found\r\n", skipped_count(d));
    return -5;
  }
  return nandt_check_total_peb_count(d);
}

}  // namespace
}  // namespace bsp::nandt

using namespace bsp::nandt;

// Returns 0 or a negative code. After -22 for a null argument or -12 for a failed device
// allocation, result is untouched; on every other path it is filled in, even when the run failed.
extern "C" BSP_API int nandt_mtd_dev_process(const char *mtd_name, const nandt_config *config, nandt_result *result) {
  if (mtd_name == nullptr || config == nullptr || result == nullptr) {
    err("nandt err: Input invalid parameter");
    return -22;
  }
  auto *d = static_cast<nandt_dev *>(dc_malloc_zero(sizeof(nandt_dev), 0));
  if (d == nullptr) {
    err("nandt err: Failed to alloc %d bytes memory\r\n", static_cast<int>(sizeof(nandt_dev)));
    return -12;
  }
  nandt_list_head *heads[] = {&d->free_list, &d->data_list, &d->backup_list, &d->step_list, &d->bad_list, &d->unknown_list};
  // This must come before process, because the lists are walked below even if process fails on its
  // first call.
  for (nandt_list_head *h : heads) init_list(h);
  // Zero is a valid file descriptor, so the zeroed field has to be set to a value that means not
  // open.
  d->fd = -1;
  d->test_status = NANDT_INIT;
  int r = process(d, mtd_name, config);
  // A non-null peb_buf shows that process got past the configuration and ECC checks. After such a
  // failure the bit flips found so far are still put on record before the result is copied.
  if (r != 0 && d->peb_buf != nullptr) {
    nandt_record_bitflips_result(d, 0);
    err("nandt err: Failed to test mtd%d:%s.(ret=%d)\r\n", d->mtd_num, d->name, r);
  }
  nandt_show_list_ec_info(d, &d->free_list);
  nandt_show_list_ec_info(d, &d->data_list);
  nandt_show_list_ec_info(d, &d->backup_list);
  nandt_show_list_ec_info(d, &d->step_list);
  nandt_show_list_ec_info(d, &d->bad_list);
  info("nandt info: mtd%d:%s maxsqnum %d\r\n", d->mtd_num, d->name, d->max_sqnum);
  nandt_dev_destroy(d);
  dc_free(d->peb_buf);
  dc_free(d->pattern_buf);
  dc_free(d->oob_buf);
  // The result lives inside d, so it is copied out before d is freed. peb_count is set separately
  // from the device, which gives the caller the partition size even after an early stop: 64 in the
  // test without ECC statistics.
  memcpy(result, &d->result, sizeof *result);
  result->peb_count = static_cast<u32>(d->peb_count);
  nandt_mtd_release_dev_info(d);
  owner_drop(d);
  dc_free(d);
  return r;
}
