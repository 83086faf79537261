// The patrol record of the Ethernet counters: for each port in a mask, the
// packet counters of its interface ("QxFE<n>", or "eth<n>" where the board
// names it so).
#include <string.h>

#include "bsp/eth.h"
#include "bsp/patrol.h"
#include "log/patrol_internal.h"

namespace bsp::patrol {

u32 record_eth_statistics(u8 ports) {
  constexpr size_t kEntry = 12;
  u8 data[8 * kEntry];
  size_t n = 0;
  u32 port = 0;
  for (u32 bit = 0; bit < 8; bit++) {
    if ((ports & (1u << bit)) == 0) continue;
    dc_eth_statistics st;
    if (dc_eth_get_statistics("QxFE", port, &st) == 0 || dc_eth_get_statistics("eth", port, &st) == 0) {
      u32 words[3] = {port, static_cast<u32>(st.tx_packets), static_cast<u32>(st.rx_packets)};
      memcpy(data + n, words, sizeof words);
      n += kEntry;
    }
    port++;
  }
  if (n == 0) return 0;
  dc_patrol_rec rec{};
  memcpy(rec.name, "ETH_STAT", sizeof "ETH_STAT");
  rec.len = static_cast<u16>(n);
  rec.data = data;
  return record(&rec);
}

}  // namespace bsp::patrol

extern "C" BSP_API u32 dc_patrol_record_eth_statistics(u8 ports) { return bsp::patrol::record_eth_statistics(ports); }
