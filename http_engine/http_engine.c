/* SPDX-License-Identifier: MIT */
/*
 * The engine: a byte-at-a-time reader of a request's head, which decides the answer as the head
 * ends, and a writer that produces the answer's head from the session's state at any offset.
 */
#include <tarnvik/crc32.h>
#include <tarnvik/http_engine.h>

#include <string.h>

/* ---- the session's bits ------------------------------------------------------------------------
 */

#define BIT_HTTP10 ((uint32_t)1u << 0)
#define BIT_AE_PRESENT ((uint32_t)1u << 1)
#define BIT_GZIP_NAMED ((uint32_t)1u << 2)
#define BIT_GZIP_OK ((uint32_t)1u << 3)
#define BIT_ANY_OK ((uint32_t)1u << 4)
#define BIT_INM_STAR ((uint32_t)1u << 5)
#define BIT_INM_BAD ((uint32_t)1u << 6)
#define BIT_INM_PLAIN ((uint32_t)1u << 7)
#define BIT_INM_GZIP ((uint32_t)1u << 8) /* just above BIT_INM_PLAIN: see tag_element_byte */
#define BIT_INM_SOME ((uint32_t)1u << 9)
#define BIT_CONN_CLOSE ((uint32_t)1u << 10)
#define BIT_CONN_KEEP ((uint32_t)1u << 11)
#define BIT_TE ((uint32_t)1u << 12)
#define BIT_TE_CHUNKED_LAST ((uint32_t)1u << 13)
#define BIT_TE_MANY ((uint32_t)1u << 14)
#define BIT_HAS_LENGTH ((uint32_t)1u << 15)
#define BIT_HOST ((uint32_t)1u << 16)
#define BIT_HOST_TWICE ((uint32_t)1u << 17) /* just above BIT_HOST: see begin_value */
#define BIT_UNSERVABLE ((uint32_t)1u << 18)
#define BIT_QUERY ((uint32_t)1u << 19)
#define BIT_QUERY_LONG ((uint32_t)1u << 20)
#define BIT_REDIRECT ((uint32_t)1u << 21)
#define BIT_CLOSE ((uint32_t)1u << 22)
#define BIT_ENDED ((uint32_t)1u << 23)
#define BIT_STORE_BODY ((uint32_t)1u << 24)
#define BIT_SENT_GZIP ((uint32_t)1u << 25)
#define BIT_ROUTE ((uint32_t)1u << 26)
#define BIT_BEGUN ((uint32_t)1u << 27)

/* Two pairs are copied by a shift or a product, which needs each pair's bits side by side. */
typedef char inm_bits_adjacent[BIT_INM_GZIP == BIT_INM_PLAIN << 1 ? 1 : -1];
typedef char host_bits_adjacent[BIT_HOST_TWICE == BIT_HOST << 1 ? 1 : -1];

/* ---- the parser's steps ------------------------------------------------------------------------
 */

enum step {
    STEP_START,    /* empty lines before the request line */
    STEP_METHOD,   /* the method token */
    STEP_TARGET,   /* the target's first byte */
    STEP_PATH,     /* the path, decoded as it streams */
    STEP_QUERY,    /* after "?" */
    STEP_FRAGMENT, /* after "#" */
    STEP_VERSION,  /* "HTTP/1.x" */
    STEP_LINE_CR,  /* the request line's CR: its LF must follow */
    STEP_LINE,     /* the start of a header line, or the empty line */
    STEP_NAME,     /* a header's name */
    STEP_VALUE,    /* a header's value */
    STEP_VALUE_CR, /* a header line's CR */
    STEP_END_CR,   /* the CR of the empty line that ends the head */
    STEP_BODY,     /* the body: stored for a route's POST, else skipped */
    STEP_ANSWER,   /* answering: no input */
    STEP_DONE
};

/* The headers the engine reads, by their names' places in header_names; any other is only checked
 * for its form. */
enum header {
    HEADER_HOST,
    HEADER_CONTENT_LENGTH,
    HEADER_TRANSFER_ENCODING,
    HEADER_CONNECTION,
    HEADER_ACCEPT_ENCODING,
    HEADER_IF_NONE_MATCH,
#if TARNVIK_HTTP_FALLBACK
    HEADER_ACCEPT,
#endif
#if TARNVIK_HTTP_RANGES
    HEADER_RANGE,
    HEADER_IF_RANGE,
#endif
#if TARNVIK_HTTP_STREAMED_BODY
    HEADER_EXPECT,
#endif
    HEADER_OTHER
};

static const char* const header_names[HEADER_OTHER] = {
    "host",       "content-length",  "transfer-encoding",
    "connection", "accept-encoding", "if-none-match",
#if TARNVIK_HTTP_FALLBACK
    "accept",
#endif
#if TARNVIK_HTTP_RANGES
    "range",      "if-range",
#endif
#if TARNVIK_HTTP_STREAMED_BODY
    "expect"
#endif
};

/* What is answered: text of the engine's own, a file of the image, or a route's reply. */
enum answer_kind {
    ANSWER_STATUS = 1,
    ANSWER_FILE,
    ANSWER_ROUTE
#if TARNVIK_HTTP_EVENTS
    ,
    ANSWER_EVENTS /* a stream's head, then its events */
#endif
};

static void begin_request(tarnvik_http_session* session);
#if TARNVIK_HTTP_GUARD
static void ask_guard(tarnvik_http_session* session);
#endif

#if TARNVIK_HTTP_FALLBACK
static void fallback_path_byte(tarnvik_http_session* session, unsigned char c);
static void offer_fallback(tarnvik_http_session* session);
static int fallback_refused(const tarnvik_http_session* session);
static void accept_element_byte(tarnvik_http_session* session, unsigned char c);
static void end_accept_element(tarnvik_http_session* session);
#endif
#if TARNVIK_HTTP_RANGES
static void apply_range(tarnvik_http_session* session);
struct writer;
static void put_range_headers(struct writer* w, const tarnvik_http_session* session);
static void begin_range(tarnvik_http_session* session);
static void range_byte(tarnvik_http_session* session, unsigned char c);
static void end_range_element(tarnvik_http_session* session);
static void if_range_byte(tarnvik_http_session* session, unsigned char c);
static void end_if_range_element(tarnvik_http_session* session);
#endif

/* A name compared as it streams by has a bit of match_set for each header the engine reads. */
typedef char
    header_names_fit_the_bits[HEADER_OTHER <= 8u * sizeof(tarnvik_http_name_bits) ? 1 : -1];
#if TARNVIK_HTTP_EVENTS
static void open_stream(tarnvik_http_session* session);
struct writer;
static void write_events_head(struct writer* w, const tarnvik_http_session* session);
static int pull_events(tarnvik_http_session* session, size_t room, tarnvik_http_chunk* chunk);
static int events_sent(tarnvik_http_session* session, size_t count);
static void end_event_stream(tarnvik_http_session* session, uint8_t why);
static int route_is_stream(const tarnvik_http_route* route);
#define ROUTE_HANDLER_MISSING(route) ((route)->handler == NULL && !route_is_stream(route))
#else
#define ROUTE_HANDLER_MISSING(route) ((route)->handler == NULL)
#endif

/* The routes missed so far are a bit set of 32. */
typedef char routes_fit_a_bit_set[TARNVIK_HTTP_ROUTES_MAX <= 32u ? 1 : -1];

/* What the status line begins with; a request's version is its first seven bytes and a digit. */
static const char http_version[] = "HTTP/1.1 ";

/* ---- characters --------------------------------------------------------------------------------
 */

static unsigned char lower_ascii(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? (unsigned char)(c - 'A' + 'a') : c;
}

static int is_ows(unsigned char c) {
    return c == ' ' || c == '\t';
}

/* Sets of ASCII characters as 128 bits, bit (c & 7) of byte c >> 3: a test is one load, where
 * ranges and a string of the others to search took several times the flash. */
typedef unsigned char ascii_set[16];

/* A token's characters: letters, digits and !#$%&'*+-.^_`|~ */
static const ascii_set token_chars = {0x00, 0x00, 0x00, 0x00, 0xFA, 0x6C, 0xFF, 0x03,
                                      0xFE, 0xFF, 0xFF, 0xC7, 0xFF, 0xFF, 0xFF, 0x57};
/* What a path segment holds as it is: letters, digits and -._~!$&'()*+,;=:@/ */
static const ascii_set path_chars = {0x00, 0x00, 0x00, 0x00, 0xD2, 0xFF, 0xFF, 0x2F,
                                     0xFF, 0xFF, 0xFF, 0x87, 0xFE, 0xFF, 0xFF, 0x47};

static int in_set(const ascii_set set, unsigned char c) {
    return c < 0x80u && (((unsigned)set[c >> 3] >> (c & 7u)) & 1u) != 0;
}

static int is_token_char(unsigned char c) {
    return in_set(token_chars, c);
}

static int is_control(unsigned char c) {
    return c < 0x20u || c == 0x7Fu;
}

static int hex_value(unsigned char c) {
    const unsigned letter = (c | 0x20u) - 'a'; /* 0 to 5 for A-F and a-f alone */
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    return letter < 6u ? (int)letter + 10 : -1;
}

static const char hex_digits[] = "0123456789ABCDEF";

/* `value` in decimal into `text` (10 bytes): the count of its digits. */
static uint32_t decimal_text(uint32_t value, char* text) {
    uint32_t count = 1;
    uint32_t at;
    for (at = value; at >= 10u; at /= 10u) {
        count++;
    }
    for (at = count; at > 0; at--) {
        text[at - 1u] = (char)('0' + value % 10u);
        value /= 10u;
    }
    return count;
}

uint32_t tarnvik_http_crc32(uint32_t crc, const void* bytes, size_t length) {
    return tarnvik_crc32(crc, bytes, length);
}

/* ---- the image a request is answered from ---------------------------------------------------
 */

#if TARNVIK_HTTP_IMAGE_SWAP
/* The session's own, taken at its request's first byte (take_image). */
static const tarnvik_image* image_of(const tarnvik_http_session* session) {
    return session->image;
}

static uint32_t image_crc_of(const tarnvik_http_session* session) {
    return session->image_crc32;
}

/* A request begins: it is read and answered from the engine's image of now. */
static void take_image(tarnvik_http_session* session) {
    const tarnvik_http_engine* engine = session->engine;
    session->image = engine->image;
    session->image_crc32 = engine->image_crc32;
#if TARNVIK_HTTP_FILE_TAGS
    session->file_tags = engine->file_tags;
#endif
    session->run.end = engine->image != NULL ? engine->image->file_count : 0u;
}

void tarnvik_http_engine_swap(tarnvik_http_engine* engine, const tarnvik_image* image,
                              uint32_t image_crc32) {
    engine->image = image;
    engine->image_crc32 = image_crc32;
#if TARNVIK_HTTP_FILE_TAGS
    engine->file_tags = NULL; /* the table was the old image's */
#endif
}

const tarnvik_image* tarnvik_http_session_image(const tarnvik_http_session* session) {
    return session->state == TARNVIK_HTTP_RECEIVING || session->state == TARNVIK_HTTP_ANSWERING
               ? session->image
               : NULL;
}
#else
#define image_of(session) ((session)->engine->image)
#define image_crc_of(session) ((session)->engine->image_crc32)
#endif
#if TARNVIK_HTTP_FILE_TAGS && TARNVIK_HTTP_IMAGE_SWAP
#define tags_of(session) ((session)->file_tags)
#elif TARNVIK_HTTP_FILE_TAGS
#define tags_of(session) ((session)->engine->file_tags)
#endif

/* ---- the entry table, narrowed byte by byte ----------------------------------------------------
 */

/* Byte `depth` of entry `index`'s name, or -1 when the name is that long exactly. */
static int name_byte(const tarnvik_image* image, uint32_t index, uint32_t depth) {
    tarnvik_file file;
    if (!tarnvik_file_at(image, index, &file)) {
        return -1;
    }
    return file.name_length > depth ? (unsigned char)file.name[depth] : -1;
}

/* The first entry of the run, from `first`, whose byte at the run's depth is at least `key`. */
static uint32_t run_bound(const tarnvik_image* image, const tarnvik_http_run* run, int key) {
    uint32_t low = run->first;
    uint32_t high = run->end;
    while (low < high) {
        uint32_t middle = low + (high - low) / 2u;
        if (name_byte(image, middle, run->depth) < key) {
            low = middle + 1u;
        } else {
            high = middle;
        }
    }
    return low;
}

/* Keeps the entries whose next name byte is `byte`: the table is sorted byte for byte, so the
 * entries that share a prefix are one run, and among them those of one next byte are one too. */
static void narrow(const tarnvik_image* image, tarnvik_http_run* run, unsigned char byte) {
    if (run->first < run->end) {
        uint32_t first = run_bound(image, run, byte);
        run->end = run_bound(image, run, byte + 1);
        run->first = first;
    }
    run->depth++;
}

/* Keeps the entries whose names go on with `text`. */
static void narrow_text(const tarnvik_image* image, tarnvik_http_run* run, const char* text) {
    while (*text != '\0') {
        narrow(image, run, (unsigned char)*text++);
    }
}

/* The entry whose name is the run's prefix followed by `suffix`, or TARNVIK_HTTP_NO_ENTRY. */
static uint32_t find_in_run(const tarnvik_image* image, tarnvik_http_run run, const char* suffix) {
    narrow_text(image, &run, suffix);
    if (run.first < run.end && name_byte(image, run.first, run.depth) < 0) {
        return run.first;
    }
    return TARNVIK_HTTP_NO_ENTRY;
}

/* The index page of the folder the run names (its prefix ends in "/" or is empty when `slash` is
 * "", or is the folder's name when `slash` is "/"), in the lookup's order. */
static void find_index(const tarnvik_image* image, tarnvik_http_run run, const char* slash,
                       uint32_t* plain, uint32_t* gzip) {
    /* index.html.gz, index.html, index.htm.gz, index.htm: the run narrowed once to "index.htm". */
    static const char* const endings[] = {"l.gz", "l", ".gz", ""};
    size_t i;
    *plain = TARNVIK_HTTP_NO_ENTRY;
    *gzip = TARNVIK_HTTP_NO_ENTRY;
    narrow_text(image, &run, slash);
    narrow_text(image, &run, "index.htm");
    for (i = 0; i < 4; i++) {
        uint32_t found = find_in_run(image, run, endings[i]);
        if (found == TARNVIK_HTTP_NO_ENTRY) {
            continue;
        }
        if (*gzip == TARNVIK_HTTP_NO_ENTRY) {
            *gzip = found;
        }
        if (i % 2u == 1u && *plain == TARNVIK_HTTP_NO_ENTRY) {
            *plain = found;
        }
    }
}

