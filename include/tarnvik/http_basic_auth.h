/* SPDX-License-Identifier: MIT */
/*
 * tarnvik_http_basic_auth: HTTP Basic authentication for the HTTP engine's guard
 * (<tarnvik/http_engine.h>, TARNVIK_HTTP_GUARD). C99, freestanding, no heap.
 *
 * Basic credentials cross the network in clear (base64 is no cipher): over plain HTTP anyone on the
 * same network can read them. Use them on a trusted network, or behind TLS terminated elsewhere,
 * and give every device a password of its own rather than the one a build ships with.
 *
 *     static const tarnvik_http_basic_credentials admin = {"admin", "a long passphrase"};
 *     tarnvik_http_engine_set_guard(&engine, tarnvik_http_basic_guard, (void*)&admin,
 *                                   tarnvik_http_basic_headers, "my device");
 */
#ifndef TARNVIK_HTTP_BASIC_AUTH_H
#define TARNVIK_HTTP_BASIC_AUTH_H

#include <tarnvik/http_engine.h>

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The user and password a request must carry, as strings; the user holds no ':' (Basic's form
 * cannot carry one), the password may hold any byte but NUL. */
typedef struct tarnvik_http_basic_credentials {
    const char* user;
    const char* password;
} tarnvik_http_basic_credentials;

/* 1 when `value`, `length` bytes (an Authorization header's value), is Basic credentials (the
 * scheme's name in any case, one or more spaces, the base64 of "user:password" with its padding)
 * that are `expected`'s, else 0: a value not of this form is credentials of nobody. The time taken
 * depends on `length` and on the lengths of the expected user and password, never on which of the
 * bytes compared differ. */
int tarnvik_http_basic_check(const char* value, size_t length,
                             const tarnvik_http_basic_credentials* expected);

#if TARNVIK_HTTP_GUARD
/* The headers tarnvik_http_basic_guard reads: {"Authorization", NULL}. */
extern const char* const tarnvik_http_basic_headers[];

/* A guard (tarnvik_http_guard) whose context is a tarnvik_http_basic_credentials: every request
 * goes on with those credentials on it, and gets 401 without them, or with others, or with an
 * Authorization header that is not Basic credentials at all. A guard of the firmware's own calls
 * it for the requests it protects. */
int tarnvik_http_basic_guard(void* context, const tarnvik_http_guarded* request);
#endif

#ifdef __cplusplus
}
#endif

#endif
