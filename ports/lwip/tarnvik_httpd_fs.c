/* SPDX-License-Identifier: MIT */
#include "tarnvik_httpd_fs.h"

#include "lwip/apps/fs.h"

#include <limits.h>
#include <string.h>

static const tarnvik_image* tarnvik_httpd_image;

void tarnvik_httpd_fs_set_image(const tarnvik_image* image) {
    tarnvik_httpd_image = image;
}

int fs_open_custom(struct fs_file* file, const char* name) {
    tarnvik_url_match match;
    if (tarnvik_httpd_image == NULL || name == NULL ||
        tarnvik_find_url(tarnvik_httpd_image, name, strlen(name), 0, &match) != 1 ||
        match.file.size > (uint32_t)INT_MAX) {
        return 0;
    }
    memset(file, 0, sizeof(*file));
    /* The whole file is "read" at once: httpd sends it from where it lies. */
    file->data = (const char*)match.file.data;
    file->len = (int)match.file.size;
    file->index = file->len;
    return 1;
}

void fs_close_custom(struct fs_file* file) {
    LWIP_UNUSED_ARG(file);
}
