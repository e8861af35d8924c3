/* The debugger's console and exit over semihosting: QEMU, given -semihosting-config enable=on,
 * prints the text and ends with the status, so the firmware needs no UART driver. */
#ifndef FIRMWARE_SEMIHOSTING_H
#define FIRMWARE_SEMIHOSTING_H

/* Writes a NUL-terminated text. */
void semihosting_write(const char* text);

/* Ends the run with `status` as QEMU's exit status. */
__attribute__((noreturn)) void semihosting_exit(int status);

#endif
