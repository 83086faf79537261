#include "sim/board.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "port/port.h"

#if defined(__SANITIZE_ADDRESS__)
#define BSP_SIM_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BSP_SIM_LSAN 1
#endif
#endif
#ifdef BSP_SIM_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace sim {

namespace {
void ignore_for_leak_check(const void *p) {
#ifdef BSP_SIM_LSAN
  __lsan_ignore_object(p);
#else
  (void)p;
#endif
}
}  // namespace


// ---------------------------------------------------------------------------
// Node
// ---------------------------------------------------------------------------
int Node::make_fd(int /*flags*/) { return memfd_create("bsp-sim-node", MFD_CLOEXEC); }

// A node without requests of its own answers as the kernel does for an unsupported one.
int Node::ioctl(uint32_t, unsigned long) {
  errno = ENOTTY;
  return -1;
}

// The default I/O works on the node's real descriptor and calls the kernel directly; going through
// the port layer would come back to this node.
ssize_t Node::read(int fd, void *buf, size_t len) { return ::read(fd, buf, len); }
ssize_t Node::write(int fd, const void *buf, size_t len) { return ::write(fd, buf, len); }
ssize_t Node::pread(int fd, void *buf, size_t len, off_t off) { return ::pread(fd, buf, len, off); }
ssize_t Node::pwrite(int fd, const void *buf, size_t len, off_t off) { return ::pwrite(fd, buf, len, off); }
off_t Node::lseek(int fd, off_t off, int whence) { return ::lseek(fd, off, whence); }

// Plans one failure for the nth matching call from now on; an nth below 1 counts as 1. With
// fail(Op::Read, 3, EIO, -1) the next two reads work, the third fails with EIO, and later ones
// work again. The result value is used for ioctl; the other calls return their usual failure
// value.
void Node::fail(Op op, int nth, int err, int result) {
  std::lock_guard<std::mutex> g(mu_);
  faults_.push_back({op, nth < 1 ? 1 : nth, err, result});
}

unsigned Node::calls(Op op) const {
  std::lock_guard<std::mutex> g(mu_);
  return counts_[static_cast<int>(op)];
}

// Each call also adds to the Any slot, so calls(Op::Any) gives the total over all operations.
void Node::count(Op op) {
  std::lock_guard<std::mutex> g(mu_);
  counts_[static_cast<int>(op)]++;
  counts_[static_cast<int>(Op::Any)]++;
}

// Tells whether this call is to fail, and uses up the fault if so; err and result are written only
// then. Faults are tried in the order they were added, and the walk stops at the one that fires.
// Two faults with nth 1 therefore fail two calls in a row: the first call never reaches the second
// entry.
bool Node::take_fault(Op op, int *err, int *result) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->op != op && it->op != Op::Any) continue;
    // Counts this call against the fault; it fires when the count reaches 0.
    if (--it->remaining > 0) continue;
    *err = it->err;
    *result = it->result;
    // The erase invalidates the iterator, so the function has to leave the loop right after it.
    faults_.erase(it);
    return true;
  }
  return false;
}

// A second handler for the same request number replaces the first.
void RequestNode::on(uint32_t req, Handler h) {
  std::lock_guard<std::mutex> g(mu_);
  handlers_[req] = std::move(h);
}

// Returns a copy made under the lock, so the caller can walk it while other threads still send
// requests.
std::vector<RequestNode::Request> RequestNode::requests() const {
  std::lock_guard<std::mutex> g(mu_);
  return requests_;
}

int RequestNode::ioctl(uint32_t req, unsigned long arg) {
  Handler h;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Recorded before the handler is looked up, so a request nobody handles shows up as well. Only
    // the argument's value is kept, not the memory it may point to.
    requests_.push_back({req, arg});
    auto it = handlers_.find(req);
    if (it == handlers_.end()) {
      errno = ENOTTY;
      return -1;
    }
    // The handler is copied and runs after the lock is released, so it may itself call on() or
    // requests(), which take the same non-recursive mutex.
    h = it->second;
  }
  return h(arg);
}

