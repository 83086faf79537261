// Runs a piece of a test in a forked child with a time bound, so that a test
// of something that may hang (a lock left held, a deadlock) fails instead of
// hanging the test program. Not a simulation of anything: plain fork/waitpid.
#pragma once

#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace sim {

struct ChildResult {
  bool timed_out = false;  // killed after the bound
  int status = 0;          // waitpid status otherwise
  bool exited_ok() const { return !timed_out && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Forks, runs fn() in the child and ends it with _exit(fn() ? 0 : 1); waits
// at most bound_ms for it, then kills it. fn must be callable as bool().
template <class F>
ChildResult run_bounded(F fn, int bound_ms) {
  ChildResult res;
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    res.status = -1;
    return res;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(5);
    _exit(fn() ? 0 : 1);
  }
  struct timespec step = {0, 2 * 1000 * 1000};
  for (int waited = 0;; waited += 2) {
    pid_t r = waitpid(pid, &res.status, WNOHANG);
    if (r == pid) return res;
    if (r < 0 && errno != EINTR) {
      res.status = -1;
      return res;
    }
    if (waited >= bound_ms) break;
    nanosleep(&step, nullptr);
  }
  kill(pid, SIGKILL);
  while (waitpid(pid, &res.status, 0) < 0 && errno == EINTR) {
  }
  res.timed_out = true;
  return res;
}

}  // namespace sim
