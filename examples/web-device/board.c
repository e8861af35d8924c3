/* The board under the web device: reset, vector table, SysTick, the fault handler, and the console,
 * exit and command line over semihosting (examples/firmware/semihosting.c writes and exits). Linked
 * without the C library's start files, so the reset code does their work: copy .data from FLASH,
 * zero .bss, run main. */
#include "board.h"
#include "lan9118.h"
#include "semihosting.h"

#include <assert.h>
#include <stdint.h>
#include <string.h>

int main(void);

extern uint32_t __data_load__[];
extern uint32_t __data_start__[];
extern uint32_t __data_end__[];
extern uint32_t __bss_start__[];
extern uint32_t __bss_end__[];
extern uint32_t __stack_top__[];

/* The system control space's SysTick registers. */
#define SYST_CSR (*(volatile uint32_t*)0xE000E010u)
#define SYST_RVR (*(volatile uint32_t*)0xE000E014u)
#define SYST_CVR (*(volatile uint32_t*)0xE000E018u)
#define SYST_CSR_ENABLE 0x1u
#define SYST_CSR_TICKINT 0x2u
#define SYST_CSR_CLKSOURCE_CORE 0x4u
/* The NVIC's set-enable register of IRQs 0-31. */
#define NVIC_ISER0 (*(volatile uint32_t*)0xE000E100u)
/* The LAN9118's line on the AN385. */
#define ETHERNET_IRQ 13u

static volatile uint32_t milliseconds;

/* The stack's words hold BOARD_STACK_PAINT until the stack first reaches them. */
static void paint_stack(void) {
    uint32_t* word = __bss_end__;
    uint32_t* in_use;
    __asm__ volatile("mov %0, sp" : "=r"(in_use));
    while (word < in_use) {
        *word++ = BOARD_STACK_PAINT;
    }
}

__attribute__((noreturn)) void reset_handler(void) {
    paint_stack();
    memcpy(__data_start__, __data_load__,
           (size_t)((unsigned char*)__data_end__ - (unsigned char*)__data_start__));
    memset(__bss_start__, 0, (size_t)((unsigned char*)__bss_end__ - (unsigned char*)__bss_start__));
    board_exit(main());
}

void board_start_clock(void) {
    SYST_RVR = BOARD_CORE_CLOCK_HZ / 1000u - 1u;
    SYST_CVR = 0;
    SYST_CSR = SYST_CSR_ENABLE | SYST_CSR_TICKINT | SYST_CSR_CLKSOURCE_CORE;
}

uint32_t board_milliseconds(void) {
    return milliseconds;
}

void board_sleep_unless(int (*work_waiting)(void)) {
    /* With interrupts masked, one that comes after the check still ends the WFI, and is taken
     * once they are unmasked: no wake-up is lost between the check and the sleep. */
    __asm__ volatile("cpsid i" ::: "memory");
    if (!work_waiting()) {
        __asm__ volatile("wfi" ::: "memory");
    }
    __asm__ volatile("cpsie i" ::: "memory");
}

void board_enable_ethernet_interrupt(void) {
    lan9118_enable_interrupt();
    NVIC_ISER0 = 1u << ETHERNET_IRQ;
}

static void systick_handler(void) {
    milliseconds = milliseconds + 1u;
}

/* Only wakes the main loop, which polls the controller: nothing of lwIP runs here. */
static void ethernet_handler(void) {
    lan9118_acknowledge_interrupt();
}

void board_print(const char* text) {
    semihosting_write(text);
}

void board_exit(int status) {
    semihosting_exit(status);
}

#define SYS_GET_CMDLINE 0x15u

const char* board_command_line(void) {
    /* Room for a long path of the kernel, which QEMU puts first. */
    static char text[1024];
    uint32_t block[2];
    block[0] = (uint32_t)(uintptr_t)text;
    block[1] = sizeof(text);
    {
        register uint32_t r0 __asm__("r0") = SYS_GET_CMDLINE;
        register const void* r1 __asm__("r1") = block;
        __asm__ volatile("bkpt 0xAB" : "+r"(r0) : "r"(r1) : "memory");
        if (r0 != 0u) {
            return "";
        }
    }
    return text;
}

char* board_decimal(char* end, uint32_t value) {
    do {
        *--end = (char)('0' + value % 10u);
        value /= 10u;
    } while (value != 0u);
    return end;
}

void board_assertion_failed(const char* message, const char* file, int line) {
    char number[12] = {0};
    const char* digits = board_decimal(number + sizeof(number) - 1, line > 0 ? (uint32_t)line : 0u);
    semihosting_write("assertion failed: ");
    semihosting_write(message);
    semihosting_write(" (");
    semihosting_write(file);
    semihosting_write(":");
    semihosting_write(digits);
    semihosting_write(")\n");
    semihosting_exit(BOARD_EXIT_ASSERTION);
}

/* newlib's assert() ends here: the same end as lwIP's assertions, instead of abort(), which with
 * nosys.specs would spin for ever. */
void __assert_func(const char* file, int line, const char* function, const char* expression) {
    (void)function;
    board_assertion_failed(expression, file, line);
}

static void put_hex(char* text, uint32_t value) {
    int digit;
    for (digit = 7; digit >= 0; digit--) {
        text[digit] = "0123456789abcdef"[value & 0xFu];
        value >>= 4;
    }
}

/* Called by fault_handler with the frame the core stacked: r0-r3, r12, lr, pc, xpsr. Every fault
 * ends the run, so that a test sees it at once as QEMU's exit status instead of a hang. */
void fault_report(const uint32_t* frame) {
    uint32_t exception;
    char text[] = "fault: exception 0x00000000 at pc 0x00000000\n";
    __asm__ volatile("mrs %0, ipsr" : "=r"(exception));
    put_hex(text + 19, exception);
    put_hex(text + 36, frame[6]);
    semihosting_write(text);
    semihosting_exit(BOARD_EXIT_FAULT);
}

__attribute__((naked)) void fault_handler(void) {
    __asm__ volatile("tst lr, #4\n\t"
                     "ite eq\n\t"
                     "mrseq r0, msp\n\t"
                     "mrsne r0, psp\n\t"
                     "b fault_report\n\t");
}

typedef void (*handler)(void);

/* The core reads the initial stack pointer and the reset address from here; every fault and system
 * exception but SysTick goes to fault_handler, and so would every device interrupt but the
 * Ethernet controller's, the only one enabled. */
__attribute__((section(".vectors"), used)) static const struct {
    const void* initial_stack;
    handler handlers[15 + ETHERNET_IRQ + 1];
} vector_table = {__stack_top__,
                  {reset_handler, fault_handler, fault_handler, fault_handler,   fault_handler,
                   fault_handler, fault_handler, fault_handler, fault_handler,   fault_handler,
                   fault_handler, fault_handler, fault_handler, fault_handler,   systick_handler,
                   fault_handler, fault_handler, fault_handler, fault_handler,   fault_handler,
                   fault_handler, fault_handler, fault_handler, fault_handler,   fault_handler,
                   fault_handler, fault_handler, fault_handler, ethernet_handler}};
