// Device hotplug monitor: the "BspHotplgMon" task listens to the kernel's
// device events (netlink, kobject uevent protocol, multicast group 1),
// parses "add" and "remove" events into a dc_hotplug_event and calls every
// registered function, newest first, under a recursive semaphore (so a
// notification function may itself register).
//
// Only messages from the kernel (netlink port id 0) are believed: any
// process may send to the group. The socket is bound with port id 0, so the
// kernel picks a free one whatever another socket of the process took. A
// message longer than the receive buffer is detected and dropped rather than
// parsed cut. The semaphore and the task are created exactly once, whichever
// registrations come first.
#include <errno.h>
#include <linux/netlink.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <mutex>

#include "bsp/hotplug.h"
#include "bsp/log.h"
#include "bsp/os.h"
#include "bsp/sem.h"
#include "bsp/task.h"
#include "net/hotplug/hotplug_internal.h"
#include "port/port.h"
#include "runtime/task/cancel.h"

namespace bsp::hotplug {
namespace {

constexpr u32 kLogFail = 0x8900001;
constexpr u32 kLogInfo = 0x8900003;
constexpr u32 kNodeMem = 0x8900001;
constexpr u32 kBufMem = 0x8900002;
// The kernel builds an event in a buffer of 2048 bytes; twice that holds
// any event it sends.
constexpr size_t kRecvLen = 4096;
constexpr int kRecvBufForce = 0x100000;

struct Node {
  Node *next;
  dc_hotplug_notify_fn fn;
};
static_assert(sizeof(Node) == 16, "registration node");

std::mutex g_start_mu;  // creation of the semaphore and the task
void *g_sem = nullptr;
void *g_task = nullptr;
bool g_task_tried = false;
Node *g_head = nullptr;

// Copies a value: at most 15 bytes, up to the first byte that is not above
// 0x20 as a signed character.
void copy_value(const char *v, char (&out)[16]) {
  size_t i = 0;
  while (i < sizeof out - 1 && static_cast<signed char>(v[i]) > 0x20) {
    out[i] = v[i];
    i++;
  }
  out[i] = '\0';
}

// Finds key at the start of a line at or after *from; returns its value and
// moves *from behind the key.
const char *find_key(const char *text, const char **from, const char *key) {
  size_t klen = strlen(key);
  for (const char *p = *from; (p = strstr(p, key)) != nullptr; p += klen) {
    if (p != text && p[-1] != '\n') continue;
    *from = p + klen;
    return p + klen;
  }
  return nullptr;
}

// A number with the base taken from its prefix, low 8 bits.
u8 number(const char *v) { return static_cast<u8>(strtoul(v, nullptr, 0)); }

class Listener {
 public:
  Listener() : buf_(static_cast<char *>(dc_malloc(kRecvLen + 1, kBufMem))) {}
  Listener(const Listener &) = delete;
  Listener &operator=(const Listener &) = delete;
  ~Listener() { dc_free(buf_); }

  void run() {
    if (buf_ == nullptr) return;  // out of memory: the task ends
    port::Fd fd(port::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT));
    if (!fd.ok()) {
      dc_log_msg(kLogFail, "error getting socket: %d\n", errno);
      return;
    }
    int size = kRecvBufForce;
    (void)port::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    struct sockaddr_nl addr;
    memset(&addr, 0, sizeof addr);
    addr.nl_family = AF_NETLINK;
    addr.nl_pid = 0;  // the kernel assigns a free port id
    addr.nl_groups = 1;
    if (port::bind(fd.get(), reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
      dc_log_msg(kLogFail, "bind failed: %d\n", errno);
      return;
    }
    for (;;) receive_one(fd.get());
  }

