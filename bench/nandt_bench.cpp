// The NAND test engine's whole run over a simulated partition of 1024 PEBs
// (128 KiB blocks, 2 KiB pages) against the floor of reading, erasing and
// writing every page once through the same simulated device, both measured
// in the same run. Reported: engine / floor time, the mutating operations
// per PEB of each, and the device requests per PEB of each by kind (counted
// by a pass-through backend in front of the simulated board's).
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>


#include <array>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_util.h"
#include "bsp/nandt.h"
#include "port/port.h"
#include "sim/board.h"
#include "sim/mtd.h"

namespace {

// Both sides share this geometry: 1024 * 128 KiB is a 128 MiB chip with 64 pages per PEB.
// floor_pass steps through a PEB page by page, so kPeb has to stay a multiple of kPage.
constexpr uint32_t kPebs = 1024, kPeb = 128 * 1024, kPage = 2048, kOob = 64;

// Handed to the engine for both of its log functions, so that printing messages does not count
// towards its measured time.
int quiet(const char *, ...) { return 0; }

}  // namespace

namespace {

// Device requests by kind.
enum Kind { kReadPage, kReadOob, kWrite, kErase, kEcc, kBad, kOpenClose, kSeek, kOther, kKinds };
// Indexed by Kind, so the order must follow the enum. A kind added without a name here would leave
// a null pointer, which the string concatenation for the counter names cannot take.
const char *const kKindName[kKinds] = {"read_page", "read_oob", "write",  "erase", "ecc_stats",
                                       "bad_block", "open_close", "seek", "other_ioctl"};

// Counts the requests that reach the active backend, then passes them on.
class Counter : public bsp::port::Backend {
 public:
  explicit Counter(bsp::port::Backend &inner) : in_(inner) {}
  // Starts at zero. Each count goes up before the request is passed on, so failed requests are
  // counted too.
  std::array<uint64_t, kKinds> n{};
  uint64_t total() const {
    uint64_t t = 0;
    for (uint64_t v : n) t += v;
    return t;
  }
  // Counts each open, but remembers only descriptors that were opened successfully on a path
  // starting with /dev/mtd. The read, write and seek counts depend on that set, so traffic on
  // other files stays out of them.
  int open(const char *path, int flags, mode_t mode) override {
    n[kOpenClose]++;
    int fd = in_.open(path, flags, mode);
    if (fd >= 0 && strncmp(path, "/dev/mtd", 8) == 0) mtd_.insert(fd);
    return fd;
  }
  int close(int fd) override {
    n[kOpenClose]++;
    // Forgotten before the real close: the number may be handed out again for a file that is not
    // flash.
    mtd_.erase(fd);
    return in_.close(fd);
  }
  ssize_t read(int fd, void *b, size_t len) override {
    if (mtd_.count(fd)) n[kReadPage]++;
    return in_.read(fd, b, len);
  }
  ssize_t pread(int fd, void *b, size_t len, off_t off) override {
    if (mtd_.count(fd)) n[kReadPage]++;
    return in_.pread(fd, b, len, off);
  }
  ssize_t write(int fd, const void *b, size_t len) override {
    if (mtd_.count(fd)) n[kWrite]++;
    return in_.write(fd, b, len);
  }
  ssize_t pwrite(int fd, const void *b, size_t len, off_t off) override {
    if (mtd_.count(fd)) n[kWrite]++;
    return in_.pwrite(fd, b, len, off);
  }
  off_t lseek(int fd, off_t off, int whence) override {
    if (mtd_.count(fd)) n[kSeek]++;
    return in_.lseek(fd, off, whence);
  }
  // Sorted by request code alone, without looking at the descriptor, so an ioctl on another device
  // lands in kOther.
  int ioctl(int fd, uint32_t req, unsigned long arg) override {
    switch (req) {
      case MEMREADOOB: case MEMREADOOB64: n[kReadOob]++; break;
      // Writes to the OOB area share a kind with page writes, while OOB reads have their own.
      case MEMWRITE: case MEMWRITEOOB: case MEMWRITEOOB64: n[kWrite]++; break;
      case MEMERASE: case MEMERASE64: n[kErase]++; break;
      case ECCGETSTATS: n[kEcc]++; break;
      case MEMGETBADBLOCK: case MEMSETBADBLOCK: n[kBad]++; break;
      default: n[kOther]++; break;
    }
    return in_.ioctl(fd, req, arg);
  }
  // From here on calls pass through uncounted, so total() holds no status, path, lock or time
  // calls.
  int fstat(int fd, struct stat *st) override { return in_.fstat(fd, st); }
  int stat(const char *p, struct stat *st) override { return in_.stat(p, st); }
  int lstat(const char *p, struct stat *st) override { return in_.lstat(p, st); }
  int realpath(const char *p, char *o, size_t len) override { return in_.realpath(p, o, len); }
  ssize_t readlink(const char *p, char *o, size_t len) override { return in_.readlink(p, o, len); }
  int access(const char *p, int mode) override { return in_.access(p, mode); }
  int map_path(const char *p, char *o, size_t len) override { return in_.map_path(p, o, len); }
  int unmap_path(const char *p, char *o, size_t len) override { return in_.unmap_path(p, o, len); }
  int flock(int fd, int op) override { return in_.flock(fd, op); }
  int fcntl(int fd, int cmd, long arg) override { return in_.fcntl(fd, cmd, arg); }
  int fsync(int fd) override { return in_.fsync(fd); }
  uint64_t monotonic_ns() override { return in_.monotonic_ns(); }
  int realtime(struct timespec *ts) override { return in_.realtime(ts); }
  time_t time_now() override { return in_.time_now(); }

