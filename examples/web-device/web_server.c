/* The device's HTTP server: tarnvik_http over the image of the site in FLASH, with the two routes
 * that the page's script (app.js) calls. */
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
#if TARNVIK_HTTP_FILE_TAGS
/* The per-file entity tags, 4 bytes a file, filled from the image at start: a file the next
 * firmware's site leaves as it was keeps its tag, and the browser its copy. */
static uint32_t file_tags[WEB_DEVICE_FILES_MAX];
#endif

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

/* POST /led takes no data; a small body (a form's "toggle=1") is allowed and ignored. */
#define LED_BODY_MAX 64u

static const tarnvik_http_route routes[] = {
    {"/status.json", TARNVIK_HTTP_GET, 0, on_status, NULL},
    {"/led", TARNVIK_HTTP_POST, LED_BODY_MAX, on_led, NULL},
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
#if TARNVIK_HTTP_FILE_TAGS
    if (image.file_count > WEB_DEVICE_FILES_MAX) {
        board_print("web-device: the site has more files than WEB_DEVICE_FILES_MAX\n");
        return -1;
    }
    config.file_tags = file_tags;
    config.file_tag_capacity = WEB_DEVICE_FILES_MAX;
    /* CACHE of the site's tarnvik_add_image(): Cache-Control per glob. */
    config.cache_rules = site_cache_rules;
    config.cache_rule_count = site_cache_rule_count;
#endif
    return tarnvik_http_start(&server, &config) == ERR_OK ? 0 : -1;
}
