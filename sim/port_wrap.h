// Test support: backends layered over the active one (normally the
// simulated board's), for what a test must watch or change in every request
// of the library without a fake driver of its own.
//
//   PortWrap   forwards every request to the backend that was active when
//              it was installed, and puts that one back when it goes.
//   GuardMaps  places every mapping the library makes directly in front of
//              an inaccessible guard page, so an access even one byte past
//              the mapped length (rounded up to pages) faults at once; it
//              counts mappings and unmappings, so a test sees that nothing
//              is left mapped.
//   CharNodes  reports the board's device nodes under the given paths as
//              character devices to stat (the simulated board's nodes are
//              placeholder files), as the kernel's MTD nodes are.
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "port/port.h"

namespace sim {

// Sits between the library and the backend that was active, passing each call on with its
// arguments and result unchanged. A derived class overrides just the calls it wants to watch or
// alter, and reaches the backend below through the PortWrap version of the same call. Wrappers can
// be stacked, each holding the one installed before it, and must then be destroyed in reverse
// order, because each destructor reinstates the backend it saved. Installation happens in this
// base constructor, before a derived class's members exist, so create a wrapper before other
// threads use the port and destroy it after they stop.
class PortWrap : public bsp::port::Backend {
 public:
  PortWrap() : inner_(&bsp::port::active()) { bsp::port::set_backend(this); }
  ~PortWrap() override { bsp::port::set_backend(inner_); }
  // A copy would share inner_, and its destructor would reinstate that backend while the original
  // wrapper was still meant to be active.
  PortWrap(const PortWrap &) = delete;
  PortWrap &operator=(const PortWrap &) = delete;

