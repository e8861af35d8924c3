/* lwIP's options for the web device in 32 KiB of RAM (-DWEB_DEVICE_RAM_KIB=32): the 64 KiB build's
 * (../ram-64k/lwipopts.h), whose pools are counted from the server's slots, with fewer slots and
 * a smaller heap. docs/web-device.md says what it costs. */
#ifndef WEB_DEVICE_RAM_32K_LWIPOPTS_H
#define WEB_DEVICE_RAM_32K_LWIPOPTS_H

#include "../ram-64k/lwipopts.h"

/* The HTTP server: 6 connections at once (a browser opens six) and 6 more waiting for a slot,
 * which the pool (22 pbufs), the segment and reference pools (48 each) follow. A pcb for each, and
 * one for each slot's connection being closed, whose client may keep its side open until the
 * close's deadline (5 s) aborts it. */
#undef TARNVIK_HTTP_CONNECTIONS
#define TARNVIK_HTTP_CONNECTIONS 6
#undef TARNVIK_HTTP_WAITING
#define TARNVIK_HTTP_WAITING 6
#undef MEMP_NUM_TCP_PCB
#define MEMP_NUM_TCP_PCB (2 * TARNVIK_HTTP_CONNECTIONS + TARNVIK_HTTP_WAITING)

/* The heap: about 800 bytes for each slot sending at once; past it a slot's answer waits for room,
 * until another answer ends or at worst until lwIP's next poll of the slot, a second later. */
#undef MEM_SIZE
#define MEM_SIZE (4 * 1024)

#endif
