// Packet capture service on veth pairs in a private network namespace: the
// frames, counters, VLAN tags, socket options and tasks are the kernel's
// own. Waits are bounded; nothing is timed.
#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bsp/eth.h"
#include "bsp/eth_cap.h"
#include "bsp/log.h"
#include "bsp/mml.h"
#include "net/capture/capture_internal.h"
#include "sim/board.h"
#include "sim/capture.h"
#include "sim/netns.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Polls cond for at most five seconds.
template <class F>
bool wait_for(F cond) {
  // The condition is tried before the clock is read, so one that already holds returns true
  // without sleeping. The steady clock keeps the deadline unaffected by changes to the system
  // time.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A packet socket on the peer end of the pair, for sending test frames.
class Peer {
 public:
  explicit Peer(const std::string &ifname) {
    // Protocol 0 means the kernel delivers no frames to this socket, so it can be used for sending
    // without a receive queue filling up behind the test.
    fd_ = socket(AF_PACKET, SOCK_RAW, 0);
    memset(&ll_, 0, sizeof ll_);
    ll_.sll_family = AF_PACKET;
    // With a raw packet socket the link header comes from the frame itself; the index decides
    // which interface it leaves by.
    ll_.sll_ifindex = static_cast<int>(sim::NetNs::index(ifname));
    ll_.sll_halen = 6;
  }
  ~Peer() {
    if (fd_ >= 0) close(fd_);
  }
  bool send(const std::vector<u8> &f) const {
    // A partial send counts as failure, and so does the -1 of a refused send or of a socket that
    // could not be opened. Callers can therefore assert on the result directly.
    return sendto(fd_, f.data(), f.size(), 0, reinterpret_cast<const sockaddr *>(&ll_), sizeof ll_) ==
           static_cast<ssize_t>(f.size());
  }

 private:
  int fd_ = -1;
  struct sockaddr_ll ll_;
};

// A frame of len bytes: broadcast, a local experimental EtherType, and a
// counting payload.
std::vector<u8> frame(size_t len, u8 seed = 0) {
  // len must be at least 14, because the header bytes below are written without a check. The count
  // runs from byte 0 and the header then overwrites the start, so the payload begins at seed + 14:
  // frame(20) ends in 0E 0F 10 11 12 13.
  std::vector<u8> f(len);
  for (size_t i = 0; i < len; i++) f[i] = static_cast<u8>(seed + i);
  memset(f.data(), 0xFF, 6);
  const u8 src[6] = {0x02, 0, 0, 0, 0, 0x11};
  memcpy(f.data() + 6, src, 6);
  f[12] = 0x88;
  f[13] = 0xB5;
  return f;
}

// What the receive functions saw.
struct Seen {
  // Guards order, frames and names, which the receive task writes while the test thread reads. The
  // counter beside them is atomic so that a wait can poll it without the lock.
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::vector<u8>> frames;
  std::string names;
  std::atomic<int> calls{0};
};

// Id marks which registration ran, and Ret is handed back to the dispatcher, so one template gives
// distinct function addresses as well as a function that stops reception. param must point to a
// live Seen for as long as frames can arrive.
template <int Id, u32 Ret = 0>
u32 recorder(dc_eth_cap_pkt *pkt, dc_eth_cap_init_param *ip, uintptr_t param) {
  auto *s = reinterpret_cast<Seen *>(param);
  {
    std::lock_guard<std::mutex> g(s->mu);
    s->order.push_back(Id);
    // The bytes are copied because pkt->data points into the receive ring or the handle's buffer,
    // which later frames reuse.
    s->frames.emplace_back(pkt->data, pkt->data + pkt->len);
    s->names = ip->eth_name + std::to_string(ip->eth_no);
  }
  // Raised after the record is complete and the lock released: a test that sees calls == 4 will
  // find four entries in order and in frames.
  s->calls++;
  return Ret;
}

// The text of log lines without their time and place prefix ("[...]").
std::string log_text(const std::string &out) {
  std::string r;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    // A last line without a newline is taken up to the final character. For "ab" end becomes 1,
    // the whole text is copied, and pos becomes 2, which ends the loop.
    if (end == std::string::npos) end = out.size() - 1;
    std::string line = out.substr(pos, end - pos + 1);
    if (!line.empty() && line[0] == '[') {
      size_t close = line.find(']');
      // A line that opens with a bracket but has no closing one is kept whole, so unexpected
      // output shows up in the comparison.
      if (close != std::string::npos) line = line.substr(close + 1);
    }
    r += line;
    pos = end + 1;
  }
  return r;
}

// Defined further down beside the dump tests; declared here because the registration test already
// needs it.
std::string printed(const std::function<void()> &fn);

// A failed call is reported without ending the test, which lets this be used inside wait
// conditions and comparisons where a fatal assertion could not stand.
dc_eth_cap_stat_info stat(dc_eth_cap_handle *h) {
  dc_eth_cap_stat_info s{};
  EXPECT_EQ(dc_eth_cap_get_stat(h, &s), 0u);
  return s;
}

// Whether packet sockets take PACKET_AUXDATA here (a user-mode emulator may
// not pass the option through).
bool auxdata_supported() {
  // Probed once per process on a throwaway socket; the static keeps the answer for later calls.
  static const bool ok = [] {
    int fd = socket(AF_PACKET, SOCK_RAW, 0);
    if (fd < 0) return false;
    int on = 1;
    bool r = setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &on, sizeof on) == 0;
    close(fd);
    return r;
  }();
  return ok;
}
// A macro and not a function, because GTEST_SKIP returns from the function it is written in: it
// has to expand in the test body to end the test.
#define REQUIRE_AUXDATA() \
  if (!auxdata_supported()) GTEST_SKIP() << "packet sockets here refuse PACKET_AUXDATA (user-mode emulator)"

// Whether packet sockets get a memory-mapped receive ring here.
bool ring_supported() {
  static const bool ok = [] {
    int fd = socket(AF_PACKET, SOCK_RAW, 0);
    if (fd < 0) return false;
    int v3 = TPACKET_V3;
    struct tpacket_req3 req = {};
    // The kernel checks that these sizes agree: one block of 65536 bytes holds 65536 / 2048 = 32
    // frames, which must be the value of tp_frame_nr. Changing one size means changing the others
    // and the mapping length below.
    req.tp_block_size = 1 << 16;
    req.tp_block_nr = 1;
    req.tp_frame_size = 2048;
    req.tp_frame_nr = 32;
    req.tp_retire_blk_tov = 1;
    // The version has to be set before the ring, since it decides how the kernel reads the ring
    // request, and it cannot be changed once a ring exists.
    bool r = setsockopt(fd, SOL_PACKET, PACKET_VERSION, &v3, sizeof v3) == 0 &&
             setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) == 0;
    if (r) {
      // Accepting the options is not enough: the ring is of use only if it can be mapped, so the
      // mapping is tried as well, over the full 65536 bytes.
      void *m = mmap(nullptr, 1 << 16, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      r = m != MAP_FAILED;
      if (r) munmap(m, 1 << 16);
    }
    close(fd);
    return r;
  }();
  return ok;
}

// The auxiliary-data switch for tests that run either way.
u32 aux_if_supported(u32 want) { return auxdata_supported() ? want : 0; }

