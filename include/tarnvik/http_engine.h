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
 * and for a route a bounded query; with the features' switches (below), whether Accept takes HTML
 * and the one byte range asked. Answer heads are produced on demand from that state and can
 * resume at any byte; a file's body is handed out as a pointer into the image, never copied.
 *
 * How a transport drives a connection (every call for one engine from one thread at a time; on
 * lwIP, in its core context):
 *
 *     static tarnvik_http_engine engine;                 one per server
 *     tarnvik_http_engine_init(&engine, &image, crc32);  crc32: tarnvik_http_crc32 of the image
 *     tarnvik_http_engine_set_routes(&engine, routes, count);       optional
 *     tarnvik_http_engine_set_guard(&engine, guard, context, headers, realm);
 *                                     optional, with TARNVIK_HTTP_GUARD=1: who may do what
 *
 *     on accept:   tarnvik_http_session_begin(&session, &engine);
 *     then, whenever something happened (bytes arrived, bytes were acknowledged, a timer fired):
 *       1. while tarnvik_http_can_push(&session) and received bytes wait:
 *              taken = tarnvik_http_push(&session, bytes, length);
 *          and drop `taken` bytes (acknowledge them to the peer); the rest stays with the
 *          transport until can_push turns true again (the engine takes no input while it answers,
 *          and stops taking at the end of each request, so pipelined requests wait their turn;
 *          a session answering a stream of events takes everything and throws it away);
 *          on the peer's end of input, once every byte received before it has been taken,
 *          tarnvik_http_push_end(&session), once;
 *       2. while tarnvik_http_pull(&session, room, scratch, sizeof scratch, &chunk) returns 1:
 *              accepted = send(chunk.data, chunk.length)      (at most `room`; copy the bytes
 *                                                              unless chunk.flags says stable)
 *              tarnvik_http_sent(&session, accepted);         (may be less than chunk.length,
 *                                                              even 0: the next pull resumes)
 *          `room` is what the transport can take now; pull gives at most that much (a route's
 *          answer waits for room for all of it: TARNVIK_HTTP_ROUTE_HEAD_MAX +
 *          TARNVIK_HTTP_REPLY_MAX); with TARNVIK_HTTP_STREAMED_BODY it may give the interim
 *          "100 Continue" while the request is still RECEIVING, so pull in every state;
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

/* ---- features: each one a switch, 0 (off) unless defined, on the command line like the limits
 * above. With a switch at 0 the engine's code and structs are what they are without the feature.
 *
 * TARNVIK_HTTP_FALLBACK: app routes. A GET or HEAD that names nothing (no file, no folder's
 * index, no route), whose last path component has no "." and whose Accept takes text/html, is
 * answered with the fallback page (tarnvik_http_engine_set_fallback).
 * TARNVIK_HTTP_RANGES: a single byte range of a file (Range, If-Range) gives 206, the body still a
 * pointer into the image; a range past the file's end 416. */
#ifndef TARNVIK_HTTP_FALLBACK
#define TARNVIK_HTTP_FALLBACK 0
#endif
#ifndef TARNVIK_HTTP_RANGES
#define TARNVIK_HTTP_RANGES 0
#endif

/* The header names a session compares as they stream by, one bit each. */
#if TARNVIK_HTTP_FALLBACK || TARNVIK_HTTP_RANGES
typedef uint16_t tarnvik_http_name_bits;
#else
typedef uint8_t tarnvik_http_name_bits;
#endif

/* Who may do what (TARNVIK_HTTP_GUARD, 0 unless defined; the same rule as the limits above: on
 * the command line, for every unit alike): a guard that sees every request before it is answered,
 * and request headers that the guard and the routes declare, captured as the head streams by. At 0
 * none of it is compiled and the structs below are as they were without it. */
#ifndef TARNVIK_HTTP_GUARD
#define TARNVIK_HTTP_GUARD 0
#endif
#if TARNVIK_HTTP_GUARD
/* Bytes of a session kept for the values of the request headers declared (those the guard and the
 * answering route name), at most 65535. A declared header whose value does not fit in what is left
 * of them gets 431: nothing is answered on a header cut short. */
#ifndef TARNVIK_HTTP_CAPTURE_MAX
#define TARNVIK_HTTP_CAPTURE_MAX 128u
#endif
/* Header names the guard declares, and names a route declares, at most 4 each. */
#define TARNVIK_HTTP_DECLARED_MAX 4u
#endif
/* Routes that take their POST body in pieces as it arrives (tarnvik_http_body_sink), of any
 * length, instead of whole in the engine's buffer; a POST to a route without a Content-Length
 * then gets 411. */
