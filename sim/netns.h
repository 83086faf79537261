// A private network namespace for a test process (test support).
//
// NetNs moves the calling thread (a test's main thread, before the library
// starts any task) into a new network namespace with only a loopback device,
// so the interfaces a test creates, their addresses, flags and counters,
// "/proc/net/dev" and the packet sockets are the kernel's own and invisible
// outside the test. Interfaces are made with the ip program of iproute2.
// Without the privilege (CAP_SYS_ADMIN) ok() is false and reason() says why,
// so the test can skip.
#pragma once

#include <string>

namespace sim {

class NetNs {
 public:
  NetNs();
  bool ok() const { return ok_; }
  const std::string &reason() const { return reason_; }

  // Runs "ip <args>" in the namespace; true when it exits with status 0.
  bool ip(const std::string &args) const;
  // A veth pair a <-> b, both up and carrying frames (bounded wait).
  bool veth(const std::string &a, const std::string &b) const;
  // A tap interface with no process behind it, up (flags, addresses, MTU
  // and MAC are the kernel's; it has no carrier).
  bool tap(const std::string &name) const;
  // The interface index, or 0.
  static unsigned index(const std::string &name);
  // The text of a file of the namespace under /proc/net (for example
  // "dev_mcast"), read from the host tree.
  static std::string proc_net(const std::string &file);

 private:
  bool ok_ = false;
  std::string reason_;
};

}  // namespace sim
