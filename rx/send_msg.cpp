// Message framing: every message to a browser is one binary WebSocket frame, written
// straight into the connection's send buffer by the calling task.
#include "rx/send_msg.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "init/globals.h"
#include "net/ndesc.h"
#include "pkgs/mg/mg.h"
#include "rx/conn.h"
#include "support/log.h"
#include "support/str.h"
#include "support/task.h"

namespace {

using fmt_buf = str_fmt_t;

// Percent-encoding of a value: letters, digits and ._-$,;~() stay.
struct enc_buf {
    char stack[1024];
    char *p = stack;
    enc_buf(const char *s, int len) {
        // A byte grows to at most three characters (%hh), plus the terminating zero. Values up to
        // 341 bytes therefore fit the stack array exactly (341 * 3 + 1 = 1024), and longer ones go
        // to the heap.
        size_t need = (size_t) len * 3 + 1;
        if (need > sizeof(stack)) p = (char *) malloc(need);
        if (!p) {
            // When malloc fails, the stack array serves instead and need shrinks with it, so
            // pct_encode is given the real capacity.
            p = stack;
            need = sizeof(stack);
        }
        pct_encode(s, (size_t) len, p, need);
    }
    ~enc_buf() {
        if (p != stack) free(p);
    }
    // p may point into the object's own array or at a heap block it frees, so a copy would dangle
    // or free twice.
    enc_buf(const enc_buf &) = delete;
    enc_buf &operator=(const enc_buf &) = delete;
};

// Writes one binary frame to a record's socket. The record's web connection is read
// under the layer lock: the layer recycles a closed connection only under that lock and
// after the close handler cleared conn->mc, so what we read here is either the live
// connection or one already closed (the layer then drops the data).
void conn_write(conn_t *conn, const mg_iov *iov, int n) {
    if (!conn || conn->internal_conn) return;
    lock_guard_t g(&mongoose_lock);
    web_conn *mc = conn->mc;
    if (!mc) return;
    // A slot reused by another client carries that client's record.
    if (mc->connection_param && mc->connection_param != conn) return;
    // Still under the lock, so mc cannot be recycled between the checks above and the write.
    mg_websocket_writev(mc, WEBSOCKET_OPCODE_BINARY, iov, n);
}

void conn_write1(conn_t *conn, const void *p, int len) {
    mg_iov v = {p, (size_t) len};
    conn_write(conn, &v, 1);
}

// Reads conn->mc without the lock, so this is only an early exit that saves formatting and
// tracing. conn_write repeats the test under the lock, and that one decides.
bool can_send(conn_t *conn) { return conn && !conn->internal_conn && conn->mc; }

}  // namespace

// Secrets never reach a log: the passwords of "SET auth", authentication keys, the
// dynamic-DNS and proxy credentials, admin documents and console input.
int msg_mask_secrets(const char *src, int len, char *dst, int cap) {
    // Commands whose whole value is secret: everything after the first '=' is replaced, blanks
    // included. Without an '=' the text falls through to the token loop below.
    static const char *const whole[] = {"SET DUC_start ", "SET save_adm", "SET console_w2c=", "MSG load_adm="};
    for (const char *w : whole) {
        int wl = (int) strlen(w);
        const char *eq = len >= wl && memcmp(src, w, wl) == 0 ? (const char *) memchr(src, '=', len) : nullptr;
        if (!eq) continue;
        // Leaves room for the three stars and the zero that the second memcpy brings along, so cap
        // must be at least 4.
        int keep = MIN((int) (eq - src) + 1, cap - 4);
        memcpy(dst, src, keep);
        memcpy(dst + keep, "***", 4);
        return keep + 3;
    }
    bool is_auth = len >= 9 && memcmp(src, "SET auth ", 9) == 0;
    bool is_rev = len >= 17 && memcmp(src, "SET rev_register ", 17) == 0;
    int o = 0;
    int i = 0;
    // Works token by token, keeping the name and the '=' of a masked one: "SET auth p=abc" becomes
    // "SET auth p=***". The cap - 4 limit keeps room for the stars and the zero even after the
    // last token; text beyond it is cut.
    while (i < len && o < cap - 4) {
        int ts = i;  // one blank-separated token
        while (i < len && src[i] != ' ') i++;
        int te = i;
        const char *eq = (const char *) memchr(src + ts, '=', te - ts);
        bool mask = false;
        if (eq) {
            if (is_auth && te - ts >= 2 && src[ts] == 'p' && src[ts + 1] == '=') mask = true;
            if (is_auth && te - ts >= 4 && memcmp(src + ts, "ipl=", 4) == 0) mask = true;  // time-limit password
            // Searches only the part before the '=', in whatever command it appears, so a value
            // that happens to contain the word is left readable.
            if (memmem(src + ts, eq - (src + ts), "authkey", 7)) mask = true;
            if (is_rev && te - ts >= 5 && memcmp(src + ts, "user=", 5) == 0) mask = true;
        }
        int keep = mask ? (int) (eq - (src + ts)) + 1 : te - ts;
        if (keep > cap - 4 - o) keep = cap - 4 - o;
        memcpy(dst + o, src + ts, keep);
        o += keep;
        // An empty value gets no stars, so the log still shows that nothing was given.
        if (mask && eq + 1 < src + te) {
            memcpy(dst + o, "***", 3);
            o += 3;
        }
        if (i < len && o < cap - 4) dst[o++] = src[i++];  // the blank
    }
    dst[o] = '\0';
    return o;
}

