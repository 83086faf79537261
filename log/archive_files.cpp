// In-process file work of the log archives (see archive_files.h).
#include "log/archive_files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bsp/log.h"
#include "bsp/logsave.h"
#include "bsp/exec.h"
#include "bsp/os.h"
#include "port/port.h"
#include "runtime/exec/exec_internal.h"
#include "runtime/securec/securec.h"

namespace bsp::logsave {

namespace {

constexpr u32 kLogNotice = 0x1B10003u;
constexpr size_t kBlock = 4096;

// A result that does not fit makes snprintf_s return a negative number, so a cut path is reported
// as false and must not be used.
bool join(char *out, size_t cap, const char *a, const char *b) {
  int n = snprintf_s(out, cap, cap - 1, "%s/%s", a, b);
  return n > 0;
}

// A random suffix of six lower-case hexadecimal digits.
void random_suffix(char out[7]) {
  unsigned char r[3] = {};
  if (port::active().getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    uint64_t t = port::monotonic_ns();
    memcpy(r, &t, sizeof r);
  }
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 3; i++) {
    out[2 * i] = kHex[r[i] >> 4];
    out[2 * i + 1] = kHex[r[i] & 15];
  }
  out[6] = '\0';
}

// Works in mutual recursion with remove_tree, which comes back here for subdirectories. One failed
// entry does not stop the loop; the rest are still removed and the result is false.
bool empty_dir(const char *path) {
  DIR *d = port::active().opendir(path);
  if (d == nullptr) return false;
  bool ok = true;
  while (struct dirent *e = port::active().readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    char child[kPathCap];
    // When join fails, remove_tree is not called, since a cut path could name some other file.
    if (!join(child, sizeof child, path, e->d_name) || !remove_tree(child)) ok = false;
  }
  port::active().closedir(d);
  return ok;
}

// An absolute host path for a path handed to another program; scratch
// holds kPathCap bytes.
bool host_path(const char *path, char *out, size_t cap, char *scratch) {
  // A mapped path that is still relative gets the working directory in front: "data/x" under
  // "/work" becomes "/work/data/x". It is built in scratch because out is both the source and the
  // final destination.
  if (port::map_path(path, out, cap) != 0) return false;
  if (out[0] == '/') return true;
  if (getcwd(scratch, kPathCap) == nullptr) return false;
  if (strcpy_s(scratch + strlen(scratch), kPathCap - strlen(scratch), "/") != 0) return false;
  size_t used = strlen(scratch);
  if (strcpy_s(scratch + used, kPathCap - used, out) != 0) return false;
  return strcpy_s(out, cap, scratch) == 0;
}

// Memory released through dc_free.
template <class T>
struct Heap {
  // The memory is zeroed but no constructor or destructor of T runs, so T must be a plain type.
  // Allocation can fail: check p before use.
  T *p = static_cast<T *>(dc_malloc_zero(sizeof(T), DC_LOGSAVE_ERR_PARAM));
  Heap() = default;
  Heap(const Heap &) = delete;
  Heap &operator=(const Heap &) = delete;
  ~Heap() { dc_free(p); }
};

}  // namespace

