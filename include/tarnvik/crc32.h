/* SPDX-License-Identifier: MIT */
/*
 * The CRC-32 of the image's trailer, of the update file and of the server's tags: the reflected
 * polynomial 0xEDB88320 with all bits preset and inverted at the end, as zlib's crc32() and PNG
 * take it. C99 and C++, freestanding.
 *
 * Computed bit by bit, so that it keeps no table in FLASH; a firmware with a CRC unit, or a host
 * with zlib, gives the slots module its own function instead (see <tarnvik/image_slots.h>).
 * Pieces chain as zlib's do: tarnvik_crc32(tarnvik_crc32(0, a, n), b, m) is the CRC of a then b.
 */
#ifndef TARNVIK_CRC32_H
#define TARNVIK_CRC32_H

#include <tarnvik/image_layout.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

static inline uint32_t tarnvik_crc32(uint32_t crc, const void* bytes, size_t length) {
    const unsigned char* byte = TARNVIK_POINTER_CAST(const unsigned char*, bytes);
    size_t i;
    unsigned bit;
    crc = ~crc;
    for (i = 0; i < length; i++) {
        crc ^= byte[i];
        for (bit = 0; bit < 8; bit++) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

#ifdef __cplusplus
}
#endif

#endif
