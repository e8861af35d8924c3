/* SPDX-License-Identifier: MIT */
/*
 * The server: each connection takes a request's head (and a small body) into its own buffer,
 * answers it, and takes the next one only when the answer is queued, so that pipelined requests
 * are answered in order. Received bytes are acknowledged (tcp_recved) only as they are taken in,
 * which closes the client's window while a long answer is still being sent.
 */
#include "tarnvik_http.h"

#include "lwip/pbuf.h"
#include "lwip/sys.h"
#include "lwip/tcp.h"

#include <string.h>

/* lwIP polls in ticks of its coarse timer (500 ms): a served connection every second; a closing
 * one once, at its deadline, when it is aborted unless lwIP has freed it by then. */
#define TARNVIK_HTTP_POLL_INTERVAL 2u
#define TARNVIK_HTTP_POLL_TICK_MS 500u
#define TARNVIK_HTTP_CLOSE_POLLS                                                                   \
    ((u8_t)((TARNVIK_HTTP_CLOSE_TIMEOUT_MS + TARNVIK_HTTP_POLL_TICK_MS - 1u) /                     \
            TARNVIK_HTTP_POLL_TICK_MS))

typedef struct http_text {
    const char* text;
    size_t length;
} http_text;

/* ---- characters and numbers -------------------------------------------------------------------
 */

static char lower_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
}

static int is_space(char c) {
    return c == ' ' || c == '\t';
}

static int text_is(http_text text, const char* lower) {
    return tarnvik_ascii_equal_ignoring_case(text.text, text.length, lower);
}

