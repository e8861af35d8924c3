/* SPDX-License-Identifier: MIT */
/* The receiver of <tarnvik/update_receiver.h>: an update file taken as a request body, in pieces,
 * into the slot not in use. */
#include <tarnvik/update_receiver.h>

#include <string.h>

/* What the body's next byte is. */
enum {
    /* Must stay 0: tarnvik_update_init clears the whole receiver with memset and relies on that to
       leave it idle. */
    RECEIVER_IDLE = 0, /* no body */
    RECEIVER_HEAD,     /* a byte of the update header */
    RECEIVER_IMAGE,    /* a byte of the image, written into the slot */
    RECEIVER_VERIFY,   /* the last byte, held back while the slot is verified and committed */
    RECEIVER_DROP      /* the outcome is known: the rest is taken and dropped */
};

/* Conflicts with other work answer 409, a body whose length disagrees with its header 400, and an
   image that arrived whole but does not hold 422. Any status not named here,
   TARNVIK_SLOTS_FLASH_FAILED among them, answers 500. */
int tarnvik_slots_http_status(tarnvik_slots_status status) {
    switch (status) {
    case TARNVIK_SLOTS_OK:
        return 200;
    case TARNVIK_SLOTS_TOO_BIG:
        return 413;
    case TARNVIK_SLOTS_IN_PROGRESS:
    case TARNVIK_SLOTS_SLOT_IN_USE:
        return 409;
    case TARNVIK_SLOTS_TOO_LONG:
    case TARNVIK_SLOTS_TRUNCATED:
        return 400;
    case TARNVIK_SLOTS_WRONG_CRC:
    case TARNVIK_SLOTS_IMAGE_INVALID:
        return 422;
    default:
        return 500;
    }
}

/* The configuration is kept by pointer, so it must outlive the receiver. */
void tarnvik_update_init(tarnvik_update_receiver* receiver, const tarnvik_update_config* config) {
    TARNVIK_READER_ASSERT(receiver != NULL && config != NULL && config->slots != NULL);
    if (receiver != NULL) {
        memset(receiver, 0, sizeof(*receiver));
        receiver->config = config;
    }
}

/* The test is returned as well as asserted, so that the callers can still turn back where the
   assertion does not stop the program. */
static int is_ready(const tarnvik_update_receiver* receiver) {
    TARNVIK_READER_ASSERT(receiver != NULL && receiver->config != NULL &&
                          receiver->config->slots != NULL);
    return receiver != NULL && receiver->config != NULL && receiver->config->slots != NULL;
}

/* The outcome is known: the rest of the body is dropped, and the status answered after it. */
static void decide(tarnvik_update_receiver* receiver, tarnvik_slots_status outcome) {
    /* Held in one byte; tarnvik_update_text casts it back to the enumeration. */
    receiver->outcome = (unsigned char)outcome;
    receiver->status = (uint16_t)tarnvik_slots_http_status(outcome);
    /* An orphan's body has already ended, so there is nothing left to drop and the receiver is
       free for the next one at once. */
    receiver->state = receiver->orphan ? RECEIVER_IDLE : RECEIVER_DROP;
}

/* The slot an update is written into, and whether anything may still read it. */
static int target_in_use(const tarnvik_update_receiver* receiver) {
    const tarnvik_update_config* config = receiver->config;
    const tarnvik_slots* slots = config->slots;
    /* Any answer other than slot B makes B the target. */
    const int target =
        tarnvik_slots_active(slots) == TARNVIK_SLOT_B ? TARNVIK_SLOT_A : TARNVIK_SLOT_B;
    return slots->holds[target] > 0 ||
           (config->in_use != NULL &&
            config->in_use(config->context, slots->config->slot[target], slots->config->slot_size));
}

/* Returns 0 when the body is accepted, otherwise the HTTP status to answer at once. A refusal
   changes nothing in the receiver, so the outcome of the update before it can still be read. */
