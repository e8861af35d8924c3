/* SPDX-License-Identifier: MIT */
/*
 * Two slots of FLASH for the image, so that a device can take a new image while it serves the old
 * one, and a power cut at any moment leaves it serving one of the two whole. C99, freestanding, no
 * heap: all state lies in a tarnvik_slots the firmware owns (its size is sizeof(tarnvik_slots)),
 * and the FLASH is written only through the firmware's two callbacks. The source is
 * slots/image_slots.c (tarnvik::slots in CMake).
 *
 * A slot is `slot_size` bytes: the image from its first byte, and at its very end a trailer,
 * written only once the image in front of it has been verified:
 *
 *   trailer offset  size  field
 *   0               8     magic "TVSLOT\r\n"
 *   8               4     sequence number: one more than any valid trailer's at the time
 *   12              4     the image's length in bytes
 *   16              4     the image's CRC-32 (that of <tarnvik/crc32.h>)
 *   20              4     CRC-32 of the 20 bytes above
 *
 * Every integer is little-endian. The trailer's pages (the last ceil(24 / page_size) pages of the
 * slot) hold nothing else, so an image may take slot_size minus those pages.
 *
 * At start, a slot counts when its trailer's magic and CRC hold and its image has the trailer's
 * length and CRC-32 and opens with tarnvik_open; of two, the higher sequence number wins. When no
 * slot has a valid trailer at all, an image written to slot A without one (by the firmware's
 * flasher, before this module was used) opens: it is what a device that never took an update
 * holds.
 *
 * An update goes into the slot that is not in use: its trailer's sector is erased first, then the
 * sectors the image needs; the image is programmed page by page as its bytes arrive; then it is
 * read back from FLASH and verified whole (CRC-32 and tarnvik_open); only then is the trailer
 * programmed, and the new slot becomes the one in use. The old slot is left as it is: it is
 * erased by the next update, and only when no hold is left on it (see tarnvik_slots_hold).
 *
 * The callbacks answer TARNVIK_FLASH_BUSY when the operation is not finished yet: the module is
 * then called again from the firmware's main loop (any call of an update, or tarnvik_slots_poll)
 * and asks again with the same arguments, until DONE or FAILED. A driver that works synchronously
 * simply does the operation and answers DONE.
 *
 * Threads. The calls that change the state (start, hold and release, the update's) are made from
 * one thread, the main loop's; the image in use is only read, by as many as need it, and stays
 * where it is until an update that would erase it, which holds keep off.
 *
 * Caller mistakes. A NULL tarnvik_slots, out-parameter or bytes with a length gives the call's
 * failure answer (BAD_CONFIG, NOT_STARTED, NULL, TARNVIK_SLOT_NONE or 0) and is never
 * dereferenced; each such check first runs TARNVIK_READER_ASSERT, as the reader's do.
 */
#ifndef TARNVIK_IMAGE_SLOTS_H
#define TARNVIK_IMAGE_SLOTS_H

#include <tarnvik/image_reader.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TARNVIK_SLOT_TRAILER_MAGIC "TVSLOT\r\n"
#define TARNVIK_SLOT_TRAILER_MAGIC_SIZE 8u
#define TARNVIK_SLOT_TRAILER_SEQUENCE_OFFSET 8u
#define TARNVIK_SLOT_TRAILER_LENGTH_OFFSET 12u
#define TARNVIK_SLOT_TRAILER_IMAGE_CRC_OFFSET 16u
#define TARNVIK_SLOT_TRAILER_CRC_OFFSET 20u
#define TARNVIK_SLOT_TRAILER_SIZE 24u

/* The slots by number, and "none" where no slot holds an image. */
#define TARNVIK_SLOT_A 0
#define TARNVIK_SLOT_B 1
#define TARNVIK_SLOT_NONE (-1)

/* What a FLASH callback answers. */
typedef enum tarnvik_flash_answer {
    TARNVIK_FLASH_DONE = 0, /* the operation is complete */
    TARNVIK_FLASH_BUSY,     /* not yet: ask again later with the same arguments */
    TARNVIK_FLASH_FAILED    /* the FLASH refused it */
} tarnvik_flash_answer;

/* What the module's calls answer; the HTTP status a server answers an upload with is given for each
 * refusal. */
typedef enum tarnvik_slots_status {
    TARNVIK_SLOTS_OK = 0,
    TARNVIK_SLOTS_BUSY,          /* the FLASH is busy: call again from the main loop */
    TARNVIK_SLOTS_NO_IMAGE,      /* start: neither slot holds an image that verifies */
    TARNVIK_SLOTS_BAD_CONFIG,    /* start: the geometry does not hold together (see the config) */
    TARNVIK_SLOTS_TOO_BIG,       /* begin: the image does not fit a slot (413) */
    TARNVIK_SLOTS_IN_PROGRESS,   /* begin: another update is being received (409) */
    TARNVIK_SLOTS_SLOT_IN_USE,   /* begin: the slot to write is still held (409) */
    TARNVIK_SLOTS_TOO_LONG,      /* write: more bytes than begin announced (400) */
    TARNVIK_SLOTS_TRUNCATED,     /* finish: fewer bytes than begin announced (400) */
    TARNVIK_SLOTS_WRONG_CRC,     /* finish: the bytes in FLASH do not have the CRC-32 given (422) */
    TARNVIK_SLOTS_IMAGE_INVALID, /* begin or finish: not an image tarnvik_open accepts (422) */
    TARNVIK_SLOTS_NOT_STARTED,   /* write or finish without a begin, or after a refusal */
    TARNVIK_SLOTS_FLASH_FAILED   /* a callback answered FAILED; nothing was committed (500) */
} tarnvik_slots_status;

