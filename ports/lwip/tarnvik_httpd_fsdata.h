/* SPDX-License-Identifier: MIT */
/*
 * An empty file list for lwIP's httpd, in place of lwIP's own fsdata.c, whose demo pages
 * (index.html, 404.html, img/sics.gif) httpd would otherwise serve wherever the image lacks a
 * name: with it, every file comes from the image through fs_open_custom, and a name the image
 * lacks gets httpd's own 404. It also keeps those 3,480 bytes out of FLASH. Named in lwipopts.h,
 *
 *     #define HTTPD_FSDATA_FILE "tarnvik_httpd_fsdata.h"
 *
 * it is included by lwIP's fs.c, which must have the port's include folder (include/tarnvik/lwip,
 * which tarnvik::lwip_httpd_fs carries) on its include path.
 */
#ifndef TARNVIK_HTTPD_FSDATA_H
#define TARNVIK_HTTPD_FSDATA_H

#define FS_ROOT NULL
#define FS_NUMFILES 0

#endif
