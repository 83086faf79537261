// The kernel thread id of the calling thread and the process id, cached.
//
// Both are on the path of every log line (and the thread id on every
// semaphore take), so they are fetched from the kernel once. A forked child
// has new ids: fork bumps a generation that makes every cache fetch again.
#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "bsp/os.h"
#include "runtime/os/os_internal.h"

namespace {

std::atomic<unsigned> g_generation{1};
std::atomic<u32> g_pid{0};

void on_fork_child() {
  g_pid.store(0, std::memory_order_relaxed);
  g_generation.fetch_add(1, std::memory_order_relaxed);
}

struct AtFork {
  AtFork() { pthread_atfork(nullptr, nullptr, on_fork_child); }
};

struct Cache {
  unsigned generation = 0;
  u32 tid = 0;
};
thread_local Cache t_cache;

void register_at_fork() {
  static AtFork registered;
  (void)registered;
}

}  // namespace

u32 bsp::os::process_id() {
  register_at_fork();
  u32 pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<u32>(getpid());
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

extern "C" BSP_API u32 dc_gettid(void) {
  register_at_fork();
  Cache &c = t_cache;
  unsigned gen = g_generation.load(std::memory_order_relaxed);
  if (c.generation != gen) {
    c.tid = static_cast<u32>(gettid());
    c.generation = gen;
  }
  return c.tid;
}
