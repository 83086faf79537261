// Hotplug monitor: the event parser on crafted texts, and the monitor task
// on the kernel's own device events (an "add" written to the uevent file of
// the null device) in a private network namespace, where events crafted by
// a user-space sender on the same group must be refused.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <linux/netlink.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bsp/hotplug.h"
#include "bsp/log.h"
#include "bsp/task.h"
#include "net/hotplug/hotplug_internal.h"
#include "sim/board.h"
#include "sim/capture.h"
#include "sim/netns.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string join(const std::vector<std::string> &strings) {
  std::string s;
  for (auto &x : strings) {
    s += x;
    s.push_back('\0');
  }
  return s;
}

bool parse_strings(const std::vector<std::string> &strings, dc_hotplug_event *ev) {
  std::string raw = join(strings);
  std::vector<char> buf(raw.begin(), raw.end());
  buf.push_back('\x7f');
  bsp::hotplug::to_text(buf.data(), raw.size());
  return bsp::hotplug::parse(buf.data(), ev);
}

const std::vector<std::string> kSda1 = {"add@/devices/x", "ACTION=add",  "DEVPATH=/devices/x", "SUBSYSTEM=block",
                                        "MAJOR=8",        "MINOR=1",     "DEVNAME=sda1",       "DEVTYPE=partition",
                                        "SEQNUM=7"};

std::vector<std::string> with(std::vector<std::string> s, const std::string &key, const std::string &line) {
  for (auto &x : s)
    if (x.compare(0, key.size(), key) == 0) {
      x = line;
      return s;
    }
  s.push_back(line);
  return s;
}

std::vector<std::string> without(std::vector<std::string> s, const std::string &key) {
  std::vector<std::string> r;
  for (auto &x : s)
    if (x.compare(0, key.size(), key) != 0) r.push_back(x);
  return r;
}

TEST(HotplugParse, EventsAndTheirFields) {
  struct Case {
    const char *what;
    std::vector<std::string> strings;
    bool delivered;
    u32 action;
    const char *subsystem;
    u8 major, minor;
    const char *devname, *devtype;
  } cases[] = {
      {"whole event", kSda1, true, 0, "block", 8, 1, "sda1", "partition"},
      {"remove", with(kSda1, "ACTION=", "ACTION=remove"), true, 1, "block", 8, 1, "sda1", "partition"},
      {"major 0", with(kSda1, "MAJOR=", "MAJOR=0"), false, 0, "", 0, 0, "", ""},
      {"no device type", without(kSda1, "DEVTYPE="), true, 0, "block", 8, 1, "sda1", ""},
      {"change", with(kSda1, "ACTION=", "ACTION=change"), false, 0, "", 0, 0, "", ""},
      {"long subsystem", with(kSda1, "SUBSYSTEM=", "SUBSYSTEM=abcdefghijklmnopqrst"), true, 0, "abcdefghijklmno",
       8, 1, "sda1", "partition"},
      {"major 300", with(kSda1, "MAJOR=", "MAJOR=300"), true, 0, "block", 44, 1, "sda1", "partition"},
      {"hexadecimal and octal", with(with(kSda1, "MAJOR=", "MAJOR=0x1F"), "MINOR=", "MINOR=010"), true, 0, "block",
       31, 8, "sda1", "partition"},
      {"minor 0", with(kSda1, "MINOR=", "MINOR=0"), true, 0, "block", 8, 0, "sda1", "partition"},
      {"no DEVPATH", without(kSda1, "DEVPATH="), false, 0, "", 0, 0, "", ""},
      {"no SUBSYSTEM", without(kSda1, "SUBSYSTEM="), false, 0, "", 0, 0, "", ""},
      {"no MAJOR", without(kSda1, "MAJOR="), false, 0, "", 0, 0, "", ""},
      {"no MINOR", without(kSda1, "MINOR="), false, 0, "", 0, 0, "", ""},
      {"no DEVNAME", without(kSda1, "DEVNAME="), false, 0, "", 0, 0, "", ""},
      {"no ACTION", without(kSda1, "ACTION="), false, 0, "", 0, 0, "", ""},
      {"value ends at a control byte", with(kSda1, "DEVNAME=", "DEVNAME=sd\x01z"), true, 0, "block", 8, 1, "sd",
       "partition"},
      {"value ends at a high byte", with(kSda1, "DEVNAME=", "DEVNAME=ab\xC3\xA9"), true, 0, "block", 8, 1, "ab",
       "partition"},
      // A key inside another key's name is not the key: the kernel's own
      // MAJOR follows the synthetic arguments of a written uevent.
      {"synthetic argument before the key",
       {"ACTION=add", "DEVPATH=/d", "SUBSYSTEM=mem", "SYNTH_ARG_MAJOR=9", "MAJOR=1", "MINOR=3", "DEVNAME=null"}, true,
       0, "mem", 1, 3, "null", ""},
      // DEVTYPE is looked for behind the device name only.
      {"device type before the name",
       {"ACTION=add", "DEVPATH=/d", "SUBSYSTEM=block", "DEVTYPE=disk", "MAJOR=8", "MINOR=0", "DEVNAME=sda"}, true,
       0, "block", 8, 0, "sda", ""},
  };
  for (auto &c : cases) {
    dc_hotplug_event ev;
    memset(&ev, 0x55, sizeof ev);
    EXPECT_EQ(parse_strings(c.strings, &ev), c.delivered) << c.what;
    if (!c.delivered) continue;
    EXPECT_EQ(ev.action, c.action) << c.what;
    EXPECT_STREQ(ev.subsystem, c.subsystem) << c.what;
    EXPECT_EQ(ev.major, c.major) << c.what;
    EXPECT_EQ(ev.minor, c.minor) << c.what;
    EXPECT_STREQ(ev.devname, c.devname) << c.what;
    EXPECT_STREQ(ev.devtype, c.devtype) << c.what;
  }
}

