// The HTTP reply state machine.
#include "pkgs/mg/mg_reply.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

void mg_reply_header(mg_reply &r, const char *name, const char *value, bool &keep_alive) {
    if (strcasecmp(name, "Content-Length") == 0) r.clen = atoll(value);
    if (strcasecmp(name, "Connection") == 0) {
        // Set for any Connection value, so that mg_reply_end_headers does not add a second such
        // header.
        r.conn_close_hdr = true;
        if (strcasestr(value, "close")) keep_alive = false;
    }
}

const char *mg_reply_end_headers(mg_reply &r, int version, bool &keep_alive) {
    if (r.clen >= 0) {
        r.st = mg_reply_state::raw;
        return "\r\n";
    }
    if (version >= 11) {
        r.st = mg_reply_state::chunked;
        return "Transfer-Encoding: chunked\r\n\r\n";
    }
    // HTTP/1.0 knows no chunks: the body ends when the connection does.
    r.st = mg_reply_state::close_delimited;
    // The client recognises the end of this body only by the close.
    keep_alive = false;
    return r.conn_close_hdr ? "\r\n" : "Connection: close\r\n\r\n";
}

const char *mg_reply_finish(mg_reply &r, bool &keep_alive) {
    switch (r.st) {
        case mg_reply_state::none:
            // Written raw, or nothing at all: the length is unknown.
            keep_alive = false;
            return "";
        case mg_reply_state::headers:
            // No body byte was sent in this state, so the length is known to be 0.
            if (r.clen < 0) return "Content-Length: 0\r\n\r\n";
            if (r.clen > 0 && !r.head) keep_alive = false;  // announced bytes never came
            return "\r\n";
        case mg_reply_state::raw:
            // With 100 bytes announced and 60 sent, the client would take the start of the next
            // reply for the missing 40. Only a close ends such a reply; a HEAD reply has no body
            // to fall short.
            if (r.sent < r.clen && !r.head) keep_alive = false;
            return "";
        case mg_reply_state::chunked:
            // The zero-length chunk ends the body; after HEAD even that would be stray bytes.
            return r.head ? "" : "0\r\n\r\n";
        case mg_reply_state::close_delimited:
            keep_alive = false;
            return "";
    }
    return "";
}

// 255 gives "FF" and CRLF. A len of 0 would write the line that ends the body.
int mg_reply_chunk_line(char *buf, size_t n, size_t len) { return snprintf(buf, n, "%zX\r\n", len); }
