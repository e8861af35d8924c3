/* Every public C header of the package, and a call into each, so that a compiler sees all of their
 * code: compiled as C and as C++ in each form (TARNVIK_ONE_COPY, TARNVIK_IMPLEMENTATION or
 * neither) with every warning an error, by check_public_headers.cmake. */
#include <tarnvik/cache_rules.h>
#include <tarnvik/crc32.h>
#include <tarnvik/image_layout.h>
#include <tarnvik/image_reader.h>
#include <tarnvik/image_slots.h>
#include <tarnvik/path_glob.h>
#include <tarnvik/update_file.h>
#include <tarnvik/url_lookup.h>

/* Calls the reader, update header, glob, cache, MIME and folder functions on one image and adds up
   their answers, so that the results have a use. An image that does not open takes a short path
   through functions that need no opened image. Otherwise the calls that follow rely on that
   successful open. */
int every_header(const void* base, size_t bound);

int every_header(const void* base, size_t bound) {
    tarnvik_image image;
    tarnvik_file file;
    tarnvik_url_match match;
    tarnvik_folder folder;
    tarnvik_child child;
    const char* name = TARNVIK_NULL;
    size_t length = 0;
    uint32_t probes = 0;
    int answers = 0;
    unsigned char header[TARNVIK_UPDATE_HEADER_SIZE];
    tarnvik_update_header update;
    if (tarnvik_open(&image, base, bound, TARNVIK_NULL) != TARNVIK_FAULT_NONE) {
        /* Works from the raw bytes and the bound, since image cannot be used after a refusal. */
        return tarnvik_entry_name(base, bound, 0, &name, &length) +
               (tarnvik_fault_text(TARNVIK_FAULT_BAD_MAGIC)[0] == 'd' ? 1 : 0);
    }
    /* Reading 12 bytes of base is covered by the open above, which an input shorter than the
       12-byte header does not pass. */
    tarnvik_write_update_header(header, 91u, tarnvik_crc32(0, base, 12));
    /* Parses the header just written, so it has to follow the write. */
    answers += tarnvik_read_update_header(header, sizeof(header), &update) == TARNVIK_UPDATE_OK;
    answers += tarnvik_update_fault_text(TARNVIK_UPDATE_BAD_MAGIC)[0] == 'd' ? 1 : 0;
    answers += sizeof(tarnvik_slots) > 0 && TARNVIK_SLOT_TRAILER_SIZE == 24u;
    answers += tarnvik_find(&image, "a", 1, &file);
    answers += tarnvik_find_counted(&image, "a", 1, &file, &probes);
    answers += tarnvik_file_at(&image, 0, &file);
    answers += tarnvik_find_url(&image, "/", 1, TARNVIK_ACCEPT_GZIP, &match);
    answers += tarnvik_is_servable_path("a/b", 3);
    answers += tarnvik_ascii_equal_ignoring_case("GZip", 4, "gzip");
    answers += tarnvik_mime_type("a.css", 5)[0] == 't' ? 1 : 0;
    answers += tarnvik_glob_matches_path("img/[[:alpha:]]*", "img/a.png", 9, 0);
    answers += tarnvik_cache_value_problem("max-age=60", 10) == TARNVIK_NULL;
    {
        const tarnvik_cache_rule rules[1] = {{"*.css", "max-age=600"}};
        answers += tarnvik_cache_value_of(rules, 1, "a.css", 5) != TARNVIK_NULL;
    }
    /* The empty path stands for the top folder; each call below moves folder on to its next child
       until none is left. */
    if (tarnvik_open_folder(&image, "", 0, &folder)) {
        while (tarnvik_next_child(&folder, &child)) {
            answers += child.is_folder;
        }
    }
    return answers + tarnvik_compare_names("a", 1, "b", 1) + tarnvik_is_well_formed_name("a", 1) +
           TARNVIK_CAST(int, tarnvik_read_u32(image.base) & 1u);
}
