/* SPDX-License-Identifier: MIT */
/*
 * The server's lwIP glue. Each connection slot holds an engine session: received pbufs are pushed
 * into it as far as it takes them, and acknowledged (tcp_recved) only as it does, which closes the
 * client's window while an answer is still being sent; the answer is pulled from it as lwIP's send
 * buffer has room. Everything about HTTP is the engine's; time, slots and lwIP are the glue's.
 */
#include "tarnvik_http.h"

#include "lwip/pbuf.h"
#include "lwip/sys.h"
#include "lwip/tcp.h"
#if TARNVIK_HTTP_IMAGE_SWAP
#include "lwip/priv/tcp_priv.h" /* tcp_active_pcbs, the segments' queues */
#endif

#include <string.h>

/* lwIP polls in ticks of its coarse timer (500 ms): a served connection every second; a closing
 * one once, at its deadline, when it is aborted unless lwIP has freed it by then. */
#define TARNVIK_HTTP_POLL_INTERVAL 2u
#define TARNVIK_HTTP_POLL_TICK_MS 500u
#define TARNVIK_HTTP_CLOSE_POLLS                                                                   \
    ((u8_t)((TARNVIK_HTTP_CLOSE_TIMEOUT_MS + TARNVIK_HTTP_POLL_TICK_MS - 1u) /                     \
            TARNVIK_HTTP_POLL_TICK_MS))

static err_t drain_received(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t err);
static err_t drain_poll(void* arg, struct tcp_pcb* pcb);
static void adopt(tarnvik_http_server* server, tarnvik_http_connection* connection,
                  struct tcp_pcb* pcb);
static struct tcp_pcb* take_waiting(tarnvik_http_server* server);
static void give_turns(tarnvik_http_server* server);
#if TARNVIK_HTTP_EVENTS
static int is_stream(const tarnvik_http_connection* connection);
#endif

/* ---- closing ----------------------------------------------------------------------------------
 */

/* Frees the slot, gives it to the connection that has waited longest for one, and gives every
 * other session a turn: this one may have held the engine's buffer that another waits for. */
static void release(tarnvik_http_connection* connection) {
    tarnvik_http_server* server = connection->server;
    struct tcp_pcb* waiting;
    if (connection->pending != NULL) {
        pbuf_free(connection->pending);
    }
    tarnvik_http_session_end(&connection->session);
    memset(connection, 0, sizeof(*connection));
    if (server == NULL) {
        return;
    }
    waiting = server->listener != NULL ? take_waiting(server) : NULL;
    if (waiting != NULL) {
        adopt(server, connection, waiting);
    }
    give_turns(server);
}

/* The closing pcb's next poll comes at its deadline: lwIP counts a pcb's polls in its polltmr,
 * which restarts here, so the deadline runs from now and not from the pcb's last poll. */
static void start_deadline(struct tcp_pcb* pcb) {
    pcb->polltmr = 0;
    tcp_poll(pcb, drain_poll, TARNVIK_HTTP_CLOSE_POLLS);
}

/* Detaches a pcb from its slot. lwIP would otherwise go on calling back with a pointer to a slot
   that may by then belong to another connection. */
static void forget_pcb(struct tcp_pcb* pcb) {
    tcp_arg(pcb, NULL);
    tcp_recv(pcb, NULL);
    tcp_sent(pcb, NULL);
    tcp_err(pcb, NULL);
    tcp_poll(pcb, NULL, 0);
}

/* Closes so that the queued answer arrives: every byte received is acknowledged, the send side is
 * shut first (FIN after the answer), and input is discarded until the peer's FIN. lwIP would
 * answer a close with unread input by a reset, which drops what is still queued. The pcb then
 * lives on without a slot, until its deadline at the latest. */
static void close_gently(tarnvik_http_connection* connection) {
    struct tcp_pcb* pcb = connection->pcb;
    if (connection->pending != NULL) {
        tcp_recved(pcb, connection->pending->tot_len);
    }
    forget_pcb(pcb);
    release(connection);
    tcp_recv(pcb, drain_received);
    start_deadline(pcb);
    if (tcp_shutdown(pcb, 0, 1) != ERR_OK) {
        /* Retried by drain_poll: the FIN found no memory. */
        tcp_poll(pcb, drain_poll, TARNVIK_HTTP_POLL_INTERVAL);
    }
    tcp_output(pcb);
}

