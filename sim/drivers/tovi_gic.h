// Fake of the interrupt-controller driver "/dev/tovi_gic0".
//
// What it models of the kernel driver:
// - A table of vectors 0..max (max answered by 0xFF010009; a test may make
//   that request fail). Each vector is registered (0xFF010000, idempotent),
//   enabled (0xFF010001) or disabled (0xFF010002), has a level 0..2
//   (0xFF010006 {vector, level}; other levels are refused with EINVAL) and a
//   configuration word (0xFF010007 {vector, word}, stored unchanged).
//   Requests on a vector above max, and enable/disable of an unregistered
//   vector, fail with EINVAL.
// - raise(v) stands for the hardware line firing. An enabled registered
//   vector is delivered: queued on its level and masked (disabled) until the
//   library enables it again. A disabled registered vector latches one
//   pending interrupt (further raises collapse into it), delivered when the
//   vector is enabled. Raising an unregistered vector is dropped.
// - The wait requests 0xFF010003/4/5 block the calling thread until an
//   interrupt of level 0/1/2 is queued, then fill the 12-byte record with
//   the vector and the clock value (high word, low word) at which the
//   interrupt was delivered, from the clock source the test gives (0 when
//   none). Each level delivers in the order the interrupts were queued.
// - 0xFF01000B answers the count of delivered interrupts of a vector
//   (u32 in/out); 0xFF01000C translates a hardware number into a vector
//   ({number in, vector out}) from the table the test sets; an unknown
//   number fails with EINVAL.
// - Any request can be made to fail: fail_next(req) for one request number,
//   or the board's generic Node::fail for the Nth ioctl of any kind, and a
//   faulty driver can be imitated by queuing any vector number on a level
//   (inject), registered or not, in range or not.
// - A test may watch the requests other than waits as they arrive
//   (on_request): its function runs on the caller's thread before the
//   driver handles the request, so a test can hold a caller at a chosen
//   point (not a kernel behaviour).
// - shutdown() releases every blocked wait, and every later wait fails at
//   once with ESHUTDOWN (test teardown; not a kernel behaviour).
#pragma once

#include <errno.h>
#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/board.h"

namespace sim {

class ToviGic : public Node {
 public:
  static constexpr int kLevels = 3;
  static constexpr uint32_t kRegister = 0xFF010000, kEnable = 0xFF010001, kDisable = 0xFF010002,
                            kWaitLow = 0xFF010003, kWaitMid = 0xFF010004, kWaitHigh = 0xFF010005,
                            kSetLevel = 0xFF010006, kConfig = 0xFF010007, kMaxVector = 0xFF010009,
                            kCount = 0xFF01000B, kTranslate = 0xFF01000C;

  // A request other than a wait, as received: number and its two words
  // (vector and level/word/number; 0 where the request has none).
  struct Request {
    uint32_t req;
    uint32_t a;
    uint32_t b;
  };

  explicit ToviGic(int max_vector = 159);
  ~ToviGic() override;

  int ioctl(uint32_t req, unsigned long arg) override;

  // ---- Test side ----
  // The hardware line of vector v fires. Returns true when the interrupt was
  // delivered or latched, false when dropped (unregistered or out of range).
  bool raise(uint32_t v);
  // Queues vector number v (any value) on `level` as a faulty driver would.
  void inject(int level, int32_t v);
  // What 0xFF010009 answers; a negative value makes it fail (errno EIO).
  void max_vector(int v);
  // Hardware number hw translates to vector v.
  void translate(uint32_t hw, uint32_t v);
  // Clock source stamped into each delivered interrupt.
  void clock(std::function<uint64_t()> fn);
  // The next request `req` fails with errno err and result `result`.
  void fail_next(uint32_t req, int err = EIO, int result = -1);
  // Releases all waits; later waits fail at once with ESHUTDOWN.
  void shutdown();
  // fn(req, first word) runs before each request other than a wait is
  // handled, on the requesting thread, without the driver's lock; the first
  // word is the vector of a by-value request, the first u32 of a record, 0
  // for the highest-vector request. An empty function stops watching.
  void on_request(std::function<void(uint32_t req, uint32_t a)> fn);

  // ---- State ----
  bool registered(uint32_t v) const;
  bool enabled(uint32_t v) const;
  bool pending(uint32_t v) const;
  uint32_t level(uint32_t v) const;
  uint32_t config(uint32_t v) const;
  uint32_t delivered(uint32_t v) const;
  // Requests received of one number (waits included), and the non-wait
  // requests in order.
  unsigned count(uint32_t req) const;
  std::vector<Request> control() const;
  // Threads blocked in a wait of `level` right now, and interrupts queued.
  unsigned waiting(int level) const;
  size_t queued(int level) const;
  // Blocks until at least n threads wait on `level` (true) or timeout_ms
  // passes (false). A bound for tests, not a timing check.
  bool await_waiters(int level, unsigned n, int timeout_ms = 10000) const;
  // Blocks until `level` has no queued interrupt and at least n waiters.
  bool await_idle(int level, unsigned n, int timeout_ms = 10000) const;

 private:
  struct Vec {
    bool registered = false;
    bool enabled = false;
    bool pending = false;
    uint32_t level = 0;
    uint32_t config = 0;
    uint32_t delivered = 0;
  };
  struct Fired {
    uint32_t vector;
    uint64_t stamp;
  };
  struct Fault {
    uint32_t req;
    int err;
    int result;
  };
  bool in_range(uint32_t v) const { return v < vecs_.size(); }
  void deliver_locked(uint32_t v);
  int wait(int level, unsigned long arg);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;        // queued interrupts, shutdown
  mutable std::condition_variable waiter_cv_; // waiter count changes
  int max_ = 159;
  std::vector<Vec> vecs_;
  std::deque<Fired> queues_[kLevels];
  unsigned waiting_[kLevels] = {};
  std::map<uint32_t, uint32_t> translate_;
  std::map<uint32_t, unsigned> counts_;
  std::vector<Request> control_;
  std::vector<Fault> faults_;
  std::function<uint64_t()> clock_;
  std::function<void(uint32_t, uint32_t)> on_request_;
  bool shutdown_ = false;
};

std::shared_ptr<ToviGic> install_tovi_gic(Board &b, int max_vector = 159,
                                          const std::string &path = "/dev/tovi_gic0");

}  // namespace sim