TEST(HotplugParse, TextHasOneStringALine) {
  std::string raw = join({"add@/x", "ACTION=add", "A=1"});
  std::vector<char> buf(raw.begin(), raw.end());
  buf.push_back('\x7f');
  bsp::hotplug::to_text(buf.data(), raw.size());
  EXPECT_STREQ(buf.data(), "add@/x\nACTION=add\nA=1");
}

TEST(HotplugReg, NullFunctionIsRefused) { EXPECT_EQ(dc_hotplug_reg_notify(nullptr), DC_HOTPLUG_ERR_PARAM); }

// ---- The monitor task on real kernel events ---------------------------------

struct Event {
  int who;
  dc_hotplug_event ev;
  std::string text;
};
// What the notification functions saw. Never destroyed: the monitor task
// has no end and may still be notifying while the process exits.
struct Seen {
  std::mutex mu;
  std::vector<Event> events;
};
Seen &seen() {
  static Seen *const s = new Seen();
  return *s;
}
#define g_mu (seen().mu)
#define g_events (seen().events)

template <int Who>
void note(const dc_hotplug_event *ev, const char *text) {
  std::lock_guard<std::mutex> g(g_mu);
  g_events.push_back({Who, *ev, text});
}

// Registers another function from inside a notification, once.
std::atomic<bool> g_registered_inside{false};
void registers_more(const dc_hotplug_event *ev, const char *text) {
  note<9>(ev, text);
  if (!g_registered_inside.exchange(true)) {
    EXPECT_EQ(dc_hotplug_reg_notify(note<10>), 0u);
  }
}

// Who was called, in order, for the events whose text contains mark;
// only the functions numbered lo..hi (each test registers its own, and
// registrations of earlier tests in the same process stay).
std::vector<int> callers_of(const std::string &mark, int lo = 0, int hi = 1000) {
  std::lock_guard<std::mutex> g(g_mu);
  std::vector<int> who;
  for (auto &e : g_events)
    if (e.text.find(mark) != std::string::npos && e.who >= lo && e.who <= hi) who.push_back(e.who);
  return who;
}

