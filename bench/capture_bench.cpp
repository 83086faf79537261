// Packet capture against libpcap on a veth pair in a private network
// namespace: receive capacity with one registered receive function (and the
// socket's drop count) for 64, 512 and 1518-byte frames, against
// pcap_dispatch on the same interface with the same traffic, both receive
// threads under the same scheduling; send rate of raw frames against
// pcap_inject. Needs the privilege to make a network
// namespace (root); without it every benchmark reports an error.
#include <linux/if_packet.h>
#include <net/if.h>
#include <pcap/pcap.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bsp/eth_cap.h"
#include "bsp/log.h"
#include "sim/netns.h"

namespace {

constexpr const char *kRx = "bcap0";   // the capturing end
constexpr const char *kTx = "bpeer0";  // the traffic's source

// The namespace and the pair, made once for the whole run.
sim::NetNs *netns() {
  static sim::NetNs ns;
  static bool made = [] {
    if (!ns.ok()) return false;
    return ns.veth(kRx, kTx) && ns.ip(std::string("link set ") + kRx + " mtu 9000") &&
           ns.ip(std::string("link set ") + kTx + " mtu 9000");
  }();
  (void)made;
  return &ns;
}

std::vector<u8> frame(size_t len) {
  std::vector<u8> f(len, 0x5A);
  memset(f.data(), 0xFF, 6);
  const u8 src[6] = {0x02, 0, 0, 0, 0, 0x42};
  memcpy(f.data() + 6, src, 6);
  f[12] = 0x88;
  f[13] = 0xB5;
  return f;
}

// The receive capacity of each side, measured the same way for both: the
// receiver holds the first frame of a burst in its receive function while
// the burst is sent and queued in the socket's ring (so the senders' speed
// does not enter the figure), then it is released and the time from its
// release to the last frame of the burst is the time to receive the rest.
// The burst is a fraction of the ring that both sides give the socket
// (DC_ETH_CAP_SOCK_BUF), so nothing is dropped; drops are counted anyway.
// Both receive threads run under the same scheduling: the capture task's
// own (FIFO at DC_ETH_CAP_TASK_PRIORITY), given to libpcap's thread too.

// Frames per burst: about 1 MiB of ring space (a frame takes its length and
// about 80 bytes of ring header), and no more than can be sent in a few
// milliseconds: both rings hand a block over after 1 ms however full it is,
// so a slow burst would use up the blocks half empty.
int burst_for(size_t len) { return std::min(3000, static_cast<int>((1u << 20) / (len + 80))); }

void send_frames(size_t len, int count) {
  int fd = socket(AF_PACKET, SOCK_RAW, 0);
  struct sockaddr_ll ll = {};
  ll.sll_family = AF_PACKET;
  ll.sll_ifindex = static_cast<int>(if_nametoindex(kTx));
  ll.sll_halen = 6;
  int big = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  auto f = frame(len);
  for (int i = 0; i < count;) {
    if (sendto(fd, f.data(), f.size(), 0, reinterpret_cast<sockaddr *>(&ll), sizeof ll) ==
        static_cast<ssize_t>(len))
      i++;
  }
  close(fd);
}

// One burst as seen by a receive function: the first frame waits at the
// gate, the last one stops the clock.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool done = false;
  std::atomic<long> want{0};  // set before a burst is sent, cleared by its last frame
  long frames = 0;
  std::chrono::steady_clock::time_point released, finished;
  int policy = -1, priority = -1;  // the receiving thread's scheduling

  void arm(long n) {
    std::lock_guard<std::mutex> l(mu);
    open = done = false;
    frames = 0;
    want.store(n, std::memory_order_release);
  }
  // In the receiving thread, once per frame.
  void frame() {
    const long n = want.load(std::memory_order_acquire);
    if (n == 0) return;  // between bursts
    if (++frames == 1) {
      struct sched_param sp = {};
      int pol = 0;
      pthread_getschedparam(pthread_self(), &pol, &sp);
      policy = pol;
      priority = sp.sched_priority;
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return open; });
      released = std::chrono::steady_clock::now();
    }
    if (frames == n) {
      finished = std::chrono::steady_clock::now();
      std::lock_guard<std::mutex> l(mu);
      done = true;
      want = 0;
      cv.notify_all();
    }
  }
  // In the benchmark thread: waits for the held frame, lets the ring's
  // blocks be handed over, releases the receiver and waits for the last
  // frame. False when a frame went missing.
  bool run(const std::function<long()> &dropped) {
    const long want_n = want.load();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::unique_lock<std::mutex> l(mu);
    open = true;
    cv.notify_all();
    while (!done) {
      if (cv.wait_until(l, give_up) == std::cv_status::timeout) break;
    }
    if (!done) {
      want = 0;
      if (getenv("CAPTURE_BENCH_DEBUG")) fprintf(stderr, "burst lost: %ld frames of %ld\n", frames, want_n);
    }
    l.unlock();
    return done && dropped() == 0;
  }
  double seconds() const { return std::chrono::duration<double>(finished - released).count(); }
};

