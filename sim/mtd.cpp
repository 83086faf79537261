/*
 * Simulates flash chips whose partitions appear as /dev/mtdN nodes. A chip is one shared mapping
 * with a header, a bad-block table, data and OOB bytes, so processes that map the same image see
 * the same state. A node checks a request against its partition, adds the partition's offset and
 * lets Impl work on the mapping: programming clears bits, erasing sets them. Operations that
 * change flash through a node first ask begin_mutation(), and must call cut() when it answers that
 * power fails at this one. Injected faults and bit flips belong to the process that made them.
 */
#include "sim/mtd.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace sim {

namespace {

constexpr char kMagic[8] = {'B', 'S', 'P', 'M', 'T', 'D', '1', 0};
constexpr uint32_t kMaxParts = 16;
// As a fault's offset this matches an operation at any place; take() then reports the operation's
// own start as the failing position.
constexpr uint64_t kAny = UINT64_MAX;
constexpr uint32_t kMaxOobRequest = 4096;  // the kernel's limit on MEMREADOOB/MEMWRITEOOB

// Image header, at offset 0 of the image. Counters touched by several
// processes are updated with atomic builtins.
struct PartRec {
  char name[40];
  uint64_t offset;
  uint64_t size;
  uint32_t read_only;
  uint32_t corrected, failed, badblocks, bbtblocks;
  uint32_t pad;
};

// Holds fixed-width values and offsets but no pointers, because the image outlives the process and
// may be mapped at another address elsewhere.
struct Header {
  char magic[8];
  uint32_t header_size;
  uint32_t nparts;
  uint8_t type;
  uint8_t pad0[3];
  uint32_t flags, erase_size, write_size, oob_size, sector_erase;
  uint64_t size;
  uint64_t bbt_off, data_off, oob_off, total;
  // Power state.
  uint64_t ops;        // mutating operations seen
  uint64_t cut_at;     // ops value at which the cut happens (0: none armed)
  uint32_t torn;       // the cut operation is torn
  uint32_t torn_bytes; // bytes of a torn operation that take effect (0: half)
  uint32_t action;     // CutAction
  int32_t exit_code;
  uint32_t off;        // power is off
  uint32_t pad1;
  uint64_t erases, programs;
  PartRec parts[kMaxParts];
};
// The bad-block table starts at byte 4096, so a larger header would overlap it.
static_assert(sizeof(Header) <= 4096, "header fits its page");

// round_up(5000, 4096) is 9095 / 4096 * 4096 = 8192; a value already on a multiple stays as it is.
uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

template <class T>
T atomic_add(T *p, T v) {
  // Returns the value after the addition, which begin_mutation() uses as the number of the current
  // operation.
  return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST);
}
template <class T>
T atomic_load(const T *p) {
  return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}
template <class T>
void atomic_store(T *p, T v) {
  __atomic_store_n(p, v, __ATOMIC_SEQ_CST);
}

}  // namespace

// State of one process's view of a chip. The mutex orders threads of this process and guards
// faults and flips; it does nothing between processes, which is why the counters and power fields
// in the mapped header use atomics.
struct MtdChip::Impl {
  int fd = -1;
  bool memfd = false;
  pid_t creator = 0;
  std::string path;
  uint8_t *map = nullptr;
  uint64_t map_len = 0;
  Header *h = nullptr;
  std::mutex mu;

  struct Fault {
    MtdOp op;
    uint64_t off;
    int count;
    int err;
  };
  std::vector<Fault> faults;
  // Bit errors tied to a page of the whole chip, not of a partition. A positive reads is the
  // number of reads still affected; a negative one lasts until the block is erased. With on_oob
  // set, OOB-only reads meet the error as well as data reads.
  struct Flip {
    uint64_t page;
    uint32_t bits;
    bool uncorrectable;
    int reads;
    bool on_oob;
  };
  std::vector<Flip> flips;

  uint8_t *data() { return map + h->data_off; }
  uint8_t *bbt() { return map + h->bbt_off; }
  uint8_t *oob(uint64_t page) { return map + h->oob_off + page * h->oob_size; }
  bool nand() const { return h->type == MTD_NANDFLASH || h->type == MTD_MLCNANDFLASH; }

