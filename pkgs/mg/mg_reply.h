#pragma once
// The HTTP reply state machine without sockets: what the layer writes after the
// handler's headers and when the handler returns, and whether the connection stays open.
#include <cstddef>

#include "support/types.h"

enum class mg_reply_state {
    none,             // nothing sent yet
    headers,          // status line sent, headers open
    raw,              // body with a Content-Length
    chunked,          // HTTP/1.1 body of unknown length
    close_delimited,  // HTTP/1.0 body of unknown length: it ends with the connection
};

struct mg_reply {
    mg_reply_state st = mg_reply_state::none;
    s64 clen = -1;  // Content-Length the handler announced
    s64 sent = 0;   // body bytes sent
    bool conn_close_hdr = false;  // the handler sent a Connection header
    bool head = false;            // HEAD request: no body bytes go out
};

// A header the handler sends: notes the length and the connection's fate.
void mg_reply_header(mg_reply &r, const char *name, const char *value, bool &keep_alive);
// Text that closes the headers before the first body byte (version 10 or 11).
const char *mg_reply_end_headers(mg_reply &r, int version, bool &keep_alive);
// Text that completes the reply when the handler returns.
const char *mg_reply_finish(mg_reply &r, bool &keep_alive);
// Chunk size line for len body bytes into buf (room for 24 bytes); its length.
int mg_reply_chunk_line(char *buf, size_t n, size_t len);