static void abort_connection(tarnvik_http_connection* connection) {
    struct tcp_pcb* pcb = connection->pcb;
    forget_pcb(pcb);
    release(connection);
    tcp_abort(pcb);
}

static err_t drain_received(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t err) {
    LWIP_UNUSED_ARG(arg);
    LWIP_UNUSED_ARG(err);
    if (p != NULL) {
        tcp_recved(pcb, p->tot_len);
        pbuf_free(p);
        return ERR_OK;
    }
    /* A NULL pbuf is the peer's FIN: both directions are done, so the pcb can be closed. */
    if (tcp_close(pcb) != ERR_OK) {
        tcp_abort(pcb);
        /* lwIP must be told when a callback has aborted its pcb, or it would go on using freed
           memory. */
        return ERR_ABRT;
    }
    return ERR_OK;
}

/* A closing pcb's poll: a FIN that found no memory is retried, and its deadline starts once it is
 * queued. At the deadline the close is over, whatever its state: a peer that keeps its side open
 * after our FIN (FIN_WAIT_2), or holds its window shut so that the answer and the FIN cannot
 * arrive (FIN_WAIT_1, where lwIP would probe that window for minutes), would otherwise keep the
 * pcb, and enough of them would use up lwIP's pcbs while every slot looks free. */
static err_t drain_poll(void* arg, struct tcp_pcb* pcb) {
    LWIP_UNUSED_ARG(arg);
    switch (pcb->state) {
    case ESTABLISHED:
    case CLOSE_WAIT:
        if (tcp_shutdown(pcb, 0, 1) == ERR_OK) {
            start_deadline(pcb);
            tcp_output(pcb);
        }
        return ERR_OK;
    default:
        tcp_abort(pcb);
        return ERR_ABRT;
    }
}

/* ---- moving a connection on -------------------------------------------------------------------
 */

/* Queues up to `length` bytes with one tcp_write: as many as the send buffer has room for, fewer
 * when the write would need more segments than lwIP's queue has left. The count queued, 0 when
 * lwIP takes nothing now (its sent callback or the next poll tries again). */
static size_t write_some(struct tcp_pcb* pcb, const void* bytes, size_t length, u8_t flags) {
    size_t room = tcp_sndbuf(pcb);
    size_t chunk = length < room ? length : room;
    /* tcp_write takes a 16-bit length, while a send buffer may be larger with window scaling. */
    if (chunk > 0xFFFFu) {
        chunk = 0xFFFFu;
    }
    while (chunk > 0) {
        /* Says that more data follows, so that lwIP does not set PSH on a piece in the middle of
           the answer. */
        u8_t more = chunk < length ? TCP_WRITE_FLAG_MORE : 0;
        if (tcp_write(pcb, bytes, (u16_t)chunk, (u8_t)(flags | more)) == ERR_OK) {
            return chunk;
        }
        /* Halving finds a size that fits: 5840 bytes are tried again as 2920, then 1460, and so on
           down to nothing. */
        chunk /= 2;
    }
    return 0;
}

/* Hands lwIP as much of the answer as it takes. Head bytes and a route's reply are copied; a
 * file's body is not (no TCP_WRITE_FLAG_COPY): lwIP's segments point into the image. */
static void pull_answer(tarnvik_http_connection* connection) {
    tarnvik_http_server* server = connection->server;
    const size_t room = tcp_sndbuf(connection->pcb);
    tarnvik_http_chunk chunk;
    int pulled = 0;
    while (tarnvik_http_pull(&connection->session, tcp_sndbuf(connection->pcb), server->scratch,
                             sizeof(server->scratch), &chunk)) {
        u8_t flags = (chunk.flags & TARNVIK_HTTP_CHUNK_STABLE) ? 0 : TCP_WRITE_FLAG_COPY;
        size_t queued;
        pulled = 1;
        if (chunk.flags & TARNVIK_HTTP_CHUNK_MORE) {
            flags |= TCP_WRITE_FLAG_MORE;
        }
        queued = write_some(connection->pcb, chunk.data, chunk.length, flags);
        tarnvik_http_sent(&connection->session, queued);
        if (queued == 0) {
            return;
        }
    }
    /* A route's answer that lwIP has room for waits only for the engine's buffer. */
    if (!pulled && tarnvik_http_state(&connection->session) == TARNVIK_HTTP_ANSWERING &&
#if TARNVIK_HTTP_EVENTS
        !is_stream(connection) && /* a stream waits for its events */
#endif
        room >= TARNVIK_HTTP_ROUTE_HEAD_MAX + TARNVIK_HTTP_REPLY_MAX) {
        connection->wants_buffer = 1;
    }
}

