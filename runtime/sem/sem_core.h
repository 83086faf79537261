// Internal interface of the semaphores for the rest of the library.
#pragma once

#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>

#include "bsp/sem.h"

namespace bsp {

// Holds a semaphore for the life of the scope: takes it with dc_sem_down on
// construction and releases it with dc_sem_up on destruction. ok() tells
// whether it was taken (a NULL or deleted handle is not); result() gives the
// code of the take.
class SemGuard {
 public:
  explicit SemGuard(void *sem) : sem_(sem), rc_(dc_sem_down(sem)) {}
  // Takes it with dc_sem_try_down(sem, timeout_ms) instead.
  SemGuard(void *sem, u32 timeout_ms) : sem_(sem), rc_(dc_sem_try_down(sem, timeout_ms)) {}
  SemGuard(const SemGuard &) = delete;
  SemGuard &operator=(const SemGuard &) = delete;
  ~SemGuard() { unlock(); }

  bool ok() const { return rc_ == 0; }
  u32 result() const { return rc_; }
  // Releases early; returns dc_sem_up's code (0 when nothing was held).
  u32 unlock() {
    if (rc_ != 0) return 0;
    rc_ = DC_SEM_ERR_PARAM;  // no longer held
    return dc_sem_up(sem_);
  }

 private:
  void *sem_;
  u32 rc_;
};

namespace sem {

// Waits on a POSIX semaphore until the deadline, a value of the port's
// monotonic clock (so that the simulated board's time scaling applies).
// Interrupted waits are resumed. Returns 0, ETIMEDOUT or another errno.
int wait_until(sem_t *s, uint64_t deadline_ns);
// Blocking wait without limit; interrupted waits are resumed. 0 or errno.
int wait(sem_t *s);

// Number of deleted records kept (they are never freed, so that a handle
// used after its delete is refused rather than dangling).
size_t deleted_count();

}  // namespace sem

}  // namespace bsp
