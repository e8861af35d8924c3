/* The device's HTTP server: tarnvik_http over the image of the site in FLASH, with the routes that
 * the page's script (app.js) calls; (with the engine's TARNVIK_HTTP_EVENTS) the stream of events
 * that pushes the device's state to the page every second; and (WEB_DEVICE_UPDATE) POST /update,
 * which takes a new site's update file into the image slot not in use and switches to it without
 * a reset. */
#include "web_server.h"

#include "board.h"
#include "device_state.h"
#include "site.h"

#include <tarnvik/crc32.h>
#include <tarnvik/http_basic_auth.h>
#include <tarnvik/image_reader.h>
#include <tarnvik_http.h>

#if WEB_DEVICE_UPDATE
#include "flash_sram.h"

#include <tarnvik/image_slots.h>
#include <tarnvik/update_receiver.h>
#endif

#include <stdint.h>

#if defined(WEB_DEVICE_LWIP_STATS) && WEB_DEVICE_LWIP_STATS
#include "lwip/memp.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/stats.h"
#endif

static tarnvik_http_server server;
#if TARNVIK_HTTP_FILE_TAGS
/* The per-file entity tags, 4 bytes a file, filled from the image at start (and, with the update,
 * from each image switched to, one table a slot: answers begun keep the old one): a file that the
 * next site leaves as it was keeps its tag, and the browser its copy. */
#if WEB_DEVICE_UPDATE
static uint32_t file_tags[2][WEB_DEVICE_FILES_MAX];
#define ACTIVE_SLOT tarnvik_slots_active(&slots)
#else
static uint32_t file_tags[1][WEB_DEVICE_FILES_MAX];
#define ACTIVE_SLOT 0
#endif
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

#if TARNVIK_HTTP_STREAMED_BODY
/* POST /upload takes a body of any length as it streams in, and answers its length and CRC-32; a
 * product's route would write it to flash instead (and answer 409 from begin while a body is under
 * way). With "?slow" it stands for such a flash: after each piece it is busy until the next
 * millisecond, so that the server holds the client's bytes meanwhile. GET /upload says what the
 * last body was and how many bodies were taken whole and cut short. */
static struct {
    uint32_t length; /* of the body under way, or the last */
    uint32_t taken;
    uint32_t crc32;
    uint32_t complete;
    uint32_t aborted;
    uint32_t busy_until_ms;
    int slow;
} upload;

static int is_slow(const tarnvik_http_request* request) {
    return request->query != NULL && request->query_length == 4 && request->query[0] == 's' &&
           request->query[1] == 'l' && request->query[2] == 'o' && request->query[3] == 'w';
}

static int upload_begin(void* context, const tarnvik_http_request* request, uint32_t length) {
    (void)context;
    upload.length = length;
    upload.taken = 0;
    upload.crc32 = 0;
    upload.slow = is_slow(request);
    upload.busy_until_ms = board_milliseconds();
    return 0;
}

static size_t upload_piece(void* context, const void* bytes, size_t length) {
    (void)context;
    if (upload.slow && (int32_t)(board_milliseconds() - upload.busy_until_ms) < 0) {
        return 0;
    }
    upload.crc32 = tarnvik_crc32(upload.crc32, bytes, length);
    upload.taken += (uint32_t)length;
    upload.busy_until_ms = board_milliseconds() + 1u;
    return length;
}

static void upload_end(void* context, int complete) {
    (void)context;
    if (complete) {
        upload.complete++;
    } else {
        upload.aborted++;
    }
}

static const tarnvik_http_body_sink upload_sink = {upload_begin, upload_piece, upload_end};

static size_t put_text(char* text, size_t length, size_t capacity, const char* part) {
    while (*part != '\0' && length < capacity) {
        text[length++] = *part++;
    }
    return length;
}

/* {"length": N, "taken": N, "crc32": N, "complete": N, "aborted": N} */
static void on_upload(void* context, const tarnvik_http_request* request,
                      tarnvik_http_reply* reply) {
    static const char* const names[5] = {
        "{\"length\": ", ", \"taken\": ", ", \"crc32\": ", ", \"complete\": ", ", \"aborted\": "};
    const uint32_t values[5] = {upload.length, upload.taken, upload.crc32, upload.complete,
                                upload.aborted};
    size_t length = 0;
    size_t i;
    (void)context;
    (void)request;
    for (i = 0; i < 5; i++) {
        char digits[12] = {0};
        length = put_text(reply->body, length, reply->body_capacity, names[i]);
        length = put_text(reply->body, length, reply->body_capacity,
                          board_decimal(digits + sizeof(digits) - 1, values[i]));
    }
    reply->body_length = put_text(reply->body, length, reply->body_capacity, "}");
    reply->content_type = "application/json";
}
#endif

