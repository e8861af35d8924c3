/* The LAN9118 driver. The controller's data path is two FIFOs of 32-bit words: a received frame is
 * announced by a word in the RX status FIFO and read from the RX data FIFO; a frame to send is
 * written to the TX data FIFO after two command words. Frames pass through one word-aligned buffer,
 * so the pbuf chains of lwIP never need to be aligned or word-sized. */
#include "lan9118.h"

#include "lwip/etharp.h"
#include "lwip/pbuf.h"
#include "netif/ethernet.h"

#include <stdint.h>

#define LAN9118_BASE 0x40200000u
#define REGISTER(offset) (*(volatile uint32_t*)(LAN9118_BASE + (offset)))

#define RX_DATA_FIFO REGISTER(0x00u)
#define TX_DATA_FIFO REGISTER(0x20u)
#define RX_STATUS_FIFO REGISTER(0x40u)
#define TX_STATUS_FIFO REGISTER(0x48u)
#define ID_REV REGISTER(0x50u)
#define IRQ_CFG REGISTER(0x54u)
#define INT_STS REGISTER(0x58u)
#define INT_EN REGISTER(0x5Cu)
#define BYTE_TEST REGISTER(0x64u)
#define TX_CFG REGISTER(0x70u)
#define HW_CFG REGISTER(0x74u)
#define RX_FIFO_INF REGISTER(0x7Cu)
#define TX_FIFO_INF REGISTER(0x80u)
#define PMT_CTRL REGISTER(0x84u)
#define MAC_CSR_CMD REGISTER(0xA4u)
#define MAC_CSR_DATA REGISTER(0xA8u)

#define BYTE_TEST_VALUE 0x87654321u
#define ID_REV_CHIP(value) ((value) >> 16)
#define CHIP_ID_LAN9118 0x0118u
#define HW_CFG_SRST 0x1u
#define PMT_CTRL_READY 0x1u
#define TX_CFG_TX_ON 0x2u
#define TX_CFG_TXSAO 0x4u
#define RX_FIFO_INF_STATUS_USED(value) (((value) >> 16) & 0xFFu)
#define TX_FIFO_INF_DATA_FREE(value) ((value)&0xFFFFu)
#define TX_FIFO_INF_STATUS_USED(value) (((value) >> 16) & 0xFFu)
#define RX_STATUS_LENGTH(value) (((value) >> 16) & 0x3FFFu)
#define RX_STATUS_ERROR 0x8000u
/* The interrupt line, active high and push-pull, raised while a received frame's status waits
 * (RX status FIFO level above 0, the level out of reset). */
#define IRQ_CFG_IRQ_EN 0x100u
#define IRQ_CFG_IRQ_POL 0x10u
#define IRQ_CFG_IRQ_TYPE 0x1u
#define INT_RSFL 0x8u
#define TX_COMMAND_A_FIRST 0x2000u
#define TX_COMMAND_A_LAST 0x1000u

#define MAC_CSR_BUSY 0x80000000u
#define MAC_CSR_READ 0x40000000u
#define MAC_CR 1u
#define MAC_ADDRH 2u
#define MAC_ADDRL 3u
#define MAC_CR_RXEN 0x4u
#define MAC_CR_TXEN 0x8u
#define MAC_CR_PRMS 0x40000u

/* A whole frame with its FCS, which the RX status's length includes. */
#define FRAME_CAPACITY 1536u
#define FCS_LENGTH 4u

static uint32_t frame_words[FRAME_CAPACITY / 4u];

static uint32_t read_mac(uint32_t index) {
    MAC_CSR_CMD = MAC_CSR_BUSY | MAC_CSR_READ | index;
    while ((MAC_CSR_CMD & MAC_CSR_BUSY) != 0u) {
    }
    return MAC_CSR_DATA;
}

static void write_mac(uint32_t index, uint32_t value) {
    MAC_CSR_DATA = value;
    MAC_CSR_CMD = MAC_CSR_BUSY | index;
    while ((MAC_CSR_CMD & MAC_CSR_BUSY) != 0u) {
    }
}

static void drain_tx_status(void) {
    while (TX_FIFO_INF_STATUS_USED(TX_FIFO_INF) != 0u) {
        (void)TX_STATUS_FIFO;
    }
}

