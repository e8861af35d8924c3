/* SPDX-License-Identifier: MIT */
/*
 * tarnvik_http_engine: the HTTP/1.1 rules of a server that answers from an opened image, apart
 * from any transport. C99, freestanding, no heap, no globals: the server's shared state lies in a
 * tarnvik_http_engine and each connection's in a tarnvik_http_session, both provided by the
 * caller. The same engine answers on a device (over lwIP's raw TCP, ports/lwip/) and in
 * `tarnvik-inspect serve` (over host sockets), so that both answer alike by construction.
 *
 * The engine never stores a request. It reads the head as it streams by and keeps only what the
 * answer needs: the method, the entries of the image that the path may name (narrowed as each
 * decoded byte of the path arrives, over the name-sorted entry table), whether gzip is accepted,
 * whether If-None-Match held the tag of either form, the Host count, Content-Length, keep-alive,
 * and for a route a bounded query. Answer heads are produced on demand from that state and can
 * resume at any byte; a file's body is handed out as a pointer into the image, never copied.
 *
 * How a transport drives a connection (every call for one engine from one thread at a time; on
 * lwIP, in its core context):
 *
 *     static tarnvik_http_engine engine;                 one per server
 *     tarnvik_http_engine_init(&engine, &image, crc32);  crc32: tarnvik_http_crc32 of the image
 *     tarnvik_http_engine_set_routes(&engine, routes, count);       optional
 *
 *     on accept:   tarnvik_http_session_begin(&session, &engine);
 *     then, whenever something happened (bytes arrived, bytes were acknowledged, a timer fired):
 *       1. while tarnvik_http_can_push(&session) and received bytes wait:
 *              taken = tarnvik_http_push(&session, bytes, length);
 *          and drop `taken` bytes (acknowledge them to the peer); the rest stays with the
 *          transport until can_push turns true again (the engine takes no input while it answers,
 *          and stops taking at the end of each request, so pipelined requests wait their turn);
 *          on the peer's end of input, once every byte received before it has been taken,
 *          tarnvik_http_push_end(&session), once;
 *       2. while tarnvik_http_pull(&session, room, scratch, sizeof scratch, &chunk) returns 1:
 *              accepted = send(chunk.data, chunk.length)      (at most `room`; copy the bytes
 *                                                              unless chunk.flags says stable)
 *              tarnvik_http_sent(&session, accepted);         (may be less than chunk.length,
 *                                                              even 0: the next pull resumes)
 *          `room` is what the transport can take now; pull gives at most that much (a route's
 *          answer waits for room for all of it: TARNVIK_HTTP_ROUTE_HEAD_MAX +
 *          TARNVIK_HTTP_REPLY_MAX);
 *       3. when the answer is over, step 1 may take input again: repeat 1 and 2 until neither
 *          moves; then tarnvik_http_state(&session) says what the connection waits for, and
 *          TARNVIK_HTTP_DONE means: close it (gently: the last answer must arrive).
 *     on a deadline of the transport's (a head that does not arrive whole in time):
 *          tarnvik_http_timeout(&session), then step 2: a request begun gets 408 and the
 *          connection is DONE after it; an idle one is DONE at once.
 *     when the connection is gone (closed, reset, evicted): tarnvik_http_session_end(&session).
 *     when any session's answer ends or a session ends, give every session a turn (steps 1 and 2):
 *     a route's POST body, and a route's reply, use the one buffer of the engine, so a session may
 *     wait for another (tarnvik_http_can_push false in TARNVIK_HTTP_RECEIVING).
 *
 * For eviction, tarnvik_http_progress() is a count that moves whenever the session takes input or
 * the transport accepts output; with tarnvik_http_state() a transport tells a head unfinished
 * (RECEIVING and the count still) from an answer stalled (ANSWERING and the count still).
 *
 * The engine keeps no time. Timeouts, slots and memory for the transport's buffers are the
 * transport's.
 */
