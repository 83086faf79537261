// Patrol recorder: records in a reserved memory window, moved into two
// alternating patrol files, archived at every start-up.
//
// Every change of the window (records, moving it to a file, resetting it)
// happens under the recorder's semaphore, so clients, the last word and the
// "BspPatrol" task never interleave inside the window. Item and tiny
// functions are called without it.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <mutex>

#include "bsp/log.h"
#include "bsp/logsave.h"
#include "bsp/os.h"
#include "bsp/patrol.h"
#include "bsp/sem.h"
#include "bsp/task.h"
#include "bsp/uio.h"
#include "log/archive_files.h"
#include "log/patrol_internal.h"
#include "port/port.h"
#include "runtime/securec/securec.h"

namespace bsp::patrol {

namespace {

constexpr u32 kLogFail = 0x1B10001u;
constexpr u32 kLogWarn = 0x1B10002u;
constexpr u32 kLogNotice = 0x1B10003u;
constexpr u32 kLogMap = 0x2110001u;
constexpr u32 kMallocId = DC_PATROL_ERR_PARAM;
// Records begin at this offset. The header's used field counts only the bytes behind it, so the
// next write position is kHdr + used.
constexpr u64 kHdr = sizeof(dc_patrol_window_hdr);
// patrol_main moves the window to a file once fewer free bytes than this remain. With a window of
// 1048576 bytes that happens as soon as wpos passes 983041.
constexpr u64 kMoveMargin = 65535;
constexpr u32 kFirstSleep = 300;

// All state of the recorder. cfg_mu is taken before sem wherever both are needed, so code that
// holds sem must not call a configuration function.
struct State {
  std::mutex cfg_mu;  // guards the configuration calls against each other
  void *sem = nullptr;
  dc_patrol_param param{};
  // Paths: the two patrol files, the base, its directory and base name.
  char file[logsave::kPathCap] = {};
  char p[2][logsave::kPathCap] = {};
  char dir[logsave::kPathCap] = {};
  char base[logsave::kPathCap] = {};
  bool paths = false;
  // The window.
  port::Mapping map;
  uint8_t *win = nullptr;
  // Moves together with the header's used field: record_locked advances both by the same amount
  // and reset_window restarts both.
  u64 wpos = 0;  // offset of the next record in the window
  u64 end = 0;   // offset of the last usable byte
  int current = 0;
  // Items and tiny items lent by the caller.
  dc_patrol_item *items = nullptr;
  u32 nitems = 0;
  dc_patrol_tiny_item *tiny = nullptr;
  u32 ntiny = 0;
  // One slot per tiny item, allocated here. It stays null until init_tiny_buff has run, and a slot
  // stays null while its item has no function.
  dc_patrol_tiny_buf **bufs = nullptr;
  bool running = false;
  void *task = nullptr;
};

State &st() {
  static State s;
  return s;
}

// The window pointer doubles as the ready flag. init sets it only after the last step that can
// fail, so a failed init can be tried again.
bool initialised() { return st().win != nullptr; }

// Copied bytewise, because the window starts at whatever address the mapping plus its offset gives
// and no alignment is assumed.
void hdr_store_used(u64 used) { memcpy(st().win + offsetof(dc_patrol_window_hdr, used), &used, 8); }
u64 hdr_used() {
  u64 u;
  memcpy(&u, st().win + offsetof(dc_patrol_window_hdr, used), 8);
  return u;
}

// Starts the window afresh by rewriting the header only; old record bytes stay in memory but are
// no longer counted. The zeroed rest of the name matters, since init compares the name field over
// its full length at the next start.
void reset_window() {
  State &s = st();
  dc_patrol_window_hdr h{};
  memcpy(h.name, DC_PATROL_HEADER_NAME, sizeof DC_PATROL_HEADER_NAME);
  h.four = 4;
  h.used = 0;
  memcpy(s.win, &h, sizeof h);
  s.wpos = kHdr;
  s.end = s.param.length - 1;
}

// Scope guard for the recorder's semaphore. A null semaphore is accepted because config_tiny may
// run before init has created one; the destructor gives back only what was really taken.
struct SemLock {
  void *sem;
  bool held;
  explicit SemLock(void *s) : sem(s), held(s != nullptr && dc_sem_down(s) == 0) {}
  ~SemLock() {
    if (held) dc_sem_up(sem);
  }
};

// Bytes from the write position to the last usable byte, inclusive.
u64 space_left() {
  State &s = st();
  // A full window has wpos one past end, and the subtraction would wrap there. With length 4096,
  // end is 4095: wpos 4095 leaves 1 byte and wpos 4096 leaves 0.
  return s.wpos <= s.end ? s.end - s.wpos + 1 : 0;
}

// Appends one record as name, two-byte length and data. The caller holds the semaphore and has
// checked the data pointer. A record that does not fit whole is refused, never split.
u32 record_locked(const dc_patrol_rec *rec) {
  State &s = st();
  u64 need = DC_PATROL_REC_HEAD_LEN + static_cast<u64>(rec->len);
  if (need > space_left()) {
    dc_log_msg(kLogWarn, "dc_patrol_record no space\n");
    return DC_PATROL_ERR_NOSPACE;
  }
  uint8_t *at = s.win + s.wpos;
  if (memcpy_s(at, DC_PATROL_NAME_LEN, rec->name, DC_PATROL_NAME_LEN) != 0 ||
      memcpy_s(at + DC_PATROL_NAME_LEN, 2, &rec->len, 2) != 0 ||
      (rec->len > 0 && memcpy_s(at + DC_PATROL_REC_HEAD_LEN, static_cast<size_t>(space_left() - DC_PATROL_REC_HEAD_LEN),
                                rec->data, rec->len) != 0)) {
    dc_log_msg(kLogWarn, "memcpy_s error!\n");
    return DC_PATROL_ERR_PARAM;
  }
  // The count grows only after the whole record is in place. If the process dies in between, the
  // next init sees the old count and ignores the partial record.
  s.wpos += need;
  hdr_store_used(hdr_used() + need);
  return 0;
}

// Copies every non-empty tiny buffer into the window as a record named
// after its item, then empties it.
void flush_tiny() {
  State &s = st();
  if (s.bufs == nullptr) return;
  // The semaphore is taken inside the loop for each record, so the caller must not hold it, and
  // clients may add their own records between two tiny ones.
  for (u32 i = 0; i < s.ntiny; i++) {
    dc_patrol_tiny_buf *b = s.bufs[i];
    if (b == nullptr || b->used == 0) continue;
    dc_patrol_rec rec{};
    memcpy(rec.name, s.tiny[i].name, sizeof rec.name);
    // The tiny function maintains used itself, so the length is limited to the buffer's capacity
    // before the data is read.
    rec.len = b->used < b->capacity ? b->used : b->capacity;
    rec.data = DC_PATROL_TINY_DATA(b);
    u32 r;
    {
      SemLock g(s.sem);
      r = record_locked(&rec);
    }
    if (r != 0) dc_log_msg(kLogWarn, "dc_patrol_record failed.\n");
    b->used = 0;
    b->aux = 0;
  }
}

// Gives item i its buffer. A slot without a function, or one that already has a buffer, counts as
// success, so repeated calls are harmless. The caller holds the semaphore.
u32 make_tiny_buf(u32 i) {
  State &s = st();
  if (s.bufs == nullptr || s.tiny[i].fn == nullptr || s.bufs[i] != nullptr) return 0;
  u32 cap = s.tiny[i].size < DC_PATROL_TINY_MAX ? s.tiny[i].size : DC_PATROL_TINY_MAX;
  // Header and data share one zeroed block, so used starts at 0 and flush_tiny skips the buffer
  // until the item's function has put something in it.
  auto *b = static_cast<dc_patrol_tiny_buf *>(dc_malloc_zero(static_cast<u32>(sizeof(dc_patrol_tiny_buf)) + cap, kMallocId));
  if (b == nullptr) return DC_PATROL_ERR_NOMEM;
  b->capacity = static_cast<u16>(cap);
  s.bufs[i] = b;
  return 0;
}

void free_tiny_bufs() {
  State &s = st();
  if (s.bufs == nullptr) return;
  for (u32 i = 0; i < s.ntiny; i++) dc_free(s.bufs[i]);
  dc_free(s.bufs);
  // A null array makes call_tiny and flush_tiny do nothing, and lets init_tiny_buff try again
  // later.
  s.bufs = nullptr;
}

// Creates the buffer array and a buffer for every tiny item with a function.
u32 init_tiny_buff() {
  State &s = st();
  // Both patrol_main and config_tiny come here under the semaphore. Whichever is first with a list
  // builds the buffers, and the other finds them and succeeds at once.
  if (s.tiny == nullptr || s.bufs != nullptr) return 0;
  s.bufs = static_cast<dc_patrol_tiny_buf **>(
      dc_malloc_zero(static_cast<u32>(s.ntiny * sizeof(dc_patrol_tiny_buf *)), kMallocId));
  if (s.bufs == nullptr) return DC_PATROL_ERR_NOMEM;
  for (u32 i = 0; i < s.ntiny; i++) {
    if (make_tiny_buf(i) != 0) {
      // All or nothing: one failed allocation gives back every buffer made so far.
      free_tiny_bufs();
      return DC_PATROL_ERR_NOMEM;
    }
  }
  return 0;
}

void call_tiny(u32 elapsed) {
  State &s = st();
  if (s.bufs == nullptr) return;
  for (u32 i = 0; i < s.ntiny; i++) {
    dc_patrol_tiny_fn fn = s.tiny[i].fn;
    if (fn != nullptr && s.bufs[i] != nullptr) fn(s.tiny[i].arg, s.bufs[i], elapsed);
  }
}

// Runs the items whose flags contain the given bit. The semaphore must be free here, because an
// item function that calls dc_patrol_record takes it. The second argument passed is the start of
// the whole item array, not the current item.
void call_items(u32 flag) {
  State &s = st();
  for (u32 i = 0; i < s.nitems; i++) {
    dc_patrol_fn fn = s.items[i].fn;
    if (fn != nullptr && (s.items[i].flags & flag) != 0) fn(s.items[i].arg, s.items);
  }
}

// Moves the window into the current patrol file; runs under the semaphore.
u32 backup_locked() {
  State &s = st();
  u64 n = hdr_used();
  // init accepts only a file_length that covers this room, so a count limited to it also passes
  // the length check below.
  u64 room = s.param.length - kHdr;
  if (n > room) n = room;  // a damaged count never reads past the window
  // Checked before any file is opened: a backup never starts a file afresh
  // that it does not then fill.
  if (n > s.param.file_length) {
    dc_log_msg(kLogFail, "want_write_length is too biger than g_priv_d.param.file_length\n");
    return DC_PATROL_BACKUP_TOO_LONG;
  }
  const char *path = s.p[s.current];
  struct stat sb;
  port::Fd fd;
  off_t size = 0;
  // lstat looks at the name itself: a symbolic link counts as existing, and the open with
  // O_NOFOLLOW then fails instead of writing through it.
  if (port::lstat(path, &sb) == 0) {
    fd.reset(port::open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) {
      dc_log_msg(kLogFail, "Open log file <%s> fail\n", path);
      return DC_PATROL_BACKUP_OPEN;
    }
    // Seeking to the end positions the append and yields the old size, which the limit check and
    // the cut-back after a failed write both need.
    size = port::lseek(fd.get(), 0, SEEK_END);
    if (size < 0) return DC_PATROL_BACKUP_SEEK;
    // Records of one window are never spread over two files. With a limit of 1000000, a file of
    // 950000 bytes and 60000 to write, the sum 1010000 is too large, so the other file is emptied
    // and takes all 60000. A sum equal to the limit still fits.
    if (static_cast<u64>(size) + n > s.param.file_length) {
      fd.reset();
      s.current ^= 1;
      path = s.p[s.current];
      fd.reset(port::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0660));
      if (!fd.ok()) return DC_PATROL_BACKUP_SWITCH;
      size = 0;
    }
  } else {
    fd.reset(port::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0660));
    if (!fd.ok()) return DC_PATROL_BACKUP_CREATE;
  }
  if (!logsave::write_all(fd.get(), s.win + kHdr, static_cast<size_t>(n))) {
    // The records stay in the window for the next pass; the file is cut
    // back so they are not stored twice.
    dc_log_msg(kLogFail, "Write log data to file <%s> fail\n", path);
    (void)port::active().ftruncate(fd.get(), size);
    return DC_PATROL_BACKUP_WRITE;
  }
  fd.reset();
  // Reached only after the complete write. Each earlier return leaves the window as it was, so its
  // records are tried again at the next backup.
  reset_window();
  return 0;
}

