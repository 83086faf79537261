/* A host program that defines functions with the names of several of the
 * library's exported functions. The library's own calls must still reach
 * its own functions: salts stay random, entropy keeps flowing, memory is
 * still allocated and the library's log lines do not land here. */
#include <bsp/bsp.h>
#include <stdio.h>
#include <string.h>

static int g_host_calls;

u32 get_random(u8 *buf, u32 len) {
  memset(buf, 0xAA, len);
  g_host_calls++;
  return 0;
}
void *sha256(u8 out[32], const u8 *data, i64 len) {
  (void)data;
  (void)len;
  memset(out, 0, 32);
  g_host_calls++;
  return out;
}
u64 str2int(const char *text, i32 mode) {
  (void)text;
  (void)mode;
  g_host_calls++;
  return 42;
}
u32 cache_info_get(u32 *walk_len, u32 *line, void **buf_a, void **buf_b) {
  (void)walk_len;
  (void)line;
  (void)buf_a;
  (void)buf_b;
  g_host_calls++;
  return 1;
}
void *dc_malloc(u32 size, u32 module_id) {
  (void)size;
  (void)module_id;
  g_host_calls++;
  return NULL;
}
void *dc_malloc_zero(u32 size, u32 module_id) {
  (void)size;
  (void)module_id;
  g_host_calls++;
  return NULL;
}
void dc_log_msg(u32 code, const char *fmt, ...) {
  (void)code;
  (void)fmt;
  g_host_calls++;
}

static int failures;

static void check(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "interpose_functions: %s\n", what);
    failures++;
  }
}

int main(void) {
  u8 a[16], b[16], aa[16];
  memset(aa, 0xAA, sizeof aa);
  check(create_salt(a) == 0 && create_salt(b) == 0, "create_salt failed");
  check(memcmp(a, b, sizeof a) != 0, "create_salt gave the same salt twice");

  u8 e1[32] = {0}, e2[32] = {0};
  check(entropy_get(e1, sizeof e1) == 0, "entropy_get used the host's cache_info_get");
  dc_entropy_read(e2, (i32)sizeof e2);
  check(memcmp(e1, e2, sizeof e1) != 0, "entropy is not random");

  void *s = dc_sem_create(0, 1, 0);
  check(s != NULL, "dc_sem_create used the host's dc_malloc_zero");
  if (s != NULL) dc_sem_delete(s);

  /* The first call tries the driver's log area; the second logs a line
   * through the library's dc_log_msg. */
  (void)__bsp_log(1, "first\n");
  (void)__bsp_log(1, "interpose_functions: library line\n");

  const int calls = g_host_calls;
  check(calls == 0, "the library called a host function");
  /* The host's own calls reach its own functions. */
  u8 r[16];
  get_random(r, sizeof r);
  check(memcmp(r, aa, sizeof r) == 0 && g_host_calls == calls + 1, "host call did not reach the host");
  if (failures == 0) printf("interpose_functions: ok\n");
  return failures == 0 ? 0 : 1;
}
