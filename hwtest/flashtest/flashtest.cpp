// Flash test engine: pattern tests on a flash of the flash device API that
// keep its content (backup of each group in memory, and through the
// caller's hooks; write-back and CRC verify after the tests; a CRC of the
// whole chip before and after).
#include "runtime/task/cancel.h"
#include "hwtest/flashtest/flashtest_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <mutex>

#include "bsp/flash.h"
#include "bsp/log.h"
#include "bsp/os.h"
#include "bsp/sem.h"
#include "bsp/task.h"
#include "bsp/util.h"
#include "hwtest/test_abort.h"
#include "port/port.h"

namespace bsp::flashtest {

namespace {

constexpr u32 kTagGroup = 0x2710003u;
constexpr u32 kTagTable = 0x2710004u;
constexpr u32 kTagTemp = 0x1E00000u;
// Bytes of one read of the chip CRC (at least one block).
constexpr u32 kCrcChunkBytes = 1u << 20;

// Step codes kept beside a failing block for the phases around the algorithms; the algorithm rows
// carry their own codes.
constexpr u16 kStepCrc = 256;
constexpr u16 kStepReread = 17;
constexpr u16 kStepRereadDiff = 18;
constexpr u16 kStepRestore = 0xE00;
constexpr u16 kStepRestoreRead = 0xE01;
constexpr u16 kStepRestoreWrite = 0xE02;
constexpr u16 kStepSpecial = 0xD00;

// Blocks of one group that the engine may allocate (the buffer holds one
// slot per block plus the pattern slot; its size must fit in 32 bits).
bool group_size(u32 block_size, u32 blocks, u32 *out) {
  // Multiplied in 64 bits so that the check sees the true size. With blocks of 0x20000 bytes,
  // 32766 blocks still fit, while 32767 need exactly 2^32 bytes and are refused.
  u64 n = u64(block_size) * (u64(blocks) + 1);
  if (n > 0xFFFFFFFFull) return false;
  *out = static_cast<u32>(n);
  return true;
}

// The process-wide random generator (lagged exclusive-or over 33 words).
struct Rng {
  // Guards the words and both indexes, which change together on a draw.
  std::mutex mu;
  u32 w[33] = {0x9E3779B9u, 0x7F4A7C15u, 0xF39CC060u, 0x5CEDC834u, 0x2FE12A6Bu, 0xB5297A4Du, 0x68E31DA4u,
               0x1B873593u, 0xCC9E2D51u, 0x85EBCA6Bu, 0xC2B2AE35u, 0x27D4EB2Fu, 0x165667B1u, 0xD3A2646Cu,
               0xFD7046C5u, 0xB55A4F09u, 0x94D049BBu, 0xBF58476Du, 0x1CE4E5B9u, 0x369DEA0Fu, 0xDB4F0B91u,
               0x6C8E9CF5u, 0x5851F42Du, 0x4C957F2Du, 0x14057B7Eu, 0xF767814Fu, 0x3243F6A8u, 0x885A308Du,
               0x13198A2Eu, 0x03707344u, 0xA4093822u, 0x299F31D0u, 0x082EFA98u};
  int front = 32, rear = 12;
  // Mixes the word at rear into the word at front, then moves both indexes down one, wrapping from
  // 0 to 32. Their distance around the ring stays the same. The caller must hold mu.
  u32 draw() {
    w[front] ^= w[rear];
    u32 v = w[front];
    front = front == 0 ? 32 : front - 1;
    rear = rear == 0 ? 32 : rear - 1;
    return v;
  }
  u32 next() {
    bsp::NoCancel no_cancel;  // a deleted task gives the lock back first
    std::lock_guard<std::mutex> g(mu);
    // The result is the sum of two consecutive draws, taken under one lock so that another task
    // cannot draw between them.
    u32 a = draw();
    return a + draw();
  }
};
Rng &rng() {
  static Rng r;
  return r;
}

// One run serialises with every other run on the same flash, in this
// process and in others (the test owns the chip from its first read to its
// last write-back).
void *run_lock(u32 flash) {
  static std::mutex mu;
  static void *sems[DC_FLASH_NUM] = {};
  bsp::NoCancel no_cancel;  // a deleted task gives the lock back first
  std::lock_guard<std::mutex> g(mu);
  // Created on the first use of a flash and then kept for the life of the process. A failed
  // creation leaves the entry null, so the next call tries again. The caller must pass a flash
  // number below DC_FLASH_NUM.
  if (sems[flash] == nullptr) sems[flash] = dc_sem_create(DC_SEM_SHARED, 1, kRunLockShareId + flash);
  return sems[flash];
}

// Takes the semaphore on construction and gives it back on scope exit, so each return path of a
// run releases it. Copying is disabled because a copy would give it back twice.
class RunHold {
 public:
  explicit RunHold(u32 flash) : sem_(run_lock(flash)) {
    if (sem_ != nullptr) dc_sem_down(sem_);
  }
  ~RunHold() {
    if (sem_ != nullptr) dc_sem_up(sem_);
  }
  RunHold(const RunHold &) = delete;
  RunHold &operator=(const RunHold &) = delete;

 private:
  void *sem_;
};

// A buffer from dc_malloc, freed on scope exit.
class Buf {
 public:
  // The allocation can fail without a sign from the constructor, so callers test get() for null
  // before use.
  Buf(u32 size, u32 tag, bool zero = false) : p_(static_cast<u8 *>(zero ? dc_malloc_zero(size, tag) : dc_malloc(size, tag))) {}
  ~Buf() { dc_free(p_); }
  Buf(const Buf &) = delete;
  Buf &operator=(const Buf &) = delete;
  u8 *get() const { return p_; }

