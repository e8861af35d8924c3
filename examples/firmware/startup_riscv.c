/* Reset and trap handler of the example firmware on RV32 (QEMU's virt board, machine mode).
 * Linked without the C library's start files, so the reset code does their work: set the stack,
 * copy .data, zero .bss, run main. */
#include "firmware.h"
#include "semihosting.h"

#include <stdint.h>
#include <string.h>

extern uint32_t __data_load__[];
extern uint32_t __data_start__[];
extern uint32_t __data_end__[];
extern uint32_t __bss_start__[];
extern uint32_t __bss_end__[];

volatile int firmware_probe_armed;
volatile int firmware_probe_faulted;

void reset_handler(void);
void trap_handler(void);

/* The first instructions at the start of FLASH: the stack pointer, then the C reset code. (The
 * linker script's ENTRY names reset_handler; QEMU starts at the ELF's entry.) */
__asm__(".section .vectors, \"ax\"\n"
        ".globl firmware_start\n"
        "firmware_start:\n"
        "\tla sp, __stack_top__\n"
        "\tj firmware_reset\n"
        ".text\n");

/* An instruction of the control and status register extension, which rv32imc code may use in
 * machine mode although the toolchain names it apart (zicsr). */
#define CSR(instruction) ".option push\n\t.option arch, +zicsr\n\t" instruction "\n\t.option pop"

static void put_hex(char* text, uint32_t value) {
    int digit;
    for (digit = 7; digit >= 0; digit--) {
        text[digit] = "0123456789abcdef"[value & 0xFu];
        value >>= 4;
    }
}

/* The one trap the firmware provokes on purpose, the lw of main.c's load_word (4 bytes, never
 * compressed), is stepped over; any other ends the run with a message and a status of its own, so
 * that a fault fails the test at once instead of hanging it. */
__attribute__((interrupt("machine"), aligned(4))) void trap_handler(void) {
    uint32_t cause;
    uint32_t pc;
    char text[] = "fault: mcause 0x00000000 at pc 0x00000000\n";
    __asm__ volatile(CSR("csrr %0, mcause") : "=r"(cause));
    __asm__ volatile(CSR("csrr %0, mepc") : "=r"(pc));
    if (firmware_probe_armed && (cause == 4u || cause == 5u)) {
        firmware_probe_armed = 0;
        firmware_probe_faulted = 1;
        pc += 4u;
        __asm__ volatile(CSR("csrw mepc, %0") : : "r"(pc));
        return;
    }
    put_hex(text + 16, cause);
    put_hex(text + 33, pc);
    semihosting_write(text);
    semihosting_exit(98);
}

__attribute__((noreturn, used)) void firmware_reset(void) {
    __asm__ volatile(CSR("csrw mtvec, %0") : : "r"(trap_handler));
    memcpy(__data_start__, __data_load__,
           (size_t)((unsigned char*)__data_end__ - (unsigned char*)__data_start__));
    memset(__bss_start__, 0, (size_t)((unsigned char*)__bss_end__ - (unsigned char*)__bss_start__));
    semihosting_exit(firmware_main());
}

/* The entry the linker script names, for a loader that starts at the ELF's entry. */
__attribute__((naked)) void reset_handler(void) {
    __asm__ volatile("j firmware_start");
}
