/* The device's state, as the page's /status.json and /led see it. The board has no sensor, so the
 * temperature is made up: it wanders between 21.0 and 24.9 degrees with the uptime. */
#include "device_state.h"

#include "board.h"

#include <stdint.h>

static int led_on;

void device_state_toggle_led(void) {
    led_on = !led_on;
}

static size_t put_text(char* text, size_t length, size_t capacity, const char* part) {
    while (*part != '\0' && length + 1u < capacity) {
        text[length++] = *part++;
    }
    return length;
}

static size_t put_number(char* text, size_t length, size_t capacity, uint32_t value) {
    char digits[12] = {0};
    return put_text(text, length, capacity, board_decimal(digits + sizeof(digits) - 1, value));
}

size_t device_state_json(char* text, size_t capacity) {
    const uint32_t seconds = board_milliseconds() / 1000u;
    const uint32_t tenths = 210u + (seconds / 10u) % 40u;
    size_t length = 0;
    if (capacity == 0u) {
        return 0;
    }
    length = put_text(text, length, capacity, "{\"uptime\": ");
    length = put_number(text, length, capacity, seconds);
    length = put_text(text, length, capacity, ", \"temp\": ");
    length = put_number(text, length, capacity, tenths / 10u);
    length = put_text(text, length, capacity, ".");
    length = put_number(text, length, capacity, tenths % 10u);
    length = put_text(text, length, capacity, ", \"led\": ");
    length = put_text(text, length, capacity, led_on ? "true" : "false");
    length = put_text(text, length, capacity, "}");
    text[length] = '\0';
    return length;
}
