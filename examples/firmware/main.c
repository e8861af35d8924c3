/* The example firmware: reads the image of examples/site that tarnvik_add_image() linked into its
 * FLASH, alone in the region SITE of the board's linker script, and prints over semihosting what a
 * web server would serve from it: every file with its size and CRC-32, then the answer to each
 * request of requests.h. It does so twice: for the image where it lies, and for a copy in RAM at
 * an odd address, which a core that faults on unaligned word loads (the Cortex-M0) survives only if
 * the reader reads every integer byte by byte. */
#include "firmware.h"
#include "requests.h"
#include "semihosting.h"

#include <tarnvik/crc32.h>
#include <tarnvik/image_reader.h>
#include <tarnvik/url_lookup.h>

#include <stdint.h>
#include <string.h>

/* ---- the console: lines built in a buffer, one semihosting call per line ----------------------
 */

static char line[128];
static size_t line_length;

static void flush_line(void) {
    line[line_length] = '\0';
    semihosting_write(line);
    line_length = 0;
}

static void put_char(char c) {
    if (line_length == sizeof(line) - 1u) {
        flush_line();
    }
    line[line_length++] = c;
}

static void put_text(const char* text) {
    while (*text != '\0') {
        put_char(*text++);
    }
}

static void end_line(void) {
    put_char('\n');
    flush_line();
}

static void put_hex_digits(uint32_t value, int digits) {
    while (digits-- > 0) {
        put_char("0123456789abcdef"[(value >> (4 * digits)) & 0xFu]);
    }
}

/* Bytes of a name or request path, a control byte, a byte above 0x7e and the backslash escaped, so
 * that every line is plain text. */
static void put_bytes(const char* bytes, size_t length) {
    size_t i;
    for (i = 0; i < length; i++) {
        const unsigned char byte = (unsigned char)bytes[i];
        if (byte < 0x20u || byte > 0x7eu || byte == '\\') {
            put_text("\\x");
            put_hex_digits(byte, 2);
        } else {
            put_char((char)byte);
        }
    }
}

static void put_unsigned(uint32_t value) {
    char digits[10];
    int count = 0;
    do {
        digits[count++] = (char)('0' + value % 10u);
        value /= 10u;
    } while (value != 0);
    while (count > 0) {
        put_char(digits[--count]);
    }
}

/* ---- what is printed ----------------------------------------------------------------------------
 */

/* "SIZE CRC NAME" of a file. */
static void put_file(const tarnvik_file* file) {
    put_unsigned(file->size);
    put_char(' ');
    put_hex_digits(tarnvik_crc32(0, file->data, file->size), 8);
    put_char(' ');
    put_bytes(file->name, file->name_length);
}

/* One request as a server answers it: 200 with the file, 404 or 400. */
static void put_request(const tarnvik_image* image, const firmware_request* request,
                        unsigned flags) {
    tarnvik_url_match match;
    const int found = tarnvik_find_url(image, request->path, request->length, flags, &match);
    put_text("get \"");
    put_bytes(request->path, request->length);
    put_text((flags & TARNVIK_ACCEPT_GZIP) != 0 ? "\" accepting gzip -> " : "\" -> ");
    if (found == 1) {
        put_text("200 ");
        put_file(&match.file);
        put_text(match.gzip ? " gzip " : " ");
        put_text(match.mime_type);
    } else {
        put_text(found == 0 ? "404" : "400");
    }
    end_line();
}

/* Opens the image at `base`, within `bound` bytes, and prints its files and the requests' answers;
 * returns the image's own length, or 0 when it does not open. */
static size_t report_image(const char* where, const unsigned char* base, size_t bound) {
    tarnvik_image image;
    uint32_t fault_entry;
    uint32_t i;
    const enum tarnvik_fault fault = tarnvik_open(&image, base, bound, &fault_entry);
    put_text("image in ");
    put_text(where);
    put_text(" at an address of the form 4n+");
    put_unsigned((uint32_t)((uintptr_t)base % 4u));
    if (fault != TARNVIK_FAULT_NONE) {
        put_text(": does not open: ");
        put_text(tarnvik_fault_text(fault));
        end_line();
        return 0;
    }
    put_text(": ");
    put_unsigned((uint32_t)image.size);
    put_text(" bytes, ");
    put_unsigned(image.file_count);
    put_text(" files");
    end_line();
    for (i = 0; i < image.file_count; i++) {
        tarnvik_file file;
        tarnvik_file_at(&image, i, &file);
        put_text("file ");
        put_unsigned(i);
        put_char(' ');
        put_file(&file);
        end_line();
    }
    for (i = 0; i < sizeof(firmware_requests) / sizeof(firmware_requests[0]); i++) {
        put_request(&image, &firmware_requests[i], 0);
        put_request(&image, &firmware_requests[i], TARNVIK_ACCEPT_GZIP);
    }
    return image.size;
}

#if defined(__riscv)
/* A 4-byte LW from `address`, which the compiler cannot turn into byte loads; the trap handler
 * steps over its four bytes. */
static void load_word(const void* address) {
    uint32_t value;
    __asm__ volatile(".option push\n\t"
                     ".option norvc\n\t"
                     "lw %0, 0(%1)\n\t"
                     ".option pop"
                     : "=r"(value)
                     : "r"(address)
                     : "memory");
    (void)value;
}
#else
/* A 16-bit LDR from `address`, which the compiler cannot turn into byte loads. */
static void load_word(const void* address) {
    uint32_t value;
    __asm__ volatile("ldr %0, [%1]" : "=l"(value) : "l"(address) : "memory");
    (void)value;
}
#endif

/* Whether this core faults on an unaligned word load: it must on the Cortex-M0, or reading the
 * image at an odd address would prove nothing there. (QEMU's RV32 reads it.) */
static void report_unaligned_load(const unsigned char* odd_address) {
    firmware_probe_faulted = 0;
    firmware_probe_armed = 1;
    load_word(odd_address);
    firmware_probe_armed = 0;
    put_text("unaligned word load: ");
    put_text(firmware_probe_faulted ? "faults" : "reads");
    end_line();
}

/* The RAM copy: words, so that its first byte is aligned and the copy at +1 is not. The micro:bit
 * has 16 KiB of RAM in all. */
static uint32_t ram_words[8 * 1024 / 4];

/* The region SITE of the board's linker script (boards/site_region.ld). The image is read from its
 * fixed address within the region's bound, not through the symbols site and site_end, which hold
 * for the image linked in only: a raw image written there later opens the same way. */
extern const unsigned char __site_region_start__[], __site_region_end__[];

int firmware_main(void) {
    unsigned char* const copy = (unsigned char*)ram_words + 1;
    size_t size;

    put_text("board " FIRMWARE_BOARD " (" FIRMWARE_CPU ")");
    end_line();
    report_unaligned_load(copy);
    size = report_image("FLASH", __site_region_start__,
                        (size_t)(__site_region_end__ - __site_region_start__));
    if (size == 0) {
        return 1;
    }
    if (size > sizeof(ram_words) - 1u) {
        put_text("the image does not fit the RAM copy");
        end_line();
        return 1;
    }
    memcpy(copy, __site_region_start__, size);
    if (!report_image("RAM", copy, size)) {
        return 1;
    }
    put_text("done");
    end_line();
    return 0;
}
