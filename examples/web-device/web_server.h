/* The device's HTTP server on port 80: the image of the site, and the routes of the page's script.
 */
#ifndef WEB_DEVICE_WEB_SERVER_H
#define WEB_DEVICE_WEB_SERVER_H

#include <stdint.h>

/* Opens the image and starts listening; 0 on success. */
int web_server_start(void);

/* Called on every round of the main loop: the server's connections move on without new input (a
 * busy upload's held bytes are offered again), an update's FLASH work goes on, and the state goes
 * to the page's stream of events every second. */
void web_server_service(void);

/* Set by the main loop at the first frame received, for the first page's time. */
extern uint32_t web_server_first_frame_ms;
extern int web_server_first_frame_seen;

#endif