const char *policy_name(int p) {
  return p == SCHED_FIFO ? "fifo" : p == SCHED_RR ? "rr" : p == SCHED_OTHER ? "other" : "?";
}

u32 count_frame(dc_eth_cap_pkt *pkt, dc_eth_cap_init_param *, uintptr_t param) {
  benchmark::DoNotOptimize(pkt->data[pkt->len - 1]);
  reinterpret_cast<Gate *>(param)->frame();
  return 0;
}

u32 socket_drops(int fd) {
  struct tpacket_stats st = {};
  socklen_t l = sizeof st;
  if (getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &l) != 0) return 0;
  return st.tp_drops;  // reading resets the kernel's counts
}

void report(benchmark::State &state, const Gate &g, long frames, long drops, long lost) {
  state.SetItemsProcessed(frames);
  state.counters["drops"] = static_cast<double>(drops);
  state.counters["lost_bursts"] = static_cast<double>(lost);
  state.counters["rx_prio"] = g.priority;
  state.SetLabel(policy_name(g.policy));
}

void BM_CaptureReceive(benchmark::State &state) {
  if (!netns()->ok()) return state.SkipWithError(netns()->reason().c_str());
  g_ulCbbLogLevel = 0;
  dc_eth_cap_init_param p{};
  strncpy(p.eth_name, kRx, sizeof p.eth_name - 1);
  p.eth_no = 0xFFFFFFFFu;
  dc_eth_cap_handle *h = nullptr;
  if (dc_eth_cap_init_ext(&p, 0, &h) != 0) return state.SkipWithError("dc_eth_cap_init_ext failed");
  Gate g;
  dc_eth_cap_recv_func f{0, count_frame, reinterpret_cast<uintptr_t>(&g)};
  dc_eth_cap_reg_recvfunc(h, &f);
  i32 fd = -1;
  dc_eth_cap_get_sockfd(h, &fd);
  const size_t len = static_cast<size_t>(state.range(0));
  const int burst = burst_for(len);
  long frames = 0, drops = 0, lost = 0;
  for (auto _ : state) {
    socket_drops(fd);
    g.arm(burst);
    send_frames(len, burst);
    long dropped = 0;
    const bool ok = g.run([&] { return dropped = socket_drops(fd); });
    drops += dropped;
    if (!ok) {
      lost++;
      state.SetIterationTime(1.0);
      continue;
    }
    state.SetIterationTime(g.seconds());
    frames += burst - 1;
  }
  report(state, g, frames, drops, lost);
  dc_eth_cap_delete(h);
}

void pcap_count(u_char *user, const struct pcap_pkthdr *hdr, const u_char *bytes) {
  benchmark::DoNotOptimize(bytes[hdr->caplen - 1]);
  reinterpret_cast<Gate *>(user)->frame();
}

pcap_t *open_pcap(const char *dev, char *err) {
  pcap_t *p = pcap_create(dev, err);
  if (p == nullptr) return nullptr;
  pcap_set_snaplen(p, 65535);
  pcap_set_buffer_size(p, static_cast<int>(DC_ETH_CAP_SOCK_BUF));
  pcap_set_timeout(p, 1);
  if (pcap_activate(p) < 0) {
    snprintf(err, PCAP_ERRBUF_SIZE, "%s", pcap_geterr(p));
    pcap_close(p);
    return nullptr;
  }
  return p;
}