/* Pushes what is received into the session as far as it takes it, acknowledging what it took. */
static void push_input(tarnvik_http_connection* connection) {
    tarnvik_http_session* session = &connection->session;
    while (connection->pending != NULL && tarnvik_http_can_push(session)) {
        struct pbuf* first = connection->pending;
        const int was_idle = tarnvik_http_state(session) == TARNVIK_HTTP_IDLE;
        const size_t taken = tarnvik_http_push(session, first->payload, first->len);
        if (was_idle && taken > 0) {
            connection->head_started = sys_now();
        }
        if (taken == 0) {
            return;
        }
        tcp_recved(connection->pcb, (u16_t)taken);
        connection->pending = pbuf_free_header(first, (u16_t)taken);
    }
    /* A request's body that its session cannot take waits only for the engine's buffer. */
    if (connection->pending != NULL && tarnvik_http_state(session) == TARNVIK_HTTP_RECEIVING &&
        !tarnvik_http_can_push(session)) {
        connection->wants_buffer = 1;
    }
    if (connection->pending == NULL && connection->peer_closed && !connection->ended) {
        connection->ended = 1;
        tarnvik_http_push_end(session);
    }
}

#if TARNVIK_HTTP_EVENTS
static int is_stream(const tarnvik_http_connection* connection) {
    return tarnvik_http_event_state_of(&connection->session) == TARNVIK_HTTP_EVENTS_OPEN;
}
#endif

static int is_served(const tarnvik_http_connection* connection) {
    return tarnvik_http_progress(&connection->session) != 0;
}

static int has_waiting(const tarnvik_http_server* server) {
    size_t i;
    for (i = 0; i < TARNVIK_HTTP_WAITING; i++) {
        if (server->waiting[i].pcb != NULL) {
            return 1;
        }
    }
    return 0;
}

#if TARNVIK_HTTP_STREAMED_BODY
/* A body that a route's sink takes may be of any length: its deadlines
 * (TARNVIK_HTTP_HEAD_TIMEOUT_MS, and TARNVIK_HTTP_SLOW_HEAD_MS for a connection that waits) run
 * from its last progress, not from the request's first byte. */
static void keep_stream_alive(tarnvik_http_connection* connection) {
    if (tarnvik_http_streaming(&connection->session)) {
        connection->head_started = connection->progress_at;
    }
}

static int holds_stream(const tarnvik_http_connection* connection) {
    return tarnvik_http_streaming(&connection->session);
}

/* A streamed body never holds the engine's buffer that another session may wait for. */
static int may_hold_buffer(const tarnvik_http_connection* connection) {
    return !tarnvik_http_streaming(&connection->session);
}
#else
static void keep_stream_alive(tarnvik_http_connection* connection) {
    (void)connection;
}

static int holds_stream(const tarnvik_http_connection* connection) {
    (void)connection;
    return 0;
}

static int may_hold_buffer(const tarnvik_http_connection* connection) {
    (void)connection;
    return 1;
}
#endif

/* Moves the connection on as far as it goes: input taken, answers queued, the close made once the
 * session is done. An idle connection that was served makes room for one that waits. */
