// The CPU diagnostics text of the kernel's CPU DFX driver, written to the
// running operator command's output (or standard output).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <memory>

#include "bsp/exec.h"
#include "bsp/inspect.h"
#include "bsp/log.h"
#include "bsp/os.h"
#include "bsp/sem.h"
#include "diag/mml/mml_internal.h"
#include "port/port.h"

extern "C" {
BSP_API FILE *g_mml_outbuff_fd = nullptr;
}

namespace bsp::dfx {
namespace {

constexpr u32 kLogFail = 0x1B30001u;
constexpr u32 kShareId = 0x100001u;
constexpr size_t kPathLen = 4097;

// The output lock (share id 0x100001), made on first use; while it cannot
// be made the functions work without it.
void *output_lock() {
  static std::atomic<void *> sem{nullptr};
  void *s = sem.load(std::memory_order_acquire);
  if (s != nullptr) return s;
  void *made = dc_sem_create(1, 1, kShareId);
  if (made == nullptr) return nullptr;
  void *expected = nullptr;
  if (!sem.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
    dc_sem_delete(made);
    return expected;
  }
  return made;
}

class Held {
 public:
  Held() : s_(output_lock()) {
    if (s_ != nullptr && dc_sem_down(s_) != 0) s_ = nullptr;
  }
  ~Held() {
    if (s_ != nullptr) dc_sem_up(s_);
  }
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;

 private:
  void *s_;
};

struct DcFree {
  void operator()(void *p) const { dc_free(p); }
};

// The operator shell hands its output file to the CPU diagnostics around
// every sub-command. The hook is a plain pointer store, made when this part
// of the library is loaded.
[[maybe_unused]] const bool g_hooked = (mml::set_dump_target_hook(&dc_mml_cpudfx_dump_set), true);

}  // namespace
}  // namespace bsp::dfx

using namespace bsp;
using namespace bsp::dfx;

extern "C" {

BSP_API void dc_mml_cpudfx_dump_set(FILE *stream) {
  Held h;
  g_mml_outbuff_fd = stream;
}

BSP_API u32 dc_mml_cpudfx_buf_dump(const void *buf, u64 n) {
  if (buf == nullptr || n == 0) return DC_CPUDFX_ERR_EMPTY;
  FILE *out;
  {
    Held h;
    out = g_mml_outbuff_fd != nullptr ? g_mml_outbuff_fd : stdout;
    fwrite(buf, 1, n, out);
  }
  fflush(out);
  return 0;
}

BSP_API u32 dc_mml_cpudfx_get_info(const char *arg) {
  u32 v[5] = {};
  if (arg == nullptr || arg[0] != ':' ||
      dc_regex_verify(arg, "^:[0-9]\\+,[0-9]\\+,[0-9]\\+,[0-9]\\+,[0-9]\\+$") != 0 ||
      sscanf(arg, ":%u,%u,%u,%u,%u", &v[0], &v[1], &v[2], &v[3], &v[4]) != 5) {
    dc_log_msg(kLogFail, "para error!\n");
    return DC_DFX_ERR_PARAM;
  }
  std::unique_ptr<char, DcFree> buf(static_cast<char *>(dc_malloc_zero(DC_CPUDFX_BUF_LEN, kLogFail)));
  if (!buf) return DC_DFX_ERR_NOMEM;
  dc_cpudfx_req req{};
  req.buf = reinterpret_cast<u64>(buf.get());
  req.len = DC_CPUDFX_BUF_LEN;
  memcpy(req.value, v, sizeof v);
  char path[kPathLen] = {};
  if (port::realpath("/dev/ng_cpu_dfx0", path, sizeof path - 1) != 0) return DC_DFX_ERR_PATH;
  port::Fd fd(port::open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) {
    dc_log_msg(kLogFail, "Err open!err=%d\n", errno);
    return DC_CPUDFX_ERR_OPEN;
  }
  int r = port::ioctl(fd.get(), DC_CPUDFX_CMD, &req);
  if (r != 0) {
    dc_log_msg(kLogFail, "Err ioctl!ret=0x%x,err=%d\n", static_cast<unsigned>(r), errno);
    return static_cast<u32>(r);
  }
  fd.reset();
  // The driver's text ends at its terminator, or at the buffer's end.
  buf.get()[DC_CPUDFX_BUF_LEN - 1] = '\0';
  return dc_mml_cpudfx_buf_dump(buf.get(), strlen(buf.get()));
}

}  // extern "C"
