/* SPDX-License-Identifier: MIT */
/*
 * Serving files from an opened image by URL path, as a device's web server does: the lookup, the
 * index page of a folder, the gzip form of a file when the client accepts it, and the MIME type.
 * C99, header-only, freestanding, no heap: candidate names are compared in pieces, never built
 * (tarnvik_joined_name).
 *
 * The path is the request's path as the server has it AFTER percent-decoding: decoding stays the
 * server's job, and the server must refuse a "%2F" that would decode to "/" inside a component.
 *
 *     tarnvik_url_match match;
 *     switch (tarnvik_find_url(&image, path, path_length, TARNVIK_ACCEPT_GZIP, &match)) {
 *     case 1:  send 200 with match.mime_type, "Content-Encoding: gzip" if match.gzip; break;
 *     case 0:  send 301 to path + "/" if match.redirect, 406 if match.needs_gzip, else 404; break;
 *     default: send 400; break;
 *     }
 */
#ifndef TARNVIK_URL_LOOKUP_H
#define TARNVIK_URL_LOOKUP_H

#include <tarnvik/image_reader.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The client accepts a gzip-encoded body: prefer NAME.gz when the image holds it. */
#define TARNVIK_ACCEPT_GZIP 1u

typedef struct tarnvik_url_match {
    tarnvik_file file;
    int gzip;              /* 1 when the ".gz" form of the name was chosen */
    const char* mime_type; /* of the name without that ".gz" */
    int redirect;   /* on answer 0: the path (not empty, not ending in '/') names a folder whose
                       "/" form finds an index page in either form (index.html, index.htm, or the
                       ".gz" of either), whatever the flags: answer 301 to the path + "/" */
    int needs_gzip; /* on answer 0: the image holds the name only in its ".gz" form (for a path
                       ending in '/', the index page only as index.html.gz / index.htm.gz) and the
                       flags did not accept gzip: answer 406 */
} tarnvik_url_match;

static inline int tarnvik_ascii_equal_ignoring_case(const char* text, size_t length,
                                                    const char* lower) {
    size_t i;
    for (i = 0; i < length; i++) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = (char)(c - 'A' + 'a');
        }
        if (lower[i] == '\0' || c != lower[i]) {
            return 0;
        }
    }
    return lower[length] == '\0';
}

/* The MIME type of a name from its extension, compared without regard to ASCII case. */
static inline const char* tarnvik_mime_type(const char* name, size_t length) {
    static const char* const types[][2] = {
        {"html", "text/html"},        {"htm", "text/html"},       {"css", "text/css"},
        {"js", "text/javascript"},    {"mjs", "text/javascript"}, {"json", "application/json"},
        {"svg", "image/svg+xml"},     {"png", "image/png"},       {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},       {"gif", "image/gif"},       {"ico", "image/x-icon"},
        {"webp", "image/webp"},       {"txt", "text/plain"},      {"xml", "application/xml"},
        {"wasm", "application/wasm"}, {"woff", "font/woff"},      {"woff2", "font/woff2"},
        {"pdf", "application/pdf"},   {"gz", "application/gzip"},
    };
    size_t dot = length;
    size_t i;
    while (dot > 0 && name[dot - 1] != '.' && name[dot - 1] != '/') {
        dot--;
    }
    if (dot == 0 || name[dot - 1] != '.') {
        return "application/octet-stream";
    }
    for (i = 0; i < sizeof(types) / sizeof(types[0]); i++) {
        if (tarnvik_ascii_equal_ignoring_case(name + dot, length - dot, types[i][0])) {
            return types[i][1];
        }
    }
    return "application/octet-stream";
}

/* Whether a decoded path (its leading "/" already stripped, ended at "?" or "#") may be looked up:
 * no NUL, no "." or ".." component, and no empty component but the last of a path that ends in
 * "/". */
static inline int tarnvik_is_servable_path(const char* path, size_t length) {
    size_t start = 0;
    size_t i;
    for (i = 0; i <= length; i++) {
        size_t component;
        if (i < length && path[i] == '\0') {
            return 0;
        }
        if (i < length && path[i] != '/') {
            continue;
        }
        component = i - start;
        if (component == 0 && i < length) {
            return 0;
        }
        if ((component == 1 && path[start] == '.') ||
            (component == 2 && path[start] == '.' && path[start + 1] == '.')) {
            return 0;
        }
        start = i + 1;
    }
    return 1;
}

