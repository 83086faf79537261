/*
 * Checks the wall-clock text against fixed times from a fake clock, against the real clock, and
 * with a null buffer. The fixed times cover both ends of the four-digit years and the first second
 * beyond them.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstring>
#include <string>

#include "bsp/util.h"
#include "runtime/os/os_test_util.h"
#include "sim/capture.h"

namespace {

TEST(WallClock, LocalTimeText) {
  // localtime_r need not read TZ again by itself, so tzset makes the change take effect before the
  // first conversion.
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    time_t t;
    const char *text;
  } cases[] = {
      {0, "1970-01-01,00:00:00"},
      {1709647629, "2024-03-05,14:07:09"},
      {-30610224000LL, "1000-01-01,00:00:00"},
      {253402300799LL, "9999-12-31,23:59:59"},
  };
  for (const auto &c : cases) {
    os_test::ClockBackend fake(nullptr, [&] { return c.t; });
    char buf[32];
    // The filler shows how far the function writes: 19 characters and the terminator fill bytes 0
    // to 19, so byte 20 must still be 'Z'.
    memset(buf, 'Z', sizeof buf);
    dc_wall_clock_get_time(buf);
    EXPECT_STREQ(buf, c.text);
    EXPECT_EQ(strlen(buf), 19u);
    EXPECT_EQ(buf[20], 'Z') << "nothing beyond the 20-byte bound";
  }
  // A five-digit year is cut at the bound.
  os_test::ClockBackend fake(nullptr, [] { return static_cast<time_t>(253402300800LL); });
  // The full text, "10000-01-01,00:00:00", has 20 characters, one more than fits before the
  // terminator.
  char buf[32];
  memset(buf, 'Z', sizeof buf);
  dc_wall_clock_get_time(buf);
  EXPECT_EQ(strlen(buf), 19u);
  EXPECT_EQ(buf[20], 'Z');
}

TEST(WallClock, CurrentTimeHasTheFormat) {
  char buf[BSP_WALL_CLOCK_LEN];
  dc_wall_clock_get_time(buf);
  ASSERT_EQ(strlen(buf), 19u);
  for (int i : {4, 7}) EXPECT_EQ(buf[i], '-');
  EXPECT_EQ(buf[10], ',');
  for (int i : {13, 16}) EXPECT_EQ(buf[i], ':');
}

TEST(WallClock, NullBufferPrintsMessage) {
  EXPECT_EQ(sim::capture_stdout([] { dc_wall_clock_get_time(nullptr); }),
            "dc_wall_clock_get_time: param is NULL\n");
}

}  // namespace