/* At the end of the path: what it names with gzip accepted and without, and whether it is a
 * folder named without its "/" that has an index page. */
static void resolve_path(tarnvik_http_session* session) {
    const tarnvik_image* image = image_of(session);
    const tarnvik_http_run run = session->run;
    const int folder = run.depth == 0 || session->tail[2] == '/';
    if (image == NULL) {
        return; /* both entries stay TARNVIK_HTTP_NO_ENTRY, as begin_request left them */
    }
    if (folder) {
        find_index(image, run, "", &session->plain_entry, &session->gzip_entry);
        return;
    }
    session->plain_entry = find_in_run(image, run, "");
    session->gzip_entry = session->plain_entry;
    if (!(run.depth >= 3 && memcmp(session->tail, ".gz", 3) == 0)) {
        uint32_t gzip = find_in_run(image, run, ".gz");
        if (gzip != TARNVIK_HTTP_NO_ENTRY) {
            session->gzip_entry = gzip;
        }
    }
    {
        uint32_t plain_index;
        uint32_t gzip_index;
        find_index(image, run, "/", &plain_index, &gzip_index);
        if (gzip_index != TARNVIK_HTTP_NO_ENTRY) {
            session->bits |= BIT_REDIRECT;
        }
    }
}

/* ---- answers decided ---------------------------------------------------------------------------
 */

/* The statuses of a decided answer that close the connection: a path that cannot be served and
 * a route's body or query over its limit. Every refused request closes too (refuse() says so), and
 * 408, 411, 431 and 501 are only refusals. */
static int status_closes(int status) {
    return status == 400 || status == 413 || status == 414;
}

static void begin_answer(tarnvik_http_session* session, int status, unsigned kind) {
    session->status = (uint16_t)status;
    session->answer = (uint8_t)kind; /* once a request: `sent` is still 0 from begin_request */
    session->step = STEP_ANSWER;
    session->state = TARNVIK_HTTP_ANSWERING;
    if (status_closes(status)) {
        session->bits |= BIT_CLOSE;
    }
}

/* An answer of the engine's own, decided at once: the rest of the input cannot be told from this
 * request's, so the connection closes after it. */
static void refuse(tarnvik_http_session* session, int status) {
    session->bits |= BIT_CLOSE;
    begin_answer(session, status, ANSWER_STATUS);
}

static int keeps_alive(const tarnvik_http_session* session) {
    if (session->bits & BIT_HTTP10) {
        return (session->bits & BIT_CONN_KEEP) && !(session->bits & BIT_CONN_CLOSE);
    }
    return !(session->bits & BIT_CONN_CLOSE);
}

/* The framing of the head: 0 when the body can be read, else the status that refuses it. */
static int framing_status(const tarnvik_http_session* session) {
    const uint32_t bits = session->bits;
    if ((bits & BIT_HOST_TWICE) || (!(bits & BIT_HTTP10) && !(bits & BIT_HOST))) {
        return 400;
    }
    if (bits & BIT_TE) {
        /* A body whose end only a transfer coding tells: an HTTP/1.0 message, one that also has a
         * Content-Length, and one whose last coding is not chunked cannot be framed at all; a
         * chunked one could, but the engine takes bodies with a length only. */
        if ((bits & BIT_HTTP10) || (bits & BIT_HAS_LENGTH) || !(bits & BIT_TE_CHUNKED_LAST)) {
            return 400;
        }
        return (bits & BIT_TE_MANY) ? 501 : 411;
    }
    return 0;
}

static const tarnvik_http_route* chosen_route(const tarnvik_http_session* session) {
    return &session->engine->routes[session->route];
}

/* The route whose whole path the decoded path is, if any (the first in the table), gets BIT_ROUTE
 * and `route`. */
static void match_route(tarnvik_http_session* session) {
    const tarnvik_http_engine* engine = session->engine;
    const uint32_t length = session->run.depth + 1u; /* with the leading "/" */
    uint32_t i;
    for (i = 0; i < engine->route_count; i++) {
        if (!(session->routes_missed & ((uint32_t)1u << i)) &&
            engine->routes[i].path[length] == '\0') {
            session->route = (uint8_t)i;
            session->bits |= BIT_ROUTE;
            return;
        }
    }
}

/* Whether a POST's body is over what the route takes whole; a sink's begin judges its own. */
static int body_too_long(const tarnvik_http_session* session, const tarnvik_http_route* route) {
#if TARNVIK_HTTP_STREAMED_BODY
    if (route->sink != NULL) {
        return 0;
    }
#endif
    return session->method == TARNVIK_HTTP_POST && session->content_length > route->body_max;
}

/* Which answer a route gives, or 0 when its handler is to run. */
static int route_status(const tarnvik_http_session* session) {
    const tarnvik_http_route* route = chosen_route(session);
    const unsigned wanted =
        session->method == TARNVIK_HTTP_HEAD ? TARNVIK_HTTP_GET : session->method;
    if (session->method == 0 || (route->methods & wanted) == 0) {
        return 405;
    }
    if (body_too_long(session, route)) {
        return 413;
    }
    if (session->bits & BIT_QUERY_LONG) {
        return 414;
    }
    return 0;
}

/* The image's answer once the head is read: the entry to send, or the status without one. */
static int image_status(tarnvik_http_session* session) {
    const uint32_t bits = session->bits;
    uint32_t entry;
    int accepts;
    if (session->method != TARNVIK_HTTP_GET && session->method != TARNVIK_HTTP_HEAD) {
        return 405;
    }
    if (bits & BIT_UNSERVABLE) {
        return 400;
    }
#if TARNVIK_HTTP_FALLBACK
    if (fallback_refused(session)) {
        return 404;
    }
#endif
    /* Without Accept-Encoding any coding is acceptable, the plain form preferred. */
    accepts = (bits & BIT_GZIP_NAMED) ? (bits & BIT_GZIP_OK) != 0 : (bits & BIT_ANY_OK) != 0;
    if (!(bits & BIT_AE_PRESENT)) {
        entry = session->plain_entry != TARNVIK_HTTP_NO_ENTRY ? session->plain_entry
                                                              : session->gzip_entry;
    } else {
        entry = accepts ? session->gzip_entry : session->plain_entry;
    }
    if (entry == TARNVIK_HTTP_NO_ENTRY) {
        if (bits & BIT_REDIRECT) {
            return 301;
        }
        return session->gzip_entry != TARNVIK_HTTP_NO_ENTRY ? 406 : 404;
    }
    session->entry = entry;
    if (entry != session->plain_entry) {
        session->bits |= BIT_SENT_GZIP;
    }
    if (!(bits & BIT_INM_BAD) &&
        ((bits & BIT_INM_STAR) || (entry == session->plain_entry && (bits & BIT_INM_PLAIN)) ||
         (entry == session->gzip_entry && (bits & BIT_INM_GZIP)))) {
        return 304;
    }
    return 200;
}

/* The whole request is in (its body read, or not to be read): the answer is decided. */
static void decide(tarnvik_http_session* session) {
    int status;
    if (!keeps_alive(session)) {
        session->bits |= BIT_CLOSE;
    }
#if TARNVIK_HTTP_GUARD
    if (session->guard_verdict != 0) {
        begin_answer(session, 400 + session->guard_verdict, ANSWER_STATUS);
        return;
    }
#endif
    if (session->bits & BIT_ROUTE) {
        status = route_status(session); /* 0: the handler answers */
#if TARNVIK_HTTP_EVENTS
        if (status == 0 && route_is_stream(chosen_route(session))) {
            open_stream(session);
            return;
        }
#endif
        begin_answer(session, status == 0 ? 200 : status,
                     status == 0 ? ANSWER_ROUTE : ANSWER_STATUS);
        return;
    }
    status = image_of(session) == NULL ? 503 : image_status(session);
    begin_answer(session, status, status == 200 || status == 304 ? ANSWER_FILE : ANSWER_STATUS);
#if TARNVIK_HTTP_RANGES
    apply_range(session);
#endif
}

static int owns_buffer(const tarnvik_http_session* session) {
    return session->engine->buffer_owner == session;
}

static int claim_buffer(tarnvik_http_session* session) {
    if (session->engine->buffer_owner == NULL) {
        session->engine->buffer_owner = session;
    }
    return owns_buffer(session);
}

static void release_buffer(tarnvik_http_session* session) {
    if (session->engine != NULL && owns_buffer(session)) {
        session->engine->buffer_owner = NULL;
    }
}

static void route_request(const tarnvik_http_session* session, tarnvik_http_request* request);
static const char* status_phrase(int status);

#if TARNVIK_HTTP_STREAMED_BODY
/* What a client that sent "Expect: 100-continue" is told once its body is taken. */
static const char interim_continue[] = "HTTP/1.1 100 Continue\r\n\r\n";
/* The session's `interim` while the head is read: above any count of the text's bytes. */
#define INTERIM_ASKED 0x80u

/* ---- streamed bodies: a route's sink takes the body piece by piece, as it arrives --------------
 * Nothing of it is stored: the session's step (STEP_BODY) and its route say that a sink is taking
 * a body. The session's one byte of its own, `interim`, is for a client that expects
 * "100 Continue" before it sends the body. */

static const tarnvik_http_body_sink* route_sink(const tarnvik_http_session* session) {
    if (!(session->bits & BIT_ROUTE) || session->method != TARNVIK_HTTP_POST) {
        return NULL;
    }
    return chosen_route(session)->sink;
}

/* Whether the request's body, once its head is read, goes to the route's sink. */
static int streams_body(const tarnvik_http_session* session) {
    return route_sink(session) != NULL && route_status(session) == 0;
}

int tarnvik_http_streaming(const tarnvik_http_session* session) {
    return session->step == STEP_BODY && streams_body(session);
}

/* A POST to a route that takes POST, without a Content-Length: its body's end cannot be told. */
static int lacks_length(const tarnvik_http_session* session) {
    return session->method == TARNVIK_HTTP_POST && (session->bits & BIT_ROUTE) &&
           !(session->bits & BIT_HAS_LENGTH) &&
           (chosen_route(session)->methods & TARNVIK_HTTP_POST) != 0;
}

static void end_stream(const tarnvik_http_session* session, int complete) {
    const tarnvik_http_route* route = chosen_route(session);
    route->sink->end(route->context, complete);
}

/* The sink is asked whether it takes the body; a body of no bytes is over at once. */
static void begin_stream(tarnvik_http_session* session) {
    const tarnvik_http_route* route = chosen_route(session);
    tarnvik_http_request request;
    int status;
    route_request(session, &request);
    status = route->sink->begin(route->context, &request, session->content_length);
    if (status != 0) {
        /* The engine's own answer carries its phrase: a status without one is a sink's mistake. */
        refuse(session, status >= 400 && status_phrase(status) != NULL ? status : 500);
        return;
    }
    session->body_left = session->content_length;
    session->step = STEP_BODY;
    if (session->body_left == 0) {
        end_stream(session, 1);
        decide(session);
        return;
    }
    /* A client that waits for it before sending the body: never to an HTTP/1.0 one. */
    session->interim = session->interim == INTERIM_ASKED && !(session->bits & BIT_HTTP10)
                           ? (uint8_t)(sizeof(interim_continue) - 1u)
                           : 0u;
}

/* Whether bytes of the interim answer are still to send (INTERIM_ASKED is none yet). */
static int interim_pending(const tarnvik_http_session* session) {
    return session->interim != 0 && session->interim != INTERIM_ASKED;
}

/* The interim answer's next bytes, into the transport's scratch: 1, as tarnvik_http_pull. */
static int pull_continue(tarnvik_http_session* session, size_t room, void* scratch,
                         size_t scratch_size, tarnvik_http_chunk* chunk) {
    const size_t at = sizeof(interim_continue) - 1u - session->interim;
    size_t length = session->interim;
    if (length > room) {
        length = room;
    }
    if (length > scratch_size) {
        length = scratch_size;
    }
    memcpy(scratch, interim_continue + at, length);
    chunk->data = (const unsigned char*)scratch;
    chunk->length = length;
    chunk->flags = 0;
    return 1;
}

static void sent_continue(tarnvik_http_session* session, size_t count) {
    if (count > session->interim) {
        count = session->interim;
    }
    session->interim = (uint8_t)(session->interim - count);
    session->progress += (uint32_t)count;
}

/* Body bytes offered to the sink: the count it took, 0 while it is busy. */
static size_t stream_bytes(tarnvik_http_session* session, const unsigned char* bytes,
                           size_t length) {
    const tarnvik_http_route* route = chosen_route(session);
    const size_t offered = length < session->body_left ? length : session->body_left;
    size_t taken = route->sink->piece(route->context, bytes, offered);
    if (taken > offered) {
        taken = offered; /* a sink cannot take bytes it was not given */
    }
    session->body_left -= (uint32_t)taken;
    if (session->body_left == 0) {
        end_stream(session, 1);
        decide(session);
    }
    return taken;
}

/* The body stops short (end of input, a deadline, the connection gone): the sink is told once. */
static void abandon_stream(const tarnvik_http_session* session) {
    if (tarnvik_http_streaming(session)) {
        end_stream(session, 0);
    }
}
#endif

/* The head is read: refused for its framing, or its body read next, or answered. */
static void end_head(tarnvik_http_session* session) {
    int status = framing_status(session);
    if (status != 0) {
        refuse(session, status);
        return;
    }
    match_route(session);
#if TARNVIK_HTTP_STREAMED_BODY
    if (lacks_length(session)) {
        refuse(session, 411);
        return;
    }
#endif
#if TARNVIK_HTTP_GUARD
    ask_guard(session); /* a refused request is no route's: its body is read and dropped */
#endif
#if TARNVIK_HTTP_STREAMED_BODY
    if (streams_body(session)) {
        begin_stream(session);
        return;
    }
#endif
    if (session->content_length == 0) {
        decide(session);
        return;
    }
    if (session->content_length > TARNVIK_HTTP_BODY_MAX) {
        /* Not read: answered now, and the connection closes, since the body's bytes would be read
         * as requests. */
        session->bits |= BIT_CLOSE;
        decide(session);
        return;
    }
    if ((session->bits & BIT_ROUTE) && route_status(session) == 0 &&
        session->method == TARNVIK_HTTP_POST) {
        session->bits |= BIT_STORE_BODY;
    }
    session->body_left = session->content_length;
    session->step = STEP_BODY;
}

