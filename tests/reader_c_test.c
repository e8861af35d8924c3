/* The reader used from C, as firmware uses it: built as C99 with every warning an error, on an
 * image that lies at an odd address and is followed by erased FLASH. Exits 0 when every check
 * holds and prints each one that does not. */
#include "worked_example_image.h"

#include <tarnvik/image_reader.h>
#include <tarnvik/url_lookup.h>

#include <stdio.h>
#include <string.h>

static int failures = 0;

static void check(int condition, const char* what) {
    if (!condition) {
        printf("check failed: %s\n", what);
        failures++;
    }
}

int main(void) {
    unsigned char flash[1 + sizeof(worked_example) + 16];
    const unsigned char* base = flash + 1;
    tarnvik_image image;
    tarnvik_file file;
    tarnvik_url_match match;
    uint32_t entry = 0;
    memset(flash, 0xFF, sizeof(flash));
    memcpy(flash + 1, worked_example, sizeof(worked_example));

    check(tarnvik_open(&image, base, sizeof(flash) - 1, &entry) == TARNVIK_FAULT_NONE, "opens");
    check(entry == TARNVIK_NO_ENTRY, "no fault entry");
    check(image.size == sizeof(worked_example) && image.file_count == 3, "size and count");
    check(tarnvik_find(&image, "README", 6, &file) == 1 && file.size == 4 &&
              memcmp(file.data, "read", 4) == 0,
          "finds README");
    check(tarnvik_find(&image, NULL, 0, &file) == 0, "NULL with length 0 finds nothing");
    check(tarnvik_file_at(&image, 2, &file) == 1 && file.name_length == 13, "entry 2");
    check(tarnvik_find_url(&image, "/web/index.htm", 14, TARNVIK_ACCEPT_GZIP, &match) == 1 &&
              match.gzip == 0 && strcmp(match.mime_type, "text/html") == 0,
          "serves web/index.htm");
    check(tarnvik_find_url(&image, "/web/", 5, 0, &match) == 1 && match.file.index == 2,
          "web/ serves its index page");
    check(tarnvik_find_url(&image, "/web", 4, 0, &match) == 0, "a folder without its /");
    check(tarnvik_find_url(&image, "/../README", 10, 0, &match) == -1, "refuses ..");

    flash[1 + 8] = 4; /* one entry more than the table holds */
    check(tarnvik_open(&image, base, sizeof(flash) - 1, &entry) != TARNVIK_FAULT_NONE,
          "a changed count is refused");
    check(image.file_count == 0 && tarnvik_find(&image, "README", 6, &file) == 0,
          "a refused image hands out nothing");
    check(strcmp(tarnvik_fault_text(TARNVIK_FAULT_NONE), "no fault") == 0, "fault text");
    return failures == 0 ? 0 : 1;
}