static void advance(tarnvik_http_connection* connection) {
    tarnvik_http_session* session = &connection->session;
    const int was_answering = tarnvik_http_state(session) == TARNVIK_HTTP_ANSWERING;
    uint32_t before;
    connection->wants_buffer = 0;
    do {
        before = tarnvik_http_progress(session);
        push_input(connection);
        pull_answer(connection);
    } while (tarnvik_http_progress(session) != before);
    if (tarnvik_http_progress(session) != connection->progress) {
        connection->progress = tarnvik_http_progress(session);
        connection->progress_at = sys_now();
        keep_stream_alive(connection);
        tcp_output(connection->pcb);
    }
    if (tarnvik_http_state(session) == TARNVIK_HTTP_DONE) {
        close_gently(connection); /* its release gives the others their turn */
        return;
    }
    if (tarnvik_http_state(session) == TARNVIK_HTTP_IDLE && is_served(connection) &&
        has_waiting(connection->server)) {
        tarnvik_http_timeout(session);
        close_gently(connection);
        return;
    }
    if (was_answering && tarnvik_http_state(session) != TARNVIK_HTTP_ANSWERING) {
        give_turns(connection->server);
    }
}

/* Every session gets a turn: an answer that ended, or a session that ended, may have freed the
 * engine's one buffer that another session waits for. A turn that ends an answer asks for another
 * round, which runs after this one instead of inside it. */
static void give_turns(tarnvik_http_server* server) {
    size_t i;
    if (server->turning) {
        server->turn_again = 1;
        return;
    }
    server->turning = 1;
    do {
        server->turn_again = 0;
        for (i = 0; i < TARNVIK_HTTP_CONNECTIONS; i++) {
            if (server->connections[i].pcb != NULL) {
                advance(&server->connections[i]);
            }
        }
    } while (server->turn_again);
    server->turning = 0;
}

/* Whether a session other than this connection's waits for the engine's one buffer (a route's
 * POST body or its answer), which a request being received may hold. */
static int buffer_wanted(const tarnvik_http_connection* connection) {
    const tarnvik_http_server* server = connection->server;
    size_t i;
    for (i = 0; i < TARNVIK_HTTP_CONNECTIONS; i++) {
        const tarnvik_http_connection* other = &server->connections[i];
        if (other != connection && other->pcb != NULL && other->wants_buffer) {
            return 1;
        }
    }
    return 0;
}

/* ---- lwIP's callbacks of a served connection ---------------------------------------------------
 */

static err_t on_received(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t err) {
    tarnvik_http_connection* connection = (tarnvik_http_connection*)arg;
    LWIP_UNUSED_ARG(err);
    if (connection == NULL) {
        return drain_received(arg, pcb, p, err);
    }
    if (p == NULL) {
        connection->peer_closed = 1;
    } else if (connection->pending == NULL) {
        connection->pending = p;
    } else if (holds_stream(connection) && connection->pending->tot_len <= 0xFFFFu - p->tot_len) {
        /* A streamed body's sink is busy: the chain joins the held one. Nothing was acknowledged
         * of either, so the client's window bounds them both, and a refused chain would have lwIP
         * drop the segments that window still lets in, for the client to send again only after
         * its retransmission timeout. */
        pbuf_cat(connection->pending, p);
    } else {
        /* Input never piles up: while the session cannot take what the connection holds, lwIP
         * keeps this chain, refused, and drops the data of later segments unacknowledged (the
         * client sends them again), offering the chain again with the next segment or on its
         * 250 ms timer. A connection so pins two chains at most, not a pool pbuf per segment. */
        return ERR_MEM;
    }
    advance(connection);
    return ERR_OK;
}

static err_t on_sent(void* arg, struct tcp_pcb* pcb, u16_t length) {
    tarnvik_http_connection* connection = (tarnvik_http_connection*)arg;
    LWIP_UNUSED_ARG(pcb);
    LWIP_UNUSED_ARG(length);
    if (connection != NULL) {
        advance(connection);
    }
    return ERR_OK;
}

