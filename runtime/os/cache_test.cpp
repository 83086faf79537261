/*
 * Puts cache files on a simulated board and checks the number parser first, then the public
 * queries built on it. Each test creates its own board, so files set up by one are not relied on
 * by another.
 */
#include <gtest/gtest.h>

#include <string>

#include "bsp/os.h"
#include "runtime/os/os_internal.h"
#include "sim/board.h"

namespace {

TEST(OsCache, SysfsNumbers) {
  sim::Board b;
  struct Case {
    const char *text;  // nullptr: no file
    int64_t value;
  } cases[] = {
      {"32K\n", 32768}, {"32k", 32768},   {"2M\n", 2097152}, {"1m", 1048576}, {"64\n", 64},
      {"32X\n", -1},    {"3 2\n", -1},    {"", -2},          {nullptr, -1},   {"48K7\n", 49152},
      {"\n", 0},        {"99999999999999999999\n", -1},
  };
  // The file is rewritten or removed for each case, which separates an empty file (-2) from a
  // missing one (-1).
  for (const auto &c : cases) {
    if (c.text)
      b.file("/sys/test/value", c.text);
    else
      b.remove("/sys/test/value");
    EXPECT_EQ(bsp::os::sysfs_read_number("/sys/test/value"), c.value) << (c.text ? c.text : "(none)");
  }
}

TEST(OsCache, L1DataCacheFromSysfs) {
  sim::Board b;
  b.l1_dcache("48K", "64");
  u32 size = 0, line = 0;
  EXPECT_EQ(dc_l1_dcache_size_get(&size, &line), 0u);
  EXPECT_EQ(size, 49152u);
  EXPECT_EQ(line, 64u);
  EXPECT_EQ(dc_l1_dcache_size_get(nullptr, &line), DC_CACHE_ERR_PARAM);
  EXPECT_EQ(dc_l1_dcache_size_get(&size, nullptr), DC_CACHE_ERR_PARAM);
  // Cleared so that the values checked below must come from the two single queries.
  size = line = 0;
  EXPECT_EQ(dc_get_l1_dcache_size(&size), 0u);
  EXPECT_EQ(dc_get_l1_dcache_line_size(&line), 0u);
  EXPECT_EQ(size, 49152u);
  EXPECT_EQ(line, 64u);
  EXPECT_EQ(dc_get_l1_dcache_size(nullptr), DC_CACHE_ERR_PARAM);
  EXPECT_EQ(dc_get_l1_dcache_line_size(nullptr), DC_CACHE_ERR_PARAM);
}

TEST(OsCache, UnavailableValuesAreReportedAndNothingIsStored) {
  sim::Board b;
  // The 7s are markers: they must survive all three failing calls.
  u32 size = 7, line = 7;
  b.l1_dcache("0", "64");
  EXPECT_EQ(dc_l1_dcache_size_get(&size, &line), DC_CACHE_ERR_SIZE);
  // The size is valid here, so the error comes from the line size and the good size must still not
  // be stored.
  b.l1_dcache("32K", "bad");
  EXPECT_EQ(dc_l1_dcache_size_get(&size, &line), DC_CACHE_ERR_LINE);
  b.remove("/sys/devices/system/cpu/cpu0/cache/index0/coherency_line_size");
  EXPECT_EQ(dc_l1_dcache_size_get(&size, &line), DC_CACHE_ERR_LINE);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(line, 7u);
}

}  // namespace
