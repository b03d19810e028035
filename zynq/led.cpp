/*
 * Blinks an address, or a flash count in its place, on one LED in an endless cycle. Each round
 * asks the led_address hook once, then shows digits or plain flashes between attention patterns
 * and ends with a long pulse. All output passes through on and off, which set the level and then
 * block for the given time, so a round lasts as long as its pattern.
 */
#include "zynq/led.h"

#include <cstdio>
#include <cstring>

#include "support/board.h"
#include "support/timer.h"
#include "zynq/fpga.h"

namespace {
FILE *sim_log;
// -1 equals neither level, so the first LED setting of a round is logged even when it is off.
int sim_level = -1;

void sim_log_round() {
    if (!board_is_sim()) return;
    if (sim_log) fclose(sim_log);
    sim_log = fopen(board_path("/sim/led.log").c_str(), "w");
    if (sim_log) setvbuf(sim_log, nullptr, _IOLBF, 0);
    sim_level = -1;
}

int gpio_led(bool on) {
    int rc = fpga_gpio_set_led(on);
    if (sim_log && sim_level != (int) on) {
        fprintf(sim_log, "%u %d\n", timer_ms(), on ? 1 : 0);
        sim_level = on;
    }
    return rc;
}

// Timings, microseconds.
constexpr u64 FLASH_ON = 30000, GAP = 100000, DIGIT_SLOT = 3000000, DIGIT_PAUSE = 500000;
constexpr u64 LONG_ON = 5000000, LONG_OFF = 3000000, UNIT = 40000;
// How a digit is shown in its slot: 1-9 as that many pulses, 0 as one long pulse.
constexpr u64 PULSE_ON = 120000, PULSE_OFF = 180000, ZERO_ON = 1500000;

void on(u64 us) {
    led_set(true);
    led_sleep(us);
}
void off(u64 us) {
    led_set(false);
    led_sleep(us);
}

void attention() {
    off(UNIT);
    on(UNIT);
    off(7 * UNIT);
    on(UNIT);
    off(UNIT);
}

void flashes(int n) {
    for (int i = 0; i < n; i++) {
        on(FLASH_ON);
        off(GAP);
    }
}

void separator() {
    flashes(2);
    off(GAP);
}

// The dark rest of the slot is what the pulses leave: 9 takes 9 x 0.3 s = 2.7 s and leaves 0.3 s,
// 0 takes 1.5 s and leaves 1.5 s. Above 10 the unsigned subtraction would wrap.
void digit(int d) {
    u64 used;
    if (d == 0) {
        on(ZERO_ON);
        used = ZERO_ON;
    } else {
        for (int i = 0; i < d; i++) {
            on(PULSE_ON);
            off(PULSE_OFF);
        }
        used = (u64) d * (PULSE_ON + PULSE_OFF);
    }
    off(DIGIT_SLOT - used);
    off(DIGIT_PAUSE);
}

// Dotted IPv4, also in its IPv4-mapped IPv6 form; each part 0-255.
bool parse_ipv4(const char *text, int oct[4]) {
    if (!text) return false;
    if (strncmp(text, "::ffff:", 7) == 0) text += 7;
    int n = 0;
    // %n records where parsing stopped, so that text after the fourth number is rejected below.
    if (sscanf(text, "%3d.%3d.%3d.%3d%n", &oct[0], &oct[1], &oct[2], &oct[3], &n) != 4) return false;
    if (text[n] != '\0') return false;
    for (int i = 0; i < 4; i++)
        if (oct[i] < 0 || oct[i] > 255) return false;
    return true;
}
}  // namespace

int (*led_set)(bool on) = gpio_led;
void (*led_sleep)(u64 us) = sleep_us;
int (*led_address)(char *ip, size_t n);

// Shows the n lowest decimal digits, highest first: 192 with n = 3 starts at divisor 100 and gives
// 1, 9, 2. The digit at position last gets no separator.
void led_digits(int value, int n, int last) {
    int div = 1;
    for (int i = 1; i < n; i++) div *= 10;
    for (int pos = 1; pos <= n; pos++, div /= 10) {
        digit((value / div) % 10);
        if (pos != last) separator();
    }
}

void led_octet(int octet, bool more) {
    off(GAP);
    led_digits(octet / 100, 1, 3);
    digit((octet / 10) % 10);
    separator();
    digit(octet % 10);
    if (more) {
        flashes(6);
        off(GAP);
    }
    off(GAP);
}

void led_round() {
    sim_log_round();
    char ip[64] = "";
    int valid = led_address ? led_address(ip, sizeof(ip)) : 0;
    int oct[4];
    // Zero means there is an address to spell; 16 flashes stand for IPv6 only, 32 for no address
    // or text that does not parse.
    int count = 0;
    if (valid == 4) count = parse_ipv4(ip, oct) ? 0 : 32;
    else if (valid == 6) count = 16;
    else count = 32;

    for (int i = 0; i < 3; i++) attention();
    off(GAP);
    off(GAP);
    off(3000000);
    off(DIGIT_PAUSE);
    off(GAP);
    attention();
    attention();
    off(GAP);

    if (count) {
        flashes(count);
        off(2 * GAP);
    } else {
        for (int i = 0; i < 4; i++) led_octet(oct[i], i < 3);
    }

    off(DIGIT_PAUSE);
    attention();
    off(GAP);
    on(LONG_ON);
    off(LONG_OFF);
}

void led_task(void *) {
    for (;;) led_round();
}
