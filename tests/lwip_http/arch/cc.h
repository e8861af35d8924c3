/* The host "architecture" of the test build of lwIP: the C library's types, and assertions that
 * stop the test program. */
#ifndef TARNVIK_TEST_ARCH_CC_H
#define TARNVIK_TEST_ARCH_CC_H

#include <stdio.h>
#include <stdlib.h>

#define LWIP_PLATFORM_DIAG(x)                                                                      \
    do {                                                                                           \
        printf x;                                                                                  \
    } while (0)
#define LWIP_PLATFORM_ASSERT(x)                                                                    \
    do {                                                                                           \
        fprintf(stderr, "lwIP assertion \"%s\" failed at %s:%d\n", x, __FILE__, __LINE__);         \
        abort();                                                                                   \
    } while (0)
#define LWIP_RAND() ((u32_t)rand())
/* The host's own byte order (lwIP assumes little-endian unless told). */
#define BYTE_ORDER __BYTE_ORDER__

#endif
