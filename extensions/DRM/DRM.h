#pragma once
// DRM extension, server side: start-up of the DRM channels.
#include "extensions/DRM/drm_shmem.h"
#include "support/types.h"

// Server-side block of the DRM extension; every control record's `info` points here.
struct drm_info_t {
    int drm_chan;            // number of DRM channels
    const u2_t *tsamp_s[2];  // test files 1 and 2: start (null when not loaded)
    const u2_t *tsamp_e[2];  // ... and end
    int tsamp_pairs[2];      // I/Q pairs in each
};
extern drm_info_t drm_info;

// The extension's entry: records cleared, one call slot and child per DRM channel.
void DRM_main();
// Runs in the forked child of DRM channel `index` when the server invokes it.
void DRM_child_main(int index, int count);

#define DRM_SIG(c) (SIGRTMIN + 18 + (c))
