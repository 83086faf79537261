// Kernel command line: the value of one "name=value" parameter of
// "/proc/cmdline".
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include <memory>

#include "bsp/os.h"
#include "port/port.h"
#include "runtime/os/os_internal.h"
#include "runtime/securec/securec.h"
#include "runtime/task/cancel.h"

namespace bsp::os {

namespace {

constexpr size_t kCmdlineMax = 4096;

struct FreeDeleter {
  void operator()(void *p) const { dc_free(p); }
};

// Reads at most cap bytes of fd into text; returns the count, or -1.
ssize_t read_all(int fd, char *text, size_t cap) {
  size_t got = 0;
  while (got < cap) {
    ssize_t r = port::read(fd, text + got, cap - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// Finds the first space-separated token "name=..." of text and copies what
// follows the "=" up to the end of the token into buf. The last token keeps
// the line end the kernel puts behind it.
char *find_value(const char *text, const char *name, char *buf, u32 buf_len) {
  size_t name_len = strlen(name);
  const char *tok = text;
  while (*tok != '\0') {
    const char *end = strchr(tok, ' ');
    size_t tok_len = end ? static_cast<size_t>(end - tok) : strlen(tok);
    if (tok_len > name_len && strncmp(tok, name, name_len) == 0 && tok[name_len] == '=') {
      const char *val = tok + name_len + 1;
      size_t val_len = tok_len - name_len - 1;
      if (strncpy_s(buf, buf_len, val, val_len) != EOK) {
        buf[0] = '\0';
        return nullptr;  // the value does not fit
      }
      return buf;
    }
    if (end == nullptr) break;
    tok = end + 1;
  }
  return nullptr;
}

}  // namespace

}  // namespace bsp::os

extern "C" {

BSP_API char *dc_cmdline_get_var(const char *name, char *buf, u32 buf_len) {
  bsp::NoCancel nc;
  using namespace bsp::os;
  if (name == nullptr || name[0] == '\0' || buf == nullptr || buf_len == 0) return nullptr;
  bsp::memset_s(buf, buf_len, 0, buf_len);
  std::unique_ptr<char, FreeDeleter> text(
      static_cast<char *>(dc_malloc(static_cast<u32>(kCmdlineMax + 1), kLogFail)));
  if (!text) return nullptr;
  bsp::port::Fd fd(dc_open2("/proc/cmdline", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return nullptr;
  ssize_t n = read_all(fd.get(), text.get(), kCmdlineMax);
  if (n < 0) {
    printf("[dc_cmdline_get_var] read err\n");
    n = 0;
  }
  text.get()[n] = '\0';
  return find_value(text.get(), name, buf, buf_len);
}

}  // extern "C"
