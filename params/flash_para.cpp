// Flash parameter store: two copies of one record on flash, a working image
// in System V shared memory shared by every process, one cross-process
// semaphore.
//
// Behind the record's len bytes the segment holds a small trailer of this
// library: a mark that some process has loaded the image. A process that
// starts while the image is live (another process loaded it and may hold
// unsaved changes) takes the image as it is instead of reading flash over
// it. A segment is removed only by the last process attached to it, so a
// later process never ends up with a second image under the same key.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <utility>

#include "bsp/flash.h"
#include "bsp/log.h"
#include "bsp/mml.h"
#include "bsp/os.h"
#include "bsp/params.h"
#include "bsp/sem.h"
#include "port/port.h"
#include "runtime/os/os_internal.h"
#include "runtime/securec/securec.h"

namespace bsp::params {

namespace {

constexpr u32 kLog = 0x1E00001u;
constexpr u32 kLog3 = 0x1E00003u;
constexpr u32 kMallocId = DC_FLASH_PARA_ERR_PARAM;
constexpr u32 kTrailerMagic = 0x50415241u;  // "PARA"

struct Trailer {
  u32 magic;
  u32 loaded;
};

struct Item {
  uint8_t *addr = nullptr;  // image + offset
  u32 size = 0;
  u32 offset = 0;
  uint8_t *def = nullptr;  // private copy of the default
};

}  // namespace

}  // namespace bsp::params

// The store object.
struct dc_flash_para {
  dc_flash_para_info info;
  uint8_t *main;  // the working image (attached shared memory, len bytes)
  int main_shmid;
  uint8_t *bak;  // the backup area as read at load time
  u32 last;
  void *mutex;
  bsp::params::Item items[DC_FLASH_PARA_MAX_ITEMS];
  // Process-private state.
  bool loaded;
  std::atomic<bool> held;  // an item is out: get_item took the semaphore
};