static err_t on_poll(void* arg, struct tcp_pcb* pcb) {
    tarnvik_http_connection* connection = (tarnvik_http_connection*)arg;
    const uint32_t now = sys_now();
    LWIP_UNUSED_ARG(pcb);
    if (connection == NULL) {
        return ERR_OK;
    }
    switch (tarnvik_http_state(&connection->session)) {
    case TARNVIK_HTTP_ANSWERING:
#if TARNVIK_HTTP_EVENTS
        if (is_stream(connection) &&
            now - connection->progress_at >= TARNVIK_HTTP_EVENT_KEEPALIVE_MS &&
            !tarnvik_http_event_keepalive(&connection->session)) {
            abort_connection(connection); /* dropped: its buffer is full */
            return ERR_ABRT;
        }
#endif
        if (now - connection->progress_at >= TARNVIK_HTTP_IDLE_TIMEOUT_MS) {
            /* The client took nothing for the whole timeout: what is queued would never arrive. */
            abort_connection(connection);
            return ERR_ABRT;
        }
        break;
    case TARNVIK_HTTP_RECEIVING:
        /* A request's deadline, or, while another session waits for the engine's buffer, which
         * this one may hold with a POST body that stopped half-way, the slow-head limit (not for
         * a session that waits for the buffer itself). */
        if (now - connection->head_started >= TARNVIK_HTTP_HEAD_TIMEOUT_MS ||
            (now - connection->head_started >= TARNVIK_HTTP_SLOW_HEAD_MS &&
             !connection->wants_buffer && may_hold_buffer(connection) &&
             buffer_wanted(connection))) {
            tarnvik_http_timeout(&connection->session); /* 408, then closed */
        }
        break;
    default:
        if (now - connection->progress_at >= TARNVIK_HTTP_IDLE_TIMEOUT_MS) {
            tarnvik_http_timeout(&connection->session);
        }
        break;
    }
    advance(connection);
    return ERR_OK;
}

static void on_error(void* arg, err_t err) {
    tarnvik_http_connection* connection = (tarnvik_http_connection*)arg;
    LWIP_UNUSED_ARG(err);
    if (connection != NULL) {
        /* lwIP has freed the pcb already. */
        connection->pcb = NULL;
        release(connection);
    }
}

static void adopt(tarnvik_http_server* server, tarnvik_http_connection* connection,
                  struct tcp_pcb* pcb) {
    memset(connection, 0, sizeof(*connection));
    connection->pcb = pcb;
    connection->server = server;
    connection->progress_at = sys_now();
    connection->head_started = connection->progress_at;
    tarnvik_http_session_begin(&connection->session, &server->engine);
    tcp_arg(pcb, connection);
    tcp_recv(pcb, on_received);
    tcp_sent(pcb, on_sent);
    tcp_err(pcb, on_error);
    tcp_poll(pcb, on_poll, TARNVIK_HTTP_POLL_INTERVAL);
    tcp_nagle_disable(pcb);
}

/* ---- making room for a connection that waits --------------------------------------------------
 */

/* How long the connection has gone without progress, and whether a connection that waits may have
 * its slot for that: an idle one that was served, always; one whose head is unfinished
 * TARNVIK_HTTP_SLOW_HEAD_MS after its first byte, or that has sent nothing that long after it was
 * accepted (bytes trickling in are no progress); one whose client has taken nothing of its answer
 * for TARNVIK_HTTP_STALLED_ANSWER_MS (a window held shut). */
static int may_be_displaced(const tarnvik_http_connection* connection, uint32_t now,
                            uint32_t* stalled_for) {
    const int state = tarnvik_http_state(&connection->session);
#if TARNVIK_HTTP_EVENTS
    if (is_stream(connection)) {
        return 0; /* idle between events, not stalled; the streams are fewer than the slots */
    }
#endif
    if (state == TARNVIK_HTTP_ANSWERING) {
        *stalled_for = now - connection->progress_at;
        return *stalled_for >= TARNVIK_HTTP_STALLED_ANSWER_MS;
    }
    if (state == TARNVIK_HTTP_RECEIVING || !is_served(connection)) {
        *stalled_for = now - connection->head_started;
        return *stalled_for >= TARNVIK_HTTP_SLOW_HEAD_MS;
    }
    *stalled_for = now - connection->progress_at;
    return 1;
}

/* Ends a connection for one that waits; the slot's release adopts the one that waited longest.
 * A stalled answer would never arrive, so it is aborted; a head gets its 408 and the gentle
 * close, or the abort when even that cannot be queued now. */
