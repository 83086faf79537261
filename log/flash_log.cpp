// The log record kept in flash: its text copied into a file, then the record
// marked empty. The head is marked only once the file is written and closed,
// and every position taken from flash is checked against the data area read.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>

#include "bsp/flash.h"
#include "bsp/log.h"
#include "bsp/logsave.h"
#include "bsp/os.h"
#include "log/archive_files.h"
#include "port/port.h"
#include "runtime/securec/securec.h"

namespace bsp::logsave {

namespace {

constexpr u32 kLogFail = 0x1B10001u;
constexpr u32 kWriteFailed = 9;
constexpr int kWriteAttempts = 5;

// Resolves path; a last component that does not exist yet is kept as given
// behind its resolved directory.
bool resolve(const char *path, char *out, size_t cap) {
  // An existing path is settled here. Only ENOENT leads on to the fallback below; a different
  // failure, such as a directory that may not be searched, refuses the path.
  if (port::realpath(path, out, cap) == 0) return true;
  if (errno != ENOENT) return false;
  const char *slash = strrchr(path, '/');
  const char *name = slash ? slash + 1 : path;
  // A last component that cannot name a new file is refused: "logs/" leaves an empty name, and "."
  // or ".." would name a directory.
  if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  char dir[kPathCap];
  // A bare "a.txt" belongs to the directory "."; "/var/a.txt" copies the four characters "/var".
  // For "/a.txt" the slash is at index 0, so one character is copied to keep "/" instead of an
  // empty string.
  if (slash == nullptr) {
    (void)strcpy_s(dir, sizeof dir, ".");
  } else if (strncpy_s(dir, sizeof dir, path, slash == path ? 1 : static_cast<size_t>(slash - path)) != 0) {
    return false;
  }
  char rdir[kPathCap];
  if (port::realpath(dir, rdir, sizeof rdir) != 0) return false;
  return snprintf_s(out, cap, cap - 1, "%s/%s", rdir, name) > 0;
}

// Owns one dc_malloc block, so the many early returns of save_flash_log need no free of their own.
struct Buf {
  uint8_t *p = nullptr;
  ~Buf() { dc_free(p); }
};

}  // namespace

// Reads the head, then the entire record, writes the text to the file and last writes the head
// back as empty. The file is created or truncated before flash is read, so a call that finds no
// text still leaves an empty file.
u32 save_flash_log(u32 index, u32 offset, const char *path) {
  if (path == nullptr) {
    dc_log_msg(kLogFail, "Invalid parameter for dump flash log\n");
    return DC_LOGSAVE_ERR_PARAM;
  }
  if (strnlen_s(path, kPathCap + 1) > kPathCap) return DC_LOGSAVE_ERR_PARAM;
  Buf real;
  real.p = static_cast<uint8_t *>(dc_malloc(kPathCap, kLogFail));
  if (real.p == nullptr) return DC_LOGSAVE_ERR_NOMEM;
  char *rpath = reinterpret_cast<char *>(real.p);
  if (!resolve(path, rpath, kPathCap)) return DC_LOGSAVE_ERR_PARAM;
  // rpath is already resolved, so O_NOFOLLOW refuses a symbolic link that takes the place of the
  // last component after that step.
  port::Fd fd(port::open(rpath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0660));
  if (!fd.ok()) {
    dc_log_msg(kLogFail, "Open file(%s) failed\n", rpath);
    return DC_LOGSAVE_ERR_OPEN;
  }
  dc_flash_log_head head;
  // The head is read alone first because its area_size decides how much to allocate and read next.
  u32 r = dc_flash_read(index, offset, DC_FLASH_LOG_HEAD_LEN, &head);
  if (r != 0) {
    dc_log_msg(kLogFail, "Read flash failed: index=0x%x, offset=0x%x, size=%d\n", index, offset,
               static_cast<int>(DC_FLASH_LOG_HEAD_LEN));
    return r;
  }
  if (head.magic != DC_FLASH_LOG_MAGIC) {
    dc_log_msg(kLogFail, "No flash log record(magic: 0x%x)\n", head.magic);
    return DC_LOGSAVE_ERR_NOHEAD;
  }
  // The limit is applied before area_size enters the sum and the allocation below.
  if (head.area_size > DC_FLASH_LOG_AREA_MAX) {
    dc_log_msg(kLogFail, "Head size too large\n");
    return DC_LOGSAVE_ERR_NOHEAD;
  }
  u32 total = head.area_size + DC_FLASH_LOG_HEAD_LEN;
  Buf rec;
  rec.p = static_cast<uint8_t *>(dc_malloc(total, kLogFail));
  if (rec.p == nullptr) {
    dc_log_msg(kLogFail, "Malloc failed for save flash log: size=0x%x\n", total);
    return DC_LOGSAVE_ERR_NOMEM;
  }
  r = dc_flash_read(index, offset, total, rec.p);
  if (r != 0) {
    dc_log_msg(kLogFail, "Read flash log failed: size=0x%x\n", total);
    return r;
  }
  // From here on the head comes from the same read as the text. Its area_size may differ from the
  // one total was built from, which is why it is compared with total again below.
  memcpy(&head, rec.p, sizeof head);
  if (head.magic != DC_FLASH_LOG_MAGIC) {
    // The head changed between the two reads: no record to trust.
    dc_log_msg(kLogFail, "Invalid flash log magic: 0x%x\n", head.magic);
    return DC_LOGSAVE_ERR_NOHEAD;
  }
  // end equal to start is the empty form this function itself leaves behind, and it counts as
  // success. Leaving here also keeps the subtraction below from wrapping.
  if (head.end <= head.start) {
    dc_log_msg(kLogFail, "No flash log record\n");
    return 0;
  }
  u32 n = head.end - head.start;
  // The text must lie within the data area that was read.
  if (n > DC_FLASH_LOG_TEXT_MAX || n > total - DC_FLASH_LOG_HEAD_LEN || head.area_size > total - DC_FLASH_LOG_HEAD_LEN) {
    dc_log_msg(kLogFail, "Invaild log size: %uz\n", n);
    return DC_LOGSAVE_ERR_PARAM;
  }
  const uint8_t *text = rec.p + DC_FLASH_LOG_HEAD_LEN;
  u32 done = 0;
  // Counts writes that stored nothing. Progress does not reset it, so the fifth such write in the
  // whole copy ends it; EINTR is not counted.
  int idle = 0;
  while (done < n) {
    ssize_t w = port::write(fd.get(), text + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (++idle >= kWriteAttempts) {
        dc_log_msg(kLogFail, "Write flash log to file failed\n");
        return kWriteFailed;
      }
      continue;
    }
    done += static_cast<u32>(w);
  }
  // Both steps must succeed before flash is touched, since a delayed write error may show up only
  // at fsync or close.
  if (port::active().fsync(fd.get()) != 0 || fd.reset() != 0) {
    dc_log_msg(kLogFail, "Write flash log to file failed\n");
    return kWriteFailed;
  }
  head.end = head.start;
  head.dump_count += 1;
  r = dc_flash_write(index, offset, DC_FLASH_LOG_HEAD_LEN, &head);
  // The file is complete at this point, but the record may still be marked full, so a later call
  // can copy the same text again.
  if (r != 0) {
    dc_log_msg(kLogFail, "Clean flash log failed\n");
    return r;
  }
  return 0;
}

}  // namespace bsp::logsave

extern "C" BSP_API u32 dc_save_flash_log(u32 index, u32 offset, const char *path) {
  return bsp::logsave::save_flash_log(index, offset, path);
}
