/* lwIP's system port for the web device, which runs lwIP without an operating system (NO_SYS):
 * only its clock and its random numbers. */
#include "lwip/sys.h"

#include "arch/cc.h"
#include "board.h"

u32_t sys_now(void) {
    return board_milliseconds();
}

unsigned long web_device_random(void) {
    /* xorshift32, seeded with the clock at the first call. */
    static uint32_t state;
    if (state == 0u) {
        state = board_milliseconds() * 2654435761u + 0x9e3779b9u;
    }
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}
