/* SPDX-License-Identifier: MIT */
/*
 * Reads a tarnvik file system image where it lies: in FLASH on a microcontroller, or in memory on a
 * host. C99, header-only and freestanding (<stddef.h>, <stdint.h> and <string.h> only): no heap, no
 * globals, nothing copied. Usable from C and from C++.
 *
 * tarnvik_open checks every property of the image once, and only an image that passed hands out
 * files: one that failed holds no files, so nothing is ever looked up in an unverified image. Every
 * integer is read byte by byte as little-endian, so the image may sit at any address on a core that
 * faults on unaligned word loads, on a host of either byte order. (Where the core allows unaligned
 * loads, as ARMv7-M does, the compiler may join the four byte loads into one; a firmware that sets
 * the core's trap on unaligned access builds with -mno-unaligned-access.) No call reads outside the
 * bound it was given, whatever the bytes are.
 *
 *     extern const unsigned char site[], site_end[];
 *     tarnvik_image image;
 *     tarnvik_file file;
 *     if (tarnvik_open(&image, site, (size_t)(site_end - site), NULL) == TARNVIK_FAULT_NONE &&
 *         tarnvik_find(&image, "index.htm", 9, &file)) {
 *         send(file.data, file.size);
 *     }
 *
 * The image format: a 12-byte header (the eight bytes "Vantorin", then the file count N), N entries
 * of 12 bytes strictly ascending by name (name offset, contents offset, contents size), the
 * filename area (every name with one NUL), then every file's contents back to back in table order.
 * Every offset counts from the image's first byte.
 */
#ifndef TARNVIK_IMAGE_READER_H
#define TARNVIK_IMAGE_READER_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What is wrong with an image. tarnvik_open reports the first fault it meets: those of the head
 * first, then entry by entry, then those of the filename area as a whole, then names used as
 * folders. */
enum tarnvik_fault {
    TARNVIK_FAULT_NONE = 0,
    TARNVIK_FAULT_HEADER_TRUNCATED,       /* the bound holds fewer bytes than a header */
    TARNVIK_FAULT_BAD_MAGIC,              /* the first eight bytes are not the magic */
    TARNVIK_FAULT_TABLE_TRUNCATED,        /* the entry table runs past the bound */
    TARNVIK_FAULT_NO_FILES,               /* the file count is 0, which no finished build leaves */
    TARNVIK_FAULT_PLACEHOLDER_LEFT,       /* entry: contents never recorded (unfinished build) */
    TARNVIK_FAULT_CONTENTS_START_OUTSIDE, /* entry 0: contents begin in the table or past the bound
                                           */
    TARNVIK_FAULT_NAME_OUTSIDE_AREA, /* entry: its name offset lies outside the filename area */
    TARNVIK_FAULT_NAME_NOT_AT_START, /* entry: its name offset points into the middle of a name */
    TARNVIK_FAULT_NAME_UNTERMINATED, /* entry: no NUL ends its name inside the filename area */
    TARNVIK_FAULT_NAME_MALFORMED,    /* entry: empty, absolute, or an empty, "." or ".." part */
    TARNVIK_FAULT_NAME_REFERENCED_TWICE, /* entry: uses the same name bytes as the entry before it
                                          */
    TARNVIK_FAULT_NAME_REPEATED,         /* entry: holds the same name as the entry before it */
    TARNVIK_FAULT_ORDER_BROKEN,          /* entry: its name sorts before the previous entry's */
    TARNVIK_FAULT_CONTENTS_NOT_BACK_TO_BACK, /* entry: contents do not begin where the last end */
    TARNVIK_FAULT_CONTENTS_OUTSIDE_BOUND,    /* entry: contents run past the bound */
    TARNVIK_FAULT_NAME_AREA_UNTERMINATED, /* the filename area ends with bytes no NUL terminates */
    TARNVIK_FAULT_NAME_UNREFERENCED,      /* the filename area holds a name that no entry uses */
    TARNVIK_FAULT_TRAILING_BYTES,         /* bytes follow the image where it must fill its bound */
    TARNVIK_FAULT_NAME_IS_FOLDER,         /* entry: its name is also the folder of another name */
    TARNVIK_FAULT_SIZE_TOO_LARGE /* entry: an offset or size does not fit this host's size_t */
};

