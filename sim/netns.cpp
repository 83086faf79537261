#include "sim/netns.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

extern char **environ;

namespace sim {

NetNs::NetNs() {
  if (::unshare(CLONE_NEWNET) != 0) {
    reason_ = std::string("a private network namespace needs CAP_SYS_ADMIN (unshare: ") + strerror(errno) + ")";
    return;
  }
  // No IPv6 on the test's interfaces: the kernel would send its own
  // solicitations on every interface that comes up.
  for (const char *f : {"/proc/sys/net/ipv6/conf/all/disable_ipv6", "/proc/sys/net/ipv6/conf/default/disable_ipv6"}) {
    std::ofstream o(f);
    o << "1\n";
  }
  if (!ip("link set lo up")) {
    reason_ = "the ip program of iproute2 is missing or failed";
    return;
  }
  ok_ = true;
}

bool NetNs::ip(const std::string &args) const {
  std::vector<std::string> words{"ip"};
  std::istringstream in(args);
  for (std::string w; in >> w;) words.push_back(w);
  // The arguments are split at white space, with no shell and no quoting: "link set lo up" becomes
  // ip, link, set, lo, up. The pointers are taken once words is complete, because its growth would
  // move the strings.
  std::vector<char *> argv;
  for (auto &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, "ip", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

namespace {
// Whether the interface reports a carrier (IFF_RUNNING): a veth end starts
// carrying frames only once both ends are up, a moment after "ip link set
// up" returns; frames sent before are dropped without being counted.
bool running(const std::string &name) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  struct ifreq r = {};
  snprintf(r.ifr_name, sizeof r.ifr_name, "%s", name.c_str());
  bool up = ::ioctl(s, SIOCGIFFLAGS, &r) == 0 && (r.ifr_flags & IFF_RUNNING);
  ::close(s);
  return up;
}
}  // namespace

bool NetNs::veth(const std::string &a, const std::string &b) const {
  if (!(ip("link add " + a + " type veth peer name " + b) && ip("link set " + a + " up") &&
        ip("link set " + b + " up")))
    return false;
  // Bounded at 5 s: the pair is returned carrying frames.
  for (int i = 0; i < 500; i++) {
    if (running(a) && running(b)) return true;
    ::usleep(10000);
  }
  return false;
}

bool NetNs::tap(const std::string &name) const {
  return ip("tuntap add dev " + name + " mode tap") && ip("link set " + name + " up");
}

unsigned NetNs::index(const std::string &name) { return if_nametoindex(name.c_str()); }

std::string NetNs::proc_net(const std::string &file) {
  // /proc/net is a link through /proc/self, so this shows the namespace of the process's main
  // thread.
  std::ifstream f("/proc/net/" + file);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace sim
