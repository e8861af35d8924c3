/* A unit of the program that calls the reader and the URL lookup, compiled once for each unit with
 * CALLER defined to that unit's function name. */
#include <tarnvik/url_lookup.h>

int CALLER(const void* base, size_t size, const char* path, size_t length);

int CALLER(const void* base, size_t size, const char* path, size_t length) {
    tarnvik_image image;
    tarnvik_file file;
    tarnvik_url_match match;
    if (tarnvik_open(&image, base, size, TARNVIK_NULL) != TARNVIK_FAULT_NONE) {
        return -1;
    }
    return tarnvik_find(&image, path, length, &file) +
           tarnvik_find_url(&image, path, length, TARNVIK_ACCEPT_GZIP, &match);
}