  // Takes a matching fault (off inside [start, start + len)); returns its
  // errno, or 0.
  int take(MtdOp op, uint64_t start, uint64_t len, uint64_t *where = nullptr) {
    // The oldest matching fault wins. A fault at 0x2100 matches a write of 0x800 bytes at 0x2000,
    // and where then becomes 0x2100.
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->op != op) continue;
      if (it->off != kAny && (it->off < start || it->off >= start + len)) continue;
      int err = it->err;
      if (where) *where = it->off == kAny ? start : it->off;
      // Erasing invalidates the iterator, so the errno and the position are copied out beforehand.
      if (--it->count <= 0) faults.erase(it);
      return err;
    }
    return 0;
  }

  // Full carries on as normal, Last completes and then loses power, Torn takes effect in part and
  // then loses power, Off does nothing. The caller that receives Last or Torn has to call cut()
  // itself, also when an injected fault ends the operation early.
  enum class Step { Full, Last, Torn, Off };
  Step begin_mutation() {
    if (atomic_load(&h->off)) return Step::Off;
    // The operation is counted before it is compared: with 5 operations seen and a cut armed for
    // the next one, cut_at is 6 and this call gets n = 6. An operation refused because power is
    // off isn't counted.
    uint64_t n = atomic_add(&h->ops, uint64_t{1});
    uint64_t cut = atomic_load(&h->cut_at);
    if (cut != 0 && n >= cut) return h->torn ? Step::Torn : Step::Last;
    return Step::Full;
  }
  uint64_t torn_len(uint64_t len) const {
    // For a 2048-byte operation, a setting of 0 gives 1024 bytes and a setting of 5000 is limited
    // to 2048.
    uint64_t t = h->torn_bytes ? h->torn_bytes : len / 2;
    return std::min(t, len);
  }
  // The power fails now.
  void cut() {
    atomic_store(&h->cut_at, uint64_t{0});
    atomic_store(&h->off, 1u);
    if (h->action == static_cast<uint32_t>(CutAction::Exit)) {
      // _exit() runs no destructors, so the mapping is written back to its file here. The image
      // keeps its power-off mark until attach() or power_on() clears it.
      msync(map, map_len, MS_SYNC);
      _exit(h->exit_code);
    }
  }

  // Programming can only turn 1 bits into 0, so new data is ANDed in: 0xF0 programmed with 0x3C
  // leaves 0x30. The loop takes eight bytes at a time through memcpy, as neither pointer need be
  // aligned, and the second loop handles the rest.
  void program(uint64_t off, const uint8_t *src, uint64_t len) {
    uint8_t *d = data() + off;
    uint64_t i = 0;
    for (; i + 8 <= len; i += 8) {
      uint64_t a, b;
      memcpy(&a, d + i, 8);
      memcpy(&b, src + i, 8);
      a &= b;
      memcpy(d + i, &a, 8);
    }
    for (; i < len; i++) d[i] &= src[i];
    atomic_add(&h->programs, uint64_t{1});
  }
  void erase_range(uint64_t off, uint64_t len) {
    memset(data() + off, 0xFF, len);
    if (h->oob_size != 0) {
      // p1 is exclusive. Erasing 0x20000 bytes at 0x20000 with 2048-byte pages covers pages 64 to
      // 127: their OOB returns to 0xFF and their bit flips are forgotten.
      uint64_t p0 = off / h->write_size, p1 = (off + len) / h->write_size;
      if (p1 > p0) memset(oob(p0), 0xFF, (p1 - p0) * h->oob_size);
      flips.erase(std::remove_if(flips.begin(), flips.end(),
                                 [&](const Flip &f) { return f.page >= p0 && f.page < p1; }),
                  flips.end());
    }
    atomic_add(&h->erases, uint64_t{1});
  }

  // Copies data out and applies the bit flips of the pages touched.
  struct ReadEcc {
    uint32_t corrected = 0, failed = 0, max_bitflips = 0;
  };
  // ECC accounting of an OOB-only read of pages [p0, p1].
  ReadEcc read_oob_ecc(uint64_t p0, uint64_t p1) {
    ReadEcc e;
    for (auto it = flips.begin(); it != flips.end();) {
      if (!it->on_oob || it->page < p0 || it->page > p1) {
        ++it;
        continue;
      }
      if (it->uncorrectable) {
        e.failed++;
      } else {
        e.corrected += it->bits;
        e.max_bitflips = std::max(e.max_bitflips, it->bits);
      }
      // A negative count fails the first test, so such an entry is never used up by reading.
      if (it->reads > 0 && --it->reads == 0)
        it = flips.erase(it);
      else
        ++it;
    }
    return e;
  }

  // Errors are applied to the caller's copy and the stored bytes stay intact, so a later read can
  // succeed. Correctable flips are only counted, as ECC would have repaired them. len must not be
  // 0, because the last page is worked out from off + len - 1.
  ReadEcc read_data(uint64_t off, uint8_t *dst, uint64_t len) {
    memcpy(dst, data() + off, len);
    ReadEcc e;
    if (!nand() || flips.empty()) return e;
    uint64_t p0 = off / h->write_size, p1 = (off + len - 1) / h->write_size;
    for (auto it = flips.begin(); it != flips.end();) {
      if (it->page < p0 || it->page > p1) {
        ++it;
        continue;
      }
      if (it->uncorrectable) {
        e.failed++;
        uint64_t ps = it->page * h->write_size;
        // Flipped bits are counted from the start of the page: with bits = 10, byte 0 is inverted
        // and byte 1 loses its two lowest bits. A read of another part of the page gets unchanged
        // bytes but still counts as failed.
        for (uint32_t b = 0; b < it->bits && b < h->write_size * 8u; b++) {
          uint64_t at = ps + b / 8;
          if (at >= off && at < off + len) dst[at - off] ^= static_cast<uint8_t>(1u << (b % 8));
        }
      } else {
        e.corrected += it->bits;
        e.max_bitflips = std::max(e.max_bitflips, it->bits);
      }
      if (it->reads > 0 && --it->reads == 0)
        it = flips.erase(it);
      else
        ++it;
    }
    return e;
  }
};

