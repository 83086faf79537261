#include "runtime/arch/sysreg.h"

#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

#include "port/port.h"

namespace bsp::arch {

#if defined(__aarch64__)

namespace {

inline uint64_t read_pmccntr() {
  uint64_t v;
  asm volatile("mrs %0, pmccntr_el0" : "=r"(v));
  return v;
}

// Whether reading the cycle counter traps is decided by the kernel (user
// access to the PMU), so it is tried once, in a short-lived child process:
// a trap there kills only the child. A child is used rather than a
// temporary SIGILL handler because the process-wide signal disposition of
// the host is then never touched, and a SIGILL raised meanwhile by another
// thread cannot be mistaken for the probe's. The child does only
// async-signal-safe work.
bool probe_pmccntr() {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigaction(SIGILL, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGILL);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);  // an expected trap leaves no core file
    close(STDERR_FILENO);                 // nor a report of it (emulators print one)
    volatile uint64_t v = read_pmccntr();
    (void)v;
    _exit(0);
  }
  int status = 0;
  pid_t r;
  do {
    r = port::active().waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  return r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::once_flag g_probe_once;
bool g_permitted = false;

}  // namespace

uint64_t virtual_counter() {
  uint64_t v;
  asm volatile("dmb sy\n\tisb\n\tmrs %0, cntvct_el0" : "=r"(v) : : "memory");
  return v;
}

uint64_t counter_frequency() {
  uint64_t v;
  asm volatile("mrs %0, cntfrq_el0" : "=r"(v));
  return v;
}

bool cycle_counter_permitted() {
  std::call_once(g_probe_once, [] { g_permitted = probe_pmccntr(); });
  return g_permitted;
}

uint64_t cycle_counter() { return cycle_counter_permitted() ? read_pmccntr() : virtual_counter(); }

#else  // portable stand-ins

uint64_t virtual_counter() {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  return port::monotonic_ns();
}

uint64_t counter_frequency() { return 1000000000ull; }

bool cycle_counter_permitted() { return false; }

uint64_t cycle_counter() { return virtual_counter(); }

#endif

}  // namespace bsp::arch
