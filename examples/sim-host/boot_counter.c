/* boot_counter: an example board application that uses only libbsp's
 * public interface. It shows a few board values, logs its start into the
 * public log window in reserved memory, counts its boots in flash and saves
 * the public log to a file the board keeps.
 *
 * The count is kept as two records in the first two blocks of the flash
 * partition, written in turn (record = count, ~count): a power cut while one
 * is rewritten leaves the other, so the count never goes back.
 *
 * Build against an installed libbsp:
 *   cc -o boot_counter boot_counter.c $(pkg-config --cflags --libs bsp)
 * Run on the simulated board, twice over the same state:
 *   bsp-sim --state /tmp/myboard -- ./boot_counter
 *
 * Usage: boot_counter [MTD-DEVICE]   (default /dev/mtd2) */
#include <bsp/bsp.h>
#include <bsp/flash.h>
#include <stdio.h>
#include <string.h>

#define FLASH_SLOT 0u

static void show(const char *what, u32 rc, u32 value) {
  if (rc == 0)
    printf("%-16s %u\n", what, value);
  else
    printf("%-16s failed: 0x%X\n", what, rc);
}

/* The count in block b, or 0 when the block holds no valid record. */
static u32 record(u32 block_size, u32 b) {
  u32 rec[2] = {0, 0};
  if (dc_flash_read(FLASH_SLOT, b * block_size, sizeof rec, rec) != 0) return 0;
  return rec[0] != 0xFFFFFFFFu && rec[1] == ~rec[0] ? rec[0] : 0;
}

int main(int argc, char **argv) {
  const char *device = argc > 1 ? argv[1] : "/dev/mtd2";
  u32 v = 0, rc;

  rc = nb_get_hw_board_type(&v);
  show("board type", rc, v);
  rc = nb_get_hw_pcb_ver(&v);
  show("PCB version", rc, v);
  rc = nb_get_cpu_frequency(0, &v);
  show("CPU MHz", rc, v);
  char mem[32];
  printf("%-16s %s\n", "kernel mem=", dc_cmdline_get_var("mem", mem, sizeof mem) ? mem : "(none)");

  dc_flash_mtd_param param;
  memset(&param, 0, sizeof param);
  param.count = 1;
  param.path[0] = device;
  dc_dev_desc desc = {(dc_dev_install_fn)dc_flash_mtd_install, &param};
  u32 block_size = 0;
  if ((rc = dc_new_flash(FLASH_SLOT, &desc)) != 0 || (rc = dc_flash_get_block_size(FLASH_SLOT, &block_size)) != 0) {
    printf("flash %s: failed: 0x%X\n", device, rc);
    return 1;
  }
  u32 a = record(block_size, 0), b = record(block_size, 1);
  u32 count = (a > b ? a : b) + 1;
  u32 rec[2] = {count, ~count};
  /* The older record's block takes the new one. */
  rc = dc_flash_write(FLASH_SLOT, (count % 2u) * block_size, sizeof rec, rec);
  if (rc != 0) {
    printf("flash write failed: 0x%X\n", rc);
    return 1;
  }
  printf("%-16s %u\n", "boot count", count);
  __bsp_log(BSP_LOG_LEVEL_NOTICE, "boot_counter: boot %u\n", count);

  /* Everything logged since the reserved memory was last lost. */
  int saved = dc_log_save_pub_log("/orvane/publog.txt");
  printf("%-16s %s\n", "public log", saved >= 0 ? "saved to /orvane/publog.txt" : "not saved");
  (void)dc_delete_flash(FLASH_SLOT);
  return 0;
}
