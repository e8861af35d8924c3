/* The C reader's entry points as out-of-line functions, so that their code can be measured on each
 * core: open (which verifies the whole image) and find, what a firmware needs to check an image and
 * read it; and the URL lookup of a device's web server. */
#include <tarnvik/image_reader.h>
#include <tarnvik/url_lookup.h>

enum tarnvik_fault reader_open(tarnvik_image* image, const void* base, size_t bound,
                               uint32_t* fault_entry) {
    return tarnvik_open(image, base, bound, fault_entry);
}

int reader_find(const tarnvik_image* image, const char* name, size_t name_length,
                tarnvik_file* file) {
    return tarnvik_find(image, name, name_length, file);
}

int reader_find_url(const tarnvik_image* image, const char* path, size_t path_length,
                    unsigned flags, tarnvik_url_match* match) {
    return tarnvik_find_url(image, path, path_length, flags, match);
}
