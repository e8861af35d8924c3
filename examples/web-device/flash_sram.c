/* The image slots' "FLASH": SSRAM1, where the mps2-an385 keeps the firmware, which QEMU lets the
 * firmware write. A real NOR FLASH erases only whole sectors (to 0xFF) and programs only by
 * clearing bits, and takes milliseconds for either; these callbacks keep those rules, and answer
 * BUSY while an operation "takes its time", so that the slots module's path through the main loop
 * is the one a device with a real FLASH takes. An operation is done when it is asked again, with
 * the same arguments, after its time. */
#include "flash_sram.h"

#include "board.h"

#include <string.h>

#define ERASE_MS 2u
#define PROGRAM_MS 1u

/* The operation under way: its address and kind, and when it is done. */
static uintptr_t pending_address;
static int pending_kind; /* 0 none, 1 erase, 2 program */
static uint32_t pending_done_at;

/* BUSY until `ms` milliseconds after the operation was first asked for, then DONE. */
static tarnvik_flash_answer take_time(int kind, uintptr_t address, uint32_t ms) {
    const uint32_t now = board_milliseconds();
    if (pending_kind != kind || pending_address != address) {
        pending_kind = kind;
        pending_address = address;
        pending_done_at = now + ms;
        return TARNVIK_FLASH_BUSY;
    }
    if ((int32_t)(now - pending_done_at) < 0) {
        return TARNVIK_FLASH_BUSY;
    }
    pending_kind = 0;
    return TARNVIK_FLASH_DONE;
}

tarnvik_flash_answer flash_sram_erase(void* context, uintptr_t address) {
    const tarnvik_flash_answer answer = take_time(1, address, ERASE_MS);
    (void)context;
    if (answer == TARNVIK_FLASH_DONE) {
        memset((unsigned char*)address, 0xFF, FLASH_SRAM_SECTOR_SIZE);
    }
    return answer;
}

tarnvik_flash_answer flash_sram_program(void* context, uintptr_t address, const unsigned char* data,
                                        size_t length) {
    const tarnvik_flash_answer answer = take_time(2, address, PROGRAM_MS);
    unsigned char* cells = (unsigned char*)address;
    size_t i;
    (void)context;
    if (answer == TARNVIK_FLASH_DONE) {
        for (i = 0; i < length; i++) {
            cells[i] &= data[i];
        }
    }
    return answer;
}