MemNode::MemNode(uint64_t size, const char *name) : size_(size) {
  memfd_ = memfd_create(name, MFD_CLOEXEC);
  // Gives the file its full size at once; the memory reads as zero until written. If that fails
  // the node is left without memory, marked by -1.
  if (memfd_ >= 0 && ftruncate(memfd_, static_cast<off_t>(size)) != 0) {
    ::close(memfd_);
    memfd_ = -1;
  }
}

// Ends the node's own mapping and descriptor. Descriptors already handed out are separate and keep
// the memory alive until they are closed.
MemNode::~MemNode() {
  if (map_) ::munmap(map_, size_);
  if (memfd_ >= 0) ::close(memfd_);
}

int MemNode::make_fd(int /*flags*/) {
  // A new open file description of the same memory, so every open gets its
  // own descriptor and closing it leaves the window alive.
  char p[64];
  snprintf(p, sizeof p, "/proc/self/fd/%d", memfd_);
  int fd = ::open(p, O_RDWR | O_CLOEXEC);
  // The fallback still reaches the same memory, but a duplicate shares its file offset with
  // memfd_.
  return fd >= 0 ? fd : ::dup(memfd_);
}

// Maps the memory on first use and keeps the mapping until the node is destroyed. It is shared, so
// what a test writes here is seen through descriptors and mappings of the node, and the other way
// round. Returns null when the mapping fails, and the next call tries again.
uint8_t *MemNode::data() {
  if (!map_) {
    void *p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, memfd_, 0);
    if (p != MAP_FAILED) map_ = static_cast<uint8_t *>(p);
  }
  return map_;
}

// ---------------------------------------------------------------------------
// The simulation backend
// ---------------------------------------------------------------------------
namespace {
// The board installed last; a board clears it on destruction only if it is still the current one.
Board *g_board = nullptr;

bool has_prefix(const char *s, const char *p) { return strncmp(s, p, strlen(p)) == 0; }

// Whether p lies under one of the board's own directories and is not one of
// the host's files there (the fixed part of Board::redirected; root is the
// board's root, whose host paths are not redirected again).
bool board_path(const char *p, const std::string &root) {
  if (p == nullptr || p[0] != '/') return false;
  static const char *const kRedirected[] = {"/dev/", "/proc/", "/sys/", "/tmp/", "/orvane/"};
  static const char *const kHost[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/urandom",
                                      "/dev/random", "/dev/tty", "/dev/shm/", "/dev/fd/",
                                      "/dev/pts/", "/dev/std", "/proc/self/", "/proc/thread-self/",
                                      "/proc/sys/"};
  bool red = false;
  // A board directory named without its trailing slash is the same directory.
  for (const char *r : kRedirected)
    if (has_prefix(p, r) || (strncmp(p, r, strlen(r) - 1) == 0 && p[strlen(r) - 1] == '\0')) red = true;
  if (!red) return false;
  if (strncmp(p, root.c_str(), root.size()) == 0) return false;  // already a host path
  for (const char *h : kHost)
    if (has_prefix(p, h)) return false;
  if (has_prefix(p, "/proc/")) {
    const char *q = p + 6;
    if (*q >= '0' && *q <= '9') return false;  // /proc/<pid>/...
  }
  return true;
}

uint64_t real_mono_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}
}  // namespace

struct Board::BackendImpl : public bsp::port::Backend {
  explicit BackendImpl(Board *b) : root(b->root()), mono_base(real_mono_ns()), board(b) {}
  // The board's root, kept here: it outlives the board (see retire()).
  const std::string root;
  // Start of the scaled clock: only the time that has passed since then is multiplied.
  uint64_t mono_base;
  // Descriptors handed out for nodes, with the file they were made for: a
  // descriptor closed behind the port's back (fclose of an fdopen'ed
  // stream) and reused for another file is not mistaken for the node.
  struct Open {
    // Shared ownership keeps the node usable through an open descriptor even after it was removed
    // from the board.
    std::shared_ptr<Node> node;
    dev_t dev;
    ino_t ino;
  };
  std::mutex mu;
  std::unordered_map<int, Open> fds;

