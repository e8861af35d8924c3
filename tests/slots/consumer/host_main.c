/* The consumer as a host program. */
#include "slots_update.h"

#include <stdio.h>

void slots_update_say(const char* text) {
    fputs(text, stdout);
}

int main(void) {
    return slots_update_run();
}
