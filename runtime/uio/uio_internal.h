// Internal helpers of the UIO layer shared by its lookup and mapping code.
#pragma once

#include <dirent.h>
#include <stddef.h>

#include "bsp/types.h"
#include "bsp/uio.h"
#include "port/port.h"

namespace bsp::uio {

// Root of the UIO class directory.
inline constexpr const char *kClassDir = "/sys/class/uio";
// Buffer size of the sysfs paths the layer builds.
constexpr size_t kSysPathLen = 512;
// Longest sysfs text read (characters, without terminator).
constexpr size_t kFileTextMax = 4095;
// Module code handed to dc_malloc for the layer's strings.
constexpr u32 kMallocModule = 0x100000u;

// The system's page size (the unit of the window-selecting mapping offset).
size_t page_size();

// Reads the file at path (resolved first, opened without following links)
// into buf, at most cap - 1 characters, and removes trailing line feeds.
// Returns the length, or -1 when the file cannot be resolved, opened or read.
long read_text(const char *path, char *buf, size_t cap);

// Parses an unsigned number whose base follows its prefix (0x hexadecimal,
// 0 octal, else decimal); trailing blanks are allowed. False for anything
// else, including a sign and a value above max.
bool parse_unsigned(const char *text, u64 max, u64 *out);

// Reads and parses the numeric file at path (text of at most cap - 1 chars).
bool read_unsigned(const char *path, size_t cap, u64 max, u64 *out);

// A device name that is safe as one path component: not empty, no '/', not
// "." or "..".
bool valid_name(const char *name);

// A copy of text in memory from dc_malloc, or nullptr.
char *dup_text(const char *text);

// uio_find_dev; *named (when not NULL) tells whether the device was found
// by its own name, the result then being its table index.
i32 find_dev(i32 start, const char *name, uio_dev_info *info, bool *named);
// uio_find_dev_map; with named set, dev is taken as a table index only, so a
// numbered device uio<dev> is never searched in place of the named one.
i32 find_dev_map(u32 dev, i32 start, const char *map_name, uio_map_info *info, bool named);

// The name held at index idx of the named-device table, or nullptr.
const char *table_name(u32 idx);

// Opens a node for mapping: resolves path, opens it read-write without
// following links (plus O_SYNC when sync). On a failure *stage is 1 when the
// path did not resolve and 2 when the open failed; errno is kept.
port::Fd open_node(const char *path, bool sync, int *stage);

// A directory stream owned by the layer.
class Dir {
 public:
  explicit Dir(const char *path) : d_(port::active().opendir(path)) {}
  Dir(const Dir &) = delete;
  Dir &operator=(const Dir &) = delete;
  ~Dir() {
    if (d_ != nullptr) port::active().closedir(d_);
  }
  bool ok() const { return d_ != nullptr; }
  // The next entry other than "." and "..", or nullptr at the end.
  struct dirent *next();

 private:
  DIR *d_;
};

}  // namespace bsp::uio