// Every receiving test runs with the receive ring and with copying into
// recv_buf (the path taken where the kernel gives no ring).
class CapNs : public ::testing::TestWithParam<bool> {
 protected:
  // A skip or a fatal failure here keeps the test body from running, but gtest still calls
  // TearDown, which copes with an empty handle table.
  void SetUp() override {
    if (!ns.ok()) GTEST_SKIP() << ns.reason();
    if (GetParam() && !ring_supported())
      GTEST_SKIP() << "packet sockets here give no receive ring (user-mode emulator); the Copy variant runs";
    // Set before the test opens its first handle, so that its handles use the receive path the
    // parameter names.
    bsp::cap::set_ring_enabled(GetParam());
    // Lets the level 3 lines through that the tests compare, such as those listing the
    // registrations.
    g_ulCbbLogLevel = 4;
    ASSERT_TRUE(ns.veth("cap0", "peer0"));
    // The longest frames in kLengths have 4000 bytes, more than the usual 1500 of a new pair. Both
    // ends are raised because frames travel in both directions.
    ASSERT_TRUE(ns.ip("link set cap0 mtu 9000"));
    ASSERT_TRUE(ns.ip("link set peer0 mtu 9000"));
  }
  void TearDown() override {
    // Picks up handles that a test left open, also after an assertion ended it early, so the table
    // is empty for the next test. It runs while the namespace still exists, as the fixture's
    // members are destroyed later.
    for (auto *h : g_eth_cap_handles)
      if (h) dc_eth_cap_delete(h);
  }
  dc_eth_cap_handle *open(const char *name, u32 no, u32 aux) {
    dc_eth_cap_init_param p{};
    p.eth_no = no;
    // One byte less than the array is copied into a zeroed structure, so the name stays terminated
    // whatever its length.
    strncpy(p.eth_name, name, sizeof p.eth_name - 1);
    dc_eth_cap_handle *h = nullptr;
    // A failure does not end the test here; callers check the returned pointer with ASSERT_NE
    // before using it.
    EXPECT_EQ(dc_eth_cap_init_ext(&p, aux, &h), 0u) << name << no;
    return h;
  }
  // gtest builds a new fixture object for each test, so interfaces and board state do not carry
  // over from one test to the next.
  sim::Board board;
  sim::NetNs ns;
};

// ---- Size classes ----------------------------------------------------------------

const std::vector<u32> kLengths = {60, 64, 65, 127, 128, 255, 256, 511, 512, 1024, 1025, 1518, 1519, 4000};
// Expected counts of the seven classes for kLengths.
const std::vector<u32> kClasses = {2, 2, 2, 2, 2, 2, 2};

// Reads the counters as an array, which relies on the seven size classes being adjacent u32 fields
// in ascending order, starting at rxpkt_64 and txpkt_64. A field inserted among them would shift
// the results.
std::vector<u32> classes(const dc_eth_cap_stat_info &s, bool tx) {
  const u32 *b = tx ? &s.txpkt_64 : &s.rxpkt_64;
  return std::vector<u32>(b, b + 7);
}

TEST_P(CapNs, ReceivedAndSentFramesLandInTheirSizeClasses) {
  // The same frames run through plain mode and auxiliary-data mode, each with a new handle, so the
  // counters start from zero in both passes.
  for (u32 aux : {0u, 1u}) {
    if (aux && !auxdata_supported()) continue;
    dc_eth_cap_handle *h = open("cap", 0, aux);
    ASSERT_NE(h, nullptr);
    Peer peer("peer0");
    for (u32 len : kLengths) ASSERT_TRUE(peer.send(frame(len)));
    ASSERT_TRUE(wait_for([&] { return stat(h).rxpkt == kLengths.size(); })) << stat(h).rxpkt;
    // kLengths holds two lengths for each class, mostly its limits: 60 and 64 for the first, 65
    // and 127 for the second, up to 1519 and 4000 for the last. Hence a 2 in all seven places.
    EXPECT_EQ(classes(stat(h), false), kClasses) << "aux " << aux;
    for (u32 len : kLengths) {
      auto f = frame(len);
      dc_eth_cap_pkt pkt{len, f.data()};
      EXPECT_EQ(dc_eth_cap_send(h, &pkt), 0u) << len;
    }
    // No wait is needed here: the sends are counted by the time dc_eth_cap_send returns, unlike
    // received frames, which the task counts later.
    dc_eth_cap_stat_info s = stat(h);
    EXPECT_EQ(s.txpkt, kLengths.size());
    EXPECT_EQ(classes(s, true), kClasses);
    // Frames the host itself sends on the interface reach the socket as
    // outgoing: counted in plain mode, dropped silently with auxiliary data.
    Peer host("cap0");
    for (int i = 0; i < 3; i++) ASSERT_TRUE(host.send(frame(80)));
    if (aux == 0) {
      EXPECT_TRUE(wait_for([&] { return stat(h).pkttype_err == 3; })) << stat(h).pkttype_err;
    } else {
      // A frame from the peer behind them shows they were passed.
      ASSERT_TRUE(peer.send(frame(80)));
      ASSERT_TRUE(wait_for([&] { return stat(h).rxpkt == kLengths.size() + 1; }));
      EXPECT_EQ(stat(h).pkttype_err, 0u);
    }
    // Plain mode stays at the 14 frames of kLengths, since outgoing frames are not counted as
    // received. With auxiliary data the marker frame from the peer makes it 15.
    EXPECT_EQ(stat(h).rxpkt, kLengths.size() + aux);
    // The interface must be free again before the next pass, as a second handle for it would be
    // refused.
    EXPECT_EQ(dc_eth_cap_delete(h), 0u);
  }
}

TEST(CapSizeClass, BoundariesOfTheTable) {
  // cls is the distance from the first class counter. The pairs sit on both sides of each limit;
  // note that 1024 still belongs to class 4 and 1025 starts class 5, while lengths from 1519 up to
  // the largest u32 share class 6.
  struct Case {
    u32 len;
    int cls;
  } cases[] = {{0, 0},      {64, 0},     {65, 1},     {127, 1},    {128, 2},     {255, 2},
               {256, 3},    {511, 3},    {512, 4},    {1024, 4},   {1025, 5},    {1518, 5},
               {1519, 6},   {10240, 6},  {0xFFFFFFFF, 6}};
  for (auto &c : cases) {
    dc_eth_cap_stat_info s{};
    // The returned address is compared, not a count, so a wrong class or the wrong direction shows
    // even though the counters are zero.
    EXPECT_EQ(bsp::cap::size_bucket(&s, false, c.len), &s.rxpkt_64 + c.cls) << c.len;
    EXPECT_EQ(bsp::cap::size_bucket(&s, true, c.len), &s.txpkt_64 + c.cls) << c.len;
  }
}

// ---- Registrations -------------------------------------------------------------

TEST_P(CapNs, ReceiveFunctionsRunInPriorityThenRegistrationOrder) {
  dc_eth_cap_handle *h = open("cap", 0, 0);
  ASSERT_NE(h, nullptr);
  Seen seen;
  auto p = reinterpret_cast<uintptr_t>(&seen);
  // Fields are priority, function and parameter. Functions 1 and 2 share priority 5 to show the
  // order among equals; 3 and 4 carry the lowest and highest priority.
  dc_eth_cap_recv_func a{5, recorder<1>, p}, b{5, recorder<2>, p}, c{1, recorder<3>, p}, d{15, recorder<4>, p};
  std::string out = sim::capture_stdout([&] {
    // Registered as 1, 4, 2, 3, which differs from the expected 3, 1, 2, 4. Priority 1 comes
    // first, then the two with priority 5 in the order they were registered, then 15.
    EXPECT_EQ(dc_eth_cap_reg_recvfunc(h, &a), 0u);
    EXPECT_EQ(dc_eth_cap_reg_recvfunc(h, &d), 0u);
    EXPECT_EQ(dc_eth_cap_reg_recvfunc(h, &b), 0u);
    EXPECT_EQ(dc_eth_cap_reg_recvfunc(h, &c), 0u);
  });
  EXPECT_THAT(out, HasSubstr("cap0 reg ,pri=0x5!\n"));
  Peer peer("peer0");
  auto f = frame(100);
  ASSERT_TRUE(peer.send(f));
  ASSERT_TRUE(wait_for([&] { return seen.calls == 4; }));
  {
    std::lock_guard<std::mutex> g(seen.mu);
    EXPECT_THAT(seen.order, ElementsAre(3, 1, 2, 4));
    EXPECT_EQ(seen.frames[0], f);
    EXPECT_EQ(seen.names, "cap0");
  }
  // One log line (level 3) per registration; nothing on the print channel.
  std::string channel;
  // The two captures are nested so that the log on standard output and the print channel are
  // collected separately from the same call.
  out = sim::capture_stdout([&] { channel = printed([&] { EXPECT_EQ(dc_eth_cap_show_recvfunc(h), 0u); }); });
  EXPECT_EQ(log_text(out), "cap0 handle,pri=1\ncap0 handle,pri=5\ncap0 handle,pri=5\ncap0 handle,pri=15\n");
  EXPECT_EQ(channel, "");

  // Unregistration needs the same priority and function.
  dc_eth_cap_recv_func wrong{6, recorder<1>, 0}, high{16, recorder<1>, 0};
  out = sim::capture_stdout([&] { EXPECT_EQ(dc_eth_cap_unreg_recvfunc(h, &wrong), DC_ETH_CAP_ERR_HANDLE); });
  EXPECT_THAT(out, HasSubstr("cap0 unreg ,pri=0x6 error!\n"));
  EXPECT_EQ(dc_eth_cap_unreg_recvfunc(h, &high), DC_ETH_CAP_ERR_PARAM);
  EXPECT_EQ(dc_eth_cap_reg_recvfunc(h, &high), DC_ETH_CAP_ERR_PARAM);
  out = sim::capture_stdout([&] { EXPECT_EQ(dc_eth_cap_unreg_recvfunc(h, &a), 0u); });
  EXPECT_THAT(out, HasSubstr("cap0 unreg ,pri=0x5!\n"));
  ASSERT_TRUE(peer.send(f));
  // Four calls from the first frame and three from the second, as function 1 is gone.
  ASSERT_TRUE(wait_for([&] { return seen.calls == 7; }));
  std::lock_guard<std::mutex> g(seen.mu);
  EXPECT_THAT(seen.order, ElementsAre(3, 1, 2, 4, 3, 2, 4));
}

