// Internal interface of the inspection commands: the strict number check
// behind every operand typed by an operator, the bounded modify dialogue,
// and the operator-shell sub-commands of the whole family.
#pragma once

#include <stddef.h>

#include "bsp/mml.h"
#include "bsp/uio.h"
#include "bsp/types.h"

namespace bsp::inspect {

// True when text is one number and nothing else (blanks and a line end
// around it allowed) in the str2int mode given (decimal or hexadecimal by
// its form in automatic mode), fitting 64 bits; *out then holds str2int's
// value of it.
bool parse_number(const char *text, i32 mode, u64 *out);

// A UIO window looked up by device and window name; the records are
// released with the object.
struct UioWindow {
  uio_dev_info dev;
  uio_map_info map;
  i32 dn = -1;  // uio_find_dev's answer
  i32 mn = -1;  // uio_find_dev_map's answer
  UioWindow() {
    init_uio_dev_info(&dev);
    init_uio_map_info(&map);
  }
  ~UioWindow() {
    destroy_uio_dev_info(&dev);
    destroy_uio_map_info(&map);
  }
  UioWindow(const UioWindow &) = delete;
  UioWindow &operator=(const UioWindow &) = delete;
  // 0, -1 no such device, -2 no such window.
  int find(const char *dev_name, const char *map_name) {
    dn = uio_find_dev(0, dev_name, &dev);
    if (dn < 0) return -1;
    mn = uio_find_dev_map(static_cast<u32>(dn), 0, map_name, &map);
    return mn < 0 ? -2 : 0;
  }
};

// The device node of UIO device dev (number `number`, its class entry's
// name file name_path): "/dev/<dev>" when the entry is named after the
// device, else "/dev/uio<number>". False for a name that is not one path
// component (a '/', "." or "..", more than 255 characters) or does not fit.
bool uio_node_path(const char *dev, const char *name_path, i32 number, char *out, size_t out_len);

// The modify dialogue from addr; stops before a unit that would end past
// limit (0: no limit).
void modify(u64 addr, u32 width, u64 shown, u64 limit);

// The sub-commands of memory and register inspection, for an operator
// console: name, handler ("" or ":arguments") and help text.
struct Command {
  const char *name;
  dc_mml_scmd_fn fn;
  const char *help;
};
// The table and its length.
const Command *commands(size_t *count);
// Registers every command of the table with dc_mml_scmd_register; 0 or the
// first failing registration's code.
u32 register_commands();

}  // namespace bsp::inspect
