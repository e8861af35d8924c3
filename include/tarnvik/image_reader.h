/* SPDX-License-Identifier: MIT */
/*
 * Reads a tarnvik file system image where it lies: in FLASH on a microcontroller, or in memory on a
 * host. C99 and C++, freestanding (<stddef.h>, <stdint.h> and <string.h> only): no heap, no
 * globals, nothing copied.
 *
 *     extern const unsigned char site[], site_end[];
 *     tarnvik_image image;
 *     tarnvik_file file;
 *     if (tarnvik_open(&image, site, (size_t)(site_end - site), NULL) == TARNVIK_FAULT_NONE &&
 *         tarnvik_find(&image, "index.htm", 9, &file)) {
 *         send(file.data, file.size);
 *     }
 *
 * What a caller may rely on:
 * - Checked once. tarnvik_open checks every property of the image, and only an image that passed
 *   hands out files: one that failed holds no files, so nothing is ever looked up in an unverified
 *   image. No call reads outside the bound it was given, whatever the bytes are.
 * - Any address. Every integer is read byte by byte as little-endian, so the image may sit at any
 *   address on a core that faults on unaligned word loads, on a host of either byte order. Where
 *   the core allows unaligned loads, as ARMv7-M does, the compiler may join the four byte loads
 *   into one; a firmware that sets the core's trap on unaligned access builds with
 *   -mno-unaligned-access.
 * - Lifetimes. Every pointer handed out (a file's name and data, a child's name) points into the
 *   image, and stays valid as long as the image's bytes do; the reader keeps no pointer to what the
 *   caller passed in but the image's base. The MIME types of <tarnvik/url_lookup.h> are static
 *   strings.
 * - Threads. The reader has no state of its own: an opened tarnvik_image is only read, so any
 *   number of threads or interrupt handlers may look files up in one image at the same time.
 *   (A tarnvik_folder being walked is the walker's own.)
 * - Caller mistakes. A NULL image or out-parameter gives the call's failure answer (a fault, 0 or
 *   -1) and is never dereferenced. Each such check first runs TARNVIK_READER_ASSERT(condition),
 *   which does nothing unless the program defines it before including this header, for example
 *   to trap in its debug builds.
 *
 * One copy in a program. By default every function here is static inline, so that including the
 * header is all a program needs; each unit that calls the reader then has its own copy. A program
 * that calls it from several units keeps one copy instead: it defines TARNVIK_ONE_COPY for every
 * unit (-DTARNVIK_ONE_COPY), where the headers then only declare the functions, and in exactly one
 * C file defines TARNVIK_IMPLEMENTATION before including <tarnvik/url_lookup.h> (which includes
 * this header), where they are defined once with external linkage.
 *
 * The image format is described in <tarnvik/image_layout.h>.
 */
#ifndef TARNVIK_IMAGE_READER_H
#define TARNVIK_IMAGE_READER_H

#include <tarnvik/image_layout.h>

#include <stddef.h>
#include <stdint.h>
#include <string.h>

/* The version of the tarnvik package that this header belongs to. */
#define TARNVIK_VERSION_MAJOR 1
#define TARNVIK_VERSION_MINOR 0
#define TARNVIK_VERSION_PATCH 0

/* How the functions are defined: see "One copy in a program" above. */
#if defined(TARNVIK_IMPLEMENTATION)
#define TARNVIK_API
#define TARNVIK_READER_DEFINITIONS 1
#elif defined(TARNVIK_ONE_COPY)
#define TARNVIK_API extern
#else
#define TARNVIK_API static inline
#define TARNVIK_READER_DEFINITIONS 1
#endif

/* Run at each check of a pointer argument with what the call needs, e.g. `image != NULL`; the
 * call goes on to its failure answer when that is false. A program may define it before including
 * the headers, to trap such a call in its debug builds. */
