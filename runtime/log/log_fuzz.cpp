// Fuzzes the log call with hostile arguments: any code (level, module),
// any message text, format strings made of the input's text with its
// conversions limited to %s (each given a string), lines far past the
// 511-character limit, into the public window and its mirror file, with
// the console threshold taken from the input (console output goes to
// /dev/null).
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "bsp/log.h"
#include "bsp/logwin.h"
#include "fuzz/fuzz_input.h"
#include "sim/uio.h"

namespace {

constexpr uint64_t kBase = 0x80000000ull;

// A format of the input's text in which every conversion is "%s" (or "%%"),
// at most kMaxArgs of them.
constexpr int kMaxArgs = 8;
std::string tame_format(const std::string &text) {
  std::string f;
  int convs = 0;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '\0') break;
    if (c != '%') {
      f += c;
    } else if (i + 1 < text.size() && text[i + 1] == '%') {
      f += "%%";
      i++;
    } else if (convs < kMaxArgs) {
      f += "%s";
      convs++;
    } else {
      f += "%%";
    }
  }
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  sim::Board &b = bsp::fuzz::board();
  static auto mem = sim::add_uio(b, "logmem", {{"logmem", kBase, 0x10000}});
  fflush(stdout);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  close(null);
  if (dc_log_init(kBase + 0x10, 0x4000) != 0) return 1;
  static std::string mirror = b.host_path("/tmp");
  g_saveLogDir = const_cast<char *>(mirror.c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  bsp::fuzz::Input in(data, size);
  const u32 code = in.u32();
  dc_log_set_level(in.byte() % 6);
  std::string arg = in.bytes(in.u32() % 2048);
  std::string text = in.rest();
  const char *a = arg.c_str();
  dc_log_msg(code, "%s", text.c_str());
  dc_log_msg_ext(code, "%.*s|%s", static_cast<int>(text.size()), text.data(), a);
  const std::string fmt = tame_format(text);
  dc_log_msg(code, fmt.c_str(), a, a, a, a, a, a, a, a);
  (void)__bsp_log(code & 0xF, fmt.c_str(), a, a, a, a, a, a, a, a);
  return 0;
}