#if TARNVIK_HTTP_GUARD
/* ---- who may do what: the guard and the declared headers ----------------------------------------
 * The names the guard declares are the declared headers 0 to 3, the answering route's 4 to 7. A
 * header line's name is compared with each as it streams by, and a value whose name matched one is
 * kept in the session's `captured`, without the spaces around it. */

#define DECLARED_COUNT (2u * TARNVIK_HTTP_DECLARED_MAX)
#define NOT_CAPTURING 0xFFu

typedef char declared_fit_a_byte[DECLARED_COUNT <= 8u ? 1 : -1];
typedef char capture_fits_its_offsets[TARNVIK_HTTP_CAPTURE_MAX <= 65535u ? 1 : -1];

/* The count of names in a NULL-ended list, up to TARNVIK_HTTP_DECLARED_MAX + 1. */
static unsigned declared_count(const char* const* names) {
    unsigned count = 0;
    while (names != NULL && count <= TARNVIK_HTTP_DECLARED_MAX && names[count] != NULL) {
        count++;
    }
    return count;
}

/* Declared header `i`'s name, or NULL. */
static const char* declared_name(const tarnvik_http_session* session, unsigned i) {
    const tarnvik_http_engine* engine = session->engine;
    const char* const* names = engine->guard_headers;
    if (i >= TARNVIK_HTTP_DECLARED_MAX) {
        names = session->capture_route != 0 ? engine->routes[session->capture_route - 1u].headers
                                            : NULL;
        i -= TARNVIK_HTTP_DECLARED_MAX;
    }
    return i < declared_count(names) ? names[i] : NULL;
}

/* Whether a and b are one name, compared without case. */
static int same_name(const char* a, const char* b) {
    while (*a != '\0' && lower_ascii((unsigned char)*a) == lower_ascii((unsigned char)*b)) {
        a++;
        b++;
    }
    return *a == '\0' && *b == '\0';
}

/* At the start of a header line: every declared name is a candidate. */
static void capture_begin_name(tarnvik_http_session* session) {
    unsigned i;
    session->capture_names = 0;
    for (i = 0; i < DECLARED_COUNT; i++) {
        if (declared_name(session, i) != NULL) {
            session->capture_names |= (uint8_t)(1u << i);
        }
    }
}

/* Byte `match` of the header's name (before word_byte counts it). */
static void capture_name_byte(tarnvik_http_session* session, unsigned char c) {
    unsigned i;
    for (i = 0; i < DECLARED_COUNT; i++) {
        const char* name = declared_name(session, i);
        if ((session->capture_names & (1u << i)) &&
            (session->match >= 255u || lower_ascii((unsigned char)name[session->match]) != c)) {
            session->capture_names &= (uint8_t) ~(1u << i);
        }
    }
}

/* The name ended at its colon: the first declared header it is whole, if any, is read. One sent
 * twice is taken as absent: none of those a guard or a route reads (Authorization, Cookie,
 * Content-Type) may be sent twice, and a doubled credential is no credential. */
static void capture_begin_value(tarnvik_http_session* session) {
    unsigned i;
    session->capture_header = NOT_CAPTURING;
    for (i = 0; i < DECLARED_COUNT; i++) {
        const uint8_t bit = (uint8_t)(1u << i);
        if ((session->capture_names & bit) && declared_name(session, i)[session->match] == '\0') {
            if (session->capture_seen & bit) {
                session->capture_twice |= bit;
                return;
            }
            session->capture_seen |= bit;
            session->capture_start[i] = session->capture_used;
            session->capture_length[i] = 0;
            session->capture_header = (uint8_t)i;
            return;
        }
    }
}

/* A byte of a value being captured: past the room left, 431. */
static void capture_value_byte(tarnvik_http_session* session, unsigned char c) {
    const unsigned i = session->capture_header;
    if (i == NOT_CAPTURING || (session->capture_length[i] == 0 && is_ows(c))) {
        return;
    }
    if (session->capture_used >= TARNVIK_HTTP_CAPTURE_MAX) {
        refuse(session, 431);
        return;
    }
    session->captured[session->capture_used++] = (char)c;
    session->capture_length[i]++;
}

/* The value's end: its trailing spaces are not its. */
static void capture_end_value(tarnvik_http_session* session) {
    const unsigned i = session->capture_header;
    if (i == NOT_CAPTURING) {
        return;
    }
    while (session->capture_length[i] > 0 &&
           is_ows((unsigned char)session->captured[session->capture_used - 1u])) {
        session->capture_length[i]--;
        session->capture_used--;
    }
    session->capture_header = NOT_CAPTURING;
}

const char* tarnvik_http_header(const tarnvik_http_session* session, const char* name,
                                size_t* length) {
    unsigned i;
    *length = 0;
    for (i = 0; i < DECLARED_COUNT; i++) {
        const char* declared = declared_name(session, i);
        if (declared != NULL && same_name(declared, name)) {
            const uint8_t bit = (uint8_t)(1u << i);
            if (!(session->capture_seen & bit) || (session->capture_twice & bit)) {
                return NULL;
            }
            *length = session->capture_length[i];
            return session->captured + session->capture_start[i];
        }
    }
    return NULL;
}

/* The path as the guard is told it: the route's, or the image's names' first bytes. */
static void guarded_path(const tarnvik_http_session* session, tarnvik_http_guarded* request) {
    const tarnvik_image* image = image_of(session);
    tarnvik_file file;
    request->path = NULL;
    request->path_length = 0;
    if (request->route >= 0) {
        request->path = session->engine->routes[request->route].path + 1;
        request->path_length = strlen(request->path);
    } else if (image != NULL && session->run.first < session->run.end &&
               tarnvik_file_at(image, session->run.first, &file)) {
        /* Every entry of the run begins with the decoded path: the first's name holds it. */
        request->path = file.name;
        request->path_length = session->run.depth;
    }
}

/* The head is whole and sound: the guard's verdict, before anything is answered. A request it
 * refuses is no route's: its body is not stored, and no handler runs. */
static void ask_guard(tarnvik_http_session* session) {
    const tarnvik_http_engine* engine = session->engine;
    tarnvik_http_guarded request;
    int verdict;
    if (engine->guard == NULL) {
        return;
    }
    request.method = session->method;
    request.route = (session->bits & BIT_ROUTE) ? (int)session->route : -1;
    request.session = session;
    guarded_path(session, &request);
    verdict = engine->guard(engine->guard_context, &request);
    if (verdict == TARNVIK_HTTP_GO_ON) {
        return;
    }
    session->guard_verdict = (uint8_t)(verdict == 401 ? 1u : 3u);
    session->bits &= ~BIT_ROUTE;
}

/* A realm stands in a quoted string as it is: printable ASCII without '"' or '\\'. */
static int realm_is_plain(const char* realm) {
    for (; *realm != '\0'; realm++) {
        const unsigned char c = (unsigned char)*realm;
        if (c < 0x20u || c >= 0x7Fu || c == '"' || c == '\\') {
            return 0;
        }
    }
    return 1;
}

int tarnvik_http_engine_set_guard(tarnvik_http_engine* engine, tarnvik_http_guard guard,
                                  void* context, const char* const* headers, const char* realm) {
    engine->guard = NULL;
    engine->guard_context = NULL;
    engine->guard_headers = NULL;
    engine->realm = "tarnvik";
    if (declared_count(headers) > TARNVIK_HTTP_DECLARED_MAX ||
        (realm != NULL && !realm_is_plain(realm))) {
        return -1;
    }
    engine->guard = guard;
    engine->guard_context = context;
    engine->guard_headers = headers;
    if (realm != NULL) {
        engine->realm = realm;
    }
    return 0;
}

/* Whether every route declares few enough headers. */
static int routes_declare_few(const tarnvik_http_route* routes, size_t count) {
    size_t i;
    for (i = 0; i < count; i++) {
        if (declared_count(routes[i].headers) > TARNVIK_HTTP_DECLARED_MAX) {
            return 0;
        }
    }
    return 1;
}
#endif

/* ---- names compared as they stream by ----------------------------------------------------- */

/* Compares a token's byte, as given, with the words of `words` still in `match_set`. A word
 * still in it has matched every byte so far, so its byte at `match` exists (its NUL at the
 * word's end, which no token's byte equals). */
static void word_byte(tarnvik_http_session* session, const char* const* words, unsigned count,
                      unsigned char c) {
    unsigned i;
    for (i = 0; i < count; i++) {
        if ((session->match_set & (1u << i)) && words[i][session->match] != (char)c) {
            session->match_set &= (tarnvik_http_name_bits) ~(1u << i);
        }
    }
    if (session->match < 255u) {
        session->match++;
    }
}

/* The word of `words` that the token was whole, or -1. A word still in the set matched every byte
 * so far, so it is whole when it is exactly that long. */
static int word_matched(const tarnvik_http_session* session, const char* const* words,
                        unsigned count) {
    unsigned i;
    for (i = 0; i < count; i++) {
        if ((session->match_set & (1u << i)) && strlen(words[i]) == session->match) {
            return (int)i;
        }
    }
    return -1;
}

/* ---- the request line --------------------------------------------------------------------------
 */

static const char* const method_names[3] = {"GET", "HEAD", "POST"};

static void method_byte(tarnvik_http_session* session, unsigned char c) {
    if (c == ' ') {
        const int method = word_matched(session, method_names, 3);
        session->method = (uint8_t)(method < 0 ? 0u : 1u << method);
        session->step = STEP_TARGET;
        if (session->match == 0) {
            refuse(session, 400);
        }
        return;
    }
    if (!is_token_char(c)) {
        refuse(session, 400);
        return;
    }
    word_byte(session, method_names, 3, c); /* method names are compared with their case */
    session->method_bytes++;
}

/* One decoded byte of the path, after its leading "/". */
static void path_byte(tarnvik_http_session* session, unsigned char c) {
    const tarnvik_http_engine* engine = session->engine;
    uint32_t i;
    if (c == '/') {
        if (session->component != 3) {
            session->bits |= BIT_UNSERVABLE; /* an empty, "." or ".." component */
        }
        session->component = 0;
    } else if (c == '.' && session->component < 2) {
        session->component++;
    } else {
        session->component = 3;
    }
    for (i = 0; i < engine->route_count; i++) {
        /* A route still matching has its path's bytes so far, so one more (its NUL at most). */
        if (!(session->routes_missed & ((uint32_t)1u << i)) &&
            (unsigned char)engine->routes[i].path[session->run.depth + 1u] != c) {
            session->routes_missed |= (uint32_t)1u << i;
        }
    }
    if (image_of(session) != NULL) {
        narrow(image_of(session), &session->run, c);
    } else {
        session->run.depth++;
    }
    session->tail[0] = session->tail[1];
    session->tail[1] = session->tail[2];
    session->tail[2] = c;
#if TARNVIK_HTTP_FALLBACK
    fallback_path_byte(session, c);
#endif
}

/* The path has ended (at "?", "#" or the space before the version). */
static void end_path(tarnvik_http_session* session, uint32_t path_bytes) {
    if (session->escape != 0) {
        refuse(session, 400); /* an escape cut short */
        return;
    }
    if (session->component == 1 || session->component == 2) {
        session->bits |= BIT_UNSERVABLE;
    }
    session->path_bytes = path_bytes;
    resolve_path(session);
#if TARNVIK_HTTP_FALLBACK
    offer_fallback(session);
#endif
#if TARNVIK_HTTP_GUARD
    /* The route is known before the first header line: its declared headers are captured. */
    match_route(session);
    session->capture_route = (session->bits & BIT_ROUTE) ? (uint8_t)(session->route + 1u) : 0u;
#endif
}

static void raw_path_byte(tarnvik_http_session* session, unsigned char c) {
    if (session->escape == 0) {
        if (c == '%') {
            session->escape = 1;
        } else {
            path_byte(session, c);
        }
        return;
    }
    if (hex_value(c) < 0) {
        refuse(session, 400);
        return;
    }
    if (session->escape == 1) {
        session->escape_high = (uint8_t)hex_value(c);
        session->escape = 2;
        return;
    }
    session->escape = 0;
    c = (unsigned char)(session->escape_high * 16 + hex_value(c));
    /* An escape that would end a component or the path once decoded is refused. */
    if (c == '\0' || c == '/' || c == '?' || c == '#') {
        refuse(session, 400);
        return;
    }
    path_byte(session, c);
}

static void target_byte(tarnvik_http_session* session, unsigned char c) {
    if (c == ' ') {
        if (session->step == STEP_TARGET) {
            refuse(session, 400); /* no target */
            return;
        }
        if (session->step == STEP_PATH) {
            end_path(session, session->target_bytes);
            if (session->step == STEP_ANSWER) {
                return;
            }
        }
        session->step = STEP_VERSION;
        session->match = 0;
        return;
    }
    if (is_control(c)) {
        refuse(session, 400); /* a Location echoes the query: no byte may end its line */
        return;
    }
    if (++session->target_bytes > TARNVIK_HTTP_TARGET_MAX) {
        refuse(session, 414);
        return;
    }
    switch (session->step) {
    case STEP_TARGET:
        if (c != '/') {
            refuse(session, 400); /* an absolute URL, "*": not a page's path */
            return;
        }
        session->step = STEP_PATH;
        return;
    case STEP_PATH:
        if (c == '?' || c == '#') {
            end_path(session, session->target_bytes - 1u);
            if (session->step == STEP_ANSWER) {
                return;
            }
            if (c == '?') {
                session->bits |= BIT_QUERY;
                session->step = STEP_QUERY;
            } else {
                session->step = STEP_FRAGMENT;
            }
            return;
        }
        raw_path_byte(session, c);
        return;
    case STEP_QUERY:
        if (c == '#') {
            session->step = STEP_FRAGMENT;
        } else if (session->query_length < TARNVIK_HTTP_QUERY_MAX) {
            session->query[session->query_length++] = c;
        } else {
            session->bits |= BIT_QUERY_LONG;
        }
        return;
    default:
        return; /* the fragment, never sent by a browser, is not looked at */
    }
}

