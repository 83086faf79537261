/* A host program that assigns the library's exported variables directly and
 * reads what the library stores in them: both sides see one variable (also
 * when the executable holds it by copy relocation). */
#include <bsp/bsp.h>
#include <stdio.h>
#include <string.h>

static int failures;

static void check(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "interpose_variables: %s\n", what);
    failures++;
  }
}

static char host_dir[] = "/tmp/host-mirror-dir";

int main(void) {
  /* Host writes, library reads. */
  g_ulCbbLogLevel = 4;
  check(dc_log_set_level(2) == 4, "the library did not see the host's threshold");
  /* Library writes, host reads. */
  check(g_ulCbbLogLevel == 2, "the host did not see the library's threshold");

  /* The library only replaces a mirror directory that is set. */
  g_saveLogDir = host_dir;
  dc_log_set_save_log_dir("/tmp/library-mirror-dir");
  check(g_saveLogDir != NULL && g_saveLogDir != host_dir && strcmp(g_saveLogDir, "/tmp/library-mirror-dir") == 0,
        "the library did not see or replace the host's mirror directory");

  dc_log_ext_config cfg;
  memset(&cfg, 0, sizeof cfg);
  cfg.tag = 0x1234;
  check(dc_log_config_ext_info(&cfg) == 0 && g_ext_config.tag == 0x1234, "the host did not see the tag");
  if (failures == 0) printf("interpose_variables: ok\n");
  return failures == 0 ? 0 : 1;
}
