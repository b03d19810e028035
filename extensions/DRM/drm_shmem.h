#pragma once
// What a DRM channel shares with the server: its control record and its decoded-audio
// ring, both inside the shared-memory region (support/shmem.h).
#include "support/shmem.h"
#include "support/types.h"

#define DRM_MAX_RX 4
#define N_DRM_OSAMPS 9600    // stereo frames per audio slot
#define N_DRM_OBUF 32        // audio slots per ring
#define DRM_MSG_KINDS 4
#define DRM_MSG_KEY 32
#define DRM_MSG_VALUE 4096
#define DRM_DATA_LEN 4740
#define DRM_MAGIC_HEAD 0xCAFE
#define DRM_MAGIC_TAIL 0xBABE

// One per DRM channel; each field has the one writer the protocol gives it.
struct drm_shmem_t {
    u4_t magic_head;
    s4_t rx_chan;
    s4_t invoked;
    s4_t iq_rd_slot;
    s4_t iq_rd_pos;
    s4_t iq_rd_left;
    u1_t monitor;
    s4_t run;
    s4_t debug;
    u1_t dbgUs;
    s4_t p_i[4];
    s4_t lpf;
    void *info;
    u4_t reserved;
    u4_t iq_samples[2];
    s4_t svc;
    u1_t send_iq;
    s4_t journaline_id;
    u1_t journaline_req;
    s4_t test;
    const u2_t *test_rd;
    s4_t test_played;
    u4_t iq_underruns;
    u4_t audio_underruns;
    char msg_key[DRM_MSG_KINDS][DRM_MSG_KEY];
    char msg_value[DRM_MSG_KINDS][DRM_MSG_VALUE];
    u4_t msg_wr_seq[DRM_MSG_KINDS];
    u4_t msg_rd_seq[DRM_MSG_KINDS];
    u4_t data_wr_seq;
    u4_t data_rd_seq;
    s4_t data_len;
    u1_t data[DRM_DATA_LEN];
    u1_t data_cmd;
    u4_t spare[17];  // keeps the board's record size
    u4_t magic_tail;
};

struct drm_stereo_t {
    s2_t left, right;
};

// Decoded stereo audio of one DRM channel: the child writes whole slots, the channel's
// audio task reads them.
struct drm_audio_ring_t {
    s4_t wr_slot;
    s4_t rd_slot;
    s4_t rd_pos;
    s4_t frames_per_slot;
    drm_stereo_t slots[N_DRM_OBUF][N_DRM_OSAMPS];
};

#if defined(__arm__) && !defined(__aarch64__)
static_assert(sizeof(drm_shmem_t) == 21484, "board layout of drm_shmem_t");
#endif
static_assert(sizeof(drm_audio_ring_t) == 1228816, "board layout of drm_audio_ring_t");
static_assert(DRM_MAX_RX == SHMEM_DRM_RX && sizeof(drm_shmem_t) == SHMEM_DRM_REC_BYTES &&
              sizeof(drm_audio_ring_t) == SHMEM_DRM_RING_BYTES && alignof(drm_shmem_t) <= alignof(void *) &&
              alignof(drm_audio_ring_t) <= 4, "the DRM part of the shared-memory region");

// Channel c's control record and audio ring in the shared-memory region.
inline drm_shmem_t *drm_shmem_rec(int c) { return (drm_shmem_t *) shmem->drm_shmem + c; }
inline drm_audio_ring_t *drm_audio_ring(int c) { return (drm_audio_ring_t *) shmem->drm_audio + c; }

// Frames per audio slot at this audio rate (a DRM frame of 400 ms), or -1 when that does
// not fit a slot (36 and 48 kHz): DRM then stays off rather than write past the ring.
inline int drm_frames_per_slot(int audio_rate) {
    int n = 2 * audio_rate / 5;
    return (n > 0 && n <= N_DRM_OSAMPS) ? n : -1;
}
