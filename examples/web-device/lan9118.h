/* A polled lwIP network interface for the LAN9118 Ethernet controller of the MPS2-AN385 (as QEMU
 * models it): no interrupts, the main loop asks it for received frames. */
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

#endif
