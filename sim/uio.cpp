/*
 * Backs all windows of a device with one shared memory file and describes them in class files on
 * the board. The constructor gives each window a run of whole pages, and map_offset() and window()
 * both turn a window number into that run's place, so a program's mapping and the test's pointer
 * reach the same bytes. add_uio() writes the class files before it registers the node. The two
 * request nodes at the end map no memory and only answer ioctl calls.
 */
#include "sim/uio.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace {

uint64_t page() { return static_cast<uint64_t>(sysconf(_SC_PAGESIZE)); }

// With 4096-byte pages, addr 0x12346010 and offset -1 give 0x10; an offset of 0 or more wins over
// the address.
uint64_t inpage_of(const UioMap &m) {
  return m.offset >= 0 ? static_cast<uint64_t>(m.offset) : (m.addr & (page() - 1));
}

std::string fmt(const char *f, unsigned long long v) {
  char b[64];
  snprintf(b, sizeof b, f, v);
  return b;
}

}  // namespace

UioDevice::UioDevice(std::vector<UioMap> maps) : UioDevice(std::move(maps), std::string()) {}

UioDevice::UioDevice(std::vector<UioMap> maps, const std::string &backing_file) : maps_(std::move(maps)) {
  const uint64_t pg = page();
  for (size_t k = 0; k < maps_.size(); k++) {
    // A slot starts where the previous ones end: lengths of 3, 1 and 2 pages give starts at pages
    // 0, 3 and 4.
    slots_.push_back(total_);
    total_ += slot_len(k);
  }
  // Only an empty window list leaves 0 here, since slot_len() is at least a page; mmap() refuses a
  // length of 0.
  if (total_ == 0) total_ = pg;
  if (backing_file.empty())
    memfd_ = memfd_create("bsp-sim-uio", MFD_CLOEXEC);
  else
    memfd_ = ::open(backing_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  struct stat st;
  // A kept file only grows (new bytes read 0); what it holds stays.
  bool sized = memfd_ >= 0 && fstat(memfd_, &st) == 0 &&
               (static_cast<uint64_t>(st.st_size) >= total_ || ftruncate(memfd_, static_cast<off_t>(total_)) == 0);
  if (memfd_ >= 0 && !sized) {
    ::close(memfd_);
    // With -1 here window() returns nullptr instead of mapping a file that is too short.
    memfd_ = -1;
  }
}

UioDevice::~UioDevice() {
  if (map_) ::munmap(map_, total_);
  if (memfd_ >= 0) ::close(memfd_);
}

uint64_t UioDevice::slot_len(size_t k) const {
  const uint64_t pg = page();
  // The bytes before the window in its first page count too: with 4096-byte pages, 0x20 + 0x40
  // needs one page but 0xFF0 + 0x20 needs two.
  uint64_t need = inpage_of(maps_[k]) + maps_[k].size;
  uint64_t len = (need + pg - 1) / pg * pg;
  return len == 0 ? pg : len;
}

int UioDevice::make_fd(int /*flags*/) {
  // A new open file description of the same memory for every open.
  char p[64];
  snprintf(p, sizeof p, "/proc/self/fd/%d", memfd_);
  int fd = ::open(p, O_RDWR | O_CLOEXEC);
  return fd >= 0 ? fd : ::dup(memfd_);
}

off_t UioDevice::map_offset(off_t requested, size_t len) {
  // As the UIO driver does: the offset selects the window (in pages), and
  // the mapping may not reach past the window's pages.
  const uint64_t pg = page();
  if (requested < 0 || static_cast<uint64_t>(requested) % pg != 0) {
    errno = EINVAL;
    return -1;
  }
  // The page number is the window number, not a place in the file: page 1 means window 1 even when
  // window 0 fills three pages.
  uint64_t k = static_cast<uint64_t>(requested) / pg;
  if (k >= maps_.size() || len > slot_len(static_cast<size_t>(k))) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<off_t>(slots_[static_cast<size_t>(k)]);
}

uint8_t *UioDevice::window(size_t k) {
  if (k >= maps_.size() || memfd_ < 0) return nullptr;
  std::lock_guard<std::mutex> g(mu_);
  // Mapped once on first use and kept until the destructor, so pointers given out earlier stay
  // valid.
  if (!map_) {
    void *p = ::mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_SHARED, memfd_, 0);
    if (p == MAP_FAILED) return nullptr;
    map_ = static_cast<uint8_t *>(p);
  }
  return map_ + slots_[k] + inpage_of(maps_[k]);
}

std::shared_ptr<UioDevice> add_uio(Board &b, const std::string &name, const std::vector<UioMap> &maps,
                                   UioNaming naming, int number, const std::string &version,
                                   const std::string &backing_file) {
  std::string dir;
  if (naming == UioNaming::Named) {
    dir = name;
    number = -1;
  } else {
    if (number < 0) {
      // Numbers are tried from 0 up, so a gap is filled first.
      number = 0;
      while (b.exists("/sys/class/uio/uio" + std::to_string(number))) number++;
    }
    dir = "uio" + std::to_string(number);
  }
  const std::string base = "/sys/class/uio/" + dir;
  b.file(base + "/name", name + "\n");
  b.file(base + "/version", version + "\n");
  for (size_t k = 0; k < maps.size(); k++) {
    const std::string m = base + "/maps/map" + std::to_string(k);
    b.file(m + "/name", maps[k].name + "\n");
    b.file(m + "/addr", fmt("0x%016llx\n", maps[k].addr));
    b.file(m + "/size", fmt("0x%08llx\n", maps[k].size));
    b.file(m + "/offset", fmt("0x%llx\n", inpage_of(maps[k])));
  }
  auto dev = std::make_shared<UioDevice>(maps, backing_file);
  dev->set_location(dir, number);
  b.add_node("/dev/" + dir, dev);
  return dev;
}

int UioMmapNode::ioctl(uint32_t req, unsigned long arg) {
  if (req != 0x5502u || arg == 0) {
    errno = ENOTTY;
    return -1;
  }
  *reinterpret_cast<uint32_t *>(arg) = answer_;
  return 0;
}

std::shared_ptr<UioMmapNode> add_uio_mmap(Board &b, uint32_t answer) {
  auto n = std::make_shared<UioMmapNode>(answer);
  b.add_node("/dev/uio_mmap", n);
  return n;
}

int PcieNode::ioctl(uint32_t req, unsigned long arg) {
  if (req != 0x5025u || arg == 0) {
    errno = ENOTTY;
    return -1;
  }
  const char *rec = reinterpret_cast<const char *>(arg);
  Registration r;
  r.dev_terminated = memchr(rec, 0, 64) != nullptr;
  r.map_terminated = memchr(rec + 64, 0, 64) != nullptr;
  // strnlen() stops at the field's end, so a name without a NUL comes out as 64 characters and
  // does not run into the next field.
  r.dev_name.assign(rec, strnlen(rec, 64));
  r.map_name.assign(rec + 64, strnlen(rec + 64, 64));
  {
    std::lock_guard<std::mutex> g(mu_);
    regs_.push_back(r);
  }
  return result_;
}

std::vector<PcieNode::Registration> PcieNode::registrations() const {
  std::lock_guard<std::mutex> g(mu_);
  return regs_;
}

std::shared_ptr<PcieNode> add_pcie0(Board &b) {
  auto n = std::make_shared<PcieNode>();
  b.add_node("/dev/pcie0", n);
  return n;
}

}  // namespace sim