// ---------------------------------------------------------------------------
// MtdChip
// ---------------------------------------------------------------------------
std::shared_ptr<MtdChip> MtdChip::create(const MtdGeometry &g0, const std::vector<MtdPart> &parts,
                                         const std::string &image_path) {
  MtdGeometry g = g0;
  // Later code divides by these sizes and assumes whole blocks in the chip and whole pages in a
  // block.
  if (g.erase_size == 0 || g.write_size == 0 || g.size == 0 || g.size % g.erase_size != 0 ||
      g.erase_size % g.write_size != 0) {
    fprintf(stderr, "sim::MtdChip: bad geometry\n");
    return nullptr;
  }
  bool nand = g.type == MTD_NANDFLASH || g.type == MTD_MLCNANDFLASH;
  if (g.flags == 0) g.flags = nand ? MTD_CAP_NANDFLASH : MTD_CAP_NORFLASH;
  // An OOB size of 0 is what the rest of the code tests to skip OOB work, so a chip that isn't
  // NAND has it forced here.
  if (!nand) g.oob_size = 0;
  std::shared_ptr<MtdChip> c(new MtdChip());
  // The chip object exists before anything is opened, so each early return below releases the
  // descriptor through the destructor.
  c->impl_ = std::make_unique<Impl>();
  Impl &m = *c->impl_;
  if (image_path.empty()) {
    m.fd = memfd_create("bsp-sim-mtd", MFD_CLOEXEC);
    m.memfd = true;
  } else {
    m.fd = ::open(image_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    m.path = image_path;
  }
  if (m.fd < 0) return nullptr;
  m.creator = getpid();
  uint64_t blocks = g.size / g.erase_size;
  uint64_t bbt_off = 4096;
  // The table has one byte per block and data starts on the next 4096 boundary: 1024 blocks end at
  // 5120, so data begins at 8192. OOB bytes for all pages follow the data.
  uint64_t data_off = round_up(bbt_off + blocks, 4096);
  uint64_t oob_off = data_off + g.size;
  uint64_t total = round_up(oob_off + (g.size / g.write_size) * g.oob_size, 4096);
  if (ftruncate(m.fd, static_cast<off_t>(total)) != 0) return nullptr;
  void *p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, m.fd, 0);
  if (p == MAP_FAILED) return nullptr;
  m.map = static_cast<uint8_t *>(p);
  m.map_len = total;
  m.h = reinterpret_cast<Header *>(m.map);
  Header &h = *m.h;
  memset(&h, 0, sizeof h);
  memcpy(h.magic, kMagic, sizeof kMagic);
  h.header_size = 4096;
  h.type = g.type;
  h.flags = g.flags;
  h.erase_size = g.erase_size;
  h.write_size = g.write_size;
  h.oob_size = g.oob_size;
  h.sector_erase = g.sector_erase;
  h.size = g.size;
  h.bbt_off = bbt_off;
  h.data_off = data_off;
  h.oob_off = oob_off;
  h.total = total;
  std::vector<MtdPart> ps = parts;
  if (ps.empty()) ps.push_back(MtdPart{"flash", 0, g.size, false});
  if (ps.size() > kMaxParts) ps.resize(kMaxParts);
  h.nparts = static_cast<uint32_t>(ps.size());
  for (size_t i = 0; i < ps.size(); i++) {
    // A size of 0 means the rest of the chip; an offset at or past the end gives an empty
    // partition.
    if (ps[i].size == 0) ps[i].size = g.size > ps[i].offset ? g.size - ps[i].offset : 0;
    PartRec &r = h.parts[i];
    snprintf(r.name, sizeof r.name, "%s", ps[i].name.c_str());
    r.offset = ps[i].offset;
    r.size = ps[i].size;
    r.read_only = ps[i].read_only ? 1 : 0;
  }
  // Erased flash reads as 0xFF in data and OOB. The bad-block table before it keeps the zeros
  // ftruncate() supplied, so a new chip has no bad blocks.
  memset(m.map + data_off, 0xFF, total - data_off);
  c->geo_ = g;
  c->parts_ = ps;
  return c;
}

std::shared_ptr<MtdChip> MtdChip::attach(const std::string &image_path) {
  int fd = ::open(image_path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  // A file shorter than the header page is refused before it is mapped, as touching mapped pages
  // beyond the end of a file raises SIGBUS.
  if (fstat(fd, &st) != 0 || st.st_size < 4096) {
    ::close(fd);
    return nullptr;
  }
  uint64_t total = static_cast<uint64_t>(st.st_size);
  void *p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    ::close(fd);
    return nullptr;
  }
  Header *h = static_cast<Header *>(p);
  // The recorded total must equal the file size, which rejects an image that was cut short; the
  // partition count is checked because it bounds the loops over h->parts.
  if (memcmp(h->magic, kMagic, sizeof kMagic) != 0 || h->total != total || h->nparts > kMaxParts) {
    munmap(p, total);
    ::close(fd);
    return nullptr;
  }
  std::shared_ptr<MtdChip> c(new MtdChip());
  c->impl_ = std::make_unique<Impl>();
  Impl &m = *c->impl_;
  m.fd = fd;
  m.path = image_path;
  m.map = static_cast<uint8_t *>(p);
  m.map_len = total;
  m.h = h;
  m.creator = getpid();
  MtdGeometry &g = c->geo_;
  g.type = h->type;
  g.size = h->size;
  g.erase_size = h->erase_size;
  g.write_size = h->write_size;
  g.oob_size = h->oob_size;
  g.flags = h->flags;
  g.sector_erase = h->sector_erase;
  for (uint32_t i = 0; i < h->nparts; i++) {
    PartRec &r = h->parts[i];
    c->parts_.push_back(MtdPart{std::string(r.name, strnlen(r.name, sizeof r.name)), r.offset, r.size,
                                r.read_only != 0});
  }
  // The reboot: power is back, the kernel's counters start again.
  c->power_on();
  for (uint32_t i = 0; i < h->nparts; i++) {
    PartRec &r = h->parts[i];
    // The ECC counts restart at 0, but the bad-block count is rebuilt from the table, which is
    // kept in the image. It covers the erase blocks from the partition's first to its last.
    r.corrected = r.failed = r.bbtblocks = 0;
    uint32_t bad = 0;
    for (uint64_t b = r.offset / g.erase_size; b < (r.offset + r.size) / g.erase_size; b++)
      if (m.bbt()[b]) bad++;
    r.badblocks = bad;
  }
  return c;
}

MtdChip::~MtdChip() {
  if (!impl_) return;
  if (impl_->map) munmap(impl_->map, impl_->map_len);
  if (impl_->fd >= 0) ::close(impl_->fd);
}

std::string MtdChip::image_path() const {
  if (!impl_->memfd) return impl_->path;
  // An in-memory image has no file name, so another process reaches it through the creator's
  // descriptor. The path works only while the creator runs and keeps the chip open.
  return "/proc/" + std::to_string(impl_->creator) + "/fd/" + std::to_string(impl_->fd);
}

uint8_t *MtdChip::data() { return impl_->data(); }
uint8_t *MtdChip::oob(uint64_t page) { return impl_->oob(page); }