template <class F>
bool wait_for(F cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Makes the kernel send an "add" event for the null device (its rules are
// applied again; nothing changes). The event carries a fresh SYNTH_UUID, so
// tests running side by side each find their own events; returns the text
// that marks it, or "" when the file cannot be written.
std::string kernel_add_null() {
  static std::atomic<unsigned> seq{0};
  char uuid[64];
  snprintf(uuid, sizeof uuid, "%08x-0000-4000-8000-%012x", static_cast<unsigned>(getpid()), seq++);
  std::ofstream f("/sys/devices/virtual/mem/null/uevent");
  f << "add " << uuid;
  f.flush();
  if (!f) return "";
  return std::string("SYNTH_UUID=") + uuid;
}

// Tasks named "BspHotplgMon" in the task registry.
int monitor_threads() {
  std::string list = sim::capture_stdout([] { dc_task_show(nullptr); });
  int n = 0;
  for (size_t p = 0; (p = list.find("BspHotplgMon", p)) != std::string::npos; p++) n++;
  return n;
}

class HotplugNs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns.ok()) GTEST_SKIP() << ns.reason();
    if (access("/sys/devices/virtual/mem/null/uevent", W_OK) != 0)
      GTEST_SKIP() << "the uevent file of the null device is not writable";
    g_ulCbbLogLevel = 3;
  }
  // Registrations reach the monitor; returns once the task listens (its
  // first real event has arrived).
  bool listening() {
    for (int i = 0; i < 20; i++) {
      std::string mark = kernel_add_null();
      if (mark.empty()) return false;
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
      while (std::chrono::steady_clock::now() < end) {
        if (!callers_of(mark).empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    return false;
  }
  // No simulated board: the monitor task outlives every test object (it
  // never ends), so it must only use what lives as long as the process -
  // the Linux port and real sockets. One namespace for the process: the
  // monitor listens in the namespace of its first registration.
  static sim::NetNs &ns_once() {
    static sim::NetNs *const n = new sim::NetNs();
    return *n;
  }
  sim::NetNs &ns = ns_once();
};

TEST_F(HotplugNs, KernelEventsReachEveryFunctionNewestFirst) {
  ASSERT_EQ(dc_hotplug_reg_notify(note<1>), 0u);
  ASSERT_EQ(dc_hotplug_reg_notify(note<2>), 0u);
  ASSERT_TRUE(listening());
  std::string mark;
  std::string out = sim::capture_stdout([&] {
    mark = kernel_add_null();
    ASSERT_FALSE(mark.empty());
    ASSERT_TRUE(wait_for([&] { return callers_of(mark, 1, 2).size() == 2; }));
  });
  EXPECT_THAT(callers_of(mark, 1, 2), ElementsAre(2, 1));
  std::lock_guard<std::mutex> g(g_mu);
  const Event *found = nullptr;
  for (auto &x : g_events)
    if (x.text.find(mark) != std::string::npos) found = &x;
  ASSERT_NE(found, nullptr);
  const Event &e = *found;
  EXPECT_STREQ(e.ev.devname, "null");
  EXPECT_EQ(e.ev.action, DC_HOTPLUG_ADD);
  EXPECT_STREQ(e.ev.subsystem, "mem");
  EXPECT_EQ(e.ev.major, 1);
  EXPECT_EQ(e.ev.minor, 3);
  EXPECT_STREQ(e.ev.devtype, "");
  EXPECT_THAT(e.text, HasSubstr("\nACTION=add\nDEVPATH=/devices/virtual/mem/null\nSUBSYSTEM=mem\n"));
  EXPECT_THAT(out, HasSubstr("\n     ACTION = add\n  SUBSYSTEM = mem\nmajor minor = 1, 3\n    DEVNAME = null\n"
                             "    DEVTYPE = \n"));
  EXPECT_EQ(monitor_threads(), 1);
}

// A user-space process can send to the kernel's event group; the monitor
// believes only the kernel.
TEST_F(HotplugNs, CraftedEventsFromUserSpaceAreRefused) {
  ASSERT_EQ(dc_hotplug_reg_notify(note<3>), 0u);
  ASSERT_TRUE(listening());
  int s = socket(AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT);
  ASSERT_GE(s, 0);
  struct sockaddr_nl to = {};
  to.nl_family = AF_NETLINK;
  to.nl_groups = 1;
  std::string crafted = join({"add@/devices/evil", "ACTION=add", "DEVPATH=/devices/evil", "SUBSYSTEM=block",
                              "MAJOR=8", "MINOR=0", "DEVNAME=evil"});
  std::string out = sim::capture_stdout([&] {
    ASSERT_EQ(sendto(s, crafted.data(), crafted.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(crafted.size()))
        << strerror(errno);
    // A real event behind it: once it is seen, the crafted one was handled.
    std::string mark = kernel_add_null();
    ASSERT_TRUE(wait_for([&] { return !callers_of(mark, 3, 3).empty(); }));
  });
  close(s);
  EXPECT_TRUE(callers_of("DEVNAME=evil").empty());
  EXPECT_THAT(out, HasSubstr("refused\n"));
}

TEST_F(HotplugNs, AFunctionMayRegisterAnotherFromItsNotification) {
  ASSERT_EQ(dc_hotplug_reg_notify(registers_more), 0u);
  ASSERT_TRUE(listening());  // the first event registers note<10>
  std::string mark = kernel_add_null();
  ASSERT_TRUE(wait_for([&] { return callers_of(mark, 9, 10).size() == 2; }));
  EXPECT_THAT(callers_of(mark, 9, 10), ElementsAre(10, 9));
}

// Events with their fields as the kernel sends them, for the devname.
std::vector<Event> events_of(const std::string &devname) {
  std::lock_guard<std::mutex> g(g_mu);
  std::vector<Event> r;
  for (auto &e : g_events)
    if (e.who == 20 && devname == e.ev.devname) r.push_back(e);
  return r;
}

// A loop device added and removed through the loop control node: the
// kernel's own "add" and "remove" of a block device.
TEST_F(HotplugNs, LoopDeviceAddAndRemoveArriveAsTheyHappen) {
  int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (ctl < 0) GTEST_SKIP() << "no /dev/loop-control: " << strerror(errno);
  ASSERT_EQ(dc_hotplug_reg_notify(note<20>), 0u);
  ASSERT_TRUE(listening());
  int idx = -1;
  for (int i = 0; i < 40 && idx < 0; i++) {
    int want = 200 + static_cast<int>((getpid() + i) % 50);
    if (ioctl(ctl, LOOP_CTL_ADD, want) == want) idx = want;
  }
  if (idx < 0) {
    close(ctl);
    GTEST_SKIP() << "no loop device could be added: " << strerror(errno);
  }
  std::string name = "loop" + std::to_string(idx);
  bool added = wait_for([&] {
    for (auto &e : events_of(name))
      if (e.ev.action == DC_HOTPLUG_ADD) return true;
    return false;
  });
  EXPECT_EQ(ioctl(ctl, LOOP_CTL_REMOVE, idx), 0) << strerror(errno);
  close(ctl);
  ASSERT_TRUE(added);
  ASSERT_TRUE(wait_for([&] {
    for (auto &e : events_of(name))
      if (e.ev.action == DC_HOTPLUG_REMOVE) return true;
    return false;
  }));
  for (auto &e : events_of(name)) {
    EXPECT_STREQ(e.ev.subsystem, "block");
    EXPECT_EQ(e.ev.major, 7);
    EXPECT_EQ(e.ev.minor, idx);
    EXPECT_STREQ(e.ev.devtype, "disk");
  }
  auto evs = events_of(name);
  EXPECT_EQ(evs.front().ev.action, DC_HOTPLUG_ADD);
  EXPECT_EQ(evs.back().ev.action, DC_HOTPLUG_REMOVE);
}

TEST_F(HotplugNs, ConcurrentFirstRegistrationsStartOneTask) {
  std::vector<std::thread> ts;
  std::atomic<int> go{0};
  std::atomic<u32> failures{0};
  void (*fns[])(const dc_hotplug_event *, const char *) = {note<11>, note<12>, note<13>, note<14>,
                                                           note<15>, note<16>, note<17>, note<18>};
  for (auto fn : fns)
    ts.emplace_back([&, fn] {
      go++;
      while (go < 8) {
      }
      if (dc_hotplug_reg_notify(fn) != 0) failures++;
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(failures, 0u);
  ASSERT_TRUE(listening());
  std::string mark = kernel_add_null();
  ASSERT_TRUE(wait_for([&] { return callers_of(mark, 11, 18).size() == 8; }));
  auto who = callers_of(mark, 11, 18);
  std::sort(who.begin(), who.end());
  EXPECT_THAT(who, ElementsAre(11, 12, 13, 14, 15, 16, 17, 18));
  EXPECT_EQ(monitor_threads(), 1);
}

}  // namespace
