/* lwIP's options for the web device in 64 KiB of RAM (-DWEB_DEVICE_RAM_KIB=64): the default build's
 * (../lwipopts.h), with the same HTTP server (10 slots, 10 connections waiting for one) over
 * smaller TCP segments, buffers and pools. docs/web-device.md says what each costs in speed. */
#ifndef WEB_DEVICE_RAM_64K_LWIPOPTS_H
#define WEB_DEVICE_RAM_64K_LWIPOPTS_H

#include "../lwipopts.h"

/* TCP: the IPv4 default segment, which every peer takes, so that a pool pbuf holds a whole
 * received segment with its headers in 608 bytes instead of 1,532; two segments in flight each
 * way. */
#undef TCP_MSS
#define TCP_MSS 536
#undef TCP_WND
#define TCP_WND (2 * TCP_MSS)
#undef TCP_SND_BUF
#define TCP_SND_BUF (2 * TCP_MSS)

/* The pool, as the default build counts it: every received frame takes a pbuf; a slot that cannot
 * take more input pins two chains at most, and a connection waiting for a slot one, which leaves
 * 4 for ARP, new connections and the connections that do take their input. */
#undef PBUF_POOL_SIZE
#define PBUF_POOL_SIZE (2 * TARNVIK_HTTP_CONNECTIONS + TARNVIK_HTTP_WAITING + 4)
/* The heap holds the headers the server copies (each in a segment of its own) and TCP's segment
 * headers: about 800 bytes for each slot sending at once. */
#undef MEM_SIZE
#define MEM_SIZE (8 * 1024)
/* The segment and reference pools hold all that every slot may have queued (TCP_SND_QUEUELEN, 8,
 * each), at 16 bytes an element. */
#undef MEMP_NUM_PBUF
#define MEMP_NUM_PBUF (TARNVIK_HTTP_CONNECTIONS * TCP_SND_QUEUELEN)
#undef MEMP_NUM_TCP_SEG
#define MEMP_NUM_TCP_SEG (TARNVIK_HTTP_CONNECTIONS * TCP_SND_QUEUELEN)

#endif