static void version_byte(tarnvik_http_session* session, unsigned char c) {
    if (session->match < 7u) {
        if ((char)c != http_version[session->match]) {
            refuse(session, 400);
            return;
        }
        session->match++;
        return;
    }
    if (session->match == 7u) {
        if (c < '0' || c > '9') {
            refuse(session, 400);
            return;
        }
        if (c == '0') {
            session->bits |= BIT_HTTP10;
        }
        session->match++;
        return;
    }
    if (c == '\r') {
        session->step = STEP_LINE_CR;
    } else if (c == '\n') {
        session->step = STEP_LINE;
    } else {
        refuse(session, 400);
    }
}

/* ---- header values -----------------------------------------------------------------------------
 */

/* Where an element of a list value stands. */
enum element_step {
    ELEMENT_BEFORE,    /* spaces before it (the first four in this order: token_element_byte) */
    ELEMENT_WORD,      /* a token being compared with the words wanted */
    ELEMENT_AFTER,     /* spaces after the token */
    ELEMENT_BAD,       /* not of the form wanted, up to the next "," */
    ELEMENT_PARAMETER, /* Accept-Encoding: after ";" */
    ELEMENT_Q,         /* after "q" */
    ELEMENT_Q_VALUE,   /* after "q=" */
    ELEMENT_Q_DIGITS,  /* the qvalue's digits */
    ELEMENT_AFTER_Q,   /* spaces after the qvalue */
    ELEMENT_TAG_W,     /* If-None-Match: after "W" */
    ELEMENT_TAG_OPEN,  /* after "W/": a quote must follow */
    ELEMENT_TAG,       /* inside the quotes */
    ELEMENT_STAR       /* after "*" */
};

static void begin_element(tarnvik_http_session* session) {
    session->element = ELEMENT_BEFORE;
    session->match = 0;
    session->match_set = (tarnvik_http_name_bits)~0u;
    session->value_number = 0;
}

/* The words that list values (Connection, Transfer-Encoding, Accept-Encoding) are compared with,
 * in one table: each header reads the words of its own that a token matched. */
enum list_word {
    WORD_CLOSE,
    WORD_KEEP_ALIVE,
    WORD_CHUNKED,
    WORD_GZIP,
    WORD_X_GZIP,
    WORD_ANY,
#if TARNVIK_HTTP_STREAMED_BODY
    WORD_CONTINUE,
#endif
    WORD_COUNT
};
static const char* const list_words[WORD_COUNT] = {"close",       "keep-alive", "chunked",
                                                   "gzip",        "x-gzip",     "*",
#if TARNVIK_HTTP_STREAMED_BODY
                                                   "100-continue"
#endif
};

/* A list element's token, compared with the list words as it streams by: -1 when it is none. */
static int list_word(const tarnvik_http_session* session) {
    return word_matched(session, list_words, WORD_COUNT);
}

/* A plain token list (Connection, Transfer-Encoding): one token per element, nothing else. Spaces
 * end the token; after them only spaces may follow. */
static void token_element_byte(tarnvik_http_session* session, unsigned char c) {
    if (is_ows(c)) {
        if (session->element == ELEMENT_WORD) {
            session->element = ELEMENT_AFTER;
        }
        return;
    }
    if (session->element > ELEMENT_AFTER) {
        return; /* bad already */
    }
    if (session->element == ELEMENT_AFTER || !is_token_char(c)) {
        session->element = ELEMENT_BAD;
        return;
    }
    session->element = ELEMENT_WORD;
    word_byte(session, list_words, WORD_COUNT, lower_ascii(c));
}

static void end_connection_element(tarnvik_http_session* session) {
    if (session->element == ELEMENT_BAD) {
        return;
    }
    switch (list_word(session)) {
    case WORD_CLOSE:
        session->bits |= BIT_CONN_CLOSE;
        break;
    case WORD_KEEP_ALIVE:
        session->bits |= BIT_CONN_KEEP;
        break;
    default:
        break;
    }
}

static void end_coding_element(tarnvik_http_session* session) {
    if (session->bits & BIT_TE) {
        session->bits |= BIT_TE_MANY;
    }
    session->bits |= BIT_TE;
    session->bits &= ~BIT_TE_CHUNKED_LAST;
    if (session->element != ELEMENT_BAD && list_word(session) == WORD_CHUNKED) {
        session->bits |= BIT_TE_CHUNKED_LAST;
    }
}

#if TARNVIK_HTTP_STREAMED_BODY
/* Expect: 100-continue asks for an interim answer before the body is sent. */
static void end_expect_element(tarnvik_http_session* session) {
    if (session->element != ELEMENT_BAD && list_word(session) == WORD_CONTINUE) {
        session->interim = INTERIM_ASKED;
    }
}
#endif

/* Accept-Encoding: coding [OWS ";" OWS "q=" qvalue] OWS, the qvalue "0" ["." 0*3DIGIT] or "1"
 * ["." 0*3"0"]. Only whether the weight is above zero matters: value_number counts the qvalue's
 * characters in its low byte, with Q_ONE for a leading "1" and Q_SOME for a fraction digit other
 * than "0" above it. An element not of this form accepts nothing. */
#define Q_ONE 0x100u
#define Q_SOME 0x200u

static void quality_char(tarnvik_http_session* session, unsigned char c) {
    const uint32_t count = session->value_number & 0xFFu;
    const int fraction = count >= 2u && count < 5u;
    if (count == 0 && (c == '0' || c == '1')) {
        session->value_number = c == '1' ? Q_ONE : 0u;
    } else if ((count == 1 && c == '.') || (fraction && c == '0')) {
        /* nothing to note */
    } else if (fraction && c >= '1' && c <= '9' && !(session->value_number & Q_ONE)) {
        session->value_number |= Q_SOME;
    } else {
        session->element = ELEMENT_BAD;
        return;
    }
    session->value_number++;
}

static void encoding_element_byte(tarnvik_http_session* session, unsigned char c) {
    switch (session->element) {
    case ELEMENT_BEFORE:
    case ELEMENT_WORD:
    case ELEMENT_AFTER:
        if (c == ';' && session->element != ELEMENT_BEFORE) {
            session->element = ELEMENT_PARAMETER;
            return;
        }
        token_element_byte(session, c);
        return;
    case ELEMENT_PARAMETER:
        if (is_ows(c)) {
            return;
        }
        session->element = (c == 'q' || c == 'Q') ? ELEMENT_Q : ELEMENT_BAD;
        return;
    case ELEMENT_Q:
        session->element = c == '=' ? ELEMENT_Q_VALUE : ELEMENT_BAD;
        return;
    case ELEMENT_Q_VALUE:
    case ELEMENT_Q_DIGITS:
        if (is_ows(c) && session->element == ELEMENT_Q_DIGITS) {
            session->element = ELEMENT_AFTER_Q;
            return;
        }
        session->element = ELEMENT_Q_DIGITS;
        quality_char(session, c);
        return;
    case ELEMENT_AFTER_Q:
        if (!is_ows(c)) {
            session->element = ELEMENT_BAD; /* a second parameter: not a weight */
        }
        return;
    default:
        return;
    }
}

static void end_encoding_element(tarnvik_http_session* session) {
    int word;
    int positive = 1;
    /* Only the coding's name is read when the element is bad: it names gzip, and refuses it. */
    word = list_word(session);
    if (session->element == ELEMENT_BAD || session->element == ELEMENT_PARAMETER ||
        session->element == ELEMENT_Q || session->element == ELEMENT_Q_VALUE) {
        positive = 0;
    } else if (session->element == ELEMENT_Q_DIGITS || session->element == ELEMENT_AFTER_Q) {
        positive = (session->value_number & (Q_ONE | Q_SOME)) != 0;
    }
    if (word == WORD_GZIP || word == WORD_X_GZIP) {
        session->bits |= BIT_GZIP_NAMED;
        if (positive) {
            session->bits |= BIT_GZIP_OK;
        }
    } else if (word == WORD_ANY && positive) {
        session->bits |= BIT_ANY_OK;
    }
}

/* An entry's entity tag after its opening quote, "CCCCCCCC-N\"" (the image's CRC-32 in lower-case
 * hex, the entry's index in decimal, the closing quote), into `tag` (TAG_MAX bytes): its length.
 * With the closing quote in it, a tag received matches whole when its quote matches, since no
 * quote can stand inside one. */
#define TAG_MAX 20u

static uint32_t tag_text(uint32_t crc, uint32_t index, char* tag) {
    uint32_t at;
    for (at = 0; at < 8u; at++) {
        tag[at] = (char)(hex_digits[(crc >> (28u - 4u * at)) & 0xFu] | 0x20); /* digits keep */
    }
    tag[8] = '-';
    at = 9u + decimal_text(index, tag + 9);
    tag[at] = '"';
    return at + 1u;
}

/* The candidates of If-None-Match: bit 0 the plain form's tag, bit 1 the gzip form's. */
static uint32_t candidate(const tarnvik_http_session* session, unsigned bit) {
    return bit == 0 ? session->plain_entry : session->gzip_entry;
}

#if TARNVIK_HTTP_FILE_TAGS
/* Room for a per-file tag, "CCCCCCCC.SIZE.gz\"". */
#define FILE_TAG_MAX 24u

/* Entry `entry`'s tag after its opening quote, into `tag` (FILE_TAG_MAX bytes): the image-wide one
 * without a table; with one, the file's CRC-32 and size, and ".gz" after them for the gzip form of
 * a path (see <tarnvik/http_engine.h>). */
static uint32_t file_tag_text(const tarnvik_http_session* session, uint32_t entry, int gzip_form,
                              char* tag) {
    const uint32_t* tags = tags_of(session);
    tarnvik_file file = {0};
    uint32_t length;
    if (tags == NULL) {
        return tag_text(image_crc_of(session), entry, tag);
    }
    tarnvik_file_at(image_of(session), entry, &file);
    length = tag_text(tags[entry], file.size, tag);
    tag[8] = '.';
    if (gzip_form) {
        static const char gzip_end[4] = {'.', 'g', 'z', '"'}; /* replaces the closing quote */
        memcpy(tag + length - 1u, gzip_end, sizeof gzip_end);
        length += 3u;
    }
    return length;
}
#endif

/* A byte of a tag received, its closing quote too: the candidates whose tags it no longer
 * matches are dropped from match_set. */
