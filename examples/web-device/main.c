/* The web device: the MPS2-AN385 serving its web interface over the LAN9118 with lwIP, at the
 * static address 10.0.2.15/24 behind the gateway 10.0.2.2 (QEMU's user network). One loop polls the
 * controller and runs lwIP's timers, and sleeps until the next interrupt when nothing waits. */
#include "board.h"
#include "lan9118.h"
#include "web_server.h"

#include "lwip/init.h"
#include "lwip/ip4_addr.h"
#include "lwip/netif.h"
#include "lwip/timeouts.h"
#include "netif/ethernet.h"

#include <string.h>

static struct netif ethernet;

/* Runs with QEMU's -append given: the end of a run by a fault and by a failed assertion, which
 * must make QEMU exit with a status that says so. */
static void provoke(const char* command) {
    if (strcmp(command, "provoke-fault") == 0) {
        board_print("provoking a fault\n");
        __builtin_trap();
    }
    if (strcmp(command, "provoke-assertion") == 0) {
        board_print("provoking a failed assertion\n");
        LWIP_ASSERT("provoked", command[0] == '\0');
    }
}

int main(void) {
    ip4_addr_t address;
    ip4_addr_t netmask;
    ip4_addr_t gateway;

    board_start_clock();
    provoke(board_command_line());
    lwip_init();
    IP4_ADDR(&address, 10, 0, 2, 15);
    IP4_ADDR(&netmask, 255, 255, 255, 0);
    IP4_ADDR(&gateway, 10, 0, 2, 2);
    if (netif_add(&ethernet, &address, &netmask, &gateway, NULL, lan9118_init, ethernet_input) ==
        NULL) {
        board_print("web-device: no LAN9118 at 0x40200000\n");
        return BOARD_EXIT_NO_ETHERNET;
    }
    netif_set_default(&ethernet);
    netif_set_up(&ethernet);
    netif_set_link_up(&ethernet);
    if (web_server_start() != 0) {
        board_assertion_failed("the HTTP server starts", __FILE__, __LINE__);
    }
    board_print("web-device: 10.0.2.15 listening on port 80\n");

    for (;;) {
        if (!web_server_first_frame_seen && lan9118_frame_waiting()) {
            web_server_first_frame_ms = board_milliseconds();
            web_server_first_frame_seen = 1;
        }
        lan9118_poll(&ethernet);
        sys_check_timeouts();
        if (!lan9118_frame_waiting()) {
            board_wait_for_interrupt();
        }
    }
}
