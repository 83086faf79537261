/* Ethernet interface control: address, netmask, MTU, MAC address, up/down
 * and promiscuous flags, multicast membership, link state, duplex and speed,
 * the MAC driver's flow table and port commands, the driver's statistics and
 * loopback self-test, and the kernel's per-interface counters.
 *
 * Every function takes an interface name prefix and an interface number and
 * works on the interface "%s%u" (prefix, number); the number
 * DC_ETH_NO_NUMBER names the interface by the prefix alone. Interface names
 * have at most 15 characters. All functions return 0 on success. */
#ifndef BSP_ETH_H
#define BSP_ETH_H

#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

/* Interface number that stands for "no number": the prefix is the name. */
#define DC_ETH_NO_NUMBER 0xFFFFFFFFu
/* Interface numbers 0..DC_ETH_FLAG_LOCKS-1 can have their flags changed. */
#define DC_ETH_FLAG_LOCKS 8u
/* Share id of the cross-process lock of the flag changes. */
#define DC_ETH_FLAG_SEM_ID 0x1F00001u

/* Codes (module 0x01F). */
#define DC_ETH_ERR_PARAM 0x1F00001u       /* invalid argument */
#define DC_ETH_ERR_NOT_FOUND 0x1F00004u   /* interface not in "/proc/net/dev" */
#define DC_ETH_ERR_OPEN 0x1F00007u        /* "/proc/net/dev" cannot be opened */
#define DC_ETH_ERR_NO_FLAGLOCK 0x1F0000Au /* number above 7, or its lock cannot be made */
#define DC_ETH_ERR_SEM_DOWN 0x1F00029u    /* taking the flag lock failed */
#define DC_ETH_ERR_SOCKET 0x1F0003Cu      /* socket creation failed */
#define DC_ETH_ERR_GETFLAGS 0x1F0003Du    /* reading the flags failed */
#define DC_ETH_ERR_SETFLAGS 0x1F0003Eu    /* writing the flags failed */
#define DC_ETH_ERR_IOCTL 0x1F00043u       /* a request failed */
#define DC_ETH_ERR_ADDR_TEXT 0x1F00044u   /* address text not valid */
#define DC_ETH_ERR_SET_ADDR 0x1F00045u    /* setting the address (or numeric netmask) failed */
#define DC_ETH_ERR_GET_ADDR 0x1F00046u    /* reading the address failed */
#define DC_ETH_ERR_SET_MASK 0x1F00047u    /* setting the netmask from text, or the MAC, failed */
#define DC_ETH_ERR_GET_MASK 0x1F00048u    /* reading the netmask or the MAC failed */
#define DC_ETH_ERR_GET_PROMISC 0x1F0004Bu /* reading the promiscuous flag failed */
#define DC_ETH_ERR_SET_MTU 0x1F0004Du     /* setting the MTU failed */
#define DC_ETH_ERR_GET_MTU 0x1F0004Eu     /* reading the MTU failed */
#define DC_ETH_ERR_MULTICAST 0x1F0004Fu   /* adding the multicast membership failed */

/* Requests of the MAC driver. */
#define DC_ETH_SIOC_MAC_CMD 0x89F9u /* driver-private 9: record whose first u32 is the command */
#define DC_ETH_SIOC_LINKUP 0x89FAu  /* driver-private 10: link state */

/* Commands of DC_ETH_SIOC_MAC_CMD. */
#define DC_ETH_MAC_SET_DUPLEX_SPEED 0u /* {u32 0, u32 duplex, u32 speed} */
#define DC_ETH_MAC_GET_DUPLEX_SPEED 1u /* the same record, filled */
#define DC_ETH_MAC_CLR_STATS 2u        /* {u32 2} */
#define DC_ETH_MAC_FLWTBL_COUNT 5u     /* {u32 5, u32 count} */
#define DC_ETH_MAC_SET_FLWTBL 6u       /* {u32 6, u32 index, 40 entry bytes} */
#define DC_ETH_MAC_GET_FLWTBL 7u       /* the same record, filled */
#define DC_ETH_MAC_REINIT_PORT 9u      /* {u32 9} */

/* Bytes of a flow-table entry carried by the request; the caller's entry
 * must be at least DC_ETH_FLWTBL_MIN_LEN bytes long. */
#define DC_ETH_FLWTBL_ENTRY_BYTES 40u
#define DC_ETH_FLWTBL_MIN_LEN 88u

/* Counters of dc_eth_get_stats. */
#define DC_ETH_STATS_COUNT 43u

/* Mode bits an enabled autonegotiation advertises (10, 100 and 1000 full
 * duplex and autonegotiation). */
#define DC_ETH_AUTONEG_ADVERTISE 0x6Au

/* The kernel's counters of one interface from "/proc/net/dev". */
typedef struct dc_eth_statistics {
  u64 rx_packets;
  u64 tx_packets;
  u64 rx_bytes;
  u64 tx_bytes;
  u32 rx_errors;
  u32 tx_errors;
  u32 rx_dropped;
  u32 tx_dropped;
  u32 rx_multicast;
  u32 rx_compressed;
  u32 tx_compressed; /* only with the 16-column format, else 0 */
  u32 collisions;
  u32 reserved0[3];
  u32 rx_frame_errors;
  u32 rx_fifo_errors;
  u32 reserved1[2];
  u32 tx_carrier_errors;
  u32 tx_fifo_errors;
  u32 reserved2[3];
} dc_eth_statistics;