// Body of the "BspPatrol" task. With a period of 600 seconds and tiny = 200, the tiny functions
// run at 0, 200 and 400 seconds; at 600 the items run, the tiny buffers are flushed, and the count
// starts again at 0.
void patrol_main(u64) {
  State &s = st();
  dc_task_sleep_second(kFirstSleep);
  {
    SemLock g(s.sem);
    if (init_tiny_buff() != 0) {
      dc_log_msg(kLogFail, "init_tiny_buff fail\n");
      return;
    }
  }
  // The configured period is in minutes; it is widened before the multiplication so the product in
  // seconds cannot overflow 32 bits.
  const u64 period = static_cast<u64>(s.param.period) * 60;
  const u32 tiny = s.param.tiny;
  u64 elapsed = 0;
  for (;;) {
    // False only in the first round, which therefore runs the items straight away, before any tiny
    // function has been called.
    if (elapsed > 0) {
      call_tiny(static_cast<u32>(elapsed));
      dc_task_sleep_second(static_cast<i32>(tiny));
      elapsed += tiny;
      if (elapsed < period) continue;
    }
    call_items(DC_PATROL_EVERY_PERIOD);
    flush_tiny();
    {
      SemLock g(s.sem);
      // Checked after the items and the tiny flush, so the records of this round are already in
      // the window when it is moved.
      if (space_left() < kMoveMargin) (void)backup_locked();
    }
    // Opens the new period with elapsed 0, after the flush has emptied the buffers.
    call_tiny(0);
    dc_task_sleep_second(static_cast<i32>(tiny));
    elapsed = tiny;
  }
}