TEST_P(CapNs, StopValueEndsTheFrameAndTheReception) {
  dc_eth_cap_handle *h = open("cap", 0, 0);
  ASSERT_NE(h, nullptr);
  Seen seen;
  auto p = reinterpret_cast<uintptr_t>(&seen);
  // The stopping function has the lower number and so runs first; the other one would record a 2
  // if the frame were passed on after the stop value.
  dc_eth_cap_recv_func first{0, recorder<1, DC_ETH_CAP_STOP>, p}, later{1, recorder<2>, p};
  ASSERT_EQ(dc_eth_cap_reg_recvfunc(h, &first), 0u);
  ASSERT_EQ(dc_eth_cap_reg_recvfunc(h, &later), 0u);
  Peer peer("peer0");
  ASSERT_TRUE(peer.send(frame(80)));
  ASSERT_TRUE(wait_for([&] { return seen.calls == 1; }));
  // The next frame reaches the socket (the kernel counts it) but nobody
  // receives it any more.
  i32 fd = -1;
  ASSERT_EQ(dc_eth_cap_get_sockfd(h, &fd), 0u);
  struct tpacket_stats st = {};
  socklen_t sl = sizeof st;
  // The kernel's count of frames queued to the socket (reading resets it);
  // where that is not passed through (a user-mode emulator, which gives no
  // ring either), the length of the socket's queue.
  const bool have_stats = getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &sl) == 0;
  // Missing statistics are accepted for the copying variant alone; with a ring they must be there,
  // or the check below would prove nothing.
  ASSERT_TRUE(have_stats || !GetParam());
  ASSERT_TRUE(peer.send(frame(80)));
  // The read above has reset the count, and the first frame has already been taken from the queue.
  // Anything counted or queued now is therefore the second frame.
  EXPECT_TRUE(wait_for([&] {
    int n = 0;
    sl = sizeof st;
    if (!have_stats) return ioctl(fd, FIONREAD, &n) == 0 && n > 0;
    return getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &sl) == 0 && st.tp_packets > 0;
  }));
  // Checked after the kernel has the second frame, so the unchanged count means that it was left
  // unread, not that it had yet to arrive.
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(stat(h).rxpkt, 1u);
  {
    std::lock_guard<std::mutex> g(seen.mu);
    EXPECT_THAT(seen.order, ElementsAre(1));
  }
  // The handle still works, and deletion succeeds.
  auto f = frame(70);
  dc_eth_cap_pkt pkt{70, f.data()};
  EXPECT_EQ(dc_eth_cap_send(h, &pkt), 0u);
  EXPECT_EQ(dc_eth_cap_delete(h), 0u);
  EXPECT_EQ(dc_eth_cap_get_handle("cap", 0), nullptr);
}

// A receive function cannot change its own handle's registrations (the
// lock is held while it runs): refused instead of hanging.
u32 g_self_rc = 0;
// Raised after g_self_rc is stored. The atomic increment is what makes that plain variable
// readable for the test thread once it has seen the count.
std::atomic<int> g_self_calls{0};
u32 registers_itself(dc_eth_cap_pkt *, dc_eth_cap_init_param *, uintptr_t param) {
  auto *h = reinterpret_cast<dc_eth_cap_handle *>(param);
  dc_eth_cap_recv_func again{3, registers_itself, param};
  // Both results are packed into one word, the second shifted by one bit. The test expects the
  // lock error in both places; if either call succeeded, its part would be 0 and the word would
  // differ.
  g_self_rc = dc_eth_cap_reg_recvfunc(h, &again) | (dc_eth_cap_delete(h) << 1);
  g_self_calls++;
  return 0;
}

TEST_P(CapNs, ReceiveFunctionsCannotChangeTheirOwnHandle) {
  dc_eth_cap_handle *h = open("cap", 0, 0);
  ASSERT_NE(h, nullptr);
  g_self_calls = 0;
  g_self_rc = 0;
  dc_eth_cap_recv_func f{3, registers_itself, reinterpret_cast<uintptr_t>(h)};
  ASSERT_EQ(dc_eth_cap_reg_recvfunc(h, &f), 0u);
  Peer peer("peer0");
  ASSERT_TRUE(peer.send(frame(80)));
  ASSERT_TRUE(wait_for([&] { return g_self_calls == 1; }));
  EXPECT_EQ(g_self_rc, DC_ETH_CAP_ERR_SEM_DOWN | (DC_ETH_CAP_ERR_SEM_DOWN << 1));
  // The original registration is still the single one listed: neither the second registration nor
  // the deletion took effect.
  std::string out = sim::capture_stdout([&] { dc_eth_cap_show_recvfunc(h); });
  EXPECT_EQ(log_text(out), "cap0 handle,pri=3\n");
}

// Kept for comparing addresses. The bytes behind it may belong to another frame by the time the
// test looks, so it is not read through.
std::atomic<const u8 *> g_data{nullptr};
u32 keeps_pointer(dc_eth_cap_pkt *pkt, dc_eth_cap_init_param *, uintptr_t) {
  g_data = pkt->data;
  return 0;
}

// In place: in the ring when there is one, else in the handle's buffer.
TEST_P(CapNs, FramesAreHandedOverWhereTheyWereReceived) {
  dc_eth_cap_handle *h = open("cap", 0, 0);
  ASSERT_NE(h, nullptr);
  g_data = nullptr;
  dc_eth_cap_recv_func f{0, keeps_pointer, 0};
  ASSERT_EQ(dc_eth_cap_reg_recvfunc(h, &f), 0u);
  Peer peer("peer0");
  ASSERT_TRUE(peer.send(frame(100)));
  ASSERT_TRUE(wait_for([] { return g_data.load() != nullptr; }));
  const u8 *d = g_data.load();
  // Tests whether the address lies within recv_buf, end excluded. The copying variant must give
  // true and the ring variant false.
  bool in_buf = d >= h->recv_buf && d < h->recv_buf + DC_ETH_CAP_RECV_BUF_LEN;
  EXPECT_EQ(in_buf, !GetParam());
}

// ---- Handles --------------------------------------------------------------------