int tarnvik_update_begin(tarnvik_update_receiver* receiver, uint32_t length) {
    const tarnvik_slots* slots;
    if (!is_ready(receiver)) {
        return 500;
    }
    slots = receiver->config->slots;
    /* A step other than 0 (idle) is an update begun through the slots' own calls. */
    if (receiver->state != RECEIVER_IDLE || slots->step != 0) {
        return 409;
    }
    /* Has to come before target_in_use, which reads the slot addresses through this pointer. */
    if (slots->config == NULL) {
        return 500;
    }
    /* Keeps the unsigned subtraction below from wrapping round to a huge image size. */
    if (length < TARNVIK_UPDATE_HEADER_SIZE) {
        return 400;
    }
    if (length - TARNVIK_UPDATE_HEADER_SIZE > slots->capacity) {
        return 413;
    }
    if (target_in_use(receiver)) {
        return 409;
    }
    receiver->length = length;
    receiver->received = 0;
    receiver->status = 0;
    receiver->outcome = TARNVIK_SLOTS_OK;
    receiver->fault = TARNVIK_UPDATE_OK;
    receiver->orphan = 0;
    receiver->state = RECEIVER_HEAD;
    return 0;
}

/* Once the header is whole: the update begins, or is refused. */
static void begin_image(tarnvik_update_receiver* receiver) {
    tarnvik_update_header header;
    const enum tarnvik_update_fault fault =
        tarnvik_read_update_header(receiver->head, sizeof(receiver->head), &header);
    const uint32_t image_bytes = receiver->length - TARNVIK_UPDATE_HEADER_SIZE;
    tarnvik_slots_status status;
    if (fault != TARNVIK_UPDATE_OK) {
        /* Kept beside the outcome so that tarnvik_update_text can name what is wrong with the
           header, not just a truncated update. */
        receiver->fault = (unsigned char)fault;
        decide(receiver, TARNVIK_SLOTS_TRUNCATED);
        receiver->status = 400;
        return;
    }
    /* Tested before the lengths are compared: the body already fits the capacity, so such a header
       would otherwise be taken for a truncated body and answer 400 instead of 413. */
    if (header.image_length > receiver->config->slots->capacity) {
        decide(receiver, TARNVIK_SLOTS_TOO_BIG);
        return;
    }
    /* With 1000 image bytes in the body, a header that says 1200 is TRUNCATED and one that says
       900 is TOO_LONG. Neither reaches tarnvik_slots_begin. */
    if (header.image_length != image_bytes) {
        decide(receiver, header.image_length > image_bytes ? TARNVIK_SLOTS_TRUNCATED
                                                           : TARNVIK_SLOTS_TOO_LONG);
        return;
    }
    status = tarnvik_slots_begin(receiver->config->slots, header.image_length, header.image_crc);
    if (status != TARNVIK_SLOTS_OK) {
        decide(receiver, status);
        return;
    }
    receiver->state = RECEIVER_IMAGE;
}

static size_t take_head(tarnvik_update_receiver* receiver, const unsigned char* bytes,
                        size_t length) {
    /* At least 1 here, since the state leaves RECEIVER_HEAD as soon as the header is whole. A
       header may come split over several pieces; each part is appended after the bytes received so
       far. */
    const size_t missing = TARNVIK_UPDATE_HEADER_SIZE - receiver->received;
    const size_t taken = length < missing ? length : missing;
    memcpy(receiver->head + receiver->received, bytes, taken);
    /* begin_image moves the state on, so the loop in tarnvik_update_piece hands the rest of the
       same piece to the image or drops it. */
    if (taken == missing) {
        begin_image(receiver);
    }
    return taken;
}

/* Verifies and commits as far as the FLASH lets it: 1 once the outcome is known. */
static int finish(tarnvik_update_receiver* receiver) {
    const tarnvik_update_config* config = receiver->config;
    const tarnvik_slots_status status = tarnvik_slots_finish(config->slots);
    if (status == TARNVIK_SLOTS_BUSY) {
        return 0;
    }
    /* Called once for an update and before decide, so tarnvik_update_status still gives 0 while
       the callback runs. */
    if (status == TARNVIK_SLOTS_OK && config->switched != NULL) {
        config->switched(config->context, config->slots);
    }
    decide(receiver, status);
    return 1;
}

static size_t take_image(tarnvik_update_receiver* receiver, const unsigned char* bytes,
                         size_t length) {
    size_t written = 0;
    const tarnvik_slots_status status =
        tarnvik_slots_write(receiver->config->slots, bytes, length, &written);
    /* BUSY is no failure: the bytes written before it count as taken, and the others are offered
       again later. */
    if (status != TARNVIK_SLOTS_OK && status != TARNVIK_SLOTS_BUSY) {
        decide(receiver, status);
        /* The whole piece counts as taken although it was not all written, because the rest of the
           body is only dropped now. */
        return length;
    }
    /* With a length of 1000, 900 received and 100 written, a busy finish makes this return 99. The
       count stops at 999, so the sender still has one byte to offer and the body cannot end before
       the outcome is known. */
    if (written > 0 && receiver->received + written == receiver->length && !finish(receiver)) {
        /* The last byte waits for the outcome. */
        receiver->state = RECEIVER_VERIFY;
        return written - 1u;
    }
    return written;
}

