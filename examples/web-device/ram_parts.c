/* The counts and sizes that the linker's map cannot tell, for the RAM table of
 * tests/device/web_device_ram.py: each is the size of one of these arrays, which that script reads
 * from this file's object (arm-none-eabi-nm -S). Nothing refers to them, so the link drops them:
 * they take no byte of the firmware. */
#include "netif/ppp/ppp_opts.h"

#include <tarnvik_http.h>

/* The HTTP server: the bytes of one connection's state and of one waiting connection's, and how
 * many of each it has. */
const char ram_part_connection_bytes[sizeof(tarnvik_http_connection)] = {0};
const char ram_part_connection_count[TARNVIK_HTTP_CONNECTIONS] = {0};
const char ram_part_waiting_bytes[sizeof(tarnvik_http_waiting)] = {0};
const char ram_part_waiting_count[TARNVIK_HTTP_WAITING] = {0};
#if TARNVIK_HTTP_EVENTS
/* The streams of events, each with its buffer. */
const char ram_part_stream_bytes[sizeof(tarnvik_http_stream)] = {0};
const char ram_part_stream_count[TARNVIK_HTTP_STREAMS] = {0};
#endif

/* How many elements each of lwIP's pools has (the map gives their bytes: memp_memory_NAME_base). */
#define LWIP_MEMPOOL(name, count, size, description) const char ram_part_pool_##name[count] = {0};
#define LWIP_PBUF_MEMPOOL(name, count, payload, description)                                       \
    LWIP_MEMPOOL(name, count, payload, description)
#include "lwip/priv/memp_std.h"