namespace {

// Visible form: bytes outside 0x20..0x7E as "<hh>".
int visible(const char *src, int len, char *dst, int cap) {
    static const char hex[] = "0123456789abcdef";
    int o = 0;
    // One byte can take four characters, such as 0x0a written as <0a>, and the zero must still fit
    // after it.
    for (int i = 0; i < len && o < cap - 5; i++) {
        unsigned char ch = (unsigned char) src[i];
        if (ch >= 0x20 && ch <= 0x7e) {
            dst[o++] = (char) ch;
        } else {
            dst[o++] = '<';
            dst[o++] = hex[ch >> 4];
            dst[o++] = hex[ch & 15];
            dst[o++] = '>';
        }
    }
    dst[o] = '\0';
    return o;
}

void send_text(conn_t *conn, bool debug, const char *text, int len) {
    // The log comes before the can_send test, so a debug message shows up even when there is no
    // browser to receive it.
    if (debug && !log_print_held()) {
        std::vector<char> m(len + 8);
        msg_mask_secrets(text, len, m.data(), (int) m.size());
        log_printf("send_msg: %p <%s>\n", conn ? (void *) conn->mc : nullptr, m.data());
    }
    if (!can_send(conn)) return;
    if (cmd_debug) send_msg_trace(conn, text, len, 'T');
    conn_write1(conn, text, len);
}

}  // namespace

// Logs one line per message: direction, task, connection type, the first four bytes as a tag, the
// length of the rest, then the rest in visible form. "MSG center=5" gives the tag MSG, the count 8
// and "center=5". Masking comes first, so the excerpts below are taken from the masked text, while
// the count is that of the real payload.
void send_msg_trace(conn_t *conn, const char *payload, int len, char sent) {
    if (!cmd_debug || log_print_held() || !conn || !payload || len < 0) return;
    std::vector<char> masked(len + 8);
    int ml = msg_mask_secrets(payload, len, masked.data(), (int) masked.size());
    const char *p = masked.data();
    char head[5] = {0};
    memcpy(head, p, ml < 4 ? ml : 4);
    // A tag whose fourth byte is a blank already separates itself from the count.
    const char *sep = (ml < 4 || p[3] != ' ') ? " " : "";
    char line[256];
    int n = snprintf(line, sizeof(line), "%c %s %.3s %.4s%s%d ", sent, TaskName(), rx_conn_type_name(conn->type), head,
                     sep, len - 4);
    if (n < 0) return;
    if (ml <= 4) {
        log_printf("%s\n", line);
        return;
    }
    // Four characters for each remaining byte is the worst case of visible(), so nothing is cut
    // here.
    std::vector<char> vis((size_t) (ml - 4) * 4 + 8);
    int vl = visible(p + 4, ml - 4, vis.data(), (int) vis.size());
    // Long text is shown as its first 80 characters and its last 8.
    const char *tail = vl > 80 ? vis.data() + vl - 8 : "";
    log_printf("%s\"%.80s\" %s%s\n", line, vis.data(), vl > 80 ? "... " : "", tail);
}

void send_msg(conn_t *conn, bool debug, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fmt_buf t(fmt, ap);
    va_end(ap);
    send_text(conn, debug, t.p, t.len);
}

// Sends "dst name=value" with only the value percent-encoded; dst and name go out as given. A null
// dst leaves the leading blank in place.
void send_msg_encoded(conn_t *conn, const char *dst, const char *name, const char *fmt, ...) {
    if (!fmt || !name) return;
    if (!can_send(conn)) return;
    va_list ap;
    va_start(ap, fmt);
    fmt_buf v(fmt, ap);
    va_end(ap);
    enc_buf e(v.p, v.len);
    // The encoded value is full of percent signs, so it must be passed as an argument and not as
    // the format.
    send_msg(conn, false, "%s %s=%s", dst ? dst : "", name, e.p);
}

// The frame is "DAT ", one cmd byte, then n raw bytes, so 512 bytes of data make a frame of 517. A
// negative n counts as 0 and sends the header alone.
void send_msg_data(conn_t *conn, bool debug, u1_t cmd, const void *data, int n) {
    if (n < 0) n = 0;
    if (debug && !log_print_held()) log_printf("send_msg_data: cmd=%d nbytes=%d size=%d\n", cmd, n, n + 5);
    if (!can_send(conn)) return;
    char head[5] = {'D', 'A', 'T', ' ', (char) cmd};
    if (cmd_debug) {
        // The trace needs one contiguous buffer; the send itself gathers the pieces and skips this
        // copy.
        std::vector<char> t(n + 5);
        memcpy(t.data(), head, 5);
        if (n) memcpy(t.data() + 5, data, n);
        send_msg_trace(conn, t.data(), n + 5, 'T');
    }
    mg_iov v[2] = {{head, 5}, {data, (size_t) n}};
    conn_write(conn, v, 2);
}

