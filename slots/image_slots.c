/* SPDX-License-Identifier: MIT */
/* The two image slots of <tarnvik/image_slots.h>: the choice at start, and an update received as a
 * stream of bytes, written so that a power cut at any FLASH operation leaves one whole image. */
#include <tarnvik/crc32.h>
#include <tarnvik/image_slots.h>

#include <string.h>

/* What an update does next. Each step's FLASH operation is asked for again, with the same
 * arguments, until the callback answers DONE. */
enum {
    STEP_IDLE = 0,
    STEP_ERASE,   /* cursor: the erase in erase_offset's order */
    STEP_RECEIVE, /* cursor: where the page being assembled goes */
    STEP_FLUSH,   /* the last page, padded with 0xFF */
    STEP_VERIFY,  /* cursor: the bytes read back and checked so far */
    STEP_COMMIT   /* cursor: the trailer's page being programmed */
};

/* How many bytes the verification reads back per call, so that the main loop goes on serving
 * while a large image is checked. */
#define VERIFY_PIECE 4096u

typedef struct slot_trailer {
    uint32_t sequence;
    uint32_t length;
    uint32_t image_crc;
} slot_trailer;

static uint32_t checksum(const tarnvik_slots_config* config, uint32_t crc, const void* bytes,
                         size_t length) {
    return config->crc32 != NULL ? config->crc32(crc, bytes, length)
                                 : tarnvik_crc32(crc, bytes, length);
}

/* The bytes at the end of a slot that hold the trailer: whole pages, so that the image's last page
 * never shares a program with it. */
static uint32_t trailer_area(const tarnvik_slots_config* config) {
    const uint32_t pages = (TARNVIK_SLOT_TRAILER_SIZE + config->page_size - 1u) / config->page_size;
    return pages * config->page_size;
}

static int geometry_holds(const tarnvik_slots_config* config) {
    uintptr_t a;
    uintptr_t b;
    if (config == NULL || config->slot[0] == NULL || config->slot[1] == NULL ||
        config->page_buffer == NULL || config->erase_sector == NULL ||
        config->program_page == NULL || config->page_size == 0 ||
        config->sector_size < config->page_size || config->sector_size % config->page_size != 0 ||
        config->slot_size < config->sector_size || config->slot_size % config->sector_size != 0 ||
        trailer_area(config) >= config->slot_size) {
        return 0;
    }
    a = (uintptr_t)config->slot[0];
    b = (uintptr_t)config->slot[1];
    return a < b ? b - a >= config->slot_size : a - b >= config->slot_size;
}

static int read_trailer(const tarnvik_slots_config* config, int slot, slot_trailer* trailer) {
    const unsigned char* bytes = config->slot[slot] + config->slot_size - TARNVIK_SLOT_TRAILER_SIZE;
    if (memcmp(bytes, TARNVIK_SLOT_TRAILER_MAGIC, TARNVIK_SLOT_TRAILER_MAGIC_SIZE) != 0 ||
        tarnvik_crc32(0, bytes, TARNVIK_SLOT_TRAILER_CRC_OFFSET) !=
            tarnvik_read_u32(bytes + TARNVIK_SLOT_TRAILER_CRC_OFFSET)) {
        return 0;
    }
    trailer->sequence = tarnvik_read_u32(bytes + TARNVIK_SLOT_TRAILER_SEQUENCE_OFFSET);
    trailer->length = tarnvik_read_u32(bytes + TARNVIK_SLOT_TRAILER_LENGTH_OFFSET);
    trailer->image_crc = tarnvik_read_u32(bytes + TARNVIK_SLOT_TRAILER_IMAGE_CRC_OFFSET);
    return 1;
}

static void make_trailer(const slot_trailer* trailer, unsigned char* bytes) {
    memcpy(bytes, TARNVIK_SLOT_TRAILER_MAGIC, TARNVIK_SLOT_TRAILER_MAGIC_SIZE);
    tarnvik_write_u32(bytes + TARNVIK_SLOT_TRAILER_SEQUENCE_OFFSET, trailer->sequence);
    tarnvik_write_u32(bytes + TARNVIK_SLOT_TRAILER_LENGTH_OFFSET, trailer->length);
    tarnvik_write_u32(bytes + TARNVIK_SLOT_TRAILER_IMAGE_CRC_OFFSET, trailer->image_crc);
    tarnvik_write_u32(bytes + TARNVIK_SLOT_TRAILER_CRC_OFFSET,
                      tarnvik_crc32(0, bytes, TARNVIK_SLOT_TRAILER_CRC_OFFSET));
}

