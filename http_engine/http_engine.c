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
    HEADER_OTHER
};

static const char* const header_names[HEADER_OTHER] = {
    "host",       "content-length",  "transfer-encoding",
    "connection", "accept-encoding", "if-none-match"};

/* What is answered: text of the engine's own, a file of the image, or a route's reply. */
enum answer_kind { ANSWER_STATUS = 1, ANSWER_FILE, ANSWER_ROUTE };

static void begin_request(tarnvik_http_session* session);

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
    const tarnvik_image* image = session->engine->image;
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

/* Which answer a route gives, or 0 when its handler is to run. */
static int route_status(tarnvik_http_session* session) {
    const tarnvik_http_route* route = chosen_route(session);
    const unsigned wanted =
        session->method == TARNVIK_HTTP_HEAD ? TARNVIK_HTTP_GET : session->method;
    if (session->method == 0 || (route->methods & wanted) == 0) {
        return 405;
    }
    if (session->method == TARNVIK_HTTP_POST && session->content_length > route->body_max) {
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
    if (session->bits & BIT_ROUTE) {
        status = route_status(session); /* 0: the handler answers */
        begin_answer(session, status == 0 ? 200 : status,
                     status == 0 ? ANSWER_ROUTE : ANSWER_STATUS);
        return;
    }
    status = session->engine->image == NULL ? 503 : image_status(session);
    begin_answer(session, status, status == 200 || status == 304 ? ANSWER_FILE : ANSWER_STATUS);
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

/* The head is read: refused for its framing, or its body read next, or answered. */
static void end_head(tarnvik_http_session* session) {
    int status = framing_status(session);
    if (status != 0) {
        refuse(session, status);
        return;
    }
    match_route(session);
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

/* ---- names compared as they stream by ----------------------------------------------------- */

/* Compares a token's byte, as given, with the words of `words` still in `match_set`. A word
 * still in it has matched every byte so far, so its byte at `match` exists (its NUL at the
 * word's end, which no token's byte equals). */
static void word_byte(tarnvik_http_session* session, const char* const* words, unsigned count,
                      unsigned char c) {
    unsigned i;
    for (i = 0; i < count; i++) {
        if ((session->match_set & (1u << i)) && words[i][session->match] != (char)c) {
            session->match_set &= (uint8_t) ~(1u << i);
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
    if (engine->image != NULL) {
        narrow(engine->image, &session->run, c);
    } else {
        session->run.depth++;
    }
    session->tail[0] = session->tail[1];
    session->tail[1] = session->tail[2];
    session->tail[2] = c;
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
    session->match_set = 0xFF;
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
    WORD_COUNT
};
static const char* const list_words[WORD_COUNT] = {"close", "keep-alive", "chunked",
                                                   "gzip",  "x-gzip",     "*"};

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
static uint32_t file_tag_text(const tarnvik_http_engine* engine, uint32_t entry, int gzip_form,
                              char* tag) {
    tarnvik_file file = {0};
    uint32_t length;
    if (engine->file_tags == NULL) {
        return tag_text(engine->image_crc32, entry, tag);
    }
    tarnvik_file_at(engine->image, entry, &file);
    length = tag_text(engine->file_tags[entry], file.size, tag);
    tag[8] = '.';
    if (gzip_form) {
        memcpy(tag + length - 1u, ".gz\"", 4);
        length += 3u;
    }
    return length;
}
#endif

/* A byte of a tag received, its closing quote too: the candidates whose tags it no longer
 * matches are dropped from match_set. */
static void tag_char(tarnvik_http_session* session, unsigned char c) {
#if !TARNVIK_HTTP_FILE_TAGS
    const uint32_t crc = session->engine->image_crc32;
#endif
    unsigned bit;
    for (bit = 0; bit < 2; bit++) {
        const uint32_t entry = candidate(session, bit);
#if TARNVIK_HTTP_FILE_TAGS
        /* The second candidate is the gzip form only where the path has two forms. */
        char tag[FILE_TAG_MAX];
        if (entry == TARNVIK_HTTP_NO_ENTRY ||
            session->value_number >= file_tag_text(session->engine, entry,
                                                   bit == 1u && entry != session->plain_entry,
                                                   tag) ||
            tag[session->value_number] != (char)c) {
#else
        char tag[TAG_MAX];
        if (entry == TARNVIK_HTTP_NO_ENTRY || session->value_number >= tag_text(crc, entry, tag) ||
            tag[session->value_number] != (char)c) {
#endif
            session->match_set &= (uint8_t) ~(1u << bit);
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
        token_element_byte(session, c);
        return;
    case HEADER_ACCEPT_ENCODING:
        encoding_element_byte(session, c);
        return;
    case HEADER_IF_NONE_MATCH:
        tag_element_byte(session, c);
        return;
    default:
        return;
    }
}

static void end_value(tarnvik_http_session* session) {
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
        session->match_set = 0xFF;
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
            value_byte(session, c);
        }
        return;
    default:
        return;
    }
}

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
                                     "201 Created\0"
                                     "202 Accepted\0"
                                     "204 No Content\0"
                                     "301 Moved Permanently\0"
                                     "304 Not Modified\0"
                                     "400 Bad Request\0"
                                     "403 Forbidden\0"
                                     "404 Not Found\0"
                                     "405 Method Not Allowed\0"
                                     "406 Not Acceptable\0"
                                     "408 Request Timeout\0"
                                     "409 Conflict\0"
                                     "411 Length Required\0"
                                     "413 Content Too Large\0"
                                     "414 URI Too Long\0"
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
    tarnvik_file_at(session->engine->image, session->run.first, &file);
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
    put_bytes(
        w, tag,
        file_tag_text(session->engine, session->entry, (session->bits & BIT_SENT_GZIP) != 0, tag));
#else
    char tag[TAG_MAX];
    put_text(w, "ETag: \"");
    put_bytes(w, tag, tag_text(session->engine->image_crc32, session->entry, tag));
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
        tarnvik_file_at(engine->image, session->entry, &file);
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
    if (own && status == 405) {
        put_text(w, "Allow: ");
        put_text(w, (session->bits & BIT_ROUTE) ? allow_of(chosen_route(session)->methods)
                                                : "GET, HEAD");
        put_text(w, "\r\n");
    }
    if ((own && status == 406) || (file && has_gzip_form(session))) {
        put_text(w, "Vary: Accept-Encoding\r\n");
    }
    if (own && status == 301) {
        put_location(w, session);
    }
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
    if (session->answer == ANSWER_STATUS) {
        const char* phrase = status_phrase(session->status);
        write_head(w, session, "text/plain", (uint32_t)(strlen(phrase) + 1u));
        if (session->method != TARNVIK_HTTP_HEAD) {
            put_text(w, phrase);
            put_text(w, "\n");
        }
        return 0;
    }
    if (session->status != 200) {
        write_head(w, session, NULL, 0); /* a 304 describes no body */
        return 0;
    }
    gzip = (session->bits & BIT_SENT_GZIP) ? 3u : 0u;
    tarnvik_file_at(session->engine->image, session->entry, &file);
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
    request.method = session->method;
    request.path = route->path;
    request.path_length = strlen(route->path);
    request.query = (session->bits & BIT_QUERY) ? (const char*)session->query : NULL;
    request.query_length = session->query_length;
    request.body = (session->bits & BIT_STORE_BODY) ? engine->buffer : NULL;
    request.body_length = (session->bits & BIT_STORE_BODY) ? session->content_length : 0u;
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
        tarnvik_file_at(session->engine->image, session->entry, &file);
        chunk->data = file.data + (session->sent - session->head_length);
        chunk->length = left < room ? left : room;
        chunk->flags = TARNVIK_HTTP_CHUNK_STABLE;
    }
    if (chunk->length < left) {
        chunk->flags |= TARNVIK_HTTP_CHUNK_MORE;
    }
    return 1;
}

void tarnvik_http_sent(tarnvik_http_session* session, size_t count) {
    if (session->step != STEP_ANSWER || session->answer_length == 0) {
        return;
    }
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
        if (routes[i].path == NULL || routes[i].path[0] != '/' || routes[i].handler == NULL ||
            routes[i].body_max > TARNVIK_HTTP_BODY_MAX) {
            return -1;
        }
    }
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
    release_buffer(session);
    session->step = STEP_DONE;
    session->state = TARNVIK_HTTP_DONE;
}

int tarnvik_http_can_push(const tarnvik_http_session* session) {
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
        }
        head_byte(session, byte[taken]);
        taken++;
    }
    session->progress += (uint32_t)taken;
    return taken;
}

void tarnvik_http_push_end(tarnvik_http_session* session) {
    session->bits |= BIT_ENDED;
    if (session->step == STEP_ANSWER || session->step == STEP_DONE) {
        return;
    }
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
