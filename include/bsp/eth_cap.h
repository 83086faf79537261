/* Packet capture service: raw access to up to eight Ethernet interfaces.
 *
 * dc_eth_cap_init_ext opens a link-layer packet socket bound to the
 * interface (every protocol) and starts its receive task ("BspCap" +
 * interface name + number), which hands every received frame to the
 * registered receive functions in priority order. Frames are sent raw on the
 * same socket. The service counts frames by direction and size, times the
 * receive functions, and prints frame dumps and its state through the
 * operator shell's print channel (dc_mml_scmd_printf).
 *
 * Receive functions must not register, unregister or delete on their own
 * handle (the registration lock is held while they run); such calls are
 * refused. The show functions may be called from a receive function.
 *
 * Frames that arrive while a receive function runs wait in the socket's
 * receive buffer (DC_ETH_CAP_SOCK_BUF bytes, or what
 * dc_eth_cap_set_recvbuflen set); only a full buffer drops frames. */
#ifndef BSP_ETH_CAP_H
#define BSP_ETH_CAP_H

#include <bsp/types.h>

BSP_EXTERN_C_BEGIN

#define DC_ETH_CAP_MAX_HANDLES 8u
#define DC_ETH_CAP_HEADROOM 20u      /* bytes before the frame in recv_buf */
#define DC_ETH_CAP_MAX_FRAME 10240u  /* longest frame received */
#define DC_ETH_CAP_RECV_BUF_LEN (DC_ETH_CAP_HEADROOM + DC_ETH_CAP_MAX_FRAME)
#define DC_ETH_CAP_TS_NUM 20000u     /* entries of the elapsed-time ring */
#define DC_ETH_CAP_PRIORITY_MAX 15u
#define DC_ETH_CAP_TASK_PRIORITY 30u
#define DC_ETH_CAP_TASK_STACK 32768u
#define DC_ETH_CAP_SOCK_BUF 0x300000u /* socket buffers forced at creation */
#define DC_ETH_CAP_PRINT_LEN 64u      /* bytes dumped of a frame by default */

/* A receive function returning this ends the frame's dispatch and the
 * receive task. */
#define DC_ETH_CAP_STOP 0x4E434F4Eu

/* Bits of the debug flags. */
#define DC_ETH_CAP_DEBUG_RX 0x1u   /* dump received frames */
#define DC_ETH_CAP_DEBUG_TX 0x2u   /* dump sent frames */
#define DC_ETH_CAP_DEBUG_TIME 0x4u /* time the receive functions */

/* Selectors of dc_eth_cap_clr_stat. */
#define DC_ETH_CAP_CLR_RX 0u
#define DC_ETH_CAP_CLR_TX 1u
#define DC_ETH_CAP_CLR_ALL 2u

/* Codes (module 0x01C). */
#define DC_ETH_CAP_ERR_PARAM 0x1C00001u
#define DC_ETH_CAP_ERR_EXISTS 0x1C00002u    /* already a handle, or a name could not be formatted */
#define DC_ETH_CAP_ERR_HANDLE 0x1C00003u    /* not in g_eth_cap_handles, or not registered */
#define DC_ETH_CAP_ERR_NOMEM 0x1C00005u
#define DC_ETH_CAP_ERR_FULL 0x1C00010u      /* all eight slots in use */
#define DC_ETH_CAP_ERR_SEM_CREATE 0x1C00028u
#define DC_ETH_CAP_ERR_SEM_DOWN 0x1C00029u
#define DC_ETH_CAP_ERR_SEM_UP 0x1C0002Au
#define DC_ETH_CAP_ERR_SOCKET 0x1C0003Cu
#define DC_ETH_CAP_ERR_IFINDEX 0x1C0003Fu
#define DC_ETH_CAP_ERR_BIND 0x1C00040u
#define DC_ETH_CAP_ERR_SEND 0x41u           /* the bare value */
#define DC_ETH_CAP_ERR_SOCKBUF 0x1C00042u
#define DC_ETH_CAP_ERR_AUXDATA 0x1C00043u
#define DC_ETH_CAP_ERR_SET_MTU 0x1C0004Du
#define DC_ETH_CAP_ERR_GET_MTU 0x1C0004Eu
#define DC_ETH_CAP_ERR_TIMEOUT 0x1C0004Fu
#define DC_ETH_CAP_ERR_TASK 0x1C0005Au
#define DC_ETH_CAP_ERR_SET_PRIO 0x1C0005Bu
#define DC_ETH_CAP_ERR_GET_PRIO 0x1C0005Cu
#define DC_ETH_CAP_ERR_DELETE_NAME 0x1C0006Au

/* The caller's description of the interface. */
typedef struct dc_eth_cap_init_param {
  u32 eth_no;       /* appended to eth_name; 0xFFFFFFFF: eth_name is the whole name */
  char eth_name[16];
} dc_eth_cap_init_param;

/* One frame, counted from the destination MAC address. */
typedef struct dc_eth_cap_pkt {
  u32 len;
  u8 *data;
} dc_eth_cap_pkt;

typedef u32 (*dc_eth_cap_recvfunc_t)(dc_eth_cap_pkt *pkt, dc_eth_cap_init_param *init_param, uintptr_t param);

/* A receive-function registration. */
typedef struct dc_eth_cap_recv_func {
  u32 priority; /* 0..15; lower values run first */
  dc_eth_cap_recvfunc_t recvfunc;
  uintptr_t param; /* passed back unchanged */
} dc_eth_cap_recv_func;