namespace bsp::params {

namespace {

// The trailer sits behind the record, aligned to 8 bytes.
size_t trailer_off(u32 len) { return (static_cast<size_t>(len) + 7) & ~static_cast<size_t>(7); }
bsp::params::Trailer *trailer(dc_flash_para *p) {
  return reinterpret_cast<Trailer *>(p->main + trailer_off(p->info.len));
}

u32 ld32(const uint8_t *b) {
  return static_cast<u32>(b[0]) | static_cast<u32>(b[1]) << 8 | static_cast<u32>(b[2]) << 16 |
         static_cast<u32>(b[3]) << 24;
}
void st32(uint8_t *b, u32 v) {
  b[0] = static_cast<uint8_t>(v);
  b[1] = static_cast<uint8_t>(v >> 8);
  b[2] = static_cast<uint8_t>(v >> 16);
  b[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

u32 checksum(const uint8_t *b, size_t n) {
  u32 sum = 0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) sum += ld32(b + i);
  if (i < n) {
    uint8_t last[4] = {};
    memcpy(last, b + i, n - i);
    sum += ld32(last);
  }
  return sum;
}

namespace {

u32 default_magic(const dc_flash_para *p) { return ld32(p->items[0].def + 12); }

// The validity check of a record copy; bak selects the backup's message.
u32 check_copy(const dc_flash_para *p, const uint8_t *rec, bool bak) {
  u32 want = default_magic(p);
  u32 magic = ld32(rec + 12);
  if (magic != want) {
    dc_log_msg(kLog, "magic:default(0x%X)!=head(0x%X)\n", want, magic);
    return DC_FLASH_PARA_ERR_PARAM;
  }
  u32 head = ld32(rec);
  u32 sum = checksum(rec + DC_FLASH_PARA_HEAD_LEN, p->info.len - DC_FLASH_PARA_HEAD_LEN);
  if (head != sum) {
    if (bak) {
      dc_log_msg(kLog, "chksum:head(0x%X)!=bak(0x%X)\n", head, sum);
    } else {
      dc_log_msg(kLog, "chksum:head(0x%X)!=data(0x%X)\n", head, sum);
    }
    return DC_FLASH_PARA_ERR_LOAD;
  }
  return 0;
}

// Every store of every process takes the one lock of share id 0x1E10000,
// and in one process a holder of it excludes every other taker, itself
// included. A thread that already holds it (an item of any store is out)
// and asks again would wait for itself for ever: it is refused. Only one
// thread of the process can hold the lock, so one word names the holder.
std::atomic<u32> g_holder{0};

bool lock(dc_flash_para *p) {
  const u32 self = dc_gettid();
  if (g_holder.load() == self) {
    dc_log_msg(kLog, "thread %u already holds a parameter item: put it first\n", self);
    return false;
  }
  if (dc_sem_down(p->mutex) != 0) return false;
  g_holder.store(self);
  return true;
}

void unlock(dc_flash_para *p) {
  g_holder.store(0);
  dc_sem_up(p->mutex);
}

// Which copy a load would choose from two records as they stand on flash.
enum class Choice { Main, Bak, Same, None };

Choice choose(const dc_flash_para *p, const uint8_t *m, bool main_ok, const uint8_t *b, bool bak_ok) {
  if (main_ok && bak_ok) {
    if (memcmp(m, b, p->info.len) == 0) return Choice::Same;
    return ld32(m + 4) >= ld32(b + 4) ? Choice::Main : Choice::Bak;
  }
  if (main_ok) return Choice::Main;
  return bak_ok ? Choice::Bak : Choice::None;
}

// The validity check without its log lines.
bool valid_quiet(const dc_flash_para *p, const uint8_t *rec) {
  u32 len = p->info.len;
  return ld32(rec + 12) == default_magic(p) &&
         ld32(rec) == checksum(rec + DC_FLASH_PARA_HEAD_LEN, len - DC_FLASH_PARA_HEAD_LEN);
}

// Reads both areas and tells whether the backup must be written first: the
// copy a load would choose is rewritten last, so a power cut inside the save
// always leaves that copy (or the new record) for the next start-up. A read
// that fails leaves the usual order.
bool bak_first_on_flash(dc_flash_para *p) {
  const dc_flash_para_info &in = p->info;
  uint8_t *m = static_cast<uint8_t *>(dc_malloc(in.len, kMallocId));
  uint8_t *b = static_cast<uint8_t *>(dc_malloc(in.len, kMallocId));
  bool first = false;
  if (m != nullptr && b != nullptr && in.flash_read(in.main_flash_index, in.main_flash_addr, in.len, m) == 0 &&
      in.flash_read(in.bak_flash_index, in.bak_flash_addr, in.len, b) == 0) {
    first = choose(p, m, valid_quiet(p, m), b, valid_quiet(p, b)) == Choice::Main;
  }
  dc_free(m);
  dc_free(b);
  return first;
}

// Writes the image to both areas: main first, or the backup first when a
// load would choose main over a differing backup (see bak_first_on_flash).
u32 save(dc_flash_para *p, bool bak_first) {
  const dc_flash_para_info &in = p->info;
  st32(p->main + 4, ld32(p->main + 4) + 1);
  st32(p->main, checksum(p->main + DC_FLASH_PARA_HEAD_LEN, in.len - DC_FLASH_PARA_HEAD_LEN));
  struct Area {
    u32 index, addr;
  } areas[2] = {{in.main_flash_index, in.main_flash_addr}, {in.bak_flash_index, in.bak_flash_addr}};
  if (bak_first) std::swap(areas[0], areas[1]);
  for (const Area &a : areas) {
    u32 r = in.flash_erase(a.index, a.addr, in.len);
    if (r != 0) {
      dc_log_msg(kLog, "flash_erase(0x%X, 0x%X, 0x%X)error\n", a.index, a.addr, in.len);
      return r;
    }
    r = in.flash_write(a.index, a.addr, in.len, p->main);
    if (r != 0) {
      dc_log_msg(kLog, "flash_write(0x%X, 0x%X, 0x%X)error\n", a.index, a.addr, in.len);
      return r;
    }
  }
  // The backup area now holds the image: the self test checks what is there.
  if (p->bak != nullptr) memcpy(p->bak, p->main, in.len);
  return 0;
}

// Copies every item's default into the image. keep_sequence keeps the
// image's save counter, so a later save never looks older than the copies
// already on flash.
void restore_defaults(dc_flash_para *p, bool keep_sequence) {
  u32 seq = ld32(p->main + 4);
  struct Keep {
    dc_flash_para *p;
    bool on;
    u32 seq;
    ~Keep() {
      if (on) st32(p->main + 4, seq);
    }
  } keep{p, keep_sequence, seq};
  for (u32 id = 0; id <= p->last; id++) {
    Item &it = p->items[id];
    if (it.addr == nullptr) continue;
    if (memcpy_s(it.addr, it.size, it.def, it.size) != 0) {
      dc_log_msg(kLog, "memcpy_s failed\n");
      return;
    }
  }
}

void free_items(dc_flash_para *p) {
  for (Item &it : p->items) {
    dc_free(it.def);
    it = Item{};
  }
}

// Removes the segment when no other process is attached any more. Runs
// after this process has detached.
void remove_if_unused(int id) {
  struct shmid_ds ds;
  if (port::active().shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_nattch == 0) {
    (void)port::active().shmctl(id, IPC_RMID, nullptr);
  }
}

// The key of the segment, as ftok(3) makes it from the key file's identity.
bool make_key(const char *path, key_t *key) {
  struct stat st;
  if (port::stat(path, &st) != 0) return false;
  *key = static_cast<key_t>((st.st_ino & 0xFFFF) | ((st.st_dev & 0xFF) << 16));
  return true;
}

u32 alloc_shm(dc_flash_para *p) {
  char name[64];
  if (snprintf_s(name, sizeof name, sizeof name - 1, "/tmp/ftok_%x_%x", p->info.main_flash_index,
                 p->info.main_flash_addr) <= 0) {
    return DC_FLASH_PARA_ERR_KEYFILE;
  }
  port::Fd fd(port::open(name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660));
  if (!fd.ok()) {
    dc_log_msg(kLog, "open %s failed(%d)\n", name, errno);
    return DC_FLASH_PARA_ERR_KEYFILE;
  }
  fd.reset();
  key_t key;
  if (!make_key(name, &key)) {
    dc_log_msg(kLog, "ftok %s failed(%d)\n", name, errno);
    return DC_FLASH_PARA_ERR_LOAD;
  }
  size_t size = trailer_off(p->info.len) + sizeof(Trailer);
  int id = port::active().shmget(key, size, IPC_CREAT | 0660);
  if (id < 0) {
    dc_log_msg(kLog, "shmget(0x%X,0x%X)error\n", static_cast<u32>(key), p->info.len);
    return DC_FLASH_PARA_ERR_SHMGET;
  }
  void *a = port::active().shmat(id, nullptr, 0);
  if (a == reinterpret_cast<void *>(-1)) {
    dc_log_msg(kLog, "shmat(0x%X)error\n", static_cast<u32>(id));
    remove_if_unused(id);
    return DC_FLASH_PARA_ERR_SHMAT;
  }
  p->main = static_cast<uint8_t *>(a);
  p->main_shmid = id;
  return 0;
}

void detach(dc_flash_para *p) {
  if (p->main == nullptr) return;
  (void)port::active().shmdt(p->main);
  p->main = nullptr;
  remove_if_unused(p->main_shmid);
}

// Main and backup must not share an erase block of one device: erasing one
// area rewrites the rest of its blocks, and a power cut there would take
// the other copy with it.
bool areas_apart(const dc_flash_para_info &in) {
  if (in.main_flash_index != in.bak_flash_index) return true;
  u64 m0 = in.main_flash_addr, b0 = in.bak_flash_addr, n = in.len;
  u32 bs = 0;
  if (dc_flash_get_block_size(in.main_flash_index, &bs) == 0 && bs > 0) {
    u64 m_first = m0 / bs, m_last = (m0 + n - 1) / bs, b_first = b0 / bs, b_last = (b0 + n - 1) / bs;
    return m_last < b_first || b_last < m_first;
  }
  return m0 + n <= b0 || b0 + n <= m0;
}

}  // namespace

dc_flash_para *create(const dc_flash_para_info *info) {
  if (info == nullptr || info->flash_read == nullptr || info->flash_write == nullptr || info->flash_erase == nullptr ||
      info->main_flash_addr == 0 || info->bak_flash_addr == 0 || info->len < DC_FLASH_PARA_HEAD_LEN) {
    return nullptr;
  }
  if (!areas_apart(*info)) {
    dc_log_msg(kLog, "main(0x%X, 0x%X) and bak(0x%X, 0x%X) areas share an erase block\n", info->main_flash_index,
               info->main_flash_addr, info->bak_flash_index, info->bak_flash_addr);
    return nullptr;
  }
  auto *p = static_cast<dc_flash_para *>(dc_malloc_zero(sizeof(dc_flash_para), kMallocId));
  if (p == nullptr) return nullptr;
  new (p) dc_flash_para();
  p->info = *info;
  p->main_shmid = -1;
  auto release = [p] {
    p->~dc_flash_para();
    dc_free(p);
  };
  u32 r = alloc_shm(p);
  if (r != 0) {
    dc_log_msg(kLog3, "dc_flash_para_alloc_shm failed(0x%X)\n", r);
    release();
    return nullptr;
  }
  p->mutex = dc_sem_create(DC_SEM_SHARED, 1, DC_FLASH_PARA_SHARE_ID);
  if (p->mutex == nullptr) {
    dc_log_msg(kLog, "dc_sem_create error\n");
    dc_log_msg(kLog3, "dc_flash_para_alloc_flock failed(0x%X)\n", DC_FLASH_PARA_ERR_SEM);
    detach(p);
    release();
    return nullptr;
  }
  return p;
}

u32 init_item(dc_flash_para *p, const dc_flash_para_item *items, u32 item_num) {
  if (p == nullptr || items == nullptr || item_num < 1 || item_num > DC_FLASH_PARA_MAX_ITEMS) {
    dc_log_msg(kLog, "%s: param is NULL or invalid item_num(%d)\n", "dc_flash_para_init_item",
               static_cast<int>(item_num));
    return DC_FLASH_PARA_ERR_PARAM;
  }
  // A store loaded before gives its first set up (no leak on a reload).
  if (!lock(p)) return DC_FLASH_PARA_ERR_LOAD;
  p->loaded = false;
  free_items(p);
  dc_free(p->bak);
  p->bak = nullptr;
  unlock(p);

  const u32 len = p->info.len;
  u32 r = 0;
  for (u32 k = 0; k < item_num && r == 0; k++) {
    const dc_flash_para_item &d = items[k];
    if (d.id >= DC_FLASH_PARA_MAX_ITEMS) {
      dc_log_msg(kLog3, "(%d >= %d)error\n", static_cast<int>(d.id), static_cast<int>(DC_FLASH_PARA_MAX_ITEMS));
      r = DC_FLASH_PARA_ERR_LOAD;
      break;
    }
    // An item outside the record would reach past the shared image.
    if (d.def == nullptr || d.size == 0 || static_cast<u64>(d.offset) + d.size > len ||
        (d.id == 0 && (d.offset != 0 || d.size < DC_FLASH_PARA_HEAD_LEN))) {
      dc_log_msg(kLog, "item %u (offset 0x%X, size 0x%X) does not fit the record\n", d.id, d.offset, d.size);
      r = DC_FLASH_PARA_ERR_PARAM;
      break;
    }
    Item &it = p->items[d.id];
    dc_free(it.def);
    it.def = static_cast<uint8_t *>(dc_malloc(d.size, kMallocId));
    if (it.def == nullptr) {
      r = DC_FLASH_PARA_ERR_NOMEM;
      break;
    }
    if (memcpy_s(it.def, d.size, d.def, d.size) != 0) {
      r = DC_FLASH_PARA_ERR_PARAM;
      break;
    }
    it.addr = p->main + d.offset;
    it.size = d.size;
    it.offset = d.offset;
  }
  if (r == 0 && p->items[0].def == nullptr) {
    dc_log_msg(kLog, "item 0 (the head) is missing\n");
    r = DC_FLASH_PARA_ERR_PARAM;
  }
  if (r != 0) {
    free_items(p);
    return r;
  }
  p->last = item_num - 1;

  if (!lock(p)) return DC_FLASH_PARA_ERR_LOAD;
  const dc_flash_para_info &in = p->info;
  Trailer *t = trailer(p);
  bool live = t->magic == kTrailerMagic && t->loaded == 1;
  if (!live) {
    r = in.flash_read(in.main_flash_index, in.main_flash_addr, len, p->main);
    if (r != 0) {
      dc_log_msg(kLog, "flash_read(0x%X, 0x%X, 0x%X)failed(0x%X)\n", in.main_flash_index, in.main_flash_addr, len, r);
      dc_log_msg(kLog, "dc_flash_para_load_data error\n");
      unlock(p);
      return DC_FLASH_PARA_ERR_LOAD;
    }
  }
  p->bak = static_cast<uint8_t *>(dc_malloc_zero(len, kMallocId));
  if (p->bak == nullptr) {
    dc_log_msg(kLog, "dc_malloc_zero(0x%X,)failed\n", len);
    dc_log_msg(kLog, "dc_flash_para_load_data error\n");
    unlock(p);
    return DC_FLASH_PARA_ERR_LOAD;
  }
  r = in.flash_read(in.bak_flash_index, in.bak_flash_addr, len, p->bak);
  if (r != 0) {
    dc_log_msg(kLog, "flash_read(0x%X, 0x%X, 0x%X,)failed(0x%X)\n", in.bak_flash_index, in.bak_flash_addr, len, r);
    dc_free(p->bak);
    p->bak = nullptr;
    dc_log_msg(kLog, "dc_flash_para_load_data error\n");
    unlock(p);
    return DC_FLASH_PARA_ERR_LOAD;
  }
  if (live) {
    // Another process loaded the image and works on it: it stays as it is.
    dc_log_msg(kLog3, "shared image in use, not reloaded\n");
    p->loaded = true;
    unlock(p);
    return 0;
  }

  bool main_ok = check_copy(p, p->main, false) == 0;
  bool bak_ok = check_copy(p, p->bak, true) == 0;
  Choice c = choose(p, p->main, main_ok, p->bak, bak_ok);
  r = 0;
  bool take_bak = false, write = true, bak_first = false;
  switch (c) {
    case Choice::Same:
      dc_log_msg(kLog3, "main & bak valid, same\n");
      write = false;
      break;
    case Choice::Main:
      // Main is the copy to keep: the backup is written first.
      bak_first = true;
      dc_log_msg(kLog3, bak_ok ? "main & bak valid, main newer\n" : "main valid, bak invalid\n");
      break;
    case Choice::Bak:
      take_bak = true;
      dc_log_msg(kLog3, main_ok ? "main & bak valid, bak newer\n" : "main invalid, bak valid\n");
      break;
    case Choice::None:
      dc_log_msg(kLog3, "main & bak invalid\n");
      restore_defaults(p, false);
      break;
  }
  if (take_bak && memcpy_s(p->main, len, p->bak, len) != 0) dc_log_msg(kLog3, "memcpy_s error\n");
  if (write) {
    bsp::os::NodeStep held(true);  // one node of each partition for the save
    r = save(p, bak_first);
  }
  t->magic = kTrailerMagic;
  t->loaded = 1;
  p->loaded = true;
  unlock(p);
  return r;
}

void *get_item(dc_flash_para *p, u32 id) {
  if (p == nullptr || !p->loaded || id > p->last || p->items[id].addr == nullptr) return nullptr;
  if (!lock(p)) return nullptr;
  p->held.store(true);
  return p->items[id].addr;
}

u32 put_item(dc_flash_para *p, u32 save_it) {
  if (p == nullptr) return DC_FLASH_PARA_ERR_PARAM;
  // A put with no item out would give the semaphore back twice and let
  // two holders in.
  if (!p->held.load()) {
    dc_log_msg(kLog, "put_item without get_item\n");
    return DC_FLASH_PARA_ERR_PARAM;
  }
  u32 r = 0;
  if (save_it == 1) {
    // The flash calls of one save share one node of each partition, opened
    // here and closed before the save returns.
    bsp::os::NodeStep held(true);
    r = save(p, bak_first_on_flash(p));
  }
  p->held.store(false);
  unlock(p);
  return r;
}

u32 erase(dc_flash_para *p, u32 area) {
  if (p == nullptr || (area != DC_FLASH_PARA_AREA_MAIN && area != DC_FLASH_PARA_AREA_BAK)) {
    return DC_FLASH_PARA_ERR_PARAM;
  }
  if (!p->loaded) return DC_FLASH_PARA_ERR_PARAM;  // a store not loaded writes nothing
  const dc_flash_para_info &in = p->info;
  return area == DC_FLASH_PARA_AREA_MAIN ? in.flash_erase(in.main_flash_index, in.main_flash_addr, in.len)
                                         : in.flash_erase(in.bak_flash_index, in.bak_flash_addr, in.len);
}

u32 get_all(dc_flash_para *p, void *buf, u32 *len) {
  if (p == nullptr || buf == nullptr || len == nullptr || !p->loaded) return DC_FLASH_PARA_ERR_PARAM;
  if (memcpy_s(buf, p->info.len, p->main, p->info.len) != 0) return DC_FLASH_PARA_ERR_PARAM;
  *len = p->info.len;
  return 0;
}

u32 set_all(dc_flash_para *p, const void *buf) {
  if (p == nullptr || buf == nullptr || !p->loaded) return DC_FLASH_PARA_ERR_PARAM;
  // The save counter stays the image's own (see restore_defaults).
  u32 seq = ld32(p->main + 4);
  if (memcpy_s(p->main, p->info.len, buf, p->info.len) != 0) return DC_FLASH_PARA_ERR_PARAM;
  st32(p->main + 4, seq);
  return 0;
}

void restore_default(dc_flash_para *p) {
  if (p == nullptr || !p->loaded) return;
  restore_defaults(p, true);
}

u32 is_valid(dc_flash_para *p, u32 area, u32 *valid) {
  if (p == nullptr || valid == nullptr) return DC_FLASH_PARA_ERR_PARAM;
  if (area != DC_FLASH_PARA_AREA_MAIN && area != DC_FLASH_PARA_AREA_BAK) {
    dc_log_msg(kLog, "area error(%d)\n", static_cast<int>(area));
    return DC_FLASH_PARA_ERR_PARAM;
  }
  *valid = 0;
  if (p->items[0].def == nullptr) return DC_FLASH_PARA_ERR_PARAM;  // no head known yet
  const dc_flash_para_info &in = p->info;
  uint8_t *tmp = static_cast<uint8_t *>(dc_malloc_zero(in.len, kMallocId));
  if (tmp == nullptr) {
    dc_log_msg(kLog, "dc_malloc_zero, failed\n");
    return 0;
  }
  u32 r = area == DC_FLASH_PARA_AREA_MAIN ? in.flash_read(in.main_flash_index, in.main_flash_addr, in.len, tmp)
                                          : in.flash_read(in.bak_flash_index, in.bak_flash_addr, in.len, tmp);
  if (r != 0) {
    dc_log_msg(kLog, "flash_read failed!\n");
  } else {
    *valid = check_copy(p, tmp, area == DC_FLASH_PARA_AREA_BAK) == 0 ? 1 : 0;
  }
  dc_free(tmp);
  return 0;
}

u32 self_test(dc_flash_para *p) {
  if (p == nullptr) {
    dc_log_msg(kLog, "param is NULL\n");
    return DC_FLASH_PARA_ERR_PARAM;
  }
  if (!p->loaded || p->bak == nullptr) return DC_FLASH_PARA_ERR_PARAM;
  return check_copy(p, p->main, false) | check_copy(p, p->bak, true);
}

u32 show_ex(dc_flash_para *p, const u8 *skip, u32 skip_len) {
  if (p == nullptr) return DC_FLASH_PARA_ERR_PARAM;
  const dc_flash_para_info &in = p->info;
  dc_mml_scmd_printf("info.flash_read: \n");
  dc_mml_scmd_printf("info.flash_write: \n");
  dc_mml_scmd_printf("info.flash_erase: \n");
  dc_mml_scmd_printf("info.main_flash_addr = 0x%X\n", in.main_flash_addr);
  dc_mml_scmd_printf("info.main_flash_index= 0x%X\n", in.main_flash_index);
  dc_mml_scmd_printf("info.bak_flash_addr  = 0x%X\n", in.bak_flash_addr);
  dc_mml_scmd_printf("info.bak_flash_index = 0x%X\n", in.bak_flash_index);
  dc_mml_scmd_printf("info.len             = 0x%X\n", in.len);
  dc_mml_scmd_printf("main: \n");
  dc_mml_scmd_printf("main_shmid           = 0x%X\n", static_cast<u32>(p->main_shmid));
  dc_mml_scmd_printf("bak: \n");
  dc_mml_scmd_printf("last                 = 0x%X\n", p->last);
  dc_mml_scmd_printf("mutex: \n");
  if (!p->loaded) return 0;
  for (u32 id = 0; id <= p->last; id++) {
    if (skip != nullptr && id < skip_len && skip[id] != 0) continue;
    const Item &it = p->items[id];
    if (it.addr == nullptr) continue;
    dc_mml_scmd_printf("item[%d] = (offset)0x%lX, (data), (size)0x%X, (default)\n", static_cast<int>(id),
                       static_cast<unsigned long>(it.offset), it.size);
    for (u32 k = 0; k < it.size; k++) {
      if (k > 0 && k % 8 == 0) dc_mml_scmd_printf("\n");
      dc_mml_scmd_printf("%02X[%02X] ", it.addr[k], it.def[k]);
    }
    dc_mml_scmd_printf("\n");
  }
  return 0;
}

void destroy(dc_flash_para *p) {
  if (p == nullptr) return;
  // The segment goes only with its last user; that check runs under the
  // store's lock so two processes leaving at once cannot both keep it.
  bool locked = p->mutex != nullptr && lock(p);
  detach(p);
  if (locked) unlock(p);
  if (p->mutex != nullptr && dc_sem_delete(p->mutex) != 0) dc_log_msg(kLog, "dc_sem_delete error\n");
  free_items(p);
  dc_free(p->bak);
  p->~dc_flash_para();
  dc_free(p);
}

}  // namespace bsp::params

using namespace bsp::params;

extern "C" {

BSP_API dc_flash_para *dc_new_flash_para(const dc_flash_para_info *info) { return create(info); }
BSP_API u32 dc_flash_para_init_item(dc_flash_para *p, const dc_flash_para_item *items, u32 item_num) {
  return init_item(p, items, item_num);
}
BSP_API void *dc_flash_para_get_item(dc_flash_para *p, u32 id) { return get_item(p, id); }
BSP_API u32 dc_flash_para_put_item(dc_flash_para *p, u32 save) { return put_item(p, save); }
BSP_API u32 dc_flash_para_erase(dc_flash_para *p, u32 area) { return erase(p, area); }
BSP_API u32 dc_flash_para_get_all(dc_flash_para *p, void *buf, u32 *len) { return get_all(p, buf, len); }
BSP_API u32 dc_flash_para_set_all(dc_flash_para *p, const void *buf) { return set_all(p, buf); }
BSP_API void dc_flash_para_restore_default(dc_flash_para *p) { restore_default(p); }
BSP_API u32 dc_flash_para_is_valid(dc_flash_para *p, u32 area, u32 *valid) { return is_valid(p, area, valid); }
BSP_API u32 dc_flash_para_self_test(dc_flash_para *p) { return self_test(p); }
BSP_API u32 dc_flash_para_show(dc_flash_para *p) {
  if (p == nullptr) {
    dc_log_msg(0x1E00001u, "param is NULL\n");
    return DC_FLASH_PARA_ERR_PARAM;
  }
  return show_ex(p, nullptr, 0);
}
BSP_API u32 dc_flash_para_show_ex(dc_flash_para *p, const u8 *skip, u32 skip_len) { return show_ex(p, skip, skip_len); }
BSP_API void dc_delete_flash_para(dc_flash_para *p) { destroy(p); }

}  // extern "C"
