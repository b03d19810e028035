// Per-connection message queues. Producer and consumer are different tasks; the list is
// touched only under the queue's lock, and a message is freed by a later append once its
// consumer marked it done, so the consumer never frees.
#include "net/ndesc.h"

#include <cstdlib>
#include <cstring>

#include "support/log.h"

void (*nbuf_wake)();

namespace {
// Messages a purge found handed out but not yet done: their consumer may still read
// them, so a later purge frees them once they are marked.
lock_t orphans_lock;
nbuf_t *orphans;
struct orphans_init_t {
    orphans_init_t() { lock_init(&orphans_lock, "&orphans_lock"); }
} orphans_init;
}  // namespace

void ndesc_init(ndesc_t *nd, web_conn *mc) {
    memset(nd, 0, sizeof(*nd));
    lock_init(&nd->lock, "&nd->lock");
    nd->mc = mc;
}

static void nbuf_free(nbuf_t *nb) {
    free(nb->buf);
    free(nb);
}

bool nbuf_enqueue(ndesc_t *nd, const void *data, int len) {
    if (len < 0 || len > 0xffff) {
        // The length field holds 16 bits; senders keep below, so this is a caller's fault.
        log_printf("nbuf_enqueue: message of %d bytes dropped\n", len);
        return false;
    }
    nbuf_t *nb = (nbuf_t *) calloc(1, sizeof(nbuf_t));
    char *buf = (char *) malloc((size_t) len + 1);
    if (!nb || !buf) {
        free(nb);
        free(buf);
        return false;
    }
    if (len) memcpy(buf, data, len);
    buf[len] = '\0';
    nb->buf = buf;
    nb->len = (u16) len;
    nb->mc = nd->mc;

    nbuf_t *drop = nullptr;
    nbuf_t *freed = nullptr;  // chain of done messages, freed outside the lock
    {
        lock_guard_t g(&nd->lock);
        while (nd->oldest && __atomic_load_n(&nd->oldest->done, __ATOMIC_ACQUIRE)) {
            nbuf_t *o = nd->oldest;
            nd->oldest = o->newer;
            if (nd->oldest)
                nd->oldest->older = nullptr;
            else
                nd->newest = nullptr;
            o->newer = freed;
            freed = o;
        }
        if (nd->overflow) {
            if (nd->count > NDESC_RESUME_AT)
                drop = nb;
            else
                nd->overflow = 0;
        }
        if (!drop && nd->count > NDESC_ACCEPT_MAX) {
            nd->overflow = 1;
            drop = nb;
        }
        if (!drop) {
            nb->older = nd->newest;
            if (nd->newest) nd->newest->newer = nb;
            nd->newest = nb;
            if (!nd->oldest) nd->oldest = nb;
            nd->count++;
        }
    }
    while (freed) {
        nbuf_t *n = freed->newer;
        nbuf_free(freed);
        freed = n;
    }
    if (drop) {
        nbuf_free(drop);
        return false;
    }
    if (nbuf_wake) nbuf_wake();
    return true;
}

nbuf_t *nbuf_dequeue(ndesc_t *nd) {
    lock_guard_t g(&nd->lock);
    for (nbuf_t *nb = nd->oldest; nb; nb = nb->newer) {
        if (nb->dequeued) continue;
        nb->dequeued = 1;
        if (nd->count) nd->count--;
        return nb;
    }
    return nullptr;
}

void nbuf_purge(ndesc_t *nd) {
    nbuf_t *list;
    {
        lock_guard_t g(&nd->lock);
        list = nd->oldest;
        nd->oldest = nd->newest = nullptr;
        nd->count = 0;
        nd->overflow = 0;
    }
    int no_data = 0;
    nbuf_t *keep = nullptr;
    {
        lock_guard_t g(&orphans_lock);
        // Earlier orphans whose consumer has finished go now.
        for (nbuf_t **pp = &orphans; *pp;) {
            nbuf_t *o = *pp;
            if (__atomic_load_n(&o->done, __ATOMIC_ACQUIRE)) {
                *pp = o->newer;
                nbuf_free(o);
            } else {
                pp = &o->newer;
            }
        }
        while (list) {
            nbuf_t *n = list->newer;
            if (!list->buf) no_data++;
            if (list->dequeued && !__atomic_load_n(&list->done, __ATOMIC_ACQUIRE)) {
                list->older = nullptr;
                list->newer = keep;
                keep = list;
            } else {
                nbuf_free(list);
            }
            list = n;
        }
        while (keep) {
            nbuf_t *n = keep->newer;
            keep->newer = orphans;
            orphans = keep;
            keep = n;
        }
    }
    for (int i = 0; i < no_data; i++) log_printf("WARNING: dp->buf == NULL\n");
}

int nbuf_pending(ndesc_t *nd) {
    lock_guard_t g(&nd->lock);
    return nd->count;
}

void nbuf_module_start() {}
void nbuf_register(ndesc_t *) {}
void nbuf_stat() {}