/* Whether `length` bytes at `base` are an image of exactly that length. */
static int opens_whole(tarnvik_image* image, const unsigned char* base, uint32_t length) {
    return tarnvik_open(image, base, length, NULL) == TARNVIK_FAULT_NONE && image->size == length;
}

/* Whether a slot's image is the one its trailer describes. */
static int slot_verifies(const tarnvik_slots_config* config, int slot, const slot_trailer* trailer,
                         uint32_t capacity, tarnvik_image* image) {
    return trailer->length <= capacity && opens_whole(image, config->slot[slot], trailer->length) &&
           checksum(config, 0, config->slot[slot], trailer->length) == trailer->image_crc;
}

tarnvik_slots_status tarnvik_slots_start(tarnvik_slots* slots, const tarnvik_slots_config* config) {
    slot_trailer trailer[2];
    int valid[2] = {0, 0};
    uint32_t highest = 0;
    int slot;
    if (slots == NULL) {
        return TARNVIK_SLOTS_BAD_CONFIG;
    }
    memset(slots, 0, sizeof(*slots));
    slots->active = TARNVIK_SLOT_NONE;
    if (!geometry_holds(config)) {
        return TARNVIK_SLOTS_BAD_CONFIG;
    }
    slots->config = config;
    slots->capacity = config->slot_size - trailer_area(config);
    for (slot = TARNVIK_SLOT_A; slot <= TARNVIK_SLOT_B; slot++) {
        tarnvik_image image;
        if (!read_trailer(config, slot, &trailer[slot])) {
            continue;
        }
        valid[slot] = 1;
        if (trailer[slot].sequence > highest) {
            highest = trailer[slot].sequence;
        }
        if (slot_verifies(config, slot, &trailer[slot], slots->capacity, &image) &&
            (slots->active == TARNVIK_SLOT_NONE ||
             trailer[slot].sequence > trailer[slots->active].sequence)) {
            slots->active = (signed char)slot;
            slots->image = image;
            slots->seed = trailer[slot].image_crc;
        }
    }
    /* An image without a trailer counts only while no slot has one: once an update has been
     * committed, slot A without a trailer may be an update cut short. */
    if (!valid[0] && !valid[1] &&
        tarnvik_open(&slots->image, config->slot[TARNVIK_SLOT_A], config->slot_size, NULL) ==
            TARNVIK_FAULT_NONE) {
        slots->active = TARNVIK_SLOT_A;
        slots->seed = checksum(config, 0, slots->image.base, slots->image.size);
    }
    /* Sequence numbers are compared plainly: a device does not take 2^32 updates. */
    slots->sequence = highest + 1u;
    return slots->active == TARNVIK_SLOT_NONE ? TARNVIK_SLOTS_NO_IMAGE : TARNVIK_SLOTS_OK;
}

const tarnvik_image* tarnvik_slots_image(const tarnvik_slots* slots) {
    TARNVIK_READER_ASSERT(slots != NULL);
    return slots != NULL ? &slots->image : NULL;
}

int tarnvik_slots_active(const tarnvik_slots* slots) {
    TARNVIK_READER_ASSERT(slots != NULL);
    return slots != NULL ? slots->active : TARNVIK_SLOT_NONE;
}

uint32_t tarnvik_slots_seed(const tarnvik_slots* slots) {
    TARNVIK_READER_ASSERT(slots != NULL);
    return slots != NULL ? slots->seed : 0;
}

static int is_slot(const tarnvik_slots* slots, int slot) {
    TARNVIK_READER_ASSERT(slots != NULL && (slot == TARNVIK_SLOT_A || slot == TARNVIK_SLOT_B));
    return slots != NULL && (slot == TARNVIK_SLOT_A || slot == TARNVIK_SLOT_B);
}

void tarnvik_slots_hold(tarnvik_slots* slots, int slot) {
    if (is_slot(slots, slot) && slots->holds[slot] != UINT16_MAX) {
        slots->holds[slot]++;
    }
}

void tarnvik_slots_release(tarnvik_slots* slots, int slot) {
    if (is_slot(slots, slot) && slots->holds[slot] > 0) {
        slots->holds[slot]--;
    }
}

