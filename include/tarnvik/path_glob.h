/* SPDX-License-Identifier: MIT */
/*
 * The globs of the packing pipeline (EXCLUDE, GZIP, CACHE), matched against a path below the folder
 * packed ("css/site.css"): the one matcher of tarnvik-stage, of `tarnvik-inspect serve` and of the
 * HTTP engine's Cache-Control rules. C99 and C++, freestanding, no heap; the path need not end in
 * a NUL.
 *
 * A glob that holds a "/" matches the whole path, each "*", "?" or "[...]" within one component
 * (a leading "/" only anchors it, as every such glob is anchored); one without matches the last
 * component, at any depth. A "/" at the end means folders only, and is not counted as one that
 * anchors the glob. Byte for byte, case-sensitively, as fnmatch() in the C locale without
 * FNM_PERIOD: "*" matches a leading "." like any other byte; "[...]" takes ranges, "!" or "^" to
 * negate, a "]" first as itself, and the classes [:alpha:] and the like over ASCII; a "\" makes the
 * byte after it plain; a "[" without its "]" is a plain byte.
 */
#ifndef TARNVIK_PATH_GLOB_H
#define TARNVIK_PATH_GLOB_H

#include <tarnvik/image_layout.h>

#include <stddef.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Whether the ASCII class `name` (`length` bytes: "alpha", "digit", ...) holds `c`; an unknown
 * name holds nothing. Each class is a set of the kinds of byte below, and the names one string
 * with each class's set after its name: a table of pointers would cost more flash than this. */
static inline int tarnvik_glob_class_holds(const char* name, size_t length, unsigned char c) {
    /* Kinds: 1 digit, 2 upper, 4 lower, 8 punctuation, 16 space, 32 tab, 64 \n \v \f \r,
     * 128 another control byte or DEL; A-F and a-f are also xdigit's own kind, 256. */
    static const char classes[] = "alnum\0\x07"
                                  "alpha\0\x06"
                                  "blank\0\x30"
                                  "cntrl\0\xE0"
                                  "digit\0\x01"
                                  "graph\0\x0F"
                                  "lower\0\x04"
                                  "print\0\x1F"
                                  "punct\0\x08"
                                  "space\0\x70"
                                  "upper\0\x02";
    const unsigned letter = TARNVIK_CAST(unsigned, c | 0x20u) - 'a';
    unsigned kind;
    const char* at = classes;
    if (c >= '0' && c <= '9') {
        kind = 1u;
    } else if (letter < 26u) {
        kind = (c & 0x20u ? 4u : 2u) | (letter < 6u ? 256u : 0u);
    } else if (c == ' ') {
        kind = 16u;
    } else if (c == '\t') {
        kind = 32u;
    } else if (c >= '\n' && c <= '\r') {
        kind = 64u;
    } else if (c < 0x20u || c == 0x7Fu) {
        kind = 128u;
    } else {
        kind = c < 0x80u ? 8u : 0u;
    }
    if (length == 6u && memcmp(name, "xdigit", 6) == 0) {
        return (kind & 257u) != 0;
    }
    while (*at != '\0') {
        if (length == 5u && memcmp(name, at, 5) == 0) {
            return (kind & TARNVIK_CAST(unsigned char, at[6])) != 0;
        }
        at += 7;
    }
    return 0;
}

/* The bracket expression at glob[at] == '[' (the glob ends at `end`): its length, with whether it
 * holds `c` in *holds, or 0 when it has no closing "]" (then the "[" is a plain byte). */