static void displace(tarnvik_http_connection* connection) {
    struct tcp_pcb* pcb = connection->pcb;
    if (tarnvik_http_state(&connection->session) == TARNVIK_HTTP_ANSWERING) {
        abort_connection(connection);
        return;
    }
    tarnvik_http_timeout(&connection->session);
    advance(connection);
    if (connection->pcb == pcb) {
        abort_connection(connection);
    }
}

/* Gives the connection that waited longest a slot: a free one, or the one of the connection that
 * has made no progress for longest among those that may be displaced. Nothing while every
 * connection is making progress. */
static void make_room(tarnvik_http_server* server) {
    tarnvik_http_connection* longest = NULL;
    uint32_t longest_stalled = 0;
    const uint32_t now = sys_now();
    size_t i;
    for (i = 0; i < TARNVIK_HTTP_CONNECTIONS; i++) {
        tarnvik_http_connection* connection = &server->connections[i];
        uint32_t stalled_for = 0;
        if (connection->pcb == NULL) {
            struct tcp_pcb* waiting = take_waiting(server);
            if (waiting != NULL) {
                adopt(server, connection, waiting);
            }
            return;
        }
        if (may_be_displaced(connection, now, &stalled_for) &&
            (longest == NULL || stalled_for > longest_stalled)) {
            longest = connection;
            longest_stalled = stalled_for;
        }
    }
    if (longest != NULL) {
        displace(longest);
    }
}

/* ---- connections waiting for a slot: their input is refused (lwIP keeps it and offers it again
 * once they are adopted), their FIN closes them ---------------------------------------------- */

static void stop_waiting(tarnvik_http_waiting* waiting) {
    /* The pcb stays open; the caller must adopt, close or abort it. */
    forget_pcb(waiting->pcb);
    waiting->pcb = NULL;
}

static struct tcp_pcb* take_waiting(tarnvik_http_server* server) {
    tarnvik_http_waiting* oldest = NULL;
    struct tcp_pcb* pcb;
    size_t i;
    for (i = 0; i < TARNVIK_HTTP_WAITING; i++) {
        tarnvik_http_waiting* waiting = &server->waiting[i];
        /* The difference to the server's counter is the age in arrivals: with the counter at 5,
           ticket 2 has age 3 and ticket 4 has age 1, so ticket 2 goes first. */
        if (waiting->pcb != NULL && (oldest == NULL || server->tickets - waiting->ticket >
                                                           server->tickets - oldest->ticket)) {
            oldest = waiting;
        }
    }
    if (oldest == NULL) {
        return NULL;
    }
    pcb = oldest->pcb;
    stop_waiting(oldest);
    return pcb;
}

/* lwIP's tcp_recv_fn: its chain is not const. */
/* cppcheck-suppress constParameter */
static err_t waiting_received(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t err) {
    tarnvik_http_waiting* waiting = (tarnvik_http_waiting*)arg;
    LWIP_UNUSED_ARG(err);
    if (p != NULL) {
        /* The pbuf is not freed here, since a refusal leaves it with lwIP. */
        return ERR_MEM;
    }
    stop_waiting(waiting);
    if (tcp_close(pcb) != ERR_OK) {
        tcp_abort(pcb);
        return ERR_ABRT;
    }
    return ERR_OK;
}

/* The pcb is already freed by lwIP, so the place is merely marked empty. `arg` is used without a
   check, which is why `stop_waiting` has to take this callback off before a waiting pcb is
   aborted. */
static void waiting_error(void* arg, err_t err) {
    LWIP_UNUSED_ARG(err);
    ((tarnvik_http_waiting*)arg)->pcb = NULL;
}

static err_t waiting_poll(void* arg, struct tcp_pcb* pcb) {
    tarnvik_http_waiting* waiting = (tarnvik_http_waiting*)arg;
    if (sys_now() - waiting->since >= TARNVIK_HTTP_IDLE_TIMEOUT_MS) {
        stop_waiting(waiting);
        tcp_abort(pcb);
        return ERR_ABRT;
    }
    /* A connection may have turned idle, or stalled long enough, since. */
    make_room(waiting->server);
    return ERR_OK;
}

/* Puts the pcb on the waiting list, or returns 0 when the list is full. No sent callback is set,
   as nothing is written to a waiting connection. */