void BM_PcapReceive(benchmark::State &state) {
  if (!netns()->ok()) return state.SkipWithError(netns()->reason().c_str());
  char err[PCAP_ERRBUF_SIZE] = "";
  pcap_t *p = open_pcap(kRx, err);
  if (p == nullptr) return state.SkipWithError(err);
  Gate g;
  std::atomic<bool> stop{false};
  std::thread rx([&] {
    // The capture task's scheduling (where the process may set it).
    struct sched_param sp = {};
    sp.sched_priority = static_cast<int>(DC_ETH_CAP_TASK_PRIORITY);
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
    while (!stop) pcap_dispatch(p, -1, pcap_count, reinterpret_cast<u_char *>(&g));
  });
  const size_t len = static_cast<size_t>(state.range(0));
  const int burst = burst_for(len);
  long frames = 0, drops = 0, lost = 0;
  for (auto _ : state) {
    struct pcap_stat s0 = {};
    pcap_stats(p, &s0);
    g.arm(burst);
    send_frames(len, burst);
    long dropped = 0;
    const bool ok = g.run([&] {
      struct pcap_stat s = {};
      pcap_stats(p, &s);
      return dropped = static_cast<long>(s.ps_drop - s0.ps_drop);
    });
    drops += dropped;
    if (!ok) {
      lost++;
      state.SetIterationTime(1.0);
      continue;
    }
    state.SetIterationTime(g.seconds());
    frames += burst - 1;
  }
  stop = true;
  pcap_breakloop(p);
  rx.join();
  report(state, g, frames, drops, lost);
  pcap_close(p);
}

void BM_CaptureSend(benchmark::State &state) {
  if (!netns()->ok()) return state.SkipWithError(netns()->reason().c_str());
  g_ulCbbLogLevel = 0;
  dc_eth_cap_init_param p{};
  strncpy(p.eth_name, kRx, sizeof p.eth_name - 1);
  p.eth_no = 0xFFFFFFFFu;
  dc_eth_cap_handle *h = nullptr;
  if (dc_eth_cap_init_ext(&p, 0, &h) != 0) return state.SkipWithError("dc_eth_cap_init_ext failed");
  auto f = frame(static_cast<size_t>(state.range(0)));
  dc_eth_cap_pkt pkt{static_cast<u32>(f.size()), f.data()};
  long failed = 0;
  for (auto _ : state)
    if (dc_eth_cap_send(h, &pkt) != 0) failed++;
  state.SetItemsProcessed(state.iterations());
  state.counters["failed"] = static_cast<double>(failed);
  dc_eth_cap_delete(h);
}

void BM_PcapInject(benchmark::State &state) {
  if (!netns()->ok()) return state.SkipWithError(netns()->reason().c_str());
  char err[PCAP_ERRBUF_SIZE] = "";
  pcap_t *p = open_pcap(kRx, err);
  if (p == nullptr) return state.SkipWithError(err);
  auto f = frame(static_cast<size_t>(state.range(0)));
  long failed = 0;
  for (auto _ : state)
    if (pcap_inject(p, f.data(), f.size()) != static_cast<int>(f.size())) failed++;
  state.SetItemsProcessed(state.iterations());
  state.counters["failed"] = static_cast<double>(failed);
  pcap_close(p);
}

// The same with a thread in pcap_dispatch on the handle, as a capture
// handle always has its receive task waiting on its socket (every sent frame
// then also passes the socket's wait queue).
void BM_PcapInjectWhileDispatching(benchmark::State &state) {
  if (!netns()->ok()) return state.SkipWithError(netns()->reason().c_str());
  char err[PCAP_ERRBUF_SIZE] = "";
  pcap_t *p = open_pcap(kRx, err);
  if (p == nullptr) return state.SkipWithError(err);
  Gate c;  // never armed: counts nothing
  std::atomic<bool> stop{false};
  std::thread rx([&] {
    while (!stop) pcap_dispatch(p, -1, pcap_count, reinterpret_cast<u_char *>(&c));
  });
  auto f = frame(static_cast<size_t>(state.range(0)));
  long failed = 0;
  for (auto _ : state)
    if (pcap_inject(p, f.data(), f.size()) != static_cast<int>(f.size())) failed++;
  stop = true;
  pcap_breakloop(p);
  rx.join();
  state.SetItemsProcessed(state.iterations());
  state.counters["failed"] = static_cast<double>(failed);
  pcap_close(p);
}

BENCHMARK(BM_CaptureReceive)->Arg(64)->Arg(512)->Arg(1518)->UseManualTime()->Iterations(50);
BENCHMARK(BM_PcapReceive)->Arg(64)->Arg(512)->Arg(1518)->UseManualTime()->Iterations(50);
BENCHMARK(BM_CaptureSend)->Arg(64)->Arg(512)->Arg(1518);
BENCHMARK(BM_PcapInject)->Arg(64)->Arg(512)->Arg(1518);
BENCHMARK(BM_PcapInjectWhileDispatching)->Arg(64)->Arg(512)->Arg(1518);

}  // namespace

BENCHMARK_MAIN();