#ifndef TARNVIK_READER_ASSERT
#define TARNVIK_READER_ASSERT(condition) ((void)0)
#endif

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
    TARNVIK_FAULT_SIZE_TOO_LARGE, /* entry: an offset or size does not fit this host's size_t */
    TARNVIK_FAULT_NO_IMAGE,       /* tarnvik_open was given a NULL tarnvik_image to fill */
    TARNVIK_FAULT_IMAGE_TOO_LARGE /* the image is longer than 2^31 - 1 bytes */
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

/* The entries below one folder of an opened image, and where a walk of its direct children
 * stands. Entries `first` up to `end` (exclusive) are every name below the folder, at any depth. */
typedef struct tarnvik_folder {
    const tarnvik_image* image;
    uint32_t first;
    uint32_t end;
    size_t prefix_length; /* the bytes of the folder's name and its "/" (0 for the root) */
    uint32_t next;        /* the entry tarnvik_next_child looks at next */
} tarnvik_folder;

/* One direct child of a folder: a file, or a sub-folder listed once. */
typedef struct tarnvik_child {
    const char* name; /* after the folder's "/"; for a sub-folder its one component, not ended by a
                         NUL */
    size_t name_length;
    int is_folder;
    tarnvik_file file; /* the file itself, or the sub-folder's first entry in table order */
} tarnvik_child;

/* ---- the interface --------------------------------------------------------------------------- */

/* Opens the image at `base`, of which `bound` bytes may be read (on a device, say, up to the end of
 * FLASH), and checks every property of a finished image. `fault_entry`, when not NULL, receives the
 * entry the fault was found at, or TARNVIK_NO_ENTRY. On any fault the image holds no files. */
TARNVIK_API enum tarnvik_fault tarnvik_open(tarnvik_image* image, const void* base, size_t bound,
                                            uint32_t* fault_entry);

/* Looks a name up in at most ceil(log2(N + 1)) probes: 1 and `file` filled when found, 0
 * otherwise. `name` may be NULL when `name_length` is 0. */
TARNVIK_API int tarnvik_find(const tarnvik_image* image, const char* name, size_t name_length,
                             tarnvik_file* file);

/* tarnvik_find, counting the names compared in `probes` when it is not NULL. */
TARNVIK_API int tarnvik_find_counted(const tarnvik_image* image, const char* name,
                                     size_t name_length, tarnvik_file* file, uint32_t* probes);

/* Entry `index` in table order: 1 and `file` filled, or 0 when there is no such entry. */
TARNVIK_API int tarnvik_file_at(const tarnvik_image* image, uint32_t index, tarnvik_file* file);

/* The entries below the folder `name` ("img" or "img/"; "" or "/" for the root), found in
 * O(log N): 1 and `folder` filled, ready for tarnvik_next_child, when at least one name lies below
 * it; 0 when none does (an absent folder, a file's name, an image that did not open). */
TARNVIK_API int tarnvik_open_folder(const tarnvik_image* image, const char* name, size_t length,
                                    tarnvik_folder* folder);

/* The folder's next direct child in table order, each sub-folder once (skipped past in
 * O(log N)): 1 and `child` filled, or 0 when the walk is over. */
TARNVIK_API int tarnvik_next_child(tarnvik_folder* folder, tarnvik_child* child);

/* The name of entry `index` of an image that may not open, for messages about it: 1 when the head
 * is sound and the name starts and ends inside the filename area, 0 otherwise. */
TARNVIK_API int tarnvik_entry_name(const void* base, size_t bound, uint32_t index,
                                   const char** name, size_t* length);

/* A short description of a fault, for messages. */
TARNVIK_API const char* tarnvik_fault_text(enum tarnvik_fault fault);

/* ---- the internals: used by the definitions alone ------------------------------------------- */

#ifdef TARNVIK_READER_DEFINITIONS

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

/* ---- the head: what every accessor relies on ---------------------------------------------------
 */