TEST_P(CapNs, EightHandlesAtMostAndOnePerInterface) {
  // Pairs cap1 with cap2, cap3 with cap4, cap5 with cap6 and cap7 with cap8. With cap0 from SetUp
  // that makes nine interfaces, one more than the table has slots.
  for (int i = 1; i < 8; i += 2) ASSERT_TRUE(ns.veth("cap" + std::to_string(i), "cap" + std::to_string(i + 1)));
  std::vector<dc_eth_cap_handle *> hs;
  // Odd numbers open with auxiliary data where it is available, so the limit is shown to hold
  // across both modes.
  for (u32 i = 0; i < 8; i++) hs.push_back(open("cap", i, aux_if_supported(i % 2)));
  dc_eth_cap_init_param p{};
  p.eth_no = 8;
  strncpy(p.eth_name, "cap", 15);
  dc_eth_cap_handle *h = nullptr;
  std::string out = sim::capture_stdout([&] { EXPECT_EQ(dc_eth_cap_init_ext(&p, 0, &h), DC_ETH_CAP_ERR_FULL); });
  EXPECT_THAT(out, HasSubstr("cap8 no mem!\n"));
  // A free slot does not let a second handle for the same interface in.
  EXPECT_EQ(dc_eth_cap_delete(hs[0]), 0u);
  p.eth_no = 1;
  // Slot 0 is free at this point, so the refusal can come from the duplicate interface and not
  // from a full table.
  out = sim::capture_stdout([&] { EXPECT_EQ(dc_eth_cap_init_ext(&p, 0, &h), DC_ETH_CAP_ERR_EXISTS); });
  EXPECT_THAT(out, HasSubstr("cap1 is already init!\n"));
  EXPECT_EQ(h, nullptr);
  p.eth_no = 8;
  // The same request that failed with a full table now succeeds and takes slot 0, which cap0 left.
  EXPECT_EQ(dc_eth_cap_init_ext(&p, 0, &h), 0u);
  EXPECT_EQ(g_eth_cap_handles[0], h) << "the first free slot";
  EXPECT_EQ(dc_eth_cap_get_handle("cap", 5), hs[5]);
  EXPECT_EQ(dc_eth_cap_get_handle("cap", 0), nullptr);
  EXPECT_EQ(dc_eth_cap_get_handle(nullptr, 0), nullptr);
}

TEST_P(CapNs, TheWholeNameWithoutANumberNamesTheTaskToo) {
  std::string out = sim::capture_stdout([&] { ASSERT_NE(open("peer0", DC_ETH_NO_NUMBER, 0), nullptr); });
  EXPECT_THAT(out, HasSubstr("taskname:BspCappeer04294967295\r\n"));
  EXPECT_THAT(out, HasSubstr("peer04294967295 handle!\n"));
  dc_eth_cap_handle *h = dc_eth_cap_get_handle("peer0", DC_ETH_NO_NUMBER);
  ASSERT_NE(h, nullptr);
  // The number appears in the log and task name as 4294967295 but is not part of the interface
  // name: the handle is bound to peer0 itself.
  EXPECT_EQ(h->ll_addr.ifindex, static_cast<i32>(sim::NetNs::index("peer0")));
  EXPECT_EQ(h->sock_recvbuflen, DC_ETH_CAP_SOCK_BUF);
  EXPECT_EQ(h->sock_sendbuflen, DC_ETH_CAP_SOCK_BUF);
  u32 prio = 0;
  EXPECT_EQ(dc_eth_cap_get_thread_priority(h, &prio), 0u);
  EXPECT_EQ(prio, DC_ETH_CAP_TASK_PRIORITY);
}

TEST_P(CapNs, InitialisationFailuresLeaveNoSlotUsed) {
  // Each case gives the name, the number, the expected return code and a piece of the log. In the
  // last one, 13 letters and 5 digits make 18 characters, more than the 15 a Linux interface name
  // can hold.
  struct Case {
    const char *name;
    u32 no;
    u32 rc;
    const char *msg;
  } cases[] = {
      {"nosuch", 0, DC_ETH_CAP_ERR_IFINDEX, "nosuch0 SIOCGIFINDEX error!handle\n"},
      {"", 0, DC_ETH_CAP_ERR_PARAM, ""},
      {"averyverylong", 12345, DC_ETH_CAP_ERR_EXISTS, ""},  // the interface name cannot be formed
  };
  for (auto &c : cases) {
    dc_eth_cap_init_param p{};
    p.eth_no = c.no;
    strncpy(p.eth_name, c.name, 15);
    dc_eth_cap_handle *h = nullptr;
    std::string out = sim::capture_stdout([&] { EXPECT_EQ(dc_eth_cap_init_ext(&p, 0, &h), c.rc) << c.name; });
    EXPECT_THAT(out, HasSubstr(c.msg));
    EXPECT_EQ(h, nullptr);
  }
  // Checked after all the failures together: a slot kept by one of them would still be occupied
  // here.
  for (auto *slot : g_eth_cap_handles) EXPECT_EQ(slot, nullptr);
  dc_eth_cap_handle *h = nullptr;
  EXPECT_EQ(dc_eth_cap_init_ext(nullptr, 0, &h), DC_ETH_CAP_ERR_PARAM);
}

TEST_P(CapNs, HandlesNotInTheTableAreRefused) {
  // A zeroed handle that was never entered in g_eth_cap_handles. Since each operation below must
  // refuse it, none may act on a pointer just because it is not null.
  dc_eth_cap_handle fake{};
  dc_eth_cap_stat_info s{};
  dc_eth_cap_recv_func f{1, recorder<1>, 0};
  u32 v = 0;
  i32 fd = 0;
  dc_eth_cap_pkt pkt{0, nullptr};
  // Wrapping the calls in one signature lets the loop make the same checks on each of them. An
  // operation added to the interface needs its own entry here to be covered.
  std::vector<std::pair<const char *, std::function<u32(dc_eth_cap_handle *)>>> ops = {
      {"delete", [](dc_eth_cap_handle *h) { return dc_eth_cap_delete(h); }},
      {"reg", [&](dc_eth_cap_handle *h) { return dc_eth_cap_reg_recvfunc(h, &f); }},
      {"unreg", [&](dc_eth_cap_handle *h) { return dc_eth_cap_unreg_recvfunc(h, &f); }},
      {"set prio", [](dc_eth_cap_handle *h) { return dc_eth_cap_set_thread_priority(h, 30); }},
      {"get prio", [&](dc_eth_cap_handle *h) { return dc_eth_cap_get_thread_priority(h, &v); }},
      {"recvbuf", [](dc_eth_cap_handle *h) { return dc_eth_cap_set_recvbuflen(h, 4096); }},
      {"sendbuf", [](dc_eth_cap_handle *h) { return dc_eth_cap_set_sendbuflen(h, 4096); }},
      {"get stat", [&](dc_eth_cap_handle *h) { return dc_eth_cap_get_stat(h, &s); }},
      {"clr stat", [](dc_eth_cap_handle *h) { return dc_eth_cap_clr_stat(h, 2); }},
      {"send", [&](dc_eth_cap_handle *h) { return dc_eth_cap_send(h, &pkt); }},
      {"set mtu", [](dc_eth_cap_handle *h) { return dc_eth_cap_set_mtu(h, 1500); }},
      {"get mtu", [&](dc_eth_cap_handle *h) { return dc_eth_cap_get_mtu(h, &v); }},
      {"debug", [](dc_eth_cap_handle *h) { return dc_eth_cap_set_debug(h, 1); }},
      {"show recvfunc", [](dc_eth_cap_handle *h) { return dc_eth_cap_show_recvfunc(h); }},
      {"show status", [](dc_eth_cap_handle *h) { return dc_eth_cap_show_status(h); }},
      {"show ts", [](dc_eth_cap_handle *h) { return dc_eth_cap_show_ts(h); }},
      {"send timeout", [](dc_eth_cap_handle *h) { return dc_eth_cap_set_send_timeout(h, 1, 0); }},
      {"recv timeout", [](dc_eth_cap_handle *h) { return dc_eth_cap_set_receive_timeout(h, 1, 0); }},
      {"sockfd", [&](dc_eth_cap_handle *h) { return dc_eth_cap_get_sockfd(h, &fd); }},
  };
  for (auto &op : ops) {
    u32 rc = 0;
    std::string out = sim::capture_stdout([&] { rc = op.second(&fake); });
    EXPECT_EQ(rc, DC_ETH_CAP_ERR_HANDLE) << op.first;
    EXPECT_THAT(out, HasSubstr("Invalid handle\n")) << op.first;
    // Null is a different error from an unknown handle: a parameter error, not a handle error.
    EXPECT_EQ(op.second(nullptr), DC_ETH_CAP_ERR_PARAM) << op.first;
  }
}

