/* Prints the length of the linked image (as C and as C++ see it), whether it starts with the image
 * magic, how far its first byte is from the alignment asked for and the CRC-32 its object holds,
 * then writes the linked bytes to the file named by the one argument. */
#include "site.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

size_t ImageLengthSeenFromCpp(void);

#ifndef IMAGE_ALIGN
#define IMAGE_ALIGN 4
#endif

int main(int argc, char** argv) {
    const size_t length = (size_t)(site_end - site);
    FILE* out;
    if (argc != 2) {
        fprintf(stderr, "usage: consumer OUTPUT\n");
        return 2;
    }
    printf("length %lu\n", (unsigned long)length);
    printf("length from C++ %lu\n", (unsigned long)ImageLengthSeenFromCpp());
    printf("magic %s\n", length >= 8 && memcmp(site, "Vantorin", 8) == 0 ? "yes" : "no");
    printf("misalignment %lu\n", (unsigned long)((uintptr_t)site % IMAGE_ALIGN));
    printf("crc32 %08lx\n", (unsigned long)site_crc32);
    out = fopen(argv[1], "wb");
    if (out == NULL || fwrite(site, 1, length, out) != length || fclose(out) != 0) {
        fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