/* The slot an update goes into: the one not in use (B when neither is). */
static int update_slot(const tarnvik_slots* slots) {
    return slots->active == TARNVIK_SLOT_B ? TARNVIK_SLOT_A : TARNVIK_SLOT_B;
}

static uintptr_t update_address(const tarnvik_slots* slots, uint32_t offset) {
    return (uintptr_t)(slots->config->slot[update_slot(slots)] + offset);
}

/* The erases of an update in order: the trailer's sector first, so that the slot's old trailer is
 * gone before any of its image is; then the sectors the image takes, that one left out. */
static uint32_t erase_count(const tarnvik_slots* slots) {
    const tarnvik_slots_config* config = slots->config;
    const uint32_t image_sectors = (slots->length + config->sector_size - 1u) / config->sector_size;
    const uint32_t other_sectors = config->slot_size / config->sector_size - 1u;
    return 1u + (image_sectors < other_sectors ? image_sectors : other_sectors);
}

static uint32_t erase_offset(const tarnvik_slots* slots, uint32_t erase) {
    const tarnvik_slots_config* config = slots->config;
    return erase == 0 ? config->slot_size - config->sector_size
                      : (erase - 1u) * config->sector_size;
}

/* The trailer's page `page` in the page buffer: 0xFF but for the trailer's bytes that it holds. */
static void trailer_page(const tarnvik_slots* slots, uint32_t page) {
    const tarnvik_slots_config* config = slots->config;
    unsigned char trailer[TARNVIK_SLOT_TRAILER_SIZE];
    slot_trailer fields;
    const uint32_t page_start = page * config->page_size;
    /* The trailer's first byte counted from the trailer area's start. */
    const uint32_t trailer_start = trailer_area(config) - TARNVIK_SLOT_TRAILER_SIZE;
    uint32_t i;
    fields.sequence = slots->sequence;
    fields.length = slots->length;
    fields.image_crc = slots->crc;
    make_trailer(&fields, trailer);
    memset(config->page_buffer, 0xFF, config->page_size);
    for (i = 0; i < config->page_size; i++) {
        const uint32_t at = page_start + i;
        if (at >= trailer_start) {
            config->page_buffer[i] = trailer[at - trailer_start];
        }
    }
}

static void end_update(tarnvik_slots* slots) {
    slots->step = STEP_IDLE;
    slots->buffered = 0;
}

/* The new slot becomes the one in use. Its image verified a moment ago, and is opened again from
 * where it lies. */
static tarnvik_slots_status switch_to_update(tarnvik_slots* slots) {
    const int slot = update_slot(slots);
    tarnvik_image image;
    end_update(slots);
    if (!opens_whole(&image, slots->config->slot[slot], slots->length)) {
        return TARNVIK_SLOTS_IMAGE_INVALID;
    }
    slots->image = image;
    slots->active = (signed char)slot;
    slots->seed = slots->crc;
    slots->sequence++;
    return TARNVIK_SLOTS_OK;
}

/* OK when the operation is done and the step may go on; BUSY, or FLASH_FAILED with the update
 * dropped. */
static tarnvik_slots_status flash_answer(tarnvik_slots* slots, tarnvik_flash_answer answer) {
    if (answer == TARNVIK_FLASH_DONE) {
        return TARNVIK_SLOTS_OK;
    }
    if (answer == TARNVIK_FLASH_BUSY) {
        return TARNVIK_SLOTS_BUSY;
    }
    end_update(slots);
    return TARNVIK_SLOTS_FLASH_FAILED;
}

static tarnvik_slots_status program(tarnvik_slots* slots, uint32_t offset) {
    const tarnvik_slots_config* config = slots->config;
    return flash_answer(slots, config->program_page(config->context, update_address(slots, offset),
                                                    config->page_buffer, config->page_size));
}

static tarnvik_slots_status erase_step(tarnvik_slots* slots) {
    const tarnvik_slots_config* config = slots->config;
    while (slots->cursor < erase_count(slots)) {
        const tarnvik_slots_status status = flash_answer(
            slots, config->erase_sector(config->context,
                                        update_address(slots, erase_offset(slots, slots->cursor))));
        if (status != TARNVIK_SLOTS_OK) {
            return status;
        }
        slots->cursor++;
    }
    slots->step = STEP_RECEIVE;
    slots->cursor = 0;
    return TARNVIK_SLOTS_OK;
}