// ---- VLAN tags ------------------------------------------------------------------

std::vector<u8> tagged(u16 tpid, u16 tci, size_t len) {
  // The tag goes between the two addresses and the EtherType, high byte first, and adds four bytes
  // to len. tagged(0x8100, 0x2005, 100) has 81 00 20 05 at bytes 12 to 15 and is 104 bytes long.
  auto f = frame(len);
  std::vector<u8> t(f.begin(), f.begin() + 12);
  t.push_back(static_cast<u8>(tpid >> 8));
  t.push_back(static_cast<u8>(tpid));
  t.push_back(static_cast<u8>(tci >> 8));
  t.push_back(static_cast<u8>(tci));
  t.insert(t.end(), f.begin() + 12, f.end());
  return t;
}

TEST_P(CapNs, TagsTheKernelTookOffAreRestoredWithTheirProtocol) {
  REQUIRE_AUXDATA();
  dc_eth_cap_handle *h = open("cap", 0, 1);
  ASSERT_NE(h, nullptr);
  Seen seen;
  dc_eth_cap_recv_func f{0, recorder<1>, reinterpret_cast<uintptr_t>(&seen)};
  ASSERT_EQ(dc_eth_cap_reg_recvfunc(h, &f), 0u);
  Peer peer("peer0");
  // The tags differ in protocol and in priority bits: 0x2005 is priority 1 in VLAN 5, 0xE00A is
  // priority 7 in VLAN 10. Comparing whole frames shows that both survive; the untagged third
  // frame must come through with nothing inserted.
  const std::vector<std::vector<u8>> sent = {tagged(0x8100, 0x2005, 100), tagged(0x88A8, 0xE00A, 200), frame(90)};
  for (auto &s : sent) ASSERT_TRUE(peer.send(s));
  ASSERT_TRUE(wait_for([&] { return seen.calls == 3; }));
  std::lock_guard<std::mutex> g(seen.mu);
  EXPECT_EQ(seen.frames[0], sent[0]);
  EXPECT_EQ(seen.frames[1], sent[1]);
  EXPECT_EQ(seen.frames[2], sent[2]);
  EXPECT_EQ(stat(h).rxpkt_65_127, 2u);  // 104 and 90 bytes
  EXPECT_EQ(stat(h).rxpkt_128_255, 1u);
}

// Control data as the kernel lays it out.
std::vector<u8> control(const std::vector<std::pair<int, tpacket_auxdata>> &msgs, size_t cut = 0) {
  std::vector<u8> c;
  for (auto &m : msgs) {
    size_t off = c.size();
    // CMSG_SPACE includes the padding that aligns the next header, so a second message starts
    // where a reader stepping through the buffer expects it.
    c.resize(off + CMSG_SPACE(sizeof(tpacket_auxdata)));
    cmsghdr h{};
    h.cmsg_len = CMSG_LEN(sizeof(tpacket_auxdata));
    h.cmsg_level = SOL_PACKET;
    h.cmsg_type = m.first;
    // Header and payload are copied bytewise because the buffer is a plain byte vector;
    // CMSG_LEN(0) is the offset of the payload behind the aligned header.
    memcpy(c.data() + off, &h, sizeof h);
    memcpy(c.data() + off + CMSG_LEN(0), &m.second, sizeof m.second);
  }
  // Cuts the end off while cmsg_len still claims the full length. On a 64-bit system a message has
  // 36 bytes padded to 40, so a cut of 8 leaves 32 and reaches into the payload; a cut of 4 would
  // remove mere padding.
  c.resize(c.size() - cut);
  return c;
}

TEST(CapVlan, RestoreFollowsTheControlData) {
  auto aux = [](u32 status, u16 tci, u16 tpid) {
    tpacket_auxdata a{};
    a.tp_status = status;
    a.tp_vlan_tci = tci;
    a.tp_vlan_tpid = tpid;
    return a;
  };
  // The tag counts as present by its status bit, not by its value: a TCI of 5 without the bit
  // restores nothing. If the protocol bit is missing, 0x8100 is expected.
  struct Case {
    const char *what;
    std::vector<u8> ctl;
    bool restored;
    u16 tpid;
  } cases[] = {
      {"no control data", {}, false, 0},
      {"no tag", control({{PACKET_AUXDATA, aux(0, 5, 0)}}), false, 0},
      {"tag, no protocol", control({{PACKET_AUXDATA, aux(TP_STATUS_VLAN_VALID, 0x1234, 0)}}), true, 0x8100},
      {"tag and protocol",
       control({{PACKET_AUXDATA, aux(TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID, 0x1234, 0x88A8)}}), true,
       0x88A8},
      {"another message first",
       control({{PACKET_ORIGDEV, aux(0, 0, 0)}, {PACKET_AUXDATA, aux(TP_STATUS_VLAN_VALID, 0x1234, 0)}}), true,
       0x8100},
      {"message cut short", control({{PACKET_AUXDATA, aux(TP_STATUS_VLAN_VALID, 0x1234, 0)}}, 8), false, 0},
  };
  for (auto &c : cases) {
    u8 buf[DC_ETH_CAP_HEADROOM + 64];
    // Each byte holds its own index, so the checks below can tell from a value where the byte was
    // before. The expected values have to fit in a byte for that.
    for (unsigned i = 0; i < sizeof buf; i++) buf[i] = static_cast<u8>(i);
    u8 *data = buf + DC_ETH_CAP_HEADROOM;
    u32 len = 64;
    // data and len are passed by address: on success the start moves four bytes back into the
    // headroom and the length grows from 64 to 68; otherwise both must stay as they were.
    bool r = bsp::cap::restore_vlan(c.ctl.data(), c.ctl.size(), &data, &len);
    EXPECT_EQ(r, c.restored) << c.what;
    if (!c.restored) {
      EXPECT_EQ(data, buf + DC_ETH_CAP_HEADROOM) << c.what;
      EXPECT_EQ(len, 64u) << c.what;
      continue;
    }
    EXPECT_EQ(data, buf + DC_ETH_CAP_HEADROOM - 4) << c.what;
    EXPECT_EQ(len, 68u);
    // The 12 address bytes have moved down by four, so data[0] holds the value first stored at the
    // start of the frame.
    for (int i = 0; i < 12; i++) EXPECT_EQ(data[i], DC_ETH_CAP_HEADROOM + i) << c.what;
    EXPECT_EQ(data[12] << 8 | data[13], c.tpid) << c.what;
    EXPECT_EQ(data[14], 0x12);
    EXPECT_EQ(data[15], 0x34);
    EXPECT_EQ(data[16], DC_ETH_CAP_HEADROOM + 12) << "the frame behind the addresses stays in place";
  }
}

// ---- Sending, counters, options ------------------------------------------------

TEST_P(CapNs, FailedSendsAreCountedAndNullDataIsRefused) {
  dc_eth_cap_handle *h = open("cap", 0, aux_if_supported(1));
  ASSERT_NE(h, nullptr);
  // SetUp raised the MTU to 9000, so the frame has to be well above that to be refused. The errno
  // 90 expected in the log is EMSGSIZE.
  std::vector<u8> big(20000, 0xAB);  // beyond the MTU: the kernel refuses it
  dc_eth_cap_pkt pkt{static_cast<u32>(big.size()), big.data()};
  std::string out = sim::capture_stdout([&] { EXPECT_EQ(dc_eth_cap_send(h, &pkt), DC_ETH_CAP_ERR_SEND); });
  EXPECT_THAT(out, HasSubstr("cap0 send pkt err!rt=0xffffffff,errno=90\n"));
  dc_eth_cap_stat_info s = stat(h);
  // A failed send is counted three times over: as a sent frame, in its size class and as a send
  // error. txpkt therefore counts attempts.
  EXPECT_EQ(s.txpkt, 1u);
  EXPECT_EQ(s.snderr, 1u);
  EXPECT_EQ(s.txpkt_1519_max, 1u);
  dc_eth_cap_pkt null_data{60, nullptr};
  EXPECT_EQ(dc_eth_cap_send(h, &null_data), DC_ETH_CAP_ERR_PARAM);
  EXPECT_EQ(dc_eth_cap_send(h, nullptr), DC_ETH_CAP_ERR_PARAM);
  // The two refused calls were rejected before any counting, so the total still shows the one
  // attempt.
  EXPECT_EQ(stat(h).txpkt, 1u);
}