void MtdChip::fill(uint64_t off, const void *buf, size_t len) {
  std::lock_guard<std::mutex> g(impl_->mu);
  // Comparing len with the space left avoids a sum that could wrap. The bytes are then stored as
  // given: no AND with the old content, no operation counted and no fault or power check.
  if (off > geo_.size || len > geo_.size - off) return;
  memcpy(impl_->data() + off, buf, len);
}

bool MtdChip::blank(uint64_t off, size_t len) const {
  const uint8_t *d = impl_->data() + off;
  for (size_t i = 0; i < len; i++)
    if (d[i] != 0xFF) return false;
  return true;
}

void MtdChip::factory_bad(uint32_t block) {
  std::lock_guard<std::mutex> g(impl_->mu);
  if (block >= blocks() || impl_->bbt()[block]) return;
  // 1 marks a factory-bad block and 2 one marked by MEMSETBADBLOCK; readers of the table only test
  // for non-zero.
  impl_->bbt()[block] = 1;
  if (impl_->h->oob_size >= 2) {
    // The marker goes into the OOB of the block's first page: block 3 with 0x20000-byte blocks and
    // 2048-byte pages uses page 192.
    uint8_t *o = impl_->oob(static_cast<uint64_t>(block) * geo_.erase_size / geo_.write_size);
    o[0] = o[1] = 0;
  }
  for (uint32_t i = 0; i < impl_->h->nparts; i++) {
    PartRec &r = impl_->h->parts[i];
    uint64_t at = static_cast<uint64_t>(block) * geo_.erase_size;
    if (at >= r.offset && at < r.offset + r.size) atomic_add(&r.badblocks, 1u);
  }
}

bool MtdChip::is_bad(uint32_t block) const { return block < blocks() && impl_->bbt()[block] != 0; }

void MtdChip::fail(MtdOp op, uint64_t off, int count, int err) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->faults.push_back({op, off, count < 1 ? 1 : count, err});
}

void MtdChip::bitflips(uint64_t off, uint32_t bits, bool uncorrectable, int reads, bool on_oob_reads) {
  std::lock_guard<std::mutex> g(impl_->mu);
  // The offset is turned into a page number, so the errors belong to the whole page. A reads value
  // of 0 is taken as 1, while a negative value is kept and means no limit.
  impl_->flips.push_back({off / geo_.write_size, bits, uncorrectable, reads == 0 ? 1 : reads, on_oob_reads});
}

void MtdChip::power_cut_after(uint64_t nth, bool torn, uint32_t torn_bytes, CutAction action, int exit_code) {
  std::lock_guard<std::mutex> g(impl_->mu);
  Header &h = *impl_->h;
  h.torn = torn ? 1 : 0;
  h.torn_bytes = torn_bytes;
  h.action = static_cast<uint32_t>(action);
  h.exit_code = exit_code;
  // Stored as an absolute operation number: with 7 operations seen and nth = 3 the cut falls on
  // operation 10. It is written last, once the fields that describe the cut are in place; nth = 0
  // disarms it.
  atomic_store(&h.cut_at, nth == 0 ? 0 : atomic_load(&h.ops) + nth);
}

bool MtdChip::powered() const { return atomic_load(&impl_->h->off) == 0; }

void MtdChip::power_on() {
  atomic_store(&impl_->h->off, 0u);
  // A cut that was armed but not reached is dropped too.
  atomic_store(&impl_->h->cut_at, uint64_t{0});
}

uint64_t MtdChip::mutating_ops() const { return atomic_load(&impl_->h->ops); }
uint64_t MtdChip::erases() const { return atomic_load(&impl_->h->erases); }
uint64_t MtdChip::programs() const { return atomic_load(&impl_->h->programs); }

MtdEccStats MtdChip::ecc(size_t part) const {
  MtdEccStats s;
  if (part >= impl_->h->nparts) return s;
  const PartRec &r = impl_->h->parts[part];
  s.corrected = atomic_load(&r.corrected);
  s.failed = atomic_load(&r.failed);
  s.badblocks = atomic_load(&r.badblocks);
  s.bbtblocks = atomic_load(&r.bbtblocks);
  return s;
}

// ---------------------------------------------------------------------------
// MtdNode
// ---------------------------------------------------------------------------
MtdNode::MtdNode(std::shared_ptr<MtdChip> chip, size_t part, bool ro_node, std::string host_file)
    : chip_(std::move(chip)), part_(part), ro_node_(ro_node), host_file_(std::move(host_file)) {}

int MtdNode::make_fd(int flags) {
  int acc = flags & O_ACCMODE;
  if (acc != O_RDONLY && (ro_node_ || part().read_only)) {
    errno = EACCES;
    return -1;
  }
  if (!host_file_.empty()) {
    // When the host file can be opened its descriptor is used; otherwise the code falls through to
    // an in-memory file.
    int fd = ::open(host_file_.c_str(), acc | O_CLOEXEC);
    if (fd >= 0) return fd;
  }
  if (memfd_ < 0) {
    // The descriptor only carries the open mode and the file position; the
    // data is answered by the node.
    memfd_ = memfd_create("bsp-sim-mtdchar", MFD_CLOEXEC);
    if (memfd_ < 0) return -1;
    // Sized like the partition, so the descriptor itself shows the expected length.
    if (ftruncate(memfd_, static_cast<off_t>(part().size)) != 0) return -1;
  }
  char p[64];
  snprintf(p, sizeof p, "/proc/self/fd/%d", memfd_);
  // Opening through /proc gives each caller its own file position and access mode. A dup() shares
  // both with memfd_, so it is only the fallback.
  int fd = ::open(p, acc | O_CLOEXEC);
  return fd >= 0 ? fd : ::dup(memfd_);
}

