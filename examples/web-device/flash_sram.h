/* The "FLASH" of the web device's two image slots: a region of the board's SRAM driven with a NOR
 * FLASH's rules, through the callbacks that <tarnvik/image_slots.h> asks for. */
#ifndef WEB_DEVICE_FLASH_SRAM_H
#define WEB_DEVICE_FLASH_SRAM_H

#include <tarnvik/image_slots.h>

#include <stddef.h>
#include <stdint.h>

/* A serial NOR's geometry: 4 KiB sectors, 256-byte pages. */
#define FLASH_SRAM_SECTOR_SIZE 4096u
#define FLASH_SRAM_PAGE_SIZE 256u

/* Sets the sector at `address` to 0xFF: BUSY for about 2 ms, as a NOR's erase is, then DONE. */
tarnvik_flash_answer flash_sram_erase(void* context, uintptr_t address);

/* Clears the bits of the page at `address` that `data` has clear (a program sets no bit): BUSY
 * until the next millisecond, then DONE. */
tarnvik_flash_answer flash_sram_program(void* context, uintptr_t address, const unsigned char* data,
                                        size_t length);

#endif
