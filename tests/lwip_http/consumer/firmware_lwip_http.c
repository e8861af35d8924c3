/* A firmware's server: one in static storage, started on an image. */
#include "tarnvik_http.h"

tarnvik_http_server firmware_server;
/* Its size, for the measurement of RAM per connection. */
char firmware_connection_bytes[sizeof(tarnvik_http_connection)];

err_t firmware_start(const tarnvik_image* image) {
    tarnvik_http_config config;
    tarnvik_http_config_init(&config, image);
    return tarnvik_http_start(&firmware_server, &config);
}