BSP_STATIC_ASSERT(sizeof(dc_eth_statistics) == 112, dc_eth_statistics_size);
BSP_STATIC_ASSERT(offsetof(dc_eth_statistics, rx_errors) == 32, dc_eth_statistics_rx_errors);
BSP_STATIC_ASSERT(offsetof(dc_eth_statistics, collisions) == 60, dc_eth_statistics_collisions);
BSP_STATIC_ASSERT(offsetof(dc_eth_statistics, rx_frame_errors) == 76, dc_eth_statistics_rx_frame);
BSP_STATIC_ASSERT(offsetof(dc_eth_statistics, tx_carrier_errors) == 92, dc_eth_statistics_tx_carrier);
BSP_STATIC_ASSERT(offsetof(dc_eth_statistics, tx_fifo_errors) == 96, dc_eth_statistics_tx_fifo);

/* Issues one interface request on a throw-away IPv4 datagram socket. */
BSP_API u32 dc_eth_ioctl(u32 cmd, void *req);

/* IPv4 address and netmask; numeric values are in host byte order. */
BSP_API u32 dc_eth_set_ip_bystring(const char *name, u32 no, const char *ip);
BSP_API u32 dc_eth_set_ip(const char *name, u32 no, u32 ip);
BSP_API u32 dc_eth_get_ip(const char *name, u32 no, u32 *ip);
BSP_API u32 dc_eth_set_subnetmask_bystring(const char *name, u32 no, const char *mask);
BSP_API u32 dc_eth_set_subnetmask(const char *name, u32 no, u32 mask);
BSP_API u32 dc_eth_get_subnetmask(const char *name, u32 no, u32 *mask);

/* MTU (0 is refused). */
BSP_API u32 dc_eth_set_mtu(const char *name, u32 no, u32 mtu);
BSP_API u32 dc_eth_get_mtu(const char *name, u32 no, u32 *mtu);

/* MAC address. */
BSP_API u32 dc_eth_set_mac(const char *name, u32 no, const u8 mac[6]);
BSP_API u32 dc_eth_get_mac(const char *name, u32 no, u8 mac[6]);
/* Adds mac to the interface's multicast list; the membership lasts until
 * the interface goes away. */
BSP_API u32 dc_eth_set_mc_mac(const char *name, u32 no, const u8 mac[6]);

/* Up/down: status 0 is up, 1 is down. */
BSP_API u32 dc_eth_set_updown_status(const char *name, u32 no, u32 status);
BSP_API u32 dc_eth_get_updown_status(const char *name, u32 no, u32 *status);

/* Promiscuous flag: enable 1 sets it, 0 clears it. */
BSP_API u32 dc_eth_set_promisc_mode_v2(const char *name, u32 no, u32 enable);
BSP_API u32 dc_eth_set_promisc_mode(const char *name, u32 no, u32 enable);
BSP_API u32 dc_eth_get_promisc_mode(const char *name, u32 no, u32 *enable);

/* Duplex and speed through the MAC driver. */
BSP_API u32 dc_eth_set_duplex_speed(const char *name, u32 no, u32 duplex, u32 speed);
BSP_API u32 dc_eth_get_duplex_speed(const char *name, u32 no, u32 *duplex, u32 *speed);

/* Link state: the driver answers in the request record itself, or (_v2)
 * through the record's data pointer. */
BSP_API u32 dc_eth_get_linkup(const char *name, u32 no, u32 *up);
BSP_API u32 dc_eth_get_linkup_v2(const char *name, u32 no, u32 *up);

/* MAC driver commands: clear its counters, re-initialise the port.
 * reserved is not sent to the driver; callers pass 0. */
BSP_API u32 dc_eth_clr_stats(const char *name, u32 no);
BSP_API u32 dc_eth_reinit_port(const char *name, u32 no, u32 reserved);
BSP_API u32 nb_eth_reinit_port(const char *name, u32 port);

/* The MAC driver's flow table. entry_len is the size of the caller's entry
 * (at least DC_ETH_FLWTBL_MIN_LEN); DC_ETH_FLWTBL_ENTRY_BYTES of it travel. */
BSP_API u32 dc_eth_get_res_flwtbl_count(const char *name, u32 no, u32 *count);
BSP_API u32 dc_eth_set_flwtbl(const char *name, u32 no, u32 index, const void *entry, u32 entry_len);
BSP_API u32 dc_eth_get_flwtbl(const char *name, u32 no, u32 index, void *entry, u32 entry_len);

/* Negotiation settings of the PHY at address phy_id (ethtool). */
BSP_API u32 dc_eth_get_autoneg(const char *name, u32 no, u32 phy_id, u32 *duplex, u32 *speed, u32 *enable);
BSP_API u32 dc_eth_set_autoneg(const char *name, u32 no, u32 phy_id, u32 duplex, u32 speed, u32 enable);

/* The driver's statistics (ethtool): count must be at least
 * DC_ETH_STATS_COUNT; a NULL stats returns DC_ETH_STATS_COUNT. */
BSP_API u32 dc_eth_get_stats(const char *name, u32 no, u64 *stats, u32 count);
/* The driver's self-test (ethtool); result is its first result word. */
BSP_API u32 dc_eth_loopback_test(const char *name, u32 no, u64 *result);

/* The interface's counters from "/proc/net/dev". */
BSP_API u32 dc_eth_get_statistics(const char *name, u32 no, dc_eth_statistics *stats);

BSP_EXTERN_C_END

#endif
