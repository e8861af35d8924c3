/* A polled lwIP network interface for the LAN9118 Ethernet controller of the MPS2-AN385 (as QEMU
 * models it): the main loop asks it for received frames. Its interrupt only wakes that loop: the
 * handler acknowledges the controller and touches nothing of lwIP. */
#ifndef WEB_DEVICE_LAN9118_H
#define WEB_DEVICE_LAN9118_H

#include "lwip/err.h"
#include "lwip/netif.h"

/* The netif's init function for netif_add(): resets the controller, takes its MAC address and
 * turns on receiver and transmitter. ERR_IF when no LAN9118 answers at its address. */
err_t lan9118_init(struct netif* netif);

/* Hands every frame received so far to netif->input. */
void lan9118_poll(struct netif* netif);

/* Whether a received frame waits in the controller. */
int lan9118_frame_waiting(void);

/* Raises the controller's interrupt line whenever a frame is received (the board's IRQ 13). */
void lan9118_enable_interrupt(void);

/* The interrupt handler's part: lowers the line until the next frame arrives. */
void lan9118_acknowledge_interrupt(void);

#endif
