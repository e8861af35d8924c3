/* A firmware's lwIP under an RTOS: the tcpip thread with the core lock; the server's limits left
 * at their defaults. */
#ifndef CONSUMER_RTOS_LWIPOPTS_H
#define CONSUMER_RTOS_LWIPOPTS_H

#define NO_SYS 0
#define LWIP_TCPIP_CORE_LOCKING 1
#define LWIP_SOCKET 0
#define LWIP_NETCONN 0
#define LWIP_IPV4 1
#define LWIP_TCP 1
#define LWIP_NOASSERT 1

#endif
