// Example host program: loads libbsp on the simulated board, asks the board's
// drivers a few questions, logs at every level and shows that the lines also
// landed in the black-box public log window.
//
// Usage: bsp_example [console-level]   (default 3: levels 1 to 3 are printed)
//        bsp_example --help
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>

#include "bsp/bsp.h"
#include "sim/board.h"
#include "sim/drivers/armbsp_log.h"
#include "sim/drivers/cpu_misc.h"
#include "sim/drivers/tovi_sysctl.h"
#include "sim/uio.h"

namespace {

constexpr u64 kLogArea = 0x9F000000ull;  // reserved memory for the public log
constexpr u64 kLogLen = 64 * 1024;

void set_up_board(sim::Board &board) {
  board.cmdline("console=ttyAMA0,115200 mem=512M UPDATEVINFO=1");
  board.meminfo(524288, 131072);
  auto cpu = sim::install_cpu_misc(board);
  cpu->answer(0x4404, {0x21});          // board type
  cpu->answer(0x4405, {3});             // PCB version
  cpu->answer(0x4406, {7});             // BOM id
  cpu->answer(0x4402, {1600});          // CPU frequency (MHz)
  cpu->answer(0x4401, {47});            // CPU temperature
  cpu->answer(0x440E, {0, 1, 3, 0, 0, 0, 0, 0, 0, 0, 0});  // reset causes
  sim::install_tovi_sysctl(board)->cpu_type(0x1620);
  // The board-support driver's log area, inside a UIO window of reserved memory.
  sim::add_uio(board, "bsp_log", {{"logmem", kLogArea, kLogLen}});
  sim::add_armbsp_log(board, kLogArea, kLogLen);
}

// Runs one query that fills a word and prints its answer or its failure.
template <class Query>
void show(const char *what, Query query) {
  u32 value = 0;
  u32 rc = query(&value);
  if (rc == 0)
    printf("  %-22s %u (0x%X)\n", what, value, value);
  else
    printf("  %-22s failed: 0x%X\n", what, rc);
  fflush(stdout);
}

void usage(FILE *to) {
  fprintf(to,
          "Usage: bsp_example [console-level]\n"
          "Runs libbsp on the simulated board: asks the board's drivers a few questions,\n"
          "logs at every level and reads the lines back from the public log window.\n"
          "  console-level  highest level printed on the console, 0 to 15 (default 3)\n"
          "  -h, --help     show this text\n");
}

// The console level of the command line: a number from 0 to 15, nothing else.
bool parse_level(const char *text, u32 *level) {
  if (text[0] < '0' || text[0] > '9') return false;
  char *end = nullptr;
  errno = 0;
  unsigned long v = strtoul(text, &end, 0);
  if (errno != 0 || *end != '\0' || v > BSP_LOG_LEVEL_MASK) return false;
  *level = static_cast<u32>(v);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  u32 level = 0;
  bool have_level = false;
  if (argc > 1 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
    usage(stdout);
    return 0;
  }
  if (argc > 2 || (argc == 2 && !(have_level = parse_level(argv[1], &level)))) {
    fprintf(stderr, "bsp_example: unknown argument '%s'\n", argv[argc > 2 ? 2 : 1]);
    usage(stderr);
    return 2;
  }
  sim::Board board;
  set_up_board(board);
  if (have_level) dc_log_set_level(level);

  // The first nb_ log line attaches the driver's log area as the public log.
  __bsp_log(3, "bsp_example: starting on the simulated board\n");

  printf("Board queries:\n");
  show("board type", [](u32 *v) { return nb_get_hw_board_type(v); });
  show("PCB version", [](u32 *v) { return nb_get_hw_pcb_ver(v); });
  show("BOM id", [](u32 *v) { return nb_get_hw_bom_id(v); });
  show("CPU 0 frequency (MHz)", [](u32 *v) { return nb_get_cpu_frequency(0, v); });
  show("CPU temperature", [](u32 *v) { return nb_get_cpu_tsensor_temperature(0, v); });
  show("CPU type", [](u32 *v) { return nb_get_cpu_type(v); });
  show("memory in use (%)", [](u32 *v) { return nb_get_ddr_utilization(v); });
  const char *cause = nb_get_reset_cause_string(0);
  printf("  %-22s %s\n", "last reset cause", cause ? cause : "(unreadable)");
  char mem[64];
  printf("  %-22s %s\n", "kernel mem=", dc_cmdline_get_var("mem", mem, sizeof mem) ? mem : "(none)");
  fflush(stdout);
  show("PCB, NULL pointer", [](u32 *) { return nb_get_hw_pcb_ver(nullptr); });

  printf("\nUtilities:\n");
  const char text[] = "123456789";
  printf("  %-22s 0x%08X\n", "crc32(\"123456789\")", dc_crc32(0, text, 9));
  u8 digest[32];
  sha256(digest, reinterpret_cast<const u8 *>("abc"), 3);
  printf("  %-22s ", "sha256(\"abc\")");
  for (u8 b : digest) printf("%02x", b);
  printf("\n");

  printf("\nLog lines (console threshold %u):\n", g_ulCbbLogLevel);
  fflush(stdout);
  dc_log_msg(0x100001, "level 1: a failure, always printed\n");
  dc_log_msg(0x100002, "level 2: a warning\n");
  dc_log_msg(0x100003, "level 3: a setting took effect\n");
  dc_log_msg(0x100004, "level 4: detail, stored but printed only at threshold 4\n");

  // Everything above is also in the public log window in reserved memory.
  std::string saved = board.host_path("/tmp/publog.txt");
  if (dc_log_save_pub_log("/tmp/publog.txt") >= 0) {
    std::ifstream in(saved);
    std::stringstream ss;
    ss << in.rdbuf();
    printf("\nPublic log window (black box), as saved by dc_log_save_pub_log:\n%s", ss.str().c_str());
  } else {
    printf("\nThe public log window could not be saved.\n");
  }
  return 0;
}
