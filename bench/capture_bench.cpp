// Packet capture against libpcap on a veth pair in a private network
// namespace: receive rate with one registered receive function (and the
// socket's drop count) for 64, 512 and 1518-byte frames, against
// pcap_dispatch on the same interface with the same traffic; send rate of
// raw frames against pcap_inject. Needs the privilege to make a network
// namespace (root); without it every benchmark reports an error.
#include <linux/if_packet.h>
#include <net/if.h>
#include <pcap/pcap.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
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
constexpr int kBurst = 30000;          // frames per iteration (a multiple of the senders)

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

// Sends count frames of len bytes from the peer as fast as the kernel takes
// them, from kSenders threads, so that the receiver is the slower side.
constexpr int kSenders = 3;
void blast_one(size_t len, int count) {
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

void blast(size_t len, int count) {
  std::vector<std::thread> ts;
  for (int i = 0; i < kSenders; i++) ts.emplace_back(blast_one, len, count / kSenders);
  for (auto &t : ts) t.join();
}

// Counts the frames of one burst and the drops of the receiving socket.
struct Counter {
  std::atomic<long> frames{0};
};

u32 count_frame(dc_eth_cap_pkt *pkt, dc_eth_cap_init_param *, uintptr_t param) {
  benchmark::DoNotOptimize(pkt->data[pkt->len - 1]);
  reinterpret_cast<Counter *>(param)->frames.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

u32 socket_drops(int fd) {
  struct tpacket_stats st = {};
  socklen_t l = sizeof st;
  if (getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &l) != 0) return 0;
  return st.tp_drops;  // reading resets the kernel's counts
}

// Waits until every frame of the burst is seen or counted as dropped.
template <class F>
void drain(long want, F seen_plus_dropped) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (seen_plus_dropped() < want && std::chrono::steady_clock::now() < end) std::this_thread::yield();
}

void BM_CaptureReceive(benchmark::State &state) {
  if (!netns()->ok()) return state.SkipWithError(netns()->reason().c_str());
  g_ulCbbLogLevel = 0;
  dc_eth_cap_init_param p{};
  strncpy(p.eth_name, kRx, sizeof p.eth_name - 1);
  p.eth_no = 0xFFFFFFFFu;
  dc_eth_cap_handle *h = nullptr;
  if (dc_eth_cap_init_ext(&p, 0, &h) != 0) return state.SkipWithError("dc_eth_cap_init_ext failed");
  Counter c;
  dc_eth_cap_recv_func f{0, count_frame, reinterpret_cast<uintptr_t>(&c)};
  dc_eth_cap_reg_recvfunc(h, &f);
  i32 fd = -1;
  dc_eth_cap_get_sockfd(h, &fd);
  socket_drops(fd);
  const size_t len = static_cast<size_t>(state.range(0));
  long frames = 0, drops = 0;
  for (auto _ : state) {
    c.frames = 0;
    auto t0 = std::chrono::steady_clock::now();
    blast(len, kBurst);
    long dropped = 0;
    drain(kBurst, [&] {
      dropped += socket_drops(fd);
      return c.frames.load() + dropped;
    });
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    frames += c.frames.load();
    drops += dropped;
  }
  state.SetItemsProcessed(frames);
  state.counters["drops"] = static_cast<double>(drops);
  dc_eth_cap_delete(h);
}

struct PcapCount {
  long frames = 0;
};

void pcap_count(u_char *user, const struct pcap_pkthdr *hdr, const u_char *bytes) {
  benchmark::DoNotOptimize(bytes[hdr->caplen - 1]);
  reinterpret_cast<PcapCount *>(user)->frames++;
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
  PcapCount c;
  std::atomic<long> seen{0};
  std::atomic<bool> stop{false};
  std::thread rx([&] {
    while (!stop) {
      pcap_dispatch(p, -1, pcap_count, reinterpret_cast<u_char *>(&c));
      seen.store(c.frames, std::memory_order_relaxed);
    }
  });
  struct pcap_stat st0 = {};
  pcap_stats(p, &st0);
  const size_t len = static_cast<size_t>(state.range(0));
  long frames = 0;
  for (auto _ : state) {
    long base = seen.load();
    struct pcap_stat s0 = {};
    pcap_stats(p, &s0);
    auto t0 = std::chrono::steady_clock::now();
    blast(len, kBurst);
    drain(kBurst, [&] {
      struct pcap_stat s = {};
      pcap_stats(p, &s);
      return seen.load() - base + static_cast<long>(s.ps_drop - s0.ps_drop);
    });
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    frames += seen.load() - base;
  }
  struct pcap_stat st1 = {};
  pcap_stats(p, &st1);
  stop = true;
  pcap_breakloop(p);
  rx.join();
  state.SetItemsProcessed(frames);
  state.counters["drops"] = static_cast<double>(st1.ps_drop - st0.ps_drop);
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
  PcapCount c;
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

BENCHMARK(BM_CaptureReceive)->Arg(64)->Arg(512)->Arg(1518)->UseManualTime()->Iterations(20);
BENCHMARK(BM_PcapReceive)->Arg(64)->Arg(512)->Arg(1518)->UseManualTime()->Iterations(20);
BENCHMARK(BM_CaptureSend)->Arg(64)->Arg(512)->Arg(1518);
BENCHMARK(BM_PcapInject)->Arg(64)->Arg(512)->Arg(1518);
BENCHMARK(BM_PcapInjectWhileDispatching)->Arg(64)->Arg(512)->Arg(1518);

}  // namespace

BENCHMARK_MAIN();
