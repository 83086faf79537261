// The sub-command registry and its parser: named diagnostic commands ("name"
// or "name:arguments") registered by the host, each run with its output
// going into the parser's output file, between a clear and a dump of the
// kernel's crash-log region.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>

#include "bsp/exec.h"
#include "bsp/log.h"
#include "bsp/mml.h"
#include "bsp/os.h"
#include "diag/mml/mml_internal.h"
#include "port/port.h"
#include "runtime/securec/securec.h"

extern "C" {

BSP_API dc_mml_scmd_entry g_mml_scmd_head = {&g_mml_scmd_head, &g_mml_scmd_head, {0}, nullptr, nullptr};

}  // extern "C"

namespace bsp::mml {

namespace {

std::atomic<DumpTargetFn> g_dump_target_hook{nullptr};

void set_cpudfx_target(FILE *stream) {
  if (DumpTargetFn fn = g_dump_target_hook.load(std::memory_order_acquire)) fn(stream);
}

// The earliest registration whose name equals name[0..len).
const dc_mml_scmd_entry *find_entry(const char *name, size_t len) {
  if (len >= DC_MML_SCMD_NAME_LEN) return nullptr;
  for (const dc_mml_scmd_entry *e = g_mml_scmd_head.next; e != &g_mml_scmd_head; e = e->next) {
    if (strncmp(e->name, name, len) == 0 && e->name[len] == '\0') return e;
  }
  return nullptr;
}

}  // namespace

void set_dump_target_hook(DumpTargetFn fn) { g_dump_target_hook.store(fn, std::memory_order_release); }

}  // namespace bsp::mml

using namespace bsp;
using namespace bsp::mml;

extern "C" {

BSP_API u32 dc_mml_scmd_register(const char *name, dc_mml_scmd_fn handler, const char *help) {
  if (name == nullptr) return DC_MML_ERR_PARAM;
  auto *e = static_cast<dc_mml_scmd_entry *>(dc_malloc_zero(sizeof(dc_mml_scmd_entry), kAllocEntry));
  if (e == nullptr) return DC_MML_ERR_NOMEM;
  if (strnlen_s(name, DC_MML_SCMD_NAME_LEN) >= DC_MML_SCMD_NAME_LEN ||
      strcpy_s(e->name, sizeof e->name, name) != 0) {
    dc_free(e);
    return DC_MML_ERR_PARAM;
  }
  e->handler = handler;
  e->help = help;
  e->next = &g_mml_scmd_head;
  e->prev = g_mml_scmd_head.prev;
  g_mml_scmd_head.prev->next = e;
  g_mml_scmd_head.prev = e;
  return 0;
}

BSP_API u32 dc_mml_scmd_parser(const char *cmd, const char *outfile) {
  if (cmd == nullptr || outfile == nullptr || strnlen_s(outfile, DC_PATH_MAX + 1) > DC_PATH_MAX)
    return DC_MML_ERR_PARAM;
  char *path = static_cast<char *>(dc_malloc_zero(DC_PATH_MAX + 1, kAllocPath));
  if (path == nullptr) {
    printf("dc_malloc_zero err, errno:%d\n", errno);
    return DC_MML_ERR_NOMEM;
  }
  // The output file is always made anew as a file of ours: a file or a
  // planted link already at the name is replaced, never written through.
  (void)strcpy_s(path, DC_PATH_MAX + 1, outfile);
  struct stat st;
  if (port::lstat(path, &st) == 0) printf("[save_ver_to_file] file existed\n");
  port::Fd fd(create_private(path));
  FILE *out = fd.ok() ? fdopen(fd.get(), "w+") : nullptr;
  if (out == nullptr) {
    dc_free(path);
    return DC_MML_ERR_OPEN;
  }
  fd.release();

  dc_mml_scmd_printf_set(out);
  set_cpudfx_target(out);
  dc_dfx_kmsg_clear();

  const char *colon = strchr(cmd, ':');
  size_t name_len = colon != nullptr ? static_cast<size_t>(colon - cmd) : strlen(cmd);
  const dc_mml_scmd_entry *e = find_entry(cmd, name_len);
  u32 rc;
  if (e == nullptr) {
    rc = DC_MML_ERR_PARAM;
  } else if (e->handler == nullptr) {
    rc = DC_MML_ERR_NO_HANDLER;
  } else {
    u32 r = e->handler(colon != nullptr ? colon : cmd + name_len);
    dc_mml_scmd_printf("rc=0x%X=%d\n", r, static_cast<int>(r));
    rc = 0;
  }

  dc_dfx_kmsg_dump(out);
  fflush(out);
  dc_mml_scmd_printf_set(nullptr);
  set_cpudfx_target(nullptr);
  fclose(out);
  dc_free(path);
  return rc;
}

BSP_API u32 dc_mml_scmd_show_help(const char *arg) {
  if (arg == nullptr || arg[0] == '\0') {
    for (const dc_mml_scmd_entry *e = g_mml_scmd_head.next; e != &g_mml_scmd_head; e = e->next)
      dc_mml_scmd_printf("%s\n", e->name);
    return 0;
  }
  if (dc_regex_verify(arg, "^:[a-zA-Z0-9_-]\\+$") != 0) return DC_MML_ERR_HELP_ARG;
  const char *key = arg + 1;
  size_t klen = strlen(key);
  for (const dc_mml_scmd_entry *e = g_mml_scmd_head.next; e != &g_mml_scmd_head; e = e->next) {
    if (strncmp(e->name, key, klen) != 0) continue;
    dc_mml_scmd_printf("%s\n", e->name);
    if (e->name[klen] == '\0' && e->help != nullptr) dc_mml_scmd_printf("%s\n", e->help);
  }
  return 0;
}

}  // extern "C"
