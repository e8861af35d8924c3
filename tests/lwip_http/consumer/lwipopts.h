/* A firmware's lwIP: no operating system, IPv4 and TCP; the server's limits left at their
 * defaults. */
#ifndef CONSUMER_LWIPOPTS_H
#define CONSUMER_LWIPOPTS_H

#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_SOCKET 0
#define LWIP_NETCONN 0
#define LWIP_IPV4 1
#define LWIP_TCP 1
#define LWIP_NOASSERT 1
#define LWIP_HTTPD_CUSTOM_FILES 1
#define LWIP_HTTPD_DYNAMIC_HEADERS 1
#define HTTPD_FSDATA_FILE "tarnvik_httpd_fsdata.h"

#endif