#ifndef TARNVIK_HTTP_STREAMED_BODY
#define TARNVIK_HTTP_STREAMED_BODY 0
#endif

/* Another image for new requests while answers begun finish from the one they began with
 * (tarnvik_http_engine_swap): an image updated in the field without a reset. */
#ifndef TARNVIK_HTTP_IMAGE_SWAP
#define TARNVIK_HTTP_IMAGE_SWAP 0
#endif
/* TARNVIK_HTTP_EVENTS (0 unless defined): routes that open streams of server-sent events, each
 * with a buffer of its own (tarnvik_http_stream, below). Like the limits, a compile definition of
 * every unit of the firmware alike. */
#ifndef TARNVIK_HTTP_EVENTS
#define TARNVIK_HTTP_EVENTS 0
#endif
#if TARNVIK_HTTP_EVENTS
/* Bytes of a stream's own buffer: the events framed and not yet taken by the transport. An event
 * that does not fit the room left drops the stream (its connection is closed); one framed longer
 * than the whole buffer is refused. */
#ifndef TARNVIK_HTTP_EVENT_BUFFER
#define TARNVIK_HTTP_EVENT_BUFFER 512u
#endif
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

#if TARNVIK_HTTP_EVENTS
/* With TARNVIK_HTTP_GET, in a route's methods: a GET opens a stream of server-sent events
 * (text/event-stream, kept open, Connection: close) and HEAD gets its head alone; the route's
 * handler is not called and may be NULL. tarnvik_http_engine_send_event() sends to its streams. */
#define TARNVIK_HTTP_EVENT_STREAM 8u
#endif

