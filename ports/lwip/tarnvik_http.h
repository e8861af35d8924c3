/* SPDX-License-Identifier: MIT */
/*
 * tarnvik_http: a static-file HTTP/1.1 server on lwIP's raw TCP API that serves an opened image.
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
 * The limits below may be set in lwipopts.h or on the compiler's command line.
 */
#ifndef TARNVIK_HTTP_H
#define TARNVIK_HTTP_H

#include "lwip/err.h"
#include "lwip/opt.h"

#include <stddef.h>
#include <stdint.h>

#include <tarnvik/url_lookup.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Connections served at once; when all are taken, a new one waits for a slot, and takes at once
 * the slot of the connection that has made no progress longest, if one is idle, has a head
 * unfinished after TARNVIK_HTTP_SLOW_HEAD_MS or an answer stalled for
 * TARNVIK_HTTP_STALLED_ANSWER_MS. While a connection cannot take more input it pins up to two
 * received pbuf chains (one held, one that lwIP keeps refused), and one that waits pins one: size
 * lwIP's PBUF_POOL_SIZE above 2 * TARNVIK_HTTP_CONNECTIONS + TARNVIK_HTTP_WAITING. */
#ifndef TARNVIK_HTTP_CONNECTIONS
#define TARNVIK_HTTP_CONNECTIONS 4
#endif
/* Connections accepted while every slot is busy, waiting for one; past them a new one is reset. */
#ifndef TARNVIK_HTTP_WAITING
#define TARNVIK_HTTP_WAITING 8
#endif
/* Bytes of a request target (path and query); a longer one gets 414. */
#ifndef TARNVIK_HTTP_TARGET_MAX
#define TARNVIK_HTTP_TARGET_MAX 4096
#endif
/* Bytes of a request's head (request line and header lines); a longer one gets 431. */
#ifndef TARNVIK_HTTP_HEAD_MAX
#define TARNVIK_HTTP_HEAD_MAX 6144
#endif
/* Bytes of a request body the server takes in; a route's own limit may be smaller. */
#ifndef TARNVIK_HTTP_BODY_MAX
#define TARNVIK_HTTP_BODY_MAX 256
#endif
/* Bytes of the body a route's handler may answer with. */
#ifndef TARNVIK_HTTP_REPLY_MAX
#define TARNVIK_HTTP_REPLY_MAX 512
#endif
/* A kept-alive connection with nothing to do for this long is closed. */
#ifndef TARNVIK_HTTP_IDLE_TIMEOUT_MS
#define TARNVIK_HTTP_IDLE_TIMEOUT_MS 30000u
#endif
/* A request's head must arrive whole within this long of its first byte. */
#ifndef TARNVIK_HTTP_HEAD_TIMEOUT_MS
#define TARNVIK_HTTP_HEAD_TIMEOUT_MS 10000u
#endif
/* While a connection waits for a slot, one whose head is unfinished this long after its first
 * byte is closed for it (408)... */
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

/* The methods of a route; HEAD is served wherever GET is. */
#define TARNVIK_HTTP_GET 1u
#define TARNVIK_HTTP_HEAD 2u
#define TARNVIK_HTTP_POST 4u

/* What a route's handler is asked. Pointers are valid during the call only. */
typedef struct tarnvik_http_request {
    unsigned method;  /* TARNVIK_HTTP_GET, _HEAD or _POST */
    const char* path; /* percent-decoded, from its "/", without the query */
    size_t path_length;
    const char* query; /* as received, after the "?"; NULL when the target had none */
    size_t query_length;
    const char* body; /* the POST body */
    size_t body_length;
} tarnvik_http_request;

/* What a handler answers: the status (200 unless set), the Content-Type ("text/plain" unless set;
 * the string must outlive the call) and the body, written into `body` (up to `body_capacity`
 * bytes) with its length in `body_length`. */
typedef struct tarnvik_http_reply {
    int status;
    const char* content_type;
    char* body;
    size_t body_capacity;
    size_t body_length;
} tarnvik_http_reply;

typedef void (*tarnvik_http_handler)(void* context, const tarnvik_http_request* request,
                                     tarnvik_http_reply* reply);

/* A dynamic route: the decoded path it answers, exactly ("/status.json"), the methods it takes, and
 * for POST the largest body it takes (at most TARNVIK_HTTP_BODY_MAX; over it: 413). A method the
 * route does not take gets 405 with the route's own Allow. */
typedef struct tarnvik_http_route {
    const char* path;
    unsigned methods;
    size_t body_max;
    tarnvik_http_handler handler;
    void* context;
} tarnvik_http_route;

typedef struct tarnvik_http_config {
    const tarnvik_image* image; /* opened; must stay readable while the server runs */
    uint16_t port;              /* 80 unless set */
    int image_crc32_given;      /* 1: image_crc32 holds the image's CRC-32; 0: computed at start */
    uint32_t image_crc32;
    const tarnvik_http_route* routes; /* must outlive the server */
    size_t route_count;
} tarnvik_http_config;

/* ---- the server's state: provided by the caller, never touched by it ---------------------------
 */
typedef struct tarnvik_http_connection {
    struct tcp_pcb* pcb;
    struct tarnvik_http_server* server;
    struct pbuf* pending;     /* received, not yet taken into `in` (and not yet acknowledged) */
    uint32_t last_active;     /* input last taken, or answer bytes last acknowledged */
    uint32_t head_started;    /* the first byte of the head being read */
    uint32_t answer_progress; /* the answer begun, or its bytes last acknowledged */
    size_t in_length;
    size_t scanned;    /* bytes of `in` searched for the end of the head, not found there */
    size_t out_length; /* header (and reply) bytes in `out` not yet queued, from out_next */
    size_t out_next;
    const unsigned char* body; /* file bytes still to queue, from the image */
    size_t body_length;
    unsigned char sending;
    unsigned char close_after;
    unsigned char peer_closed;
    unsigned char answered; /* a request of this connection was answered */
    char in[TARNVIK_HTTP_HEAD_MAX + TARNVIK_HTTP_BODY_MAX];
    /* An answer's headers, which may echo the target (Location), or a route's headers and body. */
    char out[(TARNVIK_HTTP_TARGET_MAX > TARNVIK_HTTP_REPLY_MAX ? TARNVIK_HTTP_TARGET_MAX
                                                               : TARNVIK_HTTP_REPLY_MAX) +
             320];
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
    const tarnvik_image* image;
    uint32_t image_crc32;
    const tarnvik_http_route* routes;
    size_t route_count;
    char path[TARNVIK_HTTP_TARGET_MAX + 1]; /* the decoded path of the request being answered */
    tarnvik_http_connection connections[TARNVIK_HTTP_CONNECTIONS];
    tarnvik_http_waiting waiting[TARNVIK_HTTP_WAITING];
} tarnvik_http_server;

/* ---- the interface -----------------------------------------------------------------------------
 */

/* Fills `config` with the image, port 80, the CRC to be computed, and no routes. */
void tarnvik_http_config_init(tarnvik_http_config* config, const tarnvik_image* image);

/* Listens on config->port of every address. ERR_OK, or lwIP's error (ERR_MEM, ERR_USE, ...). */
err_t tarnvik_http_start(tarnvik_http_server* server, const tarnvik_http_config* config);

/* Stops listening and aborts every connection. */
void tarnvik_http_stop(tarnvik_http_server* server);

/* The CRC-32 (IEEE, as zlib's crc32) of `length` bytes, continuing from `crc` (0 to begin). */
uint32_t tarnvik_http_crc32(uint32_t crc, const void* bytes, size_t length);

#ifdef __cplusplus
}
#endif

#endif
