#pragma once
// The server's channel limit: per-channel state lives in static arrays of this size.
#define N_CHANS_MAX 16
