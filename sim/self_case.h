// Test support: runs one (disabled) case of this very test program again as
// a second process, with extra environment entries, and gives its exit
// status (-1 when it could not be started or did not exit). Tests use it for
// a real second process on the same simulated board. Under user-mode
// emulation without binfmt support the program cannot start itself (127):
// it is then started through the emulator.
#ifndef BSP_SIM_SELF_CASE_H
#define BSP_SIM_SELF_CASE_H

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char **environ;

namespace sim {

inline int run_self_case(const std::string &test_name, const std::vector<std::string> &extra_env) {
  std::vector<std::string> env_s;
  for (char **e = environ; *e != nullptr; e++) env_s.emplace_back(*e);
  for (const auto &e : extra_env) env_s.push_back(e);
  std::vector<char *> envp;
  for (auto &s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return -1;
  exe[n] = '\0';
  std::string filter = "--gtest_filter=" + test_name;
  std::string also = "--gtest_also_run_disabled_tests";
  auto spawn = [&](std::vector<char *> argv) {
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    int st = 0;
    if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
  };
  int rc = spawn({exe, filter.data(), also.data()});
#if defined(__aarch64__)
  if (rc == 127) {
    std::string emu = "qemu-aarch64", opt = "-L", sysroot = "/usr/aarch64-linux-gnu";
    rc = spawn({emu.data(), opt.data(), sysroot.data(), exe, filter.data(), also.data()});
  }
#endif
  return rc;
}

}  // namespace sim

#endif