#ifndef TARNVIK_HTTP_ENGINE_H
#define TARNVIK_HTTP_ENGINE_H

#include <tarnvik/url_lookup.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- limits ----------------------------------------------------------------------------------
 * Each may be defined on the compiler's command line (a CMake target's compile definitions), and
 * then for every unit that includes this header, http_engine.c among them: the structs below are
 * sized by them, so a unit that saw other values than http_engine.c would lay them out otherwise.
 * A header of the firmware's own (lwipopts.h, say) that only some units include is no place for
 * them. */

/* Bytes of a request target (path, query and fragment, as sent); a longer one gets 414. */
#ifndef TARNVIK_HTTP_TARGET_MAX
#define TARNVIK_HTTP_TARGET_MAX 4096u
#endif
/* Bytes of a request's head, its request line, header lines and the empty line; counted, never
 * stored. A longer one gets 431. */
#ifndef TARNVIK_HTTP_HEAD_MAX
#define TARNVIK_HTTP_HEAD_MAX 65536u
#endif
/* Bytes of a request body the engine reads; a route's own limit may be smaller. A body over it is
 * not read: the request is answered (413 on a route) and the connection closes after it. */
#ifndef TARNVIK_HTTP_BODY_MAX
#define TARNVIK_HTTP_BODY_MAX 256u
#endif
/* Bytes of the body a route's handler may answer with. */
#ifndef TARNVIK_HTTP_REPLY_MAX
#define TARNVIK_HTTP_REPLY_MAX 512u
#endif
/* Bytes of a query kept for a route and for the Location of a redirect. A route asked with a
 * longer query gets 414; a redirect drops a longer query. */
#ifndef TARNVIK_HTTP_QUERY_MAX
#define TARNVIK_HTTP_QUERY_MAX 64u
#endif
/* Routes an engine takes (at most 32: the engine narrows them as a bit set). */
#ifndef TARNVIK_HTTP_ROUTES_MAX
#define TARNVIK_HTTP_ROUTES_MAX 16u
#endif

/* ---- features: each off unless defined to 1, like the limits above, and then without a byte of
 * code or RAM; tarnvik_http_engine_host, the build of serve and the tests, turns each on. */

/* Per-file entity tags from a table of the files' CRC-32s (tarnvik_http_file_tags), which keep a
 * file's tag across an update of the image that leaves the file as it was, and Cache-Control
 * rules per glob (tarnvik_http_engine_set_cache_rules). */
#ifndef TARNVIK_HTTP_FILE_TAGS
#define TARNVIK_HTTP_FILE_TAGS 0
#endif

#if TARNVIK_HTTP_FILE_TAGS
#include <tarnvik/cache_rules.h>
#endif

/* The head of a route's answer is at most this long: the route's answer, head and body, needs
 * TARNVIK_HTTP_ROUTE_HEAD_MAX + TARNVIK_HTTP_REPLY_MAX bytes of room in one pull. */
#define TARNVIK_HTTP_ROUTE_HEAD_MAX 224u
/* The engine's one buffer: a route's POST body, then its answer. */
#define TARNVIK_HTTP_BUFFER_SIZE                                                                   \
    (TARNVIK_HTTP_BODY_MAX + TARNVIK_HTTP_ROUTE_HEAD_MAX + TARNVIK_HTTP_REPLY_MAX)

/* ---- routes: answers of the firmware's own, before the image ----------------------------------
 */

/* The methods of a route; HEAD is served wherever GET is. */
#define TARNVIK_HTTP_GET 1u
#define TARNVIK_HTTP_HEAD 2u
#define TARNVIK_HTTP_POST 4u

/* What a route's handler is asked. Pointers are valid during the call only. */
typedef struct tarnvik_http_request {
    unsigned method;  /* TARNVIK_HTTP_GET, _HEAD or _POST */
    const char* path; /* the route's own path, which the decoded request path equals */
    size_t path_length;
    const char* query; /* as received, after the "?" and before any "#"; NULL without a "?" */
    size_t query_length;
    const char* body; /* the POST body */
    size_t body_length;
} tarnvik_http_request;