/* Programs the page being assembled once it is full (or, at the end, however full it is). */
static tarnvik_slots_status program_buffered(tarnvik_slots* slots) {
    const tarnvik_slots_config* config = slots->config;
    tarnvik_slots_status status;
    if (slots->buffered == 0 ||
        (slots->step == STEP_RECEIVE && slots->buffered < config->page_size)) {
        return TARNVIK_SLOTS_OK;
    }
    memset(config->page_buffer + slots->buffered, 0xFF, config->page_size - slots->buffered);
    status = program(slots, slots->cursor);
    if (status == TARNVIK_SLOTS_OK) {
        slots->cursor += config->page_size;
        slots->buffered = 0;
    }
    return status;
}

/* One piece of the read-back, then, after the last, the whole check. */
static tarnvik_slots_status verify_step(tarnvik_slots* slots) {
    const unsigned char* base = slots->config->slot[update_slot(slots)];
    tarnvik_image image;
    if (slots->cursor < slots->length) {
        const uint32_t left = slots->length - slots->cursor;
        const uint32_t piece = left < VERIFY_PIECE ? left : VERIFY_PIECE;
        slots->check = checksum(slots->config, slots->check, base + slots->cursor, piece);
        slots->cursor += piece;
        return TARNVIK_SLOTS_BUSY;
    }
    if (slots->check != slots->crc) {
        end_update(slots);
        return TARNVIK_SLOTS_WRONG_CRC;
    }
    if (!opens_whole(&image, base, slots->length)) {
        end_update(slots);
        return TARNVIK_SLOTS_IMAGE_INVALID;
    }
    slots->step = STEP_COMMIT;
    slots->cursor = 0;
    return TARNVIK_SLOTS_OK;
}

static tarnvik_slots_status commit_step(tarnvik_slots* slots) {
    const tarnvik_slots_config* config = slots->config;
    const uint32_t area = trailer_area(config);
    while (slots->cursor < area / config->page_size) {
        tarnvik_slots_status status;
        trailer_page(slots, slots->cursor);
        status = program(slots, config->slot_size - area + slots->cursor * config->page_size);
        if (status != TARNVIK_SLOTS_OK) {
            return status;
        }
        slots->cursor++;
    }
    return switch_to_update(slots);
}

/* Goes on with the update as far as it can without more bytes: OK when it waits for bytes or is
 * over, BUSY when the FLASH or the read-back holds it, or the refusal that ended it. */
static tarnvik_slots_status advance(tarnvik_slots* slots) {
    tarnvik_slots_status status = TARNVIK_SLOTS_OK;
    while (status == TARNVIK_SLOTS_OK && slots->step != STEP_IDLE) {
        switch (slots->step) {
        case STEP_ERASE:
            status = erase_step(slots);
            break;
        case STEP_RECEIVE:
            return program_buffered(slots);
        case STEP_FLUSH:
            status = program_buffered(slots);
            if (status == TARNVIK_SLOTS_OK) {
                slots->step = STEP_VERIFY;
                slots->cursor = 0;
                slots->check = 0;
            }
            break;
        case STEP_VERIFY:
            status = verify_step(slots);
            break;
        case STEP_COMMIT:
            status = commit_step(slots);
            break;
        default:
            end_update(slots);
            break;
        }
    }
    return status;
}

tarnvik_slots_status tarnvik_slots_begin(tarnvik_slots* slots, uint32_t length, uint32_t crc) {
    tarnvik_slots_status status;
    TARNVIK_READER_ASSERT(slots != NULL);
    if (slots == NULL || slots->config == NULL) {
        return TARNVIK_SLOTS_BAD_CONFIG;
    }
    if (slots->step != STEP_IDLE) {
        return TARNVIK_SLOTS_IN_PROGRESS;
    }
    if (length > slots->capacity) {
        return TARNVIK_SLOTS_TOO_BIG;
    }
    if (length < TARNVIK_HEADER_SIZE) {
        return TARNVIK_SLOTS_IMAGE_INVALID;
    }
    if (slots->holds[update_slot(slots)] > 0) {
        return TARNVIK_SLOTS_SLOT_IN_USE;
    }
    slots->length = length;
    slots->crc = crc;
    slots->received = 0;
    slots->buffered = 0;
    slots->cursor = 0;
    slots->step = STEP_ERASE;
    status = advance(slots);
    return status == TARNVIK_SLOTS_FLASH_FAILED ? status : TARNVIK_SLOTS_OK;
}

