#pragma once
// DRM extension, server side: start-up of the DRM channels.
#include "extensions/DRM/drm_shmem.h"
#include "rx/dsp/dsp_types.h"
#include "support/types.h"

// Server-side block of the DRM extension; every control record's `info` points here.
struct drm_info_t {
    int drm_chan;            // number of DRM channels
    const u2_t *tsamp_s[2];  // test files 1 and 2: start (null when not loaded)
    const u2_t *tsamp_e[2];  // ... and end
    int tsamp_pairs[2];      // I/Q pairs in each
};
extern drm_info_t drm_info;
struct ext_t;
// The extension's row, for the receiver's hooks.
ext_t *DRM_ext_row();

// The extension's entry: records cleared, one call slot and child per DRM channel, the
// extension registered, the test recordings mapped.
void DRM_main();
// The browser's commands on the channel's EXT connection; true when taken.
bool DRM_receive_msgs(char *msg, int rx_chan);
void DRM_close(int rx_chan);
// Forwards the child's newest message of each kind and its data message.
void DRM_poll(int rx_chan);
// Replaces the channel's I/Q by the selected test recording (big-endian I, Q words).
void DRM_test_iq_callback(int rx_chan, int instance, int n, TYPECPX *samps, double t);
// Maps a test recording read-only; *words = file size / 2. Null on failure.
const u2_t *DRM_mmap(const char *path, int *words);
// Runs in the forked child of DRM channel `index` when the server invokes it.
void DRM_child_main(int index, int count);

#define DRM_SIG(c) (SIGRTMIN + 18 + (c))