 private:
  void receive_one(int fd) {
    struct sockaddr_nl from;
    memset(&from, 0, sizeof from);
    struct iovec iov = {buf_, kRecvLen};
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = port::recvmsg(fd, &msg, MSG_TRUNC);
    if (n < 1) return;
    if (msg.msg_namelen < sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) {
      dc_log_msg(kLogFail, "hotplug event from port %u refused\n", from.nl_pid);
      return;
    }
    if (static_cast<size_t>(n) > kRecvLen || (msg.msg_flags & MSG_TRUNC)) {
      dc_log_msg(kLogFail, "hotplug event of %zd bytes too long, dropped\n", n);
      return;
    }
    to_text(buf_, static_cast<size_t>(n));
    dc_hotplug_event ev;
    if (!parse(buf_, &ev)) return;
    dc_log_msg(kLogInfo,
               "\n     ACTION = %s\n  SUBSYSTEM = %s\nmajor minor = %d, %d\n    DEVNAME = %s\n    DEVTYPE = %s\n",
               ev.action == DC_HOTPLUG_ADD ? "add" : "remove", ev.subsystem, ev.major, ev.minor, ev.devname,
               ev.devtype);
    if (dc_sem_down(g_sem) != 0) return;
    for (Node *p = g_head; p != nullptr; p = p->next) p->fn(&ev, buf_);
    dc_sem_up(g_sem);
  }

  char *buf_;
};

void monitor_task(u64) {
  Listener l;
  l.run();
}

}  // namespace

void to_text(char *buf, size_t len) {
  buf[len] = '\0';
  for (size_t i = 0; i + 1 < len; i++)
    if (buf[i] == '\0') buf[i] = '\n';
}

bool parse(const char *text, dc_hotplug_event *ev) {
  memset(ev, 0, sizeof *ev);
  const char *at = text;
  const char *v = find_key(text, &at, "ACTION=");
  if (v == nullptr) return false;
  if (strncmp(v, "add", 3) == 0) {
    ev->action = DC_HOTPLUG_ADD;
  } else if (strncmp(v, "remove", 6) == 0) {
    ev->action = DC_HOTPLUG_REMOVE;
  } else {
    return false;
  }
  if (find_key(text, &at, "DEVPATH=") == nullptr) return false;
  if ((v = find_key(text, &at, "SUBSYSTEM=")) == nullptr) return false;
  copy_value(v, ev->subsystem);
  if ((v = find_key(text, &at, "MAJOR=")) == nullptr) return false;
  ev->major = number(v);
  if (ev->major == 0) return false;
  if ((v = find_key(text, &at, "MINOR=")) == nullptr) return false;
  ev->minor = number(v);
  if ((v = find_key(text, &at, "DEVNAME=")) == nullptr) return false;
  copy_value(v, ev->devname);
  if ((v = find_key(text, &at, "DEVTYPE=")) != nullptr) copy_value(v, ev->devtype);
  return true;
}

}  // namespace bsp::hotplug

using namespace bsp::hotplug;

extern "C" BSP_API u32 dc_hotplug_reg_notify(void (*fn)(const dc_hotplug_event *, const char *)) {
  if (fn == nullptr) return DC_HOTPLUG_ERR_PARAM;
  // A task deleted in here ends once the start lock and the list's
  // semaphore are given back.
  bsp::NoCancel nc;
  {
    std::lock_guard<std::mutex> g(g_start_mu);
    if (g_sem == nullptr) g_sem = dc_sem_create(DC_SEM_RECURSIVE, 1, 0);
    if (g_sem == nullptr) return DC_HOTPLUG_ERR_NOMEM;
  }
  auto *n = static_cast<Node *>(dc_malloc_zero(sizeof(Node), kNodeMem));
  if (n == nullptr) return DC_HOTPLUG_ERR_NOMEM;
  n->fn = fn;
  if (dc_sem_down(g_sem) != 0) {
    dc_free(n);
    return DC_HOTPLUG_ERR_NOMEM;
  }
  n->next = g_head;
  g_head = n;
  dc_sem_up(g_sem);
  std::lock_guard<std::mutex> g(g_start_mu);
  if (g_task_tried) return 0;
  g_task_tried = true;
  return dc_task_create(&g_task, "BspHotplgMon", monitor_task, 0, DC_HOTPLUG_TASK_PRIORITY, DC_HOTPLUG_TASK_STACK, 0);
}
