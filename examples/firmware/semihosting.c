#include "semihosting.h"

#include <stdint.h>

#define SYS_WRITE0 0x04u
#define SYS_EXIT_EXTENDED 0x20u
#define ADP_STOPPED_APPLICATION_EXIT 0x20026u

/* A semihosting call: the operation in r0, its argument in r1, then BKPT 0xAB, which the debugger
 * (here QEMU) catches; the answer comes back in r0. */
static uint32_t semihosting_call(uint32_t operation, const void* argument) {
    register uint32_t r0 __asm__("r0") = operation;
    register const void* r1 __asm__("r1") = argument;
    __asm__ volatile("bkpt 0xAB" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

void semihosting_write(const char* text) {
    semihosting_call(SYS_WRITE0, text);
}

void semihosting_exit(int status) {
    /* SYS_EXIT_EXTENDED, unlike SYS_EXIT, passes the status on the 32-bit ARM ABI too. */
    const uint32_t block[2] = {ADP_STOPPED_APPLICATION_EXIT, (uint32_t)status};
    semihosting_call(SYS_EXIT_EXTENDED, block);
    for (;;) {
        /* Without a debugger that ends the run, stop here. */
    }
}
