// Test support: an MTD device that is the simulated flash on the host and a
// kernel MTD node in the real-kernel tier (scripts/vm-test.sh), so one test
// body serves both. The tier names the kernel nodes in environment
// variables read only here:
//   BSP_TEST_MTD_NOR   a NOR-like node (mtdram: 1 MiB, 64 KiB erase blocks)
//   BSP_TEST_MTD_NAND  a NAND node (nandsim: 8 blocks of 128 KiB, 2048 + 64)
//   BSP_TEST_MTD_PEER  a NAND node the mtd-utils peer tests may use whole
// A kernel node is passed through the simulated board at its own path, and
// its geometry must be the one the test asks for (the test fails otherwise).
#pragma once

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/board.h"
#include "sim/mtd.h"

namespace bsp_test {

// The kernel node named by var, or "" when the variable is unset.
inline std::string kernel_mtd(const char *var) {
  const char *v = getenv(var);
  return v != nullptr && v[0] == '/' ? std::string(v) : std::string();
}

// MEMGETINFO straight from the kernel (not through the port).
inline bool kernel_mtd_info(const std::string &path, mtd_info_user *info) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::ioctl(fd, MEMGETINFO, info) == 0;
  ::close(fd);
  return ok;
}

// Reads len bytes at off of a kernel node (empty after a failure).
inline std::vector<uint8_t> kernel_read(const std::string &path, uint64_t off, size_t len) {
  std::vector<uint8_t> v(len);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  ssize_t n = ::pread(fd, v.data(), len, static_cast<off_t>(off));
  ::close(fd);
  if (n != static_cast<ssize_t>(len)) return {};
  return v;
}

// Erases a whole kernel node and writes img from its start, as a test sets
// up a chip image. False after a failure.
inline bool kernel_fill(const std::string &path, const std::vector<uint8_t> &img) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  mtd_info_user i{};
  bool ok = ::ioctl(fd, MEMGETINFO, &i) == 0;
  erase_info_user e{0, i.size};
  ok = ok && ::ioctl(fd, MEMERASE, &e) == 0;
  ok = ok && ::pwrite(fd, img.data(), img.size(), 0) == static_cast<ssize_t>(img.size());
  ::close(fd);
  return ok;
}

// The geometry of a simulated chip that answers MEMGETINFO as the node does
// (mtdram's RAM type is modelled as NOR).
inline sim::MtdGeometry geometry_of(const mtd_info_user &i) {
  sim::MtdGeometry g;
  g.type = i.type == MTD_RAM ? MTD_NORFLASH : i.type;
  g.size = i.size;
  g.erase_size = i.erasesize;
  g.write_size = i.writesize;
  g.oob_size = i.oobsize;
  return g;
}

class MtdTarget : public ::testing::Test {
 protected:
  sim::Board board;
  sim::Mtd mtd{board};
  // The simulated chip behind the last device(), nullptr on a kernel node.
  std::shared_ptr<sim::MtdChip> chip;

  // A device of geometry g: the kernel node var names, or a new simulated
  // chip of one partition. Returns its board path ("" after a failure).
  std::string device(const char *var, const sim::MtdGeometry &g) {
    std::string k = kernel_mtd(var);
    if (!k.empty()) {
      mtd_info_user i{};
      if (!kernel_mtd_info(k, &i)) {
        ADD_FAILURE() << var << "=" << k << ": MEMGETINFO failed, errno " << errno;
        return "";
      }
      if (i.size != g.size || i.erasesize != g.erase_size || i.writesize != g.write_size || i.oobsize != g.oob_size) {
        ADD_FAILURE() << k << " has size " << i.size << " erase " << i.erasesize << " page " << i.writesize
                      << " oob " << i.oobsize << ", the test needs " << g.size << "/" << g.erase_size << "/"
                      << g.write_size << "/" << g.oob_size;
        return "";
      }
      board.passthrough(k);
      chip = nullptr;
      return k;
    }
    chip = sim::MtdChip::create(g);
    if (chip == nullptr) return "";
    return sim::Mtd::path(mtd.add(chip).at(0));
  }
  bool real() const { return chip == nullptr; }
};

}  // namespace bsp_test