/* Returns how many bytes were taken. Fewer than offered means that the FLASH is busy or the body
   is full; the caller offers the remainder again. */
size_t tarnvik_update_piece(tarnvik_update_receiver* receiver, const void* bytes, size_t length) {
    const unsigned char* next = (const unsigned char*)bytes;
    size_t taken = 0;
    if (!is_ready(receiver) || (bytes == NULL && length > 0)) {
        return 0;
    }
    /* The received count never passes the length, so this cannot wrap. Both are 0 before the first
       body, and then nothing is taken. */
    if (length > receiver->length - receiver->received) {
        length = receiver->length - receiver->received;
    }
    while (taken < length) {
        size_t step = 0;
        switch (receiver->state) {
        case RECEIVER_HEAD:
            step = take_head(receiver, next + taken, length - taken);
            break;
        case RECEIVER_IMAGE:
            step = take_image(receiver, next + taken, length - taken);
            break;
        case RECEIVER_VERIFY:
            /* The held byte is already in the slot; it is only counted here, once the outcome is
               known. */
            step = finish(receiver) ? 1u : 0u;
            break;
        case RECEIVER_DROP:
            step = length - taken;
            break;
        default:
            break;
        }
        /* No progress is possible now, and trying again in this loop would only spin on the FLASH. */
        if (step == 0) {
            break;
        }
        taken += step;
        receiver->received += (uint32_t)step;
    }
    return taken;
}

/* Ends the body, whole or cut short. An image still being written is aborted, which gives the
   slots back; an outcome already decided is kept for tarnvik_update_status. */
void tarnvik_update_end(tarnvik_update_receiver* receiver, int complete) {
    if (!is_ready(receiver)) {
        return;
    }
    switch (receiver->state) {
    case RECEIVER_IMAGE:
        tarnvik_slots_abort(receiver->config->slots);
        break;
    case RECEIVER_VERIFY:
        /* Every byte is in the slot: it is verified, and committed if it holds, all the same. */
        receiver->orphan = 1;
        return;
    default:
        break;
    }
    /* A status other than 0 is an earlier verdict, such as 413, and must not be replaced by the
       broken connection. */
    if (!complete && receiver->state != RECEIVER_IDLE && receiver->status == 0) {
        receiver->outcome = TARNVIK_SLOTS_TRUNCATED;
        receiver->status = 400;
    }
    receiver->state = RECEIVER_IDLE;
}

int tarnvik_update_status(const tarnvik_update_receiver* receiver) {
    TARNVIK_READER_ASSERT(receiver != NULL);
    return receiver != NULL ? receiver->status : 0;
}

const char* tarnvik_update_text(const tarnvik_update_receiver* receiver) {
    TARNVIK_READER_ASSERT(receiver != NULL);
    /* Status 0 also covers an update still under way. */
    if (receiver == NULL || receiver->status == 0) {
        return "no update received";
    }
    if (receiver->fault != TARNVIK_UPDATE_OK) {
        return tarnvik_update_fault_text((enum tarnvik_update_fault)receiver->fault);
    }
    return receiver->outcome == TARNVIK_SLOTS_OK
               ? "the new image is in use"
               : tarnvik_slots_status_text((tarnvik_slots_status)receiver->outcome);
}

/* BUSY asks for another call. Once the outcome is known this returns OK even for a failed update;
   the result is read with tarnvik_update_status. */
tarnvik_slots_status tarnvik_update_poll(tarnvik_update_receiver* receiver) {
    tarnvik_slots_status status;
    if (!is_ready(receiver)) {
        return TARNVIK_SLOTS_OK;
    }
    switch (receiver->state) {
    case RECEIVER_IMAGE:
        status = tarnvik_slots_poll(receiver->config->slots);
        /* A write that fails between two pieces is decided here, so the next piece is dropped
           instead of written. */
        if (status == TARNVIK_SLOTS_FLASH_FAILED) {
            decide(receiver, status);
            return TARNVIK_SLOTS_OK;
        }
        return status;
    case RECEIVER_VERIFY:
        return finish(receiver) ? TARNVIK_SLOTS_OK : TARNVIK_SLOTS_BUSY;
    default:
        return TARNVIK_SLOTS_OK;
    }
}