/* Counters (wrap at 2^32). */
typedef struct dc_eth_cap_stat_info {
  u32 rxpkt;
  u32 txpkt;
  u32 rcverr;
  u32 pkttype_err;
  u32 snderr;
  u32 rxpkt_64;
  u32 rxpkt_65_127;
  u32 rxpkt_128_255;
  u32 rxpkt_256_511;
  u32 rxpkt_512_1024;
  u32 rxpkt_1025_1518;
  u32 rxpkt_1519_max;
  u32 txpkt_64;
  u32 txpkt_65_127;
  u32 txpkt_128_255;
  u32 txpkt_256_511;
  u32 txpkt_512_1024;
  u32 txpkt_1025_1518;
  u32 txpkt_1519_max;
  u32 longest_time; /* largest elapsed time of a receive function, microseconds */
} dc_eth_cap_stat_info;

BSP_STATIC_ASSERT(sizeof(dc_eth_cap_stat_info) == 80, dc_eth_cap_stat_info_size);

/* Links of the circular registration list. */
typedef struct dc_eth_cap_list {
  struct dc_eth_cap_list *next;
  struct dc_eth_cap_list *prev;
} dc_eth_cap_list;

/* The link-layer socket address (the kernel's packet address, 20 bytes). */
typedef struct dc_eth_cap_ll_addr {
  u16 family;   /* AF_PACKET */
  u16 protocol; /* network byte order */
  i32 ifindex;
  u16 hatype;
  u8 pkttype;
  u8 halen;
  u8 addr[8];
} dc_eth_cap_ll_addr;

BSP_STATIC_ASSERT(sizeof(dc_eth_cap_ll_addr) == 20, dc_eth_cap_ll_addr_size);

typedef struct dc_eth_cap_ts {
  u64 start;  /* clock value just before the current receive function */
  u32 num;    /* next entry of elapsed_us */
  u32 us_mod; /* clock ticks per microsecond, 0 until computed */
  u32 elapsed_us[DC_ETH_CAP_TS_NUM];
} dc_eth_cap_ts;

typedef struct dc_eth_cap_handle {
  i32 cap_sockfd;
  u8 *recv_buf; /* DC_ETH_CAP_HEADROOM bytes of head room, then the frame */
  u32 sock_recvbuflen;
  u32 sock_sendbuflen;
  void *taskid;
  void *semid;
  dc_eth_cap_list *recv_list; /* head of the registrations, sorted by priority */
  dc_eth_cap_stat_info stat_info;
  dc_eth_cap_init_param init_param;
  dc_eth_cap_ll_addr ll_addr;
  void *trace; /* the receive function running now, or NULL */
  u32 debug;
  u32 rx_print_len;
  u32 tx_print_len;
  dc_eth_cap_ts ts;
} dc_eth_cap_handle;

/* The handles in use; a handle is valid when it is one of these. */
BSP_API extern dc_eth_cap_handle *g_eth_cap_handles[8];

BSP_API u32 dc_eth_cap_init_ext(dc_eth_cap_init_param *init_param, u32 auxdata, dc_eth_cap_handle **handle);
/* Stops the receive task and waits until the receive function in progress
 * (if any) has returned, then releases the handle. Deleting while holding a
 * lock that a receive function of the handle needs therefore deadlocks;
 * deleting from a receive function of the handle itself is refused. */
BSP_API u32 dc_eth_cap_delete(dc_eth_cap_handle *handle);
BSP_API u32 dc_eth_cap_reg_recvfunc(dc_eth_cap_handle *handle, dc_eth_cap_recv_func *recv_func);
BSP_API u32 dc_eth_cap_unreg_recvfunc(dc_eth_cap_handle *handle, dc_eth_cap_recv_func *recv_func);
BSP_API u32 dc_eth_cap_set_thread_priority(dc_eth_cap_handle *handle, u32 priority);
BSP_API u32 dc_eth_cap_get_thread_priority(dc_eth_cap_handle *handle, u32 *priority);
BSP_API u32 dc_eth_cap_set_recvbuflen(dc_eth_cap_handle *handle, u32 size);
BSP_API u32 dc_eth_cap_set_sendbuflen(dc_eth_cap_handle *handle, u32 size);
BSP_API dc_eth_cap_handle *dc_eth_cap_get_handle(const char *name, u32 no);
BSP_API u32 dc_eth_cap_get_stat(dc_eth_cap_handle *handle, dc_eth_cap_stat_info *stat);
BSP_API u32 dc_eth_cap_clr_stat(dc_eth_cap_handle *handle, u32 selector);
BSP_API u32 dc_eth_cap_send(dc_eth_cap_handle *handle, dc_eth_cap_pkt *pkt);
BSP_API u32 dc_eth_cap_set_mtu(dc_eth_cap_handle *handle, u32 mtu);
BSP_API u32 dc_eth_cap_get_mtu(dc_eth_cap_handle *handle, u32 *mtu);
BSP_API u32 dc_eth_cap_set_debug(dc_eth_cap_handle *handle, u32 flags);
BSP_API u32 dc_eth_cap_show_recvfunc(dc_eth_cap_handle *handle);
BSP_API u32 dc_eth_cap_show_status(dc_eth_cap_handle *handle);
BSP_API u32 dc_eth_cap_show_ts(dc_eth_cap_handle *handle);
BSP_API u32 dc_eth_cap_set_send_timeout(dc_eth_cap_handle *handle, i32 sec, i32 usec);
BSP_API u32 dc_eth_cap_set_receive_timeout(dc_eth_cap_handle *handle, i32 sec, i32 usec);
BSP_API u32 dc_eth_cap_get_sockfd(dc_eth_cap_handle *handle, i32 *sockfd);

BSP_EXTERN_C_END

#endif
