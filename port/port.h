// The platform port: the only code in the library that talks to the kernel.
//
// Every request the library makes of the operating system goes through the
// active Backend. In production that is the Linux backend, a thin layer over
// the system calls with no behaviour of its own. The simulated board (sim/)
// installs a backend of its own in test programs that link the static
// library; nothing exported can change the backend.
//
// Path-taking calls map fixed absolute paths (/dev, /proc, /sys, /tmp,
// /orvane) through the backend: identity on the board, a private root in the
// simulation. Paths placed into command lines go through map_path() so that a
// redirected tree stays consistent.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

namespace bsp::port {

class Backend {
 public:
  virtual ~Backend() = default;

  // Files and descriptors. Results and errno follow the system calls.
  virtual int open(const char *path, int flags, mode_t mode);
  // Opens path refusing a symbolic link in any of its components, in one
  // request (openat2 with RESOLVE_NO_SYMLINKS): a link met anywhere gives
  // -1 with ELOOP and is never followed. -1 with ENOSYS where the kernel
  // has no such request; callers then check the path by other means.
  virtual int open_no_links(const char *path, int flags, mode_t mode);
  virtual int close(int fd);
  virtual ssize_t read(int fd, void *buf, size_t len);
  virtual ssize_t write(int fd, const void *buf, size_t len);
  virtual ssize_t pread(int fd, void *buf, size_t len, off_t off);
  virtual ssize_t pwrite(int fd, const void *buf, size_t len, off_t off);
  virtual off_t lseek(int fd, off_t off, int whence);
  virtual int fsync(int fd);
  virtual int ftruncate(int fd, off_t len);
  virtual int dup(int fd);
  virtual int dup2(int fd, int fd2);
  // Request numbers are 32-bit unsigned everywhere; arg is passed unchanged.
  virtual int ioctl(int fd, uint32_t req, unsigned long arg);
  virtual int poll(struct pollfd *fds, nfds_t n, int timeout_ms);
  virtual int flock(int fd, int op);
  virtual int fcntl(int fd, int cmd, long arg);

  // Memory mappings.
  virtual void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off);
  virtual int munmap(void *addr, size_t len);
  virtual int msync(void *addr, size_t len, int flags);

  // Names.
  virtual int stat(const char *path, struct stat *st);
  virtual int lstat(const char *path, struct stat *st);
  virtual int fstat(int fd, struct stat *st);
  virtual int fchmod(int fd, mode_t mode);
  virtual int access(const char *path, int mode);
  // Resolves path into out (out_len bytes, at least PATH_MAX recommended).
  // Returns 0, or -1 with errno.
  virtual int realpath(const char *path, char *out, size_t out_len);
  virtual ssize_t readlink(const char *path, char *out, size_t out_len);
  virtual DIR *opendir(const char *path);
  virtual struct dirent *readdir(DIR *d);
  virtual int closedir(DIR *d);
  virtual int mkdir(const char *path, mode_t mode);
  virtual int rmdir(const char *path);
  virtual int unlink(const char *path);
  virtual int rename(const char *from, const char *to);
  virtual int chmod(const char *path, mode_t mode);
  // Maps a fixed absolute path the library names into out; identity on the
  // board. Returns 0, or -1 (ENAMETOOLONG) when out is too small.
  virtual int map_path(const char *path, char *out, size_t out_len);
  // The inverse of map_path for a path returned by the kernel (realpath).
  virtual int unmap_path(const char *path, char *out, size_t out_len);

  // Sockets.
  virtual int socket(int domain, int type, int proto);
  virtual int bind(int fd, const struct sockaddr *sa, socklen_t len);
  virtual int connect(int fd, const struct sockaddr *sa, socklen_t len);
  virtual ssize_t sendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *sa,
                         socklen_t salen);
  virtual ssize_t recvfrom(int fd, void *buf, size_t len, int flags, struct sockaddr *sa,
                           socklen_t *salen);
  virtual int setsockopt(int fd, int level, int name, const void *val, socklen_t len);
  virtual int getsockopt(int fd, int level, int name, void *val, socklen_t *len);
  virtual ssize_t recvmsg(int fd, struct msghdr *msg, int flags);
  // An event counter descriptor (eventfd), for waking a waiting thread.
  virtual int eventfd(unsigned initval, int flags);

  // Processes.
  virtual int spawnp(pid_t *pid, const char *file, const posix_spawn_file_actions_t *fa,
                     const posix_spawnattr_t *attr, char *const argv[], char *const envp[]);
  virtual pid_t waitpid(pid_t pid, int *status, int options);
  virtual int kill(pid_t pid, int sig);

  // Time. The simulation may scale time: sleeps shrink and the monotonic
  // clock runs faster by the same factor, so waits keep their order.
  virtual uint64_t monotonic_ns();
  virtual int realtime(struct timespec *ts);
  virtual time_t time_now();
  // Sleeps for ns nanoseconds (restarts after signals). Returns 0.
  virtual int sleep_ns(uint64_t ns);

  // Random bytes from the kernel's generator (getrandom).
  virtual ssize_t getrandom(void *buf, size_t len, unsigned flags);

  // System V shared memory.
  virtual int shmget(key_t key, size_t size, int flags);
  virtual void *shmat(int id, const void *addr, int flags);
  virtual int shmdt(const void *addr);
  virtual int shmctl(int id, int cmd, struct shmid_ds *buf);
};

