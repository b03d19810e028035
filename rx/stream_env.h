#pragma once
// What the audio and waterfall streams use of the connection layer, the label database
// and the server's settings (read without locks).
#include "rx/conn.h"
#include "rx/rx_cfg.h"
#include "rx/rx_cmd.h"
#include "rx/rx_util.h"
#include "support/types.h"

// Masked frequency ranges of the label database: pairs of lower and upper Hz, and a
// version that changes with the list.
struct stream_masked_t {
    const int *lo_hi;
    int n;
    u32 version;
};
stream_masked_t stream_masked_list();
