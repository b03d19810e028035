// The deferred-reply state of one connection.
#include "pkgs/mg/mg_defer.h"

// Refuses while an earlier deferral is open, so one ticket at a time owns the body. The time-out
// text is stored up front, which leaves expiry only a flag to set.
bool mg_defer_open(mg_defer_state &d, s64 now_ms, int timeout_ms, const char *timeout_body, u32 *seq) {
    if (d.waiting) return false;
    if (++d.seq == 0) d.seq = 1;  // 0 is no ticket
    d.waiting = true;
    d.ready = false;
    d.deadline = now_ms + (timeout_ms > 0 ? timeout_ms : 0);
    d.body = timeout_body ? timeout_body : "";
    *seq = d.seq;
    return true;
}

bool mg_defer_fill(mg_defer_state &d, u32 seq, const char *body, size_t len) {
    // A late completion of ticket 4 that meets seq 5 is dropped here.
    if (!d.waiting || d.ready || seq == 0 || seq != d.seq) return false;
    d.body.assign(body ? body : "", body ? len : 0);
    d.ready = true;
    return true;
}

bool mg_defer_expire(mg_defer_state &d, s64 now_ms) {
    if (!d.waiting || d.ready || now_ms < d.deadline) return false;
    d.ready = true;  // with the time-out body stored at the start
    return true;
}

bool mg_defer_take(mg_defer_state &d, std::string *out) {
    if (!d.waiting || !d.ready) return false;
    out->swap(d.body);
    d.body.clear();
    d.waiting = d.ready = false;
    return true;
}

void mg_defer_clear(mg_defer_state &d) {
    d.waiting = d.ready = false;
    d.deadline = 0;
    // Swapping with a temporary releases the string's storage, which clear() need not do.
    std::string().swap(d.body);
}
