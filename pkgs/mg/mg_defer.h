#pragma once
// Deferred HTTP replies: a request handler that needs another task's answer says "later"
// instead of waiting, so the polling task goes on serving everyone else.
//
// Inside MG_REQUEST of a plain HTTP request the handler takes a ticket with
// mg_defer_begin and returns. The connection then reads no further request. Any task
// completes the reply once with mg_defer_complete; the polling task hands the body to the
// handler as MG_DEFERRED (content, content_len), which writes the reply as for any other
// request (MG_FALSE there gives 404). When timeout_ms passes first, MG_DEFERRED comes with
// the time-out body given at the start, and a later completion does nothing; so does a
// completion for a connection that has closed meanwhile.
#include <cstddef>
#include <string>

#include "support/types.h"

struct web_conn;

// A ticket: the connection's slot and generation, and the number of this deferral on it.
// seq 0: no ticket.
struct mg_defer_t {
    u32 conn_id = 0, gen = 0, seq = 0;
};

// Null ticket when the connection cannot defer (not an open HTTP request, or one deferral
// of it is open already).
mg_defer_t mg_defer_begin(web_conn *mc, int timeout_ms, const char *timeout_body);
// Any task; copies the body. False when the ticket is stale: the connection closed, the
// deferral timed out, or it was completed before.
bool mg_defer_complete(const mg_defer_t &t, const char *body, size_t len);

// The per-connection state behind a ticket, without sockets (the layer holds one in each
// connection and changes it under mongoose_lock).
struct mg_defer_state {
    u32 seq = 0;           // of the latest ticket
    bool waiting = false;  // a reply is owed: no further request is read
    bool ready = false;    // its body is there to be written
    s64 deadline = 0;      // ms of the layer's clock
    std::string body;
};

// A new deferral; false (no ticket) while one is open.
bool mg_defer_open(mg_defer_state &d, s64 now_ms, int timeout_ms, const char *timeout_body, u32 *seq);
// The completion of ticket seq; false when it is not the open, unanswered one.
bool mg_defer_fill(mg_defer_state &d, u32 seq, const char *body, size_t len);
// True once when the deadline has passed unanswered: the time-out body is ready.
bool mg_defer_expire(mg_defer_state &d, s64 now_ms);
// The ready body into *out; the deferral is over. False when nothing is ready.
bool mg_defer_take(mg_defer_state &d, std::string *out);
// Back to no deferral (a connection's record is reused); ticket numbers keep counting.
void mg_defer_clear(mg_defer_state &d);