/* What a handler answers: the status (200 unless set), the Content-Type ("text/plain" unless set;
 * the string must outlive the call) and the body, written into `body` (up to `body_capacity`
 * bytes, TARNVIK_HTTP_REPLY_MAX) with its length in `body_length`. A status outside 200-599, a
 * longer body or no Content-Type gives 500 instead. */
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

/* ---- the state: provided by the caller, read only through the functions below -----------------
 */

typedef struct tarnvik_http_engine {
    const tarnvik_image* image; /* NULL: every request gets 503 */
    uint32_t image_crc32;
    const tarnvik_http_route* routes;
    uint32_t route_count;
    const struct tarnvik_http_session* buffer_owner; /* the session using `buffer`, or NULL */
    char buffer[TARNVIK_HTTP_BUFFER_SIZE];
#if TARNVIK_HTTP_FILE_TAGS
    const uint32_t* file_tags; /* a CRC-32 a file, or NULL: the image-wide tags */
    const tarnvik_cache_rule* cache_rules;
    uint32_t cache_rule_count;
#endif
} tarnvik_http_engine;

/* The entries of the image whose names begin with the decoded path seen so far. */
typedef struct tarnvik_http_run {
    uint32_t first;
    uint32_t end; /* exclusive; first == end: none */
    uint32_t depth;
} tarnvik_http_run;

typedef struct tarnvik_http_session {
    /* The small fields first: Thumb's short loads and stores reach a byte only in the first 32
     * bytes of a struct and a half-word in the first 64, and the parser reads these on every
     * byte. */
    uint8_t step;      /* the parser's step */
    uint8_t state;     /* enum tarnvik_http_state */
    uint8_t answer;    /* the kind of answer, 0 while none is decided */
    uint8_t method;    /* TARNVIK_HTTP_GET, _HEAD, _POST, 0 for another */
    uint8_t route;     /* the route answering */
    uint8_t header;    /* the header being read */
    uint8_t element;   /* where a header value's list element stands */
    uint8_t match;     /* bytes of a name compared so far */
    uint8_t match_set; /* which names the bytes still match */
    uint8_t escape;    /* percent-decoding: 0, or 1 or 2 bytes of an escape seen */
    uint8_t escape_high;
    uint8_t component;     /* the path component so far: 0 empty, 1 ".", 2 "..", 3 other */
    unsigned char tail[3]; /* the last decoded bytes of the path */
    uint16_t status;
    uint16_t route_start; /* where a route's answer begins in the engine's buffer */
    uint16_t query_length;
    tarnvik_http_engine* engine;
    uint32_t progress;
    uint32_t bits;       /* what the head said, and what the answer is to do */
    uint32_t head_bytes; /* of the request being read */
    uint32_t skipped;    /* empty lines before its request line */
    uint32_t method_bytes;
    uint32_t target_bytes; /* raw, as sent */
    uint32_t path_bytes;   /* of the target, before any "?" or "#" */
    uint32_t content_length;
    uint32_t body_left;    /* bytes of the body still to read */
    uint32_t value_number; /* a number, or a place in a tag, being read in a header value */
    tarnvik_http_run run;
    uint32_t plain_entry;   /* what the path names without gzip, TARNVIK_HTTP_NO_ENTRY for none */
    uint32_t gzip_entry;    /* what it names with gzip accepted */
    uint32_t entry;         /* the entry answered */
    uint32_t routes_missed; /* the routes whose paths the decoded path no longer matches */
    uint32_t sent;          /* bytes of the answer accepted by the transport */
    uint32_t answer_length;
    uint32_t head_length;
    unsigned char query[TARNVIK_HTTP_QUERY_MAX];
} tarnvik_http_session;

