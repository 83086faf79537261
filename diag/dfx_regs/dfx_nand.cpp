// The NAND diagnostics of the NAND controller driver with their erase-count
// statistics file, and the generic statistics storage file.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include <memory>

#include "bsp/inspect.h"
#include "bsp/log.h"
#include "bsp/mml.h"
#include "bsp/os.h"
#include "port/port.h"
#include "runtime/securec/securec.h"

extern "C" {
BSP_API dc_dfx_nand_info g_info[3];
BSP_API dc_dfx_nand_stat g_astTable[2] = {
    {"eraseTimes", &g_info[0].erase_times, &g_info[1].erase_times, &g_info[2].erase_times},
    {"eraseErrTimes", &g_info[0].erase_err_times, &g_info[1].erase_err_times, &g_info[2].erase_err_times},
};
}

namespace bsp::dfx {

u32 g_infonum = 2;

namespace {

constexpr u32 kLogNand = 0x2B00001u;
constexpr u32 kLogName = 0x1B10001u;
constexpr u32 kLogNotice = 0x2B00003u;
constexpr size_t kPathMax = 4096;
constexpr size_t kStatBlock = 1024;
constexpr size_t kStoreLen = 10240;

char g_nand_file[kPathMax + 1];
char g_store_file[kPathMax + 1];
int g_nand_fd = -1;

struct DcFree {
  void operator()(void *p) const { dc_free(p); }
};
using Buf = std::unique_ptr<char, DcFree>;
Buf alloc(size_t n) { return Buf(static_cast<char *>(dc_malloc_zero(static_cast<u32>(n), kLogNand))); }

struct Closer {
  FILE *f;
  ~Closer() {
    if (f != nullptr) fclose(f);
  }
};

// Loads the statistics file's counts: for each entry the number behind the
// last occurrence of its name in the first 1023 bytes.
u32 load_file_values() {
  if (g_nand_file[0] == '\0') {
    dc_log_msg(kLogNand, "Open file check failed\n");
    return 0;
  }
  FILE *f = dc_fopen_s(g_nand_file, static_cast<u32>(strlen(g_nand_file)), "rb");
  if (f == nullptr) {
    FILE *n = dc_fopen_s(g_nand_file, static_cast<u32>(strlen(g_nand_file)), "wb+");
    if (n == nullptr) return 7;
    fclose(n);
    return 0;
  }
  Closer c{f};
  char text[kStatBlock + 1] = {};
  for (u32 e = 0; e < g_infonum; e++) {
    const dc_dfx_nand_stat &s = g_astTable[e];
    if (s.name == nullptr) continue;
    rewind(f);
    size_t got = fread(text, 1, kStatBlock, f);
    text[got < kStatBlock ? got : kStatBlock - 1] = '\0';
    text[kStatBlock - 1] = '\0';
    const char *p = text;
    size_t nlen = strlen(s.name);
    while ((p = strstr(p, s.name)) != nullptr) {
      p += nlen;
      unsigned v = 0;
      int r = sscanf(p, "%u", &v);
      if (r == EOF) {
        dc_log_msg(kLogNand, "sscanf_s failed\n");
        break;
      }
      if (r == 1) *s.file_value = v;
    }
  }
  return 0;
}

u32 nand_init() {
  if (g_nand_fd >= 0) return 0;
  u32 r = load_file_values();
  if (r != 0) return r;
  int fd = dc_open2("/dev/tovi_nand0", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return DC_CPUDFX_ERR_OPEN;
  g_nand_fd = fd;
  return 0;
}

bool init_or_log() {
  u32 r = nand_init();
  if (r == 0) return true;
  dc_log_msg(kLogNand, "dc_dfx_nand_init error(%d)\n", static_cast<int>(r));
  return false;
}

u32 request(u32 cmd, void *arg) {
  int r = dc_ioctl3(g_nand_fd, cmd, reinterpret_cast<u64>(arg));
  if (r != 0) dc_log_msg(kLogNand, "dc_ioctl3(%d, 0x%X) error(%d)\n", g_nand_fd, cmd, errno);
  return static_cast<u32>(r);
}

// The storage file opened with `mode` and its first 10240 bytes read.
struct Store {
  FILE *f = nullptr;
  Buf buf;
  ~Store() {
    if (f != nullptr) fclose(f);
  }
  // 0; 7 not opened, 5 out of memory, 8 shorter than 10240 bytes.
  u32 load(const char *path, const char *mode) {
    f = dc_fopen_s(path, static_cast<u32>(strlen(path)), mode);
    if (f == nullptr) return 7;
    buf = alloc(kStoreLen + 1);
    if (!buf) return 5;
    if (fread(buf.get(), 1, kStoreLen, f) != kStoreLen) {
      printf("fread is error.\n");
      return 8;
    }
    buf.get()[kStoreLen] = '\0';
    return 0;
  }
};

}  // namespace
}  // namespace bsp::dfx

using namespace bsp;
using namespace bsp::dfx;

extern "C" {

BSP_API u32 dc_set_filename(const char *path) {
  if (path == nullptr) {
    dc_log_msg(kLogName, "param is NULL\n");
    return DC_SET_FILENAME_ERR_PARAM;
  }
  size_t n = strnlen(path, kPathMax + 1);
  if (n > kPathMax) {
    dc_log_msg(kLogName, "filepath length error, path: %.64s, len: %zu\n", path, n);
    return DC_SET_FILENAME_ERR_PARAM;
  }
  if (memset_s(g_nand_file, sizeof g_nand_file, 0, sizeof g_nand_file) != 0 ||
      memcpy_s(g_nand_file, sizeof g_nand_file, path, n) != 0) {
    dc_log_msg(kLogName, " memcpy_s fail \n");
    return 7;
  }
  return 0;
}

BSP_API u32 dc_dfx_nand_show_status(const char *arg) {
  if (arg == nullptr || arg[0] != '\0') return DC_NAND_DFX_ERR_PARAM;
  if (!init_or_log()) return DC_NAND_DFX_ERR_INIT;
  int r = dc_ioctl2(g_nand_fd, static_cast<int>(DC_DFX_NAND_SHOW_CMD));
  if (r != 0) {
    dc_log_msg(kLogNand, "dc_ioctl2(%d, 0x%X) error(%d)\n", g_nand_fd, DC_DFX_NAND_SHOW_CMD, errno);
    return static_cast<u32>(r);
  }
  dc_dfx_nand_info rec{};
  u32 rc = request(DC_DFX_NAND_INFO_CMD, &rec);
  if (rc != 0) return rc;
  g_info[1] = rec;
  for (u32 e = 0; e < g_infonum; e++)
    dc_mml_scmd_printf("%s is 0x%x\n", g_astTable[e].name, *g_astTable[e].file_value + *g_astTable[e].drv_value);
  return 0;
}

BSP_API u32 dc_dfx_nand_get_chip_id(u32 index, u8 *id) {
  if (!init_or_log()) return DC_NAND_DFX_ERR_INIT;
  u8 rec[32] = {};
  memcpy(rec, &index, sizeof index);
  u32 r = request(DC_DFX_NAND_CHIP_ID_CMD, rec);
  if (id == nullptr) {
    dc_log_msg(kLogNand, "id is null pointer!\n");
    return DC_NAND_DFX_ERR_PARAM;
  }
  if (memcpy_s(id, 5, rec + 4, 5) != 0) return DC_NAND_DFX_ERR_PARAM;
  return r;
}

BSP_API u32 dc_dfx_nand_get_info(void *info) {
  if (info == nullptr) return DC_NAND_DFX_ERR_PARAM;
  memset(info, 0, sizeof(dc_dfx_nand_info));
  if (!init_or_log()) return DC_NAND_DFX_ERR_INIT;
  return request(DC_DFX_NAND_INFO_CMD, info);
}

BSP_API u32 dc_dfx_nand_get_pin_err_info(u8 *info) {
  if (info == nullptr) return DC_NAND_DFX_ERR_PARAM;
  *info = 0;
  if (!init_or_log()) return DC_NAND_DFX_ERR_INIT;
  return request(DC_DFX_NAND_PIN_ERR_CMD, info);
}

BSP_API u32 dc_set_nand_flash_new_stainfo(void) {
  if (!init_or_log()) return DC_NAND_DFX_ERR_INIT;
  dc_dfx_nand_info rec{};
  u32 rc = request(DC_DFX_NAND_INFO_CMD, &rec);
  if (rc != 0) return rc;
  g_info[1] = rec;
  for (u32 e = 0; e < g_infonum; e++) *g_astTable[e].sum = *g_astTable[e].file_value + *g_astTable[e].drv_value;
  FILE *f = dc_fopen_s(g_nand_file, static_cast<u32>(strlen(g_nand_file)), "wb+");
  if (f == nullptr) return 7;
  Closer c{f};
  Buf block = alloc(kStatBlock);
  if (!block) return 5;
  int w = snprintf_s(block.get(), kStatBlock, 200, "%s%u %s%u", g_astTable[0].name, *g_astTable[0].sum,
                     g_astTable[1].name, *g_astTable[1].sum);
  if (w < 0) dc_log_msg(kLogNotice, "sprintf_s failed!rc = 0x%x\n", static_cast<unsigned>(w));
  if (fwrite(block.get(), 1, kStatBlock, f) != kStatBlock || fflush(f) != 0) return 7;
  return 0;
}

BSP_API u32 dc_create_storage_file(const char *path) {
  if (path == nullptr) {
    printf("%s: param is NULL\n", "dc_create_storage_file");
    return 1;
  }
  size_t n = strnlen(path, kPathMax + 1);
  if (n > kPathMax) return 7;
  FILE *f = dc_fopen_s(path, static_cast<u32>(n), "wb+");
  if (f == nullptr) return 7;
  fclose(f);
  if (memset_s(g_store_file, sizeof g_store_file, 0, sizeof g_store_file) != 0 ||
      memcpy_s(g_store_file, sizeof g_store_file, path, n) != 0)
    return 7;
  return 0;
}

BSP_API u32 dc_get_flash_last_stainfo(const char *name, u32 *value) {
  if (value == nullptr) return 1;
  *value = 0;
  if (g_store_file[0] == '\0') return 3;
  Store st;
  u32 r = st.load(g_store_file, "rb");
  if (r != 0) return r;
  if (name == nullptr || name[0] == '\0') return 0;
  const char *p = st.buf.get();
  size_t nlen = strlen(name);
  while ((p = strstr(p, name)) != nullptr) {
    p += nlen;
    unsigned v = 0;
    if (sscanf(p, "%u", &v) != 1) return 1;
    *value = v;
  }
  return 0;
}

BSP_API u32 dc_set_flash_new_stainfo(const char *name, u32 value) {
  Buf path = alloc(kPathMax + 1);
  if (!path) {
    printf("dc_malloc_zero err, errno:%d\n", errno);
    return 5;
  }
  size_t n = strnlen(g_store_file, kPathMax + 1);
  if (n == 0 || n > kPathMax || port::realpath(g_store_file, path.get(), kPathMax) != 0) return 7;
  Store st;
  u32 r = st.load(path.get(), "r+b");
  if (r != 0) return r;
  if (name == nullptr || name[0] == '\0') return 0;
  char *buf_start = st.buf.get();
  char *p = strstr(buf_start, name);
  if (p == nullptr) return 0;
  p += strlen(name);
  size_t room = static_cast<size_t>(buf_start + kStoreLen - p);
  char num[12];
  int w = snprintf(num, sizeof num, "%u", value);
  if (w < 0 || static_cast<size_t>(w) + 1 > room) return 1;
  memcpy(p, num, static_cast<size_t>(w) + 1);
  // The block goes back where it was read, so that the next read finds it.
  if (fseek(st.f, 0, SEEK_SET) != 0 || fwrite(buf_start, 1, kStoreLen, st.f) != kStoreLen || fflush(st.f) != 0)
    return 7;
  return 0;
}

}  // extern "C"
