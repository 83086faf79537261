// The kernel's per-interface counters from "/proc/net/dev".
//
// The file has two header lines and one line per interface:
//   "  eth0: rxbytes rxpackets errs drop fifo frame compressed multicast
//           txbytes txpackets errs drop fifo colls carrier compressed"
// Kernels whose second header line names "compressed" give 16 columns,
// older ones 15 (no transmit compressed). Every column is read as a 64-bit
// number (the kernel's counters are 64-bit); the record's 32-bit fields keep
// the low 32 bits. The interface is found by its whole name, so eth1 never
// matches the line of eth10.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>

#include "bsp/eth.h"
#include "bsp/log.h"
#include "net/eth/eth_internal.h"
#include "port/port.h"

namespace bsp::eth {
namespace {

constexpr const char *kProcNetDev = "/proc/net/dev";
constexpr size_t kLineMax = 511;         // lines are read in 512-byte pieces
constexpr size_t kFileMax = 4u << 20;    // never read more than this

// Reads the whole file through the port. Returns false when it cannot be
// opened (errno set).
bool read_all(const char *path, std::string *out) {
  port::Fd fd(port::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return false;
  char buf[4096];
  for (;;) {
    ssize_t n = port::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() >= kFileMax) break;
  }
  return true;
}

// Splits the next line (without its line end) off text; lines longer than
// kLineMax come in pieces, as fgets with a 512-byte buffer gives them.
bool next_line(std::string_view *text, std::string_view *line) {
  if (text->empty()) return false;
  size_t end = text->find('\n');
  size_t take = end == std::string_view::npos ? text->size() : end;
  if (take > kLineMax) {
    *line = text->substr(0, kLineMax);
    text->remove_prefix(kLineMax);
    return true;
  }
  *line = text->substr(0, take);
  text->remove_prefix(end == std::string_view::npos ? take : take + 1);
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Parses up to want unsigned 64-bit numbers; returns how many were read.
int parse_columns(std::string_view s, u64 *cols, int want) {
  std::string tmp(s);  // NUL-terminated for strtoull
  const char *p = tmp.c_str();
  int got = 0;
  while (got < want) {
    while (*p == ' ' || *p == '\t') p++;
    if (*p < '0' || *p > '9') break;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(p, &end, 10);
    if (errno == ERANGE || end == p) break;
    cols[got++] = v;
    p = end;
  }
  return got;
}

void fill(const u64 *c, bool with_tx_compressed, dc_eth_statistics *st) {
  memset(st, 0, sizeof *st);
  auto lo = [](u64 v) { return static_cast<u32>(v); };
  st->rx_bytes = c[0];
  st->rx_packets = c[1];
  st->rx_errors = lo(c[2]);
  st->rx_dropped = lo(c[3]);
  st->rx_fifo_errors = lo(c[4]);
  st->rx_frame_errors = lo(c[5]);
  st->rx_compressed = lo(c[6]);
  st->rx_multicast = lo(c[7]);
  st->tx_bytes = c[8];
  st->tx_packets = c[9];
  st->tx_errors = lo(c[10]);
  st->tx_dropped = lo(c[11]);
  st->tx_fifo_errors = lo(c[12]);
  st->collisions = lo(c[13]);
  st->tx_carrier_errors = lo(c[14]);
  st->tx_compressed = with_tx_compressed ? lo(c[15]) : 0;
}

}  // namespace
}  // namespace bsp::eth

using namespace bsp::eth;

extern "C" BSP_API u32 dc_eth_get_statistics(const char *name, u32 no, dc_eth_statistics *stats) {
  if (name == nullptr || stats == nullptr) {
    dc_log_msg(kLogFail, "param is null pointer!\r\n");
    return DC_ETH_ERR_PARAM;
  }
  char ifname[IFNAMSIZ];
  if (!make_ifname(name, no, ifname)) return DC_ETH_ERR_PARAM;
  std::string file;
  if (!read_all(kProcNetDev, &file)) {
    dc_log_msg(kLogFail, "fopen /proc/net/dev error(%d)\n", errno);
    return DC_ETH_ERR_OPEN;
  }
  std::string_view text(file), line, header2;
  if (!next_line(&text, &line) || !next_line(&text, &header2)) {
    printf("[dc_eth_get_statistics] fgets err\n");
    return DC_ETH_ERR_NOT_FOUND;
  }
  const bool sixteen = header2.find("compressed") != std::string_view::npos;
  const int want = sixteen ? 16 : 15;
  while (next_line(&text, &line)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon > 32) continue;
    if (trim(line.substr(0, colon)) != std::string_view(ifname)) continue;
    u64 cols[16] = {};
    int got = parse_columns(line.substr(colon + 1), cols, want);
    if (got != want) {
      dc_log_msg(kLogFail, "sscanf_s error(%d)\n", got + 1);
      dc_log_msg(kLogFail, "sscanf_s error\n");
      continue;
    }
    fill(cols, sixteen, stats);
    return 0;
  }
  return DC_ETH_ERR_NOT_FOUND;
}
