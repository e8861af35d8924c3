/* The device's HTTP server on port 80: the image of the site, and the routes of the page's script.
 */
#ifndef WEB_DEVICE_WEB_SERVER_H
#define WEB_DEVICE_WEB_SERVER_H

/* Starts listening; 0 on success. */
int web_server_start(void);

#endif
