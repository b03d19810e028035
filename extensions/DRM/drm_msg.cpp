#include "extensions/DRM/drm_msg.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "support/log.h"
#include "support/task.h"

namespace {
u4_t load(const u4_t &w) { return __atomic_load_n(&w, __ATOMIC_ACQUIRE); }
void store(u4_t &w, u4_t v) { __atomic_store_n(&w, v, __ATOMIC_RELEASE); }

// Marks the slot as being written (odd) and returns the number to store when done.
u4_t begin_write(u4_t &seq) {
    u4_t s = load(seq);
    if (s & 1) s++;  // a child that died mid-write left it odd
    store(seq, s + 1);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return s + 2;
}
void end_write(u4_t &seq, u4_t done) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    store(seq, done);
}

// A copy is whole when the write number was even before it and unchanged after it.
template <class F>
bool take(u4_t &wr, u4_t &rd, F copy) {
    const u4_t w = load(wr);
    if ((w & 1) || w == load(rd)) return false;
    copy();
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (load(wr) != w) return false;
    store(rd, w);
    return true;
}

int child_chan;
drm_shmem_t *own_record() { return drm_shmem_rec(child_chan); }
}  // namespace

int drm_child_chan() { return child_chan; }

void drm_child_bind(int c) {
    child_chan = c;
    TaskSetParam((void *) (intptr_t) c);
}

void drm_post_msg(drm_shmem_t *d, int kind, const char *key, const char *value) {
    const size_t len = strlen(value);
    if (len > DRM_MSG_VALUE - 1)
        log_printf("WARNING DRM_msg_encoded: msg_type=%d len=%d/%d\n", kind, (int) len, DRM_MSG_VALUE);
    const u4_t done = begin_write(d->msg_wr_seq[kind]);
    snprintf(d->msg_key[kind], DRM_MSG_KEY, "%s", key);
    const size_t n = len < DRM_MSG_VALUE - 1 ? len : DRM_MSG_VALUE - 1;
    memcpy(d->msg_value[kind], value, n);
    d->msg_value[kind][n] = 0;
    end_write(d->msg_wr_seq[kind], done);
}

bool drm_post_data(drm_shmem_t *d, u1_t cmd, const void *bytes, int length) {
    if (length < 0 || length > DRM_DATA_LEN) {
        log_printf("DRM_data: block of %d bytes refused (slot %d)\n", length, DRM_DATA_LEN);
        return false;
    }
    const u4_t done = begin_write(d->data_wr_seq);
    d->data_cmd = cmd;
    if (length) memcpy(d->data, bytes, length);
    d->data_len = length;
    end_write(d->data_wr_seq, done);
    return true;
}

void DRM_msg_encoded(int kind, const char *key, const char *value) {
    drm_post_msg(own_record(), kind, key, value);
    usleep(30000);  // the child is single-threaded: a plain pause
}

bool DRM_data(u1_t cmd, const void *bytes, int length) {
    const bool ok = drm_post_data(own_record(), cmd, bytes, length);
    usleep(30000);  // the child is single-threaded: a plain pause
    return ok;
}

int DRM_rx_chan() { return own_record()->rx_chan; }

bool drm_take_msg(drm_shmem_t *d, int kind, drm_msg_copy_t *out) {
    return take(d->msg_wr_seq[kind], d->msg_rd_seq[kind], [&] {
        memcpy(out->key, d->msg_key[kind], DRM_MSG_KEY);
        memcpy(out->value, d->msg_value[kind], DRM_MSG_VALUE);
        out->key[DRM_MSG_KEY - 1] = 0;
        out->value[DRM_MSG_VALUE - 1] = 0;
    });
}

bool drm_take_data(drm_shmem_t *d, drm_data_copy_t *out) {
    return take(d->data_wr_seq, d->data_rd_seq, [&] {
        out->cmd = d->data_cmd;
        out->len = d->data_len;
        if (out->len < 0 || out->len > DRM_DATA_LEN) out->len = 0;
        memcpy(out->data, d->data, out->len);
    });
}
