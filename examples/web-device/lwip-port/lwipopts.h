/* lwIP's options for the web device: IPv4 and TCP only, without an operating system (NO_SYS), with
 * room for every connection slot of the HTTP server at once. */
#ifndef WEB_DEVICE_LWIPOPTS_H
#define WEB_DEVICE_LWIPOPTS_H

/* The main loop calls lwIP and the driver; no interrupt handler touches either, so no locking. */
#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0

/* What the device speaks: Ethernet with ARP, IPv4 with ICMP, TCP. Its address is static. */
#define LWIP_IPV4 1
#define LWIP_IPV6 0
#define LWIP_ARP 1
#define LWIP_ETHERNET 1
#define LWIP_ICMP 1
#define LWIP_TCP 1
#define LWIP_UDP 0
#define LWIP_RAW 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define IP_REASSEMBLY 0
#define IP_FRAG 0
#define LWIP_SINGLE_NETIF 1
/* The tests' build (WEB_DEVICE_LWIP_STATS, from the CMake option) counts lwIP's pools, for the
 * route that reports them; the device itself keeps no statistics. */
#if defined(WEB_DEVICE_LWIP_STATS) && WEB_DEVICE_LWIP_STATS
#define LWIP_STATS 1
#define MEMP_STATS 1
#define LINK_STATS 0
#define ETHARP_STATS 0
#define IP_STATS 0
#define ICMP_STATS 0
#define TCP_STATS 0
#define MEM_STATS 0
#define SYS_STATS 0
#else
#define LWIP_STATS 0
#endif
#define ETH_PAD_SIZE 0
#define ARP_TABLE_SIZE 4

/* Memory: lwIP's own heap (headers the server copies, TCP segment headers) and pools; nothing
 * else allocates. */
#define MEM_ALIGNMENT 4
#define MEM_SIZE (32 * 1024)
#define MEMP_NUM_PBUF 128
#define MEMP_NUM_TCP_SEG 128
/* Every received frame takes one pool pbuf, however few bytes it carries. A connection of the HTTP
 * server that cannot take more input pins two chains at most (one it holds, one lwIP keeps
 * refused, dropping the data of later segments), and one waiting for a slot pins one: 10 slots
 * and 10 waiting pin 30 at worst, which leaves 10 for ARP, new connections and the connections
 * that do take their input. */
#define PBUF_POOL_SIZE 40

/* TCP: the HTTP server's 10 connection slots, the 10 connections it lets wait for a slot, and 20
 * for connections being closed, whose clients may keep their side open until the close's deadline
 * (5 s) aborts them: a burst of closes must not leave new connections without a pcb. (pcbs in
 * TIME_WAIT are taken back by lwIP when it needs one.) */
#define MEMP_NUM_TCP_PCB 40
#define MEMP_NUM_TCP_PCB_LISTEN 1
#define TCP_MSS 1460
#define TCP_WND (4 * TCP_MSS)
#define TCP_SND_BUF (4 * TCP_MSS)
#define TCP_SND_QUEUELEN (4 * TCP_SND_BUF / TCP_MSS)

/* The HTTP server (tarnvik_http.h): 10 connections at once, since a browser alone opens six, and
 * 10 that may wait for a slot, sized against PBUF_POOL_SIZE above; its other limits are the
 * library's own. */
#define TARNVIK_HTTP_CONNECTIONS 10
#define TARNVIK_HTTP_WAITING 10

#endif
