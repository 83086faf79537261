// Test support: UIO devices on the simulated board, written as the kernel
// exports them: "/sys/class/uio/<dir>/name" and "maps/mapN/{name,addr,size,
// offset}", with a memory node "/dev/<dir>" behind them (window N at mapping
// offset N pages).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sim/board.h"

namespace logtest {

struct UioMap {
  std::string name;
  uint64_t addr;
  uint64_t size;
};

inline std::string hex(uint64_t v) {
  char b[32];
  snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

// Adds device <dir> called <name> with the given windows; the memory node
// holds mem_size bytes (at least what the windows need).
inline std::shared_ptr<sim::MemNode> add_uio(sim::Board &b, const std::string &dir, const std::string &name,
                                             const std::vector<UioMap> &maps, uint64_t mem_size = 0) {
  const std::string base = "/sys/class/uio/" + dir;
  b.file(base + "/name", name + "\n");
  b.file(base + "/version", "1.0\n");
  uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  uint64_t need = 0;
  for (size_t i = 0; i < maps.size(); ++i) {
    const std::string m = base + "/maps/map" + std::to_string(i);
    b.file(m + "/name", maps[i].name + "\n");
    b.file(m + "/addr", hex(maps[i].addr) + "\n");
    b.file(m + "/size", hex(maps[i].size) + "\n");
    b.file(m + "/offset", "0x0\n");
    if (i * page + maps[i].size > need) need = i * page + maps[i].size;
  }
  if (mem_size < need) mem_size = need;
  if (mem_size == 0) mem_size = page;
  return b.add_mem("/dev/" + dir, mem_size);
}

}  // namespace logtest
