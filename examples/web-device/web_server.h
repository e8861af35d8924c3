/* The device's HTTP server on port 80: the image of the site, and the routes of the page's script.
 */
#ifndef WEB_DEVICE_WEB_SERVER_H
#define WEB_DEVICE_WEB_SERVER_H

#include <stdint.h>

/* Opens the image and starts listening; 0 on success. */
int web_server_start(void);

/* Called by the main loop on each of its turns: sends the state to the page's stream of events
 * every second (nothing without the engine's TARNVIK_HTTP_EVENTS). */
void web_server_poll(void);

/* Set by the main loop at the first frame received, for the first page's time. */
extern uint32_t web_server_first_frame_ms;
extern int web_server_first_frame_seen;

#endif