#if WEB_DEVICE_UPDATE
/* ---- POST /update: the image slots and the update receiver ------------------------------------
 */

/* The slots' first bytes, from slots.ld. */
extern const unsigned char __slot_a__[];
extern const unsigned char __slot_b__[];

static unsigned char page_buffer[FLASH_SRAM_PAGE_SIZE];
static const tarnvik_slots_config slots_config = {{__slot_a__, __slot_b__},
                                                  WEB_DEVICE_SLOT_SIZE,
                                                  FLASH_SRAM_SECTOR_SIZE,
                                                  FLASH_SRAM_PAGE_SIZE,
                                                  page_buffer,
                                                  flash_sram_erase,
                                                  flash_sram_program,
                                                  NULL,
                                                  NULL};
static tarnvik_slots slots;
/* Each slot's image as it was opened when it came into use: a request keeps a pointer to the one
 * it began with until its answer is over, so a switch fills the other. */
static tarnvik_image images[2];

/* Nothing may erase a slot while the server reads it: a request answered from its image, or a
 * body's segment that lwIP has not had acknowledged. */
static int slot_in_use(void* context, const unsigned char* base, uint32_t length) {
    (void)context;
    return tarnvik_http_reads(&server, base, length);
}

static void serve_active_slot(void* context, const tarnvik_slots* switched) {
    const int slot = tarnvik_slots_active(switched);
    (void)context;
    images[slot] = *tarnvik_slots_image(switched);
#if TARNVIK_HTTP_FILE_TAGS
    /* Each file's tag from its own bytes, so that the files the update left as they were keep
     * theirs; an image with more files than the table takes the image-wide tags. */
    if (tarnvik_http_file_tags(&images[slot], file_tags[slot], WEB_DEVICE_FILES_MAX) == 0) {
        tarnvik_http_swap_image_and_tags(&server, &images[slot], tarnvik_slots_seed(switched),
                                         file_tags[slot]);
    } else {
        tarnvik_http_swap_image(&server, &images[slot], tarnvik_slots_seed(switched));
    }
#else
    /* The tags' seed is the new image's CRC-32, from its trailer: every tag changes with it. */
    tarnvik_http_swap_image(&server, &images[slot], tarnvik_slots_seed(switched));
#endif
    board_print(slot == TARNVIK_SLOT_A ? "web-device: serving the image in slot A\n"
                                       : "web-device: serving the image in slot B\n");
}

static const tarnvik_update_config update_config = {&slots, slot_in_use, serve_active_slot, NULL};
static tarnvik_update_receiver receiver;

/* Asked once the guard let the upload in: the build's credentials came with it. */
static int update_begin(void* context, const tarnvik_http_request* request, uint32_t length) {
    (void)request;
    return tarnvik_update_begin((tarnvik_update_receiver*)context, length);
}

static size_t update_piece(void* context, const void* bytes, size_t length) {
    return tarnvik_update_piece((tarnvik_update_receiver*)context, bytes, length);
}

static void update_end(void* context, int complete) {
    tarnvik_update_end((tarnvik_update_receiver*)context, complete);
}

static const tarnvik_http_body_sink update_sink = {update_begin, update_piece, update_end};

/* The body is over and its outcome known: the status and a line that says it. */
static void on_update(void* context, const tarnvik_http_request* request,
                      tarnvik_http_reply* reply) {
    const tarnvik_update_receiver* update = (const tarnvik_update_receiver*)context;
    const char* text = tarnvik_update_text(update);
    size_t length = 0;
    (void)request;
    reply->status = tarnvik_update_status(update) != 0 ? tarnvik_update_status(update) : 500;
    while (text[length] != '\0' && length + 1u < reply->body_capacity) {
        reply->body[length] = text[length];
        length++;
    }
    reply->body[length++] = '\n';
    reply->body_length = length;
}

static const tarnvik_image* start_image(uint32_t* crc32) {
    const tarnvik_slots_status status = tarnvik_slots_start(&slots, &slots_config);
    int slot;
    if (status != TARNVIK_SLOTS_OK) {
        board_print("web-device: no image in the slots: ");
        board_print(tarnvik_slots_status_text(status));
        board_print("\n");
        return NULL;
    }
    slot = tarnvik_slots_active(&slots);
    images[slot] = *tarnvik_slots_image(&slots);
    *crc32 = tarnvik_slots_seed(&slots);
    tarnvik_update_init(&receiver, &update_config);
    return &images[slot];
}

#else
static tarnvik_image site_image;