static int wait_for_slot(tarnvik_http_server* server, struct tcp_pcb* pcb) {
    size_t i;
    for (i = 0; i < TARNVIK_HTTP_WAITING; i++) {
        tarnvik_http_waiting* waiting = &server->waiting[i];
        if (waiting->pcb == NULL) {
            waiting->pcb = pcb;
            waiting->server = server;
            waiting->since = sys_now();
            waiting->ticket = server->tickets++;
            tcp_arg(pcb, waiting);
            tcp_recv(pcb, waiting_received);
            tcp_err(pcb, waiting_error);
            tcp_poll(pcb, waiting_poll, TARNVIK_HTTP_POLL_INTERVAL);
            return 1;
        }
    }
    return 0;
}

/* A new connection joins those waiting for a slot, and is reset when too many wait already; then
 * room is made for the one that waited longest, at once when a slot is free or may be taken. */
static err_t on_accepted(void* arg, struct tcp_pcb* pcb, err_t err) {
    tarnvik_http_server* server = (tarnvik_http_server*)arg;
    if (err != ERR_OK || pcb == NULL) {
        return ERR_VAL;
    }
    if (!wait_for_slot(server, pcb)) {
        tcp_abort(pcb);
        return ERR_ABRT;
    }
    make_room(server);
    return ERR_OK;
}

/* ---- the interface ----------------------------------------------------------------------------
 */

#if TARNVIK_HTTP_STREAMED_BODY
void tarnvik_http_service(tarnvik_http_server* server) {
    if (server->listener != NULL) {
        give_turns(server);
    }
}
#endif

#if TARNVIK_HTTP_IMAGE_SWAP
void tarnvik_http_swap_image(tarnvik_http_server* server, const tarnvik_image* image,
                             uint32_t image_crc32) {
    tarnvik_http_engine_swap(&server->engine, image, image_crc32);
}

#if TARNVIK_HTTP_FILE_TAGS
void tarnvik_http_swap_image_and_tags(tarnvik_http_server* server, const tarnvik_image* image,
                                      uint32_t image_crc32, const uint32_t* file_tags) {
    tarnvik_http_engine_set_image(&server->engine, image, image_crc32, file_tags);
}
#endif

static int overlaps(const void* bytes, size_t length, uintptr_t base, size_t base_length) {
    const uintptr_t at = (uintptr_t)bytes;
    return length > 0 && at < base + base_length && base < at + length;
}

/* Whether a queue of segments holds bytes of the range: a body's pbufs point into the image. */
static int queue_reads(const struct tcp_seg* segment, uintptr_t base, size_t length) {
    for (; segment != NULL; segment = segment->next) {
        const struct pbuf* p;
        for (p = segment->p; p != NULL; p = p->next) {
            if (overlaps(p->payload, p->len, base, length)) {
                return 1;
            }
        }
    }
    return 0;
}

int tarnvik_http_reads(const tarnvik_http_server* server, const void* base, size_t length) {
    const uintptr_t from = (uintptr_t)base;
    const struct tcp_pcb* pcb;
    size_t i;
    for (i = 0; i < TARNVIK_HTTP_CONNECTIONS; i++) {
        const tarnvik_http_connection* connection = &server->connections[i];
        const tarnvik_image* image = tarnvik_http_session_image(&connection->session);
        if (connection->pcb != NULL && image != NULL &&
            overlaps(image->base, image->size, from, length)) {
            return 1;
        }
    }
    /* Every pcb with segments, those closing without a slot among them. */
    for (pcb = tcp_active_pcbs; pcb != NULL; pcb = pcb->next) {
        if (queue_reads(pcb->unsent, from, length) || queue_reads(pcb->unacked, from, length)) {
            return 1;
        }
    }
    return 0;
}
#endif

void tarnvik_http_config_init(tarnvik_http_config* config, const tarnvik_image* image) {
    memset(config, 0, sizeof(*config));
    config->image = image;
    config->port = 80;
}

