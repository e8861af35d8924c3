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

#if TARNVIK_HTTP_EVENTS
/* Streams of server-sent events open at once (the engine's TARNVIK_HTTP_EVENTS), each with its
 * own buffer of TARNVIK_HTTP_EVENT_BUFFER bytes in the server; one more gets 503. Fewer than the
 * slots, since an open stream keeps its slot: it is never displaced for a connection that waits
 * (an idle stream is no stalled answer); a stream whose reader stops is dropped (aborted) once its
 * buffer is full, and one that lwIP cannot send a byte of for TARNVIK_HTTP_IDLE_TIMEOUT_MS is
 * aborted as any answer is. */
#ifndef TARNVIK_HTTP_STREAMS
#define TARNVIK_HTTP_STREAMS 2
#endif
/* A stream that has sent nothing this long gets a comment line, which keeps its connection in use
 * and fills the buffer of a reader that has gone without a word. */
#ifndef TARNVIK_HTTP_EVENT_KEEPALIVE_MS
#define TARNVIK_HTTP_EVENT_KEEPALIVE_MS 15000u
#endif
typedef char tarnvik_http_streams_leave_slots
    [TARNVIK_HTTP_STREAMS < TARNVIK_HTTP_CONNECTIONS && TARNVIK_HTTP_STREAMS <= 255 ? 1 : -1];
typedef char tarnvik_http_keepalive_within_idle
    [TARNVIK_HTTP_EVENT_KEEPALIVE_MS < TARNVIK_HTTP_IDLE_TIMEOUT_MS ? 1 : -1];
#endif

typedef struct tarnvik_http_config {
    const tarnvik_image* image; /* opened; must stay readable while the server runs */
    uint16_t port;              /* 80 unless set */
    int image_crc32_given;      /* 1: image_crc32 holds the image's CRC-32; 0: computed at start */
    uint32_t image_crc32;
    const tarnvik_http_route* routes; /* must outlive the server; at most TARNVIK_HTTP_ROUTES_MAX */
    size_t route_count;
#if TARNVIK_HTTP_FALLBACK
    const char*
        fallback; /* the page of app routes, as the image names it ("index.html"), or NULL */
#endif
#if TARNVIK_HTTP_GUARD
    /* The guard asked about every request, as tarnvik_http_engine_set_guard() takes it (NULL:
     * none); <tarnvik/http_basic_auth.h> has one for Basic credentials. */
    tarnvik_http_guard guard;
    void* guard_context;
    const char* const* guard_headers;
    const char* realm;
#endif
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
#if TARNVIK_HTTP_EVENTS
    tarnvik_http_stream streams[TARNVIK_HTTP_STREAMS];
#endif
} tarnvik_http_server;

/* ---- the interface -----------------------------------------------------------------------------
 */

/* Fills `config` with the image, port 80, the CRC to be computed, and no routes. */
void tarnvik_http_config_init(tarnvik_http_config* config, const tarnvik_image* image);

/* Listens on config->port of every address. ERR_OK; ERR_ARG when the routes are more than
 * TARNVIK_HTTP_ROUTES_MAX or one's body_max is over TARNVIK_HTTP_BODY_MAX, or the image holds no
 * fallback page of that name (or, with the guard, the engine refuses its names or realm; with
 * TARNVIK_HTTP_FILE_TAGS, the table of tags holds fewer entries than the image has files or a
 * Cache-Control rule cannot be sent); or lwIP's error (ERR_MEM, ERR_USE, ...). */
err_t tarnvik_http_start(tarnvik_http_server* server, const tarnvik_http_config* config);

#if TARNVIK_HTTP_STREAMED_BODY
/* Gives every connection a turn: bytes that a route's busy sink left are offered to it again. The
 * firmware's main loop calls it on every round (lwIP's own poll offers them only every second), so
 * that a sink waiting on its flash moves on as soon as the flash is ready. */
void tarnvik_http_service(tarnvik_http_server* server);
#endif

#if TARNVIK_HTTP_IMAGE_SWAP
/* New requests are answered from `image` (opened; its CRC-32 for the entity tags) from now on;
 * answers begun finish from the image they began with, which must stay readable and unchanged
 * until tarnvik_http_reads says that nothing reads it any more. */
void tarnvik_http_swap_image(tarnvik_http_server* server, const tarnvik_image* image,
                             uint32_t image_crc32);
#if TARNVIK_HTTP_FILE_TAGS
/* The same with the new image's table of per-file tags (filled by tarnvik_http_file_tags; NULL:
 * the image-wide tags), which must stay as it is while the image does: a file left unchanged by
 * the update keeps its tag. (tarnvik_http_swap_image alone falls back to the image-wide tags.) */
void tarnvik_http_swap_image_and_tags(tarnvik_http_server* server, const tarnvik_image* image,
                                      uint32_t image_crc32, const uint32_t* file_tags);
#endif

/* Whether the server may still read any of the `length` bytes at `base`: a request being read or
 * answered from an image that lies there, or a segment of any connection (one closing too) that
 * lwIP has not sent or has not had acknowledged, whose bytes lie there (bodies go to lwIP without
 * a copy). Nonzero: the bytes must not change yet. */
int tarnvik_http_reads(const tarnvik_http_server* server, const void* base, size_t length);
#endif

/* Stops listening and aborts every connection. */
void tarnvik_http_stop(tarnvik_http_server* server);

#if TARNVIK_HTTP_EVENTS
/* Sends an event to every open stream of the stream route at `path` (from the main loop, in lwIP's
 * core context; not from a route's handler, which runs inside one of lwIP's callbacks), framed as
 * tarnvik_http_engine_send_event() frames it, and hands it to lwIP. A stream without room left for
 * it is dropped: its connection is aborted. The count of streams it went to, or -1 when it was
 * refused (see tarnvik_http_engine_send_event). */
int tarnvik_http_event_send(tarnvik_http_server* server, const char* path, const char* event,
                            const char* data, size_t length);

/* The room of the freest open stream at `path` (tarnvik_http_engine_event_room): a burst that
 * waits for room for each of its events keeps up with its fastest reader. */
size_t tarnvik_http_event_room(const tarnvik_http_server* server, const char* path);
#endif

#ifdef __cplusplus
}
#endif

#endif
