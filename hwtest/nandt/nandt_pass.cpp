// NAND test engine: one pass over the free or the data list (park in the
// backup ring, march test, cross check, copy back), the rescue of parked
// data, the cross check, the SLC march test with its patterns and the page
// dump.
#include <string.h>

#include <algorithm>
#include <vector>

#include "bsp/nandt.h"
#include "hwtest/nandt/nandt_internal.h"

namespace bsp::nandt {
namespace {

// The generators copy 16 bytes from each table, so the length must stay 16. The combined pattern
// also uses the two 8-byte halves of this one separately.
const u8 kDiagonal[16] = {0x7f, 0x80, 0xbf, 0x40, 0xdf, 0x20, 0xef, 0x10,
                          0xf7, 0x08, 0xfb, 0x04, 0xfd, 0x02, 0xfe, 0x01};
const u8 kParallel[16] = {0x55, 0xaa, 0x33, 0xcc, 0x0f, 0xf0, 0xaa, 0x55,
                          0xcc, 0x33, 0xf0, 0x0f, 0x55, 0xaa, 0xaa, 0x55};

// Repeats the 32-byte pattern over the buffer, doubling the filled part.
void fill_pattern(nandt_dev *d, const u8 *pat32) {
  // For a 65536-byte PEB the filled part grows 32, 64, 128 and so on, 11 copies in all. Since k is
  // at most done, source and target do not overlap, and the last copy is cut to what is left. A
  // buffer under 32 bytes takes just the start of the pattern.
  size_t n = static_cast<size_t>(d->peb_size), done = std::min<size_t>(32, n);
  memcpy(d->pattern_buf, pat32, done);
  while (done < n) {
    size_t k = std::min(done, n - done);
    memcpy(d->pattern_buf + done, d->pattern_buf, k);
    done += k;
  }
}

// What a pass does with each PEB. A nonzero backup_flag parks the PEB's data in the ring, while 0
// writes just a backup record. restore_flag selects the case in nandt_restore_peb: 0 erases, 1
// writes a free record, 2 returns the data without a record and 3 returns it with one.
struct PassFlags {
  int backup_flag, restore_flag;
  bool march;
};
// Maps the test status to the work of the pass: 5 and 6 march, and 4, 6 and 8 carry data through
// the ring. A status not listed gets the same values as 7.
PassFlags pass_flags(int s) {
  switch (s) {
    case 3: return {0, 1, false};
    case 4: return {1, 3, false};
    case 5: return {0, 1, true};
    case 6: return {1, 3, true};
    case 7: return {0, 0, false};
    case 8: return {1, 2, false};
    default: return {0, 0, false};
  }
}

// Reads all pages from the last to the first into peb_buf, trying again
// after a failure as read_peb does.
int read_down(nandt_dev *d, nandt_peb *x) {
  int r = -1;
  for (int attempt = 0; attempt < 3 && r < 0; attempt++) r = read_whole(d, static_cast<int>(x->pnum), d->peb_buf, nullptr, true);
  if (r < 0) return r;
  nandt_add_bitflips(&x->rec, r);
  return 0;
}

// The next entry of list after the PEB number pnum (lists are ascending).
nandt_peb *entry_after(nandt_list_head *list, u32 pnum) {
  // Searching by number still works after the PEB itself has left the list: with 3, 5, 9 and 5
  // moved to bad, the entry after 5 is 9. A saved pointer would lead into the other list.
  for (nandt_peb *e = first_entry(list); e; e = next_entry(list, e))
    if (e->pnum > pnum) return e;
  return nullptr;
}

// Wraps from the last backup entry to the first, so a ring of one entry returns that same entry.
nandt_peb *ring_next(nandt_dev *d, nandt_peb *b) {
  nandt_peb *n = next_entry(&d->backup_list, b);
  return n ? n : first_entry(&d->backup_list);
}

// Copies the data in peb_buf to a fresh free PEB as the rescue copy of
// pnum. Returns the new entry or nullptr.
nandt_peb *copy_to_new(nandt_dev *d, int pnum, int restore_flag, int status, std::vector<u8> *data) {
  for (int attempt = 0; attempt < 3; attempt++) {
    nandt_peb *f = first_entry(&d->free_list);
    if (f == nullptr) {
      err("nandt err: Free peb is not enough, can not rescue data peb.(free=%d,data=%d)\r\n", d->free_peb_count,
          d->data_peb_count);
      return nullptr;
    }
    move_to(d, f, &d->free_list, &d->data_list);
    info("nandt info: Move pnum %d from free list to data list.(step count=%d)\r\n", static_cast<int>(f->pnum),
         d->data_peb_count);
    memcpy(d->peb_buf, data->data(), data->size());
    // The copy names the PEB it stands for, so that a resume can tell a
    // finished rescue and never makes a second copy.
    int w = erase_fill_write(d, f, NANDT_PEB_DATA, -1, pnum, static_cast<u32>(status),
                             restore_flag == 2 ? Write::WholeNoRecord : Write::WholeWithRecord);
    nandt_show_oob_info(&f->rec);
    if (w == 0) {
      // The copy is recorded in the step PEBs before the original or its
      // parked copy is given up, so that a resume keeps it.
      owner_set(d, static_cast<int>(f->pnum), true);
      owner_copy(d, static_cast<int>(f->pnum), pnum);
      int r = nandt_set_test_status(d, d->test_status);
      if (r != 0) {
        err("nandt err: Failed to record rescue pnum %d of pnum %d.(ErrorCode=%d)\r\n", static_cast<int>(f->pnum),
            pnum, r);
        return nullptr;
      }
      info("nandt info: Rescue data pnum %d use new pnum %d successfully.\r\n", pnum, static_cast<int>(f->pnum));
      return f;
    }
    err("nandt err: Move pnum %d from data list to bad list.(bad count=%d)\r\n", static_cast<int>(f->pnum),
        d->bad_peb_count + 1);
    send_to_bad(d, f, &d->data_list, 0, w, 1);
  }
  return nullptr;
}

// Cross check of one entry: read, both CRCs, the PEB number.
enum class Check { Ok, Unreadable, Damaged };
Check check_entry(nandt_dev *d, nandt_peb *e) {
  nandt_oob_info rec;
  int r = read_peb(d, static_cast<int>(e->pnum), d->peb_buf, &rec);
  if (r < 0) return Check::Unreadable;
  nandt_add_bitflips(&e->rec, r);
  bool ok = nandt_check_oob_manage_crc(&rec) == 0;
  if (ok && rec.cur_pnum != static_cast<i32>(e->pnum)) {
    err("nandt err: Invalid oob manage pnum, expected: %d, actual: %d\r\n", static_cast<int>(e->pnum), rec.cur_pnum);
    ok = false;
  }
  if (ok && nandt_check_data_crc(rec.data_crc32, d->peb_buf, d->peb_size) != 0) ok = false;
  if (!ok) {
    nandt_show_oob_info(&rec);
    nandt_show_oob_info(&e->rec);
  }
  return ok ? Check::Ok : Check::Damaged;
}

}  // namespace
}  // namespace bsp::nandt