/* What a route's handler is asked. Pointers are valid during the call only. */
typedef struct tarnvik_http_request {
    unsigned method;  /* TARNVIK_HTTP_GET, _HEAD or _POST */
    const char* path; /* the route's own path, which the decoded request path equals */
    size_t path_length;
    const char* query; /* as received, after the "?" and before any "#"; NULL without a "?" */
    size_t query_length;
    const char* body; /* the POST body */
    size_t body_length;
#if TARNVIK_HTTP_GUARD
    const struct tarnvik_http_session* session; /* for tarnvik_http_header() */
#endif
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

#if TARNVIK_HTTP_STREAMED_BODY
/* A route's POST body taken in pieces as they arrive, never stored by the engine. Each callback
 * gets the route's context, and runs inside the engine's calls (begin and piece in
 * tarnvik_http_push, end there or in push_end, timeout or session_end), in the transport's context
 * as a handler does: it must not call the engine, nor block (a piece answers busy instead). A sink
 * takes one body at a time; refusing a second one while a body is under way (409 from begin) is
 * the sink's business. */
typedef struct tarnvik_http_body_sink {
    /* The head is whole and names a Content-Length, `length` (a POST without one got 411 and never
     * reaches the sink). 0 takes the body; an error status refuses it at once: that status is
     * answered, the body is not read and the connection closes after the answer. The statuses
     * are the engine's own, with their phrases: 400, 403, 404, 405, 406, 408, 409, 411, 413, 414,
     * 422, 431, 500, 501, 503; any other value gives 500. `request` is as the handler's will be
     * (body NULL, body_length the length); it and its pointers are valid during the call only. */
    int (*begin)(void* context, const tarnvik_http_request* request, uint32_t length);
    /* The next bytes of the body, in order, at most what is left of `length`: the count taken, 0
     * to `length`. Fewer is "busy": tarnvik_http_push returns only what the sink took, and the
     * transport keeps the rest unacknowledged and offers it again on its next turn (on lwIP the
     * client's window closes meanwhile). */
    size_t (*piece)(void* context, const void* bytes, size_t length);
    /* The body is over, once for every begin that returned 0: `complete` 1 when every byte of
     * `length` was taken, and the route's handler runs next (request->body NULL, body_length the
     * length); 0 when the client stopped first (its end of input: 400; the transport's deadline:
     * 408; the connection gone: tarnvik_http_session_end), and nothing but the engine's own
     * status is answered. */
    void (*end)(void* context, int complete);
} tarnvik_http_body_sink;
#endif

/* A dynamic route: the decoded path it answers, exactly ("/status.json"), the methods it takes, and
 * for POST the largest body it takes (at most TARNVIK_HTTP_BODY_MAX; over it: 413). A method the
 * route does not take gets 405 with the route's own Allow. A route with a sink takes a POST body
 * of any length through it, and its body_max is not read: the sink's begin refuses a length it
 * does not take. */
typedef struct tarnvik_http_route {
    const char* path;
    unsigned methods;
    size_t body_max;
    tarnvik_http_handler handler;
    void* context;
#if TARNVIK_HTTP_GUARD
    /* The request headers the handler reads with tarnvik_http_header(), by name ("Cookie"), NULL
     * after the last (at most TARNVIK_HTTP_DECLARED_MAX); NULL: none. */
    const char* const* headers;
#endif
#if TARNVIK_HTTP_STREAMED_BODY
    const struct tarnvik_http_body_sink* sink; /* NULL: the body is read whole, as without it */
#endif
} tarnvik_http_route;

#if TARNVIK_HTTP_GUARD
/* What the guard is asked, once a request's head is whole and its framing is sound: a request
 * refused while its head is read (a malformed line, a target or head over its limit, a framing the
 * engine does not take: 400, 411, 414, 431, 501) is refused before the guard is asked; every other
 * is asked about, whatever its answer would be. Pointers are valid during the call only. */
typedef struct tarnvik_http_guarded {
    unsigned method; /* TARNVIK_HTTP_GET, _HEAD, _POST, or 0 for another method */
    /* The decoded path after its leading "/" ("" for "/", "led" for "/led"), pointing into the
     * route's path or the image's names; NULL when it names neither a route nor a name or folder
     * of the image, nor the beginning of one (its answer would be 404 or 400). A guard that
     * protects a part of the site refuses on NULL too, so that 404 tells nothing of what is there.
     */
    const char* path;
    size_t path_length;
    int route; /* the index of the route that answers in the table given, or -1 */
    const struct tarnvik_http_session* session; /* for tarnvik_http_header() */
} tarnvik_http_guarded;

/* The guard's answer: TARNVIK_HTTP_GO_ON, 401 (sent with WWW-Authenticate and the engine's realm)
 * or 403; any other value is taken as 403. A refused request's body is read and dropped, and the
 * connection stays open (a browser asks again with the credentials on it). */
#define TARNVIK_HTTP_GO_ON 0
typedef int (*tarnvik_http_guard)(void* context, const tarnvik_http_guarded* request);
#endif

/* ---- the state: provided by the caller, read only through the functions below -----------------
 */

typedef struct tarnvik_http_engine {
    const tarnvik_image* image; /* NULL: every request gets 503 */
    uint32_t image_crc32;
    const tarnvik_http_route* routes;
    uint32_t route_count;
    const struct tarnvik_http_session* buffer_owner; /* the session using `buffer`, or NULL */
    char buffer[TARNVIK_HTTP_BUFFER_SIZE];
#if TARNVIK_HTTP_FALLBACK
    const char* fallback; /* the fallback page's name, NULL for none */
#endif
#if TARNVIK_HTTP_GUARD
    tarnvik_http_guard guard; /* NULL: every request goes on */
    void* guard_context;
    const char* realm; /* of WWW-Authenticate on a 401 */
    const char* const* guard_headers;
#endif
#if TARNVIK_HTTP_EVENTS
    struct tarnvik_http_stream* streams; /* tarnvik_http_engine_set_streams() */
    uint32_t stream_count;
#endif
#if TARNVIK_HTTP_FILE_TAGS
    const uint32_t* file_tags; /* a CRC-32 a file, or NULL: the image-wide tags */
    const tarnvik_cache_rule* cache_rules;
    uint32_t cache_rule_count;
#endif
} tarnvik_http_engine;

#if TARNVIK_HTTP_EVENTS
/* One open stream of events: the session it answers (NULL: free) and the bytes framed for it,
 * a ring of TARNVIK_HTTP_EVENT_BUFFER bytes from `start`. */
typedef struct tarnvik_http_stream {
    struct tarnvik_http_session* session;
    uint16_t start;
    uint16_t length;
    uint8_t route;
    char bytes[TARNVIK_HTTP_EVENT_BUFFER];
} tarnvik_http_stream;
typedef char tarnvik_http_event_buffer_fits
    [TARNVIK_HTTP_EVENT_BUFFER >= 16u && TARNVIK_HTTP_EVENT_BUFFER <= 0xFFFFu ? 1 : -1];
#endif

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
    uint8_t step;                     /* the parser's step */
    uint8_t state;                    /* enum tarnvik_http_state */
    uint8_t answer;                   /* the kind of answer, 0 while none is decided */
    uint8_t method;                   /* TARNVIK_HTTP_GET, _HEAD, _POST, 0 for another */
    uint8_t route;                    /* the route answering */
    uint8_t header;                   /* the header being read */
    uint8_t element;                  /* where a header value's list element stands */
    uint8_t match;                    /* bytes of a name compared so far */
    tarnvik_http_name_bits match_set; /* which names the bytes still match */
    uint8_t escape;                   /* percent-decoding: 0, or 1 or 2 bytes of an escape seen */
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
#if TARNVIK_HTTP_FALLBACK
    uint8_t fallback; /* what the path and Accept said of the fallback page */
#endif
#if TARNVIK_HTTP_RANGES
    uint8_t range_step;   /* where the Range value being read stands */
    uint8_t range_flags;  /* what Range and If-Range said */
    uint32_t range_first; /* the range asked, then the one sent: its first byte... */
    uint32_t range_last;  /* ...and its last (a suffix's length while read; the file's for 416) */
#endif
#if TARNVIK_HTTP_GUARD
    /* The declared headers' values, in `captured` one after another: header i (the guard's names
     * first, then the route's) at capture_start[i], capture_length[i] bytes long. */
    uint8_t guard_verdict;  /* 0 go on, else the guard's status less 400 (1: 401, 3: 403) */
    uint8_t capture_names;  /* which declared names the header name being read still matches */
    uint8_t capture_header; /* the declared header whose value is being read, or 0xFF */
    uint8_t capture_seen;   /* which declared headers were seen */
    uint8_t capture_twice;  /* which were seen more than once: taken as absent */
    uint8_t capture_route;  /* the route whose names are declared, as 1 + its index; 0: none */
    uint16_t capture_used;
    uint16_t capture_start[2u * TARNVIK_HTTP_DECLARED_MAX];
    uint16_t capture_length[2u * TARNVIK_HTTP_DECLARED_MAX];
    char captured[TARNVIK_HTTP_CAPTURE_MAX];
#endif
#if TARNVIK_HTTP_STREAMED_BODY
    /* While the head is read, whether it said "Expect: 100-continue"; once a sink takes the body,
     * the bytes of the interim "100 Continue" still to send. */
    uint8_t interim;
#endif
#if TARNVIK_HTTP_IMAGE_SWAP
    /* The image the request is read and answered from, and its CRC-32: the engine's at the
     * request's first byte. */
    const tarnvik_image* image;
    uint32_t image_crc32;
#if TARNVIK_HTTP_FILE_TAGS
    const uint32_t* file_tags; /* and its table of tags, or NULL */
#endif
#endif
#if TARNVIK_HTTP_EVENTS
    struct tarnvik_http_stream* stream; /* the stream it answers, or NULL */
    uint8_t event_state;                /* enum tarnvik_http_event_state */
#endif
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

#if TARNVIK_HTTP_FALLBACK
/* The page that answers app routes: `name` as the image names it ("index.html"; a leading "/"
 * is passed over), sent in its gzip form too where the image has `name`.gz. 0, or -1 (and no
 * fallback) when the image holds neither; NULL turns the fallback off. The string must outlive
 * the engine: each request finds the page by it in the image it is read from. */
int tarnvik_http_engine_set_fallback(tarnvik_http_engine* engine, const char* name);
#endif

/* The routes, answered before the image (they must outlive the engine): 0, or -1 (and none set)
 * when there are more than TARNVIK_HTTP_ROUTES_MAX or one's body_max is over the limit. */
int tarnvik_http_engine_set_routes(tarnvik_http_engine* engine, const tarnvik_http_route* routes,
                                   size_t count);

#if TARNVIK_HTTP_GUARD
/* The guard, asked about every request (it must outlive the engine; NULL: none), the request
 * headers it reads, by name, NULL after the last (at most TARNVIK_HTTP_DECLARED_MAX; NULL: none),
 * and the realm of its 401s (printable ASCII without '"' or '\\'; NULL: "tarnvik"): 0, or -1 (and
 * no guard set) for too many names or a realm that cannot stand in a quoted string. */
int tarnvik_http_engine_set_guard(tarnvik_http_engine* engine, tarnvik_http_guard guard,
                                  void* context, const char* const* headers, const char* realm);

/* A declared request header's value, without the spaces around it, and its length in *length;
 * NULL when the request has none, sent it more than once, or `name` (compared without case) is
 * not declared by the guard or by the route answering. For the guard and the route's handler,
 * with the session their request names. */
const char* tarnvik_http_header(const struct tarnvik_http_session* session, const char* name,
                                size_t* length);
#endif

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

#if TARNVIK_HTTP_STREAMED_BODY
/* Whether a route's sink is taking the request's body now: its deadline is then one of progress
 * (the body's bytes keep coming), not of the whole request. */
int tarnvik_http_streaming(const tarnvik_http_session* session);
#endif

#if TARNVIK_HTTP_IMAGE_SWAP
/* New requests are answered from `image`, with its CRC-32 for the entity tags, from their first
 * byte on; a request already begun, and its answer, keep the image they began with, which must
 * stay readable and unchanged until no session uses it (tarnvik_http_session_image). With
 * TARNVIK_HTTP_FILE_TAGS the image-wide tags are used from then on: tarnvik_http_engine_set_image
 * swaps in the new image's table of tags with it. */
void tarnvik_http_engine_swap(tarnvik_http_engine* engine, const tarnvik_image* image,
                              uint32_t image_crc32);

/* The image the session's request is read or answered from; NULL while no request is begun. (The
 * bytes a transport has queued from it are the transport's to count.) */
const tarnvik_image* tarnvik_http_session_image(const tarnvik_http_session* session);
#endif

/* A count that moves whenever the session takes input or output is accepted. */
uint32_t tarnvik_http_progress(const tarnvik_http_session* session);

/* What the answer being sent, or the last one, decided. */
void tarnvik_http_outcome_of(const tarnvik_http_session* session, tarnvik_http_outcome* outcome);

#if TARNVIK_HTTP_EVENTS
/* ---- server-sent events ----------------------------------------------------------------------
 * A route with TARNVIK_HTTP_EVENT_STREAM answers GET with a stream, while one of the `count`
 * streams given here is free, and with 503 when none is. The stream is an answer that does not
 * end: the session stays ANSWERING, pull hands out (to copy) what was framed for it, and it ends
 * when the peer ends its side (DONE: close gently) or when an event finds its buffer without room
 * (DONE and dropped: abort, its client has stopped reading). Input after the stream's request is
 * taken and thrown away: a request pipelined after it could never be answered. */

/* What tarnvik_http_event_state_of() says. */
enum tarnvik_http_event_state {
    TARNVIK_HTTP_EVENTS_NONE = 0, /* the session answers no stream */
    TARNVIK_HTTP_EVENTS_OPEN,     /* it answers a stream */
    TARNVIK_HTTP_EVENTS_DROPPED   /* its stream was dropped: its buffer was full */
};

/* The streams' storage (which must outlive the engine), none open: 0, or -1 (and none set) for
 * more than 255 streams or `streams` NULL with a count. */
int tarnvik_http_engine_set_streams(tarnvik_http_engine* engine, tarnvik_http_stream* streams,
                                    size_t count);

/* Frames an event, "event: NAME" (none when `event` is NULL or empty) and a "data: " line for
 * each line of `data` (split at LF), and queues it to every open stream of the route whose path is
 * `path`, dropping each stream whose buffer has no room left for it. The count of streams it was
 * queued to; -1, and sent to none, when no stream route has that path, when `data` holds a CR or a
 * NUL or `event` a CR or an LF (a value could then begin a line of its own), or when it is framed
 * longer than TARNVIK_HTTP_EVENT_BUFFER. Give every session a turn (step 2) after it. */
int tarnvik_http_engine_send_event(tarnvik_http_engine* engine, const char* path, const char* event,
                                   const char* data, size_t length);

/* The most bytes an event framed could take now without a drop: the room of the freest open
 * stream of the route at `path`, 0 when none is open. A burst paced by it keeps up with the
 * fastest reader, and the others are dropped once they fall a whole buffer behind. */
size_t tarnvik_http_engine_event_room(const tarnvik_http_engine* engine, const char* path);

/* The bytes an event would take framed, or 0 when it would be refused. */
size_t tarnvik_http_event_size(const char* event, const char* data, size_t length);

/* Queues a comment line (":" LF), which keeps an idle stream's connection in use and finds a
 * reader that has stopped: 1, or 0 when the session answers no stream or it was dropped now. */
int tarnvik_http_event_keepalive(tarnvik_http_session* session);

/* enum tarnvik_http_event_state. */
int tarnvik_http_event_state_of(const tarnvik_http_session* session);
#endif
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
 * the next request it begins. With TARNVIK_HTTP_IMAGE_SWAP a session RECEIVING or ANSWERING keeps
 * the image and table it began with (tarnvik_http_engine_swap); without it, it holds places in the
 * old one (its entries, and the file bytes it sends), so swap only when no session is in those
 * states, or end those sessions first. */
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
