/* What the web device's parts share about the board: the millisecond clock, the idle wait and the
 * way a run ends. */
#ifndef WEB_DEVICE_BOARD_H
#define WEB_DEVICE_BOARD_H

#include <stdint.h>

/* The MPS2-AN385's core clock, which SysTick counts. */
#define BOARD_CORE_CLOCK_HZ 25000000u

/* QEMU's exit status when the firmware stops on its own: a failed assertion, a fault, a board
 * without its Ethernet controller. A run that serves never ends by itself. */
#define BOARD_EXIT_ASSERTION 1
#define BOARD_EXIT_FAULT 2
#define BOARD_EXIT_NO_ETHERNET 3

/* At reset every word of RAM between the end of .bss and the stack in use is filled with this, so
 * that the words the stack never reached show its deepest use (tests/device/web_device.py reads
 * them through QEMU's monitor when a test ends). */
#define BOARD_STACK_PAINT 0x5AC75AC7u

/* Starts SysTick at one interrupt per millisecond. */
void board_start_clock(void);

/* Milliseconds since board_start_clock, wrapping after 49 days as lwIP's clock may. */
uint32_t board_milliseconds(void);

/* Sleeps (WFI) until the next interrupt, at the latest the next tick, unless `work_waiting` says
 * there is work already. */
void board_sleep_unless(int (*work_waiting)(void));

/* Lets the Ethernet controller's interrupt end that sleep as soon as a frame arrives. */
void board_enable_ethernet_interrupt(void);

/* Prints a NUL-terminated text over semihosting (on QEMU's standard error). */
void board_print(const char* text);

/* Writes `value` in decimal into the bytes before `end` (11 bytes with the NUL are enough) and
 * returns where the digits begin. */
char* board_decimal(char* end, uint32_t value);

/* Prints "assertion failed: <message> (<file>:<line>)" and ends the run with BOARD_EXIT_ASSERTION.
 */
__attribute__((noreturn)) void board_assertion_failed(const char* message, const char* file,
                                                      int line);

/* Ends the run with `status` as QEMU's exit status. */
__attribute__((noreturn)) void board_exit(int status);

/* The program's command line: QEMU gives the kernel's file name, then the text of -append. */
const char* board_command_line(void);

#endif
