// Search for a symbol in the shared libraries loaded into the process.
#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <string.h>

#include <mutex>

#include "bsp/log.h"
#include "bsp/os.h"
#include "bsp/task.h"
#include "port/port.h"
#include "runtime/securec/securec.h"

namespace {

constexpr u32 kModule = 0x100000u;
constexpr u32 kLogNotice = 0x00100003u;
constexpr unsigned kMaxLibs = 40;

// Path names of the first loaded objects, in the loader's order, made once.
char *g_libs[kMaxLibs];
unsigned g_lib_count = 0;
std::once_flag g_libs_once;

int collect(struct dl_phdr_info *info, size_t, void *) {
  const char *name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  dc_log_msg(kLogNotice, "Dynamic lib: name<%s> addr<0x%x>\n", name, static_cast<unsigned>(info->dlpi_addr));
  if (g_lib_count >= kMaxLibs) return 0;
  size_t len = strlen(name);
  auto *copy = static_cast<char *>(dc_malloc(static_cast<u32>(len + 1), kModule));
  if (copy == nullptr) return 0;
  if (bsp::strcpy_s(copy, len + 1, name) != bsp::EOK) {
    dc_free(copy);
    return 0;
  }
  g_libs[g_lib_count++] = copy;
  return 0;
}

void *find_in(const char *lib, const char *symbol) {
  // The names come from the dynamic loader and are host paths, never board
  // paths: resolve them with the Linux backend, unmapped. Names that do not
  // resolve (the program's own empty name, the vDSO) are skipped.
  char resolved[PATH_MAX];
  if (lib[0] == '\0' || bsp::port::linux_backend().realpath(lib, resolved, sizeof resolved) != 0) return nullptr;
  void *h = dlopen(resolved, RTLD_LAZY | RTLD_GLOBAL);
  if (h == nullptr) return nullptr;
  void *addr = dlsym(h, symbol);
  dlclose(h);
  return addr;
}

}  // namespace

extern "C" {

BSP_API u32 dc_symbol_lookup(const char *symbol, void **addr, void **addr2) {
  if (symbol == nullptr) return DC_TASK_ERR_PARAM;
  std::call_once(g_libs_once, [] { dl_iterate_phdr(collect, nullptr); });
  for (unsigned i = 0; i < g_lib_count; i++) {
    void *a = find_in(g_libs[i], symbol);
    if (a == nullptr) continue;
    if (addr != nullptr) *addr = a;
    if (addr2 != nullptr) *addr2 = a;
    return 0;
  }
  return DC_TASK_ERR_PARAM;
}

}  // extern "C"