// Joins two separate blocks behind one header in a single frame, data1 first, without the caller
// having to merge them. The receiver sees no boundary between them.
void send_msg_data2(conn_t *conn, bool debug, u1_t cmd, const void *data1, int len1, const void *data2, int len2) {
    if (len1 < 0) len1 = 0;
    if (len2 < 0) len2 = 0;
    int total = len1 + len2 + 5;
    if (debug && !log_print_held())
        log_printf("send_msg_data2: cmd=%d nbytes2=%d nbytes=%d size=%d\n", cmd, len1, len2, total);
    if (!can_send(conn)) return;
    char head[5] = {'D', 'A', 'T', ' ', (char) cmd};
    if (cmd_debug) {
        std::vector<char> t(total);
        memcpy(t.data(), head, 5);
        if (len1) memcpy(t.data() + 5, data1, len1);
        if (len2) memcpy(t.data() + 5 + len1, data2, len2);
        send_msg_trace(conn, t.data(), total, 'T');
    }
    mg_iov v[3] = {{head, 5}, {data1, (size_t) len1}, {data2, (size_t) len2}};
    conn_write(conn, v, 3);
}

// Adds no header: the caller's buffer must already begin with its tag.
void send_msg_buf(conn_t *conn, const void *buf, int len) {
    if (!can_send(conn) || len < 0) return;
    if (cmd_debug) send_msg_trace(conn, (const char *) buf, len, 'T');
    conn_write1(conn, buf, len);
}

// Writes to the socket directly, without conn_write's lock or its check of the slot's record, so
// the caller must know that mc is live. A null mc is still logged but not written.
void send_msg_mc(web_conn *mc, bool debug, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fmt_buf t(fmt, ap);
    va_end(ap);
    if (debug && !log_print_held()) {
        std::vector<char> m(t.len + 8);
        msg_mask_secrets(t.p, t.len, m.data(), (int) m.size());
        log_printf("send_msg_mc: %d <%s>\n", t.len, m.data());
    }
    if (mc) mg_websocket_write(mc, WEBSOCKET_OPCODE_BINARY, t.p, t.len);
}

void send_msg_mc_encoded(web_conn *mc, const char *dst, const char *name, const char *fmt, ...) {
    if (!fmt || !name || !mc) return;
    va_list ap;
    va_start(ap, fmt);
    fmt_buf v(fmt, ap);
    va_end(ap);
    enc_buf e(v.p, v.len);
    send_msg_mc(mc, false, "%s %s=%s", dst ? dst : "", name, e.p);
}

// Encodes the value once and sends it to channel rx_chan, or with -1 to every channel that has a
// connection. Returns 0 when at least one connection was found, which does not prove delivery,
// since send_msg drops silently; otherwise -1.
int snd_send_msg_encoded(int rx_chan, bool debug, const char *dst, const char *name, const char *fmt, ...) {
    if (!fmt || !name) return -1;
    va_list ap;
    va_start(ap, fmt);
    fmt_buf v(fmt, ap);
    va_end(ap);
    enc_buf e(v.p, v.len);
    int n = rx_chans < N_CHANS_MAX ? rx_chans : N_CHANS_MAX;
    bool any = false;
    for (int ch = 0; ch < n; ch++) {
        if (rx_chan != -1 && ch != rx_chan) continue;
        conn_t *c = rx_channels[ch].conn;
        if (!c) continue;
        any = true;
        if (debug && !log_print_held()) log_printf("snd_send_msg_encoded: RX%d(%p) <%s>\n", ch, (void *) c, e.p);
        send_msg(c, false, "%s %s=%s", dst ? dst : "", name, e.p);
    }
    return any ? 0 : -1;
}

// Takes a single channel only: -1 is rejected here and does not mean all.
void snd_send_msg_data(int rx_chan, bool debug, u1_t cmd, const void *data, int n) {
    if (rx_chan < 0 || rx_chan >= N_CHANS_MAX || rx_chan >= rx_chans) return;
    conn_t *c = rx_channels[rx_chan].conn;
    if (c) send_msg_data(c, debug, cmd, data, n);
}

// Puts the text into the record's own c2s queue and not on a socket, since conn_write ignores
// internal connections. A record that is not valid gets nothing.
void internal_conn_send_cmd(conn_t *conn, const char *fmt, ...) {
    if (!fmt || !conn || !conn->valid) return;
    va_list ap;
    va_start(ap, fmt);
    fmt_buf t(fmt, ap);
    va_end(ap);
    nbuf_enqueue(&conn->c2s, t.p, t.len);
}