#if TARNVIK_HTTP_FILE_TAGS
/* The table of tags filled from the image, and the rules set: 0, or -1 when either is refused. */
static int set_tags_and_rules(tarnvik_http_engine* engine, const tarnvik_http_config* config) {
    if (config->file_tags != NULL) {
        if (tarnvik_http_file_tags(config->image, config->file_tags, config->file_tag_capacity) !=
            0) {
            return -1;
        }
        tarnvik_http_engine_set_image(engine, engine->image, engine->image_crc32,
                                      config->file_tags);
    }
    return tarnvik_http_engine_set_cache_rules(
        engine, config->cache_rules, config->cache_rules != NULL ? config->cache_rule_count : 0);
}
#endif

err_t tarnvik_http_start(tarnvik_http_server* server, const tarnvik_http_config* config) {
    struct tcp_pcb* pcb;
    struct tcp_pcb* listener;
    err_t err;
    memset(server, 0, sizeof(*server));
    tarnvik_http_engine_init(&server->engine, config->image,
                             config->image_crc32_given
                                 ? config->image_crc32
                                 : tarnvik_http_crc32(0, config->image->base, config->image->size));
    if (tarnvik_http_engine_set_routes(&server->engine, config->routes,
                                       config->routes != NULL ? config->route_count : 0) != 0) {
        return ERR_ARG;
    }
#if TARNVIK_HTTP_FALLBACK
    if (tarnvik_http_engine_set_fallback(&server->engine, config->fallback) != 0) {
        return ERR_ARG;
    }
#endif
#if TARNVIK_HTTP_GUARD
    if (tarnvik_http_engine_set_guard(&server->engine, config->guard, config->guard_context,
                                      config->guard_headers, config->realm) != 0) {
        return ERR_ARG;
    }
#endif
#if TARNVIK_HTTP_EVENTS
    tarnvik_http_engine_set_streams(&server->engine, server->streams, TARNVIK_HTTP_STREAMS);
#endif
#if TARNVIK_HTTP_FILE_TAGS
    if (set_tags_and_rules(&server->engine, config) != 0) {
        return ERR_ARG;
    }
#endif
    pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
    if (pcb == NULL) {
        return ERR_MEM;
    }
    err = tcp_bind(pcb, IP_ANY_TYPE, config->port);
    if (err != ERR_OK) {
        tcp_close(pcb);
        return err;
    }
    listener = tcp_listen(pcb);
    if (listener == NULL) {
        tcp_close(pcb);
        return ERR_MEM;
    }
    server->listener = listener;
    tcp_arg(listener, server);
    tcp_accept(listener, on_accepted);
    return ERR_OK;
}

void tarnvik_http_stop(tarnvik_http_server* server) {
    size_t i;
    if (server->listener != NULL) {
        tcp_arg(server->listener, NULL);
        tcp_accept(server->listener, NULL);
        tcp_close(server->listener);
        server->listener = NULL;
    }
    for (i = 0; i < TARNVIK_HTTP_WAITING; i++) {
        struct tcp_pcb* pcb = server->waiting[i].pcb;
        if (pcb != NULL) {
            stop_waiting(&server->waiting[i]);
            tcp_abort(pcb);
        }
    }
    /* No turns while everything goes. */
    server->turning = 1;
    for (i = 0; i < TARNVIK_HTTP_CONNECTIONS; i++) {
        if (server->connections[i].pcb != NULL) {
            abort_connection(&server->connections[i]);
        }
    }
    server->turning = 0;
}

/* ---- server-sent events -----------------------------------------------------------------------
 */
#if TARNVIK_HTTP_EVENTS

int tarnvik_http_event_send(tarnvik_http_server* server, const char* path, const char* event,
                            const char* data, size_t length) {
    const int sent = tarnvik_http_engine_send_event(&server->engine, path, event, data, length);
    size_t i;
    /* A dropped stream's reader has stopped: what is queued for it would never arrive. */
    for (i = 0; i < TARNVIK_HTTP_CONNECTIONS; i++) {
        tarnvik_http_connection* connection = &server->connections[i];
        if (connection->pcb != NULL &&
            tarnvik_http_event_state_of(&connection->session) == TARNVIK_HTTP_EVENTS_DROPPED) {
            abort_connection(connection);
        }
    }
    if (sent > 0) {
        give_turns(server);
    }
    return sent;
}

size_t tarnvik_http_event_room(const tarnvik_http_server* server, const char* path) {
    return tarnvik_http_engine_event_room(&server->engine, path);
}

#endif