// The Linux backend (the default).
Backend &linux_backend();
// The active backend.
Backend &active();
// Replaces the active backend; nullptr restores the Linux backend. Test code only.
void set_backend(Backend *b);

// Short forms of the active backend's calls.
inline int open(const char *p, int f, mode_t m = 0) { return active().open(p, f, m); }
inline int open_no_links(const char *p, int f, mode_t m = 0) { return active().open_no_links(p, f, m); }
inline int close(int fd) { return active().close(fd); }
inline ssize_t read(int fd, void *b, size_t n) { return active().read(fd, b, n); }
inline ssize_t write(int fd, const void *b, size_t n) { return active().write(fd, b, n); }
inline ssize_t pread(int fd, void *b, size_t n, off_t o) { return active().pread(fd, b, n, o); }
inline ssize_t pwrite(int fd, const void *b, size_t n, off_t o) { return active().pwrite(fd, b, n, o); }
inline off_t lseek(int fd, off_t o, int w) { return active().lseek(fd, o, w); }
inline int ioctl(int fd, uint32_t r, unsigned long a) { return active().ioctl(fd, r, a); }
inline int ioctl(int fd, uint32_t r, void *a) { return active().ioctl(fd, r, reinterpret_cast<unsigned long>(a)); }
inline int flock(int fd, int op) { return active().flock(fd, op); }
inline void *mmap(void *a, size_t n, int p, int f, int fd, off_t o) { return active().mmap(a, n, p, f, fd, o); }
inline int munmap(void *a, size_t n) { return active().munmap(a, n); }
inline int stat(const char *p, struct stat *st) { return active().stat(p, st); }
inline int lstat(const char *p, struct stat *st) { return active().lstat(p, st); }
inline int fstat(int fd, struct stat *st) { return active().fstat(fd, st); }
inline int realpath(const char *p, char *o, size_t n) { return active().realpath(p, o, n); }
inline int mkdir(const char *p, mode_t m) { return active().mkdir(p, m); }
inline int unlink(const char *p) { return active().unlink(p); }
inline int rename(const char *a, const char *b) { return active().rename(a, b); }
inline int map_path(const char *p, char *o, size_t n) { return active().map_path(p, o, n); }
inline uint64_t monotonic_ns() { return active().monotonic_ns(); }
inline int sleep_ns(uint64_t ns) { return active().sleep_ns(ns); }
inline int poll(struct pollfd *f, nfds_t n, int t) { return active().poll(f, n, t); }
inline int socket(int d, int t, int p) { return active().socket(d, t, p); }
inline int bind(int fd, const struct sockaddr *sa, socklen_t l) { return active().bind(fd, sa, l); }
inline ssize_t sendto(int fd, const void *b, size_t n, int f, const struct sockaddr *sa, socklen_t l) {
  return active().sendto(fd, b, n, f, sa, l);
}
inline ssize_t recvfrom(int fd, void *b, size_t n, int f, struct sockaddr *sa, socklen_t *l) {
  return active().recvfrom(fd, b, n, f, sa, l);
}
inline ssize_t recvmsg(int fd, struct msghdr *m, int f) { return active().recvmsg(fd, m, f); }
inline int eventfd(unsigned v, int f) { return active().eventfd(v, f); }
inline int setsockopt(int fd, int lv, int nm, const void *v, socklen_t l) {
  return active().setsockopt(fd, lv, nm, v, l);
}
inline int getsockopt(int fd, int lv, int nm, void *v, socklen_t *l) { return active().getsockopt(fd, lv, nm, v, l); }

// A descriptor owned by the library; closed through the port on scope exit.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  Fd(Fd &&o) noexcept : fd_(o.release()) {}
  Fd &operator=(Fd &&o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  // Closes the descriptor now; returns close's result (0 when none was held).
  int reset(int nfd = -1) {
    int r = 0;
    if (fd_ >= 0) r = port::close(fd_);
    fd_ = nfd;
    return r;
  }

 private:
  int fd_ = -1;
};

// A mapping owned by the library.
class Mapping {
 public:
  Mapping() = default;
  Mapping(void *p, size_t n) : p_(p), n_(n) {}
  Mapping(const Mapping &) = delete;
  Mapping &operator=(const Mapping &) = delete;
  Mapping(Mapping &&o) noexcept : p_(o.p_), n_(o.n_) { o.p_ = nullptr; o.n_ = 0; }
  Mapping &operator=(Mapping &&o) noexcept {
    if (this != &o) {
      reset();
      p_ = o.p_; n_ = o.n_;
      o.p_ = nullptr; o.n_ = 0;
    }
    return *this;
  }
  ~Mapping() { reset(); }
  void *get() const { return p_; }
  size_t size() const { return n_; }
  bool ok() const { return p_ != nullptr; }
  void *release() { void *p = p_; p_ = nullptr; n_ = 0; return p; }
  void reset() {
    if (p_) port::munmap(p_, n_);
    p_ = nullptr; n_ = 0;
  }

 private:
  void *p_ = nullptr;
  size_t n_ = 0;
};

}  // namespace bsp::port
