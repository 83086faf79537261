// Flash and NAND throughput through the library against the floor of plain
// pread/pwrite on the same simulated MTD device, in the same run.
//
// Flash (NOR, 128 KiB blocks): dc_flash_read, and dc_flash_write with its
// verification, at 4 KiB, 64 KiB and whole-block sizes; the floors are a
// pread of the same length, and a pwrite plus a pread (one program and one
// read-back) on a descriptor opened once. NAND (2 KiB pages): the driver's
// page read and write, and dc_nand_read_block / dc_nand_write_block, against
// pread/pwrite of the same bytes. Compare the rates (bytes per second).
//
// Each case has two floors: a held descriptor (the transfer alone), and the
// protocol floor, the same system calls the library's protocol makes issued
// directly: the node opened with the driver's flags (no-follow, synchronous)
// and closed for each operation, the slot semaphore's file-lock pair, the
// ECC statistics before and after a NAND page read, and positioned
// transfers; a verified flash write reads the range once to check it is
// blank, programs it and reads it back. The page cases of the driver object
// run without the slot semaphore (there is no exported page function); the
// block cases go through the exported functions.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <string.h>
#include <sys/file.h>

#include <memory>
#include <vector>

#include "bench/bench_util.h"
#include "bsp/flash.h"
#include "bsp/nand.h"
#include "port/port.h"
#include "sim/board.h"
#include "sim/mtd.h"

