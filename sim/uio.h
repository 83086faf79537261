// UIO devices of the simulated board.
//
// add_uio() writes a device into the class tree as the kernel exports it:
//   /sys/class/uio/<dir>/name, version
//   /sys/class/uio/<dir>/maps/map<M>/{name,addr,size,offset}
// (in the kernel's formats: addr "0x%016llx", size "0x%08llx", offset
// "0x%llx", each with a line end) and registers the device node "/dev/<dir>". The node is one memfd holding every
// window in its own page-aligned slot; as with the kernel's UIO driver, a
// mapping at offset M * pagesize reaches window M from the start of the page
// that holds the window's first byte, and a mapping longer than the window's
// pages is refused. The memory is shared and outlives the process that wrote
// it, as reserved memory outlives a crash.
//
// Also here: the "/dev/uio_mmap" support driver and the "/dev/pcie0" window
// registration of the PCIe driver.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/board.h"

namespace sim {

// One memory window of a UIO device.
struct UioMap {
  std::string name;
  uint64_t addr = 0;    // physical address of the window's first byte
  uint64_t size = 0;    // window size in bytes
  int64_t offset = -1;  // in-page offset written to "offset"; -1: addr & (page - 1)
};

// How the device directory and node are named.
enum class UioNaming {
  Numbered,  // uio<N>, the device name in the "name" file
  Named,     // the device name itself is the directory and the node name
};

class UioDevice : public Node {
 public:
  explicit UioDevice(std::vector<UioMap> maps);
  // The windows kept in a file instead of anonymous memory (created, or
  // reopened with what an earlier run left in it), so their contents
  // survive the process and the next run over the same file finds them, as
  // reserved memory survives a warm reset. An unopenable file leaves the
  // device without memory (memfd() -1).
  UioDevice(std::vector<UioMap> maps, const std::string &backing_file);
  ~UioDevice() override;

  int make_fd(int flags) override;
  off_t map_offset(off_t requested, size_t len) override;

  // The directory under /sys/class/uio (also the node name under /dev).
  const std::string &dir() const { return dir_; }
  // N of uio<N>, or -1 for a device named by its own name.
  int number() const { return number_; }
  size_t windows() const { return maps_.size(); }
  const UioMap &map(size_t k) const { return maps_.at(k); }
  // The first byte of window k (nullptr for an unknown window), mapped into
  // the test for setting up and checking.
  uint8_t *window(size_t k);
  // File offset of the slot of window k in the memfd (the slot starts at the
  // page holding the window's first byte).
  uint64_t slot_offset(size_t k) const { return slots_.at(k); }
  int memfd() const { return memfd_; }

  // Used by add_uio.
  void set_location(std::string dir, int number) {
    dir_ = std::move(dir);
    number_ = number;
  }

 private:
  uint64_t slot_len(size_t k) const;
  std::vector<UioMap> maps_;
  std::vector<uint64_t> slots_;
  uint64_t total_ = 0;
  int memfd_ = -1;
  uint8_t *map_ = nullptr;
  std::string dir_;
  int number_ = -1;
  std::mutex mu_;
};

// Adds UIO device `name` with the given windows. Numbered: number -1 takes
// the next free uio<N>. Named: the directory and node are called `name`.
std::shared_ptr<UioDevice> add_uio(Board &b, const std::string &name, const std::vector<UioMap> &maps,
                                   UioNaming naming = UioNaming::Numbered, int number = -1,
                                   const std::string &version = "1.0",
                                   const std::string &backing_file = "");

// "/dev/uio_mmap": answers the support request (0x5502, u32 in/out) with
// `answer` and counts the requests.
class UioMmapNode : public Node {
 public:
  explicit UioMmapNode(uint32_t answer) : answer_(answer) {}
  int ioctl(uint32_t req, unsigned long arg) override;
  void answer(uint32_t a) { answer_ = a; }

 private:
  uint32_t answer_;
};
std::shared_ptr<UioMmapNode> add_uio_mmap(Board &b, uint32_t answer = 1);

// "/dev/pcie0": records window registrations (0x5025, two 64-byte names)
// and answers with `result`.
class PcieNode : public Node {
 public:
  struct Registration {
    std::string dev_name;
    std::string map_name;
    bool dev_terminated;  // a NUL within the 64-byte field
    bool map_terminated;
  };
  int ioctl(uint32_t req, unsigned long arg) override;
  void result(int r) { result_ = r; }
  std::vector<Registration> registrations() const;

 private:
  int result_ = 0;
  mutable std::mutex mu_;
  std::vector<Registration> regs_;
};
std::shared_ptr<PcieNode> add_pcie0(Board &b);

}  // namespace sim