/* Where the parts of an image lie once its head has been checked. */
typedef struct tarnvik_layout {
    const unsigned char* base;
    size_t bound;
    uint32_t file_count;
    size_t name_area_start; /* the end of the entry table */
    size_t name_area_end;   /* where entry 0's contents begin */
    const char* found;      /* after a search that found its name: the entry's name, */
    size_t found_length;    /* so that the lookup need not read it again */
} tarnvik_layout;

/* Checks the header, that the table lies inside the bound and where the filename area ends;
 * `fault_entry` becomes 0 once entry 0 is read. */
static inline enum tarnvik_fault tarnvik_check_head(const unsigned char* base, size_t bound,
                                                    tarnvik_layout* layout, uint32_t* fault_entry) {
    uint32_t file_count;
    uint32_t contents_start;
    if (base == TARNVIK_NULL || bound < TARNVIK_HEADER_SIZE) {
        return TARNVIK_FAULT_HEADER_TRUNCATED;
    }
    if (memcmp(base + TARNVIK_HEADER_MAGIC_OFFSET, TARNVIK_MAGIC, TARNVIK_MAGIC_SIZE) != 0) {
        return TARNVIK_FAULT_BAD_MAGIC;
    }
    file_count = tarnvik_read_u32(base + TARNVIK_HEADER_FILE_COUNT_OFFSET);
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
    *fault_entry = 0;
    contents_start = tarnvik_entry_field(base, 0, TARNVIK_FIELD_CONTENTS);
    if (contents_start == TARNVIK_PLACEHOLDER_OFFSET) {
        return TARNVIK_FAULT_PLACEHOLDER_LEFT;
    }
    if (contents_start < layout->name_area_start || contents_start > bound) {
        return TARNVIK_FAULT_CONTENTS_START_OUTSIDE;
    }
    layout->name_area_end = TARNVIK_CAST(size_t, contents_start);
    return TARNVIK_FAULT_NONE;
}

/* The name of entry `index` if it starts inside the filename area and a NUL ends it there. */
static inline int tarnvik_layout_name(const tarnvik_layout* layout, uint32_t index,
                                      const char** name, size_t* length) {
    const uint32_t offset = tarnvik_entry_field(layout->base, index, TARNVIK_FIELD_NAME);
    const unsigned char* start;
    const unsigned char* end;
    if (offset < layout->name_area_start || offset >= layout->name_area_end) {
        return 0;
    }
    start = layout->base + offset;
    end = TARNVIK_POINTER_CAST(const unsigned char*,
                               memchr(start, 0, layout->name_area_end - offset));
    if (end == TARNVIK_NULL) {
        return 0;
    }
    *name = TARNVIK_POINTER_CAST(const char*, start);
    *length = TARNVIK_CAST(size_t, end - start);
    return 1;
}

/* A name made of two pieces, compared as their concatenation, so that a lookup of a name with
 * something appended (a folder's index page, a ".gz" form, a "/") needs no buffer to build it in.
 */
typedef struct tarnvik_joined_name {
    const char* piece[2];
    size_t length[2];
} tarnvik_joined_name;

static inline tarnvik_joined_name tarnvik_plain_name(const char* name, size_t length) {
    tarnvik_joined_name joined;
    joined.piece[0] = name;
    joined.length[0] = length;
    joined.piece[1] = "";
    joined.length[1] = 0;
    return joined;
}