namespace {

// Every length and position in the flash benchmarks must fit these figures: 16 MiB of NOR is 128
// blocks of 128 KiB.
constexpr u32 kBlock = 128 * 1024;
constexpr u32 kFlashSize = 16 * 1024 * 1024;
constexpr u32 kNandBlock = 128 * 1024;
// A NAND block holds 131072 / 2048 = 64 pages, so page numbers in the page benchmarks run from 0
// to 63.
constexpr u32 kNandPage = 2048;
constexpr u32 kNandOob = 64;

// One simulated board with a NOR flash in slot 0 (/dev/mtd0) and a NAND
// device in NAND slot 0 (/dev/mtd1), shared by all benchmarks.
struct Rig {
  // The board is declared before mtd because members are built in declaration order and mtd is
  // constructed from it.
  sim::Board board;
  sim::Mtd mtd{board};
  std::shared_ptr<sim::MtdChip> nor, nand;
  // A member rather than a local because the NAND descriptor carries its address, which stays
  // valid as long as the rig does.
  const char *nand_path = "/dev/mtd1";
  // The order of the two add calls matters: the NOR chip goes in first and is addressed as
  // /dev/mtd0, the NAND chip second as /dev/mtd1. Swapping them would point the paths used
  // throughout the benchmarks at the wrong device.
  Rig() {
    nor = sim::MtdChip::create(sim::MtdGeometry::nor(kFlashSize, kBlock));
    mtd.add(nor);
    // 64 blocks of 128 KiB, 8 MiB in all; the NAND benchmarks touch only blocks 1 to 4.
    nand = sim::MtdChip::create(sim::MtdGeometry::nand(64 * kNandBlock, kNandBlock, kNandPage, kNandOob));
    mtd.add(nand);
    dc_flash_mtd_param p{};
    p.count = 1;
    p.path[0] = "/dev/mtd0";
    // The cast hides the installer's real parameter type, so the compiler can't check the argument
    // beside it. This installer is paired with a dc_flash_mtd_param, the NAND one below with the
    // address of a path pointer.
    dc_dev_desc d = {reinterpret_cast<dc_dev_install_fn>(dc_flash_mtd_install), &p};
    // A failed install ends the process, since no library benchmark could run without its slot.
    if (dc_new_flash(0, &d) != 0) abort();
    dc_dev_desc nd = {reinterpret_cast<dc_dev_install_fn>(dc_nand_mtd_install), &nand_path};
    if (dc_new_nand(0, &nd) != 0) abort();
  }
};

// Builds the rig on the first call and returns the same one afterwards. It is never deleted, so no
// simulated device is torn down at exit. Each benchmark calls this before it opens a node or uses
// a slot.
Rig &rig() {
  static Rig *r = new Rig();
  return *r;
}

// Each size divides the 16 MiB chip exactly, so one pass is 4096, 256 or 128 transfers and none
// crosses the end of the chip.
const int64_t kSizes[] = {4096, 65536, kBlock};

// ---- Flash ---------------------------------------------------------------

void BM_FlashRead(benchmark::State &state) {
  rig();
  const u32 len = static_cast<u32>(state.range(0));
  std::vector<u8> buf(len);
  u32 at = 0;
  for (auto _ : state) {
    if (dc_flash_read(0, at, len, buf.data()) != 0) state.SkipWithError("read failed");
    // Moves on to the next range and wraps to 0 at the end: with 128 KiB reads, 16646144 + 131072
    // = 16777216, which leaves remainder 0.
    at = (at + len) % kFlashSize;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
}

void BM_FloorPread(benchmark::State &state) {
  rig();
  const size_t len = static_cast<size_t>(state.range(0));
  std::vector<u8> buf(len);
  // Opened before the loop, so the cost of opening the node stays out of this floor.
  bsp::port::Fd fd(bsp::port::open("/dev/mtd0", O_RDONLY));
  off_t at = 0;
  for (auto _ : state) {
    if (bsp::port::pread(fd.get(), buf.data(), len, at) != static_cast<ssize_t>(len)) state.SkipWithError("pread");
    at = (at + static_cast<off_t>(len)) % kFlashSize;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}

// Verified writes into blank flash (the whole chip is erased again, untimed,
// when the writes have gone round it).
void BM_FlashWriteVerified(benchmark::State &state) {
  Rig &r = rig();
  const u32 len = static_cast<u32>(state.range(0));
  auto data = bench::buffer(len);
  u32 at = 0;
  // Fills the chip's backing store directly instead of erasing through the driver. It is needed on
  // entry because the framework may call this function several times, and earlier runs leave
  // programmed data behind.
  memset(r.nor->data(), 0xFF, kFlashSize);
  for (auto _ : state) {
    if (dc_flash_write(0, at, len, data.data()) != 0) state.SkipWithError("write failed");
    at += len;
    // True once the next write would not fit. With 64 KiB writes the 256th ends exactly at 16 MiB,
    // so the last range is still used before the chip is blanked and at returns to 0.
    if (at + len > kFlashSize) {
      state.PauseTiming();
      memset(r.nor->data(), 0xFF, kFlashSize);
      at = 0;
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
}

// One program plus one read-back of the same bytes.
void BM_FloorPwritePread(benchmark::State &state) {
  Rig &r = rig();
  const size_t len = static_cast<size_t>(state.range(0));
  auto data = bench::buffer(len);
  std::vector<u8> back(len);
  bsp::port::Fd fd(bsp::port::open("/dev/mtd0", O_RDWR));
  off_t at = 0;
  memset(r.nor->data(), 0xFF, kFlashSize);
  for (auto _ : state) {
    if (bsp::port::pwrite(fd.get(), data.data(), len, at) != static_cast<ssize_t>(len)) state.SkipWithError("pwrite");
    if (bsp::port::pread(fd.get(), back.data(), len, at) != static_cast<ssize_t>(len)) state.SkipWithError("pread");
    // Compares as a verifying write would; DoNotOptimize keeps the compiler from dropping the
    // comparison, so its time is counted.
    benchmark::DoNotOptimize(memcmp(back.data(), data.data(), len));
    at += static_cast<off_t>(len);
    if (at + static_cast<off_t>(len) > static_cast<off_t>(kFlashSize)) {
      state.PauseTiming();
      memset(r.nor->data(), 0xFF, kFlashSize);
      at = 0;
      state.ResumeTiming();
    }
  }
  // Counts len once although the bytes travel both ways, as the verified write benchmark does, so
  // the two rates compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}

// The floors with the node opened and closed around each transfer, as the
// drivers do (a node is opened for each operation).
void BM_FloorOpenPreadClose(benchmark::State &state) {
  rig();
  const size_t len = static_cast<size_t>(state.range(0));
  std::vector<u8> buf(len);
  off_t at = 0;
  for (auto _ : state) {
    // Declared inside the loop, so the open and the close at the end of the body both fall in the
    // timed part.
    bsp::port::Fd fd(bsp::port::open("/dev/mtd0", O_RDONLY));
    if (bsp::port::pread(fd.get(), buf.data(), len, at) != static_cast<ssize_t>(len)) state.SkipWithError("pread");
    at = (at + static_cast<off_t>(len)) % kFlashSize;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}

void BM_FloorOpenPwritePreadClose(benchmark::State &state) {
  Rig &r = rig();
  const size_t len = static_cast<size_t>(state.range(0));
  auto data = bench::buffer(len);
  std::vector<u8> back(len);
  off_t at = 0;
  memset(r.nor->data(), 0xFF, kFlashSize);
  for (auto _ : state) {
    {
      // The inner scope closes the writing descriptor before the read-back opens its own, giving
      // two opens and two closes per iteration.
      bsp::port::Fd fd(bsp::port::open("/dev/mtd0", O_RDWR));
      if (bsp::port::pwrite(fd.get(), data.data(), len, at) != static_cast<ssize_t>(len)) state.SkipWithError("pwrite");
    }
    {
      bsp::port::Fd fd(bsp::port::open("/dev/mtd0", O_RDONLY));
      if (bsp::port::pread(fd.get(), back.data(), len, at) != static_cast<ssize_t>(len)) state.SkipWithError("pread");
    }
    benchmark::DoNotOptimize(memcmp(back.data(), data.data(), len));
    at += static_cast<off_t>(len);
    if (at + static_cast<off_t>(len) > static_cast<off_t>(kFlashSize)) {
      state.PauseTiming();
      memset(r.nor->data(), 0xFF, kFlashSize);
      at = 0;
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}

void BM_FloorPwrite(benchmark::State &state) {
  rig();
  const size_t len = static_cast<size_t>(state.range(0));
  auto data = bench::buffer(len);
  bsp::port::Fd fd(bsp::port::open("/dev/mtd0", O_RDWR));
  off_t at = 0;
  for (auto _ : state) {
    if (bsp::port::pwrite(fd.get(), data.data(), len, at) != static_cast<ssize_t>(len)) state.SkipWithError("pwrite");
    // Wraps without blanking the chip. The pattern repeats every 256 bytes and every position is a
    // multiple of 256, so each pass writes the same bytes to the same place as the one before.
    at = (at + static_cast<off_t>(len)) % kFlashSize;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}

// ---- NAND ----------------------------------------------------------------

void BM_NandReadPage(benchmark::State &state) {
  rig();
  // Fetched after rig(), whose constructor installs NAND slot 0. Calling through the interface
  // measures the driver's page functions without the block-level calls above them.
  dc_nand_interf *o = g_nand_interf[0];
  std::vector<u8> buf(kNandPage);
  u32 page = 0;
  for (auto _ : state) {
    // Reads block 1, the same block the pread floor covers.
    if (o->read_page(o, 1, page, buf.data()) != 0) state.SkipWithError("read_page");
    page = (page + 1) % (kNandBlock / kNandPage);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kNandPage);
}

void BM_NandWritePage(benchmark::State &state) {
  rig();
  dc_nand_interf *o = g_nand_interf[0];
  auto data = bench::buffer(kNandPage);
  u32 page = 0;
  for (auto _ : state) {
    // Writes block 2 and goes round its 64 pages without an erase, with the same page of data each
    // time; the pwrite floor does likewise.
    if (o->write_page(o, 2, page, data.data()) != 0) state.SkipWithError("write_page");
    page = (page + 1) % (kNandBlock / kNandPage);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kNandPage);
}

void BM_NandFloorPreadPage(benchmark::State &state) {
  rig();
  std::vector<u8> buf(kNandPage);
  bsp::port::Fd fd(bsp::port::open("/dev/mtd1", O_RDONLY));
  u32 page = 0;
  for (auto _ : state) {
    // Byte position of a page in block 1: page 5 is at 131072 + 5 * 2048 = 141312.
    off_t at = static_cast<off_t>(kNandBlock + page * kNandPage);
    if (bsp::port::pread(fd.get(), buf.data(), kNandPage, at) != kNandPage) state.SkipWithError("pread");
    page = (page + 1) % (kNandBlock / kNandPage);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kNandPage);
}

void BM_NandFloorPwritePage(benchmark::State &state) {
  rig();
  auto data = bench::buffer(kNandPage);
  bsp::port::Fd fd(bsp::port::open("/dev/mtd1", O_RDWR));
  u32 page = 0;
  for (auto _ : state) {
    // Stays within block 2: page 63 starts at 262144 + 129024 = 391168 and ends at 393216, where
    // block 3 begins.
    off_t at = static_cast<off_t>(2 * kNandBlock + page * kNandPage);
    if (bsp::port::pwrite(fd.get(), data.data(), kNandPage, at) != kNandPage) state.SkipWithError("pwrite");
    page = (page + 1) % (kNandBlock / kNandPage);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kNandPage);
}

void BM_NandReadBlock(benchmark::State &state) {
  rig();
  std::vector<u8> buf(kNandBlock);
  for (auto _ : state)
    if (dc_nand_read_block(0, 3, buf.data()) != 0) state.SkipWithError("read_block");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kNandBlock);
}

// Verified block program (erase untimed before each).
void BM_NandWriteBlockVerified(benchmark::State &state) {
  Rig &r = rig();
  auto data = bench::buffer(kNandBlock);
  for (auto _ : state) {
    state.PauseTiming();
    // Blanks block 4 only, starting at byte 524288, because programming NAND can clear bits but
    // not set them. The pause keeps this out of the measured time.
    memset(r.nand->data() + 4 * kNandBlock, 0xFF, kNandBlock);
    state.ResumeTiming();
    if (dc_nand_write_block(0, 4, data.data()) != 0) state.SkipWithError("write_block");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kNandBlock);
}

void BM_NandFloorBlockPwritePread(benchmark::State &state) {
  Rig &r = rig();
  auto data = bench::buffer(kNandBlock);
  // One page is enough, since each page is read back and compared before the next is programmed.
  std::vector<u8> back(kNandPage);
  bsp::port::Fd fd(bsp::port::open("/dev/mtd1", O_RDWR));
  for (auto _ : state) {
    state.PauseTiming();
    memset(r.nand->data() + 4 * kNandBlock, 0xFF, kNandBlock);
    state.ResumeTiming();
    // 64 program and read-back pairs make up one block, matching the kNandBlock bytes reported per
    // iteration.
    for (u32 p = 0; p < kNandBlock / kNandPage; p++) {
      off_t at = static_cast<off_t>(4 * kNandBlock + p * kNandPage);
      if (bsp::port::pwrite(fd.get(), data.data() + p * kNandPage, kNandPage, at) != kNandPage) state.SkipWithError("pwrite");
      if (bsp::port::pread(fd.get(), back.data(), kNandPage, at) != kNandPage) state.SkipWithError("pread");
      benchmark::DoNotOptimize(memcmp(back.data(), data.data() + p * kNandPage, kNandPage));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kNandBlock);
}

// ---- Protocol floors ----------------------------------------------------------

// The slot semaphore's lock file (taken and given back once per operation).
int lock_fd() {
  static int fd = bsp::port::open("/tmp/bsp-bench-slot.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  return fd;
}
struct LockPair {
  LockPair() { bsp::port::flock(lock_fd(), LOCK_EX); }
  ~LockPair() { bsp::port::flock(lock_fd(), LOCK_UN); }
};
constexpr int kNodeFlags = O_NOFOLLOW | O_CLOEXEC | O_SYNC;

void BM_FloorProtocolRead(benchmark::State &state) {
  rig();
  const size_t len = static_cast<size_t>(state.range(0));
  std::vector<u8> buf(len);
  off_t at = 0;
  for (auto _ : state) {
    LockPair lock;
    bsp::port::Fd fd(bsp::port::open("/dev/mtd0", O_RDONLY | kNodeFlags));
    if (bsp::port::pread(fd.get(), buf.data(), len, at) != static_cast<ssize_t>(len)) state.SkipWithError("pread");
    at = (at + static_cast<off_t>(len)) % kFlashSize;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}

void BM_FloorProtocolWriteVerified(benchmark::State &state) {
  Rig &r = rig();
  const size_t len = static_cast<size_t>(state.range(0));
  auto data = bench::buffer(len);
  std::vector<u8> back(len);
  off_t at = 0;
  memset(r.nor->data(), 0xFF, kFlashSize);
  for (auto _ : state) {
    {
      LockPair lock;
      bsp::port::Fd fd(bsp::port::open("/dev/mtd0", O_RDWR | kNodeFlags));
      if (bsp::port::pread(fd.get(), back.data(), len, at) != static_cast<ssize_t>(len)) state.SkipWithError("pread");
      benchmark::DoNotOptimize(back[0]);
      if (bsp::port::pwrite(fd.get(), data.data(), len, at) != static_cast<ssize_t>(len)) state.SkipWithError("pwrite");
      if (bsp::port::pread(fd.get(), back.data(), len, at) != static_cast<ssize_t>(len)) state.SkipWithError("pread");
      benchmark::DoNotOptimize(memcmp(back.data(), data.data(), len));
    }
    at += static_cast<off_t>(len);
    if (at + static_cast<off_t>(len) > static_cast<off_t>(kFlashSize)) {
      state.PauseTiming();
      memset(r.nor->data(), 0xFF, kFlashSize);
      at = 0;
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}

void BM_NandFloorProtocolReadPage(benchmark::State &state) {
  rig();
  std::vector<u8> buf(kNandPage);
  u32 page = 0;
  for (auto _ : state) {
    LockPair lock;
    bsp::port::Fd fd(bsp::port::open("/dev/mtd1", O_RDONLY | kNodeFlags));
    mtd_ecc_stats before{}, after{};
    bsp::port::ioctl(fd.get(), ECCGETSTATS, &before);
    off_t at = static_cast<off_t>(kNandBlock + page * kNandPage);
    if (bsp::port::pread(fd.get(), buf.data(), kNandPage, at) != kNandPage) state.SkipWithError("pread");
    bsp::port::ioctl(fd.get(), ECCGETSTATS, &after);
    benchmark::DoNotOptimize(after);
    page = (page + 1) % (kNandBlock / kNandPage);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kNandPage);
}

void BM_NandFloorProtocolWritePage(benchmark::State &state) {
  rig();
  auto data = bench::buffer(kNandPage);
  u32 page = 0;
  for (auto _ : state) {
    LockPair lock;
    bsp::port::Fd fd(bsp::port::open("/dev/mtd1", O_RDWR | kNodeFlags));
    off_t at = static_cast<off_t>(2 * kNandBlock + page * kNandPage);
    if (bsp::port::pwrite(fd.get(), data.data(), kNandPage, at) != kNandPage) state.SkipWithError("pwrite");
    page = (page + 1) % (kNandBlock / kNandPage);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kNandPage);
}

// A whole block through the protocol: one open, the lock pair, the ECC
// statistics around each page read.
void BM_NandFloorProtocolReadBlock(benchmark::State &state) {
  rig();
  std::vector<u8> buf(kNandBlock);
  for (auto _ : state) {
    LockPair lock;
    bsp::port::Fd fd(bsp::port::open("/dev/mtd1", O_RDONLY | kNodeFlags));
    for (u32 p = 0; p < kNandBlock / kNandPage; p++) {
      mtd_ecc_stats before{}, after{};
      bsp::port::ioctl(fd.get(), ECCGETSTATS, &before);
      off_t at = static_cast<off_t>(3 * kNandBlock + p * kNandPage);
      if (bsp::port::pread(fd.get(), buf.data() + p * kNandPage, kNandPage, at) != kNandPage) state.SkipWithError("pread");
      bsp::port::ioctl(fd.get(), ECCGETSTATS, &after);
      benchmark::DoNotOptimize(after);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kNandBlock);
}

// A verified block program through the protocol: the lock pair, one open,
// and for each page the program and the read-back between the ECC
// statistics (erase untimed before each, as for the library's case).
void BM_NandFloorProtocolWriteBlockVerified(benchmark::State &state) {
  Rig &r = rig();
  auto data = bench::buffer(kNandBlock);
  std::vector<u8> back(kNandPage);
  for (auto _ : state) {
    state.PauseTiming();
    memset(r.nand->data() + 4 * kNandBlock, 0xFF, kNandBlock);
    state.ResumeTiming();
    LockPair lock;
    bsp::port::Fd fd(bsp::port::open("/dev/mtd1", O_RDWR | kNodeFlags));
    for (u32 p = 0; p < kNandBlock / kNandPage; p++) {
      off_t at = static_cast<off_t>(4 * kNandBlock + p * kNandPage);
      if (bsp::port::pwrite(fd.get(), data.data() + p * kNandPage, kNandPage, at) != kNandPage) state.SkipWithError("pwrite");
      mtd_ecc_stats before{}, after{};
      bsp::port::ioctl(fd.get(), ECCGETSTATS, &before);
      if (bsp::port::pread(fd.get(), back.data(), kNandPage, at) != kNandPage) state.SkipWithError("pread");
      bsp::port::ioctl(fd.get(), ECCGETSTATS, &after);
      benchmark::DoNotOptimize(memcmp(back.data(), data.data() + p * kNandPage, kNandPage));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kNandBlock);
}

// Passed to Apply to register one run per entry of kSizes, which the benchmark reads back as
// state.range(0). The NAND benchmarks take no argument because the page or block fixes their
// length.
void sizes(benchmark::internal::Benchmark *b) {
  for (int64_t s : kSizes) b->Arg(s);
}

BENCHMARK(BM_FlashRead)->Apply(sizes);
BENCHMARK(BM_FloorPread)->Apply(sizes);
BENCHMARK(BM_FlashWriteVerified)->Apply(sizes);
BENCHMARK(BM_FloorPwritePread)->Apply(sizes);
BENCHMARK(BM_FloorPwrite)->Apply(sizes);
BENCHMARK(BM_FloorOpenPreadClose)->Apply(sizes);
BENCHMARK(BM_FloorOpenPwritePreadClose)->Apply(sizes);
BENCHMARK(BM_FloorProtocolRead)->Apply(sizes);
BENCHMARK(BM_FloorProtocolWriteVerified)->Apply(sizes);
BENCHMARK(BM_NandFloorProtocolReadPage);
BENCHMARK(BM_NandFloorProtocolWritePage);
BENCHMARK(BM_NandFloorProtocolReadBlock);
BENCHMARK(BM_NandFloorProtocolWriteBlockVerified);
BENCHMARK(BM_NandReadPage);
BENCHMARK(BM_NandFloorPreadPage);
BENCHMARK(BM_NandWritePage);
BENCHMARK(BM_NandFloorPwritePage);
BENCHMARK(BM_NandReadBlock);
BENCHMARK(BM_NandWriteBlockVerified);
BENCHMARK(BM_NandFloorBlockPwritePread);

}  // namespace

// Command-line filters can select any single benchmark, so none may rely on another having run
// first.
BENCHMARK_MAIN();
