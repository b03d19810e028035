// The reply state machine: what closes the headers and the reply, and which replies
// leave the connection open.
#include <gtest/gtest.h>

#include <string>

#include "pkgs/mg/mg_reply.h"

// A clen of -1 stands for a length that was not announced. In the last row the caller has already
// sent a Connection header, so no second one is added, yet the connection still has to close
// because only that marks the end of the body.
TEST(MgReply, HeadersEndByLengthAndVersion) {
    struct {
        const char *what;
        s64 clen;
        int version;
        bool conn_hdr;
        std::string text;
        mg_reply_state st;
        bool keep;
    } rows[] = {
        {"length", 5, 11, false, "\r\n", mg_reply_state::raw, true},
        {"length 1.0", 5, 10, false, "\r\n", mg_reply_state::raw, true},
        {"chunked", -1, 11, false, "Transfer-Encoding: chunked\r\n\r\n", mg_reply_state::chunked, true},
        {"1.0 unknown length", -1, 10, false, "Connection: close\r\n\r\n", mg_reply_state::close_delimited, false},
        {"1.0 with Connection", -1, 10, true, "\r\n", mg_reply_state::close_delimited, false},
    };
    for (auto &r : rows) {
        mg_reply rep;
        rep.st = mg_reply_state::headers;
        rep.clen = r.clen;
        rep.conn_close_hdr = r.conn_hdr;
        bool keep = true;
        EXPECT_EQ(mg_reply_end_headers(rep, r.version, keep), r.text) << r.what;
        EXPECT_EQ(rep.st, r.st) << r.what;
        EXPECT_EQ(keep, r.keep) << r.what;
    }
}

// The connection may stay open only if the client can tell where the reply ended. With 3 of 5
// announced bytes sent, it would take the next reply's first two bytes as body, so keep must drop.
// A HEAD reply has no body, so announcing 5 and sending 0 is complete.
TEST(MgReply, FinishAndConnectionFate) {
    struct {
        const char *what;
        mg_reply_state st;
        s64 clen, sent;
        bool head;
        std::string text;
        bool keep;
    } rows[] = {
        {"nothing sent", mg_reply_state::none, -1, 0, false, "", false},
        {"status only", mg_reply_state::headers, -1, 0, false, "Content-Length: 0\r\n\r\n", true},
        {"announced, no body", mg_reply_state::headers, 5, 0, false, "\r\n", false},
        {"announced 0", mg_reply_state::headers, 0, 0, false, "\r\n", true},
        {"HEAD announced", mg_reply_state::headers, 5, 0, true, "\r\n", true},
        {"body complete", mg_reply_state::raw, 5, 5, false, "", true},
        {"body short", mg_reply_state::raw, 5, 3, false, "", false},
        {"chunked", mg_reply_state::chunked, -1, 9, false, "0\r\n\r\n", true},
        {"chunked HEAD", mg_reply_state::chunked, -1, 9, true, "", true},
        {"close-delimited", mg_reply_state::close_delimited, -1, 9, false, "", false},
    };
    for (auto &r : rows) {
        mg_reply rep;
        rep.st = r.st;
        rep.clen = r.clen;
        rep.sent = r.sent;
        rep.head = r.head;
        // Starts true in each row, so a false afterwards can only come from the call.
        bool keep = true;
        EXPECT_EQ(mg_reply_finish(rep, keep), r.text) << r.what;
        EXPECT_EQ(keep, r.keep) << r.what;
    }
}

// Header names and the value "Close" match in any letter case. A keep-alive value sets
// conn_close_hdr too: the flag records that a Connection header was given, while keep carries the
// decision.
TEST(MgReply, HeadersTheLayerWatches) {
    mg_reply r;
    bool keep = true;
    mg_reply_header(r, "content-length", "42", keep);
    EXPECT_EQ(r.clen, 42);
    mg_reply_header(r, "Connection", "keep-alive", keep);
    EXPECT_TRUE(r.conn_close_hdr);
    EXPECT_TRUE(keep);
    mg_reply_header(r, "CONNECTION", "Close", keep);
    EXPECT_FALSE(keep);
    char b[24];
    // The returned length sets the size of the string, so the comparison also proves that it
    // counts the CRLF: four hex digits plus two, 6 in all.
    EXPECT_EQ(std::string(b, mg_reply_chunk_line(b, sizeof(b), 0x1a2b)), "1A2B\r\n");
}
