/* SPDX-License-Identifier: MIT */
/*
 * The byte layout of a tarnvik file system image, in one place for the builder, the C reader and
 * the tools: the magic, the sizes and field offsets of the header and of an entry, and the byte
 * accessors that read them. C99 and C++, freestanding (<stddef.h>, <stdint.h>, <string.h>).
 *
 * An image is four regions back to back, every offset counted from the image's first byte:
 *
 *   header        at 0               12 bytes      magic, then the entry count N
 *   entry table   at 12              12 * N bytes  N entries, strictly ascending by name
 *   filename area at 12 + 12 * N     S bytes       every name with one NUL
 *   contents      after the names    sum of sizes  every file's bytes, in entry-table order
 *
 * Every integer is an unsigned 32-bit little-endian value, read here byte by byte, so that an image
 * may lie at any address on a core of either byte order.
 *
 * These functions are always static inline, whatever form of the reader a program uses: each is a
 * few instructions, and a unit that calls none of them gets no code from them.
 */
#ifndef TARNVIK_IMAGE_LAYOUT_H
#define TARNVIK_IMAGE_LAYOUT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

/* Casts and the null pointer written so that the headers compile without a warning as C and as
 * C++ (where a C cast and a 0 as pointer are warned of by some builds). */
#ifdef __cplusplus
#define TARNVIK_CAST(type, value) (static_cast<type>(value))
#define TARNVIK_POINTER_CAST(type, value) (reinterpret_cast<type>(value))
#define TARNVIK_NULL nullptr
#else
#define TARNVIK_CAST(type, value) ((type)(value))
#define TARNVIK_POINTER_CAST(type, value) ((type)(value))
#define TARNVIK_NULL NULL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The eight ASCII bytes at offset 0, without a terminating NUL in the image. */
#define TARNVIK_MAGIC "Vantorin"
#define TARNVIK_MAGIC_SIZE 8u

#define TARNVIK_HEADER_SIZE 12u
#define TARNVIK_HEADER_MAGIC_OFFSET 0u
#define TARNVIK_HEADER_FILE_COUNT_OFFSET 8u

#define TARNVIK_ENTRY_SIZE 12u
#define TARNVIK_ENTRY_TABLE_OFFSET TARNVIK_HEADER_SIZE
#define TARNVIK_ENTRY_NAME_OFFSET 0u     /* image offset of the entry's name */
#define TARNVIK_ENTRY_CONTENTS_OFFSET 4u /* image offset of the entry's contents */
#define TARNVIK_ENTRY_CONTENTS_SIZE 8u   /* the contents' length in bytes */

/* What an entry's contents offset holds until the builder has copied that entry's file; a
 * finished image never holds it. */
#define TARNVIK_PLACEHOLDER_OFFSET 0xFFFFFFFFu

/* The largest image, and so the largest offset or size that any of its fields holds: every position
 * in an image stays a non-negative signed 32-bit value, 2^31 - 1 at most. */
#define TARNVIK_MAX_IMAGE_SIZE 0x7FFFFFFFu

/* The fields of an entry by number, for tarnvik_entry_field. */
#define TARNVIK_FIELD_NAME 0u
#define TARNVIK_FIELD_CONTENTS 1u
#define TARNVIK_FIELD_SIZE 2u

static inline uint32_t tarnvik_read_u32(const unsigned char* bytes) {
    return TARNVIK_CAST(uint32_t, bytes[0]) | TARNVIK_CAST(uint32_t, bytes[1]) << 8 |
           TARNVIK_CAST(uint32_t, bytes[2]) << 16 | TARNVIK_CAST(uint32_t, bytes[3]) << 24;
}

/* Writes `value` as four little-endian bytes: the trailer of a slot and the update file's header
 * are written as the image is read. */
static inline void tarnvik_write_u32(unsigned char* bytes, uint32_t value) {
    bytes[0] = TARNVIK_CAST(unsigned char, value & 0xFFu);
    bytes[1] = TARNVIK_CAST(unsigned char, (value >> 8) & 0xFFu);
    bytes[2] = TARNVIK_CAST(unsigned char, (value >> 16) & 0xFFu);
    bytes[3] = TARNVIK_CAST(unsigned char, value >> 24);
}

/* Image offset of entry `index`, which is also where a table of `index` entries ends. Only called
 * with a count held below (SIZE_MAX - 12) / 12, so the product cannot wrap. */
static inline size_t tarnvik_entry_at(uint32_t index) {
    return TARNVIK_ENTRY_TABLE_OFFSET + TARNVIK_CAST(size_t, index) * TARNVIK_ENTRY_SIZE;
}

/* Field TARNVIK_FIELD_NAME, _CONTENTS or _SIZE of an entry. */
static inline uint32_t tarnvik_entry_field(const unsigned char* base, uint32_t index,
                                           unsigned field) {
    return tarnvik_read_u32(base + tarnvik_entry_at(index) + TARNVIK_CAST(size_t, field) * 4u);
}

/* Compares two names byte by byte as unsigned values, a proper prefix first: the entry order. */
static inline int tarnvik_compare_names(const char* first, size_t first_length, const char* second,
                                        size_t second_length) {
    const size_t common = first_length < second_length ? first_length : second_length;
    const int bytes = common == 0 ? 0 : memcmp(first, second, common);
    if (bytes != 0) {
        return bytes;
    }
    if (first_length == second_length) {
        return 0;
    }
    return first_length < second_length ? -1 : 1;
}

/* Whether a name is a relative path whose components are neither empty nor "." or "..": a
 * component of one or two bytes that begins and ends with '.' is one of those two. */
static inline int tarnvik_is_well_formed_name(const char* name, size_t length) {
    size_t start = 0;
    size_t i;
    for (i = 0; i <= length; i++) {
        if (i == length || name[i] == '/') {
            const size_t component = i - start;
            if (component == 0 || (component <= 2 && name[start] == '.' && name[i - 1] == '.')) {
                return 0;
            }
            start = i + 1;
        }
    }
    return 1;
}

#ifdef __cplusplus
}
#endif

#endif
