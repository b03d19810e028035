#pragma once
// PSK spot reporter: the FT8/FT4 spots as IPFIX messages over UDP to the spot collector,
// double-buffered, sent every 300 s (with jitter) or as soon as a packet is full, by the
// task "PSKreport". The collector is the setting "ft8.pskreporter_host" (port
// "ft8.pskreporter_port", fall-back IPv4 address "ft8.pskreporter_backup").

// Reads the collector settings; once, from the extension's start-up.
void PSKReporter_init();
// 1 started, 0 already set up, -1 no call sign or grid configured.
int PSKReporter_setup(int rx_chan);
void PSKReporter_reset_counts(int rx_chan);
// Returns the distance in km from the receiver's grid.
int PSKReporter_spot(int rx_chan, const char *call, int freq_hz, int snr, const char *mode, const char *grid,
                     int slot_time, int slot);
int PSKReporter_distance(const char *grid);
// Spots of the channel uploaded so far.
int PSKReporter_uploaded(int rx_chan);

// Spots that found both packet buffers full (the collector task fell behind); logged.
int PSKReporter_dropped();
// Tests: the period between uploads (ms, without jitter; 0 the default 300 s with jitter),
// a wake-up that acts as the period's end, and the datagrams sent so far.
void PSKReporter_set_period_ms(int ms);
void PSKReporter_kick();
int PSKReporter_sent();
// Tests: while held the task sends nothing (as if it were late); the reset stops the task and
// forgets everything, so that the next set-up starts afresh.
void PSKReporter_hold(bool hold);
void PSKReporter_reset_for_test();
