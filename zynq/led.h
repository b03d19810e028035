#pragma once
// Status LED: spells the server's private IPv4 address digit by digit, or a count of
// short flashes that tells why there is none.
#include "support/types.h"

void led_task(void *param);

// One round of the pattern (led_task repeats it forever).
void led_round();
void led_digits(int value, int n, int last);
void led_octet(int octet, bool more);

// The address to show. Filled by the network services (pvt_valid 4: IPv4 known,
// 6: only IPv6; anything else: none yet). Until they are wired in, no address.
struct led_addr_t {
    int pvt_valid;
    char pvt_ip[64];
};
extern void (*led_get_addr)(led_addr_t *addr);

// The LED and the waits go through these so tests can watch the pattern.
extern int (*led_set)(bool on);   // default fpga_gpio_set_led
extern void (*led_sleep)(u64 us); // default sleep_us
