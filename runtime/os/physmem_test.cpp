/*
 * Exercises the physical memory calls on a simulated board whose /dev/mem bytes the test can reach
 * directly, so a write on either side of the mapping can be checked from the other. The remaining
 * tests cover argument checks, zero lengths and injected failures, after which the caller's
 * pointer must be unchanged.
 */
#include <errno.h>
#include <gtest/gtest.h>

#include <cstring>

#include "bsp/os.h"
#include "sim/board.h"

namespace {

constexpr u64 kPhys = 0x8000000;  // 128 MiB, page aligned

TEST(OsPhysMem, MappingShowsThePhysicalMemory) {
  sim::Board b;
  auto mem = b.dev_mem(1ull << 28);
  mem->data()[kPhys + 16] = 0xA5;
  void *p = nullptr;
  ASSERT_EQ(dc_mmap(kPhys, 8192, &p), 0u);
  ASSERT_NE(p, nullptr);
  auto *bytes = static_cast<volatile u8 *>(p);
  EXPECT_EQ(bytes[16], 0xA5);
  bytes[100] = 0x3C;
  // Offset 8191 is the last byte of the 8192-byte mapping, so its far end is checked too.
  bytes[8191] = 0x77;
  EXPECT_EQ(mem->data()[kPhys + 100], 0x3C);
  EXPECT_EQ(mem->data()[kPhys + 8191], 0x77);
  EXPECT_EQ(dc_munmap(p, 8192), 0u);
}

TEST(OsPhysMem, ArgumentChecksAndZeroLength) {
  sim::Board b;
  b.dev_mem(1ull << 28);
  EXPECT_EQ(dc_mmap(kPhys, 4096, nullptr), DC_OS_ERR_PARAM);
  // A marker that is never dereferenced: a zero length returns 1 before the pointer is written or
  // unmapped.
  void *p = reinterpret_cast<void *>(0x1234);
  EXPECT_EQ(dc_mmap(kPhys, 0, &p), 1u);
  EXPECT_EQ(p, reinterpret_cast<void *>(0x1234));
  EXPECT_EQ(dc_munmap(nullptr, 4096), DC_OS_ERR_PARAM);
  EXPECT_EQ(dc_munmap(p, 0), 1u);
}

TEST(OsPhysMem, FailuresKeepTheCallersPointer) {
  sim::Board b;
  void *p = reinterpret_cast<void *>(0x1234);
  EXPECT_EQ(dc_mmap(kPhys, 4096, &p), DC_OS_ERR_DEVMEM);  // no /dev/mem
  auto mem = b.dev_mem(1ull << 28);
  // The device exists by now, so the open succeeds and the injected error reaches the mmap step.
  mem->fail(sim::Op::Mmap, 1, ENOMEM);
  EXPECT_EQ(dc_mmap(kPhys, 4096, &p), DC_OS_ERR_MMAP);
  EXPECT_EQ(p, reinterpret_cast<void *>(0x1234));
  mem->fail(sim::Op::Open, 1, EACCES);
  EXPECT_EQ(dc_mmap(kPhys, 4096, &p), DC_OS_ERR_DEVMEM);
  EXPECT_EQ(dc_mmap(kPhys + 1, 4096, &p), DC_OS_ERR_MMAP);  // not page aligned
  EXPECT_EQ(p, reinterpret_cast<void *>(0x1234));
  // An address that is not the start of a page cannot be unmapped.
  ASSERT_EQ(dc_mmap(kPhys, 8192, &p), 0u);
  EXPECT_EQ(dc_munmap(static_cast<u8 *>(p) + 1, 4096), DC_OS_ERR_MUNMAP);
  EXPECT_EQ(dc_munmap(p, 8192), 0u);
}

}  // namespace