/* Looks `name` + `suffix` up, its ".gz" form first when gzip is accepted and the name is not a
 * ".gz" itself. */
static inline int tarnvik_find_url_name(const tarnvik_image* image, const char* name, size_t length,
                                        const char* suffix, unsigned flags,
                                        tarnvik_url_match* match) {
    const size_t suffix_length = strlen(suffix);
    const int names_gzip =
        suffix_length == 0 && length >= 3 && memcmp(name + length - 3, ".gz", 3) == 0;
    tarnvik_joined_name joined;
    joined.piece[0] = name;
    joined.length[0] = length;
    joined.piece[1] = suffix;
    joined.length[1] = suffix_length;
    joined.piece[2] = ".gz";
    joined.length[2] = 3;
    if ((flags & TARNVIK_ACCEPT_GZIP) != 0 && !names_gzip &&
        tarnvik_find_joined(image, &joined, &match->file, NULL)) {
        match->gzip = 1;
        match->mime_type = tarnvik_mime_type(match->file.name, match->file.name_length - 3);
        return 1;
    }
    joined.length[2] = 0;
    if (tarnvik_find_joined(image, &joined, &match->file, NULL)) {
        match->gzip = 0;
        match->mime_type = tarnvik_mime_type(match->file.name, match->file.name_length);
        return 1;
    }
    return 0;
}

/* The index page of a folder in either of its names: the folder `name` ends in "/" or is the root
 * when `slash` is 0, and is named without its "/" when `slash` is 1. */
static inline int tarnvik_find_url_index(const tarnvik_image* image, const char* name,
                                         size_t length, unsigned slash, unsigned flags,
                                         tarnvik_url_match* match) {
    const unsigned skip = slash != 0 ? 0u : 1u;
    return tarnvik_find_url_name(image, name, length, &"/index.html"[skip], flags, match) ||
           tarnvik_find_url_name(image, name, length, &"/index.htm"[skip], flags, match);
}

/* The file a servable path (its "/" stripped, cut at "?" or "#") names under `flags`. */
static inline int tarnvik_find_url_path(const tarnvik_image* image, const char* path, size_t length,
                                        unsigned flags, tarnvik_url_match* match) {
    if (length == 0 || path[length - 1] == '/') {
        return tarnvik_find_url_index(image, path, length, 0, flags, match);
    }
    return tarnvik_find_url_name(image, path, length, "", flags, match);
}

/* Finds the file a request path names: 1 when found (and `match` filled), 0 when the path is well
 * formed but names nothing, -1 when it is refused. One leading "/" is stripped and the path ends at
 * "?" or "#"; an empty path or one that ends in "/" names the folder's "index.html", else its
 * "index.htm". On the answer 0, `match->redirect` and `match->needs_gzip` tell a folder named
 * without its "/" and a name held only in its ".gz" form from a name that is absent; on the other
 * answers both are 0. */
static inline int tarnvik_find_url(const tarnvik_image* image, const char* path, size_t path_length,
                                   unsigned flags, tarnvik_url_match* match) {
    size_t length = 0;
    tarnvik_url_match other;
    match->redirect = 0;
    match->needs_gzip = 0;
    if (path == NULL && path_length != 0) {
        return -1;
    }
    if (path_length > 0 && path[0] == '/') {
        path++;
        path_length--;
    }
    while (length < path_length && path[length] != '?' && path[length] != '#') {
        length++;
    }
    if ((path_length > 0 && memchr(path, '\0', path_length) != NULL) ||
        !tarnvik_is_servable_path(path, length)) {
        return -1;
    }
    if (tarnvik_find_url_path(image, path, length, flags, match)) {
        return 1;
    }
    /* Not found as asked: what the same path finds with gzip accepted can only be a ".gz" form. */
    if ((flags & TARNVIK_ACCEPT_GZIP) == 0 &&
        tarnvik_find_url_path(image, path, length, flags | TARNVIK_ACCEPT_GZIP, &other)) {
        match->needs_gzip = 1;
    }
    if (length > 0 && path[length - 1] != '/' &&
        tarnvik_find_url_index(image, path, length, 1, TARNVIK_ACCEPT_GZIP, &other)) {
        match->redirect = 1;
    }
    return 0;
}

#ifdef __cplusplus
}
#endif

#endif
