// The production backend: each call is the Linux system call, nothing more.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/openat2.h>

#include <atomic>

#include "port/port.h"

// The C library defines this but POSIX leaves the declaration to the program. spawnp() uses it as
// the default environment.
extern char **environ;

namespace bsp::port {

int Backend::open(const char *p, int f, mode_t m) { return ::open(p, f, m); }

namespace {
// Cleared once the kernel has answered that it has no openat2, so later
// opens go straight to the caller's fallback.
std::atomic<bool> g_has_openat2{true};
}  // namespace

int Backend::open_no_links(const char *p, int f, mode_t m) {
#ifdef SYS_openat2
  if (g_has_openat2.load(std::memory_order_relaxed)) {
    struct open_how how{};
    how.flags = static_cast<unsigned>(f) | O_NOFOLLOW;
    // A mode is only allowed with a flag that can create the file.
    how.mode = (f & (O_CREAT | __O_TMPFILE)) != 0 ? m : 0;
    how.resolve = RESOLVE_NO_SYMLINKS;
    long r = ::syscall(SYS_openat2, AT_FDCWD, p, &how, sizeof how);
    if (r >= 0 || errno != ENOSYS) return static_cast<int>(r);
    g_has_openat2.store(false, std::memory_order_relaxed);
  }
#else
  (void)p;
  (void)f;
  (void)m;
#endif
  errno = ENOSYS;
  return -1;
}
int Backend::close(int fd) { return ::close(fd); }
ssize_t Backend::read(int fd, void *b, size_t n) { return ::read(fd, b, n); }
ssize_t Backend::write(int fd, const void *b, size_t n) { return ::write(fd, b, n); }
ssize_t Backend::pread(int fd, void *b, size_t n, off_t o) { return ::pread(fd, b, n, o); }
ssize_t Backend::pwrite(int fd, const void *b, size_t n, off_t o) { return ::pwrite(fd, b, n, o); }
off_t Backend::lseek(int fd, off_t o, int w) { return ::lseek(fd, o, w); }
int Backend::fsync(int fd) { return ::fsync(fd); }
int Backend::ftruncate(int fd, off_t n) { return ::ftruncate(fd, n); }
int Backend::dup(int fd) { return ::dup(fd); }
int Backend::dup2(int a, int b) { return ::dup2(a, b); }
int Backend::ioctl(int fd, uint32_t req, unsigned long arg) {
  return ::ioctl(fd, static_cast<unsigned long>(req), arg);
}
int Backend::poll(struct pollfd *f, nfds_t n, int t) { return ::poll(f, n, t); }
int Backend::flock(int fd, int op) { return ::flock(fd, op); }
int Backend::fcntl(int fd, int cmd, long arg) { return ::fcntl(fd, cmd, arg); }

// Failure is MAP_FAILED, not null, so callers must not test for null.
void *Backend::mmap(void *a, size_t n, int p, int f, int fd, off_t o) { return ::mmap(a, n, p, f, fd, o); }
int Backend::munmap(void *a, size_t n) { return ::munmap(a, n); }
int Backend::msync(void *a, size_t n, int f) { return ::msync(a, n, f); }

int Backend::stat(const char *p, struct stat *st) { return ::stat(p, st); }
int Backend::lstat(const char *p, struct stat *st) { return ::lstat(p, st); }
int Backend::fstat(int fd, struct stat *st) { return ::fstat(fd, st); }
int Backend::access(const char *p, int m) { return ::access(p, m); }
int Backend::realpath(const char *p, char *out, size_t n) {
  char tmp[PATH_MAX];
  if (!::realpath(p, tmp)) return -1;
  size_t l = strlen(tmp);
  if (l >= n) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(out, tmp, l + 1);
  return 0;
}
ssize_t Backend::readlink(const char *p, char *o, size_t n) { return ::readlink(p, o, n); }
DIR *Backend::opendir(const char *p) { return ::opendir(p); }
struct dirent *Backend::readdir(DIR *d) { return ::readdir(d); }
int Backend::closedir(DIR *d) { return ::closedir(d); }
int Backend::mkdir(const char *p, mode_t m) { return ::mkdir(p, m); }
int Backend::rmdir(const char *p) { return ::rmdir(p); }
int Backend::unlink(const char *p) { return ::unlink(p); }
int Backend::rename(const char *a, const char *b) { return ::rename(a, b); }
int Backend::chmod(const char *p, mode_t m) { return ::chmod(p, m); }
int Backend::fchmod(int fd, mode_t m) { return ::fchmod(fd, m); }
int Backend::map_path(const char *p, char *out, size_t n) {
  size_t l = strlen(p);
  if (l >= n) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(out, p, l + 1);
  return 0;
}
int Backend::unmap_path(const char *p, char *out, size_t n) { return Backend::map_path(p, out, n); }

int Backend::socket(int d, int t, int p) { return ::socket(d, t, p); }
int Backend::bind(int fd, const struct sockaddr *sa, socklen_t l) { return ::bind(fd, sa, l); }
int Backend::connect(int fd, const struct sockaddr *sa, socklen_t l) { return ::connect(fd, sa, l); }
ssize_t Backend::sendto(int fd, const void *b, size_t n, int f, const struct sockaddr *sa, socklen_t l) {
  return ::sendto(fd, b, n, f, sa, l);
}
ssize_t Backend::recvfrom(int fd, void *b, size_t n, int f, struct sockaddr *sa, socklen_t *l) {
  return ::recvfrom(fd, b, n, f, sa, l);
}
int Backend::setsockopt(int fd, int lv, int nm, const void *v, socklen_t l) { return ::setsockopt(fd, lv, nm, v, l); }
int Backend::getsockopt(int fd, int lv, int nm, void *v, socklen_t *l) { return ::getsockopt(fd, lv, nm, v, l); }
ssize_t Backend::recvmsg(int fd, struct msghdr *m, int f) { return ::recvmsg(fd, m, f); }
int Backend::eventfd(unsigned v, int f) { return ::eventfd(v, f); }

int Backend::spawnp(pid_t *pid, const char *file, const posix_spawn_file_actions_t *fa,
                    const posix_spawnattr_t *attr, char *const argv[], char *const envp[]) {
  // A null envp passes on the current environment. Unlike most calls here, posix_spawnp returns
  // the error number itself instead of -1 with errno.
  return ::posix_spawnp(pid, file, fa, attr, argv, envp ? envp : environ);
}
pid_t Backend::waitpid(pid_t pid, int *st, int o) { return ::waitpid(pid, st, o); }
int Backend::kill(pid_t pid, int sig) { return ::kill(pid, sig); }

uint64_t Backend::monotonic_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Both parts are widened before the arithmetic, so 2 s and 5 ns give 2000000005 without overflow
  // in a narrower time_t.
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}
int Backend::realtime(struct timespec *ts) { return clock_gettime(CLOCK_REALTIME, ts); }
time_t Backend::time_now() { return ::time(nullptr); }
int Backend::sleep_ns(uint64_t ns) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000ull);
  ts.tv_nsec = static_cast<long>(ns % 1000000000ull);
  // A signal makes nanosleep store the time left in the same struct, so the next round sleeps the
  // remainder and not the full period again.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
  return 0;
}

