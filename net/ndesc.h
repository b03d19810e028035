#pragma once
// Per-connection message queues: c2s (commands received) and s2c (frames to send).
#include "support/task.h"
#include "support/types.h"

struct web_conn;

struct nbuf_t {
    web_conn *mc;
    char *buf;  // len + 1 bytes, zero-terminated copy
    u16 len;
    u1_t done;
    u1_t dequeued;
    nbuf_t *older, *newer;
};

struct ndesc_t {
    web_conn *mc;
    lock_t lock;
    nbuf_t *newest, *oldest;
    u16 count;
    u1_t overflow;
};

#define NDESC_ACCEPT_MAX 64  // accepts while count <= 64
#define NDESC_RESUME_AT 31   // after overflow, accepts again once count <= 31

void ndesc_init(ndesc_t *nd, web_conn *mc);
// Called after every accepted message (the web server wakes its poll); null: nothing.
extern void (*nbuf_wake)();
// True when queued; false when dropped (queue full, or a length the queue cannot hold).
bool nbuf_enqueue(ndesc_t *nd, const void *data, int len);
nbuf_t *nbuf_dequeue(ndesc_t *nd);
void nbuf_purge(ndesc_t *nd);
int nbuf_pending(ndesc_t *nd);
void nbuf_module_start();
void nbuf_register(ndesc_t *nd);
void nbuf_stat();