#define TARNVIK_HTTP_NO_ENTRY 0xFFFFFFFFu

/* What a session waits for. */
enum tarnvik_http_state {
    TARNVIK_HTTP_IDLE = 0,  /* no byte of a next request yet */
    TARNVIK_HTTP_RECEIVING, /* a request begun: its head or its body is still to come */
    TARNVIK_HTTP_ANSWERING, /* an answer is being sent; no input is taken */
    TARNVIK_HTTP_DONE       /* the last answer is sent: close the connection */
};

/* One piece of an answer to send. */
typedef struct tarnvik_http_chunk {
    const unsigned char* data;
    size_t length;
    unsigned flags; /* TARNVIK_HTTP_CHUNK_... */
} tarnvik_http_chunk;

/* The bytes lie in the image and stay there unchanged as long as the image does: they may be
 * sent without a copy (lwIP: tcp_write without TCP_WRITE_FLAG_COPY). Without it, the bytes are
 * valid only until the next call of the engine: copy them. */
#define TARNVIK_HTTP_CHUNK_STABLE 1u
/* More bytes of this answer follow (lwIP: TCP_WRITE_FLAG_MORE). */
#define TARNVIK_HTTP_CHUNK_MORE 2u

/* What the last answer decided, for a log line. */
typedef struct tarnvik_http_outcome {
    int status;
    unsigned method;       /* as tarnvik_http_session.method */
    uint32_t entry;        /* the image's entry sent (200) or matched (304), or NO_ENTRY */
    uint32_t skipped;      /* empty lines' bytes before the request line */
    uint32_t method_bytes; /* the request line: method, SP, target as sent, SP, version */
    uint32_t target_bytes;
    uint32_t path_bytes; /* of the target before any "?" or "#" */
} tarnvik_http_outcome;

/* ---- the interface -----------------------------------------------------------------------------
 */

/* Sets up an engine over an opened image (which must stay readable and unchanged while any session
 * uses it), with its CRC-32 for the entity tags; `image` NULL answers every request with 503. */
void tarnvik_http_engine_init(tarnvik_http_engine* engine, const tarnvik_image* image,
                              uint32_t image_crc32);

/* The routes, answered before the image (they must outlive the engine): 0, or -1 (and none set)
 * when there are more than TARNVIK_HTTP_ROUTES_MAX or one's body_max is over the limit. */
int tarnvik_http_engine_set_routes(tarnvik_http_engine* engine, const tarnvik_http_route* routes,
                                   size_t count);

/* A new connection's session, IDLE. */
void tarnvik_http_session_begin(tarnvik_http_session* session, tarnvik_http_engine* engine);

/* The connection is gone: what the session held of the engine is freed. */
void tarnvik_http_session_end(tarnvik_http_session* session);

/* Whether tarnvik_http_push would take a byte now. */
int tarnvik_http_can_push(const tarnvik_http_session* session);

/* Takes received bytes, split anywhere: the count taken, which stops at the end of a request (the
 * rest belongs to the next one) and is 0 while the session cannot take input. */
size_t tarnvik_http_push(tarnvik_http_session* session, const void* bytes, size_t length);

/* The peer has ended its side: a request begun and not whole gets 400; an idle session is DONE. */
void tarnvik_http_push_end(tarnvik_http_session* session);

/* The transport's deadline passed: a request begun gets 408 and the session is DONE after it; an
 * idle one is DONE. An answer being sent is not touched (the transport decides on a stall). */
void tarnvik_http_timeout(tarnvik_http_session* session);

/* The next bytes of the answer to send, at most `room` of them: 1 and `chunk` filled, or 0 when
 * there is nothing to send now. Head bytes are written into `scratch` (any size from 1 byte
 * works; 256 or more needs few calls). A route's handler runs only when `room` holds its
 * whole answer (TARNVIK_HTTP_ROUTE_HEAD_MAX + TARNVIK_HTTP_REPLY_MAX). */