/* Where the slots lie and how their FLASH is written. The firmware keeps it for as long as it uses
 * the slots (the module keeps a pointer to it).
 * - Each slot's first byte is where the FLASH reads in memory; both are sector-aligned, and the two
 *   slots do not overlap.
 * - slot_size is a multiple of sector_size, and sector_size a multiple of page_size.
 * - page_buffer is page_size bytes of RAM that the module assembles each page in.
 * - erase_sector sets the sector_size bytes at `address` to 0xFF; program_page programs page_size
 *   bytes at a page's `address` (programming only clears bits: the page was erased before).
 * - crc32 may be NULL, for tarnvik_crc32 (bit by bit); a CRC unit or a faster routine that
 *   computes the same CRC, chained the same way, may be given instead. */
typedef struct tarnvik_slots_config {
    const unsigned char* slot[2];
    uint32_t slot_size;
    uint32_t sector_size;
    uint32_t page_size;
    unsigned char* page_buffer;
    tarnvik_flash_answer (*erase_sector)(void* context, uintptr_t address);
    tarnvik_flash_answer (*program_page)(void* context, uintptr_t address,
                                         const unsigned char* data, size_t length);
    uint32_t (*crc32)(uint32_t crc, const void* bytes, size_t length);
    void* context;
} tarnvik_slots_config;

/* The slots' state: the image in use and the update being received. Read it through the calls;
 * its fields are the module's. */
typedef struct tarnvik_slots {
    const tarnvik_slots_config* config;
    tarnvik_image image; /* the image in use; file_count 0 when there is none */
    uint32_t seed;       /* the image's CRC-32 */
    uint32_t sequence;   /* the sequence number a new trailer gets */
    uint32_t capacity;   /* the bytes an image may take in a slot */
    uint32_t length;     /* the update's announced length and CRC-32 */
    uint32_t crc;
    uint32_t received;  /* the update's bytes taken so far */
    uint32_t cursor;    /* the step's progress: a sector, a page or a verified offset */
    uint32_t buffered;  /* bytes in the page buffer */
    uint32_t check;     /* the CRC-32 of the bytes verified so far */
    uint16_t holds[2];  /* the firmware's holds on each slot */
    signed char active; /* TARNVIK_SLOT_A, _B or _NONE */
    unsigned char step; /* what the update does next */
} tarnvik_slots;

/* Finds the image to use, as described above, and opens it: once, at boot, since the state begins
 * again with no hold and no update. OK, NO_IMAGE (an update can still be received, into slot B) or
 * BAD_CONFIG (nothing works). */
tarnvik_slots_status tarnvik_slots_start(tarnvik_slots* slots, const tarnvik_slots_config* config);

/* The image in use, opened (file_count 0 when there is none), and the slot it is in. */
const tarnvik_image* tarnvik_slots_image(const tarnvik_slots* slots);
int tarnvik_slots_active(const tarnvik_slots* slots);

/* The image's CRC-32, as its trailer gives it (computed at start for an image without one): the
 * seed of a server's tags, which changes with every image. */
uint32_t tarnvik_slots_seed(const tarnvik_slots* slots);

/* A hold on a slot, for as long as something still points into it: a body being sent, a segment
 * not yet acknowledged. An update that would have to erase a held slot is refused with
 * SLOT_IN_USE. Holds are counted; each hold is released once. */
void tarnvik_slots_hold(tarnvik_slots* slots, int slot);
void tarnvik_slots_release(tarnvik_slots* slots, int slot);

/* Begins an update of `length` bytes whose CRC-32 is `crc`: refused with IN_PROGRESS, TOO_BIG,
 * IMAGE_INVALID (shorter than an image's header) or SLOT_IN_USE, else OK and the erase begins. */
tarnvik_slots_status tarnvik_slots_begin(tarnvik_slots* slots, uint32_t length, uint32_t crc);

/* Takes the update's next bytes: `*taken` of the `length` given (0 to all), so the caller keeps the
 * rest and offers it again. OK when all were taken, BUSY when the FLASH held some back, TOO_LONG
 * (the update is dropped) when they run past the length announced, NOT_STARTED, FLASH_FAILED. */
tarnvik_slots_status tarnvik_slots_write(tarnvik_slots* slots, const void* bytes, size_t length,
                                         size_t* taken);

/* Ends the update once all its bytes were written: programs the last page, verifies the slot,
 * commits the trailer and switches to the new image. BUSY until that is done (call again), then
 * OK; or TRUNCATED, WRONG_CRC, IMAGE_INVALID, FLASH_FAILED, NOT_STARTED, with the image in use
 * unchanged. Whatever the answer but BUSY, the update is over. */
tarnvik_slots_status tarnvik_slots_finish(tarnvik_slots* slots);

/* Drops the update being received (its client went away), leaving the image in use as it is. */
void tarnvik_slots_abort(tarnvik_slots* slots);

/* Goes on with the erases and programs of an update being received, from the main loop: BUSY
 * while the FLASH holds them, OK when the update waits for bytes (or none is being received), or
 * FLASH_FAILED when the update was dropped. Once tarnvik_slots_finish has been called, it is the
 * one to call again. */
tarnvik_slots_status tarnvik_slots_poll(tarnvik_slots* slots);

/* A short description of a status, for messages. */
const char* tarnvik_slots_status_text(tarnvik_slots_status status);

#ifdef __cplusplus
}
#endif

#endif
