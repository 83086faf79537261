/*
 * Exits 0 only if the library's CRC-32 of the nine digits matches the expected value.
 */
#include <bsp/bsp.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  const char text[] = "123456789";
  u32 crc = dc_crc32(0, text, (u32)strlen(text));
  dc_log_msg(0x100003, "consumer: crc32=0x%08X\n", crc);
  return crc == 0xCBF43926u ? 0 : 1;
}
