/* A firmware that keeps lwIP's httpd and serves the image through its file hook. */
#include "tarnvik_httpd_fs.h"

void firmware_serve(const tarnvik_image* image) {
    tarnvik_httpd_fs_set_image(image);
}