  // A call added to Backend needs a forwarder here as well, or it won't reach the wrapped backend.
  int open(const char *p, int f, mode_t m) override { return inner_->open(p, f, m); }
  int open_no_links(const char *p, int f, mode_t m) override { return inner_->open_no_links(p, f, m); }
  int fchmod(int fd, mode_t m) override { return inner_->fchmod(fd, m); }
  int close(int fd) override { return inner_->close(fd); }
  ssize_t read(int fd, void *b, size_t n) override { return inner_->read(fd, b, n); }
  ssize_t write(int fd, const void *b, size_t n) override { return inner_->write(fd, b, n); }
  ssize_t pread(int fd, void *b, size_t n, off_t o) override { return inner_->pread(fd, b, n, o); }
  ssize_t pwrite(int fd, const void *b, size_t n, off_t o) override { return inner_->pwrite(fd, b, n, o); }
  off_t lseek(int fd, off_t o, int w) override { return inner_->lseek(fd, o, w); }
  int fsync(int fd) override { return inner_->fsync(fd); }
  int ftruncate(int fd, off_t l) override { return inner_->ftruncate(fd, l); }
  int dup(int fd) override { return inner_->dup(fd); }
  int dup2(int a, int b) override { return inner_->dup2(a, b); }
  int ioctl(int fd, uint32_t r, unsigned long a) override { return inner_->ioctl(fd, r, a); }
  int poll(struct pollfd *f, nfds_t n, int t) override { return inner_->poll(f, n, t); }
  int flock(int fd, int op) override { return inner_->flock(fd, op); }
  int fcntl(int fd, int c, long a) override { return inner_->fcntl(fd, c, a); }
  void *mmap(void *a, size_t n, int p, int f, int fd, off_t o) override { return inner_->mmap(a, n, p, f, fd, o); }
  int munmap(void *a, size_t n) override { return inner_->munmap(a, n); }
  int msync(void *a, size_t n, int f) override { return inner_->msync(a, n, f); }
  int stat(const char *p, struct stat *st) override { return inner_->stat(p, st); }
  int lstat(const char *p, struct stat *st) override { return inner_->lstat(p, st); }
  int fstat(int fd, struct stat *st) override { return inner_->fstat(fd, st); }
  int access(const char *p, int m) override { return inner_->access(p, m); }
  int realpath(const char *p, char *o, size_t n) override { return inner_->realpath(p, o, n); }
  ssize_t readlink(const char *p, char *o, size_t n) override { return inner_->readlink(p, o, n); }
  DIR *opendir(const char *p) override { return inner_->opendir(p); }
  struct dirent *readdir(DIR *d) override { return inner_->readdir(d); }
  int closedir(DIR *d) override { return inner_->closedir(d); }
  int mkdir(const char *p, mode_t m) override { return inner_->mkdir(p, m); }
  int rmdir(const char *p) override { return inner_->rmdir(p); }
  int unlink(const char *p) override { return inner_->unlink(p); }
  int rename(const char *a, const char *b) override { return inner_->rename(a, b); }
  int chmod(const char *p, mode_t m) override { return inner_->chmod(p, m); }
  int map_path(const char *p, char *o, size_t n) override { return inner_->map_path(p, o, n); }
  int unmap_path(const char *p, char *o, size_t n) override { return inner_->unmap_path(p, o, n); }
  int socket(int d, int t, int p) override { return inner_->socket(d, t, p); }
  int bind(int fd, const struct sockaddr *sa, socklen_t l) override { return inner_->bind(fd, sa, l); }
  int connect(int fd, const struct sockaddr *sa, socklen_t l) override { return inner_->connect(fd, sa, l); }
  ssize_t sendto(int fd, const void *b, size_t n, int f, const struct sockaddr *sa, socklen_t l) override {
    return inner_->sendto(fd, b, n, f, sa, l);
  }
  ssize_t recvfrom(int fd, void *b, size_t n, int f, struct sockaddr *sa, socklen_t *l) override {
    return inner_->recvfrom(fd, b, n, f, sa, l);
  }
  int setsockopt(int fd, int lv, int nm, const void *v, socklen_t l) override {
    return inner_->setsockopt(fd, lv, nm, v, l);
  }
  int getsockopt(int fd, int lv, int nm, void *v, socklen_t *l) override {
    return inner_->getsockopt(fd, lv, nm, v, l);
  }
  ssize_t recvmsg(int fd, struct msghdr *m, int f) override { return inner_->recvmsg(fd, m, f); }
  int eventfd(unsigned v, int f) override { return inner_->eventfd(v, f); }
  int spawnp(pid_t *pid, const char *file, const posix_spawn_file_actions_t *fa, const posix_spawnattr_t *attr,
             char *const argv[], char *const envp[]) override {
    return inner_->spawnp(pid, file, fa, attr, argv, envp);
  }
  pid_t waitpid(pid_t pid, int *s, int o) override { return inner_->waitpid(pid, s, o); }
  int kill(pid_t pid, int sig) override { return inner_->kill(pid, sig); }
  uint64_t monotonic_ns() override { return inner_->monotonic_ns(); }
  int realtime(struct timespec *ts) override { return inner_->realtime(ts); }
  time_t time_now() override { return inner_->time_now(); }
  int sleep_ns(uint64_t ns) override { return inner_->sleep_ns(ns); }
  ssize_t getrandom(void *b, size_t n, unsigned f) override { return inner_->getrandom(b, n, f); }
  int shmget(key_t k, size_t n, int f) override { return inner_->shmget(k, n, f); }
  void *shmat(int id, const void *a, int f) override { return inner_->shmat(id, a, f); }
  int shmdt(const void *a) override { return inner_->shmdt(a); }
  int shmctl(int id, int c, struct shmid_ds *b) override { return inner_->shmctl(id, c, b); }

