/* A firmware under an RTOS starts the server from its own thread, with lwIP's core lock held. */
#include "tarnvik_http.h"

#include "lwip/tcpip.h"

static tarnvik_http_server firmware_server;

err_t firmware_start(const tarnvik_image* image) {
    tarnvik_http_config config;
    err_t err;
    tarnvik_http_config_init(&config, image);
    LOCK_TCPIP_CORE();
    err = tarnvik_http_start(&firmware_server, &config);
    UNLOCK_TCPIP_CORE();
    return err;
}
