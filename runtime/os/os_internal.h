// Internal interface of the operating-system services for the rest of the
// library: the log code of their messages and the shared open routine.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bsp/types.h"

namespace bsp::os {

// Failures of these services are logged under the runtime-core module at
// level 1.
constexpr u32 kLogFail = 0x100001u;

// Path limits: a path handed to an open function has 1 to kPathMax
// characters; resolved paths are held in kPathMax-byte buffers.
constexpr size_t kPathMax = 4096;

// Opens path refusing symbolic links. A path without any opens in one
// request where the kernel can refuse links itself; otherwise the path is
// resolved first: a symbolic link as the final component of the path as
// given is refused (errno ELOOP), and the resolved path is opened with
// O_NOFOLLOW added to flags. An unresolvable path is opened as written
// only when flags carry O_CREAT. Failures are logged; returns the descriptor
// or -1.
int open_path(const char *path, u32 flags, u32 mode, bool with_mode);

// One step of a device layer (a flash block rewritten, a NAND block read)
// issues several driver requests on one node. While a NodeStep lives on a
// thread, open_held there gives every request of the step the same
// descriptor of a path, opened once (read-write from the first request on
// when the step writes) and closed when the step ends, so the node is still
// opened for each operation and closed before the operation returns. A step
// begun inside another joins it (an operation made of several device-layer
// calls, such as a parameter save, opens its node once); a path beyond the
// few a step holds, or longer than its name buffer, is opened per request.
class NodeStep {
 public:
  explicit NodeStep(bool writes);
  ~NodeStep();
  NodeStep(const NodeStep &) = delete;
  NodeStep &operator=(const NodeStep &) = delete;

 private:
  friend int open_held(const char *path, int flags, bool *owned);
  friend struct StepMemo;
  struct Held {
    char path[128];  // a copy: the step may outlive the object that named it
    int fd;
    bool rw;
    bool has_memo;
    unsigned char memo[32];
  };
  Held *find(int fd);
  static constexpr int kHeld = 4;
  Held held_[kHeld] = {};
  int count_ = 0;
  bool writes_;
  bool joined_;  // begun inside another step, which holds the nodes
};

// Opens path with flags through open_path, or, inside a NodeStep, returns
// the step's descriptor of path (opening it the first time). *owned tells
// whether the caller must close the descriptor. -1 with errno on failure.
int open_held(const char *path, int flags, bool *owned);

// A descriptor from open_held, closed on scope exit when the caller owns it.
class HeldNode {
 public:
  HeldNode(const char *path, int flags) { fd_ = open_held(path, flags, &owned_); }
  ~HeldNode();
  HeldNode(const HeldNode &) = delete;
  HeldNode &operator=(const HeldNode &) = delete;
  bool ok() const { return fd_ >= 0; }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
  bool owned_ = true;
};

// A small record a driver keeps with a held descriptor for the rest of the
// step (the last device counters it read, say); nothing is kept for a
// descriptor the step does not hold.
struct StepMemo {
  static bool get(int fd, void *out, size_t n);
  static void put(int fd, const void *in, size_t n);
  static void drop(int fd);
};

// Reads a decimal number with an optional K/M suffix from the first line of
// a sysfs file. Returns the number, -1 when the file cannot be resolved or
// opened or holds a character that is not part of a number, -2 when it is
// empty.
int64_t sysfs_read_number(const char *path);

// Fills out with len entropy bytes by the rules of dc_entropy_read. Returns
// false when the walk buffers cannot be created or the clock shows no jitter;
// bytes already produced are then cleared to zero.
bool entropy_fill(u8 *out, size_t len);

// The process id, cached (fetched again after fork).
u32 process_id();

}  // namespace bsp::os
