/* Reset, vector table and fault handler of the example firmware. Linked without the C library's
 * start files, so the reset code does their work: copy .data from FLASH, zero .bss, run main. */
#include "firmware.h"
#include "semihosting.h"

#include <stdint.h>
#include <string.h>

extern uint32_t __data_load__[];
extern uint32_t __data_start__[];
extern uint32_t __data_end__[];
extern uint32_t __bss_start__[];
extern uint32_t __bss_end__[];
extern uint32_t __stack_top__[];

volatile int firmware_probe_armed;
volatile int firmware_probe_faulted;

__attribute__((noreturn)) void reset_handler(void) {
    memcpy(__data_start__, __data_load__,
           (size_t)((unsigned char*)__data_end__ - (unsigned char*)__data_start__));
    memset(__bss_start__, 0, (size_t)((unsigned char*)__bss_end__ - (unsigned char*)__bss_start__));
    semihosting_exit(firmware_main());
}

static void put_hex(char* text, uint32_t value) {
    int digit;
    for (digit = 7; digit >= 0; digit--) {
        text[digit] = "0123456789abcdef"[value & 0xFu];
        value >>= 4;
    }
}

/* Called by fault_handler with the frame the core stacked: r0-r3, r12, lr, pc, xpsr. The one fault
 * the firmware provokes on purpose, the 16-bit LDR of main.c's load_word, is stepped over;
 * any other ends the run with a message and a status of its own, so that a fault fails the test at
 * once instead of hanging it. */
void fault_report(uint32_t* frame) {
    uint32_t exception;
    char text[] = "fault: exception 0x00000000 at pc 0x00000000\n";
    __asm__ volatile("mrs %0, ipsr" : "=r"(exception));
    if (firmware_probe_armed && exception == 3u) {
        firmware_probe_armed = 0;
        firmware_probe_faulted = 1;
        frame[6] += 2u;
        return;
    }
    put_hex(text + 19, exception);
    put_hex(text + 36, frame[6]);
    semihosting_write(text);
    semihosting_exit(98);
}

/* Hands the stacked frame to fault_report; returning from it returns from the exception, since lr
 * still holds the exception's return value when it is popped into pc. */
__attribute__((naked)) void fault_handler(void) {
    __asm__ volatile("mrs r0, msp\n\t"
                     "push {r4, lr}\n\t"
                     "bl fault_report\n\t"
                     "pop {r4, pc}\n\t");
}

typedef void (*handler)(void);

/* The core reads the initial stack pointer and the reset address from here; every fault and
 * system exception goes to fault_handler. (Cores without MemManage, BusFault and UsageFault ignore
 * those entries; on the Cortex-M3 they escalate to HardFault until enabled.) */
__attribute__((section(".vectors"), used)) static const struct {
    const void* initial_stack;
    handler handlers[15];
} vector_table = {__stack_top__,
                  {reset_handler, fault_handler, fault_handler, fault_handler, fault_handler,
                   fault_handler, fault_handler, fault_handler, fault_handler, fault_handler,
                   fault_handler, fault_handler, fault_handler, fault_handler, fault_handler}};
