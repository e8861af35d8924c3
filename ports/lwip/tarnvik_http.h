/* SPDX-License-Identifier: MIT */
/*
 * tarnvik_http: a static-file HTTP/1.1 server on lwIP's raw TCP API that serves an opened image.
 * Every HTTP rule is the engine's (<tarnvik/http_engine.h>, the same engine as the preview's); this
 * is its lwIP glue: connection slots, lwIP's callbacks, back-pressure, timeouts and closing.
 * C99, no heap: every byte of state lies in the tarnvik_http_server the caller provides (and in
 * lwIP's own pcbs and pbufs). File bodies go to tcp_write straight from the image, never copied,
 * so the image must stay readable, unchanged, for as long as the server runs.
 *
 *     static tarnvik_http_server server;
 *     tarnvik_http_config config;
 *     tarnvik_http_config_init(&config, &image);
 *     config.routes = routes;            (optional: handlers that answer before the image)
 *     config.route_count = 2;
 *     if (tarnvik_http_start(&server, &config) != ERR_OK) { ... }
 *
 * Every call, and every handler, runs in lwIP's core context: with NO_SYS=1 from the main loop
 * that polls the netif and calls sys_check_timeouts(); under an RTOS with the core lock held
 * (LOCK_TCPIP_CORE()/UNLOCK_TCPIP_CORE()) or from tcpip_callback().
 *
 * The limits below may be set in lwipopts.h or on the compiler's command line. The engine's own
 * (TARNVIK_HTTP_TARGET_MAX, _HEAD_MAX, _BODY_MAX, _REPLY_MAX, _QUERY_MAX, _ROUTES_MAX) are set on
 * the command line only, for every file of the firmware alike, since the engine's source does not
 * see lwipopts.h: this header includes the engine's before lwIP's options, so that one of them in
 * lwipopts.h is a macro redefinition the compiler reports.
 */
#ifndef TARNVIK_HTTP_H
#define TARNVIK_HTTP_H

#include <tarnvik/http_engine.h>

#include "lwip/err.h"
#include "lwip/opt.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Connections served at once. When all are taken, a new one waits for a slot, and takes at once
 * the slot of the connection that has made no progress longest, if one is idle, has a head
 * unfinished after TARNVIK_HTTP_SLOW_HEAD_MS (or has sent nothing that long after it was
 * accepted), or an answer stalled for TARNVIK_HTTP_STALLED_ANSWER_MS. While a connection cannot
 * take more input it pins up to two received pbuf chains (one held, one that lwIP keeps refused),
 * and one that waits pins one: give lwIP a PBUF_POOL_SIZE above 2 * TARNVIK_HTTP_CONNECTIONS +
 * TARNVIK_HTTP_WAITING. */
#ifndef TARNVIK_HTTP_CONNECTIONS
#define TARNVIK_HTTP_CONNECTIONS 4
#endif
/* Connections accepted while every slot is busy, waiting for one; past them a new one is reset. */
#ifndef TARNVIK_HTTP_WAITING
#define TARNVIK_HTTP_WAITING 8
#endif
/* A kept-alive connection with nothing to do for this long is closed; one whose client takes
 * nothing of its answer for this long is aborted. */
#ifndef TARNVIK_HTTP_IDLE_TIMEOUT_MS
#define TARNVIK_HTTP_IDLE_TIMEOUT_MS 30000u
#endif
/* A request's head (and body) must arrive whole within this long of its first byte: 408. */
#ifndef TARNVIK_HTTP_HEAD_TIMEOUT_MS
#define TARNVIK_HTTP_HEAD_TIMEOUT_MS 10000u
#endif
/* While a connection waits for a slot, one whose head is unfinished this long after its first
 * byte is closed for it (408), and so is a request unfinished this long while another session
 * waits for the engine's one buffer (which a POST body that stopped half-way holds)... */
#ifndef TARNVIK_HTTP_SLOW_HEAD_MS
#define TARNVIK_HTTP_SLOW_HEAD_MS 1000u
#endif
/* ...and so is one whose client has taken nothing of its answer for this long (aborted). */
#ifndef TARNVIK_HTTP_STALLED_ANSWER_MS
#define TARNVIK_HTTP_STALLED_ANSWER_MS 2000u
#endif
/* A closing connection whose close is not over this long after its FIN was queued (the peer holds
 * its window shut, or keeps its own side open) is aborted. */