using namespace bsp::nandt;

extern "C" {

// Fills pattern_buf with the diagonal table, doubled to the 32 bytes that fill_pattern repeats.
// Each generator rewrites the whole buffer, so it also restores a pattern that a march has
// inverted.
BSP_API void nandt_gen_pattern_diagonal(nandt_dev *dev) {
  if (dev == nullptr || dev->pattern_buf == nullptr) {
    err("nandt err: para is NULL\r\n");
    return;
  }
  u8 p[32];
  memcpy(p, kDiagonal, 16);
  memcpy(p + 16, kDiagonal, 16);
  fill_pattern(dev, p);
}

BSP_API void nandt_gen_pattern_parallel(nandt_dev *dev) {
  if (dev == nullptr || dev->pattern_buf == nullptr) {
    err("nandt err: para is NULL\r\n");
    return;
  }
  u8 p[32];
  memcpy(p, kParallel, 16);
  memcpy(p + 16, kParallel, 16);
  fill_pattern(dev, p);
}

BSP_API void nandt_gen_pattern_diagonal_parallel(nandt_dev *dev) {
  if (dev == nullptr || dev->pattern_buf == nullptr) {
    err("nandt err: para is NULL\r\n");
    return;
  }
  u8 p[32];
  // Puts the parallel table between the two halves of the diagonal one: 8 + 16 + 8 = 32 bytes.
  // Where the pattern repeats, the second diagonal half is followed by the first.
  memcpy(p, kDiagonal, 8);
  memcpy(p + 8, kParallel, 16);
  memcpy(p + 24, kDiagonal + 8, 8);
  fill_pattern(dev, p);
}

// Dumps the first page where peb_buf differs from pattern_buf, expected bytes first, and prints no
// page if they are equal. Callers must therefore leave the expected content in pattern_buf.
BSP_API void nandt_dump_diff_page(nandt_dev *dev) {
  if (dev == nullptr || dev->peb_buf == nullptr || dev->pattern_buf == nullptr) {
    info("nandt info: nandt dev error\r\n");
    return;
  }
  int pg = dev->min_io_size;
  for (int p = 0; p < dev->page_num; p++) {
    const u8 *a = dev->pattern_buf + static_cast<size_t>(p) * pg;
    const u8 *b = dev->peb_buf + static_cast<size_t>(p) * pg;
    if (memcmp(a, b, static_cast<size_t>(pg)) == 0) continue;
    const u8 *bufs[2] = {a, b};
    for (int w = 0; w < 2; w++) {
      if (w == 0)
        info("nandt info: Begin to dump pattern buf page %d:\r\n", p);
      else
        info("nandt info: \r\nBegin to dump read buf page %d:\r\n", p);
      // Prints 16 bytes a line, so a 2048-byte page takes 128 lines for each buffer.
      for (int l = 0; l < pg / 16; l++) {
        const u8 *q = bufs[w] + l * 16;
        info("nandt info: \t%02x %02x %02x %02x %02x %02x %02x %02x  %02x %02x %02x %02x %02x %02x %02x %02x\r\n",
             q[0], q[1], q[2], q[3], q[4], q[5], q[6], q[7], q[8], q[9], q[10], q[11], q[12], q[13], q[14], q[15]);
      }
    }
    // Stops after one differing page to keep the log short when a whole block is wrong.
    return;
  }
}

BSP_API int nandt_slc_march_test_peb(nandt_dev *dev, nandt_peb *entry) {
  if (dev == nullptr || entry == nullptr || dev->pattern_buf == nullptr || dev->peb_buf == nullptr) return -1;
  int pnum = static_cast<int>(entry->pnum);
  nandt_inc_ec(&entry->rec);
  if (nandt_mtd_erase(dev, pnum) != 0) return NANDT_BAD_ERASE;
  if (read_down(dev, entry) != 0) return NANDT_BAD_READ;
  if (nandt_check_pattern(dev->peb_buf, 0xFF, dev->peb_size) != 1) {
    err("nandt err: pnum %d: data not all 0xff after e3\r\n", pnum);
    memset(dev->pattern_buf, 0xFF, static_cast<size_t>(dev->peb_size));
    nandt_dump_diff_page(dev);
    return NANDT_BAD_MARCH;
  }
  u8 *const pat = dev->pattern_buf;
  const size_t n = static_cast<size_t>(dev->peb_size);
  for (size_t i = 0; i < n; i++) pat[i] = static_cast<u8>(~pat[i]);
  for (int p = dev->page_num - 1; p >= 0; p--) {
    size_t off = static_cast<size_t>(p) * dev->min_io_size;
    if (nandt_mtd_write_page(dev, pnum, static_cast<int>(off), dev->pattern_buf + off, dev->min_io_size, nullptr, 0, 0) != 0)
      return NANDT_BAD_WRITE;
  }
  if (read_down(dev, entry) != 0) return NANDT_BAD_READ;
  if (memcmp(dev->peb_buf, dev->pattern_buf, static_cast<size_t>(dev->peb_size)) != 0) {
    err("nandt err: pnum %d: data not equal after w~Patt down, r~Patt down\r\n", pnum);
    nandt_dump_diff_page(dev);
    return NANDT_BAD_MARCH;
  }
  int r = read_peb(dev, pnum, dev->peb_buf);
  if (r < 0) return NANDT_BAD_READ;
  nandt_add_bitflips(&entry->rec, r);
  if (memcmp(dev->peb_buf, dev->pattern_buf, static_cast<size_t>(dev->peb_size)) != 0) {
    err("nandt err: pnum %d: data not equal after w~Patt down, r~Patt up\r\n", pnum);
    nandt_dump_diff_page(dev);
    return NANDT_BAD_MARCH;
  }
  return 0;
}

BSP_API int nandt_restore_peb(nandt_dev *dev, nandt_peb *backup, nandt_peb *peb, int restore_flag, int status) {
  if (dev == nullptr || backup == nullptr || peb == nullptr) return -1;
  int w;
  switch (restore_flag) {
    case 0:
      if (nandt_mtd_erase(dev, static_cast<int>(peb->pnum)) != 0) return fail_code(peb, NANDT_BAD_ERASE);
      {
        u32 crc = 0;
        filler(dev, &crc);
        fill_record(dev, peb, NANDT_PEB_FREE, -1, -1, static_cast<u32>(status), crc);
      }
      break;
    case 1:
      w = erase_fill_write(dev, peb, NANDT_PEB_FREE, -1, -1, static_cast<u32>(status), Write::Filler);
      if (w) return fail_code(peb, w);
      break;
    case 2:
    case 3: {
      int r = read_peb(dev, static_cast<int>(backup->pnum), dev->peb_buf);
      if (r < 0) return fail_code(backup, NANDT_BAD_READ);
      nandt_add_bitflips(&backup->rec, r);
      // The parked copy must be the one its record describes.
      const u32 crc = nandt_crc32(0, dev->peb_buf, dev->peb_size);
      if (crc != backup->rec.data_crc32) {
        err("nandt err: backup pnum %d data crc error, can not restore pnum %d\r\n", static_cast<int>(backup->pnum),
            static_cast<int>(peb->pnum));
        return fail_code(backup, NANDT_BAD_READ);
      }
      w = erase_fill_write(dev, peb, NANDT_PEB_DATA, -1, -1, static_cast<u32>(status),
                           restore_flag == 2 ? Write::WholeNoRecord : Write::WholeWithRecord, &crc);
      if (w) return fail_code(peb, w);
      if (restore_flag == 2) record_clear(&peb->rec);
      break;
    }
    default:
      return -1;
  }
  if (restore_flag == 0) record_clear(&peb->rec);
  return backup_mark_empty(dev, backup, static_cast<int>(peb->pnum), status);
}

BSP_API int nandt_rescue_data_peb(nandt_dev *dev, nandt_peb *backup, int restore_flag, int status) {
  if (dev == nullptr || backup == nullptr) return -1;
  int x = backup->rec.backup_pnum;
  if (dev->config.bad_handle != 0 || (restore_flag != 2 && restore_flag != 3)) {
    info("nandt info: No need to rescue data pnum %d.(restore_flag=%d,next_status=%d)\r\n", x, restore_flag, status);
    return 0;
  }
  info("nandt info: Try to rescue data pnum %d.(restore_flag=%d,next_status=%d)\r\n", x, restore_flag, status);
  std::vector<u8> data(static_cast<size_t>(dev->peb_size));
  int r = read_peb(dev, static_cast<int>(backup->pnum), data.data());
  if (r >= 0) nandt_add_bitflips(&backup->rec, r);
  if (r < 0 || nandt_crc32(0, data.data(), dev->peb_size) != backup->rec.data_crc32) {
    info("nandt info: Failed to read backup pnum %d, can not recover data\r\n", static_cast<int>(backup->pnum));
    if (r < 0) {
      // Unreadable now is not gone: the parked copy stays for a later run.
      err("nandt err: Keep backup pnum %d holding the data of pnum %d\r\n", static_cast<int>(backup->pnum), x);
      return -5;
    }
    info("nandt info: Move pnum %d from backup list to bad list.(bad count=%d)\r\n", static_cast<int>(backup->pnum),
         dev->bad_peb_count + 1);
    send_to_bad(dev, backup, &dev->backup_list, 0, NANDT_BAD_READ, 1);
    r = nandt_build_backup_list(dev);
    if (r != 0) {
      err("nandt err: Failed to build backup peb.(ErrorCode=%d)\r\n", r);
      return r;
    }
    return -1;
  }
  // The parked copy stays until the caller has sent X to bad: a cut in
  // between finds the copy recorded and the parked data still in place.
  nandt_peb *f = copy_to_new(dev, x, restore_flag, status, &data);
  return f == nullptr ? -1 : 0;
}

BSP_API int nandt_check_list_peb(nandt_dev *dev, nandt_list_head *list, int tested) {
  if (dev == nullptr || list == nullptr) return -1;
  int mode = static_cast<int>(dev->config.check_block);
  for (nandt_peb *e = first_entry(list), *n = nullptr; e; e = n) {
    n = next_entry(list, e);
    int pnum = static_cast<int>(e->pnum);
    if (mode == 2 && pnum >= tested) continue;
    if (mode == 3 && pnum == tested) continue;
    if (mode == 0) continue;
    // A block given no record yet (user data kept as it was found) has
    // nothing to be checked against.
    if (record_is_none(e->rec)) continue;
    Check c = check_entry(dev, e);
    if (c == Check::Ok) continue;
    if (c == Check::Unreadable) {
      // Not readable now is no damage: the block is left as it is and its
      // own pass meets it again.
      err("nandt err: Failed to read peb %d in %s list when test peb %d, keep it\r\n", pnum,
          nandt_list_name(dev, list), tested);
      continue;
    }
    if (list == &dev->backup_list && (e->rec.peb_status & 0xFF) == NANDT_BACKUP_HOLD) {
      // The parked copy of the block under test is never given up here;
      // its copy-back checks it.
      err("nandt err: Backup pnum %d holds the data of pnum %d, keep it\r\n", pnum, e->rec.backup_pnum);
      continue;
    }
    err("nandt err: Failed to check peb %d in %s list when test peb %d, mark it as bad\r\n", pnum,
        nandt_list_name(dev, list), tested);
    // A data PEB keeps its data: what could be read is copied to a fresh
    // PEB before the block is given up.
    if (list == &dev->data_list && dev->config.bad_handle == 0) {
      std::vector<u8> data(dev->peb_buf, dev->peb_buf + dev->peb_size);
      nandt_peb *copy = nullptr;
      if (first_entry(&dev->free_list) != nullptr)
        copy = copy_to_new(dev, pnum, dev->test_status >= NANDT_CLEAR_FREE_DONE ? 2 : 3, dev->test_status, &data);
      if (copy == nullptr) {
        err("nandt err: Focus: failed to rescue data pnum %d\r\n", pnum);
        if (nandt_update_bad_result(dev, pnum, tested, NANDT_BAD_CROSS) != 0) return -1;
        continue;
      }
      n = entry_after(list, e->pnum);
    }
    info("nandt info: Move pnum %d from %s list to bad list.(bad count=%d)\r\n", pnum, nandt_list_name(dev, list),
         dev->bad_peb_count + 1);
    if (send_to_bad(dev, e, list, tested, NANDT_BAD_CROSS, 1) != 0) return -1;
  }
  return 0;
}

// Runs the check over four lists and stops at the first error. A rescue in the data list takes
// PEBs out of the free list, which is walked last and so is seen as the rescue left it.
BSP_API int nandt_check_all_peb(nandt_dev *dev, int tested) {
  if (dev == nullptr) return -1;
  nandt_list_head *lists[] = {&dev->step_list, &dev->backup_list, &dev->data_list, &dev->free_list};
  for (nandt_list_head *l : lists) {
    int r = nandt_check_list_peb(dev, l, tested);
    if (r != 0) return r;
  }
  return 0;
}

BSP_API int nandt_test_peb_list(nandt_dev *dev, nandt_list_head *list, int status) {
  if (dev == nullptr || list == nullptr) return -1;
  const PassFlags pf = pass_flags(status);
  const char *lname = nandt_list_name(dev, list);
  // Resume point: the ring entry with the highest sequence number.
  nandt_peb *cand = nullptr, *greatest = nullptr;
  u32 maxsq = 0;
  for (nandt_peb *b = first_entry(&dev->backup_list); b; b = next_entry(&dev->backup_list, b)) {
    if (b->rec.sqnum == 0xFFFFFFFFu) continue;
    if (b->rec.sqnum > maxsq) {
      maxsq = b->rec.sqnum;
      greatest = b;
      cand = b->rec.backup_pnum >= 0 ? b : nullptr;
    }
  }
  if (greatest == nullptr) {
    info("nandt info: Empty backup list, can not continue to test %s list(test_status=%d)\r\n", lname,
         dev->test_status);
    return -1;
  }
  nandt_peb *b;
  int last = -1;
  if (cand != nullptr) {
    last = cand->rec.backup_pnum;
    info("nandt info: Find last test pnum %d, try to test from it(sqnum=%d)\r\n", last, static_cast<int>(cand->rec.sqnum));
    b = cand;
  } else {
    info("nandt info: Not found any backup pnum, just use the max sqnum one(sqnum=%d)\r\n", static_cast<int>(maxsq));
    b = greatest;
  }
  nandt_peb *x = nullptr;
  if (last >= 0 && static_cast<int>((b->rec.peb_status >> 8) & 0xFF) == status) {
    info("nandt info: Try to match last test pnum %d in %s list\r\n", last, lname);
    for (nandt_peb *e = first_entry(list); e; e = next_entry(list, e))
      if (static_cast<int>(e->pnum) >= last) {
        x = e;
        break;
      }
  }
  if (x == nullptr) {
    info("nandt info: Not found last backup pnum %d, just test %s list from the beginning\r\n", last, lname);
    x = first_entry(list);
  }
  info("nandt info: Begin to test %s list from pnum %d(backup_flag=%d,restore_flag=%d,test_status=%d)\r\n", lname,
       x ? static_cast<int>(x->pnum) : -1, pf.backup_flag, pf.restore_flag, status);
  if (x == nullptr) return 0;
  // The ring position after the resume entry: the entry that recorded the
  // last PEB is reused for it, a fresh start takes the next one.
  if (cand == nullptr || static_cast<int>(x->pnum) != last) b = ring_next(dev, b);

  while (x != nullptr) {
    const u32 xp = x->pnum;
    int code = 0;
    // 1. Park.
    if (pf.backup_flag) {
      int r = read_peb(dev, static_cast<int>(xp), dev->peb_buf);
      if (r < 0) {
        // X stays as it is: nothing was parked, nothing is erased. Its
        // handling stops here and the run ends with an error.
        err("nandt err: Failed to read pnum %d in %s list, keep it as it is.(ret=%d)\r\n", static_cast<int>(xp),
            lname, r);
        note_skipped(dev);
        x = entry_after(list, xp);
        continue;
      }
      nandt_add_bitflips(&x->rec, r);
    }
    if (code == 0) {
      int w = erase_fill_write(dev, b, NANDT_PEB_BACKUP, b->rec.next_pnum == -1 ? static_cast<int>(ring_next(dev, b)->pnum)
                                                                                 : b->rec.next_pnum,
                               static_cast<int>(xp), static_cast<u32>(status) << 8 | NANDT_BACKUP_HOLD,
                               pf.backup_flag ? Write::WholeWithRecord : Write::Filler);
      if (w) code = fail_code(b, w);
    }
    // 2. March.
    if (code == 0 && pf.march) {
      struct {
        u32 bit;
        void (*gen)(nandt_dev *);
        const char *name;
      } const pats[] = {{NANDT_FLAG_MARCH_DIAGONAL, nandt_gen_pattern_diagonal, "diagonal"},
                        {NANDT_FLAG_MARCH_PARALLEL, nandt_gen_pattern_parallel, "parallel"},
                        {NANDT_FLAG_MARCH_DIAG_PARA, nandt_gen_pattern_diagonal_parallel, "diagonal&parallel"}};
      for (const auto &p : pats) {
        if (!(dev->config.flags & p.bit)) continue;
        p.gen(dev);
        int m = nandt_slc_march_test_peb(dev, x);
        if (m != 0) {
          err("nandt err: Failed to test pnum %d use slc march %s\r\n", static_cast<int>(xp), p.name);
          code = fail_code(x, m);
          break;
        }
      }
    }
    // 3. Cross check.
    if (code == 0 && pf.march && dev->config.check_block >= 2) {
      info("nandt info: Begin to check all peb when test pnum %d\r\n", static_cast<int>(xp));
      int r = nandt_check_all_peb(dev, static_cast<int>(xp));
      if (r != 0) return r;
      info("nandt info: Check all peb when test pnum %d done\r\n", static_cast<int>(xp));
    }
    // 4. Copy back.
    if (code == 0) code = nandt_restore_peb(dev, b, x, pf.restore_flag, status);
    // 5. Outcome.
    nandt_peb *bnext = ring_next(dev, b);
    if (code == 0) {
      x = entry_after(list, xp);
      b = bnext;
      continue;
    }
    if (((code >> 8) & 0xFF) != NANDT_PEB_BACKUP) {
      // X failed (march, or its copy-back). Its parked data is rescued to a
      // fresh PEB and recorded there first; then X goes to bad, and only
      // then is the parked copy given up.
      if (nandt_rescue_data_peb(dev, b, pf.restore_flag, status) != 0) {
        err("nandt err: Focus: failed to rescue data pnum %d\r\n", static_cast<int>(xp));
        // X and the parked copy stay as they are for the next run.
        return -1;
      }
      nandt_list_head *from = list_of(dev, x);
      info("nandt info: Move pnum %d from %s list to bad list.(bad count=%d)\r\n", static_cast<int>(xp), lname,
           dev->bad_peb_count + 1);
      int r = send_to_bad(dev, x, from, 0, code & 0xFF, 1);
      // Nothing of X is parked any more: a record naming it would make a
      // later resume take the filler or an old copy for X's data.
      int e = backup_mark_empty(dev, b, static_cast<int>(xp), status);
      if (r != 0) return r;
      if (e != 0) {
        info("nandt info: Move pnum %d from backup list to bad list.(bad count=%d)\r\n", static_cast<int>(b->pnum),
             dev->bad_peb_count + 1);
        if ((r = send_to_bad(dev, b, &dev->backup_list, 0, e & 0xFF, 1)) != 0) return r;
        if ((r = nandt_build_backup_list(dev)) != 0) {
          err("nandt err: Failed to build backup peb.(ErrorCode=%d)\r\n", r);
          return r;
        }
        bnext = list_of(dev, bnext) == &dev->backup_list ? bnext : first_entry(&dev->backup_list);
        if (bnext == nullptr) return -1;
      }
      x = entry_after(list, xp);
      b = bnext;
      continue;
    }
    // The backup PEB failed.
    if ((code & 0xFF) == NANDT_BAD_READ && pf.march && pf.backup_flag) {
      // The copy-back could not read the parked data while X holds the
      // march pattern: the parked copy is the only one. Both stay as they
      // are; the run ends with an error and a later run puts the data back.
      err("nandt err: Failed to read backup pnum %d to restore pnum %d, keep both\r\n", static_cast<int>(b->pnum),
          static_cast<int>(xp));
      return -5;
    }
    bool lost = (code & 0xFF) == NANDT_BAD_READ && status == 5;
    bool again = true;
    if (lost) {
      info("nandt info: Focus: read backup pnum %d fail when restore pnum %d, should drop it\r\n",
           static_cast<int>(b->pnum), static_cast<int>(xp));
      nandt_list_head *from = list_of(dev, x);
      if (from != &dev->free_list) {
        info("nandt info: Move pnum %d from %s list to free list\r\n", static_cast<int>(xp), lname);
        move_to(dev, x, from, &dev->free_list);
      }
      int w = erase_fill_write(dev, x, NANDT_PEB_FREE, -1, -1, static_cast<u32>(status), Write::Filler);
      if (w) {
        info("nandt info: Move pnum %d from free list to bad list.(bad count=%d)\r\n", static_cast<int>(xp),
             dev->bad_peb_count + 1);
        send_to_bad(dev, x, &dev->free_list, 0, w, 1);
      }
      again = false;
    }
    info("nandt info: Move pnum %d from backup list to bad list.(bad count=%d)\r\n", static_cast<int>(b->pnum),
         dev->bad_peb_count + 1);
    int r = send_to_bad(dev, b, &dev->backup_list, 0, code & 0xFF, 1);
    if (r != 0) return r;
    r = nandt_build_backup_list(dev);
    if (r != 0) {
      err("nandt err: Failed to build backup peb.(ErrorCode=%d)\r\n", r);
      return r;
    }
    b = bnext;
    if (list_of(dev, bnext) != &dev->backup_list) b = first_entry(&dev->backup_list);
    if (b == nullptr) return -1;
    // The same X is handled again with the next ring entry, unless the
    // rebuilt ring took it (a free PEB) or it was dropped above.
    if (!again || list_of(dev, x) != list) x = entry_after(list, xp);
  }
  return 0;
}

}  // extern "C"