static const tarnvik_image* start_image(uint32_t* crc32) {
    if (tarnvik_open(&site_image, site, (size_t)(site_end - site), NULL) != TARNVIK_FAULT_NONE) {
        board_print("web-device: the image of the site does not open\n");
        return NULL;
    }
    /* The entity tags' CRC as the build worked it out, instead of reading the image at start. */
    *crc32 = site_crc32;
    return &site_image;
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

/* The state to the page's stream every second, and the tests' burst when asked. */
static void send_events(void) {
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
#endif

/* POST /led takes no data; a small body (a form's "toggle=1") is allowed and ignored. */
#define LED_BODY_MAX 64u

/* Named fields: what a route leaves out (a field that a feature of the engine adds at the end of
 * the struct, such as the headers it declares with the guard) is 0. */
static const tarnvik_http_route routes[] = {
    {.path = "/status.json", .methods = TARNVIK_HTTP_GET, .handler = on_status},
    {.path = "/led", .methods = TARNVIK_HTTP_POST, .body_max = LED_BODY_MAX, .handler = on_led},
#if TARNVIK_HTTP_EVENTS
    {.path = EVENTS_PATH, .methods = TARNVIK_HTTP_GET | TARNVIK_HTTP_EVENT_STREAM},
#if defined(WEB_DEVICE_EVENT_BURST) && WEB_DEVICE_EVENT_BURST
    {.path = EVENTS_PATH "/burst", .methods = TARNVIK_HTTP_POST, .handler = on_burst},
#endif
#endif
#if defined(WEB_DEVICE_LWIP_STATS) && WEB_DEVICE_LWIP_STATS
    {.path = "/lwip-stats.json", .methods = TARNVIK_HTTP_GET, .handler = on_lwip_stats},
#endif
#if TARNVIK_HTTP_STREAMED_BODY
    {.path = "/upload",
     .methods = TARNVIK_HTTP_GET | TARNVIK_HTTP_POST,
     .handler = on_upload,
     .sink = &upload_sink},
#endif
#if WEB_DEVICE_UPDATE
    {.path = "/update",
     .methods = TARNVIK_HTTP_POST,
     .handler = on_update,
     .context = &receiver,
     .sink = &update_sink},
#endif
};

#if TARNVIK_HTTP_GUARD
/* The user and password of the build (WEB_DEVICE_USER and WEB_DEVICE_PASSWORD, in the generated
 * web_credentials.c). */
extern const char web_device_user[];
extern const char web_device_password[];

static tarnvik_http_basic_credentials led_credentials = {web_device_user, web_device_password};

/* Whether the route changes the device: /led, and /update, which replaces the site. */
static int changes_device(int route) {
    if (route < 0) {
        return 0;
    }
#if WEB_DEVICE_UPDATE
    if (routes[route].handler == on_update) {
        return 1;
    }
#endif
    return routes[route].handler == on_led;
}

/* Only the routes that change the device take the build's credentials, asked before a byte of a
 * body is taken. The pages and /status.json are open to anyone who can reach the device. */
static int guard(void* context, const tarnvik_http_guarded* request) {
    if (changes_device(request->route)) {
        return tarnvik_http_basic_guard(context, request);
    }
    return TARNVIK_HTTP_GO_ON;
}
#endif

int web_server_start(void) {
    tarnvik_http_config config;
    uint32_t crc32 = 0;
    const tarnvik_image* image = start_image(&crc32);
    if (image == NULL) {
        return -1;
    }
    tarnvik_http_config_init(&config, image);
    config.image_crc32_given = 1;
    config.image_crc32 = crc32;
    config.routes = routes;
    config.route_count = sizeof(routes) / sizeof(routes[0]);
#if TARNVIK_HTTP_FALLBACK
    /* A path of the page's own (no file, no "." in its last part), asked by a browser. */
    config.fallback = WEB_DEVICE_FALLBACK;
#endif
#if TARNVIK_HTTP_GUARD
    config.guard = guard;
    config.guard_context = &led_credentials;
    config.guard_headers = tarnvik_http_basic_headers;
    config.realm = "web-device";
#endif
#if TARNVIK_HTTP_FILE_TAGS
    if (image->file_count > WEB_DEVICE_FILES_MAX) {
        board_print("web-device: the site has more files than WEB_DEVICE_FILES_MAX\n");
        return -1;
    }
    config.file_tags = file_tags[ACTIVE_SLOT];
    config.file_tag_capacity = WEB_DEVICE_FILES_MAX;
    /* CACHE of the site's tarnvik_add_image(): Cache-Control per glob. */
    config.cache_rules = site_cache_rules;
    config.cache_rule_count = site_cache_rule_count;
#endif
    return tarnvik_http_start(&server, &config) == ERR_OK ? 0 : -1;
}

void web_server_service(void) {
#if TARNVIK_HTTP_EVENTS
    send_events();
#endif
#if WEB_DEVICE_UPDATE
    tarnvik_update_poll(&receiver);
#endif
#if TARNVIK_HTTP_STREAMED_BODY
    tarnvik_http_service(&server);
#endif
}