// ---- Start-up ----------------------------------------------------------------

u32 prepare_paths(const char *file) {
  State &s = st();
  size_t n = strnlen_s(file, logsave::kPathCap);
  // The longest fixed suffix, ".new.TGZ", has 8 characters, and the terminator needs one more
  // byte. Names with a longer archive number are caught by the snprintf_s results.
  if (n == 0 || n + 8 >= logsave::kPathCap) return DC_PATROL_ERR_PARAM;
  (void)strcpy_s(s.file, sizeof s.file, file);
  for (int i = 0; i < 2; i++) {
    if (snprintf_s(s.p[i], sizeof s.p[i], sizeof s.p[i] - 1, "%s.P%d", file, i + 1) <= 0) return DC_PATROL_ERR_PARAM;
  }
  // "/var/log/patrol" gives directory "/var/log" and base "patrol", "/patrol" gives "/" and
  // "patrol", and a plain "patrol" gives "." as directory. A path ending in a slash has an empty
  // base and is refused below.
  const char *slash = strrchr(file, '/');
  if (slash == nullptr) {
    (void)strcpy_s(s.dir, sizeof s.dir, ".");
    (void)strcpy_s(s.base, sizeof s.base, file);
  } else {
    size_t dlen = slash == file ? 1 : static_cast<size_t>(slash - file);
    if (strncpy_s(s.dir, sizeof s.dir, file, dlen) != 0) return DC_PATROL_ERR_PARAM;
    (void)strcpy_s(s.base, sizeof s.base, slash + 1);
  }
  if (s.base[0] == '\0') return DC_PATROL_ERR_PARAM;
  s.paths = true;
  return 0;
}