namespace {
bool writable_fd(int fd) {
  // The access mode is read from the descriptor itself, so the node keeps no list of which
  // descriptor was opened how.
  int fl = fcntl(fd, F_GETFL);
  return fl >= 0 && (fl & O_ACCMODE) != O_RDONLY;
}
bool readable_fd(int fd) {
  int fl = fcntl(fd, F_GETFL);
  return fl >= 0 && (fl & O_ACCMODE) != O_WRONLY;
}
}  // namespace

ssize_t MtdNode::do_read(uint64_t pos, void *buf, size_t len) {
  MtdChip::Impl &m = chip_->impl();
  std::lock_guard<std::mutex> g(m.mu);
  if (atomic_load(&m.h->off)) {
    errno = EIO;
    return -1;
  }
  const MtdPart &p = part();
  if (pos >= p.size || len == 0) return 0;
  uint64_t n = std::min<uint64_t>(len, p.size - pos);
  // Checked before any byte is copied, so a failed read leaves the buffer untouched. The range is
  // the one after shortening to the partition's end.
  if (int err = m.take(MtdOp::Read, p.offset + pos, n)) {
    errno = err;
    return -1;
  }
  auto e = m.read_data(p.offset + pos, static_cast<uint8_t *>(buf), n);
  PartRec &r = m.h->parts[part_];
  if (e.corrected) atomic_add(&r.corrected, e.corrected);
  if (e.failed) atomic_add(&r.failed, e.failed);
  return static_cast<ssize_t>(n);
}

ssize_t MtdNode::do_write(bool writable, uint64_t pos, const void *buf, size_t len) {
  if (!writable) {
    errno = EBADF;
    return -1;
  }
  MtdChip::Impl &m = chip_->impl();
  std::lock_guard<std::mutex> g(m.mu);
  if (atomic_load(&m.h->off)) {
    errno = EIO;
    return -1;
  }
  const MtdPart &p = part();
  if (pos >= p.size) {
    errno = ENOSPC;
    return -1;
  }
  if (len == 0) return 0;
  uint64_t n = std::min<uint64_t>(len, p.size - pos);
  uint32_t ws = m.h->write_size;
  // NAND is programmed in whole pages. The length is tested after it was shortened to the
  // partition, so a write running past the end passes if what remains is whole pages.
  if (m.nand() && (pos % ws != 0 || n % ws != 0)) {
    errno = EINVAL;
    return -1;
  }
  auto step = m.begin_mutation();
  if (step == MtdChip::Impl::Step::Off) {
    errno = EIO;
    return -1;
  }
  const uint8_t *src = static_cast<const uint8_t *>(buf);
  uint64_t at = p.offset + pos;
  uint64_t where = 0;
  // The operation has already been counted, so an injected failure uses up an operation number and
  // can also be the one at which power fails.
  if (int err = m.take(MtdOp::Program, at, n, &where)) {
    // Pages before the failing one are programmed, as page by page.
    uint64_t done = (where - at) / ws * ws;
    // With 2048-byte pages and a fault 5000 bytes into the write, 5000 / 2048 * 2048 = 4096 bytes
    // are programmed.
    if (done) m.program(at, src, done);
    if (step != MtdChip::Impl::Step::Full) m.cut();
    errno = err;
    return -1;
  }
  if (step == MtdChip::Impl::Step::Torn) {
    m.program(at, src, m.torn_len(n));
    m.cut();
    errno = EIO;
    return -1;
  }
  m.program(at, src, n);
  if (step == MtdChip::Impl::Step::Last) m.cut();
  return static_cast<ssize_t>(n);
}

ssize_t MtdNode::read(int fd, void *buf, size_t len) {
  if (!readable_fd(fd)) {
    errno = EBADF;
    return -1;
  }
  off_t pos = ::lseek(fd, 0, SEEK_CUR);
  ssize_t r = do_read(static_cast<uint64_t>(pos), buf, len);
  // The bytes came from the chip's mapping and not from fd, so the position has to be moved by
  // hand.
  if (r > 0) ::lseek(fd, pos + r, SEEK_SET);
  return r;
}

ssize_t MtdNode::write(int fd, const void *buf, size_t len) {
  off_t pos = ::lseek(fd, 0, SEEK_CUR);
  ssize_t r = do_write(writable_fd(fd), static_cast<uint64_t>(pos), buf, len);
  if (r > 0) ::lseek(fd, pos + r, SEEK_SET);
  return r;
}

ssize_t MtdNode::pread(int fd, void *buf, size_t len, off_t off) {
  if (!readable_fd(fd)) {
    errno = EBADF;
    return -1;
  }
  if (off < 0) {
    errno = EINVAL;
    return -1;
  }
  return do_read(static_cast<uint64_t>(off), buf, len);
}

ssize_t MtdNode::pwrite(int fd, const void *buf, size_t len, off_t off) {
  if (off < 0) {
    errno = EINVAL;
    return -1;
  }
  return do_write(writable_fd(fd), static_cast<uint64_t>(off), buf, len);
}

off_t MtdNode::lseek(int fd, off_t off, int whence) {
  off_t base;
  switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = ::lseek(fd, 0, SEEK_CUR); break;
    // The end is that of the partition, whatever file the descriptor refers to. Seeking exactly to
    // the end is allowed, one byte beyond it is not.
    case SEEK_END: base = static_cast<off_t>(part().size); break;
    default: errno = EINVAL; return -1;
  }
  off_t n = base + off;
  if (n < 0 || static_cast<uint64_t>(n) > part().size) {
    errno = EINVAL;
    return -1;
  }
  return ::lseek(fd, n, SEEK_SET);
}

// Without a descriptor there is no open mode to check, so the request is treated as coming from a
// writable one.
int MtdNode::ioctl(uint32_t req, unsigned long arg) { return request(true, req, arg); }

int MtdNode::ioctl_fd(int fd, uint32_t req, unsigned long arg) { return request(writable_fd(fd), req, arg); }

