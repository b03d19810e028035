#pragma once
// The message and data slots of a DRM channel's control record: the child posts, the
// server's poll forwards. A slot's write number is odd while the child rewrites it, so the
// poll never forwards a half-written slot.
#include "extensions/DRM/drm_shmem.h"

enum { DRM_MSG_STATUS = 0, DRM_MSG_SLIDESHOW_STATUS = 1, DRM_MSG_JOURNALINE = 2, DRM_MSG_SLIDESHOW = 3 };

// The calling child serves DRM channel c from now on.
void drm_child_bind(int c);
int drm_child_chan();
// Child side: record of the calling child's channel (its task parameter).
void DRM_msg_encoded(int kind, const char *key, const char *value);
// False (nothing posted) for a block longer than the slot.
bool DRM_data(u1_t cmd, const void *bytes, int length);
int DRM_rx_chan();

// Posting into a given record, without the pause (tests, and the two above).
void drm_post_msg(drm_shmem_t *d, int kind, const char *key, const char *value);
bool drm_post_data(drm_shmem_t *d, u1_t cmd, const void *bytes, int length);

// Server side: a consistent copy of one slot when it holds a message not forwarded yet.
struct drm_msg_copy_t {
    char key[DRM_MSG_KEY];
    char value[DRM_MSG_VALUE];
};
struct drm_data_copy_t {
    u1_t cmd;
    int len;
    u1_t data[DRM_DATA_LEN];
};
// True with the copy when the slot holds a new, whole message; the read number then
// follows the write number. A slot being rewritten is left for the next poll.
bool drm_take_msg(drm_shmem_t *d, int kind, drm_msg_copy_t *out);
bool drm_take_data(drm_shmem_t *d, drm_data_copy_t *out);