ssize_t Backend::getrandom(void *b, size_t n, unsigned f) {
  ssize_t r;
  do {
    // Repeats after a signal; other errors and short counts are returned as they are.
    r = ::getrandom(b, n, f);
  } while (r < 0 && errno == EINTR);
  return r;
}

int Backend::shmget(key_t k, size_t n, int f) { return ::shmget(k, n, f); }
// Failure is the pointer value -1, not null.
void *Backend::shmat(int id, const void *a, int f) { return ::shmat(id, a, f); }
int Backend::shmdt(const void *a) { return ::shmdt(a); }
int Backend::shmctl(int id, int c, struct shmid_ds *b) { return ::shmctl(id, c, b); }

namespace {
// Initialised at compile time, so static constructors in other files can already use the backend.
constinit Backend g_linux;
std::atomic<Backend *> g_active{&g_linux};
}  // namespace

Backend &linux_backend() { return g_linux; }
// The acquire load pairs with the release store in set_backend(), so a thread that sees a new
// backend also sees its finished construction. The pointer starts at g_linux and null is never
// stored, so the dereference holds.
Backend &active() { return *g_active.load(std::memory_order_acquire); }
// Null restores the Linux backend. The pointer is not owned: the object must outlive its use,
// including by callers still holding a reference from active().
void set_backend(Backend *b) { g_active.store(b ? b : &g_linux, std::memory_order_release); }

}  // namespace bsp::port
