#pragma once
// PSK spot reporter: what the FT8 decode driver hands its spots to.
int PSKReporter_setup(int rx_chan);
void PSKReporter_reset_counts(int rx_chan);
// Returns the distance in km from the receiver's grid.
int PSKReporter_spot(int rx_chan, const char *call, int freq_hz, int snr, const char *mode, const char *grid,
                     int slot_time, int slot);
int PSKReporter_distance(const char *grid);
// Spots of the channel uploaded so far.
int PSKReporter_uploaded(int rx_chan);
