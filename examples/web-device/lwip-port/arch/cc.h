/* lwIP's compiler and platform port for the web device: arm-none-eabi-gcc with newlib-nano on a
 * little-endian Cortex-M3. */
#ifndef WEB_DEVICE_ARCH_CC_H
#define WEB_DEVICE_ARCH_CC_H

#include "board.h"

/* No printf on the board: diagnostics (only with LWIP_DEBUG) are dropped, and a failed assertion
 * ends the run through the board, which makes QEMU exit with a status of its own. */
#define LWIP_PLATFORM_DIAG(message)                                                                \
    do {                                                                                           \
    } while (0)
#define LWIP_PLATFORM_ASSERT(message) board_assertion_failed((message), __FILE__, __LINE__)

/* lwIP's random numbers (TCP's first local port, ARP and IP identifiers): no security rests on
 * them here. */
unsigned long web_device_random(void);
#define LWIP_RAND() ((u32_t)web_device_random())

#endif