/* Compares a joined name with `name` in the entry order. */
static inline int tarnvik_compare_joined(const tarnvik_joined_name* joined, const char* name,
                                         size_t length) {
    size_t at = 0;
    unsigned i;
    for (i = 0; i < 2; i++) {
        const size_t piece_length = joined->length[i];
        const size_t left = length - at;
        const size_t common = piece_length < left ? piece_length : left;
        const int bytes = memcmp(joined->piece[i], name + at, common);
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

/* ---- the checks of every entry and of the filename area ----------------------------------------
 */

static inline enum tarnvik_fault tarnvik_check_name(const tarnvik_layout* layout, uint32_t index,
                                                    const char** name, size_t* length) {
    const uint32_t offset = tarnvik_entry_field(layout->base, index, TARNVIK_FIELD_NAME);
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

/* Contents lie back to back from the end of the filename area; `contents_end` moves past them.
 * `offset` is the entry's contents offset, which its check of the placeholder has read. */
static inline enum tarnvik_fault tarnvik_check_contents(const tarnvik_layout* layout,
                                                        uint32_t index, uint32_t offset,
                                                        size_t* contents_end) {
    const uint32_t size = tarnvik_entry_field(layout->base, index, TARNVIK_FIELD_SIZE);
    if (!tarnvik_fits_size_t(offset) || !tarnvik_fits_size_t(size)) {
        return TARNVIK_FAULT_SIZE_TOO_LARGE;
    }
    if (TARNVIK_CAST(size_t, offset) != *contents_end) {
        return TARNVIK_FAULT_CONTENTS_NOT_BACK_TO_BACK;
    }
    /* The contents begin where the last ended, inside the bound (the first where the filename
     * area ends, which the head's check holds inside it), so only the size can pass it. */
    if (size > layout->bound - offset) {
        return TARNVIK_FAULT_CONTENTS_OUTSIDE_BOUND;
    }
    *contents_end = TARNVIK_CAST(size_t, offset) + size;
    return TARNVIK_FAULT_NONE;
}

/* Every entry starts a name of its own (at the area's start or after a NUL, and no two alike), so
 * the names do not overlap, and the area holds nothing else exactly when it ends with a NUL and
 * the names with their NULs, `covered` bytes, fill it. */
static inline enum tarnvik_fault tarnvik_check_name_area(const tarnvik_layout* layout,
                                                         size_t covered) {
    if (layout->base[layout->name_area_end - 1] != 0) {
        return TARNVIK_FAULT_NAME_AREA_UNTERMINATED;
    }
    return covered == layout->name_area_end - layout->name_area_start
               ? TARNVIK_FAULT_NONE
               : TARNVIK_FAULT_NAME_UNREFERENCED;
}

/* Binary search of a table whose names are known to be well formed and ascending, counting the
 * names compared in `probes`: 1 with `*at` the entry whose name equals `joined`, or 0 with `*at`
 * where it would stand, the first entry whose name sorts after it. */
static inline int tarnvik_search(tarnvik_layout* layout, const tarnvik_joined_name* joined,
                                 uint32_t* at, uint32_t* probes) {
    uint32_t low = 0;
    uint32_t high = layout->file_count;
    while (low < high) {
        const uint32_t middle = low + (high - low) / 2;
        const char* probe = TARNVIK_NULL;
        size_t probe_length = 0;
        int order;
        (*probes)++;
        if (!tarnvik_layout_name(layout, middle, &probe, &probe_length)) {
            break;
        }
        order = tarnvik_compare_joined(joined, probe, probe_length);
        if (order == 0) {
            *at = middle;
            layout->found = probe;
            layout->found_length = probe_length;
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
 * "a/", so they all stand together from where "a/" would stand to where "a0" would ('/' + 1 is
 * '0'), and two searches per name find whether any does: the cost is the names' bytes times log2
 * of their number, however deep the names. The searches may run before the whole table has been
 * checked: they read nothing outside the filename area, and their answer is only reported when
 * every other check has passed, when the table is known to be sorted. */
static inline int tarnvik_is_folder(tarnvik_layout* layout, const char* name, size_t length) {
    tarnvik_joined_name folder = tarnvik_plain_name(name, length);
    uint32_t first = 0;
    uint32_t end = 0;
    uint32_t probes = 0;
    folder.length[1] = 1;
    folder.piece[1] = "/";
    tarnvik_search(layout, &folder, &first, &probes);
    folder.piece[1] = "0";
    tarnvik_search(layout, &folder, &end, &probes);
    return first < end;
}

/* Every check of a finished image, in the order the faults are reported. */
static inline enum tarnvik_fault tarnvik_check_image(tarnvik_layout* layout, size_t* image_size,
                                                     uint32_t* fault_entry) {
    size_t contents_end = layout->name_area_end;
    size_t covered = 0;
    uint32_t folder_entry = TARNVIK_NO_ENTRY;
    const char* previous = TARNVIK_NULL;
    size_t previous_length = 0;
    uint32_t index;
    enum tarnvik_fault fault;
    if (layout->file_count == 0) {
        return TARNVIK_FAULT_NO_FILES;
    }
    for (index = 0; index < layout->file_count; index++) {
        const char* name = TARNVIK_NULL;
        size_t length = 0;
        const uint32_t contents = tarnvik_entry_field(layout->base, index, TARNVIK_FIELD_CONTENTS);
        *fault_entry = index;
        fault = contents == TARNVIK_PLACEHOLDER_OFFSET
                    ? TARNVIK_FAULT_PLACEHOLDER_LEFT
                    : tarnvik_check_name(layout, index, &name, &length);
        if (fault == TARNVIK_FAULT_NONE && previous != TARNVIK_NULL) {
            fault = tarnvik_check_order(previous, previous_length, name, length);
        }
        if (fault == TARNVIK_FAULT_NONE) {
            fault = tarnvik_check_contents(layout, index, contents, &contents_end);
        }
        if (fault != TARNVIK_FAULT_NONE) {
            return fault;
        }
        if (folder_entry == TARNVIK_NO_ENTRY && tarnvik_is_folder(layout, name, length)) {
            folder_entry = index;
        }
        previous = name;
        previous_length = length;
        covered += length + 1;
    }
    *fault_entry = TARNVIK_NO_ENTRY;
    fault = tarnvik_check_name_area(layout, covered);
    if (fault != TARNVIK_FAULT_NONE) {
        return fault;
    }
    if (folder_entry != TARNVIK_NO_ENTRY) {
        *fault_entry = folder_entry;
        return TARNVIK_FAULT_NAME_IS_FOLDER;
    }
    /* Every position, the end included, is a non-negative signed 32-bit value, as the packer
     * writes it: the contents end no later than 2^31 - 1, however large the bound. */
    if (contents_end > TARNVIK_MAX_IMAGE_SIZE) {
        return TARNVIK_FAULT_IMAGE_TOO_LARGE;
    }
    *image_size = contents_end;
    return TARNVIK_FAULT_NONE;
}

/* The layout of an image that opened, for reading its names. Every name of such an image is known
 * to lie in the filename area with its NUL, so the area may be taken to be the whole image: the
 * names read are the same, and entry 0 need not be read again (nor at all when a failed open left
 * no files). */
static inline void tarnvik_opened_layout(const tarnvik_image* image, tarnvik_layout* layout) {
    layout->base = image->base;
    layout->bound = image->size;
    layout->file_count = image->file_count;
    layout->name_area_start = 0;
    layout->name_area_end = image->size;
}

/* Fills `file` with entry `index` of an opened image, whose name is `name`. */
static inline void tarnvik_fill_file(const tarnvik_layout* layout, uint32_t index, const char* name,
                                     size_t length, tarnvik_file* file) {
    file->name = name;
    file->name_length = length;
    file->data = layout->base + tarnvik_entry_field(layout->base, index, TARNVIK_FIELD_CONTENTS);
    file->size = tarnvik_entry_field(layout->base, index, TARNVIK_FIELD_SIZE);
    file->index = index;
}

/* Where a joined name stands in an opened image: 1 when an entry holds it, else 0; `*at` is that
 * entry or the first after it, `*probes` the names compared. */
static inline int tarnvik_search_image(const tarnvik_image* image,
                                       const tarnvik_joined_name* joined, uint32_t* at,
                                       uint32_t* probes) {
    tarnvik_layout layout;
    tarnvik_opened_layout(image, &layout);
    return tarnvik_search(&layout, joined, at, probes);
}

/* Looks a joined name up in an opened image, adding the names compared to `*probes`; see
 * tarnvik_find_counted. */
static inline int tarnvik_find_joined(const tarnvik_image* image, const tarnvik_joined_name* joined,
                                      tarnvik_file* file, uint32_t* probes) {
    tarnvik_layout layout;
    uint32_t found = 0;
    int hit;
    tarnvik_opened_layout(image, &layout);
    hit = tarnvik_search(&layout, joined, &found, probes);
    if (hit) {
        tarnvik_fill_file(&layout, found, layout.found, layout.found_length, file);
    }
    return hit;
}

/* ---- the definitions of the interface ---------------------------------------------------------
 */

TARNVIK_API enum tarnvik_fault tarnvik_open(tarnvik_image* image, const void* base, size_t bound,
                                            uint32_t* fault_entry) {
    tarnvik_layout layout;
    uint32_t entry = TARNVIK_NO_ENTRY;
    enum tarnvik_fault fault = TARNVIK_FAULT_NO_IMAGE;
    TARNVIK_READER_ASSERT(image != TARNVIK_NULL);
    if (image != TARNVIK_NULL) {
        image->base = TARNVIK_POINTER_CAST(const unsigned char*, base);
        image->size = 0;
        image->file_count = 0;
        fault = tarnvik_check_head(TARNVIK_POINTER_CAST(const unsigned char*, base), bound, &layout,
                                   &entry);
        if (fault == TARNVIK_FAULT_NONE) {
            /* Sets the size, and leaves `entry` at TARNVIK_NO_ENTRY, only when the image is sound.
             */
            fault = tarnvik_check_image(&layout, &image->size, &entry);
        }
        if (fault == TARNVIK_FAULT_NONE) {
            image->file_count = layout.file_count;
        }
    }
    if (fault_entry != TARNVIK_NULL) {
        *fault_entry = entry;
    }
    return fault;
}

TARNVIK_API int tarnvik_file_at(const tarnvik_image* image, uint32_t index, tarnvik_file* file) {
    tarnvik_layout layout;
    const char* name = TARNVIK_NULL;
    size_t length = 0;
    TARNVIK_READER_ASSERT(image != TARNVIK_NULL && file != TARNVIK_NULL);
    if (image == TARNVIK_NULL || file == TARNVIK_NULL || index >= image->file_count) {
        return 0;
    }
    tarnvik_opened_layout(image, &layout);
    tarnvik_layout_name(&layout, index, &name, &length);
    tarnvik_fill_file(&layout, index, name, length, file);
    return 1;
}

TARNVIK_API int tarnvik_find_counted(const tarnvik_image* image, const char* name,
                                     size_t name_length, tarnvik_file* file, uint32_t* probes) {
    tarnvik_joined_name joined;
    uint32_t uncounted = 0;
    TARNVIK_READER_ASSERT(image != TARNVIK_NULL && file != TARNVIK_NULL);
    if (probes == TARNVIK_NULL) {
        probes = &uncounted;
    }
    *probes = 0;
    if (image == TARNVIK_NULL || file == TARNVIK_NULL ||
        (name == TARNVIK_NULL && name_length != 0)) {
        return 0;
    }
    joined = tarnvik_plain_name(name != TARNVIK_NULL ? name : "", name_length);
    return tarnvik_find_joined(image, &joined, file, probes);
}

TARNVIK_API int tarnvik_find(const tarnvik_image* image, const char* name, size_t name_length,
                             tarnvik_file* file) {
    return tarnvik_find_counted(image, name, name_length, file, TARNVIK_NULL);
}

TARNVIK_API int tarnvik_open_folder(const tarnvik_image* image, const char* name, size_t length,
                                    tarnvik_folder* folder) {
    tarnvik_joined_name bound;
    uint32_t probes = 0;
    TARNVIK_READER_ASSERT(image != TARNVIK_NULL && folder != TARNVIK_NULL);
    if (image == TARNVIK_NULL || folder == TARNVIK_NULL || (name == TARNVIK_NULL && length != 0)) {
        return 0;
    }
    if (length > 0 && name[length - 1] == '/') {
        length--;
    }
    folder->image = image;
    folder->first = 0;
    folder->end = image->file_count;
    folder->prefix_length = 0;
    if (length > 0) {
        /* Every name below "img" begins with "img/", and '/' + 1 is '0': the run is from where
         * "img/" would stand to where "img0" would. */
        bound = tarnvik_plain_name(name, length);
        bound.piece[1] = "/";
        bound.length[1] = 1;
        tarnvik_search_image(image, &bound, &folder->first, &probes);
        bound.piece[1] = "0";
        tarnvik_search_image(image, &bound, &folder->end, &probes);
        folder->prefix_length = length + 1;
    }
    folder->next = folder->first;
    return folder->first < folder->end;
}

TARNVIK_API int tarnvik_next_child(tarnvik_folder* folder, tarnvik_child* child) {
    const char* slash;
    TARNVIK_READER_ASSERT(folder != TARNVIK_NULL && child != TARNVIK_NULL);
    if (folder == TARNVIK_NULL || child == TARNVIK_NULL || folder->next >= folder->end ||
        !tarnvik_file_at(folder->image, folder->next, &child->file)) {
        return 0;
    }
    child->name = child->file.name + folder->prefix_length;
    child->name_length = child->file.name_length - folder->prefix_length;
    slash = TARNVIK_POINTER_CAST(const char*, memchr(child->name, '/', child->name_length));
    child->is_folder = slash != TARNVIK_NULL;
    if (slash == TARNVIK_NULL) {
        folder->next++;
    } else {
        /* Past every name below the sub-folder "img/b": to where "img/b0" would stand. */
        tarnvik_joined_name past =
            tarnvik_plain_name(child->file.name, TARNVIK_CAST(size_t, slash - child->file.name));
        uint32_t probes = 0;
        past.piece[1] = "0";
        past.length[1] = 1;
        child->name_length = TARNVIK_CAST(size_t, slash - child->name);
        tarnvik_search_image(folder->image, &past, &folder->next, &probes);
    }
    return 1;
}

TARNVIK_API int tarnvik_entry_name(const void* base, size_t bound, uint32_t index,
                                   const char** name, size_t* length) {
    tarnvik_layout layout;
    uint32_t entry = 0;
    TARNVIK_READER_ASSERT(name != TARNVIK_NULL && length != TARNVIK_NULL);
    if (name == TARNVIK_NULL || length == TARNVIK_NULL ||
        tarnvik_check_head(TARNVIK_POINTER_CAST(const unsigned char*, base), bound, &layout,
                           &entry) != TARNVIK_FAULT_NONE ||
        index >= layout.file_count) {
        return 0;
    }
    return tarnvik_layout_name(&layout, index, name, length);
}

TARNVIK_API const char* tarnvik_fault_text(enum tarnvik_fault fault) {
    switch (fault) {
    case TARNVIK_FAULT_NONE:
        return "no fault";
    case TARNVIK_FAULT_HEADER_TRUNCATED:
        return "too short to hold the 12-byte header";
    case TARNVIK_FAULT_BAD_MAGIC:
        return "does not begin with the magic bytes \"" TARNVIK_MAGIC "\"";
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
    case TARNVIK_FAULT_NO_IMAGE:
        return "no image structure was given to open into";
    case TARNVIK_FAULT_IMAGE_TOO_LARGE:
        return "image is longer than 2^31 - 1 bytes";
    default:
        return "unknown fault";
    }
}

#endif /* TARNVIK_READER_DEFINITIONS */

#ifdef __cplusplus
}
#endif

#endif
