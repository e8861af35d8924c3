/* SPDX-License-Identifier: MIT */
/*
 * Basic credentials checked in constant time. Decoding the base64 works on what the client sent,
 * which it knows already; only the comparison with the expected user and password is kept from
 * telling anything by its time.
 */
#include <tarnvik/http_basic_auth.h>

#include <string.h>

/* All ones when a < b, else 0, without a branch: a and b are lengths and places in a header, far
 * below half of size_t's range, so a - b wraps into its top bit exactly when a < b. */
static size_t below(size_t a, size_t b) {
    return (size_t)0 - ((a - b) >> (sizeof(size_t) * 8u - 1u));
}

/* Byte `at` of "user:password", or 0 past its end, chosen by masks rather than branches: the
 * expected bytes are read at places that depend on `at` alone (place 0 standing in for every
 * place outside the user or the password), so neither the time nor the places read depend on where
 * the two parts end. */
static unsigned expected_byte(const tarnvik_http_basic_credentials* expected, size_t user_length,
                              size_t password_length, size_t at) {
    const size_t in_user = below(at, user_length);
    const size_t after_user = below(user_length, at);
    const size_t colon = ~in_user & ~after_user;
    const size_t in_password = after_user & below(at - user_length - 1u, password_length);
    const size_t user_byte = (unsigned char)expected->user[at & in_user];
    const size_t password_byte =
        (unsigned char)expected->password[(at - user_length - 1u) & in_password];
    return (unsigned)((user_byte & in_user) | ((size_t)':' & colon) |
                      (password_byte & in_password));
}

/* A base64 digit's value, or -1. */
static int sextet(unsigned char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    return c == '+' ? 62 : c == '/' ? 63 : -1;
}

static int is_space(unsigned char c) {
    return c == ' ' || c == '\t';
}

/* Where the credentials' base64 begins after "Basic" and its spaces, and in *end where it ends,
 * trailing spaces and padding dropped (*padding the count of "=" dropped); 0 when the value is not
 * of that form. */
static size_t token_of(const char* value, size_t length, size_t* end, size_t* padding) {
    static const char scheme[] = "basic";
    size_t at;
    for (at = 0; at < 5u; at++) {
        if (at >= length || ((unsigned char)value[at] | 0x20u) != (unsigned char)scheme[at]) {
            return 0;
        }
    }
    if (at >= length || value[at] != ' ') {
        return 0;
    }
    while (at < length && value[at] == ' ') {
        at++;
    }
    *end = length;
    while (*end > at && is_space((unsigned char)value[*end - 1u])) {
        (*end)--;
    }
    if (*end == at || (*end - at) % 4u != 0) {
        return 0;
    }
    *padding = 0;
    while (*padding < 2u && value[*end - 1u] == '=') {
        (*end)--;
        (*padding)++;
    }
    return at;
}

int tarnvik_http_basic_check(const char* value, size_t length,
                             const tarnvik_http_basic_credentials* expected) {
    const size_t user_length = strlen(expected->user);
    const size_t password_length = strlen(expected->password);
    size_t end = 0;
    size_t padding = 0;
    const size_t begin = token_of(value, length, &end, &padding);
    unsigned differ = 0;
    size_t place = 0;
    unsigned long bits = 0;
    unsigned held = 0;
    size_t at;
    if (begin == 0) {
        return 0;
    }
    /* Every byte is compared and every difference kept: no early end at the first byte that
     * differs, so the time tells nothing of how much of a guess was right. */
    for (at = begin; at < end; at++) {
        const int digit = sextet((unsigned char)value[at]);
        if (digit < 0) {
            return 0; /* the client's own bytes: that they are no base64 is no secret */
        }
        bits = (bits << 6) | (unsigned long)digit;
        held += 6u;
        if (held >= 8u) {
            held -= 8u;
            differ |= ((unsigned)(bits >> held) & 0xFFu) ^
                      expected_byte(expected, user_length, password_length, place);
            place++;
        }
    }
    /* "xx==" leaves 4 bits and "xxx=" 2, which must be 0; a digit group cut short is no base64. */
    if (held != 2u * padding || (bits & ((1ul << held) - 1u)) != 0) {
        return 0;
    }
    differ |= (unsigned)(place != user_length + 1u + password_length);
    return differ == 0;
}

#if TARNVIK_HTTP_GUARD
const char* const tarnvik_http_basic_headers[] = {"Authorization", NULL};

int tarnvik_http_basic_guard(void* context, const tarnvik_http_guarded* request) {
    size_t length = 0;
    const char* value = tarnvik_http_header(request->session, "Authorization", &length);
    const tarnvik_http_basic_credentials* expected = (const tarnvik_http_basic_credentials*)context;
    return value != NULL && tarnvik_http_basic_check(value, length, expected) ? TARNVIK_HTTP_GO_ON
                                                                              : 401;
}
#endif
