// Fake of the board's MTD service driver "/dev/nb_mtd": named partitions
// that take whole buffers.
//
// Modelled: request 0x40184D02 erases {name, name length, offset, length}
// to 0xFF; 0x40204D03 writes and 0x40204D04 reads {name, name length,
// offset, buffer, length, flag}. The name is read through its pointer and
// must be as long as the name length says (terminator included). An
// unknown name gives -1 with ENOENT, a range outside the partition -1 with
// EINVAL, a NULL pointer -1 with EFAULT. A write copies the bytes as they
// are (what the flag selects inside the real driver is left open: it is
// recorded). Node::fail() makes a request fail.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "sim/board.h"

namespace sim {

class NbMtdNode : public RequestNode {
 public:
  struct Seen {
    uint32_t req;
    std::string name;
    uint32_t name_len, offset, length, flag;
  };
  NbMtdNode();
  void partition(const std::string &name, size_t size);
  std::vector<uint8_t> data(const std::string &name) const;
  std::vector<Seen> seen() const;

 private:
  int handle(uint32_t req, unsigned long arg);
  std::map<std::string, std::vector<uint8_t>> parts_;
  std::vector<Seen> seen_;
};

}  // namespace sim