TEST_P(CapNs, ClearingCountersBySelector) {
  dc_eth_cap_handle *h = open("cap", 0, 0);
  ASSERT_NE(h, nullptr);
  struct Case {
    u32 sel;
    u32 rc;
    bool rx_cleared, tx_cleared, rest_cleared;
  } cases[] = {{0, 0, true, false, false}, {1, 0, false, true, false}, {2, 0, true, true, true},
               {3, DC_ETH_CAP_ERR_PARAM, false, false, false}};
  for (auto &c : cases) {
    // Fills the counters as 20 adjacent u32 fields starting at rxpkt, so each holds 100 plus its
    // position: txpkt is 101, snderr 104 and longest_time 119. Reordering the structure changes
    // the numbers expected below.
    u32 *w = &h->stat_info.rxpkt;
    for (int i = 0; i < 20; i++) w[i] = 100 + i;
    EXPECT_EQ(dc_eth_cap_clr_stat(h, c.sel), c.rc);
    dc_eth_cap_stat_info s = stat(h);
    EXPECT_EQ(s.rxpkt, c.rx_cleared ? 0u : 100u) << c.sel;
    EXPECT_EQ(s.txpkt, c.tx_cleared ? 0u : 101u) << c.sel;
    EXPECT_EQ(s.snderr, c.rest_cleared ? 0u : 104u) << c.sel;
    EXPECT_EQ(s.longest_time, c.rest_cleared ? 0u : 119u) << c.sel;
  }
}

TEST_P(CapNs, SocketOptionsPriorityAndMtu) {
  dc_eth_cap_handle *h = open("cap", 0, 0);
  ASSERT_NE(h, nullptr);
  i32 fd = -1;
  ASSERT_EQ(dc_eth_cap_get_sockfd(h, &fd), 0u);
  // Asking for the length already in force succeeds without touching the log; the next call, with
  // a new length, brings the log line.
  std::string out = sim::capture_stdout([&] { EXPECT_EQ(dc_eth_cap_set_recvbuflen(h, DC_ETH_CAP_SOCK_BUF), 0u); });
  EXPECT_THAT(out, Not(HasSubstr("set recvbuf")));
  out = sim::capture_stdout([&] { EXPECT_EQ(dc_eth_cap_set_recvbuflen(h, 0x10000), 0u); });
  EXPECT_THAT(out, HasSubstr("cap0 set recvbuf=0x10000 ok!\n"));
  int v = 0;
  socklen_t l = sizeof v;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, &l), 0);
  EXPECT_EQ(v, 0x20000);  // the kernel doubles it
  // The handle keeps the length that was asked for, not the doubled value the kernel reports.
  EXPECT_EQ(h->sock_recvbuflen, 0x10000u);
  out = sim::capture_stdout([&] { EXPECT_EQ(dc_eth_cap_set_sendbuflen(h, 0), DC_ETH_CAP_ERR_PARAM); });
  EXPECT_THAT(out, HasSubstr("buf len zero!\n"));
  out = sim::capture_stdout([&] { EXPECT_EQ(dc_eth_cap_set_sendbuflen(h, 0x8000), 0u); });
  EXPECT_THAT(out, HasSubstr("cap0 sendbuf=0x8000 ok!\n"));
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, &l), 0);
  EXPECT_EQ(v, 0x10000);
  out = sim::capture_stdout([&] { EXPECT_EQ(dc_eth_cap_set_recvbuflen(nullptr, 1), DC_ETH_CAP_ERR_PARAM); });
  EXPECT_THAT(out, HasSubstr("dc_eth_cap_set_recvbuflen: cap handle null!\n"));

  out = sim::capture_stdout([&] { EXPECT_EQ(dc_eth_cap_set_thread_priority(h, 30), 0u); });
  EXPECT_THAT(out, Not(HasSubstr("set priority")));
  out = sim::capture_stdout([&] { EXPECT_EQ(dc_eth_cap_set_thread_priority(h, 41), 0u); });
  EXPECT_THAT(out, HasSubstr("cap0 set priority=0x29 ok!\n"));
  u32 prio = 0;
  EXPECT_EQ(dc_eth_cap_get_thread_priority(h, &prio), 0u);
  EXPECT_EQ(prio, 41u);
  // The priority appears in the log in hexadecimal, 100 as 0x64 and 41 above as 0x29.
  out = sim::capture_stdout([&] { EXPECT_EQ(dc_eth_cap_set_thread_priority(h, 100), DC_ETH_CAP_ERR_SET_PRIO); });
  EXPECT_THAT(out, HasSubstr("cap0 set priority=0x64 fail!rt="));

  u32 mtu = 0;
  out = sim::capture_stdout([&] { EXPECT_EQ(dc_eth_cap_set_mtu(h, 1400), 0u); });
  EXPECT_THAT(out, HasSubstr("SIOCSIFMTU ok!name=cap0,size=0x578\n"));
  EXPECT_EQ(dc_eth_cap_get_mtu(h, &mtu), 0u);
  EXPECT_EQ(mtu, 1400u);
  // Beyond what the interface accepts: the kernel answers EINVAL, which is the errno 22 in the
  // log.
  out = sim::capture_stdout([&] { EXPECT_EQ(dc_eth_cap_set_mtu(h, 100000), DC_ETH_CAP_ERR_SET_MTU); });
  EXPECT_THAT(out, HasSubstr("SIOCSIFMTU error:name=cap0,rt=0xffffffff,errno=22\n"));
  EXPECT_EQ(dc_eth_cap_set_mtu(h, 0), DC_ETH_CAP_ERR_PARAM);

  out = sim::capture_stdout([&] { EXPECT_EQ(dc_eth_cap_set_send_timeout(h, 2, 500), 0u); });
  EXPECT_THAT(out, HasSubstr("cap:0 set send timeout (2.500)\n"));
  // The kernel rejects a negative fraction of a second with EDOM, which is 33.
  out = sim::capture_stdout([&] { EXPECT_EQ(dc_eth_cap_set_receive_timeout(h, 0, -5), DC_ETH_CAP_ERR_TIMEOUT); });
  EXPECT_THAT(out, HasSubstr("cap:0 set recv timeout fail, errno=33\n"));
}

TEST_P(CapNs, ReceiveTimeoutsCountOnlyInPlainMode) {
  REQUIRE_AUXDATA();
  ASSERT_TRUE(ns.veth("cap1", "peer1"));
  dc_eth_cap_handle *plain = open("cap", 0, 0);
  dc_eth_cap_handle *aux = open("cap", 1, 1);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(aux, nullptr);
  // The aux handle first, so it has waited at least as long.
  ASSERT_EQ(dc_eth_cap_set_receive_timeout(aux, 0, 2000), 0u);
  // Set second on purpose: by the time this handle has counted three time-outs, the other one has
  // had the chance to count some too.
  ASSERT_EQ(dc_eth_cap_set_receive_timeout(plain, 0, 2000), 0u);
  // A receive already waiting keeps its old (endless) time-out: one frame
  // each lets the tasks start a receive with the new one.
  Peer p0("peer0"), p1("peer1");
  ASSERT_TRUE(p1.send(frame(80)));
  ASSERT_TRUE(p0.send(frame(80)));
  // Once both frames are counted, each task goes on to a new receive, and that one uses the short
  // time-out.
  ASSERT_TRUE(wait_for([&] { return stat(aux).rxpkt == 1 && stat(plain).rxpkt == 1; }));
  EXPECT_TRUE(wait_for([&] { return stat(plain).rcverr >= 3; }));
  EXPECT_EQ(stat(aux).rcverr, 0u);
}

