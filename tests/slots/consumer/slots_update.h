/* The consumer's run, shared by its host program and its firmware. */
#ifndef SLOTS_CONSUMER_SLOTS_UPDATE_H
#define SLOTS_CONSUMER_SLOTS_UPDATE_H

/* Takes an update into erased slots and serves it: 0 when every step holds, else 1. */
int slots_update_run(void);

/* Prints a text: on the host's standard output, on the board over semihosting. */
void slots_update_say(const char* text);

#endif
