/* The device's HTTP server: tarnvik_http over the image of the site in FLASH, with the routes that
 * the page's script (app.js) calls, and (with the engine's TARNVIK_HTTP_EVENTS) the stream of
 * events that pushes the device's state to the page every second. */
#include "web_server.h"

#include "board.h"
#include "device_state.h"
#include "site.h"

#include <tarnvik/image_reader.h>
#include <tarnvik_http.h>

#include <stdint.h>

#if defined(WEB_DEVICE_LWIP_STATS) && WEB_DEVICE_LWIP_STATS
#include "lwip/memp.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/stats.h"
#endif

static tarnvik_image image;
static tarnvik_http_server server;

/* The time of the first frame the device received, set by the main loop; the first answer of
 * /status.json, the last request of the page's first load (its script asks it once loaded), then
 * tells how long the device took for the whole page. */
uint32_t web_server_first_frame_ms;
int web_server_first_frame_seen;
static int first_page_reported;

static void report_first_page(void) {
    char number[12] = {0};
    if (first_page_reported || !web_server_first_frame_seen) {
        return;
    }
    first_page_reported = 1;
    board_print("web-device: first page served in ");
    board_print(board_decimal(number + sizeof(number) - 1,
                              board_milliseconds() - web_server_first_frame_ms));
    board_print(" ms\n");
}

static void answer_state(tarnvik_http_reply* reply) {
    reply->content_type = "application/json";
    reply->body_length = device_state_json(reply->body, reply->body_capacity);
}

static void on_status(void* context, const tarnvik_http_request* request,
                      tarnvik_http_reply* reply) {
    (void)context;
    (void)request;
    answer_state(reply);
    report_first_page();
}

static void on_led(void* context, const tarnvik_http_request* request, tarnvik_http_reply* reply) {
    (void)context;
    (void)request;
    device_state_toggle_led();
    answer_state(reply);
}

#if defined(WEB_DEVICE_LWIP_STATS) && WEB_DEVICE_LWIP_STATS
static size_t put_count(char* text, size_t length, size_t capacity, const char* name,
                        uint32_t value) {
    char digits[12] = {0};
    const char* parts[3];
    size_t part;
    parts[0] = name;
    parts[1] = board_decimal(digits + sizeof(digits) - 1, value);
    parts[2] = ", ";
    for (part = 0; part < 3; part++) {
        const char* byte = parts[part];
        while (*byte != '\0' && length < capacity) {
            text[length++] = *byte++;
        }
    }
    return length;
}

static uint32_t used_of(memp_t pool) {
    return lwip_stats.memp[pool]->used;
}

/* What the hostile-client tests compare with the idle device's: the free pool pbufs (received
 * frames), the TCP pcbs in use and those of them in TIME_WAIT (which lwIP takes back when it needs
 * one), and the pbufs and segments that queued answers use. */
static void on_lwip_stats(void* context, const tarnvik_http_request* request,
                          tarnvik_http_reply* reply) {
    const struct tcp_pcb* pcb;
    uint32_t time_wait = 0;
    size_t length = 0;
    (void)context;
    (void)request;
    for (pcb = tcp_tw_pcbs; pcb != NULL; pcb = pcb->next) {
        time_wait++;
    }
    length =
        put_count(reply->body, length, reply->body_capacity, "{\"pbuf_pool_free\": ",
                  (uint32_t)(lwip_stats.memp[MEMP_PBUF_POOL]->avail - used_of(MEMP_PBUF_POOL)));
    length = put_count(reply->body, length, reply->body_capacity,
                       "\"tcp_pcbs\": ", used_of(MEMP_TCP_PCB));
    length =
        put_count(reply->body, length, reply->body_capacity, "\"tcp_pcbs_time_wait\": ", time_wait);
    length =
        put_count(reply->body, length, reply->body_capacity, "\"pbufs\": ", used_of(MEMP_PBUF));
    length = put_count(reply->body, length, reply->body_capacity,
                       "\"tcp_segments\": ", used_of(MEMP_TCP_SEG));
    /* The last ", " becomes the closing brace. */
    reply->body_length = length >= 2 && length < reply->body_capacity ? length - 1 : 0;
    if (reply->body_length > 0) {
        reply->body[length - 2] = '}';
    }
    reply->content_type = "application/json";
}
#endif

