/* SPDX-License-Identifier: MIT */
/*
 * Cache-Control rules: a glob of the pipeline (<tarnvik/path_glob.h>) and the Cache-Control value
 * that the files it matches are answered with ("*.woff2" and "max-age=31536000, immutable").
 * tarnvik-stage writes an image's rules into the generated NAME.c beside it (the image stores no
 * attributes), `tarnvik-inspect serve` takes them as --cache GLOB=VALUE, and the HTTP engine
 * answers with them (<tarnvik/http_engine.h>, TARNVIK_HTTP_FILE_TAGS). C99 and C++, freestanding.
 *
 * A rule is written GLOB=VALUE, split at its first "=": a glob holds no "=", a value may. The first
 * rule whose glob matches a file's name (for a gzip form, the name without its ".gz") gives its
 * value; a file that no rule matches keeps "no-cache".
 */
#ifndef TARNVIK_CACHE_RULES_H
#define TARNVIK_CACHE_RULES_H

#include <tarnvik/path_glob.h>

#include <tarnvik/image_layout.h>

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Declared under this guard in the NAME.h and NAME.c that tarnvik-stage writes too, which need no
 * header of the package. */
#ifndef TARNVIK_CACHE_RULE_DECLARED
#define TARNVIK_CACHE_RULE_DECLARED
typedef struct tarnvik_cache_rule {
    const char* glob;  /* NUL-terminated */
    const char* value; /* NUL-terminated, as it follows "Cache-Control: " */
} tarnvik_cache_rule;
#endif

/* Why `value` cannot be a Cache-Control value, in a few words, or NULL when it can: it goes into an
 * answer's head as it is, so no byte of it may end the line or be any other control byte. The one
 * check of the stage (CACHE), of serve (--cache) and of the engine. */
static inline const char* tarnvik_cache_value_problem(const char* value, size_t length) {
    size_t i;
    if (length == 0) {
        return "the value is empty";
    }
    for (i = 0; i < length; i++) {
        const unsigned char c = TARNVIK_CAST(unsigned char, value[i]);
        if (c < 0x20u || c == 0x7Fu) {
            return "the value holds a control byte (a CR, LF, tab or another), which a header "
                   "cannot carry";
        }
    }
    return TARNVIK_NULL;
}

/* The value of the first of `count` rules whose glob matches the file `name` (`length` bytes),
 * or NULL when none does. */
static inline const char* tarnvik_cache_value_of(const tarnvik_cache_rule* rules, size_t count,
                                                 const char* name, size_t length) {
    size_t i;
    for (i = 0; i < count; i++) {
        if (tarnvik_glob_matches_path(rules[i].glob, name, length, 0)) {
            return rules[i].value;
        }
    }
    return TARNVIK_NULL;
}

#ifdef __cplusplus
}
#endif

#endif