int tarnvik_http_pull(tarnvik_http_session* session, size_t room, void* scratch,
                      size_t scratch_size, tarnvik_http_chunk* chunk);

/* `count` bytes of what the last pull gave were accepted by the transport. */
void tarnvik_http_sent(tarnvik_http_session* session, size_t count);

/* What the session waits for: enum tarnvik_http_state. */
int tarnvik_http_state(const tarnvik_http_session* session);

/* Whether the answer being sent (or the next one) closes the connection. */
int tarnvik_http_closes(const tarnvik_http_session* session);

/* A count that moves whenever the session takes input or output is accepted. */
uint32_t tarnvik_http_progress(const tarnvik_http_session* session);

/* What the answer being sent, or the last one, decided. */
void tarnvik_http_outcome_of(const tarnvik_http_session* session, tarnvik_http_outcome* outcome);

#if TARNVIK_HTTP_FILE_TAGS
/* ---- per-file tags and Cache-Control rules ------------------------------------------------------
 *
 * A file's entity tag is, without a table, the image's CRC-32 and the entry's index,
 * "CCCCCCCC-N" (so any change to the image changes every tag). With a table of the files'
 * CRC-32s it is the file's own CRC-32 in lower-case hex, a ".", and its size in decimal:
 * "CCCCCCCC.SIZE" for a file sent as it is and "CCCCCCCC.SIZE.gz" for the gzip form of a path
 * (NAME.gz sent with Content-Encoding: gzip). A file whose bytes did not change keeps its tag
 * across an update; the two forms of a path never share a tag, whatever their CRCs, and no
 * per-file tag equals an image-wide one ("." where that has "-").
 *
 *     static uint32_t tags[FILES_MAX];                    4 bytes a file, in RAM
 *     tarnvik_http_file_tags(&image, tags, FILES_MAX);    when the image is opened
 *     tarnvik_http_engine_init(&engine, &image, crc32);
 *     tarnvik_http_engine_set_image(&engine, &image, crc32, tags);
 *     tarnvik_http_engine_set_cache_rules(&engine, site_cache_rules, site_cache_rule_count);
 */

/* Fills tags[i] with the CRC-32 of file i's bytes, for every file of the opened image: 0, or -1
 * (and nothing written) when `capacity` holds fewer than its files. */
int tarnvik_http_file_tags(const tarnvik_image* image, uint32_t* tags, size_t capacity);

/* Answers from another image (after an update), with its CRC-32 (the image-wide tags' seed, from
 * the slot's trailer or computed) and its table of tags (NULL: the image-wide tags); routes and
 * rules stay. `image` NULL answers every request with 503. Each session takes the new image with
 * the next request it begins; one RECEIVING or ANSWERING holds places in the old one (its
 * entries, and the file bytes it sends), so swap only when no session is in those states, or end
 * those sessions first. */
void tarnvik_http_engine_set_image(tarnvik_http_engine* engine, const tarnvik_image* image,
                                   uint32_t image_crc32, const uint32_t* file_tags);

/* The Cache-Control rules for the image's files, the first match winning (they must outlive the
 * engine): 0, or -1 (and none set) when a glob or value is NULL or a value cannot be sent
 * (tarnvik_cache_value_problem). Files that no rule matches, and every route's answer, keep
 * "no-cache". */
int tarnvik_http_engine_set_cache_rules(tarnvik_http_engine* engine,
                                        const tarnvik_cache_rule* rules, size_t count);
#endif

/* The CRC-32 (IEEE, as zlib's crc32) of `length` bytes, continuing from `crc` (0 to begin): the
 * one of <tarnvik/crc32.h>, which the slots and the update file share. */
uint32_t tarnvik_http_crc32(uint32_t crc, const void* bytes, size_t length);

#ifdef __cplusplus
}
#endif

#endif