  // Ties a descriptor to its node, replacing any older entry for the same number. If fstat fails
  // nothing is recorded, and later calls treat the descriptor as an ordinary one.
  void remember(int fd, std::shared_ptr<Node> node) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return;
    std::lock_guard<std::mutex> g(mu);
    fds[fd] = Open{std::move(node), st.st_dev, st.st_ino};
  }

  // Returns the node behind a descriptor, or null for an ordinary one. The entry is copied under
  // the lock and compared with the file that is open now; an entry whose device and inode no
  // longer match is dropped.
  std::shared_ptr<Node> node_of(int fd) {
    std::shared_ptr<Node> n;
    dev_t dev;
    ino_t ino;
    {
      std::lock_guard<std::mutex> g(mu);
      auto it = fds.find(fd);
      if (it == fds.end()) return nullptr;
      n = it->second.node;
      dev = it->second.dev;
      ino = it->second.ino;
    }
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino) return n;
    std::lock_guard<std::mutex> g(mu);
    fds.erase(fd);
    return nullptr;
  }

  // Maps path into buf; returns the path to hand to the kernel.
  const char *map(const char *path, char *buf, size_t n) {
    // Null is passed on so that the kernel call itself reports the error.
    if (path == nullptr) return path;
    if (map_path(path, buf, n) != 0) return path;
    return buf;
  }

  int map_path(const char *path, char *out, size_t n) override {
    bool red;
    {
      std::shared_lock<std::shared_mutex> g(life);
      // Once the board is gone, a call still in flight keeps to the board's
      // (removed) tree rather than reaching the host's own files.
      red = board != nullptr ? board->redirected(path) : board_path(path, root);
    }
    if (!red) return Backend::map_path(path, out, n);
    int r = snprintf(out, n, "%s%s", root.c_str(), path);
    // snprintf returns the length without the terminator, so r equal to n already means a cut
    // path.
    if (r < 0 || static_cast<size_t>(r) >= n) {
      errno = ENAMETOOLONG;
      return -1;
    }
    return 0;
  }

  // Undoes the mapping, so that callers see board paths only. The test for '/' after the root
  // keeps a sibling whose name merely starts with the root's name, such as root + "x/dev", from
  // being cut.
  int unmap_path(const char *path, char *out, size_t n) override {
    if (strncmp(path, root.c_str(), root.size()) == 0 && path[root.size()] == '/')
      return Backend::map_path(path + root.size(), out, n);
    return Backend::map_path(path, out, n);
  }

  int open(const char *path, int flags, mode_t mode) override {
    if (path == nullptr) {
      errno = EFAULT;
      return -1;
    }
    if (auto node = node_for_path(path)) return open_node(std::move(node), flags);
    char buf[PATH_MAX + 64];
    return ::open(map(path, buf, sizeof buf), flags, mode);
  }

  int open_node(std::shared_ptr<Node> node, int flags) {
    node->count(Op::Open);
    int err, res;
    if (node->take_fault(Op::Open, &err, &res)) {
      errno = err;
      return -1;
    }
    int fd = node->make_fd(flags);
    if (fd < 0) return -1;
    if (!(flags & O_CLOEXEC)) {
      int fl = ::fcntl(fd, F_GETFD);
      if (fl >= 0) ::fcntl(fd, F_SETFD, fl & ~FD_CLOEXEC);
    }
    remember(fd, std::move(node));
    return fd;
  }

  // A node of the board is reached by its exact name and has no links in
  // its path; any other path is checked by the host kernel under the root.
  int open_no_links(const char *path, int flags, mode_t mode) override {
    if (path == nullptr) {
      errno = EFAULT;
      return -1;
    }
    if (auto node = node_for_path(path)) return open_node(std::move(node), flags);
    char buf[PATH_MAX + 64];
    return Backend::open_no_links(map(path, buf, sizeof buf), flags, mode);
  }

  int close(int fd) override {
    {
      std::lock_guard<std::mutex> g(mu);
      // Forgotten before the close: once the number is free another thread may get it for a new
      // node, and erasing afterwards would remove that thread's entry.
      fds.erase(fd);
    }
    return ::close(fd);
  }

  int dup(int fd) override {
    int r = ::dup(fd);
    if (r >= 0) {
      // The duplicate has to be entered too, or calls on it would bypass the node.
      if (auto n = node_of(fd)) remember(r, std::move(n));
    }
    return r;
  }

  // After the call b refers to whatever a refers to. If a is an ordinary file, an entry left from
  // b's former use must go; if a is a node, b takes it over.
  int dup2(int a, int b) override {
    auto n = node_of(a);
    int r = ::dup2(a, b);
    if (r >= 0) {
      if (n) {
        remember(r, std::move(n));
      } else {
        std::lock_guard<std::mutex> g(mu);
        fds.erase(r);
      }
    }
    return r;
  }

  // The fake driver of the interface that an interface request on a socket
  // names, for the requests a MAC driver answers itself.
  std::shared_ptr<Node> netdev_of(int fd, uint32_t req, unsigned long arg) {
    constexpr uint32_t kEthtool = 0x8946, kPrivFirst = 0x89F0, kPrivLast = 0x89FF;
    // Only these requests are looked at: the ethtool request and the sixteen private ones from
    // 0x89F0 to 0x89FF. For any other, arg need not point to a record that starts with an
    // interface name, and reading it could fault.
    if (arg == 0 || (req != kEthtool && (req < kPrivFirst || req > kPrivLast))) return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return nullptr;
    const char *name = reinterpret_cast<const char *>(arg);  // the record starts with the name
    std::shared_lock<std::shared_mutex> g(life);
    // The name field is 16 bytes and may lack a terminator, so the length is bounded.
    return board != nullptr ? board->netdev(std::string(name, strnlen(name, 16))) : nullptr;
  }

  // Looks for the node by descriptor first, then by the interface named in the request, and leaves
  // the rest to the default backend.
  int ioctl(int fd, uint32_t req, unsigned long arg) override {
    auto node = node_of(fd);
    if (!node) node = netdev_of(fd, req, arg);
    if (!node) return Backend::ioctl(fd, req, arg);
    node->count(Op::Ioctl);
    int err, res;
    if (node->take_fault(Op::Ioctl, &err, &res)) {
      errno = err;
      // An injected ioctl fault returns the planned result instead of a fixed -1, because a driver
      // may also report failure with a positive code.
      return res;
    }
    return node->ioctl_fd(fd, req, arg);
  }

  ssize_t read(int fd, void *b, size_t n) override {
    auto node = node_of(fd);
    if (!node) return ::read(fd, b, n);
    node->count(Op::Read);
    int err, res;
    if (node->take_fault(Op::Read, &err, &res)) {
      errno = err;
      return -1;
    }
    return node->read(fd, b, n);
  }

  ssize_t write(int fd, const void *b, size_t n) override {
    auto node = node_of(fd);
    if (!node) return ::write(fd, b, n);
    node->count(Op::Write);
    int err, res;
    if (node->take_fault(Op::Write, &err, &res)) {
      errno = err;
      return -1;
    }
    return node->write(fd, b, n);
  }

  ssize_t pread(int fd, void *b, size_t n, off_t o) override {
    auto node = node_of(fd);
    // A node that does not handle I/O itself is read through its real descriptor, and such a call
    // is neither counted nor open to faults.
    if (!node || !node->handles_io()) return ::pread(fd, b, n, o);
    node->count(Op::Read);
    int err, res;
    if (node->take_fault(Op::Read, &err, &res)) {
      errno = err;
      return -1;
    }
    return node->pread(fd, b, n, o);
  }

  ssize_t pwrite(int fd, const void *b, size_t n, off_t o) override {
    auto node = node_of(fd);
    if (!node || !node->handles_io()) return ::pwrite(fd, b, n, o);
    node->count(Op::Write);
    int err, res;
    if (node->take_fault(Op::Write, &err, &res)) {
      errno = err;
      return -1;
    }
    return node->pwrite(fd, b, n, o);
  }

  // Seeks are passed to the node without being counted and take no faults.
  off_t lseek(int fd, off_t o, int w) override {
    auto node = node_of(fd);
    if (!node || !node->handles_io()) return ::lseek(fd, o, w);
    return node->lseek(fd, o, w);
  }

  void *mmap(void *a, size_t n, int p, int f, int fd, off_t o) override {
    if (auto node = node_of(fd)) {
      node->count(Op::Mmap);
      int err, res;
      if (node->take_fault(Op::Mmap, &err, &res)) {
        errno = err;
        return MAP_FAILED;
      }
      // The node translates the offset the caller asked for into one within its own file, for
      // instance for a window of physical memory; a negative value refuses the mapping.
      o = node->map_offset(o, n);
      if (o < 0) return MAP_FAILED;
    }
    return ::mmap(a, n, p, f, fd, o);
  }

  // Counts a call on each node in the set, and the first planned fault ends the whole poll. The
  // waiting itself is done by the kernel on the real descriptors.
  int poll(struct pollfd *f, nfds_t n, int t) override {
    for (nfds_t i = 0; i < n; i++) {
      if (auto node = node_of(f[i].fd)) {
        node->count(Op::Poll);
        int err, res;
        if (node->take_fault(Op::Poll, &err, &res)) {
          errno = err;
          return -1;
        }
      }
    }
    double k = scale();
    // A faster clock shortens the wait: 1000 ms at scale 50 become 20. Zero and negative timeouts
    // keep their meaning, and a positive one never drops to 0, which would turn a short wait into
    // a mere check.
    if (t > 0 && k > 1.0) {
      t = static_cast<int>(t / k);
      if (t < 1) t = 1;
    }
    return ::poll(f, n, t);
  }

  // This and the path calls below act on the mapped path. For a node they see its placeholder, a
  // regular file, and not a device.
  int stat(const char *p, struct stat *st) override {
    char b[PATH_MAX + 64];
    return ::stat(map(p, b, sizeof b), st);
  }
  int lstat(const char *p, struct stat *st) override {
    char b[PATH_MAX + 64];
    return ::lstat(map(p, b, sizeof b), st);
  }
  int access(const char *p, int m) override {
    char b[PATH_MAX + 64];
    return ::access(map(p, b, sizeof b), m);
  }
  int realpath(const char *p, char *out, size_t n) override {
    if (p == nullptr) {
      errno = EINVAL;
      return -1;
    }
    char b[PATH_MAX + 64];
    char tmp[PATH_MAX];
    if (!::realpath(map(p, b, sizeof b), tmp)) return -1;
    // The kernel resolves to a host path below the root; the caller must get the board's view of
    // it back.
    return unmap_path(tmp, out, n);
  }
  ssize_t readlink(const char *p, char *o, size_t n) override {
    char b[PATH_MAX + 64];
    return ::readlink(map(p, b, sizeof b), o, n);
  }
  DIR *opendir(const char *p) override {
    char b[PATH_MAX + 64];
    return ::opendir(map(p, b, sizeof b));
  }
  int mkdir(const char *p, mode_t m) override {
    char b[PATH_MAX + 64];
    return ::mkdir(map(p, b, sizeof b), m);
  }
  int rmdir(const char *p) override {
    char b[PATH_MAX + 64];
    return ::rmdir(map(p, b, sizeof b));
  }
  int unlink(const char *p) override {
    char b[PATH_MAX + 64];
    return ::unlink(map(p, b, sizeof b));
  }
  int chmod(const char *p, mode_t m) override {
    char b[PATH_MAX + 64];
    return ::chmod(map(p, b, sizeof b), m);
  }
  int rename(const char *a, const char *c) override {
    // Both mapped paths are in use in the same call, so each needs its own buffer.
    char b1[PATH_MAX + 64], b2[PATH_MAX + 64];
    return ::rename(map(a, b1, sizeof b1), map(c, b2, sizeof b2));
  }

  // At scale 10, two real seconds after the start read as twenty.
  uint64_t monotonic_ns() override {
    uint64_t now = real_mono_ns();
    double k = scale();
    return mono_base + static_cast<uint64_t>(static_cast<double>(now - mono_base) * k);
  }

  // The time scale lives here, not in the board, so a background thread in
  // a sleep of this backend never reads a board that is already gone.
  // Called when the board goes: later time questions use the real clock,
  // and once the calls reading the board have left it, no call reads it
  // again (the library's background threads may be inside a call of this
  // backend while the board is destroyed).
  void retire() {
    scale_value.store(1.0, std::memory_order_release);
    std::unique_lock<std::shared_mutex> g(life);
    board = nullptr;
  }
  // Atomic because sleeping and polling threads read it without taking a lock.
  std::atomic<double> scale_value{1.0};
  double scale() const { return scale_value.load(std::memory_order_acquire); }

  std::shared_ptr<Node> node_for_path(const char *path) {
    // Held until the lookup is done, so the board cannot be detached in the middle of it. The
    // returned pointer owns the node and stays valid afterwards.
    std::shared_lock<std::shared_mutex> g(life);
    return board != nullptr ? board->node_for_path(path) : nullptr;
  }

  // The board, until it goes; guarded by life.
  std::shared_mutex life;
  Board *board;

  int sleep_ns(uint64_t ns) override {
    double k = scale();
    // The counterpart of monotonic_ns: at scale 10 a sleep of one second takes 0.1 real seconds,
    // while the scaled clock advances by the full second.
    if (k > 0 && k != 1.0) ns = static_cast<uint64_t>(static_cast<double>(ns) / k);
    return Backend::sleep_ns(ns);
  }
};

