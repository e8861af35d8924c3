/* The consumer as a firmware of examples/firmware's boards: its reset code calls firmware_main and
 * ends the run with its result; a fault ends it with 98. */
#include "firmware.h"
#include "semihosting.h"
#include "slots_update.h"

void slots_update_say(const char* text) {
    semihosting_write(text);
}

int firmware_main(void) {
    return slots_update_run();
}
