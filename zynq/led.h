#pragma once
// Status LED: spells the server's private IPv4 address digit by digit, or a count of
// short flashes that tells why there is none.
#include <cstddef>

#include "support/types.h"

void led_task(void *param);

// One round of the pattern (led_task repeats it forever).
void led_round();
void led_digits(int value, int n, int last);
void led_octet(int octet, bool more);

// The address shown, read afresh every round from the network layer, which fills the
// hook: it copies the private address into ip (n bytes, terminated) and returns 4 when
// a private IPv4 is known, 6 when only IPv6 is, anything else when none is yet. Null:
// none yet.
extern int (*led_address)(char *ip, size_t n);

// The LED and the waits go through these so tests can watch the pattern. On the
// simulated board every change of the LED is also written to "/sim/led.log" under the
// board root as "<ms since start> <0|1>", the file starting afresh with each round.
extern int (*led_set)(bool on);   // default: the GPIO bit, through fpga_gpio_set_led
extern void (*led_sleep)(u64 us); // default sleep_us