#if TARNVIK_HTTP_EVENTS
#define EVENTS_PATH "/events"
#define STATUS_EVERY_MS 1000u

static uint32_t status_sent_at;

#if defined(WEB_DEVICE_EVENT_BURST) && WEB_DEVICE_EVENT_BURST
/* The tests' burst: POST /events/burst sends BURST_EVENTS events "count", numbered from 0, one
 * every millisecond, as a device sends samples at its own rate: a reader that keeps up gets every
 * one, and one that stops is dropped once its buffer is full. */
#define BURST_EVENTS 1000u
static uint32_t burst_next = BURST_EVENTS;
static uint32_t burst_sent_at;

static void on_burst(void* context, const tarnvik_http_request* request,
                     tarnvik_http_reply* reply) {
    (void)context;
    (void)request;
    burst_next = 0;
    reply->status = 202;
}

static void send_burst(void) {
    char digits[12] = {0};
    const char* number;
    if (burst_next >= BURST_EVENTS || board_milliseconds() == burst_sent_at) {
        return;
    }
    burst_sent_at = board_milliseconds();
    number = board_decimal(digits + sizeof(digits) - 1, burst_next++);
    tarnvik_http_event_send(&server, EVENTS_PATH, "count", number,
                            (size_t)(digits + sizeof(digits) - 1 - number));
}
#endif

void web_server_poll(void) {
    if (board_milliseconds() - status_sent_at >= STATUS_EVERY_MS) {
        char json[64];
        status_sent_at = board_milliseconds();
        tarnvik_http_event_send(&server, EVENTS_PATH, "status", json,
                                device_state_json(json, sizeof(json)));
    }
#if defined(WEB_DEVICE_EVENT_BURST) && WEB_DEVICE_EVENT_BURST
    send_burst();
#endif
}
#else
void web_server_poll(void) {}
#endif

/* POST /led takes no data; a small body (a form's "toggle=1") is allowed and ignored. */
#define LED_BODY_MAX 64u

static const tarnvik_http_route routes[] = {
    {"/status.json", TARNVIK_HTTP_GET, 0, on_status, NULL},
    {"/led", TARNVIK_HTTP_POST, LED_BODY_MAX, on_led, NULL},
#if TARNVIK_HTTP_EVENTS
    {EVENTS_PATH, TARNVIK_HTTP_GET | TARNVIK_HTTP_EVENT_STREAM, 0, NULL, NULL},
#if defined(WEB_DEVICE_EVENT_BURST) && WEB_DEVICE_EVENT_BURST
    {EVENTS_PATH "/burst", TARNVIK_HTTP_POST, 0, on_burst, NULL},
#endif
#endif
#if defined(WEB_DEVICE_LWIP_STATS) && WEB_DEVICE_LWIP_STATS
    {"/lwip-stats.json", TARNVIK_HTTP_GET, 0, on_lwip_stats, NULL},
#endif
};

int web_server_start(void) {
    tarnvik_http_config config;
    if (tarnvik_open(&image, site, (size_t)(site_end - site), NULL) != TARNVIK_FAULT_NONE) {
        board_print("web-device: the image of the site does not open\n");
        return -1;
    }
    tarnvik_http_config_init(&config, &image);
    /* The entity tags' CRC as the build worked it out, instead of reading the image at start. */
    config.image_crc32_given = 1;
    config.image_crc32 = site_crc32;
    config.routes = routes;
    config.route_count = sizeof(routes) / sizeof(routes[0]);
    return tarnvik_http_start(&server, &config) == ERR_OK ? 0 : -1;
}
