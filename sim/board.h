// The simulated board: stands in for the board's kernel drivers and files on
// a host, so the library runs and is tested on an ordinary Linux machine.
//
// A Board gives the process a private root directory, installs the
// simulation backend of the port and removes the tree again at the end.
// Fixed board paths (/dev, /proc, /sys, /tmp, /orvane) are redirected into the
// root; everything else passes through to Linux, so real files, processes,
// sockets, flock and shared memory keep their real behaviour.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

// What a fault applies to.
enum class Op { Open, Ioctl, Read, Write, Mmap, Poll, Any };

// A device node. The backend hands the library a real descriptor made by
// make_fd() (a memfd by default, so mmap and fork behave as on the board);
// ioctl, read and write on it are dispatched to the node. Overrides return
// the system call's result and set errno on failure.
class Node {
 public:
  virtual ~Node() = default;
  // Makes the descriptor the library receives from open().
  virtual int make_fd(int flags);
  // An ioctl request. The default refuses with ENOTTY.
  virtual int ioctl(uint32_t req, unsigned long arg);
  // Reads and writes. The defaults pass through to the descriptor itself.
  virtual ssize_t read(int fd, void *buf, size_t len);
  virtual ssize_t write(int fd, const void *buf, size_t len);
  // Whether read/write are answered by the node rather than the descriptor.
  virtual bool handles_io() const { return false; }
  // Positioned reads and writes and seeks of a node that handles_io(). The
  // defaults pass through to the descriptor.
  virtual ssize_t pread(int fd, void *buf, size_t len, off_t off);
  virtual ssize_t pwrite(int fd, const void *buf, size_t len, off_t off);
  virtual off_t lseek(int fd, off_t off, int whence);
  // An ioctl request with the descriptor it came on (for drivers that look
  // at the open mode). The default calls ioctl(req, arg).
  virtual int ioctl_fd(int fd, uint32_t req, unsigned long arg) { (void)fd; return ioctl(req, arg); }
  // Translates the file offset of an mmap request on the node's descriptor
  // (len bytes at requested) into the offset passed on to the kernel, as a
  // driver selects memory by mapping offset. Returns -1 with errno set to
  // refuse the mapping. The default passes the offset through.
  virtual off_t map_offset(off_t requested, size_t /*len*/) { return requested; }

  // Fault injection: the nth call (1 = the next one) of op fails. For an
  // ioctl the call returns result with errno set to err; other calls return
  // -1 with errno err. Faults are one-shot.
  void fail(Op op, int nth = 1, int err = EIO, int result = -1);
  // Counts of calls seen, by kind.
  unsigned calls(Op op) const;

  // Used by the backend.
  bool take_fault(Op op, int *err, int *result);
  void count(Op op);

 private:
  struct Fault {
    Op op;
    int remaining;
    int err;
    int result;
  };
  mutable std::mutex mu_;
  std::vector<Fault> faults_;
  unsigned counts_[7] = {};
};

// A node answered by a table of request handlers, one per request number;
// an unknown request is refused with ENOTTY. Every request is recorded.
class RequestNode : public Node {
 public:
  using Handler = std::function<int(unsigned long arg)>;
  struct Request {
    uint32_t req;
    unsigned long arg;
  };
  // Answers req with h (replacing an earlier handler).
  void on(uint32_t req, Handler h);
  std::vector<Request> requests() const;
  int ioctl(uint32_t req, unsigned long arg) override;

 protected:
  // Guards the derived driver's state too; handlers run without it.
  mutable std::mutex mu_;

 private:
  std::map<uint32_t, Handler> handlers_;
  std::vector<Request> requests_;
};

// A node whose descriptor is a memfd of a fixed size: UIO windows, SRAM,
// /dev/mem. The memory survives the death of the process that wrote it.
class MemNode : public Node {
 public:
  explicit MemNode(uint64_t size, const char *name = "bsp-sim-mem");
  ~MemNode() override;
  int make_fd(int flags) override;
  uint64_t size() const { return size_; }
  // The whole window mapped into the test, for setting up and checking.
  uint8_t *data();
  int memfd() const { return memfd_; }

 private:
  int memfd_ = -1;
  uint64_t size_ = 0;
  uint8_t *map_ = nullptr;
};

class Board {
 public:
  // Creates a private root and installs the simulation backend.
  Board();
  // Attaches to an existing root (a child process re-executed by a test);
  // the tree is left in place at the end.
  explicit Board(const std::string &existing_root);
  ~Board();
  Board(const Board &) = delete;
  Board &operator=(const Board &) = delete;

  // The active board, or nullptr.
  static Board *current();

  const std::string &root() const { return root_; }
  // The host path that a board path stands for.
  std::string host_path(const std::string &board_path) const;

  // Files in the private root. Parent directories are created.
  void file(const std::string &path, const std::string &content, mode_t mode = 0644);
  void dir(const std::string &path, mode_t mode = 0755);
  void symlink(const std::string &target, const std::string &link_path);
  void remove(const std::string &path);
  std::string read_file(const std::string &path) const;
  bool exists(const std::string &path) const;

  // Builders for the board's well-known files.
  void cmdline(const std::string &line);  // the kernel appends a line end
  void meminfo(uint64_t total_kb, uint64_t free_kb);
  void l1_dcache(const std::string &size, const std::string &line);
  void module_version(const std::string &module, const std::string &version);

  // Device nodes: registered by path; a placeholder file is created so the
  // path resolves and can be checked for links as on the board.
  void add_node(const std::string &path, std::shared_ptr<Node> node);
  void remove_node(const std::string &path);
  std::shared_ptr<Node> node(const std::string &path) const;
  // Makes a node of type T and registers it at path.
  template <class T>
  std::shared_ptr<T> install(const std::string &path) {
    auto n = std::make_shared<T>();
    add_node(path, n);
    return n;
  }
  template <class T>
  std::shared_ptr<T> node_as(const std::string &path) const {
    return std::static_pointer_cast<T>(node(path));
  }
  // A memory window node (UIO window, SRAM) of size bytes.
  std::shared_ptr<MemNode> add_mem(const std::string &path, uint64_t size);
  // "/dev/mem": one memfd indexed by physical address, sparse up to size.
  std::shared_ptr<MemNode> dev_mem(uint64_t size = 1ull << 36);

  // Fake drivers behind Ethernet interfaces (sim/netdev.h): an interface
  // request on a socket (SIOCETHTOOL or a driver-private request) whose
  // request record names ifname is answered by driver instead of the kernel.
  void add_netdev(const std::string &ifname, std::shared_ptr<Node> driver);
  void remove_netdev(const std::string &ifname);
  std::shared_ptr<Node> netdev(const std::string &ifname) const;

  // Prefixes that pass through to the host although they lie under a
  // redirected directory (for example "/sys/class/net/").
  void passthrough(const std::string &prefix);

  // Time scaling: sleeps last 1/factor of their length and the monotonic
  // clock runs factor times faster.
  void time_scale(double factor);
  double time_scale() const;

  // Used by the backend.
  bool redirected(const char *path) const;
  std::shared_ptr<Node> node_for_path(const char *board_path) const;

 private:
  void install();
  std::string root_;
  bool owner_ = false;
  pid_t owner_pid_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Node>> nodes_;
  std::vector<std::string> passthrough_;
  std::map<std::string, std::shared_ptr<Node>> netdevs_;
  struct BackendImpl;
  std::unique_ptr<BackendImpl> backend_;
};

}  // namespace sim