static err_t send_frame(struct netif* netif, struct pbuf* frame) {
    const uint32_t length = frame->tot_len;
    const uint32_t words = (length + 3u) / 4u;
    uint32_t i;
    (void)netif;
    if (length > sizeof(frame_words)) {
        return ERR_BUF;
    }
    drain_tx_status();
    /* The frame and its two command words must fit; the controller sends faster than lwIP asks. */
    while (TX_FIFO_INF_DATA_FREE(TX_FIFO_INF) < words * 4u + 8u) {
        drain_tx_status();
    }
    (void)pbuf_copy_partial(frame, frame_words, (u16_t)length, 0);
    TX_DATA_FIFO = TX_COMMAND_A_FIRST | TX_COMMAND_A_LAST | length;
    TX_DATA_FIFO = (length << 16) | length;
    for (i = 0; i < words; i++) {
        TX_DATA_FIFO = frame_words[i];
    }
    return ERR_OK;
}

static void discard_words(uint32_t words) {
    while (words-- > 0u) {
        (void)RX_DATA_FIFO;
    }
}

static struct pbuf* receive_frame(void) {
    const uint32_t status = RX_STATUS_FIFO;
    const uint32_t length = RX_STATUS_LENGTH(status);
    const uint32_t words = (length + 3u) / 4u;
    struct pbuf* frame;
    uint32_t i;
    if ((status & RX_STATUS_ERROR) != 0u || length <= FCS_LENGTH || length > FRAME_CAPACITY) {
        discard_words(words);
        return NULL;
    }
    for (i = 0; i < words; i++) {
        frame_words[i] = RX_DATA_FIFO;
    }
    frame = pbuf_alloc(PBUF_RAW, (u16_t)(length - FCS_LENGTH), PBUF_POOL);
    if (frame != NULL) {
        (void)pbuf_take(frame, frame_words, (u16_t)(length - FCS_LENGTH));
    }
    return frame;
}

int lan9118_frame_waiting(void) {
    return RX_FIFO_INF_STATUS_USED(RX_FIFO_INF) != 0u;
}

void lan9118_poll(struct netif* netif) {
    while (lan9118_frame_waiting()) {
        struct pbuf* frame = receive_frame();
        if (frame != NULL && netif->input(frame, netif) != ERR_OK) {
            pbuf_free(frame);
        }
    }
}

void lan9118_enable_interrupt(void) {
    INT_STS = INT_RSFL;
    INT_EN = INT_RSFL;
    IRQ_CFG = IRQ_CFG_IRQ_EN | IRQ_CFG_IRQ_POL | IRQ_CFG_IRQ_TYPE;
}

void lan9118_acknowledge_interrupt(void) {
    /* Write one to clear; the frames themselves stay in the FIFO for lan9118_poll. */
    INT_STS = INT_RSFL;
}

err_t lan9118_init(struct netif* netif) {
    uint32_t high;
    uint32_t low;
    if (BYTE_TEST != BYTE_TEST_VALUE || ID_REV_CHIP(ID_REV) != CHIP_ID_LAN9118) {
        return ERR_IF;
    }
    HW_CFG = HW_CFG_SRST;
    while ((HW_CFG & HW_CFG_SRST) != 0u) {
    }
    while ((PMT_CTRL & PMT_CTRL_READY) == 0u) {
    }

    /* The address the board's configuration gave the controller (QEMU: -nic ...,mac=). */
    high = read_mac(MAC_ADDRH);
    low = read_mac(MAC_ADDRL);
    netif->hwaddr_len = ETH_HWADDR_LEN;
    netif->hwaddr[0] = (u8_t)low;
    netif->hwaddr[1] = (u8_t)(low >> 8);
    netif->hwaddr[2] = (u8_t)(low >> 16);
    netif->hwaddr[3] = (u8_t)(low >> 24);
    netif->hwaddr[4] = (u8_t)high;
    netif->hwaddr[5] = (u8_t)(high >> 8);

    /* Out of reset the receiver and transmitter are off and every frame is taken (promiscuous). */
    write_mac(MAC_CR, (read_mac(MAC_CR) & ~MAC_CR_PRMS) | MAC_CR_RXEN | MAC_CR_TXEN);
    TX_CFG = TX_CFG_TX_ON | TX_CFG_TXSAO;

    netif->name[0] = 'e';
    netif->name[1] = 'n';
    netif->mtu = 1500;
    netif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET;
    netif->output = etharp_output;
    netif->linkoutput = send_frame;
    return ERR_OK;
}