// ---- Dumps and show output --------------------------------------------------------

// Runs fn with the print channel pointed at a temporary file; returns what
// was printed.
std::string printed(const std::function<void()> &fn) {
  // The file is removed by the system when it is closed, so nothing is left behind.
  FILE *f = tmpfile();
  dc_mml_scmd_printf_set(f);
  // An assertion that fails inside fn returns from fn alone, so the channel is still put back and
  // the file closed.
  fn();
  // The channel is taken off the file before it is read and closed, so later output cannot go to a
  // closed stream.
  dc_mml_scmd_printf_set(nullptr);
  fflush(f);
  std::string s;
  rewind(f);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

TEST(CapDump, BytesSixteenToALine) {
  u8 b[33];
  // The values wrap after 16 bytes: b[15] is FF and b[16] is 00, which is what starts the second
  // line in the last check.
  for (unsigned i = 0; i < sizeof b; i++) b[i] = static_cast<u8>(0xF0 + i);
  EXPECT_EQ(printed([&] { bsp::cap::dump_bytes(b, 0); }), "");
  EXPECT_EQ(printed([&] { bsp::cap::dump_bytes(b, 2); }), "F0 F1 \n");
  // Exactly 16 bytes give one line end, not a second empty line; the 17th byte is what opens
  // another line.
  std::string sixteen = printed([&] { bsp::cap::dump_bytes(b, 16); });
  EXPECT_EQ(sixteen, "F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF \n");
  std::string s = printed([&] { bsp::cap::dump_bytes(b, 17); });
  EXPECT_EQ(s, sixteen + "00 \n");
}

TEST_P(CapNs, FramesAreDumpedThroughThePrintChannel) {
  dc_eth_cap_handle *h = open("cap", 0, 0);
  ASSERT_NE(h, nullptr);
  Peer peer("peer0");
  auto f = frame(70);
  std::string out = printed([&] {
    // Switched on inside the capture so that the dumps go to the temporary file, and off again
    // before the channel is put back.
    ASSERT_EQ(dc_eth_cap_set_debug(h, DC_ETH_CAP_DEBUG_RX | DC_ETH_CAP_DEBUG_TX), 0u);
    ASSERT_TRUE(peer.send(f));
    ASSERT_TRUE(wait_for([&] { return stat(h).rxpkt == 1; }));
    auto small = frame(20);
    dc_eth_cap_pkt pkt{20, small.data()};
    EXPECT_EQ(dc_eth_cap_send(h, &pkt), 0u);
    dc_eth_cap_set_debug(h, 0);
  });
  std::string rx = "\n----------cap0 rx, pkt len(70)----------\n";
  // The heading gives the full length of 70, but the expected dump has 4 lines of 16, which is 64
  // bytes: the default print limit, shown as 0x40 in the status output.
  for (int line = 0; line < 4; line++) {
    for (int i = 0; i < 16; i++) {
      char b[4];
      snprintf(b, sizeof b, "%02X ", f[line * 16 + i]);
      rx += b;
    }
    rx += "\n";
  }
  EXPECT_THAT(out, HasSubstr(rx));
  EXPECT_THAT(out, HasSubstr("\n----------cap0 tx, pkt len(20)----------\nFF FF FF FF FF FF 02 00 00 00 00 11 88 B5 0E 0F "
                             "\n10 11 12 13 \n"));
}

TEST_P(CapNs, StatusAndElapsedTimes) {
  dc_eth_cap_handle *h = open("cap", 0, 0);
  ASSERT_NE(h, nullptr);
  dc_eth_cap_recv_func f{3, recorder<1>, 0};
  ASSERT_EQ(dc_eth_cap_reg_recvfunc(h, &f), 0u);
  std::string out = printed([&] { EXPECT_EQ(dc_eth_cap_show_status(h), 0u); });
  EXPECT_THAT(out, HasSubstr("sock_recvbuflen          : 0x300000\n"));
  EXPECT_THAT(out, HasSubstr("init_param.eth_name      : cap\ninit_param.eth_no        : 0x0\n"));
  EXPECT_THAT(out, HasSubstr("stat_info.txpkt_1519_max : 0x0\nrecv_func.priority      : 0x3\nrecv_func.recvfunc: \n"
                             "recv_func.param: \ntrace: \ndebug                   : 0x0\n"));
  EXPECT_THAT(out, HasSubstr("rx_print_len            : 0x40\ntx_print_len            : 0x40\n"));

  EXPECT_EQ(printed([&] { dc_eth_cap_show_ts(h); }), "\n----------cap0 ts(0)----------\n");
  // Written straight into the handle to get known values without a working clock. Five entries
  // show the layout of four to a line with the rest on a second line.
  for (u32 i = 0; i < 5; i++) h->ts.elapsed_us[i] = 0x10 + i;
  h->ts.num = 5;
  EXPECT_EQ(printed([&] { dc_eth_cap_show_ts(h); }),
            "\n----------cap0 ts(5)----------\n00000010 00000011 00000012 00000013 \n00000014 \n");
  // Timing on: the ring starts again. Without a clock nothing is recorded
  // and the failure is logged.
  EXPECT_EQ(dc_eth_cap_set_debug(h, DC_ETH_CAP_DEBUG_TIME), 0u);
  EXPECT_EQ(h->ts.num, 0u);
  Seen seen;
  dc_eth_cap_recv_func g{4, recorder<2>, reinterpret_cast<uintptr_t>(&seen)};
  // f was registered with a parameter of 0, which is enough for the status output, but recorder
  // writes through it. It has to be replaced before a frame is sent.
  ASSERT_EQ(dc_eth_cap_unreg_recvfunc(h, &f), 0u);
  ASSERT_EQ(dc_eth_cap_reg_recvfunc(h, &g), 0u);
  Peer peer("peer0");
  out = sim::capture_stdout([&] {
    // The call count shows that the frame is still delivered when the time cannot be read; only
    // the measurement is dropped.
    ASSERT_TRUE(peer.send(frame(64)));
    ASSERT_TRUE(wait_for([&] { return seen.calls == 1; }));
  });
  EXPECT_THAT(out, HasSubstr("dc_clock_get_64 error("));
  EXPECT_EQ(h->ts.num, 0u);
}

TEST_P(CapNs, DeletionWhileFramesArriveReleasesEverything) {
  for (int round = 0; round < 3; round++) {
    dc_eth_cap_handle *h = open("cap", 0, aux_if_supported(round % 2));
    ASSERT_NE(h, nullptr);
    Seen seen;
    dc_eth_cap_recv_func f{1, recorder<1>, reinterpret_cast<uintptr_t>(&seen)};
    ASSERT_EQ(dc_eth_cap_reg_recvfunc(h, &f), 0u);
    std::atomic<bool> stop{false};
    // The sender has its own socket and ignores the result of each send: the aim is steady traffic
    // during the deletion, not a given number of frames.
    std::thread sender([&] {
      Peer peer("peer0");
      auto fr = frame(128);
      while (!stop) peer.send(fr);
    });
    // More than ten calls show that reception is in full flow when the deletion starts.
    ASSERT_TRUE(wait_for([&] { return seen.calls > 10; }));
    EXPECT_EQ(dc_eth_cap_delete(h), 0u);
    // Read while the sender is still running. Frames keep arriving between here and the
    // comparison, so a task that outlived the deletion would raise the count.
    int after = seen.calls;
    stop = true;
    sender.join();
    EXPECT_EQ(seen.calls, after) << "no receive function runs after deletion";
    for (auto *slot : g_eth_cap_handles) EXPECT_EQ(slot, nullptr);
  }
}

// ---- Receive functions that stall, print, and registrations meanwhile ------------

// A receive function that calls both show functions of its own handle, as a
// developer printing from a callback would.
std::atomic<int> g_show_calls{0};
// The test sets this to 0xFFFF beforehand, so a 0 afterwards proves that the receive function ran
// and that both show calls succeeded.
std::atomic<u32> g_show_rc{0};
u32 shows_its_handle(dc_eth_cap_pkt *, dc_eth_cap_init_param *, uintptr_t param) {
  auto *h = reinterpret_cast<dc_eth_cap_handle *>(param);
  g_show_rc = dc_eth_cap_show_status(h) | dc_eth_cap_show_recvfunc(h);
  g_show_calls++;
  return 0;
}

TEST_P(CapNs, ShowFunctionsWorkFromAReceiveFunction) {
  dc_eth_cap_handle *h = open("cap", 0, 0);
  ASSERT_NE(h, nullptr);
  g_show_calls = 0;
  g_show_rc = 0xFFFF;
  dc_eth_cap_recv_func f{2, shows_its_handle, reinterpret_cast<uintptr_t>(h)};
  ASSERT_EQ(dc_eth_cap_reg_recvfunc(h, &f), 0u);
  Peer peer("peer0");
  std::string out = printed([&] {
    // The second frame matters most: it arrives only if the first call left neither the lock nor
    // the task stuck.
    for (int i = 1; i <= 2; i++) {
      ASSERT_TRUE(peer.send(frame(70)));
      ASSERT_TRUE(wait_for([&] { return g_show_calls == i; })) << "reception stopped after frame " << i - 1;
    }
  });
  EXPECT_EQ(g_show_rc, 0u);
  EXPECT_THAT(out, HasSubstr("recv_func.priority      : 0x2\n"));
  std::thread del([&] { EXPECT_EQ(dc_eth_cap_delete(h), 0u); });
  del.join();
}

// While one receive function stalls, the frames that arrive wait in the
// socket buffer: none is lost, at a rate slow enough that a time-closed
// ring would hold one frame per block.
struct Stall {
  std::atomic<int> calls{0};
  std::atomic<bool> release{false};
};
u32 stalls_first(dc_eth_cap_pkt *, dc_eth_cap_init_param *, uintptr_t param) {
  auto *s = reinterpret_cast<Stall *>(param);
  // Only the first call is held; the count has moved on for later ones. The loop is bounded to
  // 10000 steps of a millisecond, so a test that fails before setting release does not block the
  // task for good.
  if (s->calls++ == 0) {
    for (int i = 0; i < 10000 && !s->release; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}

// The parameter is the receive buffer length to set after creation; 0 keeps the one the handle was
// created with.
class CapStall : public ::testing::TestWithParam<u32> {
 protected:
  void SetUp() override {
    if (!ns.ok()) GTEST_SKIP() << ns.reason();
    ASSERT_TRUE(ns.veth("cap0", "peer0"));
  }
  void TearDown() override {
    for (auto *h : g_eth_cap_handles)
      if (h) dc_eth_cap_delete(h);
  }
  sim::Board board;
  sim::NetNs ns;
};

// The default receive path (no ring asked for), with the buffer forced at
// creation and with a larger one set afterwards.
TEST_P(CapStall, AStallOfASecondAtFourHundredFramesASecondLosesNothing) {
  dc_eth_cap_init_param p{};
  strncpy(p.eth_name, "cap", sizeof p.eth_name - 1);
  dc_eth_cap_handle *h = nullptr;
  ASSERT_EQ(dc_eth_cap_init_ext(&p, 0, &h), 0u);
  if (GetParam() != 0) {
    ASSERT_EQ(dc_eth_cap_set_recvbuflen(h, GetParam()), 0u);
  }
  Stall st;
  dc_eth_cap_recv_func f{1, stalls_first, reinterpret_cast<uintptr_t>(&st)};
  ASSERT_EQ(dc_eth_cap_reg_recvfunc(h, &f), 0u);
  Peer peer("peer0");
  ASSERT_TRUE(peer.send(frame(300)));
  // The stall must have begun before the burst, otherwise some of the frames would be handled at
  // once and not have to wait in the buffer.
  ASSERT_TRUE(wait_for([&] { return st.calls == 1; }));
  // 400 frames, one every 2.5 ms, while the first call is held.
  constexpr int kFrames = 400;
  // Each send is timed from a fixed schedule, not from the end of the previous one, so delays do
  // not add up: 400 steps of 2.5 ms keep the burst at about a second.
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; i++) {
    ASSERT_TRUE(peer.send(frame(300, static_cast<u8>(i))));
    next += std::chrono::microseconds(2500);
    std::this_thread::sleep_until(next);
  }
  st.release = true;
  // The 400 frames of the burst and the one that started the stall make 401; a single lost frame
  // leaves the count short and the wait runs out.
  EXPECT_TRUE(wait_for([&] { return st.calls == kFrames + 1; })) << st.calls << " of " << kFrames + 1;
  EXPECT_EQ(stat(h).rxpkt, static_cast<u32>(kFrames + 1));
}

// 0x400000 is larger than the 0x300000 a handle starts with, as the status output shows.
INSTANTIATE_TEST_SUITE_P(Buffer, CapStall, ::testing::Values(0u, 0x400000u),
                         [](const ::testing::TestParamInfo<u32> &i) { return i.param ? "Set" : "Forced"; });

// A registration from another thread waits for the frame being dispatched,
// not for every frame queued behind it.
struct Backlog {
  // Needed by the receive function to ask how many callers wait for this handle's lock, so it must
  // be set before the function is registered.
  dc_eth_cap_handle *h = nullptr;
  std::atomic<int> calls{0};
  std::atomic<bool> registered{false};
  std::atomic<bool> gave_up{false};
};
u32 waits_for_registration(dc_eth_cap_pkt *, dc_eth_cap_init_param *, uintptr_t param) {
  auto *b = reinterpret_cast<Backlog *>(param);
  // The first frame is held until the registration waits for the lock; the
  // later ones until it is done. Bounded: a registration held behind the
  // whole backlog never comes.
  bool first = b->calls++ == 0;
  // Gives up after 2000 steps of a millisecond. gave_up is shared, so the remaining frames then
  // return at once and the failure costs this wait once, not twenty times.
  for (int i = 0; i < 2000 && !b->gave_up; i++) {
    if (first ? bsp::cap::waiting_callers(b->h) > 0 : b->registered.load()) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  b->gave_up = true;
  return 0;
}
u32 does_nothing(dc_eth_cap_pkt *, dc_eth_cap_init_param *, uintptr_t) { return 0; }

TEST_P(CapNs, RegistrationWaitsForOneFrameNotTheBacklog) {
  dc_eth_cap_handle *h = open("cap", 0, 0);
  ASSERT_NE(h, nullptr);
  Backlog b;
  b.h = h;
  dc_eth_cap_recv_func f{1, waits_for_registration, reinterpret_cast<uintptr_t>(&b)};
  ASSERT_EQ(dc_eth_cap_reg_recvfunc(h, &f), 0u);
  Peer peer("peer0");
  constexpr int kFrames = 20;
  // All 20 frames are sent before the registration is attempted; the function holds the first one,
  // so the others pile up behind it.
  for (int i = 0; i < kFrames; i++) ASSERT_TRUE(peer.send(frame(100, static_cast<u8>(i))));
  ASSERT_TRUE(wait_for([&] { return b.calls >= 1; }));
  dc_eth_cap_recv_func g{2, does_nothing, 0};
  ASSERT_EQ(dc_eth_cap_reg_recvfunc(h, &g), 0u);
  // Read before registered is set, since setting it lets the held frames go and the count climb.
  int calls_at_return = b.calls;
  b.registered = true;
  EXPECT_FALSE(b.gave_up.load()) << "the registration waited for the backlog";
  // One call is the frame in progress. A second may have started between the registration giving
  // up the lock and this count being read, so 2 is still correct.
  EXPECT_LE(calls_at_return, 2) << "the registration waited for more than the frame in progress";
  // The rest of the backlog must still be delivered: the registration may interrupt it but not
  // drop frames from it.
  EXPECT_TRUE(wait_for([&] { return b.calls == kFrames; }));
  EXPECT_EQ(dc_eth_cap_unreg_recvfunc(h, &g), 0u);
}

// The names Ring and Copy become the end of each test's name, so a failure or a skip tells which
// receive path was in use.
INSTANTIATE_TEST_SUITE_P(Receive, CapNs, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Ring" : "Copy"; });

}  // namespace