 private:
  u8 *p_;
};

// The write and write-back loops pause here for a block they pass over; the read loops pass over
// it without a pause.
void wait_skipped() { dc_task_sleep_second(1); }

u64 now_ns() { return port::monotonic_ns(); }
// Rounds down to whole seconds: 1.9 seconds gives 1.
long seconds_since(u64 t0) { return static_cast<long>((now_ns() - t0) / 1000000000ull); }

}  // namespace

// Stores the low byte first whatever the host's byte order, and needs no alignment of p.
void put16(u8 *p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}

u32 random_word() { return rng().next(); }

// ---- Patterns -----------------------------------------------------------

namespace {

// Repeats the n words over the buffer. With an odd size the last byte is left as it was.
void fill16(u8 *p, u32 bytes, const u16 *words, u32 n) {
  for (u32 i = 0; i + 1 < bytes; i += 2) put16(p + i, words[(i / 2) % n]);
}

// Builds a base of at most 32768 bytes, copies it over the rest of the buffer and then scatters
// random words over the middle. With b set, the base also gets two stretches of alternating words.
void composite(u8 *p, u32 bytes, bool b) {
  constexpr u32 kBase = 32768;
  const u32 base = bytes < kBase ? bytes : kBase;
  // Base: runs of fixed values and of random words.
  static const u16 kRuns[] = {0x0000, 0xFFFF, 0x5555, 0xAAAA, 0x3333, 0xCCCC, 0x0F0F, 0xF0F0};
  for (u32 i = 0; i + 1 < base; i += 2) {
    // A run is 256 words, and the third of each three runs is random. Runs 0 to 5 are thus 0x0000,
    // 0xFFFF, random, 0xAAAA, 0x3333 and random.
    u32 word = i / 2, run = word / 256;
    put16(p + i, run % 3 == 2 ? static_cast<u16>(random_word()) : kRuns[run % 8]);
  }
  if (b) {
    // Word offsets, so the stretches start at bytes 10240 and 17408. One that would pass the end
    // of a short base is left out.
    for (u32 at : {5120u, 8704u}) {
      u32 off = at * 2;
      if (off + 1024 > base) continue;
      u8 *s = p + off;
      put16(s, 0xFFFF);
      u32 k = 2;
      for (int j = 0; j < 127; j++, k += 4) {
        put16(s + k, 0xAA55);
        put16(s + k + 2, 0x55AA);
      }
      put16(s + k, 0x0000);
      k += 2;
      // The second half swaps the two alternating words. The stretch ends after 1020 bytes (2 +
      // 508 + 2 + 508), so the last two words of its 1024 keep their base values.
      for (int j = 0; j < 127; j++, k += 4) {
        put16(s + k, 0x55AA);
        put16(s + k + 2, 0xAA55);
      }
    }
  }
  // The last copy is cut to the bytes that are left. A buffer no larger than the base needs no
  // copy, and the loop does not run.
  for (u32 off = base; off < bytes; off += base) memcpy(p + off, p, bytes - off < base ? bytes - off : base);
  const u32 words = bytes / 2;
  // Makes the copies differ from one another. The first and last 16384 words are left alone, and
  // the size test keeps the unsigned subtraction from wrapping. A block of 128 KiB has 65536 words
  // and gets 128 random ones.
  if (words > 2 * 16384u)
    for (u32 w = 16384; w < words - 16384; w += 256) put16(p + 2 * w, static_cast<u16>(random_word()));
}

}  // namespace

// Fills the pattern slot once per algorithm row, so blocks of a group share the same data even for
// Random. None leaves the slot as it was, which suits the rows that only read.
void make_pattern(Pattern pat, u8 *p, u32 bytes) {
  switch (pat) {
    case Pattern::None:
      break;
    case Pattern::Fill55:
      memset(p, 0x55, bytes);
      break;
    case Pattern::FillAA:
      memset(p, 0xAA, bytes);
      break;
    case Pattern::CheckerA: {
      u16 w[128];
      // Runs of 8 words alternate, and the second half starts with the opposite value. Words 56 to
      // 71 are therefore all 0xFF00, where the phase flips, and the pattern repeats after 256
      // bytes.
      for (int i = 0; i < 64; i++) w[i] = ((i / 8) % 2 == 0) ? 0x00FF : 0xFF00;
      for (int i = 64; i < 128; i++) w[i] = ((i / 8) % 2 == 0) ? 0xFF00 : 0x00FF;
      fill16(p, bytes, w, 128);
      break;
    }
    case Pattern::CheckerB: {
      u16 w[32];
      for (int i = 0; i < 32; i++) w[i] = i < 16 ? 0x55AA : 0xAA55;
      fill16(p, bytes, w, 32);
      break;
    }
    case Pattern::WalkingZero: {
      // Each word has a single zero bit, and over the 16 words the zero visits each bit position
      // once.
      static const u16 w[16] = {0xFF7F, 0xFFBF, 0xFFDF, 0xFFEF, 0xFFF7, 0xFFFB, 0xFFFD, 0xFFFE,
                                0x7FFF, 0xBFFF, 0xDFFF, 0xEFFF, 0xF7FF, 0xFBFF, 0xFDFF, 0xFEFF};
      fill16(p, bytes, w, 16);
      break;
    }
    case Pattern::Random:
      for (u32 i = 0; i + 1 < bytes; i += 2) put16(p + i, static_cast<u16>(random_word()));
      break;
    case Pattern::CompositeA:
      composite(p, bytes, false);
      break;
    case Pattern::CompositeB:
      composite(p, bytes, true);
      break;
  }
}

// ---- Algorithm table ----------------------------------------------------

namespace {

enum class Runner { WriteAsc, WriteDesc, DoubleWrite, StressRead, SpecialRead };

// The mask decides whether the row is chosen, dflt counts when the caller's mask is 0, and step is
// the code recorded for blocks that fail under the row.
struct AlgRow {
  const char *name;
  u32 mask;
  u16 step;
  Pattern pattern;
  Runner runner;
  bool dflt;
};

// Rows run in table order, not in order of step code. Several rows can share one mask bit:
// DC_FLASH_TEST_ALG_CBD selects four double-write rows and the stress read.
const AlgRow kAlgs[] = {
    {"0x55", DC_FLASH_TEST_ALG_55, 0x200, Pattern::Fill55, Runner::WriteAsc, true},
    {"0xaa", DC_FLASH_TEST_ALG_AA, 0x300, Pattern::FillAA, Runner::WriteDesc, true},
    {"spansion ckboard", DC_FLASH_TEST_ALG_CKBOARD, 0x400, Pattern::CheckerA, Runner::WriteAsc, false},
    {"mircon ckboard", DC_FLASH_TEST_ALG_CKBOARD, 0x500, Pattern::CheckerB, Runner::WriteAsc, false},
    {"random", DC_FLASH_TEST_ALG_RANDOM, 0x600, Pattern::Random, Runner::WriteAsc, false},
    {"spanion cbd single", DC_FLASH_TEST_ALG_CBD, 0x700, Pattern::WalkingZero, Runner::DoubleWrite, false},
    {"mircon cbd single", DC_FLASH_TEST_ALG_CBD, 0x900, Pattern::CheckerB, Runner::DoubleWrite, false},
    {"spanion cbd mutiplr", DC_FLASH_TEST_ALG_CBD, 0x800, Pattern::CompositeA, Runner::DoubleWrite, false},
    {"mircon cbd mutiplr", DC_FLASH_TEST_ALG_CBD, 0xA00, Pattern::CompositeB, Runner::DoubleWrite, false},
    {"stress read", DC_FLASH_TEST_ALG_CBD, 0xC00, Pattern::None, Runner::StressRead, false},
    {"special read", DC_FLASH_TEST_ALG_SPECIAL_READ, 0xD00, Pattern::None, Runner::SpecialRead, false},
};

}  // namespace

bool alg_selected(u32 mask, u32 row_mask, bool dflt) {
  // Special read has to be asked for by its own bit; a mask of 0 does not bring it in.
  if (row_mask == DC_FLASH_TEST_ALG_SPECIAL_READ) return (mask & DC_FLASH_TEST_ALG_SPECIAL_READ) != 0;
  // A mask of 0 runs the default rows, 0x55 and 0xaa. Any other mask replaces the defaults rather
  // than adding to them.
  return mask != 0 ? (mask & row_mask) != 0 : dflt;
}

// ---- Run context --------------------------------------------------------

namespace {

struct Run {
  dc_flash_test_handle *h;
  dc_flash_test_result *res;
  bool failed = false;  // some test step found a fault (recorded or not)

