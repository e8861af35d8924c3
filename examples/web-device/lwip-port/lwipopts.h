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
#define LWIP_STATS 0
#define ETH_PAD_SIZE 0
#define ARP_TABLE_SIZE 4

/* Memory: lwIP's own heap (headers the server copies, TCP segment headers) and pools; nothing
 * else allocates. */
#define MEM_ALIGNMENT 4
#define MEM_SIZE (32 * 1024)
#define MEMP_NUM_PBUF 128
#define MEMP_NUM_TCP_SEG 128
#define PBUF_POOL_SIZE 32

/* TCP: the HTTP server's 24 connection slots, the 8 connections it lets wait for a slot
 * (TARNVIK_HTTP_WAITING), and a few for connections being closed. */
#define MEMP_NUM_TCP_PCB 36
#define MEMP_NUM_TCP_PCB_LISTEN 1
#define TCP_MSS 1460
#define TCP_WND (4 * TCP_MSS)
#define TCP_SND_BUF (4 * TCP_MSS)
#define TCP_SND_QUEUELEN (4 * TCP_SND_BUF / TCP_MSS)

/* The HTTP server (tarnvik_http.h): 24 connections at once, since a browser alone opens six; its
 * other limits are the library's own (a 4,096-byte target, a 6,144-byte head, 256 bytes of POST
 * body, 30 s idle). */
#define TARNVIK_HTTP_CONNECTIONS 24

#endif