#ifndef TARNVIK_HTTP_CLOSE_TIMEOUT_MS
#define TARNVIK_HTTP_CLOSE_TIMEOUT_MS 5000u
#endif
/* Bytes of an answer's head written at a time, then copied into lwIP's send buffer. */
#ifndef TARNVIK_HTTP_SCRATCH_SIZE
#define TARNVIK_HTTP_SCRATCH_SIZE 128u
#endif

typedef struct tarnvik_http_config {
    const tarnvik_image* image; /* opened; must stay readable while the server runs */
    uint16_t port;              /* 80 unless set */
    int image_crc32_given;      /* 1: image_crc32 holds the image's CRC-32; 0: computed at start */
    uint32_t image_crc32;
    const tarnvik_http_route* routes; /* must outlive the server; at most TARNVIK_HTTP_ROUTES_MAX */
    size_t route_count;
#if TARNVIK_HTTP_FILE_TAGS
    /* A table of file_tag_capacity entries (4 bytes a file), filled at start with the files'
     * CRC-32s for the per-file entity tags; NULL: the image-wide tags. Must outlive the server. */
    uint32_t* file_tags;
    size_t file_tag_capacity;
    /* Cache-Control rules (NAME_cache_rules of tarnvik_add_image's CACHE); must outlive it. */
    const tarnvik_cache_rule* cache_rules;
    size_t cache_rule_count;
#endif
} tarnvik_http_config;

/* ---- the server's state: provided by the caller, never touched by it ---------------------------
 */
typedef struct tarnvik_http_connection {
    struct tcp_pcb* pcb;
    struct tarnvik_http_server* server;
    struct pbuf* pending;  /* received, not yet taken by the session (nor acknowledged) */
    uint32_t progress;     /* the session's progress count when it last moved... */
    uint32_t progress_at;  /* ...and when that was */
    uint32_t head_started; /* the first byte of the request being read, or the accept */
    unsigned char peer_closed;
    unsigned char ended;        /* the peer's end was told to the session */
    unsigned char wants_buffer; /* its session waits for the engine's one buffer */
    tarnvik_http_session session;
} tarnvik_http_connection;

typedef struct tarnvik_http_waiting {
    struct tcp_pcb* pcb;
    struct tarnvik_http_server* server;
    uint32_t since;
    uint32_t ticket; /* the order of arrival */
} tarnvik_http_waiting;

typedef struct tarnvik_http_server {
    struct tcp_pcb* listener;
    uint32_t tickets;
    unsigned char turning;    /* every session is being given a turn... */
    unsigned char turn_again; /* ...and one more round was asked for meanwhile */
    unsigned char scratch[TARNVIK_HTTP_SCRATCH_SIZE];
    tarnvik_http_engine engine;
    tarnvik_http_connection connections[TARNVIK_HTTP_CONNECTIONS];
    tarnvik_http_waiting waiting[TARNVIK_HTTP_WAITING];
} tarnvik_http_server;

/* ---- the interface -----------------------------------------------------------------------------
 */

/* Fills `config` with the image, port 80, the CRC to be computed, and no routes. */
void tarnvik_http_config_init(tarnvik_http_config* config, const tarnvik_image* image);

/* Listens on config->port of every address. ERR_OK; ERR_ARG when the routes are more than
 * TARNVIK_HTTP_ROUTES_MAX or one's body_max is over TARNVIK_HTTP_BODY_MAX (or, with
 * TARNVIK_HTTP_FILE_TAGS, when the table of tags holds fewer entries than the image has files or
 * a Cache-Control rule cannot be sent); or lwIP's error (ERR_MEM, ERR_USE, ...). */
err_t tarnvik_http_start(tarnvik_http_server* server, const tarnvik_http_config* config);

/* Stops listening and aborts every connection. */
void tarnvik_http_stop(tarnvik_http_server* server);

#ifdef __cplusplus
}
#endif

#endif
