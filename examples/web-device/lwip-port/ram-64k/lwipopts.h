/* lwIP's options for the web device in 64 KiB of RAM (-DWEB_DEVICE_RAM_KIB=64): the default build's
 * (../lwipopts.h), with smaller memory and TCP buffers and fewer, smaller connections of the HTTP
 * server. docs/web-device.md says what each costs in speed. */
#ifndef WEB_DEVICE_RAM_64K_LWIPOPTS_H
#define WEB_DEVICE_RAM_64K_LWIPOPTS_H

#include "../lwipopts.h"

/* TCP: the IPv4 default segment, which every peer takes; one pool pbuf then holds a whole
 * received segment with its headers in 592 bytes instead of 1,516. Two segments in flight each
 * way. */
#undef TCP_MSS
#define TCP_MSS 536
#undef TCP_WND
#define TCP_WND (2 * TCP_MSS)
#undef TCP_SND_BUF
#define TCP_SND_BUF (2 * TCP_MSS)

/* Memory: the heap holds the headers the server copies and TCP's segment headers; the pool one
 * pbuf per received frame; the segment and reference pools what every connection may have queued
 * (TCP_SND_QUEUELEN, 8, each). */
#undef MEM_SIZE
#define MEM_SIZE (6 * 1024)
#undef PBUF_POOL_SIZE
#define PBUF_POOL_SIZE 8
#undef MEMP_NUM_PBUF
#define MEMP_NUM_PBUF 16
#undef MEMP_NUM_TCP_SEG
#define MEMP_NUM_TCP_SEG 16

/* The HTTP server: 6 connections at once (a browser's), 4 more waiting for one, and 2 pcbs for
 * connections being closed. A request target of up to 1,024 bytes and a head of up to 2,048 (a
 * browser's is under 1 KiB), 64 bytes of POST body (the /led route's limit). */
#undef TARNVIK_HTTP_CONNECTIONS
#define TARNVIK_HTTP_CONNECTIONS 6
#define TARNVIK_HTTP_WAITING 4
#define TARNVIK_HTTP_TARGET_MAX 1024
#define TARNVIK_HTTP_HEAD_MAX 2048
#define TARNVIK_HTTP_BODY_MAX 64
#undef MEMP_NUM_TCP_PCB
#define MEMP_NUM_TCP_PCB (TARNVIK_HTTP_CONNECTIONS + TARNVIK_HTTP_WAITING + 2)

#endif
