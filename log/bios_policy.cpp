// BIOS image fields (version text, bind-file number) and the BIOS update
// policy judged from the "UPDATEVINFO=" rule string of the kernel command
// line.
//
// The image is the caller's and is only read: every offset found in it is
// checked against the image length in 64-bit arithmetic before the bytes
// behind it are touched.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include "bsp/fwlog.h"
#include "bsp/log.h"
#include "bsp/os.h"
#include "port/port.h"
#include "runtime/securec/securec.h"

namespace bsp::fwlog {

namespace {

// Every message of these functions is logged under this one id.
constexpr u32 kLogFail = 0x1B10001u;
constexpr u64 kBase = 0x10000;
constexpr u64 kJumpOff = 0x10044;
constexpr u32 kJumpMax = 0x3FFFFF;
constexpr u64 kVerBlockLen = 32;
// Longest rule string accepted; the local copy has one byte more for the closing zero.
constexpr size_t kRuleMax = 255;
constexpr size_t kTokenMax = 32;
constexpr size_t kCmdlineMax = 65536;
constexpr const char kVarName[] = "UPDATEVINFO=";
// Reported for an image without a "ver=" text. It parses to all zeros, so it is below every rule
// version that has a non-zero part.
constexpr const char kDefaultVer[] = "00.00.00T00";

// Little-endian u32 at byte offset off; the caller has checked off + 4.
u32 word_at(const u32 *image, u64 off) {
  // Reading single bytes keeps the result the same on any host byte order and needs no alignment
  // of off.
  const u8 *p = reinterpret_cast<const u8 *>(image) + off;
  return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
         static_cast<u32>(p[3]) << 24;
}

// A version as up to four decimal numbers separated by "." or "T".
struct Version {
  u32 part[4] = {};
};

bool parse_version(const char *s, Version *v) {
  *v = Version{};
  int k = 0;
  bool digit = false;
  for (const char *c = s; *c != '\0'; c++) {
    if (*c >= '0' && *c <= '9') {
      // Keeps the next step within 32 bits: 429496728 * 10 + 9 is 4294967289, which still fits.
      if (v->part[k] > 429496728u) return false;
      v->part[k] = v->part[k] * 10 + static_cast<u32>(*c - '0');
      digit = true;
    } else if ((*c == '.' || *c == 'T') && digit && k < 3) {
      k++;
      digit = false;
    } else {
      return false;
    }
  }
  return digit;
}

// The leading numbers of a version text: what follows them (padding, a
// build suffix) is not part of the version.
bool parse_leading(const char *s, Version *v) {
  *v = Version{};
  int k = 0;
  const char *c = s;
  if (*c < '0' || *c > '9') return false;
  for (;;) {
    while (*c >= '0' && *c <= '9') {
      if (v->part[k] > 429496728u) return false;
      v->part[k] = v->part[k] * 10 + static_cast<u32>(*c - '0');
      c++;
    }
    if ((*c != '.' && *c != 'T') || k == 3 || c[1] < '0' || c[1] > '9') return true;
    k++;
    c++;
  }
}

// The first part that differs decides, so 1.9 is below 2.0. Equal versions are not below each
// other, which lets an image pass when it has exactly the version a rule names.
bool below(const Version &a, const Version &b) {
  for (int i = 0; i < 4; i++) {
    if (a.part[i] != b.part[i]) return a.part[i] < b.part[i];
  }
  return false;
}

// Reads the whole command line (up to kCmdlineMax bytes) into a dc_malloc
// buffer. Returns 0, or the open / empty failure.
u32 read_cmdline(char **out, size_t *len) {
  *out = nullptr;
  *len = 0;
  port::Fd fd(port::open("/proc/cmdline", O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return DC_FWLOG_ERR_CMDLINE_OPEN;
  // The extra byte holds the closing zero. On success the caller owns the buffer and must release
  // it with dc_free.
  char *buf = static_cast<char *>(dc_malloc(kCmdlineMax + 1, kLogFail));
  if (buf == nullptr) return DC_FWLOG_ERR_CMDLINE_EMPTY;
  size_t n = 0;
  // A single read may return only part of the text, so reading goes on until the end or until the
  // buffer is full.
  while (n < kCmdlineMax) {
    ssize_t r = port::read(fd.get(), buf + n, kCmdlineMax - n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    n += static_cast<size_t>(r);
  }
  buf[n] = '\0';
  if (n == 0) {
    dc_free(buf);
    return DC_FWLOG_ERR_CMDLINE_EMPTY;
  }
  *out = buf;
  *len = n;
  return 0;
}

// The value of the variable "UPDATEVINFO=" standing as a whole word on the
// command line (the first one when it is given twice, the one
// dc_cmdline_get_var reads), or NULL.
const char *find_rules(const char *cmdline, size_t *rule_len) {
  const char *found = nullptr;
  for (const char *p = cmdline; found == nullptr && (p = strstr(p, kVarName)) != nullptr; p++) {
    if (p == cmdline || p[-1] == ' ' || p[-1] == '\n' || p[-1] == '\t') found = p;
  }
  if (found == nullptr) return nullptr;
  const char *v = found + strlen(kVarName);
  *rule_len = strcspn(v, " \t\n");
  return v;
}

// Reads one operand behind position *pos of the rule string: an optional ","
// is stepped over, then the text up to the next "," or the end (at most 32
// characters); a "," behind it is stepped over as well.
bool read_token(const char *rules, size_t *pos, Version *v) {
  // In "1,02.00,2,03.00" the call starts at 1, takes "02.00" from 2 to 6, steps over the comma at
  // 7 and leaves *pos at 8, where the next rule digit stands.
  size_t p = *pos;
  if (rules[p] == ',') p++;
  size_t start = p;
  while (rules[p] != '\0' && rules[p] != ',') p++;
  size_t n = p - start;
  // This also keeps the copy below within tok.
  if (n == 0 || n > kTokenMax) return false;
  char tok[kTokenMax + 1];
  memcpy(tok, rules + start, n);
  tok[n] = '\0';
  if (rules[p] == ',') p++;
  *pos = p;
  return parse_version(tok, v);
}

}  // namespace

// Follows a chain of offsets through the image: the jump word leads to a block, a count in that
// block leads to the 32-byte text, and each step is checked against file_len first. With a jump
// word of 0x100 and a count of 2, the block is at 0x10100, the count at 0x10180 and the text at
// 0x10190 + 32 = 0x101B0.
u32 version_by_bios_file(const u32 *image, u32 file_len, char *ver, i32 ver_len) {
  if (image == nullptr || ver == nullptr || ver_len != DC_BIOS_VER_LEN) {
    dc_log_msg(kLogFail, "get version by bios file failed.\n");
    return DC_FWLOG_ERR;
  }
  // The jump word itself must lie inside the image.
  if (file_len < kJumpOff + 4) {
    dc_log_msg(kLogFail, "1Invalid file_len=0x%x\n", file_len);
    return DC_FWLOG_ERR_LEN;
  }
  u64 p = word_at(image, kJumpOff);
  u64 cfg = kBase + p;
  if (p == 0 || p > kJumpMax || cfg + 0x18 > file_len) {
    dc_log_msg(kLogFail, "2Invalid file_len=0x%x, tmp_pos=0x%x\n", file_len, static_cast<u32>(cfg));
    return DC_FWLOG_ERR_LEN;
  }
  if (cfg + 0x84 > file_len) {
    dc_log_msg(kLogFail, "3Invalid file_len=0x%x, tmp_pos=0x%x\n", file_len, static_cast<u32>(cfg + 0x80));
    return DC_FWLOG_ERR_LEN;
  }
  u64 n = word_at(image, cfg + 0x80);
  // n may be any 32-bit value; in 64 bits 16 * n cannot wrap, so the check below is reliable.
  u64 block = cfg + 0x90 + 16 * n;
  if (block + kVerBlockLen > file_len) {
    dc_log_msg(kLogFail, "4Invalid file_len=0x%x, tmp=0x%x\n", file_len, static_cast<u32>(block));
    return DC_FWLOG_ERR_LEN;
  }
  char text[kVerBlockLen];
  memcpy(text, reinterpret_cast<const u8 *>(image) + block, sizeof text);
  // The text in the image need not end in a zero byte. Setting one here gives strstr and strcpy_s
  // an end, at the cost of the last character.
  text[sizeof text - 1] = '\0';
  const char *v = strstr(text, "ver=");
  if (v != nullptr) {
    if (strcpy_s(ver, static_cast<size_t>(ver_len), v + 4) != 0) {
      dc_log_msg(kLogFail, "get ver info in pcfx, strcpy failed.\n");
      return DC_FWLOG_ERR_VER_COPY;
    }
    return 0;
  }
  // A missing version text is logged but is no error: the caller gets the default and a result of
  // 0.
  dc_log_msg(kLogFail, "no version, use default.\n");
  if (strcpy_s(ver, static_cast<size_t>(ver_len), kDefaultVer) != 0) {
    dc_log_msg(kLogFail, "set default ver, strcpy failed.\n");
    return DC_FWLOG_ERR_VER_DEFAULT;
  }
  return 0;
}

// Writes the number as decimal text into out, which must hold 32 bytes. A null argument or an
// image shorter than 0x10000 bytes returns with out untouched; each later length or jump failure
// leaves it all zeros.
u32 bios_file_info(const u32 *image, u32 file_len, char *out) {
  const char *fn = "get_bind_file";
  constexpr size_t kOutLen = 32;
  if (image == nullptr || out == nullptr) {
    dc_log_msg(kLogFail, "[%s]Invalid para: file info\n", fn);
    return DC_FWLOG_ERR;
  }
  if (file_len < kBase) {
    dc_log_msg(kLogFail, "[%s]Invalid file length0: file_len=0x%x\n", fn, file_len);
    return DC_FWLOG_ERR_LEN;
  }
  u32 r = 0;
  if (file_len < kJumpOff + 4) {
    dc_log_msg(kLogFail, "[%s]Invalid file length1: file_len=0x%x\n", fn, file_len);
    r = DC_FWLOG_ERR_LEN;
  } else {
    u32 p = word_at(image, kJumpOff);
    u64 cfg = kBase + p;
    if (p == 0 || p > kJumpMax) {
      dc_log_msg(kLogFail, "[%s]invalid pcf jump addr=0x%x\r\n", fn, p);
      r = DC_FWLOG_ERR_LEN;
    } else if (cfg + 0x18 > file_len) {
      dc_log_msg(kLogFail, "[%s]Invalid file length2: file_len=0x%x\n", fn, file_len);
      r = DC_FWLOG_ERR_LEN;
    } else {
      u64 rec = kBase + word_at(image, cfg + 0x14);
      // The whole 80-byte record must lie inside the image, although only the word at its offset
      // 36 is read.
      if (rec + 80 > file_len) {
        dc_log_msg(kLogFail, "[%s]Invalid file length3: file_len=0x%x\n", fn, file_len);
        r = DC_FWLOG_ERR_LEN;
      } else {
        u32 bind = word_at(image, rec + 36);
        memset(out, 0, kOutLen);
        return snprintf_s(out, kOutLen, kOutLen - 1, "%u", bind) > 0 ? 0 : DC_FWLOG_ERR;
      }
    }
  }
  memset(out, 0, kOutLen);
  return r;
}

u32 bios_update_policy(const u32 *image, u32 file_len, u32 *policy) {
  if (image == nullptr || policy == nullptr) {
    dc_log_msg(kLogFail, "get bios update policy para error.\n");
    return DC_FWLOG_ERR;
  }
  *policy = DC_BIOS_POLICY_ALLOW;
  char *cmdline = nullptr;
  size_t clen = 0;
  u32 r = read_cmdline(&cmdline, &clen);
  if (r == DC_FWLOG_ERR_CMDLINE_OPEN) dc_log_msg(kLogFail, "get update info open cmdline failed.\n");
  if (r != 0) {
    *policy = DC_BIOS_POLICY_REFUSE;
    return r;
  }
  struct Release {
    char *p;
    ~Release() { dc_free(p); }
  } release{cmdline};
  size_t rule_len = 0;
  const char *found = find_rules(cmdline, &rule_len);
  if (found == nullptr) return 0;
  if (rule_len > kRuleMax) {
    dc_log_msg(kLogFail, "update info len(0x%x) err.\n", static_cast<unsigned>(kRuleMax + 1));
    *policy = DC_BIOS_POLICY_REFUSE;
    return DC_FWLOG_ERR_RULE_LEN;
  }
  char rules[kRuleMax + 1];
  memcpy(rules, found, rule_len);
  rules[rule_len] = '\0';

  char ver[DC_BIOS_VER_LEN] = {};
  r = version_by_bios_file(image, file_len, ver, DC_BIOS_VER_LEN);
  Version img;
  if (r == 0 && !parse_leading(ver, &img)) r = DC_FWLOG_ERR_RULE;
  if (r != 0) {
    *policy = DC_BIOS_POLICY_REFUSE;
    dc_log_msg(kLogFail, "get bios ver by file failed ret = 0x%x.\n", r);
    return r;
  }

  size_t pos = 0;
  for (;;) {
    if (pos > kRuleMax) {
      dc_log_msg(kLogFail, "bios update policy error. pos = %d\n", static_cast<int>(pos));
      *policy = DC_BIOS_POLICY_REFUSE;
      return DC_FWLOG_ERR_RULE;
    }
    char rule = rules[pos];
    if (rule == '\0') return 0;
    size_t p = pos + 1;
    Version lo, hi;
    bool ok = false;
    if (rule == '1' || rule == '2') {
      ok = read_token(rules, &p, &lo);
      if (ok && below(img, lo)) *policy = rule == '1' ? DC_BIOS_POLICY_REFUSE : DC_BIOS_POLICY_CONFIRM;
    } else if (rule == '3') {
      ok = read_token(rules, &p, &lo) && read_token(rules, &p, &hi);
      if (ok) {
        if (below(img, lo)) *policy = DC_BIOS_POLICY_CONFIRM;
        if (below(img, hi)) {
          *policy = DC_BIOS_POLICY_REFUSE;
          return 0;
        }
      }
    }
    if (!ok) {
      *policy = DC_BIOS_POLICY_REFUSE;
      dc_log_msg(kLogFail, "judge bios update policy error.\n");
      return DC_FWLOG_ERR_RULE;
    }
    if (*policy == DC_BIOS_POLICY_REFUSE) return 0;
    pos = p;
  }
}

}  // namespace bsp::fwlog

extern "C" {

// The three C entry points pass their arguments on unchanged; null pointers and lengths are
// checked in the functions they call.
BSP_API u32 nb_get_bios_update_policy(const u32 *bios_file, u32 file_len, u32 *policy) {
  return bsp::fwlog::bios_update_policy(bios_file, file_len, policy);
}
BSP_API u32 get_version_by_bios_file(const u32 *bios_file, u32 file_len, char *ver, i32 ver_len) {
  return bsp::fwlog::version_by_bios_file(bios_file, file_len, ver, ver_len);
}
BSP_API u32 nb_get_bios_file_info(const u32 *bios_file, u32 file_len, char *out) {
  return bsp::fwlog::bios_file_info(bios_file, file_len, out);
}

}  // extern "C"
