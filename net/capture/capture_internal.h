// Internal pieces of the packet capture service: the receive task bodies,
// the dispatch of one frame and the frame dump (not exported).
#pragma once

#include "bsp/eth_cap.h"

namespace bsp::cap {

void recv_task(u64 handle);      // plain receive
void recv_task_aux(u64 handle);  // with auxiliary data (VLAN restore)
// Calls the registrations in order; returns 0 or DC_ETH_CAP_STOP.
u32 dispatch(dc_eth_cap_handle *h, dc_eth_cap_pkt *pkt);
// The same with semid already held by the caller.
u32 dispatch_locked(dc_eth_cap_handle *h, dc_eth_cap_pkt *pkt);
// Whether new handles receive through a memory-mapped ring or by copying
// each frame into recv_buf (the default, and the path where the kernel
// gives no ring). The ring's blocks are closed by time, so during a stall
// it holds fewer frames the slower they come; it is off unless a test asks.
void set_ring_enabled(bool on);
// Calls from other threads than the receive task that wait for or hold the
// handle's semaphore right now. For tests.
u32 waiting_callers(dc_eth_cap_handle *h);
// "%02X " per byte, a line end after every sixteenth and at the end.
void dump_bytes(const u8 *bytes, u32 count);
// Restores a VLAN tag that the kernel took off a received frame, from the
// control data of the receive; the frame grows by 4 bytes into the head
// room in front of *data. Returns true when a tag was restored.
bool restore_vlan(const u8 *control, size_t control_len, u8 **data, u32 *len);
// The size class counter of a frame of len bytes (received or sent).
u32 *size_bucket(dc_eth_cap_stat_info *st, bool tx, u32 len);

}  // namespace bsp::cap