/* The entry a fault was found at, when it was found at none. */
#define TARNVIK_NO_ENTRY 0xFFFFFFFFu

/* An opened image. After a failed open, file_count is 0 and nothing can be found in it. */
typedef struct tarnvik_image {
    const unsigned char* base; /* the image's first byte */
    size_t size;               /* the image's own length; bytes after it in the bound are allowed */
    uint32_t file_count;
} tarnvik_image;

/* One file of an opened image, pointing into it. */
typedef struct tarnvik_file {
    const char* name; /* NUL-terminated, inside the filename area */
    size_t name_length;
    const unsigned char* data; /* `size` bytes inside the image */
    uint32_t size;
    uint32_t index; /* the entry in table order */
} tarnvik_file;

/* ---- the layout, read byte by byte ------------------------------------------------------------
 */

#define TARNVIK_HEADER_SIZE 12u
#define TARNVIK_ENTRY_SIZE 12u
#define TARNVIK_PLACEHOLDER_OFFSET 0xFFFFFFFFu

static inline uint32_t tarnvik_read_u32(const unsigned char* bytes) {
    return (uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 | (uint32_t)bytes[2] << 16 |
           (uint32_t)bytes[3] << 24;
}

/* Image offset of entry `index`, which is also where a table of `index` entries ends. Only called
 * with a count held below (SIZE_MAX - 12) / 12, so the product cannot wrap. */
static inline size_t tarnvik_entry_at(uint32_t index) {
    return TARNVIK_HEADER_SIZE + (size_t)index * TARNVIK_ENTRY_SIZE;
}

/* Whether a table of `file_count` entries ends inside the bound. Where size_t is narrow the count
 * is first held below a constant, so that the table's size cannot wrap; no division is made at run
 * time, which a core without a divider would call a library routine for. */
static inline int tarnvik_table_fits(uint32_t file_count, size_t bound) {
#if SIZE_MAX / 12u < 0xFFFFFFFFu
    if (file_count > (SIZE_MAX - TARNVIK_HEADER_SIZE) / TARNVIK_ENTRY_SIZE) {
        return 0;
    }
#endif
    return tarnvik_entry_at(file_count) <= bound;
}

/* Field 0 (name offset), 1 (contents offset) or 2 (contents size) of an entry. */
static inline uint32_t tarnvik_entry_field(const unsigned char* base, uint32_t index,
                                           unsigned field) {
    return tarnvik_read_u32(base + tarnvik_entry_at(index) + (size_t)field * 4u);
}

/* Whether a 32-bit offset or size can be held in this host's size_t: always on 32- and 64-bit
 * hosts, where the test costs nothing. */
static inline int tarnvik_fits_size_t(uint32_t value) {
#if SIZE_MAX < 0xFFFFFFFFu
    return value <= SIZE_MAX;
#else
    (void)value;
    return 1;
#endif
}

/* Compares two names byte by byte as unsigned values, a proper prefix first: the entry order. */
static inline int tarnvik_compare_names(const char* first, size_t first_length, const char* second,
                                        size_t second_length) {
    const size_t common = first_length < second_length ? first_length : second_length;
    const int bytes = common == 0 ? 0 : memcmp(first, second, common);
    if (bytes != 0) {
        return bytes;
    }
    if (first_length == second_length) {
        return 0;
    }
    return first_length < second_length ? -1 : 1;
}

/* Whether a name is a relative path whose components are neither empty nor "." or "..". */
static inline int tarnvik_is_well_formed_name(const char* name, size_t length) {
    size_t component_start = 0;
    size_t i;
    for (i = 0; i <= length; i++) {
        size_t component_length;
        const char* component;
        if (i < length && name[i] != '/') {
            continue;
        }
        component_length = i - component_start;
        component = name + component_start;
        if (component_length == 0 || (component_length == 1 && component[0] == '.') ||
            (component_length == 2 && component[0] == '.' && component[1] == '.')) {
            return 0;
        }
        component_start = i + 1;
    }
    return 1;
}

/* ---- the head: what every accessor relies on ---------------------------------------------------
 */

/* Where the parts of an image lie once its head has been checked. */
typedef struct tarnvik_layout {
    const unsigned char* base;
    size_t bound;
    uint32_t file_count;
    size_t name_area_start; /* the end of the entry table */
    size_t name_area_end;   /* where entry 0's contents begin */
} tarnvik_layout;

/* Checks the header, that the table lies inside the bound and where the filename area ends. */
static inline enum tarnvik_fault tarnvik_check_head(const unsigned char* base, size_t bound,
                                                    tarnvik_layout* layout) {
    uint32_t file_count;
    uint32_t contents_start;
    if (base == NULL || bound < TARNVIK_HEADER_SIZE) {
        return TARNVIK_FAULT_HEADER_TRUNCATED;
    }
    if (memcmp(base, "Vantorin", 8) != 0) {
        return TARNVIK_FAULT_BAD_MAGIC;
    }
    file_count = tarnvik_read_u32(base + 8);
    if (!tarnvik_table_fits(file_count, bound)) {
        return TARNVIK_FAULT_TABLE_TRUNCATED;
    }
    layout->base = base;
    layout->bound = bound;
    layout->file_count = file_count;
    layout->name_area_start = tarnvik_entry_at(file_count);
    layout->name_area_end = layout->name_area_start;
    if (file_count == 0) {
        return TARNVIK_FAULT_NONE;
    }
    contents_start = tarnvik_entry_field(base, 0, 1);
    if (contents_start == TARNVIK_PLACEHOLDER_OFFSET) {
        return TARNVIK_FAULT_PLACEHOLDER_LEFT;
    }
    if (contents_start < layout->name_area_start || contents_start > bound) {
        return TARNVIK_FAULT_CONTENTS_START_OUTSIDE;
    }
    layout->name_area_end = (size_t)contents_start;
    return TARNVIK_FAULT_NONE;
}

/* The name of entry `index` if it starts inside the filename area and a NUL ends it there. */
static inline int tarnvik_layout_name(const tarnvik_layout* layout, uint32_t index,
                                      const char** name, size_t* length) {
    const uint32_t offset = tarnvik_entry_field(layout->base, index, 0);
    const unsigned char* start;
    const unsigned char* end;
    if (offset < layout->name_area_start || offset >= layout->name_area_end) {
        return 0;
    }
    start = layout->base + offset;
    end = (const unsigned char*)memchr(start, 0, layout->name_area_end - offset);
    if (end == NULL) {
        return 0;
    }
    *name = (const char*)start;
    *length = (size_t)(end - start);
    return 1;
}

/* ---- the checks of every entry and of the filename area ----------------------------------------
 */

static inline enum tarnvik_fault tarnvik_check_name(const tarnvik_layout* layout, uint32_t index,
                                                    const char** name, size_t* length) {
    const uint32_t offset = tarnvik_entry_field(layout->base, index, 0);
    if (tarnvik_entry_field(layout->base, index, 1) == TARNVIK_PLACEHOLDER_OFFSET) {
        return TARNVIK_FAULT_PLACEHOLDER_LEFT;
    }
    if (offset < layout->name_area_start || offset >= layout->name_area_end) {
        return TARNVIK_FAULT_NAME_OUTSIDE_AREA;
    }
    if (offset != layout->name_area_start && layout->base[offset - 1] != 0) {
        return TARNVIK_FAULT_NAME_NOT_AT_START;
    }
    if (!tarnvik_layout_name(layout, index, name, length)) {
        return TARNVIK_FAULT_NAME_UNTERMINATED;
    }
    if (!tarnvik_is_well_formed_name(*name, *length)) {
        return TARNVIK_FAULT_NAME_MALFORMED;
    }
    return TARNVIK_FAULT_NONE;
}

static inline enum tarnvik_fault tarnvik_check_order(const char* previous, size_t previous_length,
                                                     const char* name, size_t length) {
    const int order = tarnvik_compare_names(previous, previous_length, name, length);
    if (order < 0) {
        return TARNVIK_FAULT_NONE;
    }
    if (order > 0) {
        return TARNVIK_FAULT_ORDER_BROKEN;
    }
    return previous == name ? TARNVIK_FAULT_NAME_REFERENCED_TWICE : TARNVIK_FAULT_NAME_REPEATED;
}

/* Contents lie back to back from the end of the filename area; `contents_end` moves past them. */
static inline enum tarnvik_fault tarnvik_check_contents(const tarnvik_layout* layout,
                                                        uint32_t index, size_t* contents_end) {
    const uint32_t offset = tarnvik_entry_field(layout->base, index, 1);
    const uint32_t size = tarnvik_entry_field(layout->base, index, 2);
    if (!tarnvik_fits_size_t(offset) || !tarnvik_fits_size_t(size)) {
        return TARNVIK_FAULT_SIZE_TOO_LARGE;
    }
    if ((size_t)offset != *contents_end) {
        return TARNVIK_FAULT_CONTENTS_NOT_BACK_TO_BACK;
    }
    if (offset > layout->bound || size > layout->bound - offset) {
        return TARNVIK_FAULT_CONTENTS_OUTSIDE_BOUND;
    }
    *contents_end = (size_t)offset + size;
    return TARNVIK_FAULT_NONE;
}

/* With every entry at the start of its own distinct, terminated name, the area holds nothing else
 * exactly when it ends with a NUL and holds as many NULs as there are entries. */
static inline enum tarnvik_fault tarnvik_check_name_area(const tarnvik_layout* layout) {
    size_t names = 0;
    size_t at;
    if (layout->base[layout->name_area_end - 1] != 0) {
        return TARNVIK_FAULT_NAME_AREA_UNTERMINATED;
    }
    for (at = layout->name_area_start; at < layout->name_area_end; at++) {
        names += layout->base[at] == 0 ? 1u : 0u;
    }
    return names == layout->file_count ? TARNVIK_FAULT_NONE : TARNVIK_FAULT_NAME_UNREFERENCED;
}

/* A name made of up to three pieces, compared as their concatenation, so that a lookup of a name
 * with something appended (a folder's index page, a ".gz" form) needs no buffer to build it in. */
typedef struct tarnvik_joined_name {
    const char* piece[3];
    size_t length[3];
} tarnvik_joined_name;

static inline tarnvik_joined_name tarnvik_plain_name(const char* name, size_t length) {
    tarnvik_joined_name joined;
    joined.piece[0] = name;
    joined.length[0] = length;
    joined.piece[1] = joined.piece[2] = "";
    joined.length[1] = joined.length[2] = 0;
    return joined;
}

/* Compares a joined name with `name` in the entry order. */
static inline int tarnvik_compare_joined(const tarnvik_joined_name* joined, const char* name,
                                         size_t length) {
    size_t at = 0;
    unsigned i;
    for (i = 0; i < 3; i++) {
        const size_t piece_length = joined->length[i];
        const size_t left = length - at;
        const size_t common = piece_length < left ? piece_length : left;
        const int bytes = common == 0 ? 0 : memcmp(joined->piece[i], name + at, common);
        if (bytes != 0) {
            return bytes;
        }
        if (piece_length > left) {
            return 1; /* the name is a proper prefix of the joined one */
        }
        at += piece_length;
    }
    return at == length ? 0 : -1;
}

/* Binary search of a table whose names are known to be well formed and ascending, counting the
 * names compared in `probes`: 1 with `*at` the entry whose name equals `joined`, or 0 with `*at`
 * where it would stand, the first entry whose name sorts after it. */
static inline int tarnvik_search(const tarnvik_layout* layout, const tarnvik_joined_name* joined,
                                 uint32_t* at, uint32_t* probes) {
    uint32_t low = 0;
    uint32_t high = layout->file_count;
    while (low < high) {
        const uint32_t middle = low + (high - low) / 2;
        const char* probe = NULL;
        size_t probe_length = 0;
        int order;
        (*probes)++;
        if (!tarnvik_layout_name(layout, middle, &probe, &probe_length)) {
            break;
        }
        order = tarnvik_compare_joined(joined, probe, probe_length);
        if (order == 0) {
            *at = middle;
            return 1;
        }
        if (order < 0) {
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    *at = low;
    return 0;
}

/* No name may also be the folder of another ("a" beside "a/b"). Neighbours in the table need not
 * show it, since "a" < "a.txt" < "a/b"; but every name that lies in the folder "a" begins with
 * "a/", so they all stand together from where "a/" would stand (no name equals it: none ends in
 * "/"), and one search per name finds them: the cost is the names' bytes times log2 of their
 * number, however deep the names. */
static inline enum tarnvik_fault tarnvik_check_folders(const tarnvik_layout* layout,
                                                       uint32_t* fault_entry) {
    uint32_t index;
    for (index = 0; index < layout->file_count; index++) {
        const char* name = "";
        size_t length = 0;
        const char* first = "";
        size_t first_length = 0;
        tarnvik_joined_name folder;
        uint32_t inside = 0;
        uint32_t probes = 0;
        tarnvik_layout_name(layout, index, &name, &length);
        folder = tarnvik_plain_name(name, length);
        folder.piece[1] = "/";
        folder.length[1] = 1;
        tarnvik_search(layout, &folder, &inside, &probes);
        if (inside < layout->file_count &&
            tarnvik_layout_name(layout, inside, &first, &first_length) && first_length > length &&
            memcmp(first, name, length) == 0 && first[length] == '/') {
            *fault_entry = index;
            return TARNVIK_FAULT_NAME_IS_FOLDER;
        }
    }
    return TARNVIK_FAULT_NONE;
}

/* Every check of a finished image, in the order the faults are reported. */
static inline enum tarnvik_fault tarnvik_check_image(const tarnvik_layout* layout,
                                                     size_t* image_size, uint32_t* fault_entry) {
    size_t contents_end = layout->name_area_end;
    const char* previous = NULL;
    size_t previous_length = 0;
    uint32_t index;
    enum tarnvik_fault fault;
    if (layout->file_count == 0) {
        return TARNVIK_FAULT_NO_FILES;
    }
    for (index = 0; index < layout->file_count; index++) {
        const char* name = NULL;
        size_t length = 0;
        *fault_entry = index;
        fault = tarnvik_check_name(layout, index, &name, &length);
        if (fault == TARNVIK_FAULT_NONE && previous != NULL) {
            fault = tarnvik_check_order(previous, previous_length, name, length);
        }
        if (fault == TARNVIK_FAULT_NONE) {
            fault = tarnvik_check_contents(layout, index, &contents_end);
        }
        if (fault != TARNVIK_FAULT_NONE) {
            return fault;
        }
        previous = name;
        previous_length = length;
    }
    *fault_entry = TARNVIK_NO_ENTRY;
    fault = tarnvik_check_name_area(layout);
    if (fault == TARNVIK_FAULT_NONE) {
        fault = tarnvik_check_folders(layout, fault_entry);
    }
    if (fault == TARNVIK_FAULT_NONE) {
        *image_size = contents_end;
    }
    return fault;
}

/* ---- the interface ------------------------------------------------------------------------------
 */

/* Opens the image at `base`, of which `bound` bytes may be read (on a device, say, up to the end of
 * FLASH), and checks every property of a finished image. `fault_entry`, when not NULL, receives the
 * entry the fault was found at, or TARNVIK_NO_ENTRY. On any fault the image holds no files. */
static inline enum tarnvik_fault tarnvik_open(tarnvik_image* image, const void* base, size_t bound,
                                              uint32_t* fault_entry) {
    tarnvik_layout layout;
    uint32_t entry = TARNVIK_NO_ENTRY;
    size_t image_size = 0;
    enum tarnvik_fault fault = tarnvik_check_head((const unsigned char*)base, bound, &layout);
    if (fault == TARNVIK_FAULT_PLACEHOLDER_LEFT || fault == TARNVIK_FAULT_CONTENTS_START_OUTSIDE) {
        entry = 0;
    }
    if (fault == TARNVIK_FAULT_NONE) {
        fault = tarnvik_check_image(&layout, &image_size, &entry);
    }
    image->base = (const unsigned char*)base;
    image->size = fault == TARNVIK_FAULT_NONE ? image_size : 0;
    image->file_count = fault == TARNVIK_FAULT_NONE ? layout.file_count : 0;
    if (fault_entry != NULL) {
        *fault_entry = fault == TARNVIK_FAULT_NONE ? TARNVIK_NO_ENTRY : entry;
    }
    return fault;
}

/* The layout of an image that opened; its head is known to be sound. */
static inline void tarnvik_opened_layout(const tarnvik_image* image, tarnvik_layout* layout) {
    layout->base = image->base;
    layout->bound = image->size;
    layout->file_count = image->file_count;
    layout->name_area_start = tarnvik_entry_at(image->file_count);
    layout->name_area_end = image->file_count == 0 ? layout->name_area_start
                                                   : (size_t)tarnvik_entry_field(image->base, 0, 1);
}

/* Fills `file` with entry `index` of an opened image, whose name is known to be `name`. */
static inline void tarnvik_fill_file(const unsigned char* base, uint32_t index, const char* name,
                                     size_t length, tarnvik_file* file) {
    file->name = name;
    file->name_length = length;
    file->data = base + tarnvik_entry_field(base, index, 1);
    file->size = tarnvik_entry_field(base, index, 2);
    file->index = index;
}

/* Entry `index` in table order: 1 and `file` filled, or 0 when there is no such entry. */
static inline int tarnvik_file_at(const tarnvik_image* image, uint32_t index, tarnvik_file* file) {
    tarnvik_layout layout;
    const char* name = NULL;
    size_t length = 0;
    if (index >= image->file_count) {
        return 0;
    }
    tarnvik_opened_layout(image, &layout);
    tarnvik_layout_name(&layout, index, &name, &length);
    tarnvik_fill_file(image->base, index, name, length, file);
    return 1;
}

/* Looks a joined name up; see tarnvik_find_counted. */
static inline int tarnvik_find_joined(const tarnvik_image* image, const tarnvik_joined_name* joined,
                                      tarnvik_file* file, uint32_t* probes) {
    tarnvik_layout layout;
    uint32_t found = 0;
    uint32_t counted = 0;
    int hit;
    tarnvik_opened_layout(image, &layout);
    hit = tarnvik_search(&layout, joined, &found, &counted);
    if (probes != NULL) {
        *probes = counted;
    }
    if (hit) {
        const char* name = NULL;
        size_t length = 0;
        tarnvik_layout_name(&layout, found, &name, &length);
        tarnvik_fill_file(image->base, found, name, length, file);
    }
    return hit;
}

/* Looks a name up in at most ceil(log2(N + 1)) probes, counted in `probes` when it is not NULL:
 * 1 and `file` filled when found, 0 otherwise. `name` may be NULL when `name_length` is 0. */
static inline int tarnvik_find_counted(const tarnvik_image* image, const char* name,
                                       size_t name_length, tarnvik_file* file, uint32_t* probes) {
    tarnvik_joined_name joined;
    if (name == NULL && name_length != 0) {
        return 0;
    }
    joined = tarnvik_plain_name(name != NULL ? name : "", name_length);
    return tarnvik_find_joined(image, &joined, file, probes);
}

static inline int tarnvik_find(const tarnvik_image* image, const char* name, size_t name_length,
                               tarnvik_file* file) {
    return tarnvik_find_counted(image, name, name_length, file, NULL);
}

/* The name of entry `index` of an image that may not open, for messages about it: 1 when the head
 * is sound and the name starts and ends inside the filename area, 0 otherwise. */
static inline int tarnvik_entry_name(const void* base, size_t bound, uint32_t index,
                                     const char** name, size_t* length) {
    tarnvik_layout layout;
    if (tarnvik_check_head((const unsigned char*)base, bound, &layout) != TARNVIK_FAULT_NONE ||
        index >= layout.file_count) {
        return 0;
    }
    return tarnvik_layout_name(&layout, index, name, length);
}

/* A short description of a fault, for messages. */
static inline const char* tarnvik_fault_text(enum tarnvik_fault fault) {
    switch (fault) {
    case TARNVIK_FAULT_NONE:
        return "no fault";
    case TARNVIK_FAULT_HEADER_TRUNCATED:
        return "too short to hold the 12-byte header";
    case TARNVIK_FAULT_BAD_MAGIC:
        return "does not begin with the magic bytes \"Vantorin\"";
    case TARNVIK_FAULT_TABLE_TRUNCATED:
        return "entry table runs past the end of the image";
    case TARNVIK_FAULT_NO_FILES:
        return "holds no files";
    case TARNVIK_FAULT_PLACEHOLDER_LEFT:
        return "contents were never recorded (the build did not finish)";
    case TARNVIK_FAULT_CONTENTS_START_OUTSIDE:
        return "contents begin inside the entry table or past the end of the image";
    case TARNVIK_FAULT_NAME_OUTSIDE_AREA:
        return "name offset lies outside the filename area";
    case TARNVIK_FAULT_NAME_NOT_AT_START:
        return "name offset does not point at the start of a name";
    case TARNVIK_FAULT_NAME_UNTERMINATED:
        return "name is not terminated inside the filename area";
    case TARNVIK_FAULT_NAME_MALFORMED:
        return "name is empty, absolute, or has an empty, \".\" or \"..\" component";
    case TARNVIK_FAULT_NAME_REFERENCED_TWICE:
        return "name offset is the same as the previous entry's";
    case TARNVIK_FAULT_NAME_REPEATED:
        return "name repeats the previous entry's name";
    case TARNVIK_FAULT_ORDER_BROKEN:
        return "name sorts before the previous entry's name";
    case TARNVIK_FAULT_CONTENTS_NOT_BACK_TO_BACK:
        return "contents do not begin where the previous contents end";
    case TARNVIK_FAULT_CONTENTS_OUTSIDE_BOUND:
        return "contents run past the end of the image";
    case TARNVIK_FAULT_NAME_AREA_UNTERMINATED:
        return "filename area ends inside a name";
    case TARNVIK_FAULT_NAME_UNREFERENCED:
        return "filename area holds a name that no entry uses";
    case TARNVIK_FAULT_TRAILING_BYTES:
        return "bytes follow the end of the image";
    case TARNVIK_FAULT_NAME_IS_FOLDER:
        return "name is also the folder of another entry's name";
    case TARNVIK_FAULT_SIZE_TOO_LARGE:
        return "an offset or size does not fit this host's address range";
    }
    return "unknown fault";
}

#ifdef __cplusplus
}
#endif

#endif