tarnvik_slots_status tarnvik_slots_write(tarnvik_slots* slots, const void* bytes, size_t length,
                                         size_t* taken) {
    const unsigned char* next = (const unsigned char*)bytes;
    TARNVIK_READER_ASSERT(slots != NULL && taken != NULL && (bytes != NULL || length == 0));
    if (taken == NULL || slots == NULL || (bytes == NULL && length > 0)) {
        return TARNVIK_SLOTS_NOT_STARTED;
    }
    *taken = 0;
    if (slots->step != STEP_ERASE && slots->step != STEP_RECEIVE) {
        return TARNVIK_SLOTS_NOT_STARTED;
    }
    if (length > slots->length - slots->received) {
        end_update(slots);
        return TARNVIK_SLOTS_TOO_LONG;
    }
    for (;;) {
        const tarnvik_slots_status status = advance(slots);
        size_t piece;
        if (status == TARNVIK_SLOTS_FLASH_FAILED || *taken == length) {
            return status == TARNVIK_SLOTS_FLASH_FAILED ? status : TARNVIK_SLOTS_OK;
        }
        if (status != TARNVIK_SLOTS_OK) {
            return status;
        }
        piece = slots->config->page_size - slots->buffered;
        if (piece > length - *taken) {
            piece = length - *taken;
        }
        memcpy(slots->config->page_buffer + slots->buffered, next + *taken, piece);
        slots->buffered += (uint32_t)piece;
        slots->received += (uint32_t)piece;
        *taken += piece;
    }
}

tarnvik_slots_status tarnvik_slots_finish(tarnvik_slots* slots) {
    TARNVIK_READER_ASSERT(slots != NULL);
    if (slots == NULL || slots->step == STEP_IDLE) {
        return TARNVIK_SLOTS_NOT_STARTED;
    }
    if (slots->step == STEP_ERASE || slots->step == STEP_RECEIVE) {
        if (slots->received < slots->length) {
            end_update(slots);
            return TARNVIK_SLOTS_TRUNCATED;
        }
        if (slots->step == STEP_RECEIVE) {
            slots->step = STEP_FLUSH;
        }
    }
    return advance(slots);
}

void tarnvik_slots_abort(tarnvik_slots* slots) {
    TARNVIK_READER_ASSERT(slots != NULL);
    if (slots != NULL) {
        end_update(slots);
    }
}

tarnvik_slots_status tarnvik_slots_poll(tarnvik_slots* slots) {
    /* The read-back and the commit run from tarnvik_slots_finish alone, so that its caller is the
     * one that learns the outcome. */
    TARNVIK_READER_ASSERT(slots != NULL);
    if (slots == NULL || (slots->step != STEP_ERASE && slots->step != STEP_RECEIVE)) {
        return TARNVIK_SLOTS_OK;
    }
    return advance(slots);
}

const char* tarnvik_slots_status_text(tarnvik_slots_status status) {
    switch (status) {
    case TARNVIK_SLOTS_OK:
        return "done";
    case TARNVIK_SLOTS_BUSY:
        return "the FLASH is busy; call again";
    case TARNVIK_SLOTS_NO_IMAGE:
        return "neither slot holds an image that verifies";
    case TARNVIK_SLOTS_BAD_CONFIG:
        return "the slots' geometry does not hold together";
    case TARNVIK_SLOTS_TOO_BIG:
        return "the image is larger than a slot holds";
    case TARNVIK_SLOTS_IN_PROGRESS:
        return "another update is being received";
    case TARNVIK_SLOTS_SLOT_IN_USE:
        return "the slot to write is still in use";
    case TARNVIK_SLOTS_TOO_LONG:
        return "more bytes than the update announced";
    case TARNVIK_SLOTS_TRUNCATED:
        return "the update ended before all its bytes arrived";
    case TARNVIK_SLOTS_WRONG_CRC:
        return "the image's CRC-32 is not the one the update gave";
    case TARNVIK_SLOTS_IMAGE_INVALID:
        return "the update is not an image that verifies";
    case TARNVIK_SLOTS_NOT_STARTED:
        return "no update is being received";
    case TARNVIK_SLOTS_FLASH_FAILED:
        return "the FLASH failed an erase or a program";
    default:
        return "unknown status";
    }
}
