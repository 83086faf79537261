// The local wall-clock text that opens every log line:
// "YYYY-MM-DD,hh:mm:ss".
#include <stdio.h>
#include <time.h>

#include "bsp/util.h"
#include "port/port.h"
#include "runtime/securec/securec.h"

extern "C" {

// The buffer's size is not passed in: buf must hold BSP_WALL_CLOCK_LEN bytes.
BSP_API void dc_wall_clock_get_time(char *buf) {
  if (buf == nullptr) {
    printf("%s: param is NULL\n", "dc_wall_clock_get_time");
    return;
  }
  time_t now = bsp::port::active().time_now();
  struct tm tm;
  // The conversion fails when the year does not fit in tm_year; an empty string then leaves the
  // caller a terminated text.
  if (localtime_r(&now, &tm) == nullptr) {
    buf[0] = '\0';
    return;
  }
  (void)bsp::snprintf_s(buf, BSP_WALL_CLOCK_LEN, BSP_WALL_CLOCK_LEN - 1, "%04d-%02d-%02d,%02d:%02d:%02d",
                        tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // extern "C"
