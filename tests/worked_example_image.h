/* The worked example's image, byte for byte, for the C tests: web/index.htm (10 bytes), README
 * (4 bytes) and web.cfg (0 bytes), met in that order; the header, the table, the names and the
 * contents, a line each. */
#ifndef TARNVIK_TESTS_WORKED_EXAMPLE_IMAGE_H
#define TARNVIK_TESTS_WORKED_EXAMPLE_IMAGE_H

/* clang-format off */
static const unsigned char worked_example[91] = {
    'V', 'a', 'n', 't', 'o', 'r', 'i', 'n', 3, 0, 0, 0,
    0x3E, 0, 0, 0, 0x4D, 0, 0, 0, 4, 0, 0, 0,
    0x45, 0, 0, 0, 0x51, 0, 0, 0, 0, 0, 0, 0,
    0x30, 0, 0, 0, 0x51, 0, 0, 0, 10, 0, 0, 0,
    'w', 'e', 'b', '/', 'i', 'n', 'd', 'e', 'x', '.', 'h', 't', 'm', 0,
    'R', 'E', 'A', 'D', 'M', 'E', 0,
    'w', 'e', 'b', '.', 'c', 'f', 'g', 0,
    'r', 'e', 'a', 'd',
    '<', 'p', '>', 'h', 'i', '<', '/', 'p', '>', '\n'};
/* clang-format on */

#endif