static http_text trimmed(const char* text, size_t length) {
    http_text result;
    while (length > 0 && is_space(text[0])) {
        text++;
        length--;
    }
    while (length > 0 && is_space(text[length - 1])) {
        length--;
    }
    result.text = text;
    result.length = length;
    return result;
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = lower_ascii(c);
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

uint32_t tarnvik_http_crc32(uint32_t crc, const void* bytes, size_t length) {
    const unsigned char* byte = (const unsigned char*)bytes;
    size_t i;
    crc = ~crc;
    for (i = 0; i < length; i++) {
        unsigned bit;
        crc ^= byte[i];
        for (bit = 0; bit < 8; bit++) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

/* ---- the answer being written into a connection's `out` --------------------------------------
 */

typedef struct http_writer {
    char* out;
    size_t capacity;
    size_t length;
    int overflow;
} http_writer;

static void put_bytes(http_writer* writer, const char* bytes, size_t length) {
    if (writer->capacity - writer->length < length) {
        writer->overflow = 1;
        return;
    }
    memcpy(writer->out + writer->length, bytes, length);
    writer->length += length;
}

static void put_text(http_writer* writer, const char* text) {
    put_bytes(writer, text, strlen(text));
}

static void put_decimal(http_writer* writer, uint32_t value) {
    char digits[10];
    size_t count = 0;
    do {
        digits[sizeof(digits) - 1 - count] = (char)('0' + value % 10u);
        value /= 10u;
        count++;
    } while (value != 0);
    put_bytes(writer, digits + sizeof(digits) - count, count);
}

static void put_etag(http_writer* writer, uint32_t crc, uint32_t index) {
    static const char hex[] = "0123456789abcdef";
    char digits[8];
    unsigned i;
    for (i = 0; i < 8; i++) {
        digits[i] = hex[(crc >> (28 - 4 * i)) & 0xFu];
    }
    put_bytes(writer, "\"", 1);
    put_bytes(writer, digits, 8);
    put_bytes(writer, "-", 1);
    put_decimal(writer, index);
    put_bytes(writer, "\"", 1);
}

static const char* status_text(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 408:
        return "Request Timeout";
    case 413:
        return "Content Too Large";
    case 414:
        return "URI Too Long";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Unknown";
    }
}

static void put_status_line(http_writer* writer, int status) {
    put_text(writer, "HTTP/1.1 ");
    put_decimal(writer, (uint32_t)status);
    put_text(writer, " ");
    put_text(writer, status_text(status));
    put_text(writer, "\r\n");
}

/* ---- the request ------------------------------------------------------------------------------
 */

typedef struct http_request {
    http_text method;
    http_text target;
    http_text raw_path;  /* the target up to "?" or "#" */
    http_text query;     /* after "?", up to "#"; text NULL without a "?" */
    const char* headers; /* the header lines, each ended by "\n" */
    size_t headers_length;
    size_t head_length; /* up to and with the empty line */
    uint32_t content_length;
    int http10;
    int keep_alive;
    int is_head;
    unsigned method_bit;
} http_request;

/* One header line at a time: `at` moves past it; 0 at the empty line that ends the head. */
static int next_header(const char* headers, size_t length, size_t* at, http_text* name,
                       http_text* value) {
    const char* line = headers + *at;
    const char* end = (const char*)memchr(line, '\n', length - *at);
    size_t line_length = (size_t)(end - line);
    const char* colon;
    *at += line_length + 1;
    if (line_length > 0 && line[line_length - 1] == '\r') {
        line_length--;
    }
    if (line_length == 0) {
        return 0;
    }
    colon = (const char*)memchr(line, ':', line_length);
    if (colon == NULL) {
        name->text = line;
        name->length = line_length;
        value->text = NULL;
        value->length = 0;
        return 1;
    }
    name->text = line;
    name->length = (size_t)(colon - line);
    *value = trimmed(colon + 1, line_length - name->length - 1);
    return 1;
}

/* Calls `visit` with every comma-separated element of every header named `lower`. */
typedef void (*element_visitor)(void* state, http_text element);

static int for_each_element(const http_request* request, const char* lower, element_visitor visit,
                            void* state) {
    size_t at = 0;
    int present = 0;
    http_text name;
    http_text value;
    while (at < request->headers_length &&
           next_header(request->headers, request->headers_length, &at, &name, &value)) {
        size_t start = 0;
        size_t i;
        if (value.text == NULL || !text_is(name, lower)) {
            continue;
        }
        present = 1;
        for (i = 0; i <= value.length; i++) {
            if (i == value.length || value.text[i] == ',') {
                visit(state, trimmed(value.text + start, i - start));
                start = i + 1;
            }
        }
    }
    return present;
}

/* A q-value in thousandths: "0[.ddd]" or "1[.000]"; anything else reads as 0, which refuses. */
static unsigned quality(http_text text) {
    unsigned value;
    size_t i;
    if (text.length == 0 || (text.text[0] != '0' && text.text[0] != '1')) {
        return 0;
    }
    value = text.text[0] == '1' ? 1000u : 0u;
    if (text.length == 1) {
        return value;
    }
    if (text.text[1] != '.' || text.length > 5) {
        return 0;
    }
    {
        unsigned scale = 100;
        for (i = 2; i < text.length; i++) {
            if (text.text[i] < '0' || text.text[i] > '9') {
                return 0;
            }
            value += (unsigned)(text.text[i] - '0') * scale;
            scale /= 10;
        }
    }
    return value <= 1000u ? value : 0u;
}

typedef struct coding_state {
    int gzip_named;
    int gzip_accepted;
    int any_accepted;
} coding_state;

static void visit_coding(void* state_pointer, http_text element) {
    coding_state* state = (coding_state*)state_pointer;
    const char* semicolon = (const char*)memchr(element.text, ';', element.length);
    http_text coding = trimmed(element.text, semicolon != NULL ? (size_t)(semicolon - element.text)
                                                               : element.length);
    unsigned q = 1000;
    while (semicolon != NULL) {
        const char* start = semicolon + 1;
        size_t rest = element.length - (size_t)(start - element.text);
        http_text parameter;
        semicolon = (const char*)memchr(start, ';', rest);
        parameter = trimmed(start, semicolon != NULL ? (size_t)(semicolon - start) : rest);
        if (parameter.length >= 2 && lower_ascii(parameter.text[0]) == 'q' &&
            parameter.text[1] == '=') {
            http_text number;
            number.text = parameter.text + 2;
            number.length = parameter.length - 2;
            q = quality(number);
        }
    }
    if (text_is(coding, "gzip") || text_is(coding, "x-gzip")) {
        state->gzip_named = 1;
        state->gzip_accepted = state->gzip_accepted || q > 0;
    } else if (text_is(coding, "*")) {
        state->any_accepted = state->any_accepted || q > 0;
    }
}

/* -1 without an Accept-Encoding header; else whether it accepts gzip. */
static int accepts_gzip(const http_request* request) {
    coding_state state = {0, 0, 0};
    if (!for_each_element(request, "accept-encoding", visit_coding, &state)) {
        return -1;
    }
    return state.gzip_named ? state.gzip_accepted : state.any_accepted;
}

typedef struct tag_state {
    http_text tag; /* with its quotes */
    int matched;
} tag_state;

static void visit_tag(void* state_pointer, http_text element) {
    tag_state* state = (tag_state*)state_pointer;
    if (element.length == 1 && element.text[0] == '*') {
        state->matched = 1;
        return;
    }
    if (element.length >= 2 && element.text[0] == 'W' && element.text[1] == '/') {
        element.text += 2;
        element.length -= 2;
    }
    if (element.length == state->tag.length &&
        memcmp(element.text, state->tag.text, element.length) == 0) {
        state->matched = 1;
    }
}

static int tag_matches(const http_request* request, const char* tag, size_t length) {
    tag_state state;
    state.tag.text = tag;
    state.tag.length = length;
    state.matched = 0;
    for_each_element(request, "if-none-match", visit_tag, &state);
    return state.matched;
}

typedef struct token_state {
    int close;
    int keep_alive;
} token_state;

static void visit_connection(void* state_pointer, http_text element) {
    token_state* state = (token_state*)state_pointer;
    if (text_is(element, "close")) {
        state->close = 1;
    } else if (text_is(element, "keep-alive")) {
        state->keep_alive = 1;
    }
}

/* Percent-decodes the path into `decoded`: 0 on an invalid escape or one that decodes to NUL, "/",
 * "?" or "#", which the lookup would read as the end of a component or of the path. */
static int decode_path(http_text raw, char* decoded, size_t* decoded_length) {
    size_t length = 0;
    size_t i;
    for (i = 0; i < raw.length; i++) {
        char c = raw.text[i];
        if (c == '%') {
            int high = i + 2 < raw.length ? hex_value(raw.text[i + 1]) : -1;
            int low = i + 2 < raw.length ? hex_value(raw.text[i + 2]) : -1;
            if (high < 0 || low < 0) {
                return 0;
            }
            c = (char)(high * 16 + low);
            if (c == '\0' || c == '/' || c == '?' || c == '#') {
                return 0;
            }
            i += 2;
        }
        decoded[length++] = c;
    }
    *decoded_length = length;
    return 1;
}

/* ---- answers ----------------------------------------------------------------------------------
 */

static void put_connection(http_writer* writer, tarnvik_http_connection* connection,
                           const http_request* request) {
    if (connection->close_after) {
        put_text(writer, "Connection: close\r\n");
    } else if (request != NULL && request->http10) {
        put_text(writer, "Connection: keep-alive\r\n");
    }
}

static void start_writer(http_writer* writer, tarnvik_http_connection* connection) {
    writer->out = connection->out;
    writer->capacity = sizeof(connection->out);
    writer->length = 0;
    writer->overflow = 0;
}

static void queue_answer(tarnvik_http_connection* connection, http_writer* writer,
                         const unsigned char* body, size_t body_length) {
    connection->answer_progress = sys_now();
    connection->answered = 1;
    connection->out_next = 0;
    connection->out_length = writer->length;
    connection->body = body;
    connection->body_length = body_length;
    connection->sending = 1;
}

/* An answer of the server's own: status, text body, and the headers a status needs. */
static void answer_error(tarnvik_http_connection* connection, const http_request* request,
                         int status, const char* allow, int vary, http_text location_path,
                         http_text location_query) {
    http_writer writer;
    const char* text = status_text(status);
    size_t body_length = 3 + 1 + strlen(text) + 1;
    start_writer(&writer, connection);
    put_status_line(&writer, status);
    put_text(&writer, "Content-Type: text/plain\r\nContent-Length: ");
    put_decimal(&writer, (uint32_t)body_length);
    put_text(&writer, "\r\n");
    if (allow != NULL) {
        put_text(&writer, "Allow: ");
        put_text(&writer, allow);
        put_text(&writer, "\r\n");
    }
    if (vary) {
        put_text(&writer, "Vary: Accept-Encoding\r\n");
    }
    if (location_path.text != NULL) {
        put_text(&writer, "Location: ");
        put_bytes(&writer, location_path.text, location_path.length);
        put_text(&writer, "/");
        if (location_query.text != NULL) {
            put_text(&writer, "?");
            put_bytes(&writer, location_query.text, location_query.length);
        }
        put_text(&writer, "\r\n");
    }
    put_connection(&writer, connection, request);
    put_text(&writer, "\r\n");
    if (request == NULL || !request->is_head) {
        put_decimal(&writer, (uint32_t)status);
        put_text(&writer, " ");
        put_text(&writer, text);
        put_text(&writer, "\n");
    }
    LWIP_ASSERT("an error answer fits", !writer.overflow);
    queue_answer(connection, &writer, NULL, 0);
}

static void answer_status(tarnvik_http_connection* connection, const http_request* request,
                          int status, const char* allow) {
    http_text none = {NULL, 0};
    answer_error(connection, request, status, allow, 0, none, none);
}

/* The server answers a head it cannot read, or a limit passed, and closes: what follows cannot be
 * told apart from the rest of this request. */
static void answer_and_close(tarnvik_http_connection* connection, int status) {
    connection->close_after = 1;
    answer_status(connection, NULL, status, NULL);
}

static int has_gzip_form(const tarnvik_image* image, const char* path, size_t length) {
    tarnvik_url_match other;
    return tarnvik_find_url(image, path, length, TARNVIK_ACCEPT_GZIP, &other) == 1 && other.gzip;
}

static void answer_from_image(tarnvik_http_connection* connection, const http_request* request,
                              const char* path, size_t path_length) {
    tarnvik_http_server* server = connection->server;
    const int gzip = accepts_gzip(request);
    tarnvik_url_match match;
    http_writer writer;
    char tag[24];
    http_writer tag_writer;
    const unsigned char* body = NULL;
    size_t body_length = 0;
    int vary;
    int found = tarnvik_find_url(server->image, path, path_length,
                                 gzip == 1 ? TARNVIK_ACCEPT_GZIP : 0u, &match);
    /* Without the header any coding is acceptable, the plain form preferred. */
    if (found == 0 && gzip < 0 && match.needs_gzip) {
        found = tarnvik_find_url(server->image, path, path_length, TARNVIK_ACCEPT_GZIP, &match);
    }
    if (found < 0) {
        answer_status(connection, request, 400, NULL);
        return;
    }
    if (found == 0) {
        http_text none = {NULL, 0};
        if (match.redirect) {
            answer_error(connection, request, 301, NULL, 0, request->raw_path, request->query);
        } else if (match.needs_gzip) {
            answer_error(connection, request, 406, NULL, 1, none, none);
        } else {
            answer_status(connection, request, 404, NULL);
        }
        return;
    }
    vary = match.gzip || has_gzip_form(server->image, path, path_length);
    tag_writer.out = tag;
    tag_writer.capacity = sizeof(tag);
    tag_writer.length = 0;
    tag_writer.overflow = 0;
    put_etag(&tag_writer, server->image_crc32, match.file.index);

    start_writer(&writer, connection);
    if (tag_matches(request, tag, tag_writer.length)) {
        put_status_line(&writer, 304);
    } else {
        put_status_line(&writer, 200);
        put_text(&writer, "Content-Type: ");
        put_text(&writer, match.mime_type);
        put_text(&writer, "\r\nContent-Length: ");
        put_decimal(&writer, match.file.size);
        put_text(&writer, "\r\n");
        if (match.gzip) {
            put_text(&writer, "Content-Encoding: gzip\r\n");
        }
        if (!request->is_head) {
            body = match.file.data;
            body_length = match.file.size;
        }
    }
    if (vary) {
        put_text(&writer, "Vary: Accept-Encoding\r\n");
    }
    put_text(&writer, "ETag: ");
    put_bytes(&writer, tag, tag_writer.length);
    put_text(&writer, "\r\nCache-Control: no-cache\r\n");
    put_connection(&writer, connection, request);
    put_text(&writer, "\r\n");
    LWIP_ASSERT("a file's answer fits", !writer.overflow);
    queue_answer(connection, &writer, body, body_length);
}

static const char* allow_of(unsigned methods) {
    if ((methods & TARNVIK_HTTP_POST) == 0) {
        return "GET, HEAD";
    }
    return (methods & TARNVIK_HTTP_GET) != 0 ? "GET, HEAD, POST" : "POST";
}

static void answer_from_route(tarnvik_http_connection* connection, const http_request* request,
                              const tarnvik_http_route* route, const char* path,
                              size_t path_length) {
    enum { header_room = sizeof(connection->out) - TARNVIK_HTTP_REPLY_MAX };
    tarnvik_http_request asked;
    tarnvik_http_reply reply;
    http_writer writer;
    char* reply_body = connection->out + header_room;
    asked.method = request->method_bit;
    asked.path = path;
    asked.path_length = path_length;
    asked.query = request->query.text;
    asked.query_length = request->query.length;
    asked.body = connection->in + request->head_length;
    asked.body_length = request->content_length;
    reply.status = 200;
    reply.content_type = "text/plain";
    reply.body = reply_body;
    reply.body_capacity = TARNVIK_HTTP_REPLY_MAX;
    reply.body_length = 0;
    route->handler(route->context, &asked, &reply);
    if (reply.body_length > TARNVIK_HTTP_REPLY_MAX || reply.status < 200 || reply.status > 599 ||
        reply.content_type == NULL) {
        answer_status(connection, request, 500, NULL);
        return;
    }
    start_writer(&writer, connection);
    writer.capacity = header_room;
    put_status_line(&writer, reply.status);
    put_text(&writer, "Content-Type: ");
    put_text(&writer, reply.content_type);
    put_text(&writer, "\r\nContent-Length: ");
    put_decimal(&writer, (uint32_t)reply.body_length);
    put_text(&writer, "\r\nCache-Control: no-cache\r\n");
    put_connection(&writer, connection, request);
    put_text(&writer, "\r\n");
    if (writer.overflow) {
        answer_status(connection, request, 500, NULL);
        return;
    }
    if (!request->is_head) {
        memmove(connection->out + writer.length, reply_body, reply.body_length);
        writer.length += reply.body_length;
    }
    queue_answer(connection, &writer, NULL, 0);
}

static const tarnvik_http_route* find_route(const tarnvik_http_server* server, const char* path,
                                            size_t length) {
    size_t i;
    for (i = 0; i < server->route_count; i++) {
        const char* route_path = server->routes[i].path;
        if (strlen(route_path) == length && memcmp(route_path, path, length) == 0) {
            return &server->routes[i];
        }
    }
    return NULL;
}

/* Answers a request whose head and body are in `in`. */
static void answer(tarnvik_http_connection* connection, const http_request* request,
                   int body_taken) {
    tarnvik_http_server* server = connection->server;
    const tarnvik_http_route* route;
    size_t path_length = 0;
    if (request->target.length == 0 || request->target.text[0] != '/' ||
        !decode_path(request->raw_path, server->path, &path_length)) {
        answer_status(connection, request, 400, NULL);
        return;
    }
    route = find_route(server, server->path, path_length);
    if (route != NULL) {
        unsigned wanted =
            request->method_bit == TARNVIK_HTTP_HEAD ? TARNVIK_HTTP_GET : request->method_bit;
        if ((route->methods & wanted) == 0) {
            answer_status(connection, request, 405, allow_of(route->methods));
        } else if (request->method_bit == TARNVIK_HTTP_POST &&
                   (!body_taken || request->content_length > route->body_max)) {
            connection->close_after = 1;
            answer_status(connection, request, 413, NULL);
        } else {
            answer_from_route(connection, request, route, server->path, path_length);
        }
        return;
    }
    if (request->method_bit != TARNVIK_HTTP_GET && request->method_bit != TARNVIK_HTTP_HEAD) {
        answer_status(connection, request, 405, "GET, HEAD");
        return;
    }
    answer_from_image(connection, request, server->path, path_length);
}

/* ---- reading a request -----------------------------------------------------------------------
 */

enum parse_result { parse_more, parse_answered };

static int is_token_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           (c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != NULL);
}

/* Whether a target holds a control byte: the target is echoed in Location, where a CR, say,
 * would end the header line. */
static int has_control_byte(const char* text, size_t length) {
    size_t i;
    for (i = 0; i < length; i++) {
        const unsigned char c = (unsigned char)text[i];
        if (c < 0x20u || c == 0x7Fu) {
            return 1;
        }
    }
    return 0;
}

/* Splits "METHOD SP target SP HTTP/1.x": 0 when it is not that. */
static int read_request_line(const char* line, size_t length, http_request* request) {
    size_t i = 0;
    const char* target;
    while (i < length && is_token_char(line[i])) {
        i++;
    }
    if (i == 0 || i >= length || line[i] != ' ') {
        return 0;
    }
    request->method.text = line;
    request->method.length = i;
    target = line + i + 1;
    {
        const char* space = (const char*)memchr(target, ' ', length - i - 1);
        size_t version_length;
        const char* version;
        if (space == NULL || space == target ||
            has_control_byte(target, (size_t)(space - target))) {
            return 0;
        }
        request->target.text = target;
        request->target.length = (size_t)(space - target);
        version = space + 1;
        version_length = length - (size_t)(version - line);
        if (version_length != 8 || memcmp(version, "HTTP/1.", 7) != 0 || version[7] < '0' ||
            version[7] > '9') {
            return 0;
        }
        request->http10 = version[7] == '0';
    }
    return 1;
}

static void split_target(http_request* request) {
    const char* text = request->target.text;
    size_t length = request->target.length;
    size_t path_end = 0;
    while (path_end < length && text[path_end] != '?' && text[path_end] != '#') {
        path_end++;
    }
    request->raw_path.text = text;
    request->raw_path.length = path_end;
    request->query.text = NULL;
    request->query.length = 0;
    if (path_end < length && text[path_end] == '?') {
        const char* hash = (const char*)memchr(text + path_end, '#', length - path_end);
        request->query.text = text + path_end + 1;
        request->query.length = (hash != NULL ? (size_t)(hash - text) : length) - path_end - 1;
    }
}

/* The header lines that decide how the request is read: 0 on a malformed line or framing. */
static int read_headers(http_request* request) {
    size_t at = 0;
    int hosts = 0;
    int lengths = 0;
    token_state connection = {0, 0};
    http_text name;
    http_text value;
    request->content_length = 0;
    while (at < request->headers_length &&
           next_header(request->headers, request->headers_length, &at, &name, &value)) {
        size_t i;
        if (value.text == NULL || name.length == 0) {
            return 0;
        }
        for (i = 0; i < name.length; i++) {
            if (!is_token_char(name.text[i])) {
                return 0;
            }
        }
        if (text_is(name, "host")) {
            hosts++;
        } else if (text_is(name, "transfer-encoding")) {
            return 0;
        } else if (text_is(name, "content-length")) {
            uint32_t number = 0;
            if (value.length == 0 || value.length > 9) {
                return 0;
            }
            for (i = 0; i < value.length; i++) {
                if (value.text[i] < '0' || value.text[i] > '9') {
                    return 0;
                }
                number = number * 10u + (uint32_t)(value.text[i] - '0');
            }
            if (lengths > 0 && number != request->content_length) {
                return 0;
            }
            lengths++;
            request->content_length = number;
        }
    }
    if (!request->http10 && hosts != 1) {
        return 0;
    }
    for_each_element(request, "connection", visit_connection, &connection);
    request->keep_alive =
        request->http10 ? connection.keep_alive && !connection.close : !connection.close;
    return 1;
}

static unsigned method_bit(http_text method) {
    if (method.length == 3 && memcmp(method.text, "GET", 3) == 0) {
        return TARNVIK_HTTP_GET;
    }
    if (method.length == 4 && memcmp(method.text, "HEAD", 4) == 0) {
        return TARNVIK_HTTP_HEAD;
    }
    if (method.length == 4 && memcmp(method.text, "POST", 4) == 0) {
        return TARNVIK_HTTP_POST;
    }
    return 0;
}

/* Where the head in `in` ends (after its empty line), or 0 while it is incomplete. The bytes
 * before `from` were searched already, so that a head arriving byte by byte is searched once. */
static size_t head_end(const char* in, size_t length, size_t from) {
    size_t i;
    for (i = from > 2 ? from - 2 : 0; i < length; i++) {
        if (in[i] != '\n') {
            continue;
        }
        if (i + 1 < length && in[i + 1] == '\n') {
            return i + 2;
        }
        if (i + 2 < length && in[i + 1] == '\r' && in[i + 2] == '\n') {
            return i + 3;
        }
    }
    return 0;
}

/* Whether the target of an incomplete head is over the limit already: no space or line end in
 * the limit's bytes after the method. Cheap until that many bytes are there. */
static int target_too_long(const char* in, size_t length) {
    enum { method_max = 32 };
    const char* space = (const char*)memchr(in, ' ', length < method_max ? length : method_max);
    const char* target;
    if (space == NULL) {
        return 0;
    }
    target = space + 1;
    if (length - (size_t)(target - in) <= TARNVIK_HTTP_TARGET_MAX) {
        return 0;
    }
    return memchr(target, ' ', TARNVIK_HTTP_TARGET_MAX + 1) == NULL &&
           memchr(target, '\n', TARNVIK_HTTP_TARGET_MAX + 1) == NULL;
}

/* Reads the request at the start of `in`: answers it and drops its bytes, or asks for more. */
static enum parse_result read_request(tarnvik_http_connection* connection) {
    http_request request;
    const char* in = connection->in;
    size_t skipped = 0;
    size_t end;
    const char* line_end;
    size_t line_length;
    size_t total;
    int body_taken = 1;
    /* Empty lines before a request line are ignored, as HTTP asks. */
    while (skipped < connection->in_length && (in[skipped] == '\r' || in[skipped] == '\n')) {
        skipped++;
    }
    if (skipped > 0) {
        memmove(connection->in, connection->in + skipped, connection->in_length - skipped);
        connection->in_length -= skipped;
        connection->scanned = 0;
    }
    if (connection->in_length == 0) {
        return parse_more;
    }
    end = head_end(in, connection->in_length, connection->scanned);
    if (end == 0 || end > TARNVIK_HTTP_HEAD_MAX) {
        connection->scanned = connection->in_length;
        if (target_too_long(in, connection->in_length < TARNVIK_HTTP_HEAD_MAX
                                    ? connection->in_length
                                    : TARNVIK_HTTP_HEAD_MAX)) {
            answer_and_close(connection, 414);
            return parse_answered;
        }
        if (connection->in_length >= TARNVIK_HTTP_HEAD_MAX) {
            answer_and_close(connection, 431);
            return parse_answered;
        }
        if (connection->peer_closed) {
            answer_and_close(connection, 400);
            return parse_answered;
        }
        return parse_more;
    }
    memset(&request, 0, sizeof(request));
    line_end = (const char*)memchr(in, '\n', end);
    line_length = (size_t)(line_end - in);
    if (line_length > 0 && in[line_length - 1] == '\r') {
        line_length--;
    }
    if (!read_request_line(in, line_length, &request)) {
        answer_and_close(connection, 400);
        return parse_answered;
    }
    if (request.target.length > TARNVIK_HTTP_TARGET_MAX) {
        answer_and_close(connection, 414);
        return parse_answered;
    }
    request.headers = line_end + 1;
    request.headers_length = end - (size_t)(line_end + 1 - in);
    request.head_length = end;
    if (!read_headers(&request)) {
        answer_and_close(connection, 400);
        return parse_answered;
    }
    request.method_bit = method_bit(request.method);
    request.is_head = request.method_bit == TARNVIK_HTTP_HEAD;
    split_target(&request);
    total = end + request.content_length;
    if (request.content_length > TARNVIK_HTTP_BODY_MAX) {
        /* Not taken in: answered, then closed, since the body's bytes would be read as requests. */
        body_taken = 0;
        connection->close_after = 1;
        total = connection->in_length;
    } else if (connection->in_length < total) {
        if (connection->peer_closed) {
            answer_and_close(connection, 400);
            return parse_answered;
        }
        return parse_more;
    }
    if (!request.keep_alive) {
        connection->close_after = 1;
    }
    answer(connection, &request, body_taken);
    memmove(connection->in, connection->in + total, connection->in_length - total);
    connection->in_length -= total;
    connection->scanned = 0;
    connection->head_started = sys_now();
    return parse_answered;
}

/* ---- the connection ---------------------------------------------------------------------------
 */

static err_t drain_received(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t err);
static err_t drain_poll(void* arg, struct tcp_pcb* pcb);

static void adopt(tarnvik_http_server* server, tarnvik_http_connection* connection,
                  struct tcp_pcb* pcb);
static struct tcp_pcb* take_waiting(tarnvik_http_server* server);

/* Frees the slot, and gives it to the connection that has waited longest for one. */
static void release(tarnvik_http_connection* connection) {
    tarnvik_http_server* server = connection->server;
    struct tcp_pcb* waiting;
    if (connection->pending != NULL) {
        pbuf_free(connection->pending);
    }
    memset(connection, 0, offsetof(tarnvik_http_connection, in));
    waiting = server != NULL && server->listener != NULL ? take_waiting(server) : NULL;
    if (waiting != NULL) {
        adopt(server, connection, waiting);
    }
}

/* The closing pcb's next poll comes at its deadline: lwIP counts a pcb's polls in its polltmr,
 * which restarts here, so the deadline runs from now and not from the pcb's last poll. */
static void start_deadline(struct tcp_pcb* pcb) {
    pcb->polltmr = 0;
    tcp_poll(pcb, drain_poll, TARNVIK_HTTP_CLOSE_POLLS);
}

static void forget_pcb(struct tcp_pcb* pcb) {
    tcp_arg(pcb, NULL);
    tcp_recv(pcb, NULL);
    tcp_sent(pcb, NULL);
    tcp_err(pcb, NULL);
    tcp_poll(pcb, NULL, 0);
}

/* Closes so that the queued answer arrives: every byte received is acknowledged, the send side is
 * shut first (FIN after the answer), and input is discarded until the peer's FIN. lwIP would
 * answer a close with unread input by a reset, which drops what is still queued. The pcb then
 * lives on without a slot. */
static void close_gently(tarnvik_http_connection* connection) {
    struct tcp_pcb* pcb = connection->pcb;
    if (connection->pending != NULL) {
        tcp_recved(pcb, connection->pending->tot_len);
    }
    release(connection);
    forget_pcb(pcb);
    tcp_recv(pcb, drain_received);
    start_deadline(pcb);
    if (tcp_shutdown(pcb, 0, 1) != ERR_OK) {
        /* Retried by drain_poll: the FIN found no memory. */
        tcp_poll(pcb, drain_poll, TARNVIK_HTTP_POLL_INTERVAL);
    }
    tcp_output(pcb);
}

static void abort_connection(tarnvik_http_connection* connection) {
    struct tcp_pcb* pcb = connection->pcb;
    release(connection);
    forget_pcb(pcb);
    tcp_abort(pcb);
}

static err_t drain_received(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t err) {
    LWIP_UNUSED_ARG(arg);
    LWIP_UNUSED_ARG(err);
    if (p != NULL) {
        tcp_recved(pcb, p->tot_len);
        pbuf_free(p);
        return ERR_OK;
    }
    if (tcp_close(pcb) != ERR_OK) {
        tcp_abort(pcb);
        return ERR_ABRT;
    }
    return ERR_OK;
}

/* A closing pcb's poll: a FIN that found no memory is retried, and its deadline starts once it is
 * queued. At the deadline the close is over, whatever its state: a peer that keeps its side open
 * after our FIN (FIN_WAIT_2), or holds its window shut so that the answer and the FIN cannot
 * arrive (FIN_WAIT_1, where lwIP would probe that window for minutes), would otherwise keep the
 * pcb, and enough of them would use up lwIP's pcbs while every slot looks free. */
static err_t drain_poll(void* arg, struct tcp_pcb* pcb) {
    LWIP_UNUSED_ARG(arg);
    switch (pcb->state) {
    case ESTABLISHED:
    case CLOSE_WAIT:
        if (tcp_shutdown(pcb, 0, 1) == ERR_OK) {
            start_deadline(pcb);
            tcp_output(pcb);
        }
        return ERR_OK;
    default:
        tcp_abort(pcb);
        return ERR_ABRT;
    }
}

/* Queues up to `length` bytes with one tcp_write: as many as the send buffer has room for, fewer
 * when the write would need more segments than lwIP's queue has left. The count queued, 0 when
 * lwIP takes nothing now (its sent callback or the next poll tries again). */
static size_t write_some(struct tcp_pcb* pcb, const void* bytes, size_t length, u8_t flags) {
    size_t room = tcp_sndbuf(pcb);
    size_t chunk = length < room ? length : room;
    if (chunk > 0xFFFFu) {
        chunk = 0xFFFFu;
    }
    while (chunk > 0) {
        u8_t more = chunk < length ? TCP_WRITE_FLAG_MORE : 0;
        if (tcp_write(pcb, bytes, (u16_t)chunk, (u8_t)(flags | more)) == ERR_OK) {
            return chunk;
        }
        chunk /= 2;
    }
    return 0;
}

/* Queues as much of the answer as lwIP takes: 1 when all of it is queued. Headers are copied;
 * a file's body is not (no TCP_WRITE_FLAG_COPY): lwIP's segments point into the image. */
static int send_answer(tarnvik_http_connection* connection) {
    struct tcp_pcb* pcb = connection->pcb;
    while (connection->out_length > 0) {
        u8_t flags = TCP_WRITE_FLAG_COPY;
        size_t queued;
        if (connection->body_length > 0) {
            flags |= TCP_WRITE_FLAG_MORE;
        }
        queued =
            write_some(pcb, connection->out + connection->out_next, connection->out_length, flags);
        if (queued == 0) {
            return 0;
        }
        connection->out_next += queued;
        connection->out_length -= queued;
    }
    while (connection->body_length > 0) {
        size_t queued = write_some(pcb, connection->body, connection->body_length, 0);
        if (queued == 0) {
            return 0;
        }
        connection->body += queued;
        connection->body_length -= queued;
    }
    connection->sending = 0;
    connection->head_started = sys_now();
    return 1;
}

/* Takes received bytes into `in` as far as they fit, and acknowledges them. */
static void take_input(tarnvik_http_connection* connection) {
    struct pbuf* pending = connection->pending;
    size_t room = sizeof(connection->in) - connection->in_length;
    u16_t taken;
    if (pending == NULL || room == 0) {
        return;
    }
    if (connection->in_length == 0) {
        connection->head_started = sys_now();
    }
    taken = pbuf_copy_partial(pending, connection->in + connection->in_length,
                              (u16_t)(room < pending->tot_len ? room : pending->tot_len), 0);
    connection->in_length += taken;
    if (taken > 0) {
        connection->last_active = sys_now();
    }
    connection->pending = taken == pending->tot_len ? NULL : pbuf_free_header(pending, taken);
    if (connection->pending == NULL) {
        pbuf_free(pending);
    }
    tcp_recved(connection->pcb, taken);
}

static int is_idle(const tarnvik_http_connection* connection) {
    return !connection->sending && connection->in_length == 0 && connection->pending == NULL;
}

static int has_waiting(const tarnvik_http_server* server) {
    size_t i;
    for (i = 0; i < TARNVIK_HTTP_WAITING; i++) {
        if (server->waiting[i].pcb != NULL) {
            return 1;
        }
    }
    return 0;
}

/* Moves the connection on as far as it goes: answers queued, requests read, closes made. ERR_ABRT
 * when its pcb was aborted. */
static err_t advance(tarnvik_http_connection* connection) {
    for (;;) {
        if (connection->sending && !send_answer(connection)) {
            break;
        }
        if (connection->close_after) {
            close_gently(connection);
            return ERR_OK;
        }
        take_input(connection);
        if (read_request(connection) == parse_more) {
            if (connection->peer_closed && connection->in_length == 0 &&
                connection->pending == NULL) {
                close_gently(connection);
                return ERR_OK;
            }
            break;
        }
    }
    tcp_output(connection->pcb);
    if (is_idle(connection) && has_waiting(connection->server)) {
        close_gently(connection); /* the longest-idle makes room for one that waits */
    }
    return ERR_OK;
}

static err_t on_received(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t err) {
    tarnvik_http_connection* connection = (tarnvik_http_connection*)arg;
    LWIP_UNUSED_ARG(err);
    if (connection == NULL) {
        return drain_received(arg, pcb, p, err);
    }
    if (p == NULL) {
        connection->peer_closed = 1;
    } else if (connection->pending == NULL) {
        connection->pending = p;
    } else {
        /* Input never piles up: while the connection cannot take what it holds, lwIP keeps this
         * chain, refused, and drops the data of later segments unacknowledged (the client sends
         * them again), offering the chain again with the next segment or on its 250 ms timer.
         * A connection so pins two chains at most, not one pool pbuf per segment a client sends. */
        return ERR_MEM;
    }
    return advance(connection);
}

static err_t on_sent(void* arg, struct tcp_pcb* pcb, u16_t length) {
    tarnvik_http_connection* connection = (tarnvik_http_connection*)arg;
    LWIP_UNUSED_ARG(pcb);
    LWIP_UNUSED_ARG(length);
    if (connection == NULL) {
        return ERR_OK;
    }
    connection->last_active = sys_now();
    connection->answer_progress = connection->last_active;
    return advance(connection);
}

static err_t on_poll(void* arg, struct tcp_pcb* pcb) {
    tarnvik_http_connection* connection = (tarnvik_http_connection*)arg;
    uint32_t now = sys_now();
    LWIP_UNUSED_ARG(pcb);
    if (connection == NULL) {
        return ERR_OK;
    }
    if (is_idle(connection) && now - connection->last_active >= TARNVIK_HTTP_IDLE_TIMEOUT_MS) {
        close_gently(connection);
        return ERR_OK;
    }
    if (connection->sending && now - connection->last_active >= TARNVIK_HTTP_IDLE_TIMEOUT_MS) {
        /* The client took nothing for the whole timeout: what is queued would never arrive. */
        abort_connection(connection);
        return ERR_ABRT;
    }
    if (!connection->sending && connection->in_length > 0 &&
        now - connection->head_started >= TARNVIK_HTTP_HEAD_TIMEOUT_MS) {
        answer_and_close(connection, 408);
    }
    return advance(connection);
}

static void on_error(void* arg, err_t err) {
    tarnvik_http_connection* connection = (tarnvik_http_connection*)arg;
    LWIP_UNUSED_ARG(err);
    if (connection != NULL) {
        release(connection);
    }
}

/* How long the connection has gone without progress, and whether a connection that waits may have
 * its slot for that: an idle one always, once it has been answered; one whose head is still
 * unfinished TARNVIK_HTTP_SLOW_HEAD_MS after its first byte, or after the connection was
 * accepted if it has sent nothing yet (bytes trickling in do not count as progress);
 * one whose client has taken nothing of its answer for TARNVIK_HTTP_STALLED_ANSWER_MS (a window
 * held shut). */
static int may_be_displaced(const tarnvik_http_connection* connection, uint32_t now,
                            uint32_t* stalled_for) {
    if (connection->sending) {
        *stalled_for = now - connection->answer_progress;
        return *stalled_for >= TARNVIK_HTTP_STALLED_ANSWER_MS;
    }
    if (!is_idle(connection) || !connection->answered) {
        *stalled_for = now - connection->head_started;
        return *stalled_for >= TARNVIK_HTTP_SLOW_HEAD_MS;
    }
    *stalled_for = now - connection->last_active;
    return 1;
}

/* Ends a connection for one that waits; the slot's release adopts the one that waited longest.
 * A stalled answer would never arrive, so it is aborted; a slow head gets its 408 and the gentle
 * close, or the abort when even that cannot be queued now. */
static void displace(tarnvik_http_connection* connection) {
    struct tcp_pcb* pcb = connection->pcb;
    if (connection->sending) {
        abort_connection(connection);
    } else if (is_idle(connection) && connection->answered) {
        close_gently(connection);
    } else {
        answer_and_close(connection, 408);
        (void)advance(connection);
        if (connection->pcb == pcb) {
            abort_connection(connection);
        }
    }
}

/* Gives the connection that waited longest a slot: a free one, or the one of the connection that
 * has made no progress for longest among those that may be displaced. Nothing while every
 * connection is making progress. */
static void make_room(tarnvik_http_server* server) {
    tarnvik_http_connection* longest = NULL;
    uint32_t longest_stalled = 0;
    const uint32_t now = sys_now();
    size_t i;
    for (i = 0; i < TARNVIK_HTTP_CONNECTIONS; i++) {
        tarnvik_http_connection* connection = &server->connections[i];
        uint32_t stalled_for = 0;
        if (connection->pcb == NULL) {
            struct tcp_pcb* waiting = take_waiting(server);
            if (waiting != NULL) {
                adopt(server, connection, waiting);
            }
            return;
        }
        if (may_be_displaced(connection, now, &stalled_for) &&
            (longest == NULL || stalled_for > longest_stalled)) {
            longest = connection;
            longest_stalled = stalled_for;
        }
    }
    if (longest != NULL) {
        displace(longest);
    }
}

static void adopt(tarnvik_http_server* server, tarnvik_http_connection* connection,
                  struct tcp_pcb* pcb) {
    memset(connection, 0, offsetof(tarnvik_http_connection, in));
    connection->pcb = pcb;
    connection->server = server;
    connection->last_active = sys_now();
    connection->head_started = connection->last_active;
    tcp_arg(pcb, connection);
    tcp_recv(pcb, on_received);
    tcp_sent(pcb, on_sent);
    tcp_err(pcb, on_error);
    tcp_poll(pcb, on_poll, TARNVIK_HTTP_POLL_INTERVAL);
    tcp_nagle_disable(pcb);
}

/* ---- connections waiting for a slot: their input is refused (lwIP keeps it and offers it again
 * once they are adopted), their FIN closes them ---------------------------------------------- */

static void stop_waiting(tarnvik_http_waiting* waiting) {
    forget_pcb(waiting->pcb);
    waiting->pcb = NULL;
}

static struct tcp_pcb* take_waiting(tarnvik_http_server* server) {
    tarnvik_http_waiting* oldest = NULL;
    struct tcp_pcb* pcb;
    size_t i;
    for (i = 0; i < TARNVIK_HTTP_WAITING; i++) {
        tarnvik_http_waiting* waiting = &server->waiting[i];
        if (waiting->pcb != NULL && (oldest == NULL || server->tickets - waiting->ticket >
                                                           server->tickets - oldest->ticket)) {
            oldest = waiting;
        }
    }
    if (oldest == NULL) {
        return NULL;
    }
    pcb = oldest->pcb;
    stop_waiting(oldest);
    return pcb;
}

static err_t waiting_received(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t err) {
    tarnvik_http_waiting* waiting = (tarnvik_http_waiting*)arg;
    LWIP_UNUSED_ARG(err);
    if (p != NULL) {
        return ERR_MEM;
    }
    stop_waiting(waiting);
    if (tcp_close(pcb) != ERR_OK) {
        tcp_abort(pcb);
        return ERR_ABRT;
    }
    return ERR_OK;
}

static void waiting_error(void* arg, err_t err) {
    LWIP_UNUSED_ARG(err);
    ((tarnvik_http_waiting*)arg)->pcb = NULL;
}

static err_t waiting_poll(void* arg, struct tcp_pcb* pcb) {
    tarnvik_http_waiting* waiting = (tarnvik_http_waiting*)arg;
    if (sys_now() - waiting->since >= TARNVIK_HTTP_IDLE_TIMEOUT_MS) {
        stop_waiting(waiting);
        tcp_abort(pcb);
        return ERR_ABRT;
    }
    /* A connection may have turned idle, or stalled long enough, since. */
    make_room(waiting->server);
    return ERR_OK;
}

static int wait_for_slot(tarnvik_http_server* server, struct tcp_pcb* pcb) {
    size_t i;
    for (i = 0; i < TARNVIK_HTTP_WAITING; i++) {
        tarnvik_http_waiting* waiting = &server->waiting[i];
        if (waiting->pcb == NULL) {
            waiting->pcb = pcb;
            waiting->server = server;
            waiting->since = sys_now();
            waiting->ticket = server->tickets++;
            tcp_arg(pcb, waiting);
            tcp_recv(pcb, waiting_received);
            tcp_err(pcb, waiting_error);
            tcp_poll(pcb, waiting_poll, TARNVIK_HTTP_POLL_INTERVAL);
            return 1;
        }
    }
    return 0;
}

/* A new connection joins those waiting for a slot, and is reset when too many wait already; then
 * room is made for the one that waited longest, at once when a slot is free or may be taken. */
static err_t on_accepted(void* arg, struct tcp_pcb* pcb, err_t err) {
    tarnvik_http_server* server = (tarnvik_http_server*)arg;
    if (err != ERR_OK || pcb == NULL) {
        return ERR_VAL;
    }
    if (!wait_for_slot(server, pcb)) {
        tcp_abort(pcb);
        return ERR_ABRT;
    }
    make_room(server);
    return ERR_OK;
}

/* ---- the interface ----------------------------------------------------------------------------
 */

void tarnvik_http_config_init(tarnvik_http_config* config, const tarnvik_image* image) {
    memset(config, 0, sizeof(*config));
    config->image = image;
    config->port = 80;
}

err_t tarnvik_http_start(tarnvik_http_server* server, const tarnvik_http_config* config) {
    struct tcp_pcb* pcb;
    struct tcp_pcb* listener;
    err_t err;
    memset(server, 0, sizeof(*server));
    server->image = config->image;
    server->image_crc32 = config->image_crc32_given
                              ? config->image_crc32
                              : tarnvik_http_crc32(0, config->image->base, config->image->size);
    server->routes = config->routes;
    server->route_count = config->routes != NULL ? config->route_count : 0;
    pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
    if (pcb == NULL) {
        return ERR_MEM;
    }
    err = tcp_bind(pcb, IP_ANY_TYPE, config->port);
    if (err != ERR_OK) {
        tcp_close(pcb);
        return err;
    }
    listener = tcp_listen(pcb);
    if (listener == NULL) {
        tcp_close(pcb);
        return ERR_MEM;
    }
    server->listener = listener;
    tcp_arg(listener, server);
    tcp_accept(listener, on_accepted);
    return ERR_OK;
}

void tarnvik_http_stop(tarnvik_http_server* server) {
    size_t i;
    if (server->listener != NULL) {
        tcp_arg(server->listener, NULL);
        tcp_accept(server->listener, NULL);
        tcp_close(server->listener);
        server->listener = NULL;
    }
    for (i = 0; i < TARNVIK_HTTP_WAITING; i++) {
        struct tcp_pcb* pcb = server->waiting[i].pcb;
        if (pcb != NULL) {
            stop_waiting(&server->waiting[i]);
            tcp_abort(pcb);
        }
    }
    for (i = 0; i < TARNVIK_HTTP_CONNECTIONS; i++) {
        if (server->connections[i].pcb != NULL) {
            abort_connection(&server->connections[i]);
        }
    }
}