static inline size_t tarnvik_glob_bracket(const char* glob, size_t at, size_t end, unsigned char c,
                                          int* holds) {
    const size_t start = at++;
    int negate = 0;
    int found = 0;
    size_t first;
    if (at < end && (glob[at] == '!' || glob[at] == '^')) {
        negate = 1;
        at++;
    }
    first = at;
    for (;;) {
        unsigned char low;
        unsigned char high;
        if (at >= end) {
            return 0;
        }
        if (glob[at] == ']' && at > first) {
            break;
        }
        if (glob[at] == '[' && at + 1u < end && glob[at + 1u] == ':') {
            size_t close = at + 2u;
            while (close + 1u < end && !(glob[close] == ':' && glob[close + 1u] == ']')) {
                close++;
            }
            if (close + 1u < end) {
                found |= tarnvik_glob_class_holds(glob + at + 2u, close - at - 2u, c);
                at = close + 2u;
                continue;
            }
        }
        if (glob[at] == '\\' && at + 1u < end) {
            at++;
        }
        low = TARNVIK_CAST(unsigned char, glob[at++]);
        high = low;
        if (at + 1u < end && glob[at] == '-' && glob[at + 1u] != ']') {
            at++;
            if (glob[at] == '\\' && at + 1u < end) {
                at++;
            }
            high = TARNVIK_CAST(unsigned char, glob[at++]);
        }
        if (c >= low && c <= high) {
            found = 1;
        }
    }
    *holds = found != negate;
    return at + 1u - start;
}

/* Whether glob[0, glob_end) matches name[0, name_end) whole; `pathname` nonzero: no wildcard
 * matches a "/". A "*" that fails is given one byte more, back to the last "*" only: in a path,
 * an earlier "*" could only take more by taking a "/". */
static inline int tarnvik_glob_match(const char* glob, size_t glob_end, const char* name,
                                     size_t name_end, int pathname) {
    size_t g = 0;
    size_t n = 0;
    size_t star_glob = 0;
    size_t star_name = 0;
    int starred = 0;
    while (n < name_end || g < glob_end) {
        if (g < glob_end && n < name_end) {
            const unsigned char c = TARNVIK_CAST(unsigned char, name[n]);
            const int wild = !(pathname && c == '/');
            size_t length = 1;
            int holds = 0;
            switch (glob[g]) {
            case '*':
                starred = 1;
                star_glob = g++;
                star_name = n;
                continue;
            case '?':
                holds = wild;
                break;
            case '[':
                length = tarnvik_glob_bracket(glob, g, glob_end, c, &holds);
                if (length == 0) {
                    length = 1;
                    holds = c == '[';
                } else {
                    holds = holds && wild;
                }
                break;
            case '\\':
                /* A "\\" that ends the glob makes nothing plain, and matches nothing. */
                holds = g + 1u < glob_end && TARNVIK_CAST(unsigned char, glob[++g]) == c;
                break;
            default:
                holds = TARNVIK_CAST(unsigned char, glob[g]) == c;
                break;
            }
            if (holds) {
                g += length;
                n++;
                continue;
            }
        } else if (g < glob_end && glob[g] == '*') {
            g++;
            continue;
        }
        if (!starred || star_name >= name_end || (pathname && name[star_name] == '/')) {
            return 0;
        }
        g = star_glob + 1u;
        n = ++star_name;
    }
    return 1;
}

/* Whether the glob (NUL-terminated) matches the entry at path[0, length), as the pipeline reads
 * it (see the top of this file); `is_folder` nonzero for a folder. */
static inline int tarnvik_glob_matches_path(const char* glob, const char* path, size_t length,
                                            int is_folder) {
    size_t end = 0;
    size_t at;
    int slash = 0;
    while (glob[end] != '\0') {
        end++;
    }
    if (end > 0 && glob[end - 1u] == '/') {
        if (!is_folder) {
            return 0;
        }
        end--;
    }
    for (at = 0; at < end; at++) {
        slash |= glob[at] == '/';
    }
    if (!slash) {
        size_t last = 0; /* where the last component begins */
        for (at = 0; at < length; at++) {
            if (path[at] == '/') {
                last = at + 1u;
            }
        }
        return tarnvik_glob_match(glob, end, path + last, length - last, 0);
    }
    if (glob[0] == '/') {
        return tarnvik_glob_match(glob + 1, end - 1u, path, length, 1);
    }
    return tarnvik_glob_match(glob, end, path, length, 1);
}

#ifdef __cplusplus
}
#endif

#endif