// ---------------------------------------------------------------------------
// Board
// ---------------------------------------------------------------------------
Board::Board() : owner_(true), owner_pid_(getpid()) {
  // A writable array, because mkdtemp puts the final name into it.
  char tmpl[] = "/tmp/bspsim.XXXXXX";
  if (!mkdtemp(tmpl)) {
    perror("sim::Board: mkdtemp");
    // Going on with an empty root would turn every board path into the host's own.
    abort();
  }
  root_ = tmpl;
  for (const char *d : {"/dev", "/proc", "/sys", "/tmp", "/orvane", "/orvane/lib"}) dir(d);
  // Done last, when the basic directories already exist.
  install();
}

// Attaches to a tree made elsewhere. Such a board is not the owner and leaves the tree in place
// when it is destroyed.
Board::Board(const std::string &existing_root) : root_(existing_root), owner_(false) { install(); }

void Board::install() {
  backend_ = std::make_unique<BackendImpl>(this);
  g_board = this;
  bsp::port::set_backend(backend_.get());
}

namespace {
// Removes one entry of a tree walk; a non-zero result stops the walk.
int rm_entry(const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); }
}  // namespace

Board::~Board() {
  bsp::port::set_backend(nullptr);
  if (g_board == this) g_board = nullptr;
  // The library's background threads ("dcTaskBg", child reapers) may be in a
  // call of this backend right now (a sleep): the backend is kept for the
  // rest of the process instead of being destroyed under them (a plain
  // array: nothing of it is torn down at exit while those threads run).
  static BackendImpl *retired[256];
  static std::atomic<unsigned> n_retired{0};
  backend_->retire();
  unsigned slot = n_retired.fetch_add(1, std::memory_order_relaxed);
  if (slot < sizeof retired / sizeof retired[0]) {
    retired[slot] = backend_.release();
    // Kept on purpose: when the simulated library itself is unloaded
    // (dlclose) the array goes with it, and the leak checker must not take
    // the retired backend for a leak.
    ignore_for_leak_check(retired[slot]);
  }
  if (owner_ && owner_pid_ == getpid() && !root_.empty())
    nftw(root_.c_str(), rm_entry, 32, FTW_DEPTH | FTW_PHYS);
}