 protected:
  // Borrowed, not owned: the wrapped backend must outlive this object, which hands it back to the
  // port at the end.
  bsp::port::Backend *inner_;
};

// Each tracked mapping is laid over the front of a larger inaccessible reservation, whose last
// page is left uncovered as the guard. With 4096-byte pages, a request for 5000 bytes has a span
// of 8192 and a reservation of 12288, so the guard starts at base + 8192; bytes 5000 to 8191 lie
// before it.
class GuardMaps : public PortWrap {
 public:
  void *mmap(void *a, size_t n, int p, int f, int fd, off_t o) override {
    // A caller that names an address can't be moved in front of a guard, and a zero length has
    // nothing to guard. Such requests go straight through and don't appear in maps() or live().
    if (a != nullptr || n == 0) return PortWrap::mmap(a, n, p, f, fd, o);
    size_t pg = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with 4096-byte pages, 1 and 4096 both give 4096, and 4097 gives
    // 8192.
    size_t span = (n + pg - 1) / pg * pg;
    // Reserving the span and the guard in one call means no other mapping can take the page behind
    // the span in the meantime. It goes to the system directly, so the wrapped backend sees only
    // the library's own request.
    void *base = ::mmap(nullptr, span + pg, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return MAP_FAILED;
    // MAP_FIXED replaces the front pages of the reservation in place. The backend gets the
    // caller's own length, protection, descriptor and offset.
    void *m = PortWrap::mmap(base, n, p, f | MAP_FIXED, fd, o);
    // The caller never learns the reserved address, so the whole reservation, guard included, has
    // to be released here.
    if (m == MAP_FAILED) {
      ::munmap(base, span + pg);
      return MAP_FAILED;
    }
    // The lock covers only the bookkeeping, not the mapping calls above.
    std::lock_guard<std::mutex> g(mu_);
    live_[m] = span;
    maps_++;
    return m;
  }
  // Looks the mapping up by its start address, so the library must pass the address mmap returned
  // and release the mapping in one call. An unknown address, such as one that was passed through
  // untracked, is simply forwarded.
  int munmap(void *a, size_t n) override {
    size_t pg = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    {
      // The entry has to go before the pages do. Once they are unmapped, another thread's mmap may
      // get the same address, and a late erase would remove that new entry. The inner scope ends
      // the lock before the forwarded call.
      std::lock_guard<std::mutex> g(mu_);
      auto it = live_.find(a);
      // The guard is found from the recorded span, not from n, so it doesn't depend on how the
      // caller rounded the length.
      if (it != live_.end()) {
        ::munmap(static_cast<char *>(a) + it->second, pg);  // the guard page
        live_.erase(it);
        unmaps_++;
      }
    }
    return PortWrap::munmap(a, n);
  }
  // Mappings made and still in place.
  size_t maps() const {
    std::lock_guard<std::mutex> g(mu_);
    return maps_;
  }
  // Drops back to 0 once each tracked mapping is released, while maps() only grows. Checking both
  // tells a test that mappings were made and given back, not that none were made at all.
  size_t live() const {
    std::lock_guard<std::mutex> g(mu_);
    return live_.size();
  }

 private:
  // Guards the map and both counters; mutable so that the const getters can lock it.
  mutable std::mutex mu_;
  // Start address of each tracked mapping, with its length in whole pages and without the guard.
  std::map<void *, size_t> live_;
  size_t maps_ = 0, unmaps_ = 0;
};

// Changes the answer of stat alone; lstat and fstat still report the type the wrapped backend
// gives.
class CharNodes : public PortWrap {
 public:
  // The prefix is compared as plain text with the path the library passes, before any mapping to a
  // host path. "/dev/mtd" therefore covers "/dev/mtd0" and "/dev/mtd0ro", but "/dev/mtdblock0"
  // too.
  explicit CharNodes(std::string prefix) : prefix_(std::move(prefix)) {}
  int stat(const char *p, struct stat *st) override {
    int r = PortWrap::stat(p, st);
    // r is tested first because st is filled only on success, and the null test must precede
    // building a string from p. Only regular files are changed, so a directory under the prefix
    // keeps its type. Permission bits stay: mode 0100644 becomes 0020644.
    if (r == 0 && p != nullptr && std::string(p).rfind(prefix_, 0) == 0 && S_ISREG(st->st_mode))
      st->st_mode = (st->st_mode & ~S_IFMT) | S_IFCHR;
    return r;
  }

 private:
  std::string prefix_;
};

}  // namespace sim
