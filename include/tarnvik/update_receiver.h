/* SPDX-License-Identifier: MIT */
/*
 * The receiver of an update file (<tarnvik/update_file.h>) as a server's request body: it takes
 * the body in pieces, reads the 24-byte header, streams the image into the slot not in use through
 * the slots module (<tarnvik/image_slots.h>), and at the body's end has the slot verified whole,
 * the trailer committed and the new image switched to, or says why not, as an HTTP status. C99,
 * freestanding, no heap: its state is a tarnvik_update_receiver the firmware owns. The source is
 * slots/update_receiver.c (part of tarnvik::slots in CMake).
 *
 * Its three calls have the shape of a server's streamed body: begin once the request's head names
 * the body's length, the pieces in order, the end. It answers:
 *
 *   413  the image does not fit a slot (at begin, from the length, or from the header)
 *   409  another upload is being received, or the slot to write may still be read: a body being
 *        sent from it, a segment not yet acknowledged (the in_use callback, and the slots' holds)
 *   400  the body is shorter than a header, its header does not check, or the body is not the
 *        header and exactly the image it announces
 *   422  the image's CRC-32 is not the header's, or the bytes are not an image that opens
 *   500  the FLASH failed an erase or a program
 *   200  the new image is in use
 *
 * A refusal found once the body has begun (the header's, the CRC's) is answered after the body:
 * its remaining bytes are taken and dropped, so that the client, which is still sending, hears it.
 * A body that stops short commits nothing.
 *
 * "Busy": a piece may be taken only in part (0 bytes too) while the FLASH is busy; the server
 * offers the rest again later, and the main loop calls tarnvik_update_poll meanwhile, which moves
 * the erases, the programs and the verification on. The body's last byte is taken only once the
 * slot has been verified and the outcome is known, so that a server answers only then.
 *
 * Threads: every call from one thread, the one that makes the slots module's calls.
 */
#ifndef TARNVIK_UPDATE_RECEIVER_H
#define TARNVIK_UPDATE_RECEIVER_H

#include <tarnvik/image_slots.h>
#include <tarnvik/update_file.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Whether anything may still read the `length` bytes at `base` (the slot an upload would erase):
 * nonzero refuses the upload with 409. */
typedef int (*tarnvik_update_in_use_fn)(void* context, const unsigned char* base, uint32_t length);

/* The new image is in use (tarnvik_slots_image, tarnvik_slots_seed): called once, at the switch,
 * for the server to answer new requests from it. */
typedef void (*tarnvik_update_switched_fn)(void* context, const tarnvik_slots* slots);

/* What the firmware gives the receiver; kept by it while the receiver is used. */
typedef struct tarnvik_update_config {
    tarnvik_slots* slots;                /* started */
    tarnvik_update_in_use_fn in_use;     /* NULL: only the slots' holds are asked */
    tarnvik_update_switched_fn switched; /* NULL: none */
    void* context;
} tarnvik_update_config;

/* The receiver's state; its fields are the module's. */
typedef struct tarnvik_update_receiver {
    const tarnvik_update_config* config;
    uint32_t length;   /* the body's */
    uint32_t received; /* bytes of the body taken */
    unsigned char head[TARNVIK_UPDATE_HEADER_SIZE];
    uint16_t status;       /* the last upload's HTTP status; 0 while one goes on */
    unsigned char state;   /* what the body's next byte is */
    unsigned char outcome; /* the last upload's tarnvik_slots_status */
    unsigned char fault;   /* its header's enum tarnvik_update_fault */
    unsigned char orphan;  /* the client went away while the slot was verified */
} tarnvik_update_receiver;

/* An idle receiver over config's slots. */
void tarnvik_update_init(tarnvik_update_receiver* receiver, const tarnvik_update_config* config);

/* A body of `length` bytes begins: 0 to take it, or the status to answer at once (409, 413, 400),
 * the body unread. */
int tarnvik_update_begin(tarnvik_update_receiver* receiver, uint32_t length);

/* The body's next bytes: how many were taken (0 to `length`; fewer: offer the rest again). */
size_t tarnvik_update_piece(tarnvik_update_receiver* receiver, const void* bytes, size_t length);

/* The body is over: `complete` when every byte was taken. A body cut short drops the update (but
 * once every byte has arrived, the verification and the commit go on from tarnvik_update_poll). */
void tarnvik_update_end(tarnvik_update_receiver* receiver, int complete);

/* The last upload's HTTP status (0 while one goes on, or none was received), and a line of text
 * that says what happened: for the route's handler, which a server runs right after the body's
 * end, before another upload can begin. */
int tarnvik_update_status(const tarnvik_update_receiver* receiver);
const char* tarnvik_update_text(const tarnvik_update_receiver* receiver);

/* From the main loop: moves an upload's FLASH work on. BUSY while there is some, else OK. */
tarnvik_slots_status tarnvik_update_poll(tarnvik_update_receiver* receiver);

/* The HTTP status for an answer of the slots module's update calls. */
int tarnvik_slots_http_status(tarnvik_slots_status status);

#ifdef __cplusplus
}
#endif

#endif
