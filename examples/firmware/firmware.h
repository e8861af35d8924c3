/* What the example firmware's parts share. */
#ifndef FIRMWARE_FIRMWARE_H
#define FIRMWARE_FIRMWARE_H

/* The firmware's work, called by the reset code; its result becomes QEMU's exit status. */
int firmware_main(void);

/* Set while firmware_main provokes an unaligned word load; the fault handler then steps over the
 * load and sets firmware_probe_faulted instead of ending the run. */
extern volatile int firmware_probe_armed;
extern volatile int firmware_probe_faulted;

#endif
