#include "semihosting.h"

#include <stdint.h>

#define SYS_WRITE0 0x04u
#define SYS_EXIT_EXTENDED 0x20u
#define ADP_STOPPED_APPLICATION_EXIT 0x20026u

#if defined(__riscv)
/* A semihosting call: the operation in a0, its argument in a1, then the three instructions that
 * the debugger (here QEMU) recognises around EBREAK, uncompressed; the answer comes back in a0. */
static uint32_t semihosting_call(uint32_t operation, const void* argument) {
    register uint32_t a0 __asm__("a0") = operation;
    register const void* a1 __asm__("a1") = argument;
    __asm__ volatile(".option push\n\t"
                     ".option norvc\n\t"
                     "slli zero, zero, 0x1f\n\t"
                     "ebreak\n\t"
                     "srai zero, zero, 7\n\t"
                     ".option pop"
                     : "+r"(a0)
                     : "r"(a1)
                     : "memory");
    return a0;
}
#else
/* A semihosting call: the operation in r0, its argument in r1, then BKPT 0xAB, which the debugger
 * (here QEMU) catches; the answer comes back in r0. */
static uint32_t semihosting_call(uint32_t operation, const void* argument) {
    register uint32_t r0 __asm__("r0") = operation;
    register const void* r1 __asm__("r1") = argument;
    __asm__ volatile("bkpt 0xAB" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}
#endif

void semihosting_write(const char* text) {
    semihosting_call(SYS_WRITE0, text);
}

void semihosting_exit(int status) {
    /* SYS_EXIT_EXTENDED, unlike SYS_EXIT, passes the status on 32-bit cores too. */
    const uint32_t block[2] = {ADP_STOPPED_APPLICATION_EXIT, (uint32_t)status};
    semihosting_call(SYS_EXIT_EXTENDED, block);
    for (;;) {
        /* Without a debugger that ends the run, stop here. */
    }
}
