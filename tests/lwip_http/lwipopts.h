/* lwIP for the host tests of the HTTP server: no operating system, TCP over the loopback netif,
 * and pools large enough that a test runs out only where it means to. */
#ifndef TARNVIK_TEST_LWIPOPTS_H
#define TARNVIK_TEST_LWIPOPTS_H

#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_SOCKET 0
#define LWIP_NETCONN 0
#define LWIP_IPV4 1
#define LWIP_IPV6 0
#define LWIP_TCP 1
#define LWIP_UDP 1
#define LWIP_ICMP 1
#define LWIP_DHCP 0
#define LWIP_ARP 0
#define LWIP_HAVE_LOOPIF 1
#define LWIP_NETIF_LOOPBACK 1
#define LWIP_LOOPBACK_MAX_PBUFS 0

#define MEM_ALIGNMENT 8
#define MEM_SIZE (512 * 1024)
#define MEMP_NUM_TCP_PCB 64
#define MEMP_NUM_TCP_PCB_LISTEN 4
#define PBUF_POOL_SIZE 128
#define TCP_LISTEN_BACKLOG 0

#ifndef TARNVIK_TEST_TIGHT_POOLS
#define MEMP_NUM_PBUF 512
#define MEMP_NUM_TCP_SEG 256
#define TCP_MSS 1460
#define TCP_WND (4 * TCP_MSS)
#define TCP_SND_BUF (4 * TCP_MSS)
#define TCP_SND_QUEUELEN (4 * TCP_SND_BUF / TCP_MSS)
#else
/* A device's small send queue: tcp_write runs out of queue and segments long before the send
 * buffer is full, so that every answer is queued in many tries. */
#define MEMP_NUM_PBUF 24
#define MEMP_NUM_TCP_SEG 12
#define TCP_MSS 536
#define TCP_WND (2 * TCP_MSS)
#define TCP_SND_BUF (4 * TCP_MSS)
#define TCP_SND_QUEUELEN 3
#define LWIP_DISABLE_TCP_SANITY_CHECKS 1
#endif

#define LWIP_STATS 0
#define LWIP_NETIF_API 0

/* The server's limits, small enough that the tests reach each of them; the bridge to the shared
 * table of cases keeps the defaults. (The engine's own limits are compile definitions of the
 * tests, in tests.cmake: the engine's source does not see this file.) */
#ifndef TARNVIK_TEST_DEFAULT_LIMITS
#define TARNVIK_HTTP_CONNECTIONS 4
#define TARNVIK_HTTP_WAITING 2
#endif

/* lwIP's httpd for the file hook's test, on a port of its own. */
#define LWIP_HTTPD_CUSTOM_FILES 1
#define LWIP_HTTPD_DYNAMIC_HEADERS 1
#define HTTPD_SERVER_PORT 8080
#define HTTPD_USE_CUSTOM_FSDATA 0

#endif