int MtdNode::request(bool writable, uint32_t req, unsigned long arg) {
  MtdChip::Impl &m = chip_->impl();
  const MtdPart &p = part();
  Header &h = *m.h;
  PartRec &rec = h.parts[part_];
  const uint32_t es = h.erase_size, ws = h.write_size;
  auto fail = [](int err) {
    errno = err;
    return -1;
  };
  // The checks run in a fixed order: unknown request, missing write access, null argument, power
  // off. A changing request on a read-only descriptor therefore fails with EPERM even when power
  // is off.
  bool safe = req == MEMGETINFO || req == MEMREADOOB || req == MEMREADOOB64 || req == MEMREAD ||
              req == MEMGETBADBLOCK || req == ECCGETSTATS;
  bool dangerous = req == MEMERASE || req == MEMERASE64 || req == MEMWRITEOOB || req == MEMWRITEOOB64 ||
                   req == MEMWRITE || req == MEMSETBADBLOCK;
  if (!safe && !dangerous) return fail(ENOTTY);
  if (dangerous && !writable) return fail(EPERM);
  if (arg == 0) return fail(EFAULT);
  // Held until the function returns. The erase and oob lambdas rely on it and must not lock again.
  std::unique_lock<std::mutex> g(m.mu);
  if (atomic_load(&h.off)) return fail(EIO);

  // Erase of [start, start + len) in partition offsets.
  auto erase = [&](uint64_t start, uint64_t len) -> int {
    if (start >= p.size || len > p.size - start) return fail(EINVAL);
    if (!(h.flags & MTD_WRITEABLE) || p.read_only) return fail(EROFS);
    if (len == 0) return 0;
    uint64_t unit = es;
    if (start % es != 0 || len % es != 0) {
      // Chips that aren't NAND may erase smaller sectors: with 64 KiB blocks and 4 KiB sectors,
      // erasing 0x3000 bytes at 0x1000 runs as three 4 KiB steps. A range aligned to blocks keeps
      // the block as its unit.
      if (m.nand() || h.sector_erase == 0 || start % h.sector_erase != 0 || len % h.sector_erase != 0)
        return fail(EINVAL);
      unit = h.sector_erase;
    }
    // Each unit is a separate operation for the power cut and for faults, so when one fails the
    // units before it stay erased.
    for (uint64_t at = p.offset + start; at < p.offset + start + len; at += unit) {
      if (m.nand() && m.bbt()[at / es]) return fail(EIO);
      auto step = m.begin_mutation();
      if (step == MtdChip::Impl::Step::Off) return fail(EIO);
      if (int err = m.take(MtdOp::Erase, at, unit)) {
        if (step != MtdChip::Impl::Step::Full) m.cut();
        return fail(err);
      }
      if (step == MtdChip::Impl::Step::Torn) {
        uint64_t t = m.torn_len(unit);
        // A torn erase resets only the first part of the unit's data; OOB, bit flips and the erase
        // counter are left alone.
        if (t) memset(m.data() + at, 0xFF, t);
        m.cut();
        return fail(EIO);
      }
      m.erase_range(at, unit);
      if (step == MtdChip::Impl::Step::Last) m.cut();
    }
    return 0;
  };

  // OOB transfer of len bytes starting at partition offset start.
  auto oob = [&](bool write, uint64_t start, uint32_t len, uint8_t *ptr, uint32_t *retlen) -> int {
    if (len > kMaxOobRequest) return fail(EINVAL);
    if (!m.nand() || h.oob_size == 0) return fail(EINVAL);  // no OOB: the MTD layer's range check
    // The part of start below the page size is an offset into that page's OOB: with 2048-byte
    // pages, 0x1004 means OOB byte 4 of the page at 0x1000.
    uint32_t ooboffs = static_cast<uint32_t>(start % ws);
    uint64_t base = start - ooboffs;
    // std::min keeps the unsigned subtraction from wrapping when the offset lies beyond the OOB
    // area.
    if (ooboffs && len > h.oob_size - std::min(ooboffs, h.oob_size)) return fail(EINVAL);
    if (base > p.size) return fail(EINVAL);
    if (len != 0) {
      if (ooboffs >= h.oob_size) return fail(EINVAL);
      // OOB bytes left up to the partition's end: from page 126 of 128, with 64 bytes each and an
      // offset of 4, that is 2 * 64 - 4 = 124.
      uint64_t maxlen = (p.size / ws - base / ws) * h.oob_size - ooboffs;
      if (len > maxlen) return fail(EINVAL);
      if (ptr == nullptr) return fail(EFAULT);
      // A write programs the OOB of one page only (a read may run on).
      if (write && ooboffs + static_cast<uint64_t>(len) > h.oob_size) return fail(EINVAL);
    }
    uint64_t page = (p.offset + base) / ws;
    uint64_t at = static_cast<uint64_t>(page) * h.oob_size + ooboffs;  // linear OOB offset
    uint8_t *o = m.oob(0) + at;
    if (!write) {
      if (int err = m.take(MtdOp::OobRead, p.offset + base, ws)) return fail(err);
      memcpy(ptr, o, len);
      if (len != 0 && !m.flips.empty()) {
        // With an offset of 4, a length of 124 and 64-byte OOB this is page + 127 / 64, the next
        // page, so errors on both are counted.
        uint64_t last = page + (ooboffs + len - 1) / h.oob_size;
        auto e = m.read_oob_ecc(page, last);
        if (e.corrected) atomic_add(&rec.corrected, e.corrected);
        if (e.failed) atomic_add(&rec.failed, e.failed);
      }
    } else {
      auto step = m.begin_mutation();
      if (step == MtdChip::Impl::Step::Off) return fail(EIO);
      if (int err = m.take(MtdOp::OobWrite, p.offset + base, ws)) {
        if (step != MtdChip::Impl::Step::Full) m.cut();
        return fail(err);
      }
      uint32_t n = step == MtdChip::Impl::Step::Torn ? static_cast<uint32_t>(m.torn_len(len)) : len;
      // OOB bytes are programmed like data, so bits can only go from 1 to 0.
      for (uint32_t i = 0; i < n; i++) o[i] &= ptr[i];
      if (step == MtdChip::Impl::Step::Torn) {
        m.cut();
        return fail(EIO);
      }
      if (step == MtdChip::Impl::Step::Last) m.cut();
    }
    *retlen = len;
    return 0;
  };

  switch (req) {
    case MEMGETINFO: {
      auto *u = reinterpret_cast<struct mtd_info_user *>(arg);
      memset(u, 0, sizeof *u);
      u->type = h.type;
      // Clearing the writable flag lets a caller see that the partition is read-only before it
      // tries to change it.
      u->flags = p.read_only ? (h.flags & ~static_cast<uint32_t>(MTD_WRITEABLE)) : h.flags;
      u->size = static_cast<uint32_t>(p.size);
      u->erasesize = es;
      u->writesize = ws;
      u->oobsize = h.oob_size;
      return 0;
    }
    case MEMERASE: {
      auto *e = reinterpret_cast<struct erase_info_user *>(arg);
      return erase(e->start, e->length);
    }
    case MEMERASE64: {
      auto *e = reinterpret_cast<struct erase_info_user64 *>(arg);
      return erase(e->start, e->length);
    }
    case MEMREADOOB:
    case MEMWRITEOOB: {
      auto *b = reinterpret_cast<struct mtd_oob_buf *>(arg);
      uint32_t ret = 0;
      // The character device's own checks (length, OOB offset) leave the
      // record alone; after a failure of the MTD layer below it the kernel
      // still writes the length transferred (0) back.
      const uint32_t ooboffs = static_cast<uint32_t>(b->start % ws);
      const bool chardev_check = b->length > kMaxOobRequest || (ooboffs && b->length > h.oob_size - ooboffs);
      // A device without OOB operations (NOR) refuses an OOB write before
      // any other check but the length.
      if (req == MEMWRITEOOB && !m.nand() && b->length <= kMaxOobRequest) return fail(EOPNOTSUPP);
      int r = oob(req == MEMWRITEOOB, b->start, b->length, b->ptr, &ret);
      if (r != 0) {
        // The zero goes into the field that would carry the count on success: start for a read,
        // length for a write.
        if (!chardev_check) (req == MEMREADOOB ? b->start : b->length) = 0;
        return r;
      }
      // The kernel reports the length read in the start field.
      if (req == MEMREADOOB)
        b->start = ret;
      else
        b->length = ret;
      return 0;
    }
    case MEMREADOOB64:
    case MEMWRITEOOB64: {
      auto *b = reinterpret_cast<struct mtd_oob_buf64 *>(arg);
      uint32_t ret = 0;
      if (req == MEMWRITEOOB64 && !m.nand() && b->length <= kMaxOobRequest) return fail(EOPNOTSUPP);
      int r = oob(req == MEMWRITEOOB64, b->start, b->length, reinterpret_cast<uint8_t *>(b->usr_ptr), &ret);
      if (r != 0) return r;
      b->length = ret;
      return 0;
    }
    case MEMWRITE: {
      auto *w = reinterpret_cast<struct mtd_write_req *>(arg);
      if (!m.nand()) return fail(EOPNOTSUPP);
      if (w->start >= p.size || w->len > p.size - w->start) return fail(EINVAL);
      if (w->start % ws != 0 || w->len % ws != 0) return fail(EINVAL);
      auto step = m.begin_mutation();
      if (step == MtdChip::Impl::Step::Off) return fail(EIO);
      uint64_t at = p.offset + w->start;
      // A request with OOB only has len 0, which would match no fault at a given offset; a length
      // of at least 1 lets one at the start take effect.
      if (int err = m.take(MtdOp::Program, at, std::max<uint64_t>(w->len, 1))) {
        if (step != MtdChip::Impl::Step::Full) m.cut();
        return fail(err);
      }
      const auto *src = reinterpret_cast<const uint8_t *>(w->usr_data);
      // Without a data pointer only the OOB part is written, whatever len says.
      uint64_t n = src ? w->len : 0;
      if (step == MtdChip::Impl::Step::Torn) n = m.torn_len(n);
      if (n) m.program(at, src, n);
      // A torn write stops within the data, so its OOB is never reached.
      if (w->usr_oob && w->ooblen && step != MtdChip::Impl::Step::Torn) {
        uint64_t maxlen = (p.size - w->start) / ws * h.oob_size;
        uint64_t ol = std::min<uint64_t>(w->ooblen, maxlen);
        uint8_t *o = m.oob(at / ws);
        const auto *os = reinterpret_cast<const uint8_t *>(w->usr_oob);
        for (uint64_t i = 0; i < ol; i++) o[i] &= os[i];
      }
      if (step == MtdChip::Impl::Step::Torn) {
        m.cut();
        return fail(EIO);
      }
      if (step == MtdChip::Impl::Step::Last) m.cut();
      return 0;
    }
    case MEMREAD: {
      auto *rq = reinterpret_cast<struct mtd_read_req *>(arg);
      if (!m.nand()) return fail(EOPNOTSUPP);  // no OOB operations, as MEMWRITE
      if (rq->start >= p.size || rq->len > p.size - rq->start) return fail(EINVAL);
      // Cleared first, so a request that reads only OOB reports no errors instead of what the
      // caller left in the record.
      rq->ecc_stats.uncorrectable_errors = rq->ecc_stats.corrected_bitflips = rq->ecc_stats.max_bitflips = 0;
      uint64_t at = p.offset + rq->start;
      if (rq->usr_data && rq->len) {
        if (int err = m.take(MtdOp::Read, at, rq->len)) return fail(err);
        auto e = m.read_data(at, reinterpret_cast<uint8_t *>(rq->usr_data), rq->len);
        rq->ecc_stats.uncorrectable_errors = e.failed;
        rq->ecc_stats.corrected_bitflips = e.corrected;
        rq->ecc_stats.max_bitflips = e.max_bitflips;
        if (e.corrected) atomic_add(&rec.corrected, e.corrected);
        if (e.failed) atomic_add(&rec.failed, e.failed);
      }
      if (rq->usr_oob && rq->ooblen && m.nand() && h.oob_size) {
        uint64_t maxlen = (p.size - rq->start) / ws * h.oob_size;
        uint64_t ol = std::min<uint64_t>(rq->ooblen, maxlen);
        memcpy(reinterpret_cast<uint8_t *>(rq->usr_oob), m.oob(at / ws), ol);
      }
      // By now data, OOB and statistics are in the caller's buffers, so these errors describe the
      // data and don't withhold it. Uncorrectable errors take precedence over corrected ones.
      if (rq->ecc_stats.uncorrectable_errors) return fail(EBADMSG);
      if (rq->ecc_stats.corrected_bitflips) return fail(EUCLEAN);
      return 0;
    }
    case MEMGETBADBLOCK: {
      int64_t off = *reinterpret_cast<const int64_t *>(arg);
      if (off < 0 || static_cast<uint64_t>(off) >= p.size) return fail(EINVAL);
      if (!m.nand()) return 0;
      return m.bbt()[(p.offset + static_cast<uint64_t>(off)) / es] ? 1 : 0;
    }
    case MEMSETBADBLOCK: {
      int64_t off = *reinterpret_cast<const int64_t *>(arg);
      if (!m.nand()) return fail(EOPNOTSUPP);
      if (off < 0 || static_cast<uint64_t>(off) >= p.size) return fail(EINVAL);
      if (p.read_only) return fail(EROFS);
      uint64_t block = (p.offset + static_cast<uint64_t>(off)) / es;
      if (m.bbt()[block]) {  // success, and counted again as the kernel's partition counter does
        atomic_add(&rec.badblocks, 1u);
        return 0;
      }
      auto step = m.begin_mutation();
      if (step == MtdChip::Impl::Step::Off) return fail(EIO);
      // The erase comes first because it sets OOB to 0xFF and would wipe the marker written below.
      m.erase_range(block * es, es);
      if (h.oob_size >= 2) {
        uint8_t *o = m.oob(block * es / ws);
        o[0] = o[1] = 0;
      }
      m.bbt()[block] = 2;
      atomic_add(&rec.badblocks, 1u);
      // Marking isn't split: a torn cut acts like a clean one here, with the block fully marked
      // before power goes.
      if (step != MtdChip::Impl::Step::Full) m.cut();
      return 0;
    }
    case ECCGETSTATS: {
      // The whole partition is the range, so a fault set at any offset inside it makes this
      // request fail.
      if (int err = m.take(MtdOp::EccStats, p.offset, p.size)) return fail(err);
      auto *s = reinterpret_cast<struct mtd_ecc_stats *>(arg);
      s->corrected = atomic_load(&rec.corrected);
      s->failed = atomic_load(&rec.failed);
      s->badblocks = atomic_load(&rec.badblocks);
      s->bbtblocks = atomic_load(&rec.bbtblocks);
      return 0;
    }
    default:
      return fail(ENOTTY);
  }
}

