/* Until the HTTP library arrives: one answer per connection, the device's state, to prove the path
 * through the driver and lwIP. */
#include "web_server.h"

#include "device_state.h"

#include "lwip/tcp.h"

#include <string.h>

static char answer[256];

static err_t on_receive(void* argument, struct tcp_pcb* pcb, struct pbuf* data, err_t error) {
    static const char head[] = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                               "Connection: close\r\n\r\n";
    size_t length;
    (void)argument;
    (void)error;
    if (data == NULL) {
        tcp_close(pcb);
        return ERR_OK;
    }
    tcp_recved(pcb, data->tot_len);
    pbuf_free(data);
    memcpy(answer, head, sizeof(head) - 1u);
    length = sizeof(head) - 1u;
    length += device_state_json(answer + length, sizeof(answer) - length);
    tcp_write(pcb, answer, (u16_t)length, TCP_WRITE_FLAG_COPY);
    tcp_shutdown(pcb, 0, 1);
    return ERR_OK;
}

static err_t on_accept(void* argument, struct tcp_pcb* pcb, err_t error) {
    (void)argument;
    (void)error;
    tcp_recv(pcb, on_receive);
    return ERR_OK;
}

int web_server_start(void) {
    struct tcp_pcb* pcb = tcp_new();
    if (pcb == NULL || tcp_bind(pcb, IP_ANY_TYPE, 80) != ERR_OK) {
        return -1;
    }
    pcb = tcp_listen(pcb);
    if (pcb == NULL) {
        return -1;
    }
    tcp_accept(pcb, on_accept);
    return 0;
}
