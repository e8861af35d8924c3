/* SPDX-License-Identifier: MIT */
/*
 * The update file: an image as a device takes it over the network into its other slot (see
 * <tarnvik/image_slots.h>), with what the device must know before the first byte of the image
 * arrives. Written by the host's tools, read by tarnvik-inspect and by the device's server, all
 * through this header. C99 and C++, freestanding.
 *
 *   offset  size  field
 *   0       8     magic "TVUPDATE"
 *   8       4     the file's format version: 1
 *   12      4     the image's length in bytes
 *   16      4     the image's CRC-32 (that of <tarnvik/crc32.h>)
 *   20      4     CRC-32 of the 20 bytes above
 *   24      ...   the image, exactly its length: the file ends with it
 *
 * Every integer is little-endian. A device reads the 24 bytes, refuses a header that does not
 * check, then calls tarnvik_slots_begin with the length and CRC-32 and streams the image in.
 */
#ifndef TARNVIK_UPDATE_FILE_H
#define TARNVIK_UPDATE_FILE_H

#include <tarnvik/crc32.h>
#include <tarnvik/image_layout.h>

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TARNVIK_UPDATE_MAGIC "TVUPDATE"
#define TARNVIK_UPDATE_MAGIC_SIZE 8u
#define TARNVIK_UPDATE_VERSION 1u
#define TARNVIK_UPDATE_VERSION_OFFSET 8u
#define TARNVIK_UPDATE_LENGTH_OFFSET 12u
#define TARNVIK_UPDATE_IMAGE_CRC_OFFSET 16u
#define TARNVIK_UPDATE_HEADER_CRC_OFFSET 20u
#define TARNVIK_UPDATE_HEADER_SIZE 24u

/* What is wrong with an update file's header. */
enum tarnvik_update_fault {
    TARNVIK_UPDATE_OK = 0,
    TARNVIK_UPDATE_HEADER_TRUNCATED, /* fewer bytes than a header */
    TARNVIK_UPDATE_BAD_MAGIC,        /* not an update file */
    TARNVIK_UPDATE_HEADER_DAMAGED,   /* the header's own CRC-32 does not check */
    TARNVIK_UPDATE_UNKNOWN_VERSION   /* a format version this reader does not know */
};

typedef struct tarnvik_update_header {
    uint32_t image_length;
    uint32_t image_crc;
} tarnvik_update_header;

/* Reads the header from the file's first `length` bytes (at least TARNVIK_UPDATE_HEADER_SIZE). */
static inline enum tarnvik_update_fault tarnvik_read_update_header(const void* bytes, size_t length,
                                                                   tarnvik_update_header* header) {
    const unsigned char* head = TARNVIK_POINTER_CAST(const unsigned char*, bytes);
    if (head == TARNVIK_NULL || length < TARNVIK_UPDATE_HEADER_SIZE) {
        return TARNVIK_UPDATE_HEADER_TRUNCATED;
    }
    if (memcmp(head, TARNVIK_UPDATE_MAGIC, TARNVIK_UPDATE_MAGIC_SIZE) != 0) {
        return TARNVIK_UPDATE_BAD_MAGIC;
    }
    if (tarnvik_crc32(0, head, TARNVIK_UPDATE_HEADER_CRC_OFFSET) !=
        tarnvik_read_u32(head + TARNVIK_UPDATE_HEADER_CRC_OFFSET)) {
        return TARNVIK_UPDATE_HEADER_DAMAGED;
    }
    if (tarnvik_read_u32(head + TARNVIK_UPDATE_VERSION_OFFSET) != TARNVIK_UPDATE_VERSION) {
        return TARNVIK_UPDATE_UNKNOWN_VERSION;
    }
    header->image_length = tarnvik_read_u32(head + TARNVIK_UPDATE_LENGTH_OFFSET);
    header->image_crc = tarnvik_read_u32(head + TARNVIK_UPDATE_IMAGE_CRC_OFFSET);
    return TARNVIK_UPDATE_OK;
}

/* Writes the header of an update file for an image of `image_length` bytes whose CRC-32 is
 * `image_crc`; the image follows it. */
static inline void tarnvik_write_update_header(unsigned char* bytes, uint32_t image_length,
                                               uint32_t image_crc) {
    /* The magic's bytes without its NUL, one by one: no string function is meant here. */
    size_t i;
    for (i = 0; i < TARNVIK_UPDATE_MAGIC_SIZE; i++) {
        bytes[i] = TARNVIK_CAST(unsigned char, TARNVIK_UPDATE_MAGIC[i]);
    }
    tarnvik_write_u32(bytes + TARNVIK_UPDATE_VERSION_OFFSET, TARNVIK_UPDATE_VERSION);
    tarnvik_write_u32(bytes + TARNVIK_UPDATE_LENGTH_OFFSET, image_length);
    tarnvik_write_u32(bytes + TARNVIK_UPDATE_IMAGE_CRC_OFFSET, image_crc);
    tarnvik_write_u32(bytes + TARNVIK_UPDATE_HEADER_CRC_OFFSET,
                      tarnvik_crc32(0, bytes, TARNVIK_UPDATE_HEADER_CRC_OFFSET));
}

static inline const char* tarnvik_update_fault_text(enum tarnvik_update_fault fault) {
    switch (fault) {
    case TARNVIK_UPDATE_OK:
        return "no fault";
    case TARNVIK_UPDATE_HEADER_TRUNCATED:
        return "too short to hold the 24-byte update header";
    case TARNVIK_UPDATE_BAD_MAGIC:
        return "does not begin with the magic bytes \"" TARNVIK_UPDATE_MAGIC "\"";
    case TARNVIK_UPDATE_HEADER_DAMAGED:
        return "the update header's CRC-32 does not match its fields";
    case TARNVIK_UPDATE_UNKNOWN_VERSION:
        return "the update file's format version is not 1";
    default:
        return "unknown fault";
    }
}

#ifdef __cplusplus
}
#endif

#endif
