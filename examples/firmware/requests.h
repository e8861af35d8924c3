/* The request paths the example firmware looks up, as a web server has them after
 * percent-decoding; each once without and once with TARNVIK_ACCEPT_GZIP. Found files, index pages,
 * the gzip form, a query and a fragment, absent paths and refused ones. The test's host side reads
 * the same list and works out the answers from the folder itself. */
#ifndef FIRMWARE_REQUESTS_H
#define FIRMWARE_REQUESTS_H

#include <stddef.h>

typedef struct firmware_request {
    const char* path;
    size_t length; /* a path may hold a NUL, which is refused */
} firmware_request;

#define FIRMWARE_REQUEST(literal)                                                                  \
    { literal, sizeof(literal) - 1u }

static const firmware_request firmware_requests[] = {
    FIRMWARE_REQUEST("/"),
    FIRMWARE_REQUEST(""),
    FIRMWARE_REQUEST("/?lang=en"),
    FIRMWARE_REQUEST("/index.htm"),
    FIRMWARE_REQUEST("/index.html"),
    FIRMWARE_REQUEST("/app.js"),
    FIRMWARE_REQUEST("/app.js?v=2"),
    FIRMWARE_REQUEST("/app.js#top"),
    FIRMWARE_REQUEST("/app.js.gz"),
    FIRMWARE_REQUEST("/APP.JS"),
    FIRMWARE_REQUEST("/app"),
    FIRMWARE_REQUEST("/style.css"),
    FIRMWARE_REQUEST("/.version"),
    FIRMWARE_REQUEST("/empty.txt"),
    FIRMWARE_REQUEST("/img/logo.png"),
    FIRMWARE_REQUEST("img/led-on.png"),
    FIRMWARE_REQUEST("/img"),
    FIRMWARE_REQUEST("/img/"),
    FIRMWARE_REQUEST("/index.htm/"),
    FIRMWARE_REQUEST("/missing.html"),
    FIRMWARE_REQUEST("/../index.htm"),
    FIRMWARE_REQUEST("/img/../app.js"),
    FIRMWARE_REQUEST("/./app.js"),
    FIRMWARE_REQUEST("//app.js"),
    FIRMWARE_REQUEST("/img//logo.png"),
    FIRMWARE_REQUEST("/app.js\0.png"),
};

#endif