Board *Board::current() { return g_board; }

// Plain concatenation, so p has to begin with '/'.
std::string Board::host_path(const std::string &p) const { return root_ + p; }

namespace {
// Creates each prefix of the path in turn: "/tmp/x/dev" gives "/tmp", "/tmp/x" and "/tmp/x/dev".
// Errors are ignored, since directories that already exist are the normal case.
void mkdirs(const std::string &path, mode_t mode) {
  std::string cur;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i + 1);
    if (j == std::string::npos) j = path.size();
    cur = path.substr(0, j);
    ::mkdir(cur.c_str(), mode);
    i = j;
  }
}
}  // namespace

void Board::dir(const std::string &path, mode_t mode) { mkdirs(host_path(path), mode); }

// Creates the file anew, with its parent directories. The old entry is unlinked first, so a link
// is replaced instead of written through, the mode applies to the new file, and whoever has the
// old file open keeps its old content.
void Board::file(const std::string &path, const std::string &content, mode_t mode) {
  std::string hp = host_path(path);
  size_t slash = hp.rfind('/');
  if (slash != std::string::npos) mkdirs(hp.substr(0, slash), 0755);
  ::unlink(hp.c_str());
  int fd = ::open(hp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    perror(hp.c_str());
    abort();
  }
  size_t off = 0;
  while (off < content.size()) {
    // A write may take fewer bytes than asked for, so the loop goes on from where it stopped.
    ssize_t w = ::write(fd, content.data() + off, content.size() - off);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  ::close(fd);
}

// The link is placed under the root, but the target is stored exactly as given, without the root
// in front.
void Board::symlink(const std::string &target, const std::string &link_path) {
  std::string hp = host_path(link_path);
  size_t slash = hp.rfind('/');
  if (slash != std::string::npos) mkdirs(hp.substr(0, slash), 0755);
  ::unlink(hp.c_str());
  if (::symlink(target.c_str(), hp.c_str()) != 0) perror(hp.c_str());
}

void Board::remove(const std::string &path) {
  std::string hp = host_path(path);
  struct stat st;
  // lstat does not follow links, so a link to a directory is unlinked and the directory it points
  // to is left alone.
  if (::lstat(hp.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    nftw(hp.c_str(), rm_entry, 32, FTW_DEPTH | FTW_PHYS);
  else
    ::unlink(hp.c_str());
}

// A missing file gives an empty string, just like an empty one; exists() tells them apart.
std::string Board::read_file(const std::string &path) const {
  std::ifstream in(host_path(path), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Board::exists(const std::string &path) const {
  struct stat st;
  // A link counts as existing even when its target does not.
  return ::lstat(host_path(path).c_str(), &st) == 0;
}

void Board::cmdline(const std::string &line) { file("/proc/cmdline", line + "\n"); }

// free_kb is used for both the free and the available memory; buffers and cache are shown as 0.
void Board::meminfo(uint64_t total_kb, uint64_t free_kb) {
  char buf[256];
  snprintf(buf, sizeof buf,
           "MemTotal:       %llu kB\nMemFree:        %llu kB\nMemAvailable:   %llu kB\n"
           "Buffers:               0 kB\nCached:                0 kB\n",
           static_cast<unsigned long long>(total_kb), static_cast<unsigned long long>(free_kb),
           static_cast<unsigned long long>(free_kb));
  file("/proc/meminfo", buf);
}

void Board::l1_dcache(const std::string &size, const std::string &line) {
  file("/sys/devices/system/cpu/cpu0/cache/index0/size", size + "\n");
  file("/sys/devices/system/cpu/cpu0/cache/index0/coherency_line_size", line + "\n");
}

void Board::module_version(const std::string &module, const std::string &version) {
  file("/sys/module/" + module + "/version", version + "\n");
}

// The placeholder makes the path visible to stat and access, and node_for_path requires it. Adding
// a node again at the same path replaces it for later opens, while descriptors already open keep
// the former one.
void Board::add_node(const std::string &path, std::shared_ptr<Node> node) {
  if (!exists(path)) file(path, "", 0666);
  std::lock_guard<std::mutex> g(mu_);
  nodes_[path] = std::move(node);
}

// Later opens find neither the node nor a file. Descriptors already open still hold the node and
// go on working.
void Board::remove_node(const std::string &path) {
  {
    std::lock_guard<std::mutex> g(mu_);
    nodes_.erase(path);
  }
  remove(path);
}

std::shared_ptr<Node> Board::node(const std::string &path) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = nodes_.find(path);
  return it == nodes_.end() ? nullptr : it->second;
}

std::shared_ptr<Node> Board::node_for_path(const char *path) const {
  std::lock_guard<std::mutex> g(mu_);
  if (nodes_.empty()) return nullptr;
  // The path is compared as text, so another spelling such as "/dev//mem" does not reach the node.
  auto it = nodes_.find(path);
  if (it == nodes_.end()) return nullptr;
  // The node is reached only while its placeholder still stands (a test may
  // remove it to show a missing node, or replace it by a link).
  struct stat st;
  if (::lstat((root_ + path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  return it->second;
}

std::shared_ptr<MemNode> Board::add_mem(const std::string &path, uint64_t size) {
  auto n = std::make_shared<MemNode>(size);
  add_node(path, n);
  return n;
}

// Returns the present node if there is one, and size is then ignored. The cast relies on whatever
// was added at this path being a MemNode.
std::shared_ptr<MemNode> Board::dev_mem(uint64_t size) {
  if (auto existing = node("/dev/mem")) return std::static_pointer_cast<MemNode>(existing);
  return add_mem("/dev/mem", size);
}

void Board::add_netdev(const std::string &ifname, std::shared_ptr<Node> driver) {
  std::lock_guard<std::mutex> g(mu_);
  netdevs_[ifname] = std::move(driver);
}

void Board::remove_netdev(const std::string &ifname) {
  std::lock_guard<std::mutex> g(mu_);
  netdevs_.erase(ifname);
}

std::shared_ptr<Node> Board::netdev(const std::string &ifname) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = netdevs_.find(ifname);
  return it == netdevs_.end() ? nullptr : it->second;
}

// Leaves paths with this prefix to the host. The comparison is purely textual, so "/sys/class"
// also covers "/sys/classes"; end the prefix with '/' to mean one directory. Nodes are looked up
// before the mapping and are still reached.
void Board::passthrough(const std::string &prefix) {
  std::lock_guard<std::mutex> g(mu_);
  passthrough_.push_back(prefix);
}

void Board::time_scale(double factor) {
  // A factor of 0 or less is taken as 1, so the divisions by the scale stay defined.
  backend_->scale_value.store(factor > 0 ? factor : 1.0, std::memory_order_release);
}

double Board::time_scale() const { return backend_->scale(); }

// The fixed rules come first, and a passthrough prefix can only take paths away from the board,
// not add any.
bool Board::redirected(const char *p) const {
  if (!board_path(p, root_)) return false;
  std::lock_guard<std::mutex> g(mu_);
  for (const auto &pt : passthrough_)
    if (has_prefix(p, pt.c_str())) return false;
  return true;
}

}  // namespace sim