static void tag_char(tarnvik_http_session* session, unsigned char c) {
#if !TARNVIK_HTTP_FILE_TAGS
    const uint32_t crc = image_crc_of(session);
#endif
    unsigned bit;
    for (bit = 0; bit < 2; bit++) {
        const uint32_t entry = candidate(session, bit);
#if TARNVIK_HTTP_FILE_TAGS
        /* The second candidate is the gzip form only where the path has two forms. */
        char tag[FILE_TAG_MAX];
        if (entry == TARNVIK_HTTP_NO_ENTRY ||
            session->value_number >=
                file_tag_text(session, entry, bit == 1u && entry != session->plain_entry, tag) ||
            tag[session->value_number] != (char)c) {
#else
        char tag[TAG_MAX];
        if (entry == TARNVIK_HTTP_NO_ENTRY || session->value_number >= tag_text(crc, entry, tag) ||
            tag[session->value_number] != (char)c) {
#endif
            session->match_set &= (tarnvik_http_name_bits) ~(1u << bit);
        }
    }
    session->value_number++;
}

/* If-None-Match: "*", or a list of [W/]"opaque"; a value not of this form is ignored whole, since
 * a condition that cannot be read cannot be said to hold. */
static void tag_element_byte(tarnvik_http_session* session, unsigned char c) {
    switch (session->element) {
    case ELEMENT_BEFORE:
        if (c == '*') {
            session->element = ELEMENT_STAR;
        } else if (c == 'W') {
            session->element = ELEMENT_TAG_W;
        } else if (c == '"') {
            session->element = ELEMENT_TAG;
        } else if (!is_ows(c)) {
            session->element = ELEMENT_BAD;
        }
        return;
    case ELEMENT_TAG_W:
        session->element = c == '/' ? ELEMENT_TAG_OPEN : ELEMENT_BAD;
        return;
    case ELEMENT_TAG_OPEN:
        session->element = c == '"' ? ELEMENT_TAG : ELEMENT_BAD;
        return;
    case ELEMENT_TAG:
        if (c == '"') {
            tag_char(session, c);
            /* The candidates still matched, bits 0 and 1, are BIT_INM_PLAIN and BIT_INM_GZIP. */
            session->bits |= (uint32_t)(session->match_set & 3u) * BIT_INM_PLAIN;
            session->element = ELEMENT_AFTER;
        } else if (c == 0x21u || (c >= 0x23u && c != 0x7Fu)) {
            tag_char(session, c);
        } else {
            session->element = ELEMENT_BAD;
        }
        return;
    case ELEMENT_STAR:
    case ELEMENT_AFTER:
        if (!is_ows(c)) {
            session->element = ELEMENT_BAD;
        }
        return;
    default:
        return;
    }
}

/* "*" stands alone: beside any other element the value is not of the form. */
static void end_tag_element(tarnvik_http_session* session) {
    const uint8_t element = session->element;
    if (element != ELEMENT_AFTER && element != ELEMENT_STAR) {
        session->bits |= BIT_INM_BAD;
    }
    if ((session->bits & BIT_INM_SOME) &&
        (element == ELEMENT_STAR || (session->bits & BIT_INM_STAR))) {
        session->bits |= BIT_INM_BAD;
    }
    session->bits |= BIT_INM_SOME;
    if (element == ELEMENT_STAR) {
        session->bits |= BIT_INM_STAR;
    }
}

/* The end of a list's element: an empty one (no byte but spaces) counts for no header. */
static void end_element(tarnvik_http_session* session) {
    switch (session->element == ELEMENT_BEFORE ? HEADER_OTHER : session->header) {
    case HEADER_CONNECTION:
        end_connection_element(session);
        break;
    case HEADER_TRANSFER_ENCODING:
        end_coding_element(session);
        break;
    case HEADER_ACCEPT_ENCODING:
        end_encoding_element(session);
        break;
    case HEADER_IF_NONE_MATCH:
        end_tag_element(session);
        break;
#if TARNVIK_HTTP_FALLBACK
    case HEADER_ACCEPT:
        end_accept_element(session);
        break;
#endif
#if TARNVIK_HTTP_RANGES
    case HEADER_RANGE:
        end_range_element(session);
        break;
    case HEADER_IF_RANGE:
        end_if_range_element(session);
        break;
#endif
#if TARNVIK_HTTP_STREAMED_BODY
    case HEADER_EXPECT:
        end_expect_element(session);
        break;
#endif
    default:
        break;
    }
    begin_element(session);
}

/* Content-Length: OWS 1*9DIGIT OWS; the element steps say before, in and after the digits. */
static void length_byte(tarnvik_http_session* session, unsigned char c) {
    if (is_ows(c)) {
        if (session->element == ELEMENT_WORD) {
            session->element = ELEMENT_AFTER;
        }
        return;
    }
    if (c < '0' || c > '9' || session->element == ELEMENT_AFTER || session->match >= 9u) {
        refuse(session, 400);
        return;
    }
    session->element = ELEMENT_WORD;
    session->value_number = session->value_number * 10u + (uint32_t)(c - '0');
    session->match++;
}

static void end_length(tarnvik_http_session* session) {
    if (session->element == ELEMENT_BEFORE) {
        refuse(session, 400);
        return;
    }
    if ((session->bits & BIT_HAS_LENGTH) && session->value_number != session->content_length) {
        refuse(session, 400);
        return;
    }
    session->bits |= BIT_HAS_LENGTH;
    session->content_length = session->value_number;
}

static void value_byte(tarnvik_http_session* session, unsigned char c) {
    if (c == ',' && session->header != HEADER_CONTENT_LENGTH &&
        !(session->header == HEADER_IF_NONE_MATCH && session->element == ELEMENT_TAG)) {
        end_element(session);
        return;
    }
    switch (session->header) {
    case HEADER_CONTENT_LENGTH:
        length_byte(session, c);
        return;
    case HEADER_CONNECTION:
    case HEADER_TRANSFER_ENCODING:
#if TARNVIK_HTTP_STREAMED_BODY
    case HEADER_EXPECT:
#endif
        token_element_byte(session, c);
        return;
    case HEADER_ACCEPT_ENCODING:
        encoding_element_byte(session, c);
        return;
    case HEADER_IF_NONE_MATCH:
        tag_element_byte(session, c);
        return;
#if TARNVIK_HTTP_FALLBACK
    case HEADER_ACCEPT:
        accept_element_byte(session, c);
        return;
#endif
#if TARNVIK_HTTP_RANGES
    case HEADER_RANGE:
        range_byte(session, c);
        return;
    case HEADER_IF_RANGE:
        if_range_byte(session, c);
        return;
#endif
    default:
        return;
    }
}

static void end_value(tarnvik_http_session* session) {
#if TARNVIK_HTTP_GUARD
    capture_end_value(session);
#endif
    if (session->header == HEADER_CONTENT_LENGTH) {
        end_length(session);
    } else {
        end_element(session);
    }
    if (session->step == STEP_ANSWER) {
        return;
    }
    session->step = STEP_LINE;
}

/* ---- header names ------------------------------------------------------------------------------
 */

static void begin_value(tarnvik_http_session* session) {
    const int header = word_matched(session, header_names, HEADER_OTHER);
    session->header = (uint8_t)(header < 0 ? HEADER_OTHER : header);
    if (session->header == HEADER_HOST) {
        /* BIT_HOST_TWICE is the bit above BIT_HOST: a Host seen before moves up into it. */
        session->bits |= ((session->bits & BIT_HOST) << 1) | BIT_HOST;
    } else if (session->header == HEADER_ACCEPT_ENCODING) {
        session->bits |= BIT_AE_PRESENT;
    }
#if TARNVIK_HTTP_RANGES
    if (session->header == HEADER_RANGE) {
        begin_range(session);
    }
#endif
#if TARNVIK_HTTP_GUARD
    capture_begin_value(session); /* before begin_element, which sets `match` back to 0 */
#endif
    session->step = STEP_VALUE;
    begin_element(session);
}

static void name_byte_of_header(tarnvik_http_session* session, unsigned char c) {
    if (session->step == STEP_LINE) {
        if (c == '\r') {
            session->step = STEP_END_CR;
            return;
        }
        if (c == '\n') {
            end_head(session);
            return;
        }
        session->step = STEP_NAME;
        session->match = 0;
        session->match_set = (tarnvik_http_name_bits)~0u;
#if TARNVIK_HTTP_GUARD
        capture_begin_name(session);
#endif
    }
    if (c == ':') {
        if (session->match == 0) {
            refuse(session, 400);
            return;
        }
        begin_value(session);
        return;
    }
    /* A space before the colon, or at the start of a line (an obsolete folded line), is refused. */
    if (!is_token_char(c)) {
        refuse(session, 400);
        return;
    }
#if TARNVIK_HTTP_GUARD
    capture_name_byte(session, lower_ascii(c));
#endif
    word_byte(session, header_names, HEADER_OTHER, lower_ascii(c));
}

/* ---- the parser --------------------------------------------------------------------------------
 */

/* A CR ends a line only with the LF after it; a bare CR is refused. */
static void cr_byte(tarnvik_http_session* session, unsigned char c) {
    const uint8_t step = session->step;
    if (c != '\n') {
        refuse(session, 400);
        return;
    }
    session->step = STEP_LINE;
    if (step == STEP_VALUE_CR) {
        end_value(session);
    } else if (step == STEP_END_CR) {
        end_head(session);
    }
}

static void head_byte(tarnvik_http_session* session, unsigned char c) {
    switch (session->step) {
    case STEP_START:
        if (c == '\r' || c == '\n') {
            session->skipped++;
            return;
        }
        session->bits |= BIT_BEGUN;
#if TARNVIK_HTTP_FILE_TAGS
        /* The image may have been swapped since the session became idle. */
        session->run.end = session->engine->image != NULL ? session->engine->image->file_count : 0u;
#endif
        session->step = STEP_METHOD;
        session->match = 0;
        session->match_set = 0x07;
        method_byte(session, c);
        return;
    case STEP_METHOD:
        method_byte(session, c);
        return;
    case STEP_TARGET:
    case STEP_PATH:
    case STEP_QUERY:
    case STEP_FRAGMENT:
        target_byte(session, c);
        return;
    case STEP_VERSION:
        version_byte(session, c);
        return;
    case STEP_LINE_CR:
    case STEP_VALUE_CR:
    case STEP_END_CR:
        cr_byte(session, c);
        return;
    case STEP_LINE:
    case STEP_NAME:
        name_byte_of_header(session, c);
        return;
    case STEP_VALUE:
        if (c == '\r') {
            session->step = STEP_VALUE_CR;
        } else if (c == '\n') {
            end_value(session);
        } else if (is_control(c) && c != '\t') {
            refuse(session, 400);
        } else {
#if TARNVIK_HTTP_GUARD
            capture_value_byte(session, c);
            if (session->step == STEP_ANSWER) {
                return;
            }
#endif
            value_byte(session, c);
        }
        return;
    default:
        return;
    }
}

/* The statuses of a file's answer that send its bytes (a 304 sends none). */
#if TARNVIK_HTTP_RANGES
#define SENDS_A_BODY(status) ((status) == 200 || (status) == 206)
#else
#define SENDS_A_BODY(status) ((status) == 200)
#endif

/* ---- answers written ----------------------------------------------------------------------------
 * An answer's head is never stored: it is written again from the session's state whenever the
 * transport asks, each time from the byte it reached. */

typedef struct writer {
    unsigned char* out;
    size_t capacity;
    size_t skip;   /* bytes of the answer to pass over: those accepted already */
    size_t length; /* bytes written into `out` */
    size_t total;  /* bytes of the answer so far, written or passed over */
} writer;

static void put_bytes(writer* w, const void* bytes, size_t count) {
    const unsigned char* byte = (const unsigned char*)bytes;
    const size_t at = w->total;
    size_t room;
    w->total += count;
    if (at + count <= w->skip) {
        return;
    }
    if (at < w->skip) {
        byte += w->skip - at;
        count -= w->skip - at;
    }
    room = w->capacity - w->length;
    if (count > room) {
        count = room;
    }
    if (count > 0) {
        memcpy(w->out + w->length, byte, count);
        w->length += count;
    }
}

static void put_text(writer* w, const char* text) {
    put_bytes(w, text, strlen(text));
}

static void put_decimal(writer* w, uint32_t value) {
    char digits[10];
    put_bytes(w, digits, decimal_text(value, digits));
}

/* The status lines' codes and reason phrases, one string: a table of pointers would cost four
 * bytes of flash a status. */
static const char status_phrases[] = "200 OK\0"
#if TARNVIK_HTTP_RANGES
                                     "206 Partial Content\0"
#endif
                                     "201 Created\0"
                                     "202 Accepted\0"
                                     "204 No Content\0"
                                     "301 Moved Permanently\0"
                                     "304 Not Modified\0"
                                     "400 Bad Request\0"
#if TARNVIK_HTTP_GUARD
                                     "401 Unauthorized\0"
#endif
                                     "403 Forbidden\0"
                                     "404 Not Found\0"
                                     "405 Method Not Allowed\0"
                                     "406 Not Acceptable\0"
                                     "408 Request Timeout\0"
                                     "409 Conflict\0"
                                     "411 Length Required\0"
                                     "413 Content Too Large\0"
                                     "414 URI Too Long\0"
#if TARNVIK_HTTP_RANGES
                                     "416 Range Not Satisfiable\0"
#endif
                                     "422 Unprocessable Content\0"
                                     "431 Request Header Fields Too Large\0"
                                     "500 Internal Server Error\0"
                                     "501 Not Implemented\0"
                                     "503 Service Unavailable\0";

/* "404 Not Found" for 404, or NULL for a status without a phrase here (a route's own). */
static const char* status_phrase(int status) {
    const char* phrase = status_phrases;
    while (*phrase != '\0') {
        if ((phrase[0] - '0') * 100 + (phrase[1] - '0') * 10 + (phrase[2] - '0') == status) {
            return phrase;
        }
        phrase += strlen(phrase) + 1u;
    }
    return NULL;
}

static void put_status_line(writer* w, int status) {
    const char* phrase = status_phrase(status);
    put_text(w, http_version);
    if (phrase != NULL) {
        put_text(w, phrase);
    } else {
        put_decimal(w, (uint32_t)status);
        put_text(w, " Unknown");
    }
    put_text(w, "\r\n");
}

/* The head's last line, with the Connection header that the connection's fate needs. */
static void put_head_end(writer* w, const tarnvik_http_session* session) {
    if (session->bits & BIT_CLOSE) {
        put_text(w, "Connection: close\r\n\r\n");
    } else if (session->bits & BIT_HTTP10) {
        put_text(w, "Connection: keep-alive\r\n\r\n");
    } else {
        put_text(w, "\r\n");
    }
}

static int has_gzip_form(const tarnvik_http_session* session) {
    return session->gzip_entry != TARNVIK_HTTP_NO_ENTRY &&
           session->gzip_entry != session->plain_entry;
}

static const char* allow_of(unsigned methods) {
    if ((methods & TARNVIK_HTTP_POST) == 0) {
        return "GET, HEAD";
    }
    return (methods & TARNVIK_HTTP_GET) != 0 ? "GET, HEAD, POST" : "POST";
}

#if TARNVIK_HTTP_FALLBACK
/* ---- app routes: the fallback page -------------------------------------------------------------
 * A path that names nothing and whose last component has no "." may be a page of an app that
 * routes in the browser (/settings/wifi): the fallback page answers it. A name with a "." is a
 * file (a script, an image), whose absence stays a 404: a page of HTML in its place would be
 * taken, and cached, as the script. The page goes only to a request whose Accept names HTML
 * (text/html, or text/\*, with a weight above 0): a browser's navigation lists text/html, while
 * fetch(), XMLHttpRequest and most programs send a bare *\/\* (the any-type), and to them a
 * missing path had better stay a 404 than turn into HTML with a 200. */

#define FALLBACK_DOT 1u      /* a "." in the path's last component */
#define FALLBACK_OFFERED 2u  /* the path names nothing: the fallback page stands in */
#define FALLBACK_HTML 4u     /* Accept: text/html, weighed above 0 */
#define FALLBACK_NOT_HTML 8u /* Accept: text/html;q=0 */
#define FALLBACK_TEXT 16u    /* Accept: text/\*, weighed above 0 */

enum accept_word { ACCEPT_HTML, ACCEPT_TEXT, ACCEPT_WORD_COUNT };
static const char* const accept_words[ACCEPT_WORD_COUNT] = {"text/html", "text/*"};

/* The fallback page's entries in `image`, plain and gzip (the plain one again where the image has
 * no .gz of it); 0 when it holds neither. */
static int find_fallback(const tarnvik_image* image, const char* name, uint32_t* plain,
                         uint32_t* gzip) {
    tarnvik_http_run run;
    run.first = 0;
    run.end = image->file_count;
    run.depth = 0;
    narrow_text(image, &run, name);
    *plain = find_in_run(image, run, "");
    *gzip = find_in_run(image, run, ".gz");
    if (*plain == TARNVIK_HTTP_NO_ENTRY && *gzip == TARNVIK_HTTP_NO_ENTRY) {
        return 0;
    }
    if (*gzip == TARNVIK_HTTP_NO_ENTRY) {
        *gzip = *plain;
    }
    return 1;
}

int tarnvik_http_engine_set_fallback(tarnvik_http_engine* engine, const char* name) {
    uint32_t plain;
    uint32_t gzip;
    engine->fallback = NULL;
    if (name == NULL) {
        return 0;
    }
    name += *name == '/';
    if (engine->image == NULL || !find_fallback(engine->image, name, &plain, &gzip)) {
        return -1;
    }
    engine->fallback = name;
    return 0;
}

static void fallback_path_byte(tarnvik_http_session* session, unsigned char c) {
    if (c == '/') {
        session->fallback &= (uint8_t)~FALLBACK_DOT;
    } else if (c == '.') {
        session->fallback |= FALLBACK_DOT;
    }
}

/* At the end of the path: where it names nothing, the fallback page's entries stand in for it,
 * so that If-None-Match is compared with the page's tags as the head streams by. */
static void offer_fallback(tarnvik_http_session* session) {
    const char* name = session->engine->fallback;
    uint32_t plain;
    uint32_t gzip;
    /* Found by name in the image the request is read from: an image swapped in since the page was
     * set may hold it elsewhere, or not at all. */
    if (name == NULL || image_of(session) == NULL ||
        session->plain_entry != TARNVIK_HTTP_NO_ENTRY ||
        session->gzip_entry != TARNVIK_HTTP_NO_ENTRY || (session->bits & BIT_REDIRECT) ||
        (session->fallback & FALLBACK_DOT) ||
        !find_fallback(image_of(session), name, &plain, &gzip)) {
        return;
    }
    session->plain_entry = plain;
    session->gzip_entry = gzip;
    session->fallback |= FALLBACK_OFFERED;
}

/* Whether the fallback page stood in for the path and Accept does not take it: a 404, as
 * without the page. An explicit text/html decides; else text/\*. */
static int fallback_refused(const tarnvik_http_session* session) {
    const uint8_t said = session->fallback;
    if (!(said & FALLBACK_OFFERED)) {
        return 0;
    }
    if (said & FALLBACK_HTML) {
        return 0;
    }
    return (said & FALLBACK_NOT_HTML) || !(said & FALLBACK_TEXT);
}

/* Accept: media-range [weight], read as Accept-Encoding is, a range's token being type "/"
 * subtype. Only text/html and text/\* are looked for; an element with a parameter other than its
 * weight (text/html;level=1) counts for nothing, as in Accept-Encoding. */
static void accept_element_byte(tarnvik_http_session* session, unsigned char c) {
    if (session->element > ELEMENT_AFTER || c == ';' || is_ows(c)) {
        encoding_element_byte(session, c);
        return;
    }
    if (session->element == ELEMENT_AFTER || !(is_token_char(c) || c == '/')) {
        session->element = ELEMENT_BAD;
        return;
    }
    session->element = ELEMENT_WORD;
    word_byte(session, accept_words, ACCEPT_WORD_COUNT, lower_ascii(c));
}

/* Whether an element's weight, when it has one, is above 0, as end_encoding_element decides
 * (which keeps its own copy, so that the engine without this feature is as it was). */
static int weight_above_zero(const tarnvik_http_session* session) {
    if (session->element == ELEMENT_BAD || session->element == ELEMENT_PARAMETER ||
        session->element == ELEMENT_Q || session->element == ELEMENT_Q_VALUE) {
        return 0;
    }
    if (session->element == ELEMENT_Q_DIGITS || session->element == ELEMENT_AFTER_Q) {
        return (session->value_number & (Q_ONE | Q_SOME)) != 0;
    }
    return 1;
}

static void end_accept_element(tarnvik_http_session* session) {
    const int word = word_matched(session, accept_words, ACCEPT_WORD_COUNT);
    const int positive = weight_above_zero(session);
    if (word == ACCEPT_HTML) {
        session->fallback |= positive ? FALLBACK_HTML : FALLBACK_NOT_HTML;
    } else if (word == ACCEPT_TEXT && positive) {
        session->fallback |= FALLBACK_TEXT;
    }
}
#endif

#if TARNVIK_HTTP_RANGES
/* ---- ranges: one byte range of a file ----------------------------------------------------------
 * Range: bytes=first-[last] or bytes=-suffix, read as it streams by. Numbers are held at
 * 2^32 - 1, more than any file of an image, so that a long one never wraps into a small one. A
 * value not of this form, a unit other than bytes, and several ranges (in one header or in
 * several) leave the answer whole, a 200: HTTP lets a server ignore Range, and one range is what
 * a player seeking or a download resuming asks. If-Range holds a tag, compared strongly with the
 * tag of the form sent (a date, a weak tag: the file is sent whole). */

#define RANGE_SPEC 1u      /* a range was read... */
#define RANGE_IGNORED 2u   /* ...but it is not of the form, or not alone */
#define RANGE_SUFFIX 4u    /* bytes=-suffix: its length in range_last */
#define RANGE_HAS_LAST 8u  /* a last byte (or a suffix's length) was given */
#define IF_RANGE_SEEN 16u  /* If-Range was given... */
#define IF_RANGE_PLAIN 32u /* ...with the plain form's tag */
#define IF_RANGE_GZIP 64u  /* ...with the gzip form's (the bit above: see end_if_range_element) */

/* Where a Range value stands. */
enum range_step {
    RANGE_UNIT,  /* "bytes=" being compared */
    RANGE_START, /* before the range */
    RANGE_FIRST, /* the first byte's digits */
    RANGE_LAST,  /* after "-": the last byte's digits */
    RANGE_DIGITS_OF_SUFFIX,
    RANGE_AFTER, /* spaces after the range */
    RANGE_DONE   /* the first range ended: anything more is a second one */
};

static const char range_unit[] = "bytes=";

static void begin_range(tarnvik_http_session* session) {
    if (session->range_flags & RANGE_SPEC) {
        session->range_flags |= RANGE_IGNORED; /* a second Range header */
    }
}

static uint32_t range_digit(uint32_t number, unsigned char c) {
    const uint32_t digit = (uint32_t)(c - '0');
    return number > (0xFFFFFFFFu - digit) / 10u ? 0xFFFFFFFFu : number * 10u + digit;
}

static void range_byte(tarnvik_http_session* session, unsigned char c) {
    const uint8_t step = session->range_step;
    const int digit = c >= '0' && c <= '9';
    if (is_ows(c)) {
        if (step == RANGE_LAST ||
            (step == RANGE_DIGITS_OF_SUFFIX && (session->range_flags & RANGE_HAS_LAST))) {
            session->range_step = RANGE_AFTER;
        } else if (!(step == RANGE_START || step == RANGE_AFTER || step == RANGE_DONE ||
                     (step == RANGE_UNIT && session->match == 0))) {
            session->range_flags |= RANGE_IGNORED; /* spaces inside the unit or a number */
        }
        return;
    }
    session->element = ELEMENT_WORD; /* the element has bytes: end_element reads it */
    if (step == RANGE_UNIT && lower_ascii(c) == (unsigned char)range_unit[session->match]) {
        if (++session->match == sizeof(range_unit) - 1u) {
            session->range_step = RANGE_START;
        }
    } else if (step == RANGE_START && (digit || c == '-')) {
        session->range_step = digit ? RANGE_FIRST : RANGE_DIGITS_OF_SUFFIX;
        session->range_flags |= digit ? 0u : RANGE_SUFFIX;
        session->range_first = digit ? (uint32_t)(c - '0') : 0u;
    } else if (step == RANGE_FIRST && (digit || c == '-')) {
        session->range_step = digit ? RANGE_FIRST : RANGE_LAST;
        session->range_first = digit ? range_digit(session->range_first, c) : session->range_first;
    } else if ((step == RANGE_LAST || step == RANGE_DIGITS_OF_SUFFIX) && digit) {
        session->range_flags |= RANGE_HAS_LAST;
        session->range_last = range_digit(session->range_last, c);
    } else if (step != RANGE_DONE) {
        session->range_flags |= RANGE_IGNORED;
        session->range_step = RANGE_DONE;
    }
}

/* A range ends at "," or at the value's end. */
static void end_range_element(tarnvik_http_session* session) {
    const uint8_t step = session->range_step;
    const uint8_t flags = session->range_flags;
    const int whole = step == RANGE_LAST || step == RANGE_AFTER ||
                      (step == RANGE_DIGITS_OF_SUFFIX && (flags & RANGE_HAS_LAST));
    /* first-last with last before first is not a range */
    const int backwards = !(flags & RANGE_SUFFIX) && (flags & RANGE_HAS_LAST) &&
                          session->range_last < session->range_first;
    /* A second range, a range cut short or backwards: the whole file is sent. */
    const int ignored = (flags & RANGE_SPEC) || !whole || backwards;
    session->range_flags = (uint8_t)(flags | RANGE_SPEC | (ignored ? RANGE_IGNORED : 0u));
    session->range_step = RANGE_DONE;
}

/* If-Range: one strong tag ("..."), compared with both forms' tags as tag_char compares
 * If-None-Match's. Anything else is never the tag of what is sent: a date (whose comma ends an
 * element of the list, so its pieces are read as elements), a weak tag, a second element. */
static void if_range_byte(tarnvik_http_session* session, unsigned char c) {
    switch (session->element) {
    case ELEMENT_BEFORE:
        if (c == '"') {
            session->element = ELEMENT_TAG;
        } else if (!is_ows(c)) {
            session->element = ELEMENT_BAD;
        }
        return;
    case ELEMENT_TAG:
        if (c == '"') {
            session->element = ELEMENT_AFTER;
        } else if (!(c == 0x21u || (c >= 0x23u && c != 0x7Fu))) {
            session->element = ELEMENT_BAD;
            return;
        }
        tag_char(session, c);
        return;
    case ELEMENT_AFTER:
        if (!is_ows(c)) {
            session->element = ELEMENT_BAD;
        }
        return;
    default:
        return;
    }
}

static void end_if_range_element(tarnvik_http_session* session) {
    if (session->range_flags & IF_RANGE_SEEN) {
        session->range_flags &= (uint8_t) ~(IF_RANGE_PLAIN | IF_RANGE_GZIP);
        return;
    }
    session->range_flags |= IF_RANGE_SEEN;
    if (session->element == ELEMENT_AFTER) {
        /* The candidates still matched, bits 0 and 1, are IF_RANGE_PLAIN and IF_RANGE_GZIP. */
        session->range_flags |= (uint8_t)((session->match_set & 3u) * IF_RANGE_PLAIN);
    }
}

/* Whether If-Range, if given, names the tag of the form to be sent. */
static int if_range_holds(const tarnvik_http_session* session) {
    const uint8_t flags = session->range_flags;
    if (!(flags & IF_RANGE_SEEN)) {
        return 1;
    }
    return ((flags & IF_RANGE_PLAIN) && session->entry == session->plain_entry) ||
           ((flags & IF_RANGE_GZIP) && session->entry == session->gzip_entry);
}

/* A file's 200 to a GET becomes a 206 of the range asked, or a 416 when the range begins past the
 * end. HEAD sends no body, so no range either (HTTP defines ranges for GET alone). A gzip form's
 * range is of its bytes as sent, the encoded ones. */
static void apply_range(tarnvik_http_session* session) {
    tarnvik_file file = {0};
    uint32_t first = session->range_first;
    uint32_t last;
    if (session->answer != ANSWER_FILE || session->status != 200 ||
        session->method != TARNVIK_HTTP_GET ||
        (session->range_flags & (RANGE_SPEC | RANGE_IGNORED)) != RANGE_SPEC ||
        !if_range_holds(session)) {
        return;
    }
    tarnvik_file_at(image_of(session), session->entry, &file);
    last = file.size - 1u; /* of a file of 0 bytes, no range can be sent: first >= size below */
    if (session->range_flags & RANGE_SUFFIX) {
        if (file.size == 0) {
            return; /* the last n bytes of nothing: the whole, empty, file */
        }
        first = session->range_last < file.size ? file.size - session->range_last : 0u;
        first = session->range_last == 0 ? file.size : first;
    } else if ((session->range_flags & RANGE_HAS_LAST) && session->range_last < last) {
        last = session->range_last;
    }
    if (first >= file.size) {
        session->status = 416;
        session->answer = ANSWER_STATUS;
        session->range_last = file.size;
        return;
    }
    session->status = 206;
    session->range_first = first;
    session->range_last = last;
}

static void put_range_headers(writer* w, const tarnvik_http_session* session) {
    const int status = session->status;
    const int file = session->answer == ANSWER_FILE;
    if (file && status == 206) {
        tarnvik_file sent = {0};
        tarnvik_file_at(image_of(session), session->entry, &sent);
        if (session->bits & BIT_SENT_GZIP) {
            put_text(w, "Content-Encoding: gzip\r\n");
        }
        put_text(w, "Content-Range: bytes ");
        put_decimal(w, session->range_first);
        put_text(w, "-");
        put_decimal(w, session->range_last);
        put_text(w, "/");
        put_decimal(w, sent.size);
        put_text(w, "\r\n");
    } else if (session->answer == ANSWER_STATUS && status == 416) {
        put_text(w, "Content-Range: bytes */");
        put_decimal(w, session->range_last);
        put_text(w, "\r\n");
    }
    if (file && (status == 200 || status == 206)) {
        put_text(w, "Accept-Ranges: bytes\r\n");
    }
}

#endif

/* A name's bytes as a path: what may stand in a path segment as it is, the rest escaped. */
static void put_escaped(writer* w, const char* name, size_t length) {
    size_t i;
    for (i = 0; i < length; i++) {
        const unsigned char c = (unsigned char)name[i];
        if (in_set(path_chars, c)) {
            put_bytes(w, &name[i], 1);
        } else {
            char escape[3];
            escape[0] = '%';
            escape[1] = hex_digits[c >> 4];
            escape[2] = hex_digits[c & 0xFu];
            put_bytes(w, escape, 3);
        }
    }
}

/* The folder's own name, from the image: the run's entries all begin with it. */
static void put_location(writer* w, const tarnvik_http_session* session) {
    tarnvik_file file = {0};
    tarnvik_file_at(image_of(session), session->run.first, &file);
    put_text(w, "Location: /");
    put_escaped(w, file.name, session->run.depth);
    put_text(w, "/");
    if ((session->bits & BIT_QUERY) && !(session->bits & BIT_QUERY_LONG)) {
        put_text(w, "?");
        put_bytes(w, session->query, session->query_length);
    }
    put_text(w, "\r\n");
}

static void put_etag(writer* w, const tarnvik_http_session* session) {
#if TARNVIK_HTTP_FILE_TAGS
    char tag[FILE_TAG_MAX];
    put_text(w, "ETag: \"");
    put_bytes(w, tag,
              file_tag_text(session, session->entry, (session->bits & BIT_SENT_GZIP) != 0, tag));
#else
    char tag[TAG_MAX];
    put_text(w, "ETag: \"");
    put_bytes(w, tag, tag_text(image_crc_of(session), session->entry, tag));
#endif
    put_text(w, "\r\n");
}

#if TARNVIK_HTTP_FILE_TAGS
/* The Cache-Control of the file answered (200 or 304) from the first rule that matches its name,
 * the gzip form's without its ".gz"; "no-cache" for a file that none matches and for a route. */
static void put_cache_control(writer* w, const tarnvik_http_session* session) {
    const tarnvik_http_engine* engine = session->engine;
    const char* value = NULL;
    if (session->answer == ANSWER_FILE && engine->cache_rule_count > 0) {
        tarnvik_file file = {0};
        const uint32_t gzip = (session->bits & BIT_SENT_GZIP) ? 3u : 0u;
        tarnvik_file_at(image_of(session), session->entry, &file);
        value = tarnvik_cache_value_of(engine->cache_rules, engine->cache_rule_count, file.name,
                                       file.name_length - gzip);
    }
    put_text(w, "Cache-Control: ");
    put_text(w, value != NULL ? value : "no-cache");
    put_text(w, "\r\n");
}
#endif

/* The head of every kind of answer, its headers in one order: a status of the engine's own, a
 * file's 200 or 304, a route's reply. `type` NULL: no body is described (a 304). */
static void write_head(writer* w, const tarnvik_http_session* session, const char* type,
                       uint32_t length) {
    const int status = session->status;
    const int file = session->answer == ANSWER_FILE;
    const int own = session->answer == ANSWER_STATUS; /* a route's 405 has no Allow of ours */
    put_status_line(w, status);
    if (type != NULL) {
        put_text(w, "Content-Type: ");
        put_text(w, type);
        put_text(w, "\r\nContent-Length: ");
        put_decimal(w, length);
        put_text(w, "\r\n");
    }
    if (file && (session->bits & BIT_SENT_GZIP) && status == 200) {
        put_text(w, "Content-Encoding: gzip\r\n");
    }
#if TARNVIK_HTTP_RANGES
    put_range_headers(w, session);
#endif
    if (own && status == 405) {
        put_text(w, "Allow: ");
        put_text(w, (session->bits & BIT_ROUTE) ? allow_of(chosen_route(session)->methods)
                                                : "GET, HEAD");
        put_text(w, "\r\n");
    }
    if ((own && status == 406) || (file && has_gzip_form(session))) {
        put_text(w, "Vary: Accept-Encoding\r\n");
    }
#if TARNVIK_HTTP_FALLBACK
    if (file && (session->fallback & FALLBACK_OFFERED)) {
        put_text(w, "Vary: Accept\r\n"); /* beside the line above: a list in two lines */
    }
#endif
    if (own && status == 301) {
        put_location(w, session);
    }
#if TARNVIK_HTTP_GUARD
    if (own && status == 401) {
        put_text(w, "WWW-Authenticate: Basic realm=\"");
        put_text(w, session->engine->realm);
        put_text(w, "\", charset=\"UTF-8\"\r\n");
    }
#endif
    if (file) {
        put_etag(w, session);
    }
    if (!own) {
#if TARNVIK_HTTP_FILE_TAGS
        put_cache_control(w, session);
#else
        put_text(w, "Cache-Control: no-cache\r\n");
#endif
    }
    put_head_end(w, session);
}

/* An answer decided by the engine or a file's head: written from the session's state alone. A
 * status of the engine's own has a one-line text body, its code and phrase. Returns the length of
 * the file's body that follows the head from the image, 0 for none. */
static uint32_t write_answer(writer* w, const tarnvik_http_session* session) {
    tarnvik_file file = {0};
    size_t gzip;
#if TARNVIK_HTTP_EVENTS
    if (session->answer == ANSWER_EVENTS) {
        write_events_head(w, session);
        return 0;
    }
#endif
    if (session->answer == ANSWER_STATUS) {
        const char* phrase = status_phrase(session->status);
        write_head(w, session, "text/plain", (uint32_t)(strlen(phrase) + 1u));
        if (session->method != TARNVIK_HTTP_HEAD) {
            put_text(w, phrase);
            put_text(w, "\n");
        }
        return 0;
    }
    if (!SENDS_A_BODY(session->status)) {
        write_head(w, session, NULL, 0); /* a 304 describes no body */
        return 0;
    }
    gzip = (session->bits & BIT_SENT_GZIP) ? 3u : 0u;
    tarnvik_file_at(image_of(session), session->entry, &file);
#if TARNVIK_HTTP_RANGES
    if (session->status == 206) {
        file.size = session->range_last - session->range_first + 1u; /* what is sent of it */
    }
#endif
    write_head(w, session, tarnvik_mime_type(file.name, file.name_length - gzip), file.size);
    return session->method != TARNVIK_HTTP_HEAD ? file.size : 0u;
}

/* A writer of `capacity` bytes into `out` (NULL and 0: one that only counts), which passes over
 * the answer's first `skip` bytes. */
static writer writer_into(void* out, size_t capacity, size_t skip) {
    writer w;
    w.out = (unsigned char*)out;
    w.capacity = capacity;
    w.skip = skip;
    w.length = 0;
    w.total = 0;
    return w;
}

/* Moves `count` bytes from `from` up to `to` (at `from` or above; the two may overlap), from the
 * last byte down: memmove would bring the C library's copy, several times this loop's size. */
static void move_up(char* to, const char* from, size_t count) {
    while (count > 0) {
        count--;
        to[count] = from[count];
    }
}

/* What a route's callbacks are asked: the request as the head gave it, and its body. */
static void route_request(const tarnvik_http_session* session, tarnvik_http_request* request) {
    const tarnvik_http_route* route = chosen_route(session);
    request->method = session->method;
    request->path = route->path;
    request->path_length = strlen(route->path);
    request->query = (session->bits & BIT_QUERY) ? (const char*)session->query : NULL;
    request->query_length = session->query_length;
    request->body = (session->bits & BIT_STORE_BODY) ? session->engine->buffer : NULL;
    request->body_length = (session->bits & BIT_STORE_BODY) ? session->content_length : 0u;
#if TARNVIK_HTTP_GUARD
    request->session = session;
#endif
#if TARNVIK_HTTP_STREAMED_BODY
    if (route_sink(session) != NULL) {
        request->body_length = session->content_length; /* taken by the sink, not stored */
    }
#endif
}

/* A route's answer, in the engine's buffer: the handler writes the body after room for the head,
 * and the head, written at the start of that room, is moved up to the body. A reply the handler
 * got wrong gives 500. */
static void run_route(tarnvik_http_session* session) {
    tarnvik_http_engine* engine = session->engine;
    const tarnvik_http_route* route = chosen_route(session);
    char* const body = engine->buffer + TARNVIK_HTTP_BODY_MAX + TARNVIK_HTTP_ROUTE_HEAD_MAX;
    tarnvik_http_request request;
    tarnvik_http_reply reply;
    writer w;
    size_t head;
    route_request(session, &request);
    reply.status = 200;
    reply.content_type = "text/plain";
    reply.body = body;
    reply.body_capacity = TARNVIK_HTTP_REPLY_MAX;
    reply.body_length = 0;
    route->handler(route->context, &request, &reply);
    session->status = (uint16_t)(reply.status >= 200 && reply.status <= 599 ? reply.status : 500);
    w = writer_into(engine->buffer + TARNVIK_HTTP_BODY_MAX, TARNVIK_HTTP_ROUTE_HEAD_MAX, 0);
    write_head(&w, session, reply.content_type, (uint32_t)reply.body_length);
    head = w.total;
    if (reply.content_type == NULL || reply.status != session->status ||
        reply.body_length > TARNVIK_HTTP_REPLY_MAX || head > TARNVIK_HTTP_ROUTE_HEAD_MAX) {
        release_buffer(session);
        session->status = 500;
        session->answer = ANSWER_STATUS;
        return;
    }
    move_up(body - head, engine->buffer + TARNVIK_HTTP_BODY_MAX, head);
    session->route_start = (uint16_t)(TARNVIK_HTTP_BODY_MAX + TARNVIK_HTTP_ROUTE_HEAD_MAX - head);
    session->answer_length =
        (uint32_t)(head + (session->method == TARNVIK_HTTP_HEAD ? 0u : reply.body_length));
    session->head_length = session->answer_length;
}

/* The answer's length, once it is decided; for a route, once its handler has run. */
static void measure_answer(tarnvik_http_session* session) {
    writer w = writer_into(NULL, 0, 0);
    const uint32_t body = write_answer(&w, session);
    session->head_length = (uint32_t)w.total;
    session->answer_length = session->head_length + body;
}

int tarnvik_http_pull(tarnvik_http_session* session, size_t room, void* scratch,
                      size_t scratch_size, tarnvik_http_chunk* chunk) {
    writer w;
    size_t left;
#if TARNVIK_HTTP_STREAMED_BODY
    if (interim_pending(session) && room != 0 && scratch_size != 0) {
        return pull_continue(session, room, scratch, scratch_size, chunk);
    }
#endif
    if (session->step != STEP_ANSWER || room == 0 || scratch_size == 0) {
        return 0;
    }
    if (session->answer == ANSWER_ROUTE && session->answer_length == 0) {
        if (room < TARNVIK_HTTP_ROUTE_HEAD_MAX + TARNVIK_HTTP_REPLY_MAX || !claim_buffer(session)) {
            return 0;
        }
        run_route(session);
    }
    if (session->answer_length == 0) {
        measure_answer(session);
    }
#if TARNVIK_HTTP_EVENTS
    if (session->stream != NULL && session->sent >= session->head_length) {
        return pull_events(session, room, chunk);
    }
#endif
    left = session->answer_length - session->sent;
    chunk->flags = 0;
    if (session->answer == ANSWER_ROUTE) {
        chunk->data =
            (const unsigned char*)session->engine->buffer + session->route_start + session->sent;
        chunk->length = left < room ? left : room;
    } else if (session->sent < session->head_length) {
        w = writer_into(scratch, scratch_size < room ? scratch_size : room, session->sent);
        write_answer(&w, session);
        chunk->data = (const unsigned char*)scratch;
        chunk->length = w.length;
    } else {
        tarnvik_file file = {0};
        tarnvik_file_at(image_of(session), session->entry, &file);
        chunk->data = file.data + (session->sent - session->head_length);
#if TARNVIK_HTTP_RANGES
        chunk->data += session->status == 206 ? session->range_first : 0u;
#endif
        chunk->length = left < room ? left : room;
        chunk->flags = TARNVIK_HTTP_CHUNK_STABLE;
    }
    if (chunk->length < left) {
        chunk->flags |= TARNVIK_HTTP_CHUNK_MORE;
    }
    return 1;
}

void tarnvik_http_sent(tarnvik_http_session* session, size_t count) {
#if TARNVIK_HTTP_STREAMED_BODY
    if (interim_pending(session)) {
        sent_continue(session, count); /* the last pull gave interim bytes */
        return;
    }
#endif
    if (session->step != STEP_ANSWER || session->answer_length == 0) {
        return;
    }
#if TARNVIK_HTTP_EVENTS
    if (events_sent(session, count)) {
        return;
    }
#endif
    if (count > session->answer_length - session->sent) {
        count = session->answer_length - session->sent;
    }
    session->sent += (uint32_t)count;
    session->progress += (uint32_t)count;
    if (session->sent < session->answer_length) {
        return;
    }
    release_buffer(session);
    if (session->bits & (BIT_CLOSE | BIT_ENDED)) {
        session->step = STEP_DONE;
        session->state = TARNVIK_HTTP_DONE;
        return;
    }
    begin_request(session);
}

/* ---- the interface -----------------------------------------------------------------------------
 */

void tarnvik_http_engine_init(tarnvik_http_engine* engine, const tarnvik_image* image,
                              uint32_t image_crc32) {
    memset(engine, 0, sizeof(*engine));
    engine->image = image;
    engine->image_crc32 = image_crc32;
#if TARNVIK_HTTP_GUARD
    engine->realm = "tarnvik";
#endif
}

/* A route's body_max over the engine's limit; a route with a sink has none of its own, but needs
 * each of its callbacks. */
static int body_max_wrong(const tarnvik_http_route* route) {
#if TARNVIK_HTTP_STREAMED_BODY
    if (route->sink != NULL) {
        return route->sink->begin == NULL || route->sink->piece == NULL || route->sink->end == NULL;
    }
#endif
    return route->body_max > TARNVIK_HTTP_BODY_MAX;
}

#if TARNVIK_HTTP_FILE_TAGS
int tarnvik_http_file_tags(const tarnvik_image* image, uint32_t* tags, size_t capacity) {
    uint32_t i;
    if (image == NULL || tags == NULL || capacity < image->file_count) {
        return -1;
    }
    for (i = 0; i < image->file_count; i++) {
        tarnvik_file file = {0};
        tarnvik_file_at(image, i, &file);
        tags[i] = tarnvik_crc32(0, file.data, file.size);
    }
    return 0;
}

void tarnvik_http_engine_set_image(tarnvik_http_engine* engine, const tarnvik_image* image,
                                   uint32_t image_crc32, const uint32_t* file_tags) {
    engine->image = image;
    engine->image_crc32 = image_crc32;
    engine->file_tags = image != NULL ? file_tags : NULL;
}

int tarnvik_http_engine_set_cache_rules(tarnvik_http_engine* engine,
                                        const tarnvik_cache_rule* rules, size_t count) {
    size_t i;
    engine->cache_rules = NULL;
    engine->cache_rule_count = 0;
    if (count > 0 && rules == NULL) {
        return -1;
    }
    for (i = 0; i < count; i++) {
        if (rules[i].glob == NULL || rules[i].value == NULL ||
            tarnvik_cache_value_problem(rules[i].value, strlen(rules[i].value)) != NULL) {
            return -1;
        }
    }
    engine->cache_rules = rules;
    engine->cache_rule_count = (uint32_t)count;
    return 0;
}
#endif

int tarnvik_http_engine_set_routes(tarnvik_http_engine* engine, const tarnvik_http_route* routes,
                                   size_t count) {
    size_t i;
    engine->routes = NULL;
    engine->route_count = 0;
    if (count > TARNVIK_HTTP_ROUTES_MAX || (count > 0 && routes == NULL)) {
        return -1;
    }
    for (i = 0; i < count; i++) {
        if (routes[i].path == NULL || routes[i].path[0] != '/' ||
            ROUTE_HANDLER_MISSING(&routes[i]) || body_max_wrong(&routes[i])) {
            return -1;
        }
    }
#if TARNVIK_HTTP_GUARD
    if (!routes_declare_few(routes, count)) {
        return -1;
    }
#endif
    engine->routes = routes;
    engine->route_count = (uint32_t)count;
    return 0;
}

/* Ready for the next request on the same connection. */
static void begin_request(tarnvik_http_session* session) {
    tarnvik_http_engine* engine = session->engine;
    const uint32_t progress = session->progress;
    const uint32_t kept = session->bits & BIT_ENDED;
    memset(session, 0, sizeof(*session));
    session->engine = engine;
    session->progress = progress;
    session->bits = kept;
    session->run.first = 0;
    session->run.end = engine->image != NULL ? engine->image->file_count : 0u;
    session->plain_entry = TARNVIK_HTTP_NO_ENTRY;
    session->gzip_entry = TARNVIK_HTTP_NO_ENTRY;
    session->entry = TARNVIK_HTTP_NO_ENTRY;
    session->step = STEP_START;
    session->state = TARNVIK_HTTP_IDLE;
}

void tarnvik_http_session_begin(tarnvik_http_session* session, tarnvik_http_engine* engine) {
    /* begin_request clears the rest, keeping only these. */
    session->engine = engine;
    session->progress = 0;
    session->bits = 0;
    begin_request(session);
}

void tarnvik_http_session_end(tarnvik_http_session* session) {
#if TARNVIK_HTTP_STREAMED_BODY
    abandon_stream(session);
#endif
    release_buffer(session);
#if TARNVIK_HTTP_EVENTS
    end_event_stream(session, session->event_state);
#endif
    session->step = STEP_DONE;
    session->state = TARNVIK_HTTP_DONE;
}

int tarnvik_http_can_push(const tarnvik_http_session* session) {
#if TARNVIK_HTTP_EVENTS
    if (session->stream != NULL) {
        return 1; /* thrown away: see tarnvik_http_push */
    }
#endif
    if (session->step == STEP_ANSWER || session->step == STEP_DONE) {
        return 0;
    }
    if (session->step == STEP_BODY && (session->bits & BIT_STORE_BODY)) {
        const tarnvik_http_session* owner = session->engine->buffer_owner;
        return owner == NULL || owner == session;
    }
    return 1;
}

/* Takes body bytes: into the engine's buffer for a route's POST, else skipped. */
static size_t body_bytes(tarnvik_http_session* session, const unsigned char* bytes, size_t length) {
    size_t taken = length < session->body_left ? length : session->body_left;
#if TARNVIK_HTTP_STREAMED_BODY
    if (streams_body(session)) {
        return stream_bytes(session, bytes, length);
    }
#endif
    if (session->bits & BIT_STORE_BODY) {
        if (!claim_buffer(session)) {
            return 0;
        }
        memcpy(session->engine->buffer + (session->content_length - session->body_left), bytes,
               taken);
    }
    session->body_left -= (uint32_t)taken;
    if (session->body_left == 0) {
        decide(session);
    }
    return taken;
}

size_t tarnvik_http_push(tarnvik_http_session* session, const void* bytes, size_t length) {
    const unsigned char* byte = (const unsigned char*)bytes;
    size_t taken = 0;
#if TARNVIK_HTTP_EVENTS
    if (session->stream != NULL) {
        /* The stream's answer never ends, so nothing after its request could be answered; its
         * bytes are taken so that they pin no buffer of the transport's, and are no progress. */
        return length;
    }
#endif
    while (taken < length && tarnvik_http_can_push(session)) {
        if (session->step == STEP_BODY) {
            size_t part = body_bytes(session, byte + taken, length - taken);
            if (part == 0) {
                break;
            }
            taken += part;
            continue;
        }
        if (++session->head_bytes > TARNVIK_HTTP_HEAD_MAX) {
            taken++;
            refuse(session, 431);
            break;
        }
        if (session->state == TARNVIK_HTTP_IDLE) {
            session->state = TARNVIK_HTTP_RECEIVING;
#if TARNVIK_HTTP_IMAGE_SWAP
            take_image(session);
#endif
        }
        head_byte(session, byte[taken]);
        taken++;
    }
    session->progress += (uint32_t)taken;
    return taken;
}

void tarnvik_http_push_end(tarnvik_http_session* session) {
    session->bits |= BIT_ENDED;
#if TARNVIK_HTTP_EVENTS
    if (session->stream != NULL) {
        end_event_stream(session, TARNVIK_HTTP_EVENTS_NONE); /* its reader has gone */
        return;
    }
#endif
    if (session->step == STEP_ANSWER || session->step == STEP_DONE) {
        return;
    }
#if TARNVIK_HTTP_STREAMED_BODY
    abandon_stream(session);
#endif
    if (session->bits & BIT_BEGUN) {
        refuse(session, 400);
        return;
    }
    session->step = STEP_DONE;
    session->state = TARNVIK_HTTP_DONE;
}

void tarnvik_http_timeout(tarnvik_http_session* session) {
    if (session->step == STEP_ANSWER || session->step == STEP_DONE) {
        return;
    }
#if TARNVIK_HTTP_STREAMED_BODY
    abandon_stream(session);
#endif
    if (session->bits & BIT_BEGUN) {
        refuse(session, 408);
        return;
    }
    session->step = STEP_DONE;
    session->state = TARNVIK_HTTP_DONE;
}

int tarnvik_http_state(const tarnvik_http_session* session) {
    return session->state;
}

int tarnvik_http_closes(const tarnvik_http_session* session) {
    return (session->bits & BIT_CLOSE) != 0 || session->state == TARNVIK_HTTP_DONE;
}

uint32_t tarnvik_http_progress(const tarnvik_http_session* session) {
    return session->progress;
}

void tarnvik_http_outcome_of(const tarnvik_http_session* session, tarnvik_http_outcome* outcome) {
    outcome->status = session->status;
    outcome->method = session->method;
    outcome->entry = session->answer == ANSWER_FILE ? session->entry : TARNVIK_HTTP_NO_ENTRY;
    outcome->skipped = session->skipped;
    outcome->method_bytes = session->method_bytes;
    outcome->target_bytes = session->target_bytes;
    outcome->path_bytes = session->path_bytes;
}

/* ---- server-sent events -------------------------------------------------------------------------
 * A stream's events are framed into its own ring of TARNVIK_HTTP_EVENT_BUFFER bytes when the
 * firmware sends them, and handed out from there after the stream's head, to be copied. */
#if TARNVIK_HTTP_EVENTS

static int route_is_stream(const tarnvik_http_route* route) {
    return (route->methods & TARNVIK_HTTP_EVENT_STREAM) != 0;
}

static tarnvik_http_stream* free_stream(const tarnvik_http_engine* engine) {
    uint32_t i;
    for (i = 0; i < engine->stream_count; i++) {
        if (engine->streams[i].session == NULL) {
            return &engine->streams[i];
        }
    }
    return NULL;
}

/* A stream route's GET takes a free stream, or gets 503; its HEAD gets the head alone. The stream's
 * end is the connection's: it has no length, so the head says Connection: close. */
static void open_stream(tarnvik_http_session* session) {
    tarnvik_http_stream* stream;
    if (session->method == TARNVIK_HTTP_HEAD) {
        begin_answer(session, 200, ANSWER_EVENTS);
        return;
    }
    stream = free_stream(session->engine);
    if (stream == NULL) {
        begin_answer(session, 503, ANSWER_STATUS);
        return;
    }
    stream->session = session;
    stream->start = 0;
    stream->length = 0;
    stream->route = session->route;
    session->stream = stream;
    session->event_state = TARNVIK_HTTP_EVENTS_OPEN;
    session->bits |= BIT_CLOSE;
    begin_answer(session, 200, ANSWER_EVENTS);
}

static void write_events_head(writer* w, const tarnvik_http_session* session) {
    put_status_line(w, session->status);
    put_text(w, "Content-Type: text/event-stream\r\nCache-Control: no-cache\r\n");
    put_head_end(w, session);
}

/* The stream's bytes from `start` up to its ring's end at most: a second pull gives the rest. */
static int pull_events(tarnvik_http_session* session, size_t room, tarnvik_http_chunk* chunk) {
    const tarnvik_http_stream* stream = session->stream;
    size_t length = stream->length;
    if (length == 0) {
        return 0;
    }
    if (length > TARNVIK_HTTP_EVENT_BUFFER - stream->start) {
        length = TARNVIK_HTTP_EVENT_BUFFER - stream->start;
    }
    chunk->data = (const unsigned char*)stream->bytes + stream->start;
    chunk->length = length < room ? length : room;
    chunk->flags = chunk->length < stream->length ? TARNVIK_HTTP_CHUNK_MORE : 0u;
    return 1;
}

/* Bytes of a stream's answer accepted: of its head first, then of its ring. 0 for any other
 * answer. */
static int events_sent(tarnvik_http_session* session, size_t count) {
    tarnvik_http_stream* stream = session->stream;
    size_t head_left;
    if (stream == NULL) {
        return 0;
    }
    head_left = session->head_length - session->sent;
    if (count <= head_left) {
        session->sent += (uint32_t)count;
    } else {
        size_t body = count - head_left;
        if (body > stream->length) {
            body = stream->length;
        }
        session->sent = session->head_length;
        stream->start = (uint16_t)((stream->start + body) % TARNVIK_HTTP_EVENT_BUFFER);
        stream->length = (uint16_t)(stream->length - body);
        count = head_left + body;
    }
    session->progress += (uint32_t)count;
    return 1;
}

/* The stream is over, its storage free: the session is DONE, `why` saying whether it was dropped.
 */
static void end_event_stream(tarnvik_http_session* session, uint8_t why) {
    if (session->stream == NULL) {
        return;
    }
    session->stream->session = NULL;
    session->stream = NULL;
    session->event_state = why;
    session->step = STEP_DONE;
    session->state = TARNVIK_HTTP_DONE;
}

/* Appends `count` bytes to the stream's ring, which has room for them. */
static void stream_put(tarnvik_http_stream* stream, const char* bytes, size_t count) {
    size_t at = (stream->start + stream->length) % TARNVIK_HTTP_EVENT_BUFFER;
    size_t i;
    for (i = 0; i < count; i++) {
        stream->bytes[at] = bytes[i];
        at = at + 1u == TARNVIK_HTTP_EVENT_BUFFER ? 0u : at + 1u;
    }
    stream->length = (uint16_t)(stream->length + count);
}

static size_t stream_room(const tarnvik_http_stream* stream) {
    return TARNVIK_HTTP_EVENT_BUFFER - stream->length;
}

static int has_byte(const char* bytes, size_t length, char byte) {
    return length > 0 && memchr(bytes, byte, length) != NULL;
}

size_t tarnvik_http_event_size(const char* event, const char* data, size_t length) {
    const size_t event_length = event != NULL ? strlen(event) : 0u;
    size_t size = 1u; /* the empty line that ends it */
    size_t i;
    if ((length > 0 && data == NULL) || has_byte(data, length, '\r') ||
        has_byte(data, length, '\0') || has_byte(event, event_length, '\r') ||
        has_byte(event, event_length, '\n')) {
        return 0;
    }
    if (event_length > 0) {
        size += 8u + event_length; /* "event: " NAME LF */
    }
    size += 7u; /* the first line's "data: " and LF; every LF of the data begins another */
    for (i = 0; i < length; i++) {
        size += data[i] == '\n' ? 7u : 1u;
    }
    return size;
}

/* The event framed into the stream, which has room for it: the data's LFs each end a line. */
static void frame_event(tarnvik_http_stream* stream, const char* event, const char* data,
                        size_t length) {
    size_t line = 0;
    size_t i;
    if (event != NULL && event[0] != '\0') {
        stream_put(stream, "event: ", 7u);
        stream_put(stream, event, strlen(event));
        stream_put(stream, "\n", 1u);
    }
    for (i = 0; i <= length; i++) {
        if (i == length || data[i] == '\n') {
            stream_put(stream, "data: ", 6u);
            stream_put(stream, data + line, i - line);
            stream_put(stream, "\n", 1u);
            line = i + 1u;
        }
    }
    stream_put(stream, "\n", 1u);
}

/* The index of the stream route at `path`, or -1. */
static int stream_route(const tarnvik_http_engine* engine, const char* path) {
    uint32_t i;
    for (i = 0; path != NULL && i < engine->route_count; i++) {
        if (route_is_stream(&engine->routes[i]) && strcmp(engine->routes[i].path, path) == 0) {
            return (int)i;
        }
    }
    return -1;
}

int tarnvik_http_engine_set_streams(tarnvik_http_engine* engine, tarnvik_http_stream* streams,
                                    size_t count) {
    size_t i;
    engine->streams = NULL;
    engine->stream_count = 0;
    if (count > 255u || (count > 0 && streams == NULL)) {
        return -1;
    }
    for (i = 0; i < count; i++) {
        streams[i].session = NULL;
        streams[i].start = 0;
        streams[i].length = 0;
    }
    engine->streams = streams;
    engine->stream_count = (uint32_t)count;
    return 0;
}

int tarnvik_http_engine_send_event(tarnvik_http_engine* engine, const char* path, const char* event,
                                   const char* data, size_t length) {
    const int route = stream_route(engine, path);
    const size_t size = tarnvik_http_event_size(event, data, length);
    uint32_t i;
    int queued = 0;
    if (route < 0 || size == 0 || size > TARNVIK_HTTP_EVENT_BUFFER) {
        return -1;
    }
    if (data == NULL) {
        data = ""; /* no data (length 0): one empty data line */
    }
    for (i = 0; i < engine->stream_count; i++) {
        tarnvik_http_stream* stream = &engine->streams[i];
        if (stream->session == NULL || stream->route != (uint8_t)route) {
            continue;
        }
        if (stream_room(stream) < size) {
            end_event_stream(stream->session, TARNVIK_HTTP_EVENTS_DROPPED);
            continue;
        }
        frame_event(stream, event, data, length);
        queued++;
    }
    return queued;
}

size_t tarnvik_http_engine_event_room(const tarnvik_http_engine* engine, const char* path) {
    const int route = stream_route(engine, path);
    size_t most = 0;
    uint32_t i;
    for (i = 0; route >= 0 && i < engine->stream_count; i++) {
        const tarnvik_http_stream* stream = &engine->streams[i];
        if (stream->session != NULL && stream->route == (uint8_t)route &&
            stream_room(stream) > most) {
            most = stream_room(stream);
        }
    }
    return most;
}

int tarnvik_http_event_keepalive(tarnvik_http_session* session) {
    tarnvik_http_stream* stream = session->stream;
    if (stream == NULL) {
        return 0;
    }
    if (stream_room(stream) < 2u) {
        end_event_stream(session, TARNVIK_HTTP_EVENTS_DROPPED);
        return 0;
    }
    stream_put(stream, ":\n", 2u);
    return 1;
}

int tarnvik_http_event_state_of(const tarnvik_http_session* session) {
    return session->event_state;
}

#endif
