/* The web device: the MPS2-AN385 serving its web interface over the LAN9118 with lwIP, at the
 * static address 10.0.2.15/24 behind the gateway 10.0.2.2 (QEMU's user network). One loop polls the
 * controller and runs lwIP's timers, and sleeps when nothing waits: until the next frame (the
 * controller's interrupt) or the next millisecond tick. With QEMU's `-append wake-on-tick` it
 * leaves the controller's interrupt off and wakes on the tick alone, the baseline that
 * tests/device/web_device_requests.py times the interrupt against. */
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

/* Whether the command line's last word is `word`. */
static int last_word_is(const char* line, const char* word) {
    const size_t line_length = strlen(line);
    const size_t word_length = strlen(word);
    return line_length > word_length && line[line_length - word_length - 1u] == ' ' &&
           strcmp(line + line_length - word_length, word) == 0;
}

/* Runs with QEMU's -append given: the end of a run by a fault and by a failed assertion, which
 * must make QEMU exit with a status that says so. */
static void provoke(const char* command_line) {
    if (last_word_is(command_line, "provoke-fault")) {
        board_print("provoking a fault\n");
        __builtin_trap();
    }
    if (last_word_is(command_line, "provoke-assertion")) {
        board_print("provoking a failed assertion\n");
        LWIP_ASSERT("provoked", command_line[0] == '\0');
    }
}

int main(void) {
    ip4_addr_t address;
    ip4_addr_t netmask;
    ip4_addr_t gateway;
    const char* command_line;

    board_start_clock();
    command_line = board_command_line();
    provoke(command_line);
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
    if (!last_word_is(command_line, "wake-on-tick")) {
        board_enable_ethernet_interrupt();
    }
    board_print("web-device: 10.0.2.15 listening on port 80\n");

    for (;;) {
        if (!web_server_first_frame_seen && lan9118_frame_waiting()) {
            web_server_first_frame_ms = board_milliseconds();
            web_server_first_frame_seen = 1;
        }
        lan9118_poll(&ethernet);
        sys_check_timeouts();
        web_server_poll();
        board_sleep_unless(lan9118_frame_waiting);
    }
}
