// Test support: whether this process may create FIFO real-time threads
// (root, or CAP_SYS_NICE with a real-time budget). Every task of the library
// is such a thread, so tests that start tasks skip without the permission.
#ifndef BSP_SIM_REALTIME_H
#define BSP_SIM_REALTIME_H

#include <pthread.h>
#include <sched.h>

namespace sim {

inline bool realtime_allowed() {
  pthread_attr_t a;
  pthread_attr_init(&a);
  pthread_attr_setinheritsched(&a, PTHREAD_EXPLICIT_SCHED);
  pthread_attr_setschedpolicy(&a, SCHED_FIFO);
  struct sched_param sp = {};
  sp.sched_priority = 1;
  pthread_attr_setschedparam(&a, &sp);
  pthread_t t;
  int e = pthread_create(&t, &a, [](void *) -> void * { return nullptr; }, nullptr);
  pthread_attr_destroy(&a);
  if (e == 0) pthread_join(t, nullptr);
  return e == 0;
}

}  // namespace sim

// Skips the running test, saying why, when real-time threads are refused.
#define SIM_REQUIRE_REALTIME(what)                                                                  \
  do {                                                                                              \
    if (!sim::realtime_allowed())                                                                   \
      GTEST_SKIP() << "no permission for SCHED_FIFO threads (needs root or CAP_SYS_NICE); " what; \
  } while (0)

#endif