  u32 bs() const { return h->block_size; }
  u32 addr(u32 block) const { return block * h->block_size; }
  // Slot i holds the backup of the group's block i, counted from the start of the group and not of
  // the chip.
  u8 *slot(u32 i) const { return h->group_buf + size_t(i) * h->block_size; }
  // The table is indexed by chip block number. Without a table, or past the end of the chip, a
  // block counts as not skipped.
  bool skipped(u32 block) const { return h->skip != nullptr && block < h->block_num && h->skip[block] != 0; }
  void error(u32 block, u16 step) {
    // Kept apart from the error list, because record_error drops repeats and entries beyond its
    // capacity.
    failed = true;
    record_error(res, block, step);
  }
};

}  // namespace

// The first fault of a block is the one kept: if a block fails in step 0x200 and again in step
// 0xE02, the list shows 0x200. Once the list is full, further blocks are dropped.
void record_error(dc_flash_test_result *res, u32 block, u16 step) {
  for (u32 i = 0; i < res->err_num && i < DC_FLASH_TEST_MAX_ERR; i++)
    if (res->err_block[i] == static_cast<u16>(block)) return;
  if (res->err_num >= DC_FLASH_TEST_MAX_ERR) return;
  res->err_block[res->err_num] = static_cast<u16>(block);
  res->err_step[res->err_num] = step;
  res->err_num++;
}

// ---- Chip CRC -----------------------------------------------------------

u32 chip_crc(dc_flash_test_handle *h, u32 *crc_out) {
  const u32 bs = h->block_size;
  // Blocks are read a few at a time (fewer requests); each block still
  // has its own two CRCs.
  u32 chunk = kCrcChunkBytes / bs;
  // A block larger than 1 MiB makes the division give 0, and the outer loop would then not
  // advance. Blocks of 128 KiB are read 8 at a time.
  if (chunk == 0) chunk = 1;
  if (chunk > h->block_num) chunk = h->block_num;
  Buf a(chunk * bs, kTagTemp), b(chunk * bs, kTagTemp), c(bs, kTagTemp);
  if (a.get() == nullptr || b.get() == nullptr || c.get() == nullptr) return DC_FLASH_TEST_ERR_NO_MEM;
  u32 crc = 0;
  for (u32 first = 0; first < h->block_num; first += chunk) {
    const u32 n = h->block_num - first < chunk ? h->block_num - first : chunk;
    u32 r = dc_flash_read(h->flash, first * bs, n * bs, a.get());
    // The second copy is a separate read of the flash, so that a read that is not stable shows up
    // as two different CRCs.
    if (r == 0) r = dc_flash_read(h->flash, first * bs, n * bs, b.get());
    if (r != 0) return r;
    for (u32 i = 0; i < n; i++) {
      const u32 blk = first + i;
      u8 *pa = a.get() + size_t(i) * bs, *pb = b.get() + size_t(i) * bs;
      u32 c0 = dc_crc32(0, pa, bs), c1 = dc_crc32(0, pb, bs);
      if (c0 != c1) {
        printf("crc failed, block(0x%x), crc0(0x%x), crc1(0x%x)\n", blk, c0, c1);
        // Unless the policy is 1, a mismatch ends the CRC without touching the flash.
        if (h->crc_err_policy != 1) return DC_FLASH_TEST_ERR_CRC;
        // Two reads disagree: neither is known good. A third read settles
        // which one the flash holds; only a copy read twice is written back.
        r = dc_flash_read(h->flash, blk * bs, bs, c.get());
        if (r != 0) return r;
        u32 c2 = dc_crc32(0, c.get(), bs);
        const u8 *good = c2 == c1 ? pb : c2 == c0 ? pa : nullptr;
        if (good == nullptr) return DC_FLASH_TEST_ERR_CRC;
        r = dc_flash_write(h->flash, blk * bs, bs, good);
        if (r != 0) return r;
        // The running CRC below is taken from pb, so the copy that was chosen has to be there.
        if (good == pa) memcpy(pb, pa, bs);
      }
      // The CRC so far is the seed of the next block, so the result covers the blocks in address
      // order and not as separate sums.
      crc = dc_crc32(crc, pb, bs);
    }
  }
  *crc_out = crc;
  return 0;
}

// ---- Runners ------------------------------------------------------------

namespace {

// Writes the pattern to a block and, where sectors are smaller than blocks, erases them one by one
// while checking that the sectors not yet erased still hold it. A write fault returns at once. A
// compare fault lets the loop go on, and the first such code is returned at the end.
u32 run_write_erase(Run &run, u32 first, u32 count, bool descending) {
  dc_flash_test_handle *h = run.h;
  const u32 bs = run.bs();
  const u8 *pat = h->pattern;
  u32 compare_rc = 0;
  for (u32 i = 0; i < count; i++) {
    // For first 8 and count 4, descending order visits 11, 10, 9, 8.
    u32 blk = descending ? first + count - 1 - i : first + i;
    if (run.skipped(blk)) {
      wait_skipped();
      continue;
    }
    u32 r = dc_flash_write(h->flash, run.addr(blk), bs, pat);
    if (r != 0) {
      run.error(blk, static_cast<u16>(h->step));
      printf(descending ? "flash_blocks_write_and_compare descend:%u fail, rc=0x%x\n"
                        : "flash_blocks_write_and_compare ascend:%u fail, rc=0x%x\n",
             blk, r);
      return r;
    }
    // The sector erase applies to flash types other than 0 whose known sector size is smaller than
    // a block.
    if (h->flash_type == 0 || h->sector_size == 0 || h->sector_size >= bs) continue;
    const u32 sectors = bs / h->sector_size;
    for (u32 s = 0; s < sectors; s++) {
      r = dc_flash_erase_sector(h->flash, blk, s * h->sector_size);
      if (r != 0) {
        run.error(blk, static_cast<u16>(h->step));
        printf("flash block %u, sector %u_erase_descend fail, rc=0x%x\n", blk, s, r);
        // Ends the sector loop for this block alone; the fault reaches the run's result through
        // run.failed.
        break;
      }
      if (s + 1 == sectors) continue;
      // With 64 KiB blocks and 4 KiB sectors, after the erase of sector 0 the 61440 bytes from
      // offset 4096 on are compared. After the last sector nothing is left to compare.
      const u32 from = (s + 1) * h->sector_size;
      r = dc_flash_compare(h->flash, run.addr(blk) + from, bs - from, pat + from);
      if (r != 0) {
        // An erase that reached the next sector is a fault of the block.
        run.error(blk, static_cast<u16>(h->step));
        printf("flash_compare ascend:%u fail, rc=0x%x\n", first, r);
        if (compare_rc == 0) compare_rc = r;
      }
    }
  }
  return compare_rc;
}

u32 run_double_write(Run &run, u32 first, u32 count) {
  dc_flash_test_handle *h = run.h;
  // The whole group is written once and then again, so a block's second write comes after the
  // first writes of the others.
  for (u32 round = 0; round < 2; round++) {
    for (u32 i = 0; i < count; i++) {
      u32 blk = first + i;
      if (run.skipped(blk)) {
        wait_skipped();
        continue;
      }
      // Stamps the block's index within the group into bytes 18 and 19, so that blocks of a group
      // get different data. The slot is changed in place. sr_after_pe reads the same two bytes of
      // a block.
      if (run.bs() >= 20) put16(h->pattern + 18, static_cast<u16>(i));
      u32 r = dc_flash_write(h->flash, run.addr(blk), run.bs(), h->pattern);
      if (r != 0) {
        run.error(blk, static_cast<u16>(h->step));
        printf("step3: asending write 0x55 block:%u fail, rc=0x%x\n", blk, r);
        printf("flash pe_test reflect test fail at 0x%x\n", round);
        return r;
      }
    }
  }
  return 0;
}

// Reads a 2-byte word twice at steps of 546 bytes, and repeats the pass over the group from a
// shifted start until the time is up, the test is aborted or the pass limit is reached.
u32 run_stress_read(Run &run, u32 first, u32 count) {
  dc_flash_test_handle *h = run.h;
  constexpr u32 kStep = 546;
  const u64 start = now_ns();
  // The parameter is in minutes. The time is checked after a pass, so even 0 gives one full pass.
  const u64 limit = u64(h->alg_param) * 60ull * 1000000000ull;
  const u32 lo = run.addr(first);
  const u64 hi = u64(lo) + u64(count) * run.bs();
  u32 offset = 0;
  for (u32 pass = 0; pass < 65534; pass++) {
    u64 a = u64(lo) + offset;
    for (; a + 2 <= hi; a += kStep) {
      u32 blk = static_cast<u32>(a / run.bs());
      if (run.skipped(blk)) continue;
      u8 x[2], y[2];
      u32 r = dc_flash_read(h->flash, static_cast<u32>(a), 2, x);
      if (r == 0) r = dc_flash_read(h->flash, static_cast<u32>(a), 2, y);
      if (r == 0 && memcmp(x, y, 2) != 0) r = DC_FLASH_TEST_ERR_DIFF;
      if (r != 0) {
        run.error(blk, static_cast<u16>(h->step));
        printf("flash_rd_test_stress read fail \n");
        return r;
      }
    }
    // Carries the overshoot into the next pass so that it reads other addresses. For 65536 bytes
    // from address 0, the first pass ends at 66066 and the next starts at 530; that one ends at
    // 66050 and the third starts at 514.
    offset = a > hi ? static_cast<u32>((a - hi) % kStep) : 0;
    if (dc_test_is_abort() != 0 || now_ns() - start >= limit) break;
  }
  return 0;
}

// The six special read sub-tests: each reads data twice and compares.
struct SpecialCtx {
  Run &run;
  u32 first, count;
  // Both buffers hold this many bytes, so no sub-test may ask read_twice for more.
  u32 page;
  u8 *tmp1, *tmp2;
};

// Reads len bytes at a twice; 0, the read code (entry +1) or 0x2710060
// (entry +2).
u32 read_twice(SpecialCtx &c, u32 a, u32 len, const char *step_name) {
  dc_flash_test_handle *h = c.run.h;
  u32 blk = a / c.run.bs();
  u32 r = dc_flash_read(h->flash, a, len, c.tmp1);
  if (r == 0) r = dc_flash_read(h->flash, a, len, c.tmp2);
  // Assumes a failed read, 0xD01; two good reads that differ change it to 0xD02.
  u16 code = kStepSpecial + 1;
  if (r == 0 && memcmp(c.tmp1, c.tmp2, len) != 0) {
    r = DC_FLASH_TEST_ERR_DIFF;
    code = kStepSpecial + 2;
  }
  if (r != 0) {
    c.run.error(blk, code);
    printf("%s for block:0x%x addr:0x%x fail, ret=0x%x\n", step_name, blk, a, r);
  }
  return r;
}

u32 sr_normal_sequence(SpecialCtx &c) {
  const u32 bs = c.run.bs();
  for (u32 b = c.first; b < c.first + c.count; b++) {
    if (c.run.skipped(b)) continue;
    for (u32 off = 0; off < bs; off += c.page) {
      u32 n = bs - off < c.page ? bs - off : c.page;
      if (u32 r = read_twice(c, c.run.addr(b) + off, n, "step1: flash_rd_test_normal_sequence")) return r;
    }
  }
  return 0;
}

// Reads whole pages upwards or, with backwards set, from the last page of the last block down to
// the first.
u32 sr_page(SpecialCtx &c, bool backwards, const char *name) {
  const u32 bs = c.run.bs();
  for (u32 i = 0; i < c.count; i++) {
    u32 b = backwards ? c.first + c.count - 1 - i : c.first + i;
    if (c.run.skipped(b)) continue;
    for (u32 off = 0; off < bs; off += c.page) {
      // For a block of 1024 bytes and pages of 256 this gives 768, 512, 256 and 0. It relies on
      // the page size dividing the block size; otherwise the unsigned subtraction would wrap.
      u32 o = backwards ? bs - c.page - off : off;
      if (u32 r = read_twice(c, c.run.addr(b) + o, c.page, name)) return r;
    }
  }
  return 0;
}

u32 sr_fast_y(SpecialCtx &c) {
  const u32 lo = c.run.addr(c.first), hi = c.run.addr(c.first) + c.count * c.run.bs();
  for (u32 a = lo; a + 2 <= hi; a += 512) {
    if (c.run.skipped(a / c.run.bs())) continue;
    if (u32 r = read_twice(c, a, 2, "step3: flash_rd_test_fastY")) return r;
  }
  return 0;
}

// Alternates between a low address moving up and a high one moving down, so that successive reads
// jump across the group until the two meet.
u32 sr_complex_xy(SpecialCtx &c) {
  const u32 lo = c.run.addr(c.first), hi = c.run.addr(c.first) + c.count * c.run.bs();
  for (u32 x = lo, y = hi - 2; x < y; x += 512, y -= 512) {
    if (!c.run.skipped(x / c.run.bs()))
      if (u32 r = read_twice(c, x, 2, "step4: flash_rd_test_complexXY")) return r;
    if (!c.run.skipped(y / c.run.bs()))
      if (u32 r = read_twice(c, y, 2, "step4: flash_rd_test_complexXY")) return r;
    // y is unsigned: taking 512 from less would wrap to a huge address, and the loop would go on
    // with it.
    if (y < 512) break;
  }
  return 0;
}

u32 sr_after_pe(SpecialCtx &c) {
  u32 bs = 0;
  // The word read here ends at byte 20 of the block, hence the smallest size accepted.
  if (dc_flash_get_block_size(c.run.h->flash, &bs) != 0 || bs < 20) {
    printf("can't get flash %u block size\n", c.run.h->flash);
    return DC_FLASH_TEST_ERR_PARAM;
  }
  for (u32 b = c.first; b < c.first + c.count; b++) {
    if (c.run.skipped(b)) continue;
    if (u32 r = read_twice(c, b * bs + 18, 2, "step6: flash_rd_test_afterPE")) return r;
    dc_task_sleep_second(1);
  }
  return 0;
}

u32 run_special_read(Run &run, u32 first, u32 count) {
  dc_flash_test_handle *h = run.h;
  printf("special read begin\n");
  h->step = kStepSpecial;
  const u64 t0 = now_ns();
  u32 page = 0;
  // The page loops step through a block by this size, so it must be non-zero and divide the block
  // evenly.
  if (dc_flash_get_page_size(h->flash, &page) != 0 || page == 0 || page > run.bs() || run.bs() % page != 0) {
    printf("[%s]: can't get page size\n", "flash_rd_test_page");
    // No block is to blame for a set-up fault, so the flag is set without an entry in the error
    // list.
    run.failed = true;
    return DC_FLASH_TEST_ERR_PARAM;
  }
  // Reads of the sub-tests are at most one page (at least the 2-byte word).
  const u32 piece = page < 2 ? 2 : page;
  Buf t1(piece, kTagTemp), t2(piece, kTagTemp);
  if (t1.get() == nullptr) {
    printf("tmp1 malloc failed\n");
    run.failed = true;
    return DC_FLASH_TEST_ERR_NO_MEM;
  }
  if (t2.get() == nullptr) {
    printf("tmp2 malloc failed\n");
    run.failed = true;
    return DC_FLASH_TEST_ERR_NO_MEM;
  }
  SpecialCtx c{run, first, count, piece, t1.get(), t2.get()};
  struct Sub {
    const char *fail;
    u32 (*fn)(SpecialCtx &);
  };
  static const Sub kSubs[] = {
      {"flash_rd_test_normal_sequence test failed 0x%x\n", sr_normal_sequence},
      {"flash_rd_test_page test failed 0x%x\n", [](SpecialCtx &x) { return sr_page(x, false, "step2: flash_rd_test_page"); }},
      {"flash_rd_test_fastY test failed 0x%x\n", sr_fast_y},
      {"flash_rd_test_complexXY test failed 0x%x\n", sr_complex_xy},
      {"flash_rd_test_standby test failed 0x%x\n", [](SpecialCtx &x) { return sr_page(x, true, "step5: flash_rd_test_standby"); }},
      {"flash_rd_test_afterPE test failed 0x%x\n", sr_after_pe},
  };
  // The sub-tests run in table order, and the first that fails ends the row. Each message takes
  // exactly one value, the code.
  for (const Sub &s : kSubs) {
    u32 r = s.fn(c);
    if (r != 0) {
      run.failed = true;
      printf(s.fail, r);
      return r;
    }
  }
  printf("flash special read data test, cost %ld seconds\n", seconds_since(t0));
  return 0;
}

u32 run_row(Run &run, const AlgRow &row, u32 first, u32 count) {
  switch (row.runner) {
    case Runner::WriteAsc:
      return run_write_erase(run, first, count, false);
    case Runner::WriteDesc:
      return run_write_erase(run, first, count, true);
    case Runner::DoubleWrite:
      return run_double_write(run, first, count);
    case Runner::StressRead:
      return run_stress_read(run, first, count);
    case Runner::SpecialRead:
      return run_special_read(run, first, count);
  }
  return DC_FLASH_TEST_ERR_PARAM;
}

// ---- Group --------------------------------------------------------------

u32 test_group(Run &run, u32 first, u32 count) {
  dc_flash_test_handle *h = run.h;
  const u32 bs = run.bs();
  printf("group[%4u, %4u] alg:0x%x: \n", first, first + count - 1, h->alg_mask);
  u32 skipped = 0;
  for (u32 i = 0; i < count; i++)
    if (run.skipped(first + i)) skipped++;
  run.res->skipped_blocks = static_cast<u16>(run.res->skipped_blocks + skipped);
  // A group with nothing to test returns before the flash or the backup hook is touched.
  if (skipped == count) {
    printf("all block skipped\n");
    return 0;
  }

  // Checksum and keep every block of the group.
  h->step = kStepCrc;
  printf("calculate crc begin\n");
  for (u32 i = 0; i < count; i++) {
    u32 blk = first + i;
    if (run.skipped(blk)) continue;
    run.res->tested_blocks++;
    u32 r = dc_flash_read(h->flash, run.addr(blk), bs, run.slot(i));
    if (r != 0) {
      run.error(blk, kStepCrc);
      printf("read block:%u  for backup datafail, rc=0x%x\n", blk, r);
      printf("backup and calc crc failed\n");
      return r;
    }
    h->crc[i] = dc_crc32(0, run.slot(i), bs);
    // The pattern slot is free until the first algorithm fills it, so it takes the second read
    // here and again in the check after the write-back.
    r = dc_flash_read(h->flash, run.addr(blk), bs, h->pattern);
    if (r != 0) {
      run.error(blk, kStepReread);
      printf("step1: read block:%u  again datafail, rc=0x%x\n", blk, r);
      printf("backup and calc crc failed\n");
      return r;
    }
    // A block that does not read the same twice has no reliable backup. The group returns here,
    // before any pattern has been written to it.
    if (dc_crc32(0, h->pattern, bs) != h->crc[i]) {
      run.error(blk, kStepRereadDiff);
      printf("step1: read block:%u again is not same\n", blk);
      printf("backup and calc crc failed\n");
      return kStepRereadDiff;
    }
  }
  printf("calculate crc end\n");

  // The hook must succeed before the first pattern goes out; if it fails, the group still has its
  // content and the test ends.
  if (h->backup != nullptr) {
    printf("backup data to other nvram begin\n");
    u32 r = h->backup(h->flash, first * bs, count * bs);
    if (r != 0) {
      run.failed = true;
      printf("backup and calc crc failed\n");
      return r;
    }
    printf("backup data to other nvram end\n");
  }

  for (const AlgRow &row : kAlgs) {
    if (!alg_selected(h->alg_mask, row.mask, row.dflt)) continue;
    printf("flash aging alg: %s test begin\n", row.name);
    const u64 t0 = now_ns();
    h->step = row.step;
    make_pattern(row.pattern, h->pattern, bs);
    u32 r = run_row(run, row, first, count);
    printf("flash aging alg: %s test end, cost %ld seconds\r\n", row.name, seconds_since(t0));
    if (r != 0) {
      run.failed = true;
      printf("dc flash test failed\n");
      // Leaves the loop instead of returning, because the blocks now hold test patterns and must
      // still be written back below.
      break;
    }
  }

  // Write every block back and verify it.
  h->step = kStepRestore;
  bool restored = true;
  for (u32 i = 0; i < count; i++) {
    u32 blk = first + i;
    if (run.skipped(blk)) {
      wait_skipped();
      continue;
    }
    u32 r = dc_flash_write(h->flash, run.addr(blk), bs, run.slot(i));
    if (r != 0) {
      run.error(blk, kStepRestoreWrite);
      // Goes on after a failed write so that the remaining blocks get their content back.
      restored = false;
      printf("step14: write backup data for block:%u fail, ret=0x%x\n", blk, r);
    }
  }
  u32 outcome = restored ? 0 : DC_FLASH_TEST_ERR_DIFF;
  for (u32 i = 0; i < count; i++) {
    u32 blk = first + i;
    if (run.skipped(blk)) continue;
    u32 r = dc_flash_read(h->flash, run.addr(blk), bs, h->pattern);
    if (r != 0) {
      run.error(blk, kStepRestoreRead);
      printf("step15: read block:%u for caculate crc fail, rc=0x%x\n", blk, r);
      printf("dc flash test recover data failed\n");
      return r;
    }
    u32 after = dc_crc32(0, h->pattern, bs);
    // Compares with the CRC taken at backup, so a write that reported success but stored other
    // data is found too.
    if (after != h->crc[i]) {
      run.error(blk, kStepRestoreWrite);
      printf("step15:compare crc for block:%u fail, before:0x%x != after:0x%x\n", blk, h->crc[i], after);
      outcome = DC_FLASH_TEST_ERR_DIFF;
    }
  }
  if (h->restore != nullptr) h->restore(h->flash, first * bs, count * bs);
  if (outcome == 0)
    printf(" ok\n");
  else
    printf("dc flash test recover data failed\n");
  // Tells whether the content came back, not whether the algorithms passed. After an algorithm
  // fault with a good write-back it is 0, so the next group is still tested and run.failed carries
  // the fault to the end of the run.
  return outcome;
}

u32 test_segment(Run &run, const dc_flash_test_seg &seg) {
  dc_flash_test_handle *h = run.h;
  printf("test segment : [0x%x -- 0x%x)\n", seg.start, seg.start + seg.length);
  // A partial block at the end is not tested, and a segment shorter than one block is reported and
  // passed over without failing the run.
  const u32 blocks = seg.length / h->block_size;
  if (blocks == 0) {
    printf("segment length error\n");
    return 0;
  }
  const u32 first = seg.start / h->block_size;
  for (u32 done = 0; done < blocks;) {
    // The last group may be short: 10 blocks in groups of 4 run as 4, 4 and 2. The group size must
    // be at least 1, or done would not advance.
    u32 n = blocks - done < h->blocks_per_group ? blocks - done : h->blocks_per_group;
    u32 r = test_group(run, first + done, n);
    if (r != 0) {
      printf("fail\n");
      return r;
    }
    done += n;
  }
  printf("done\n");
  return 0;
}

}  // namespace

// ---- The run ------------------------------------------------------------

u32 run_test(dc_flash_test_handle *h, dc_flash_test_result *res) {
  // Declared before the buffers, so it is destroyed after them: the flash stays held through the
  // final chip CRC and on each early return.
  RunHold hold(h->flash);
  if (h->prev != nullptr) h->prev();
  memset(res, 0, sizeof *res);
  h->result = res;
  const u64 t0 = now_ns();
  printf("caculate whole chip crc ...");
  // For failures before the first test pattern is written: records the stage reached and passes
  // the code through.
  auto init_fail = [&](u32 stage, u32 rc) {
    res->stage = stage;
    printf("<0x%x>flash test init fail\n", rc);
    return rc;
  };
  u32 size = 0;
  u32 r = dc_flash_get_size(h->flash, &size);
  if (r != 0) return init_fail(DC_FLASH_TEST_STAGE_SIZE, r);
  h->flash_size = size;
  r = chip_crc(h, &h->chip_crc);
  if (r != 0) return init_fail(DC_FLASH_TEST_STAGE_CHIP_CRC, r);

  u32 gsize = 0;
  if (!group_size(h->block_size, h->blocks_per_group, &gsize))
    return init_fail(DC_FLASH_TEST_STAGE_GROUP_BUF, DC_FLASH_TEST_ERR_NO_MEM);
  Buf group(gsize, kTagGroup);
  if (group.get() == nullptr) return init_fail(DC_FLASH_TEST_STAGE_GROUP_BUF, DC_FLASH_TEST_ERR_NO_MEM);
  Buf crc(h->blocks_per_group * 4, kTagTable);
  if (crc.get() == nullptr) return init_fail(DC_FLASH_TEST_STAGE_CRC_TABLE, DC_FLASH_TEST_ERR_NO_MEM);
  const u32 mon_size = (h->block_num + 1) * DC_FLASH_TEST_MONITOR_REC;
  Buf monitor(mon_size, kTagGroup, true);
  if (monitor.get() == nullptr) return init_fail(DC_FLASH_TEST_STAGE_MONITOR, DC_FLASH_TEST_ERR_NO_MEM);
  r = dc_flash_get_flash_type(h->flash, &h->flash_type);
  if (r != 0) return init_fail(DC_FLASH_TEST_STAGE_TYPE, r);
  r = dc_flash_get_sector_size(h->flash, &h->sector_size);
  if (r != 0) return init_fail(DC_FLASH_TEST_STAGE_SECTOR, r);
  printf("sector_size is 0x%x\n", h->sector_size);
  printf("0x%x\n", h->chip_crc);
  // These pointers borrow from the local buffers and are cleared again below, before the buffers
  // are freed.
  h->group_buf = group.get();
  // The pattern slot follows the last block slot: with 32 blocks of 128 KiB it starts at 4 MiB.
  h->pattern = group.get() + size_t(h->block_size) * h->blocks_per_group;
  h->crc = reinterpret_cast<u32 *>(crc.get());
  h->monitor = monitor.get();

  Run run{h, res};
  u32 first_err = 0;
  bool addr_ok = true;
  if (h->flash_type != 0) {
    printf("spi flash, no need to test addr bus...\n");
  } else {
    printf("test addr bus...\n");
    dc_flash_test_addr_result ab{};
    u32 ar = addr_bus_test(h, &ab);
    res->addr_bitmap = ab.bitmap;
    if (ar != 0) {
      printf("addr bus test fail\n");
      res->stage = DC_FLASH_TEST_STAGE_FINAL;
      first_err = DC_FLASH_TEST_ERR_ADDR;
      // With a faulty address bus, a write could land in another block, so the block tests are
      // left out. The closing chip CRC still runs.
      addr_ok = false;
    } else {
      printf("addr bus test ok\n");
    }
  }
  if (addr_ok) {
    printf("Start test flash%u\ntotal block num 0x%x=%u\n", h->flash, h->block_num, h->block_num);
    res->total_blocks = static_cast<u16>(h->block_num);
    if (h->seg_num == 0) {
      dc_flash_test_seg whole{0, h->block_num * h->block_size};
      first_err = test_segment(run, whole);
    } else {
      // Stops at the first segment that fails; the monitor data is analysed either way.
      for (u32 i = 0; i < h->seg_num && first_err == 0; i++) first_err = test_segment(run, h->segs[i]);
    }
    monitor_analyse(h->monitor, h->block_num);
  }

  h->group_buf = nullptr;
  h->pattern = nullptr;
  h->crc = nullptr;
  h->monitor = nullptr;
  u32 after = 0;
  // Compared with the CRC from the start of the run, this covers the whole chip, including blocks
  // outside the tested segments.
  r = chip_crc(h, &after);
  if (r != 0) {
    printf("After test, caculate flash crc fail, rc=0x%x\n", r);
    res->stage = DC_FLASH_TEST_STAGE_FINAL;
    // The stage is overwritten by this later fault, but the returned code stays that of the first
    // one.
    if (first_err == 0) first_err = r;
  } else if (after != h->chip_crc) {
    printf("After test, crc %x != old %x\n", after, h->chip_crc);
    res->stage = DC_FLASH_TEST_STAGE_CHANGED;
    if (first_err == 0) first_err = DC_FLASH_TEST_ERR_DIFF;
  }
  // A fault an algorithm found is the run's result too: callers judge the
  // flash by the returned code.
  if (first_err == 0 && (run.failed || res->err_num != 0)) first_err = DC_FLASH_TEST_ERR_DIFF;
  res->seconds = static_cast<u32>(seconds_since(t0));
  printf("\nEnd flash%u test. consumed %us\n", h->flash, res->seconds);
  return first_err;
}

}  // namespace bsp::flashtest