// Tells whether a patrol file can go into the archive; a symbolic link counts as absent because of
// O_NOFOLLOW.
bool readable(const char *path) {
  port::Fd fd(port::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  return fd.ok();
}

// The newest archive of the previous run's files goes in at 00 once it
// exists; only then does the series move on.
void archive_previous(bool have1, bool have2) {
  State &s = st();
  char p1[logsave::kPathCap], p2[logsave::kPathCap], fresh[logsave::kPathCap];
  const char *members[2];
  size_t k = 0;
  // Members are given by base name, while the directory is passed to make_tgz separately.
  if (have1 && snprintf_s(p1, sizeof p1, sizeof p1 - 1, "%s.P1", s.base) > 0) members[k++] = p1;
  if (have2 && snprintf_s(p2, sizeof p2, sizeof p2 - 1, "%s.P2", s.base) > 0) members[k++] = p2;
  if (k == 0 || snprintf_s(fresh, sizeof fresh, sizeof fresh - 1, "%s.new.TGZ", s.file) <= 0) return;
  if (logsave::make_tgz(s.dir, fresh, members, k, 0) != 0) {
    dc_log_msg(kLogFail, "archive of the patrol files failed, they stay for the next start\n");
    return;
  }
  // With file_num 3, archive 02 is deleted, 01 becomes 02, 00 becomes 01, and the new archive then
  // takes 00. With 0 or 1 nothing is shifted and the final rename replaces 00.
  u32 num = s.param.file_num;
  char from[logsave::kPathCap], to[logsave::kPathCap];
  if (num > 1) {
    if (snprintf_s(to, sizeof to, sizeof to - 1, "%s%02u.TGZ", s.file, num - 1) > 0) (void)port::unlink(to);
    // Runs from num - 2 down to 0, so each target name has been vacated before it is used. A
    // missing archive makes its rename fail, and that gap is passed over silently.
    for (u32 i = num - 1; i-- > 0;) {
      if (snprintf_s(from, sizeof from, sizeof from - 1, "%s%02u.TGZ", s.file, i) <= 0 ||
          snprintf_s(to, sizeof to, sizeof to - 1, "%s%02u.TGZ", s.file, i + 1) <= 0) {
        dc_log_msg(kLogNotice, "%s0%u.TGZ chmod failed\n", s.file, i + 1);
        continue;
      }
      if (port::rename(from, to) == 0 && !logsave::set_mode(to, 0660)) {
        dc_log_msg(kLogNotice, "%s0%u.TGZ chmod failed\n", s.file, i + 1);
      }
    }
  }
  if (snprintf_s(to, sizeof to, sizeof to - 1, "%s00.TGZ", s.file) <= 0 || port::rename(fresh, to) != 0) {
    dc_log_msg(kLogFail, "archive %s cannot be put in place\n", fresh);
    port::unlink(fresh);
    return;
  }
  // The files are in the archive now.
  port::unlink(s.p[0]);
  port::unlink(s.p[1]);
}

// Maps the window, saves what the previous run left in it, archives the old patrol files and only
// then empties the window. That order keeps the old records in the window until they have reached
// a file.
u32 init(const void *param) {
  State &s = st();
  if (param == nullptr) return DC_PATROL_ERR_PARAM;
  dc_patrol_param pr;
  memcpy(&pr, param, sizeof pr);
  if (pr.length < DC_PATROL_MIN_LENGTH || pr.tiny < DC_PATROL_MIN_TINY || pr.period < DC_PATROL_MIN_PERIOD ||
      pr.file == nullptr) {
    dc_log_msg(kLogFail, "[dc_patrol_init] param error length<0x%x> period<%d> tiny<%d> file<>\n",
               static_cast<unsigned>(pr.length), static_cast<int>(pr.period), static_cast<int>(pr.tiny));
    return DC_PATROL_ERR_PARAM;
  }
  // A backup moves the whole window into one patrol file: a file smaller
  // than the window's record room could never take a full window, and each
  // backup would start the other file afresh and write nothing into it.
  if (pr.file_length < pr.length - kHdr) {
    dc_log_msg(kLogFail, "[dc_patrol_init] file_length<0x%x> is below the window's record room<0x%llx>\n",
               pr.file_length, static_cast<unsigned long long>(pr.length - kHdr));
    return DC_PATROL_ERR_PARAM;
  }
  std::lock_guard<std::mutex> g(s.cfg_mu);
  if (initialised()) return DC_PATROL_ERR_PARAM;  // the window is already in use
  // The mapping call takes a 32-bit size, so a larger length is refused here instead of being cut
  // by the cast.
  if (pr.length > 0xFFFFFFFFull) {
    dc_log_msg(kLogMap, "get uio vaddr by phy addr(0x%llx) size(0x%lx) err, ret<%d>\n",
               static_cast<unsigned long long>(pr.phys_addr), static_cast<unsigned long>(pr.length), -1);
    return DC_PATROL_ERR_MAP;
  }
  // The semaphore survives a failed init and is reused by the next attempt. It is created without
  // DC_SEM_RECURSIVE, so a thread holding it must not take it again; record_locked and
  // backup_locked therefore rely on their callers for locking.
  if (s.sem == nullptr) {
    s.sem = dc_sem_create(0, 1, 0);
    if (s.sem == nullptr) return DC_PATROL_ERR_NOMEM;
  }
  // The file member still points to the caller's string; later code uses the copies made by
  // prepare_paths.
  s.param = pr;
  u32 r = prepare_paths(pr.file);
  if (r != 0) return r;

  void *base = nullptr;
  u64 off = 0;
  i32 ret = uio_get_vaddr_with_phy_addr(pr.phys_addr, static_cast<u32>(pr.length), 0, &base, &off);
  if (ret != 0) {
    dc_log_msg(kLogMap, "get uio vaddr by phy addr(0x%llx) size(0x%lx) err, ret<%d>\n",
               static_cast<unsigned long long>(pr.phys_addr), static_cast<unsigned long>(pr.length), ret);
    return DC_PATROL_ERR_MAP;
  }
  // The mapping begins at base and the window off bytes into it, so the mapped length is the sum:
  // offset 0x200 and length 0x10000 make 0x10200.
  port::Mapping map(base, static_cast<size_t>(off) + static_cast<size_t>(pr.length));
  uint8_t *win = static_cast<uint8_t *>(base) + off;

  bool have[2] = {readable(s.p[0]), readable(s.p[1])};
  // Index of the patrol file that receives the leftover records: the more recently modified one,
  // or .P1 when the times are equal or neither file exists.
  int last = 0;
  if (have[0] && have[1]) {
    struct stat a, b;
    if (port::stat(s.p[0], &a) == 0 && port::stat(s.p[1], &b) == 0 &&
        (b.st_mtim.tv_sec > a.st_mtim.tv_sec ||
         (b.st_mtim.tv_sec == a.st_mtim.tv_sec && b.st_mtim.tv_nsec > a.st_mtim.tv_nsec))) {
      last = 1;
    }
  } else if (have[1]) {
    last = 1;
  }
  port::Fd fd(port::open(s.p[last], O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) {
    fd.reset(port::open(s.p[last], O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0660));
    if (!fd.ok()) {
      dc_log_msg(kLogFail, "Cannot create file {%s}\n", s.p[last]);
      return DC_PATROL_ERR_CREATE;
    }
    // The file created just now belongs in the archive too, since the leftover records are about
    // to be written to it.
    have[last] = true;
  }
  // The previous run's last word: the records its window still holds.
  char name[DC_PATROL_NAME_LEN] = {};
  memcpy(name, DC_PATROL_HEADER_NAME, sizeof DC_PATROL_HEADER_NAME);
  u64 used;
  memcpy(&used, win + offsetof(dc_patrol_window_hdr, used), 8);
  bool synced = true;
  // Both the name and the count must be plausible before anything is copied. Memory that never
  // held a patrol window fails here; it is not saved, and the start-up carries on to archive and
  // reset.
  if (memcmp(win, name, sizeof name) == 0 && used <= pr.length - kHdr) {
    if (!logsave::write_all(fd.get(), win + kHdr, static_cast<size_t>(used))) {
      printf("[sync_mem_log_to_fd] write err\n");
      synced = false;
    }
  } else {
    dc_log_msg(kLogNotice, "Not find lastword patrol log\n");
  }
  // A write error may be reported only at close, so a failed close also counts as not saved.
  if (fd.reset() != 0) synced = false;

  s.map = static_cast<port::Mapping &&>(map);
  s.win = win;
  if (synced) {
    archive_previous(have[0], have[1]);
    reset_window();
  } else {
    // The window keeps what could not be saved; new records follow it.
    s.wpos = kHdr + used;
    s.end = pr.length - 1;
  }
  // The first backup of this run goes to .P1, which a successful archive has just removed, so the
  // file is created anew.
  s.current = 0;
  return 0;
}

// Accepts one list for the life of the process. Entries with a null function are free places for
// add_item, so the count must include any the caller wants to fill later.
u32 config(void *items, u32 count) {
  State &s = st();
  std::lock_guard<std::mutex> g(s.cfg_mu);
  if (items == nullptr || count == 0 || s.items != nullptr) return DC_PATROL_ERR_PARAM;
  s.items = static_cast<dc_patrol_item *>(items);
  s.nitems = count;
  return 0;
}

u32 add_item(const dc_patrol_item *item) {
  State &s = st();
  std::lock_guard<std::mutex> g(s.cfg_mu);
  if (item == nullptr || s.items == nullptr) return DC_PATROL_ERR_PARAM;
  for (u32 i = 0; i < s.nitems; i++) {
    if (s.items[i].fn != nullptr) continue;
    s.items[i].flags = item->flags;
    s.items[i].arg = item->arg;
    // Stored last, because a non-null function is what makes call_items use the slot; by then its
    // flags and argument are set.
    __atomic_store_n(&s.items[i].fn, item->fn, __ATOMIC_RELEASE);
    return 0;
  }
  return DC_PATROL_ERR_PARAM;
}

u32 config_tiny(void *items, u32 count) {
  State &s = st();
  std::lock_guard<std::mutex> g(s.cfg_mu);
  if (items == nullptr || count == 0 || s.tiny != nullptr) return DC_PATROL_ERR_PARAM;
  // Before init the semaphore is still null and this locks nothing. That is enough, because start
  // refuses to create the task until init has succeeded.
  SemLock l(s.sem);
  s.tiny = static_cast<dc_patrol_tiny_item *>(items);
  s.ntiny = count;
  // Before start the list is only remembered, and the task makes the buffers later. Once running,
  // they are made here, and on failure the list is forgotten so the call can be repeated.
  if (s.running && init_tiny_buff() != 0) {
    s.tiny = nullptr;
    s.ntiny = 0;
    return DC_PATROL_ERR_NOMEM;
  }
  return 0;
}

u32 add_tiny_item(const dc_patrol_tiny_item *item) {
  State &s = st();
  std::lock_guard<std::mutex> g(s.cfg_mu);
  if (item == nullptr || s.tiny == nullptr) return DC_PATROL_ERR_PARAM;
  SemLock l(s.sem);
  for (u32 i = 0; i < s.ntiny; i++) {
    if (s.tiny[i].fn != nullptr) continue;
    memcpy(s.tiny[i].name, item->name, sizeof item->name);
    s.tiny[i].size = item->size;
    s.tiny[i].arg = item->arg;
    // Size and function must be set before make_tiny_buf reads them. If that fails, clearing the
    // function frees the slot again.
    s.tiny[i].fn = item->fn;
    if (s.bufs != nullptr && make_tiny_buf(i) != 0) {
      s.tiny[i].fn = nullptr;
      return DC_PATROL_ERR_NOMEM;
    }
    return 0;
  }
  return DC_PATROL_ERR_PARAM;
}

u32 start() {
  State &s = st();
  std::lock_guard<std::mutex> g(s.cfg_mu);
  if (!initialised()) return DC_PATROL_ERR_NOINIT;
  if (s.running) return DC_PATROL_ERR_PARAM;
  void *h = nullptr;
  u32 r = dc_task_create(&h, "BspPatrol", patrol_main, 0, 1, 16384, 0);
  if (r != 0) {
    dc_log_msg(kLogFail, "Create patrol task fail<%x>\n", r);
    return r;
  }
  // Nothing resets running, so the task is created at most once per process.
  s.task = h;
  s.running = true;
  return 0;
}

}  // namespace

// Item functions may call this, as the task runs them without the semaphore. A record without data
// is allowed if its length is 0.
u32 record(const dc_patrol_rec *rec) {
  if (rec == nullptr || (rec->len != 0 && rec->data == nullptr)) return DC_PATROL_ERR_PARAM;
  if (!initialised()) return DC_PATROL_ERR_NOINIT;
  SemLock g(st().sem);
  return record_locked(rec);
}

u32 mark_time(const char *name) {
  if (name == nullptr) return DC_PATROL_ERR_PARAM;
  dc_patrol_rec rec{};
  // A longer name is cut to leave room for the terminator; the rest of the field stays zero.
  size_t n = strnlen_s(name, DC_PATROL_NAME_LEN - 1);
  if (strncpy_s(rec.name, sizeof rec.name, name, n) != 0) return DC_PATROL_ERR_PARAM;
  time_t now = port::active().time_now();
  struct tm tm;
  char text[32] = {};
  if (localtime_r(&now, &tm) == nullptr || asctime_r(&tm, text) == nullptr) return DC_PATROL_ERR_PARAM;
  size_t tlen = strcspn(text, "\n");
  // Rounds up to the next multiple of 4 above the text length. The usual 24 characters give 28
  // bytes: the text, its newline and three zero bytes from the cleared buffer.
  rec.len = static_cast<u16>((tlen / 4) * 4 + 4);
  rec.data = text;
  return record(&rec);
}

// Leaves the records in the window and writes no file; the next init finds them through the
// header's count and saves them.
u32 save_lastword() {
  call_items(DC_PATROL_AT_LASTWORD);
  flush_tiny();
  return 0;
}

u32 backup() {
  // Without a window there is nothing to move, so this counts as success, whereas record reports
  // the missing init.
  if (!initialised()) return 0;
  SemLock g(st().sem);
  return backup_locked();
}

}  // namespace bsp::patrol

using namespace bsp::patrol;

extern "C" {

BSP_API u32 dc_patrol_init(const void *param) { return init(param); }
BSP_API u32 dc_patrol_config(void *items, u32 count) { return config(items, count); }
BSP_API u32 dc_patrol_add_item(const dc_patrol_item *item) { return add_item(item); }
BSP_API u32 dc_patrol_config_tiny(void *items, u32 count) { return config_tiny(items, count); }
BSP_API u32 dc_patrol_add_tiny_item(const dc_patrol_tiny_item *item) { return add_tiny_item(item); }
BSP_API u32 dc_patrol_start(void) { return start(); }
BSP_API u32 dc_patrol_record(const dc_patrol_rec *rec) { return record(rec); }
BSP_API u32 dc_patrol_mark_time(const char *name) { return mark_time(name); }
BSP_API u32 dc_patrol_save_lastword(void) { return save_lastword(); }
BSP_API u32 dc_patrol_backup_mem_log_to_file(void) { return backup(); }

}  // extern "C"
