/* A bare-metal firmware's lwIP architecture: the compiler's own types, no diagnostics. */
#ifndef CONSUMER_ARCH_CC_H
#define CONSUMER_ARCH_CC_H

#define LWIP_PLATFORM_DIAG(x)                                                                      \
    do {                                                                                           \
    } while (0)
#define LWIP_PLATFORM_ASSERT(x)                                                                    \
    do {                                                                                           \
    } while (0)

#endif
