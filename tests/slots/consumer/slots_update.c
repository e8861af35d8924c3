/* A firmware's use of the installed slots: two slots in RAM standing in for FLASH, erased, no image
 * at start; an update file's header read, its image streamed in through a FLASH that answers busy
 * before each operation is done, and the file served after the switch. The same code runs on the
 * host and on the emulated boards; it answers 0 when every step answers as it should, and says the
 * first that does not. */
#include "../../worked_example_image.h"

#include <tarnvik/image_slots.h>
#include <tarnvik/update_file.h>

#include "slots_update.h"

#include <string.h>

#define SLOT_SIZE 1024u
static unsigned char flash[2 * SLOT_SIZE];
static unsigned char page[16];

/* Every operation is busy the first time it is asked for, as a FLASH is while it erases or
 * programs. */
static int asked;

static int still_busy(void) {
    asked = !asked;
    return asked;
}

static tarnvik_flash_answer erase_sector(void* context, uintptr_t address) {
    (void)context;
    if (still_busy()) {
        return TARNVIK_FLASH_BUSY;
    }
    memset(flash + (address - (uintptr_t)flash), 0xFF, 256);
    return TARNVIK_FLASH_DONE;
}

static tarnvik_flash_answer program_page(void* context, uintptr_t address,
                                         const unsigned char* data, size_t length) {
    unsigned char* cells = flash + (address - (uintptr_t)flash);
    size_t i;
    (void)context;
    if (still_busy()) {
        return TARNVIK_FLASH_BUSY;
    }
    for (i = 0; i < length; i++) {
        cells[i] &= data[i];
    }
    return TARNVIK_FLASH_DONE;
}

static int step(int holds, const char* what) {
    if (!holds) {
        slots_update_say("failed: ");
        slots_update_say(what);
        slots_update_say("\n");
    }
    return holds;
}

/* Offers the image in pieces of 7 bytes, going on from the "main loop" while the FLASH is busy;
 * a bounded number of rounds, so that a module that never gets on fails instead of hanging. */
static int stream(tarnvik_slots* slots, const unsigned char* bytes, size_t length) {
    size_t at = 0;
    int rounds;
    for (rounds = 0; at < length && rounds < 10000; rounds++) {
        size_t taken = 0;
        const size_t piece = length - at < 7 ? length - at : 7;
        const tarnvik_slots_status status = tarnvik_slots_write(slots, bytes + at, piece, &taken);
        at += taken;
        if (status == TARNVIK_SLOTS_BUSY) {
            tarnvik_slots_poll(slots);
        } else if (status != TARNVIK_SLOTS_OK) {
            return 0;
        }
    }
    return at == length;
}

int slots_update_run(void) {
    tarnvik_slots_config config;
    tarnvik_slots slots;
    tarnvik_update_header header;
    tarnvik_file file;
    unsigned char update[TARNVIK_UPDATE_HEADER_SIZE + sizeof(worked_example)];
    tarnvik_slots_status status;
    memset(flash, 0xFF, sizeof(flash));
    memset(&config, 0, sizeof(config));
    config.slot[0] = flash;
    config.slot[1] = flash + SLOT_SIZE;
    config.slot_size = SLOT_SIZE;
    config.sector_size = 256;
    config.page_size = sizeof(page);
    config.page_buffer = page;
    config.erase_sector = erase_sector;
    config.program_page = program_page;

    tarnvik_write_update_header(update, sizeof(worked_example),
                                tarnvik_crc32(0, worked_example, sizeof(worked_example)));
    memcpy(update + TARNVIK_UPDATE_HEADER_SIZE, worked_example, sizeof(worked_example));
    if (!step(tarnvik_slots_start(&slots, &config) == TARNVIK_SLOTS_NO_IMAGE,
              "no image at first") ||
        !step(tarnvik_read_update_header(update, sizeof(update), &header) == TARNVIK_UPDATE_OK,
              "the header reads") ||
        !step(tarnvik_slots_begin(&slots, header.image_length, header.image_crc) ==
                  TARNVIK_SLOTS_OK,
              "begin") ||
        !step(stream(&slots, update + TARNVIK_UPDATE_HEADER_SIZE, sizeof(worked_example)),
              "the image streamed in")) {
        return 1;
    }
    do {
        status = tarnvik_slots_finish(&slots);
    } while (status == TARNVIK_SLOTS_BUSY);
    if (!step(status == TARNVIK_SLOTS_OK, tarnvik_slots_status_text(status)) ||
        !step(tarnvik_slots_active(&slots) == TARNVIK_SLOT_B, "slot B in use") ||
        !step(tarnvik_find(tarnvik_slots_image(&slots), "README", 6, &file) &&
                  memcmp(file.data, "read", 4) == 0,
              "README served from slot B") ||
        !step(tarnvik_slots_start(&slots, &config) == TARNVIK_SLOTS_OK &&
                  tarnvik_slots_seed(&slots) == header.image_crc,
              "the update chosen after a reset")) {
        return 1;
    }
    slots_update_say("slots consumer: ok\n");
    return 0;
}