// ---------------------------------------------------------------------------
// Mtd
// ---------------------------------------------------------------------------
std::string Mtd::path(int n) { return "/dev/mtd" + std::to_string(n); }

std::vector<int> Mtd::add(std::shared_ptr<MtdChip> chip) {
  std::vector<int> nums;
  if (!chip) return nums;
  for (size_t i = 0; i < chip->parts().size(); i++) {
    // Numbers continue across chips: after a chip with three partitions, the first partition of
    // the next one is mtd3. write_proc() relies on a node's index being its number.
    int n = static_cast<int>(nodes_.size());
    auto node = std::make_shared<MtdNode>(chip, i, false, board_.host_path(path(n)));
    board_.add_node(path(n), node);
    // The read-only twin is known to the board only; node() returns the writable one.
    board_.add_node(path(n) + "ro", std::make_shared<MtdNode>(chip, i, true, board_.host_path(path(n) + "ro")));
    nodes_.push_back(node);
    nums.push_back(n);
  }
  write_proc();
  return nums;
}

std::shared_ptr<MtdNode> Mtd::node(int n) const {
  if (n < 0 || n >= static_cast<int>(nodes_.size())) return nullptr;
  return nodes_[static_cast<size_t>(n)];
}

// The pointer returned refers to the chip but shares ownership with the node, which in turn holds
// the chip, so it stays valid after the Mtd object is gone.
std::shared_ptr<MtdChip> Mtd::chip_of(int n) const {
  auto nd = node(n);
  if (!nd) return nullptr;
  // The node holds the chip; hand out a shared pointer to it.
  for (const auto &x : nodes_)
    if (x == nd) return std::shared_ptr<MtdChip>(nd, &nd->chip());
  return nullptr;
}

void Mtd::write_proc() {
  std::string s = "dev:    size   erasesize  name\n";
  char line[128];
  for (size_t n = 0; n < nodes_.size(); n++) {
    const MtdPart &p = nodes_[n]->part();
    // An 8 MiB partition "flash" with 64 KiB blocks gives: mtd0: 00800000 00010000 "flash". The
    // table is rebuilt from all nodes each time a chip is added.
    snprintf(line, sizeof line, "mtd%zu: %08llx %08x \"%s\"\n", n, static_cast<unsigned long long>(p.size),
             nodes_[n]->chip().geometry().erase_size, p.name.c_str());
    s += line;
  }
  board_.file("/proc/mtd", s);
}

}  // namespace sim