bool set_mode(const char *path, mode_t mode) {
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer; the S_ISREG test then refuses
  // it.
  port::Fd fd(port::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd.ok() || port::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return port::active().fchmod(fd.get(), mode) == 0;
}

// Needs cap of at least 1 and a null-terminated argv. On false, out has no terminator and must not
// be used.
bool quote_argv(const char *const argv[], char *out, size_t cap) {
  size_t pos = 0;
  auto put = [&](char c) {
    // One byte stays reserved for the terminator written after the loop.
    if (pos + 1 >= cap) return false;
    out[pos++] = c;
    return true;
  };
  for (size_t i = 0; argv[i] != nullptr; i++) {
    if ((i > 0 && !put(' ')) || !put('\'')) return false;
    for (const char *c = argv[i]; *c != '\0'; c++) {
      // A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote
      // and opens them again: it's becomes 'it'\''s'.
      bool ok = *c == '\'' ? put('\'') && put('\\') && put('\'') && put('\'') : put(*c);
      if (!ok) return false;
    }
    if (!put('\'')) return false;
  }
  out[pos] = '\0';
  return true;
}

u32 run_command(const char *const argv[], u64 ctx) {
  dc_system_hook_fn sh = g_system_hook;
  // Both halves of the pair must be set, as a stream opened by one hook has to be closed by the
  // other.
  bool stream = g_pxr_popen_hook != nullptr && g_pxr_pclose_hook != nullptr;
  if (sh == nullptr && !stream) return exec::run_argv(argv);
  // A host hook takes the command as text, which it may hand to a shell:
  // every argument goes in single quotes.
  size_t cap = 1;
  // Worst case per argument: every character is a quote and grows to four, plus two enclosing
  // quotes and a space. The initial 1 is the terminator. For "tar" alone cap is 1 + 12 + 3 = 16,
  // while 'tar' needs 6.
  for (size_t i = 0; argv[i] != nullptr; i++) cap += 4 * strlen(argv[i]) + 3;
  char *text = static_cast<char *>(dc_malloc(static_cast<u32>(cap), DC_LOGSAVE_ERR_PARAM));
  if (text == nullptr) return DC_LOGSAVE_ERR_NOMEM;
  u32 r = quote_argv(argv, text, cap) ? dc_system_cap(text, ctx) : DC_LOGSAVE_ERR_FORMAT;
  dc_free(text);
  return r;
}

// Call this before creating a new temporary file for the same archive, because that file's name
// would match as well.
void remove_stale_temporaries(const char *archive) {
  char dir[kPathCap];
  const char *slash = strrchr(archive, '/');
  const char *base = slash == nullptr ? archive : slash + 1;
  if (slash == nullptr) {
    if (strcpy_s(dir, sizeof dir, ".") != 0) return;
  } else if (strncpy_s(dir, sizeof dir, archive, slash == archive ? 1 : static_cast<size_t>(slash - archive)) != 0) {
    return;
  }
  size_t blen = strlen(base);
  DIR *d = port::active().opendir(dir);
  if (d == nullptr) return;
  while (struct dirent *e = port::active().readdir(d)) {
    // "<archive>.<six hexadecimal digits>.tmp", as make_tgz names them.
    const char *n = e->d_name;
    // The 11 is a dot, six digits and ".tmp". With base "a.tgz", "a.tgz.0f3c9a.tmp" has 5 + 11 =
    // 16 characters, its digits at 6 to 11 and ".tmp" at 12. The length is tested first so that
    // the later indexes stay inside the name.
    if (strlen(n) != blen + 11 || strncmp(n, base, blen) != 0 || n[blen] != '.' || strcmp(n + blen + 7, ".tmp") != 0) {
      continue;
    }
    bool hex = true;
    for (size_t i = blen + 1; i < blen + 7; i++) hex = hex && strchr("0123456789abcdef", n[i]) != nullptr;
    char path[kPathCap];
    struct stat st;
    if (hex && join(path, sizeof path, dir, n) && port::lstat(path, &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == geteuid()) {
      (void)port::unlink(path);
    }
  }
  port::active().closedir(d);
}

bool write_all(int fd, const void *buf, size_t len) {
  const uint8_t *p = static_cast<const uint8_t *>(buf);
  while (len > 0) {
    ssize_t n = port::write(fd, p, len);
    // An interrupted write moved nothing and is repeated. A partial one advances p: after 1000 of
    // 4096 bytes, 3096 remain. A return of 0 counts as failure, otherwise the loop could spin
    // forever.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool remove_tree(const char *path) {
  struct stat st;
  if (port::lstat(path, &st) != 0) return errno == ENOENT;
  if (S_ISDIR(st.st_mode)) {
    bool ok = empty_dir(path);
    // rmdir is tried even after a failed entry, but ok still decides the result.
    return port::active().rmdir(path) == 0 && ok;
  }
  // A file that vanished after the lstat counts as removed.
  return port::unlink(path) == 0 || errno == ENOENT;
}

bool stage_open(const char *want, Stage *s, bool only_private) {
  // Clears made and outer first, so stage_close does nothing after any failed return below.
  memset(static_cast<void *>(s), 0, sizeof *s);
  const char *slash = strrchr(want, '/');
  // want needs a directory part other than the root, and a base name of at most 63 characters:
  // "/tmp/BOXTEMP" splits into "/tmp" and "BOXTEMP".
  if (slash == nullptr || slash == want || strlen(slash + 1) >= sizeof s->member) return false;
  if (strcpy_s(s->member, sizeof s->member, slash + 1) != 0) return false;
  if (strncpy_s(s->parent, sizeof s->parent, want, static_cast<size_t>(slash - want)) != 0) return false;
  if (strcpy_s(s->dir, sizeof s->dir, want) != 0) return false;

  if (!only_private && port::mkdir(want, 0700) == 0) {
    s->made = true;
    return true;
  }
  struct stat st;
  // errno still belongs to the mkdir above, so it must be tested before lstat can overwrite it.
  if (!only_private && errno == EEXIST && port::lstat(want, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid()) {
    // Ours from an earlier run: empty it and make it private again.
    if (empty_dir(want) && port::active().chmod(want, 0700) == 0) {
      s->made = true;
      return true;
    }
  }
  // Something that is not ours stands there: stage in a fresh directory of
  // our own next to it instead.
  if (!only_private) dc_log_msg(kLogNotice, "%s is not a private directory, staging elsewhere\n", want);
  // Only a name already taken is worth another suffix; any other mkdir error ends the search.
  for (int attempt = 0; attempt < 16; attempt++) {
    char suffix[7];
    random_suffix(suffix);
    char outer[kPathCap];
    if (snprintf_s(outer, sizeof outer, sizeof outer - 1, "%s.%s", want, suffix) <= 0) return false;
    if (port::mkdir(outer, 0700) != 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    // The inner directory keeps the base name, for example "/tmp/BOXTEMP.3fa09c/BOXTEMP", so the
    // archive stores the same member name wherever the stage lies.
    if (!join(s->dir, sizeof s->dir, outer, s->member) || port::mkdir(s->dir, 0700) != 0) {
      remove_tree(outer);
      return false;
    }
    // parent moves to the outer directory, which keeps parent and member together naming dir.
    if (strcpy_s(s->parent, sizeof s->parent, outer) != 0) {
      remove_tree(outer);
      return false;
    }
    s->outer = true;
    s->made = true;
    return true;
  }
  return false;
}

bool stage_close(Stage *s) {
  // made is cleared before the removal, so a second call does nothing, even if the first failed.
  // parent is removed only when outer is set; otherwise it is a shared directory such as "/tmp".
  if (!s->made) return true;
  s->made = false;
  // The private outer directory (random suffix) goes with the stage.
  return remove_tree(s->outer ? s->parent : s->dir);
}

bool copy_file(const char *src, const char *dst) {
  // The source is opened first, so a missing one leaves dst untouched instead of truncated.
  port::Fd in(port::open(src, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.ok()) return false;
  port::Fd out(port::open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0660));
  if (!out.ok()) return false;
  struct Block {
    uint8_t b[kBlock];
  };
  Heap<Block> blk;
  if (blk.p == nullptr) return false;
  uint8_t *buf = blk.p->b;
  for (;;) {
    ssize_t n = port::read(in.get(), buf, kBlock);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    if (!write_all(out.get(), buf, static_cast<size_t>(n))) return false;
  }
  // The result of letting go of the descriptor counts too, as a write error may show up only at
  // close.
  return out.reset() == 0;
}

bool move_file(const char *src, const char *dst) {
  struct stat st;
  if (port::lstat(src, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (port::rename(src, dst) == 0) return true;
  // Only a move across file systems falls back to copying. The source is removed last, after a
  // complete copy, so a failed copy leaves it in place.
  if (errno != EXDEV) return false;
  if (!copy_file(src, dst)) {
    port::unlink(dst);
    return false;
  }
  return port::unlink(src) == 0;
}

u32 make_tgz(const char *dir, const char *archive, const char *const members[], size_t count, u64 ctx) {
  constexpr size_t kMaxMembers = 8;
  if (dir == nullptr || archive == nullptr || archive[0] == '\0' || count > kMaxMembers) return DC_LOGSAVE_ERR_PARAM;

  // The buffers live on the heap: this runs on tasks with small stacks.
  struct Bufs {
    char tmp[kPathCap], dir_dot[kPathCap], host_dir[kPathCap], host_tmp[kPathCap], scratch[kPathCap];
  };
  Heap<Bufs> h;
  if (h.p == nullptr) return DC_LOGSAVE_ERR_NOMEM;
  char *tmp = h.p->tmp, *dir_dot = h.p->dir_dot, *host_dir = h.p->host_dir, *host_tmp = h.p->host_tmp;
  char suffix[7];
  random_suffix(suffix);
  if (snprintf_s(tmp, kPathCap, kPathCap - 1, "%s.%s.tmp", archive, suffix) <= 0) {
    dc_log_msg(kLogNotice, "archive path %s too long\n", archive);
    return DC_LOGSAVE_ERR_FORMAT;
  }
  // The directory is named as "dir/." so that a board directory such as
  // "/tmp" itself is mapped like the paths below it.
  if (snprintf_s(dir_dot, kPathCap, kPathCap - 1, "%s/.", dir) <= 0 ||
      !host_path(dir_dot, host_dir, kPathCap, h.p->scratch) || !host_path(tmp, host_tmp, kPathCap, h.p->scratch)) {
    dc_log_msg(kLogNotice, "archive path %s too long\n", archive);
    return DC_LOGSAVE_ERR_FORMAT;
  }
  // A build killed while tar ran left its temporary file: it goes now.
  remove_stale_temporaries(archive);
  // The temporary file is created here, exclusively and without following a
  // link, so the archiver only ever writes into a file of ours.
  port::Fd made(port::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!made.ok()) {
    dc_log_msg(kLogNotice, "archive %s cannot be created(%d)\n", tmp, errno);
    return DC_LOGSAVE_ERR_OPEN;
  }
  // Closed before the archiver runs, which opens the file again by name.
  made.reset();

  // Room for six fixed arguments, up to eight members and the null. After "--" a member starting
  // with a dash is taken as a name, not an option. The host paths point into h, which must outlive
  // the command.
  const char *argv[6 + kMaxMembers + 1] = {"tar", "-C", host_dir, "-czf", host_tmp, "--"};
  size_t argc = 6;
  for (size_t i = 0; i < count; i++) argv[argc++] = members[i];
  argv[argc] = nullptr;
  u32 r = run_command(argv, ctx);

  bool good = false;
  port::Fd check;
  if (r == 0) {
    check.reset(port::open(tmp, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    uint8_t magic[2] = {};
    struct stat st;
    // Exit status 0 alone is not enough: the file must also be regular, at least 20 bytes long and
    // start with the gzip bytes 1F 8B.
    good = check.ok() && port::fstat(check.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 20 &&
           port::read(check.get(), magic, 2) == 2 && magic[0] == 0x1F && magic[1] == 0x8B;
  }
  if (!good) {
    dc_log_msg(kLogNotice, "tar of %s failed(0x%x)\n", archive, r);
    port::unlink(tmp);
    return DC_LOGSAVE_ERR_FORMAT;
  }
  // The mode is set through the descriptor just checked, never by name.
  if (port::active().fchmod(check.get(), 0660) != 0 || port::rename(tmp, archive) != 0) {
    dc_log_msg(kLogNotice, "archive %s cannot be put in place(%d)\n", archive, errno);
    port::unlink(tmp);
    return DC_LOGSAVE_ERR_OPEN;
  }
  return 0;
}

}  // namespace bsp::logsave
