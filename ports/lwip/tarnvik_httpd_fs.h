/* SPDX-License-Identifier: MIT */
/*
 * The image as the custom file system of lwIP's own httpd (LWIP_HTTPD_CUSTOM_FILES=1): its
 * fs_open_custom finds a name through tarnvik_find_url and hands httpd the file's bytes in place,
 * never copied, so the image must stay readable while httpd runs. httpd makes its own headers
 * (LWIP_HTTPD_DYNAMIC_HEADERS=1) and never asks for gzip, so a file held only as ".gz" is absent.
 * Call it in lwIP's core context, before httpd_init().
 */
#ifndef TARNVIK_HTTPD_FS_H
#define TARNVIK_HTTPD_FS_H

#include <tarnvik/url_lookup.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The image that fs_open_custom serves from; NULL serves nothing. */
void tarnvik_httpd_fs_set_image(const tarnvik_image* image);

#ifdef __cplusplus
}
#endif

#endif
