/* What the device's page shows and changes: the uptime, a temperature and the LED. */
#ifndef WEB_DEVICE_DEVICE_STATE_H
#define WEB_DEVICE_DEVICE_STATE_H

#include <stddef.h>

/* Writes {"uptime": <whole seconds since boot>, "temp": <degrees>, "led": <true|false>} into
 * `text`, NUL-terminated; returns its length without the NUL. `capacity` of 64 is always enough. */
size_t device_state_json(char* text, size_t capacity);

/* Turns the LED on when it is off and off when it is on. */
void device_state_toggle_led(void);

#endif
