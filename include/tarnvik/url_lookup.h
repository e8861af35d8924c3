/* SPDX-License-Identifier: MIT */
/*
 * Serving files from an opened image by URL path, as a device's web server does: the lookup, the
 * index page of a folder, the gzip form of a file when the client accepts it, and the MIME type.
 * C99 and C++, freestanding, no heap: candidate names are compared in pieces, never built. The
 * contract of <tarnvik/image_reader.h> holds here too (lifetimes, threads, NULL arguments, one
 * copy in a program); mime_type always points to a static string.
 *
 * The path is the request's path as the server has it AFTER percent-decoding: decoding stays the
 * server's job, and the server must refuse a "%2F" that would decode to "/" inside a component.
 *
 * How a server answers from the lookup:
 *
 *     tarnvik_url_match match;
 *     switch (tarnvik_find_url(&image, path, path_length, flags, &match)) {
 *     case 1:  200 with match.file, Content-Type match.mime_type, and
 *              "Content-Encoding: gzip" when match.gzip; break;
 *     case 0:  301 to the path + "/" when match.redirect (a folder named without its "/"
 *              that has an index page), else 406 when match.needs_gzip (only the ".gz" form is
 *              held and the client refused gzip), else 404; break;
 *     default: 400 (a path that names nothing that could be served: "..", NUL, "//"); break;
 *     }
 *
 * Both redirect and needs_gzip may be 1 at once only when the image holds "x.gz" beside a folder
 * "x/" with an index page: the path "/x" is then both a folder and a file held only as ".gz", and
 * the order above (301 first) is the one both of this project's servers keep.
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

/* Whether `length` bytes of `text` are the NUL-terminated `lower` (in lower case) when ASCII
 * letters are compared without regard to case: for names and header values a server compares. */
TARNVIK_API int tarnvik_ascii_equal_ignoring_case(const char* text, size_t length,
                                                  const char* lower);

/* The MIME type of a name from its extension, compared without regard to ASCII case; a static
 * string, "application/octet-stream" for an extension not in the table. */
TARNVIK_API const char* tarnvik_mime_type(const char* name, size_t length);

/* Whether a decoded path (its leading "/" already stripped, ended at "?" or "#") may be looked up:
 * no NUL, no "." or ".." component, and no empty component but the last of a path that ends in
 * "/". */
TARNVIK_API int tarnvik_is_servable_path(const char* path, size_t length);

/* Finds the file a request path names: 1 when found (and `match->file`, `gzip` and `mime_type`
 * filled), 0 when the path is well formed but names nothing, -1 when it is refused (and when
 * `image` or `match` is NULL). One leading "/" is stripped and the path ends at "?" or "#"; an
 * empty path or one that ends in "/" names the folder's "index.html", else its "index.htm", each
 * in its ".gz" form first when gzip is accepted. `match->redirect` and `match->needs_gzip` are set
 * on every call, 0 but on the answer 0 as their comments say. */
TARNVIK_API int tarnvik_find_url(const tarnvik_image* image, const char* path, size_t path_length,
                                 unsigned flags, tarnvik_url_match* match);

#ifdef TARNVIK_READER_DEFINITIONS

TARNVIK_API int tarnvik_ascii_equal_ignoring_case(const char* text, size_t length,
                                                  const char* lower) {
    size_t i;
    for (i = 0; i < length; i++) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = TARNVIK_CAST(char, c - 'A' + 'a');
        }
        if (lower[i] == '\0' || c != lower[i]) {
            return 0;
        }
    }
    return lower[length] == '\0';
}

TARNVIK_API const char* tarnvik_mime_type(const char* name, size_t length) {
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

TARNVIK_API int tarnvik_is_servable_path(const char* path, size_t length) {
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
 * ".gz" itself. `suffix` ends in ".gz", so that both forms are its pieces: all of it, and all but
 * those three bytes. */
static inline int tarnvik_find_url_name(const tarnvik_image* image, const char* name, size_t length,
                                        const char* suffix, unsigned flags,
                                        tarnvik_url_match* match) {
    const size_t suffix_length = strlen(suffix);
    const int names_gzip =
        suffix_length == 3 && length >= 3 && memcmp(name + length - 3, ".gz", 3) == 0;
    uint32_t probes = 0;
    tarnvik_joined_name joined;
    joined.piece[0] = name;
    joined.length[0] = length;
    joined.piece[1] = suffix;
    joined.length[1] = suffix_length;
    if ((flags & TARNVIK_ACCEPT_GZIP) != 0 && !names_gzip &&
        tarnvik_find_joined(image, &joined, &match->file, &probes)) {
        match->gzip = 1;
        match->mime_type = tarnvik_mime_type(match->file.name, match->file.name_length - 3);
        return 1;
    }
    joined.length[1] = suffix_length - 3;
    if (tarnvik_find_joined(image, &joined, &match->file, &probes)) {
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
    return tarnvik_find_url_name(image, name, length, &"/index.html.gz"[skip], flags, match) ||
           tarnvik_find_url_name(image, name, length, &"/index.htm.gz"[skip], flags, match);
}

/* The file a servable path (its "/" stripped, cut at "?" or "#") names under `flags`. */
static inline int tarnvik_find_url_path(const tarnvik_image* image, const char* path, size_t length,
                                        unsigned flags, tarnvik_url_match* match) {
    if (length == 0 || path[length - 1] == '/') {
        return tarnvik_find_url_index(image, path, length, 0, flags, match);
    }
    return tarnvik_find_url_name(image, path, length, ".gz", flags, match);
}

TARNVIK_API int tarnvik_find_url(const tarnvik_image* image, const char* path, size_t path_length,
                                 unsigned flags, tarnvik_url_match* match) {
    size_t length = 0;
    tarnvik_url_match other;
    TARNVIK_READER_ASSERT(image != TARNVIK_NULL && match != TARNVIK_NULL);
    if (match == TARNVIK_NULL) {
        return -1;
    }
    match->redirect = 0;
    match->needs_gzip = 0;
    if (image == TARNVIK_NULL || (path == TARNVIK_NULL && path_length != 0)) {
        return -1;
    }
    if (path == TARNVIK_NULL) {
        path = ""; /* an empty path, which names the root's index page; no NULL reaches memcmp */
    }
    if (path_length > 0 && path[0] == '/') {
        path++;
        path_length--;
    }
    while (length < path_length && path[length] != '?' && path[length] != '#') {
        length++;
    }
    if ((path_length > 0 && memchr(path, '\0', path_length) != TARNVIK_NULL) ||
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

#endif /* TARNVIK_READER_DEFINITIONS */

#ifdef __cplusplus
}
#endif

#endif
