/* lwIP's options for the web device in 64 KiB of RAM (-DWEB_DEVICE_RAM_KIB=64): the default build's
 * (../lwipopts.h), with smaller memory and TCP buffers and fewer, smaller connections of the HTTP
 * server. docs/web-device.md says what each costs in speed. */
#ifndef WEB_DEVICE_RAM_64K_LWIPOPTS_H
#define WEB_DEVICE_RAM_64K_LWIPOPTS_H

#include "../lwipopts.h"

/* The HTTP server: 6 connections at once (a browser opens six) and 6 more waiting for a slot. A
 * request target of up to 1,024 bytes and a head of up to 2,048 (a browser's is under 1 KiB), 64
 * bytes of POST body (the /led route's limit). */
#undef TARNVIK_HTTP_CONNECTIONS
#define TARNVIK_HTTP_CONNECTIONS 6
#undef TARNVIK_HTTP_WAITING
#define TARNVIK_HTTP_WAITING 6
#define TARNVIK_HTTP_TARGET_MAX 1024
#define TARNVIK_HTTP_HEAD_MAX 2048
#define TARNVIK_HTTP_BODY_MAX 64

/* TCP: the IPv4 default segment, which every peer takes, so that a pool pbuf holds a whole
 * received segment with its headers in 592 bytes instead of 1,516; two segments in flight each
 * way. A pcb for each slot and each waiting connection, and 2 for connections being closed. */
#undef TCP_MSS
#define TCP_MSS 536
#undef TCP_WND
#define TCP_WND (2 * TCP_MSS)
#undef TCP_SND_BUF
#define TCP_SND_BUF (2 * TCP_MSS)
#undef MEMP_NUM_TCP_PCB
#define MEMP_NUM_TCP_PCB (TARNVIK_HTTP_CONNECTIONS + TARNVIK_HTTP_WAITING + 2)

/* Memory. The pool: every received frame takes a pbuf; a slot that cannot take more input pins
 * two chains at most and a waiting connection one, so 6 slots and 6 waiting pin 18, which leaves
 * 4 for ARP, new connections and the connections that do take their input. The heap holds the
 * headers the server copies and TCP's segment headers. The segment and reference pools hold all
 * that every slot may have queued (TCP_SND_QUEUELEN, 8, each), at 16 bytes an element. */
#undef PBUF_POOL_SIZE
#define PBUF_POOL_SIZE (2 * TARNVIK_HTTP_CONNECTIONS + TARNVIK_HTTP_WAITING + 4)
#undef MEM_SIZE
#define MEM_SIZE (6 * 1024)
#undef MEMP_NUM_PBUF
#define MEMP_NUM_PBUF (TARNVIK_HTTP_CONNECTIONS * TCP_SND_QUEUELEN)
#undef MEMP_NUM_TCP_SEG
#define MEMP_NUM_TCP_SEG (TARNVIK_HTTP_CONNECTIONS * TCP_SND_QUEUELEN)

#endif