 private:
  // Requests go to this fixed backend and not to bsp::port::active(), which would be the counter
  // itself while it is installed. It must outlive the counter.
  bsp::port::Backend &in_;
  std::set<int> mtd_;
};

// The chip and a snapshot of its contents. The board is declared before mtd because mtd is built
// on it.
struct Rig {
  sim::Board board;
  sim::Mtd mtd{board};
  std::shared_ptr<sim::MtdChip> chip;
  std::vector<uint8_t> data, oob;
  Rig() {
    // The partition name is the one the benchmark passes to nandt_mtd_dev_process.
    chip = sim::MtdChip::create(sim::MtdGeometry::nand(uint64_t(kPebs) * kPeb, kPeb, kPage, kOob), {{"bench", 0, 0, false}});
    mtd.add(chip);
    // A third of the PEBs hold user data.
    std::vector<u8> user = bench::buffer(kPeb);
    // Takes p = 0, 3, ... 1023, which is 342 PEBs, each filled from end to end.
    for (uint32_t p = 0; p < kPebs; p += 3) {
      // Makes the first byte differ between neighbouring filled PEBs. Only the low 8 bits fit, so
      // PEB 258 gets 2 and PEB 768 gets 0 again.
      user[0] = static_cast<u8>(p);
      chip->fill(uint64_t(p) * kPeb, user.data(), user.size());
    }
    // Taken after the fill, so that reset() brings back the user data as well. The OOB copy below
    // is 65536 pages * 64 bytes, 4 MiB.
    data.assign(chip->data(), chip->data() + chip->geometry().size);
    oob.assign(chip->oob(0), chip->oob(0) + chip->pages() * kOob);
  }
  // Copies straight into the chip's memory, so no device request is made. Only data and OOB bytes
  // go back, so the operation count is used as a difference between two readings.
  void reset() {
    memcpy(chip->data(), data.data(), data.size());
    memcpy(chip->oob(0), oob.data(), oob.size());
  }
};

// Sends 64 page reads, one erase and 64 page writes per PEB and returns the seconds taken.
// Contents are not kept: all 64 pages are written with the last page read, so the rig needs a
// reset before its next use.
double floor_pass(Rig &rig) {
  auto t0 = std::chrono::steady_clock::now();
  bsp::port::Fd fd(bsp::port::open("/dev/mtd0", O_RDWR));
  std::vector<uint8_t> page(kPage);
  for (uint32_t p = 0; p < kPebs; p++) {
    for (uint32_t i = 0; i < kPeb / kPage; i++)
      bsp::port::pread(fd.get(), page.data(), kPage, off_t(p) * kPeb + off_t(i) * kPage);
    // The erase has to come between the reads and the writes, as NAND pages can only be programmed
    // again after their block is erased.
    erase_info_user64 e{uint64_t(p) * kPeb, kPeb};
    bsp::port::ioctl(fd.get(), MEMERASE64, &e);
    for (uint32_t i = 0; i < kPeb / kPage; i++)
      bsp::port::pwrite(fd.get(), page.data(), kPage, off_t(p) * kPeb + off_t(i) * kPage);
  }
  (void)rig;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_NandtProcessVsFloor(benchmark::State &state) {
  // Static, so the chip is built and filled once, outside the measured loop, even if the function
  // is entered again.
  static Rig rig;
  nandt_log_func_register(quiet, quiet, nullptr);
  nandt_config c{};
  c.flags = NANDT_FLAG_TEST | NANDT_FLAG_MARCH_DIAGONAL;
  c.oob_avail_start_page = 1;
  c.oob_avail_step_offset = 2;
  c.oob_avail_step_size = 4;
  c.oob_avail_steps = 4;
  double engine = 0, floor = 0;
  uint64_t engine_ops = 0, floor_ops = 0;
  int rc = 0;
  for (auto _ : state) {
    // Outside the timed span. The second reset below gives the floor the same starting contents as
    // the engine.
    rig.reset();
    uint64_t o0 = rig.chip->mutating_ops();
    auto t0 = std::chrono::steady_clock::now();
    nandt_result res;
    rc = nandt_mtd_dev_process("bench", &c, &res);
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    engine += t;
    engine_ops += rig.chip->mutating_ops() - o0;
    rig.reset();
    o0 = rig.chip->mutating_ops();
    floor += floor_pass(rig);
    floor_ops += rig.chip->mutating_ops() - o0;
    // With manual time only the engine's seconds count as the iteration; the resets and the floor
    // pass do not.
    state.SetIterationTime(t);
  }
  if (rc != 0) state.SkipWithError("the test process failed");
  double n = static_cast<double>(state.iterations());
  state.counters["ratio_vs_floor"] = engine / floor;
  // n is a double, so the division keeps its fraction.
  state.counters["engine_ops_per_peb"] = engine_ops / n / kPebs;
  state.counters["floor_ops_per_peb"] = floor_ops / n / kPebs;
  state.counters["floor_s"] = floor / n;

  // The requests of one more run of each, counted (not timed).
  Counter ce(bsp::port::active()), cf(bsp::port::active());
  // Bound to the backend active now, before a counter is installed, so that set_backend(&prev)
  // restores it.
  bsp::port::Backend &prev = bsp::port::active();
  rig.reset();
  nandt_result res;
  bsp::port::set_backend(&ce);
  nandt_mtd_dev_process("bench", &c, &res);
  bsp::port::set_backend(&prev);
  rig.reset();
  bsp::port::set_backend(&cf);
  floor_pass(rig);
  // Must happen before ce and cf go out of scope, or the active backend would be a dangling
  // pointer.
  bsp::port::set_backend(&prev);
  for (int k = 0; k < kKinds; k++) {
    state.counters[std::string("req_") + kKindName[k]] = static_cast<double>(ce.n[k]) / kPebs;
    state.counters[std::string("floor_req_") + kKindName[k]] = static_cast<double>(cf.n[k]) / kPebs;
  }
  state.counters["req_total"] = static_cast<double>(ce.total()) / kPebs;
  state.counters["floor_req_total"] = static_cast<double>(cf.total()) / kPebs;
}
// One iteration is a whole run over the partition, so rc above holds the result of the only timed
// run.
BENCHMARK(BM_NandtProcessVsFloor)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
