// The web server layer on Boost.Asio: one io_context, polled by the web_server task;
// Beast's HTTP/1.1 parser for requests; our own WebSocket framing.
//
// Threads: only the polling task touches sockets, parsers and receive buffers. Other tasks
// reach a connection only through its send buffer, under mongoose_lock; the poll picks the
// buffer up and writes it out. Connection records live in a pool that is never freed and
// carry a generation that changes on close, so a late writer finds a closed record and
// drops its data instead of touching freed memory or another client's socket.
#include "pkgs/mg/mg.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <utility>
#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pkgs/mg/mg_defer.h"
#include "pkgs/mg/mg_frame.h"
#include "pkgs/mg/mg_listen.h"
#include "pkgs/mg/mg_reply.h"
#include "support/str.h"
#include "support/log.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using boost::system::error_code;

lock_t mongoose_lock;

namespace {

struct mg_lock {
    mg_lock() { lock_enter(&mongoose_lock); }
    ~mg_lock() { lock_leave(&mongoose_lock); }
    mg_lock(const mg_lock &) = delete;
    mg_lock &operator=(const mg_lock &) = delete;
};

enum class conn_state { free, open, closed };
enum class conn_kind { http, tcp_out, udp };

s64 now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct conn_impl;

struct ref_seg_t {
    size_t at;  // offset in the buffer
    const char *p;
    size_t len;
    void (*release)(void *);
    void *arg;
    int fd = -1;  // the same bytes in a file from offset `off`: sent from there on a plain socket
    off_t off = 0;
};

// One piece of a write that goes out through sendfile: plain bytes, or a file's range.
struct wpiece_t {
    const char *p;
    size_t len;
    int fd;
    off_t off;
};

void refs_release(std::vector<ref_seg_t> &v) {
    for (const ref_seg_t &r : v)
        if (r.release) r.release(r.arg);
    v.clear();
}

// The pieces of one write as a buffer sequence that asio copies cheaply.
struct iov_seq_t {
    const std::vector<asio::const_buffer> *v;
    using value_type = asio::const_buffer;
    using const_iterator = std::vector<asio::const_buffer>::const_iterator;
    const_iterator begin() const { return v->begin(); }
    const_iterator end() const { return v->end(); }
};

// Request parser that keeps names, values and the decoded path in one per-connection
// arena, so a request costs no allocation once the arena has grown.
class req_parser : public http::basic_parser<true> {
  public:
    conn_impl *c = nullptr;
    void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                         error_code &ec) override;
    void on_response_impl(int, beast::string_view, int, error_code &) override {}
    void on_field_impl(http::field, beast::string_view name, beast::string_view value, error_code &ec) override;
    void on_header_impl(error_code &ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t> &, error_code &) override {}
    std::size_t on_body_impl(beast::string_view body, error_code &ec) override;
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code &) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code &ec) override;
    void on_finish_impl(error_code &) override {}
};

struct conn_impl {
    web_conn mc;
    mg_server *srv = nullptr;
    conn_state state = conn_state::free;
    conn_kind kind = conn_kind::http;
    int pending = 0;  // asio operations in flight
    bool closing = false;  // close once the send buffer is empty; writes dropped
    bool writing = false;
    bool reading = false;
    bool paused = false;  // reading waits for the send backlog to drain
    bool yielded = false; // buffered input continues in a later turn
    bool flush_queued = false;
    bool tls_port = false;
    bool plain_on_tls = false;  // answered with a redirect to HTTPS
    bool keep_alive = true;
    bool ws_close_seen = false;
    bool ws_close_sent = false;
    bool ws_fragmented = false;  // a fragmented message is open
    bool connected = false;
    bool io_ready = false;  // TLS port: set once the kind of stream is known
    s64 deadline = 0;       // steady ms; 0: none
    // Accepted but its first request (a WebSocket: its first data frame) not complete yet:
    // such a connection gives its place to newer ones at the caps.
    bool unfinished = false;
    u64 accepted_seq = 0;   // order of acceptance, for picking the oldest
    size_t conns_at = 0;    // index in the server's list of connections
    u32 ws_dropped = 0;
    char no_uri[1] = {0};  // uri before the first request

    std::optional<tcp::socket> sock;
    std::optional<asio::ssl::stream<tcp::socket>> tls;
    std::optional<udp::socket> usock;

    std::vector<char> rbuf;
    size_t rpos = 0, rlen = 0;  // unconsumed bytes are rbuf[rpos, rlen)
    std::vector<char> sbuf;     // appended by any task under the lock
    std::vector<char> wbuf;     // being written by the poll
    // Bytes sent from where they are (mg_send_data_ref), each placed at an offset of the
    // buffer it goes out with; counted like the buffer's own bytes.
    std::vector<ref_seg_t> srefs, wrefs;
    size_t sref_bytes = 0, wref_bytes = 0;
    std::vector<asio::const_buffer> wiov;  // the pieces of the write in flight
    std::vector<wpiece_t> wp;              // the same, when a file range goes by sendfile
    size_t wp_i = 0, wp_done = 0;          // the piece being sent, and its bytes sent

    std::optional<req_parser> parser;
    std::vector<char> arena;
    std::string arena_tmp;  // an absolute-form target with only a query after the host
    size_t method_off = 0, uri_off = 0, raw_uri_off = 0, query_off = 0;
    size_t req_consumed = 0;
    bool raw_any = false;  // the handler wrote raw bytes for this request
    bool has_query = false;
    bool version_refused = false;  // a well-formed version other than 1.0 and 1.1
    int refuse_status = 0;         // status for a request the parser stopped
    int version = 11;
    struct hdr_off { size_t name, value; };
    hdr_off hoffs[MG_MAX_HTTP_HEADERS];
    int nh = 0;
    std::vector<char> body;
    size_t body_limit = 0;     // this request's
    size_t body_counted = 0;   // bytes of body counted in the server's total
    bool body_reserved = false;  // counted from Content-Length
    mg_reply reply;
    mg_defer_state defer;  // a reply another task completes (mg_defer.h)

    size_t backlog() const { return sbuf.size() + wbuf.size() + sref_bytes + wref_bytes; }
    // A fresh record for a new connection: buffers freed, fields cleared, identity kept.
    void reset(mg_server *s, conn_kind k);
};

struct listener_t {
    std::optional<tcp::acceptor> acc;
    std::optional<asio::steady_timer> retry;  // accepting again after running out of descriptors
    std::shared_ptr<asio::ssl::context> ssl;
    std::string name;
};

// The pool: slots are never freed or moved (std::deque keeps addresses on push_back).
std::deque<conn_impl> slots;
std::deque<u32> free_ids;

const char *default_options[][2] = {
    {"access_control_list", nullptr},
    {"access_log_file", nullptr},
    {"auth_domain", "mydomain.com"},
    {"cgi_interpreter", nullptr},
    {"cgi_pattern", "**.cgi$|**.pl$|**.php$"},
    {"dav_auth_file", nullptr},
    {"dav_root", nullptr},
    {"document_root", nullptr},
    {"enable_directory_listing", "yes"},
    {"enable_proxy", nullptr},
    {"extra_mime_types", nullptr},
    {"global_auth_file", nullptr},
    {"hide_files_patterns", nullptr},
    {"hexdump_file", nullptr},
    {"index_files", "index.html,index.htm,index.shtml,index.cgi,index.php"},
    {"listening_port", nullptr},
    {"run_as_user", nullptr},
    {"ssi_pattern", "**.shtml$|**.shtm$"},
    {"url_rewrites", nullptr},
};
constexpr int N_OPTIONS = (int) ARRAY_LEN(default_options);

// A log line at most once a second per kind, with the count of the ones held back.
struct rate_log_t {
    s64 last = 0;
    u32 held = 0;
    bool due() {
        s64 t = now_ms();
        if (last && t - last < 1000) {
            held++;
            return false;
        }
        last = t;
        return true;
    }
    u32 take() {
        u32 h = held;
        held = 0;
        return h;
    }
};

}  // namespace

struct mg_server {
    void *param = nullptr;
    mg_handler_t handler = nullptr;
    asio::io_context ioc{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::unique_ptr<listener_t>> listeners;
    std::string options[N_OPTIONS];
    bool option_set[N_OPTIONS] = {};
    std::vector<conn_impl *> conns;  // open or closing-but-not-recycled connections
    std::vector<conn_impl *> flush_list, flush_work;  // guarded by mongoose_lock
    std::vector<conn_impl *> scratch;
    std::vector<mg_defer_t> defer_due;     // completed deferrals (guarded by mongoose_lock)
    std::vector<conn_impl *> defer_work;
    mg_limits limits;
    int inbound = 0;                      // accepted connections not yet recycled
    u64 accept_seq = 0;
    size_t body_total = 0;                // request body bytes held (poll task)
    std::atomic<size_t> send_total{0};    // every send buffer (changed under the lock)
    std::atomic<bool> wake_pending{false};
    std::atomic<std::thread::id> poll_thread{};
    s64 next_sweep = 0;
    rate_log_t log_fd, log_cap, log_evict;
};

namespace {

bool tracing(const mg_server *s, int bit) { return s->limits.trace && (*s->limits.trace & bit); }

int call(conn_impl *c, mg_event ev) {
    c->mc.is_ssl = c->tls.has_value();
    mg_handler_t h = c->srv->handler;
    return h ? h(&c->mc, ev) : MG_FALSE;
}

conn_impl *lookup_locked(const web_conn *mc) {
    if (!mc || mc->conn_id >= slots.size()) return nullptr;
    conn_impl *c = &slots[mc->conn_id];
    return &c->mc == mc ? c : nullptr;
}


// The connection's send buffer accepts data (caller holds the lock).
conn_impl *writable_locked(const web_conn *mc) {
    conn_impl *c = lookup_locked(mc);
    if (!c || c->state != conn_state::open || c->closing) return nullptr;
    return c;
}

void wake(mg_server *s) {
    if (!s->wake_pending.exchange(true)) asio::post(s->ioc, [s] { s->wake_pending = false; });
}

void queue_flush_locked(conn_impl *c) {
    if (c->flush_queued || c->writing) return;
    c->flush_queued = true;
    mg_server *s = c->srv;
    s->flush_list.push_back(c);
    // Another task's frame: a poll waiting for readiness takes it up now.
    if (s->poll_thread.load(std::memory_order_relaxed) != std::this_thread::get_id()) wake(s);
}

// Drops what the send buffer holds (lock held).
void sbuf_drop_locked(conn_impl *c) {
    c->srv->send_total -= c->sbuf.size() + c->sref_bytes;
    c->sbuf.clear();
    refs_release(c->srefs);
    c->sref_bytes = 0;
}

// Grows the send buffer by len bytes; false (nothing added) when it cannot grow.
bool sbuf_grow_locked(conn_impl *c, size_t len) {
    std::vector<char> &b = c->sbuf;
    try {
        if (b.capacity() < b.size() + len) b.reserve(std::max(b.capacity() * 2, b.size() + len));
        b.resize(b.size() + len);
    } catch (const std::bad_alloc &) {
        return false;
    }
    c->srv->send_total += len;
    return true;
}

// An append that cannot grow the buffer adds nothing.
bool append_locked(conn_impl *c, const void *data, size_t len) {
    if (!len) return true;
    std::vector<char> &b = c->sbuf;
    const char *p = (const char *) data;
    try {
        if (b.capacity() < b.size() + len) b.reserve(std::max(b.capacity() * 2, b.size() + len));
        b.insert(b.end(), p, p + len);  // one pass: no zero fill before the copy
    } catch (const std::bad_alloc &) {
        return false;
    }
    c->srv->send_total += len;
    queue_flush_locked(c);
    return true;
}

// Raw append with the HTTP cap: past it the reply cannot be completed, so the connection
// is closed rather than the reply silently cut.
size_t raw_write_locked(conn_impl *c, const void *data, size_t len) {
    if (c->kind == conn_kind::udp) {
        if (!c->usock) return 0;
        ssize_t n = ::send(c->usock->native_handle(), data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
        return n < 0 ? 0 : (size_t) n;
    }
    size_t cap = c->mc.is_websocket ? MG_WS_SEND_CAP : MG_HTTP_SEND_CAP;
    if (c->backlog() + len > cap) {
        c->closing = true;
        sbuf_drop_locked(c);
        queue_flush_locked(c);
        return 0;
    }
    return append_locked(c, data, len) ? c->sbuf.size() : 0;
}

// Bytes sent from where they are; the HTTP cap as for raw bytes. False: not taken (the
// caller releases them).
bool ref_write_locked(conn_impl *c, const void *data, size_t len, void (*release)(void *), void *arg, int fd = -1,
                      off_t off = 0) {
    if (c->backlog() + len > MG_HTTP_SEND_CAP) {
        c->closing = true;
        sbuf_drop_locked(c);
        queue_flush_locked(c);
        return false;
    }
    try {
        c->srefs.push_back({c->sbuf.size(), (const char *) data, len, release, arg, fd, off});
    } catch (const std::bad_alloc &) {
        return false;
    }
    c->sref_bytes += len;
    c->srv->send_total += len;
    queue_flush_locked(c);
    return true;
}

size_t ws_writev_locked(conn_impl *c, int opcode, const mg_iov *iov, int n) {
    // Frames only after the upgrade: a stale writer must not reach a fresh HTTP client.
    if (!c->mc.is_websocket) return 0;
    int op = opcode & 0x0f;
    size_t len = 0;
    for (int i = 0; i < n; i++) len += iov[i].len;
    u8 h[10];
    size_t hl = mg_ws_header(h, opcode, len);
    // Every frame counts, pongs too: only the close frame that ends the connection may
    // pass a full buffer. Data frames also give way when all buffers together are full.
    bool over = c->backlog() + hl + len > MG_WS_SEND_CAP;
    if (op < 8) over |= c->srv->send_total.load(std::memory_order_relaxed) + hl + len > c->srv->limits.send_total;
    if (over && op != WEBSOCKET_OPCODE_CONNECTION_CLOSE) {
        c->ws_dropped++;
        return 0;
    }
    if (!sbuf_grow_locked(c, hl + len)) return 0;
    size_t at = c->sbuf.size() - hl - len;
    char *b = c->sbuf.data();
    memcpy(b + at, h, hl);
    at += hl;
    for (int i = 0; i < n; i++) {
        if (iov[i].len) memcpy(b + at, iov[i].p, iov[i].len);
        at += iov[i].len;
    }
    queue_flush_locked(c);
    size_t r = c->sbuf.size();
    if (op == WEBSOCKET_OPCODE_CONNECTION_CLOSE) {
        c->ws_close_sent = true;
        c->closing = true;
    }
    return r;
}

size_t ws_write_locked(conn_impl *c, int opcode, const char *data, size_t len) {
    mg_iov v = {data, len};
    return ws_writev_locked(c, opcode, &v, 1);
}

// Sends a close frame of the layer's own and reads nothing more from the client.
void ws_fail(conn_impl *c, const char *payload) {
    mg_lock l;
    if (c->state == conn_state::open && !c->closing) ws_write_locked(c, WEBSOCKET_OPCODE_CONNECTION_CLOSE, payload, 2);
    c->closing = true;
    c->rpos = c->rlen;
    queue_flush_locked(c);
}

// ---- reading, writing, closing (poll task only) ----

void start_read(conn_impl *c);
void start_write(conn_impl *c);
void process_input(conn_impl *c);

void conn_impl::reset(mg_server *s, conn_kind k) {
    tls.reset();
    sock.reset();
    usock.reset();
    parser.reset();
    std::vector<char>().swap(rbuf);
    std::vector<char>().swap(sbuf);
    std::vector<char>().swap(wbuf);
    refs_release(srefs);
    refs_release(wrefs);
    sref_bytes = wref_bytes = 0;
    wiov.clear();
    std::vector<char>().swap(body);
    std::vector<char>().swap(arena);
    u32 id = mc.conn_id, g = mc.gen;
    memset(&mc, 0, sizeof(mc));
    mc.conn_id = id;
    mc.gen = g;
    srv = s;
    state = s ? conn_state::open : conn_state::free;
    kind = k;
    pending = 0;
    closing = writing = reading = paused = yielded = flush_queued = false;
    tls_port = plain_on_tls = false;
    keep_alive = true;
    ws_close_seen = ws_close_sent = ws_fragmented = false;
    connected = false;
    io_ready = k != conn_kind::http;
    deadline = 0;
    unfinished = false;
    accepted_seq = 0;
    ws_dropped = 0;
    rpos = rlen = 0;
    reply = mg_reply();
    mg_defer_clear(defer);
    raw_any = has_query = version_refused = false;
    refuse_status = 0;
    version = 11;
    nh = 0;
    body_limit = body_counted = 0;
    body_reserved = false;
    mc.server_param = s ? s->param : nullptr;
    no_uri[0] = '\0';
    mc.uri = no_uri;
    mc.request_method = "";
    mc.http_version = "1.1";
}

void body_release(conn_impl *c) {
    c->srv->body_total -= c->body_counted;
    c->body_counted = 0;
    c->body_reserved = false;
}

void recycle(conn_impl *c) {
    mg_server *s = c->srv;
    body_release(c);
    if (c->kind == conn_kind::http) s->inbound--;
    {
        mg_lock l;
        s->send_total -= c->backlog();
        c->reset(nullptr, conn_kind::http);
        free_ids.push_back(c->mc.conn_id);
    }
    size_t i = c->conns_at;
    if (i >= s->conns.size() || s->conns[i] != c) i = std::find(s->conns.begin(), s->conns.end(), c) - s->conns.begin();
    if (i < s->conns.size()) {
        s->conns[i] = s->conns.back();
        s->conns[i]->conns_at = i;
        s->conns.pop_back();
    }
}

void conns_add(mg_server *s, conn_impl *c) {
    c->conns_at = s->conns.size();
    s->conns.push_back(c);
}

void do_close(conn_impl *c) {
    if (c->state != conn_state::open) return;
    {
        mg_lock l;
        c->state = conn_state::closed;
        c->closing = true;
        c->mc.gen++;
        sbuf_drop_locked(c);
    }
    c->mc.content = nullptr;
    c->mc.content_len = 0;
    call(c, MG_CLOSE);
    error_code ec;
    if (c->tls) c->tls->lowest_layer().close(ec);
    if (c->sock) c->sock->close(ec);
    if (c->usock) c->usock->close(ec);
    if (c->pending == 0) recycle(c);
}

void op_done(conn_impl *c) {
    c->pending--;
    if (c->state == conn_state::closed && c->pending == 0) recycle(c);
}

// An operation of c has finished: false when the connection closed meanwhile (the
// last finished operation then recycles it), else the operation is no longer pending.
bool op_resume(conn_impl *c) {
    if (c->state != conn_state::open) {
        op_done(c);
        return false;
    }
    c->pending--;
    return true;
}

void start_read(conn_impl *c);
void start_write(conn_impl *c);
void process_input(conn_impl *c);

void on_read(conn_impl *c, const error_code &ec, size_t n) {
    c->reading = false;
    if (!op_resume(c)) return;
    if (ec) {
        // UDP: a refused datagram is reported on the next receive; keep listening.
        if (c->kind == conn_kind::udp && ec == asio::error::connection_refused) {
            start_read(c);
            return;
        }
        do_close(c);
        return;
    }
    c->rlen += n;
    process_input(c);
    if (c->state == conn_state::open && !c->closing) start_read(c);
}

// Reading waits while the client leaves its replies unread (or all buffers are full):
// its next requests, and its pings, stay in the socket until the backlog drains.
bool read_paused(conn_impl *c) {
    if (c->kind != conn_kind::http) return false;
    const mg_limits &lim = c->srv->limits;
    mg_lock l;
    if (c->backlog() > lim.reply_pause) return true;
    // Owing a deferred reply: read on (to see a close) but hold no more than a request's worth.
    if (c->defer.waiting && c->rlen - c->rpos >= MG_MAX_REQUEST_SIZE) return true;
    // Data frames already give way to a full server; a WebSocket's commands still come in.
    return !c->mc.is_websocket && c->srv->send_total.load(std::memory_order_relaxed) > lim.send_total;
}

void start_read(conn_impl *c) {
    if (c->state != conn_state::open || c->reading || c->closing || !c->io_ready || c->yielded) return;
    if (c->kind == conn_kind::tcp_out && !c->connected) return;
    if (read_paused(c)) {
        c->paused = true;
        return;
    }
    if (c->rpos == c->rlen) c->rpos = c->rlen = 0;
    const size_t want = 16384;
    if (c->rbuf.size() - c->rlen < want) {
        if (c->rpos > 0) {
            memmove(c->rbuf.data(), c->rbuf.data() + c->rpos, c->rlen - c->rpos);
            c->rlen -= c->rpos;
            c->rpos = 0;
        }
        if (c->rbuf.size() - c->rlen < want) c->rbuf.resize(c->rlen + want);
    }
    c->reading = true;
    c->pending++;
    auto b = asio::buffer(c->rbuf.data() + c->rlen, c->rbuf.size() - c->rlen);
    auto h = [c](const error_code &ec, size_t n) { on_read(c, ec, n); };
    if (c->kind == conn_kind::udp)
        c->usock->async_receive(b, h);
    else if (c->tls)
        c->tls->async_read_some(b, h);
    else
        c->sock->async_read_some(b, h);
}

void try_resume(conn_impl *c) {
    if (!c->paused || c->state != conn_state::open || c->closing || read_paused(c)) return;
    c->paused = false;
    process_input(c);
    start_read(c);
}

void on_write(conn_impl *c, const error_code &ec) {
    {
        mg_lock l;
        c->srv->send_total -= c->wbuf.size() + c->wref_bytes;
        c->wbuf.clear();
        refs_release(c->wrefs);
        c->wref_bytes = 0;
        c->wiov.clear();
        c->wp.clear();
        // Keep a small buffer for the next frames; give a large file's back.
        if (c->wbuf.capacity() > (256 << 10)) std::vector<char>().swap(c->wbuf);
        c->writing = false;
    }
    if (!op_resume(c)) return;
    if (ec) {
        do_close(c);
        return;
    }
    // A reader that takes its reply keeps its connection past the deadline (a WebSocket's
    // first frame is due all the same).
    if (c->deadline && !c->unfinished) c->deadline = now_ms() + c->srv->limits.deadline_ms;
    start_write(c);
    try_resume(c);
}

// Everything, in as few calls as the socket takes: asio's own rule hands the socket at
// most 64 KiB per call, so a 64 KiB file and its headers took two sends (and two
// deliveries to the client) where one does.
size_t write_all(const error_code &ec, size_t) { return ec ? 0 : (size_t) (4 << 20); }

// A write with a file range on a plain socket: the headers and other bytes by sendmsg (held back
// with MSG_MORE while a file range follows, so that they leave in the same segments), the range by
// sendfile, so the kernel sends the file's pages without copying them into socket buffers. Waits
// on the socket's readiness between partial sends; completes through on_write like async_write.
void pump_pieces(conn_impl *c) {
    const int s = c->sock->native_handle();
    while (c->wp_i < c->wp.size()) {
        wpiece_t &w = c->wp[c->wp_i];
        if (c->wp_done == w.len) {
            c->wp_i++, c->wp_done = 0;
            continue;
        }
        ssize_t r;
        if (w.fd >= 0) {
            off_t off = w.off + (off_t) c->wp_done;
            r = ::sendfile(s, w.fd, &off, w.len - c->wp_done);
            if (r == 0) {  // the file is shorter than its bytes: send what is held instead
                w.fd = -1;
                continue;
            }
            if (r > 0) c->wp_done += (size_t) r;
        } else {
            iovec iov[16];
            int k = 0;
            bool more = false;
            for (size_t j = c->wp_i; j < c->wp.size() && k < 16; j++) {
                const wpiece_t &q = c->wp[j];
                if (q.fd >= 0) {
                    more = true;
                    break;
                }
                size_t skip = j == c->wp_i ? c->wp_done : 0;
                iov[k++] = {(void *) (q.p + skip), q.len - skip};
            }
            msghdr m{};
            m.msg_iov = iov;
            m.msg_iovlen = (size_t) k;
            r = ::sendmsg(s, &m, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
            for (size_t left = r > 0 ? (size_t) r : 0; left > 0;) {
                wpiece_t &q = c->wp[c->wp_i];
                size_t t = std::min(left, q.len - c->wp_done);
                c->wp_done += t, left -= t;
                if (c->wp_done == q.len) c->wp_i++, c->wp_done = 0;
            }
        }
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                c->sock->async_wait(tcp::socket::wait_write, [c](const error_code &ec) {
                    if (ec || c->state != conn_state::open)
                        on_write(c, ec ? ec : asio::error::operation_aborted);
                    else
                        pump_pieces(c);
                });
                return;
            }
            error_code ec(errno, boost::system::system_category());
            asio::post(c->sock->get_executor(), [c, ec] { on_write(c, ec); });
            return;
        }
    }
    asio::post(c->sock->get_executor(), [c] { on_write(c, error_code()); });
}

void start_write(conn_impl *c) {
    if (c->state != conn_state::open || c->writing || c->kind == conn_kind::udp || !c->io_ready) return;
    if (c->kind == conn_kind::tcp_out && !c->connected) return;
    bool close_now = false;
    {
        mg_lock l;
        c->flush_queued = false;
        if (c->sbuf.empty() && c->srefs.empty()) {
            close_now = c->closing;
        } else {
            c->sbuf.swap(c->wbuf);
            c->srefs.swap(c->wrefs);
            std::swap(c->sref_bytes, c->wref_bytes);
            c->writing = true;
        }
    }
    if (close_now) {
        do_close(c);
        return;
    }
    if (!c->writing) return;
    c->pending++;
    auto h = [c](const error_code &ec, size_t) { on_write(c, ec); };
    if (c->wrefs.empty()) {
        if (c->tls)
            asio::async_write(*c->tls, asio::buffer(c->wbuf), write_all, h);
        else
            asio::async_write(*c->sock, asio::buffer(c->wbuf), write_all, h);
        return;
    }
    bool file = false;
    for (const ref_seg_t &r : c->wrefs) file |= r.fd >= 0;
    if (file && !c->tls) {
        size_t pos = 0;
        for (const ref_seg_t &r : c->wrefs) {
            if (r.at > pos) c->wp.push_back({c->wbuf.data() + pos, r.at - pos, -1, 0});
            c->wp.push_back({r.p, r.len, r.fd, r.off});
            pos = r.at;
        }
        if (pos < c->wbuf.size()) c->wp.push_back({c->wbuf.data() + pos, c->wbuf.size() - pos, -1, 0});
        c->wp_i = c->wp_done = 0;
        pump_pieces(c);
        return;
    }
    // The buffer's bytes around the pieces sent from where they are, in order.
    size_t pos = 0;
    for (const ref_seg_t &r : c->wrefs) {
        if (r.at > pos) c->wiov.emplace_back(c->wbuf.data() + pos, r.at - pos);
        c->wiov.emplace_back(r.p, r.len);
        pos = r.at;
    }
    if (pos < c->wbuf.size()) c->wiov.emplace_back(c->wbuf.data() + pos, c->wbuf.size() - pos);
    iov_seq_t seq{&c->wiov};
    if (c->tls)
        asio::async_write(*c->tls, seq, write_all, h);
    else
        asio::async_write(*c->sock, seq, write_all, h);
}

bool flush_all(mg_server *s) {
    {
        mg_lock l;
        if (s->flush_list.empty()) return false;
        s->flush_work.swap(s->flush_list);
        for (conn_impl *c : s->flush_work) c->flush_queued = false;
    }
    for (conn_impl *c : s->flush_work) start_write(c);
    s->flush_work.clear();
    return true;
}

// ---- formatted appends (lock held) ----

void vappendf_locked(conn_impl *c, const char *fmt, va_list ap) {
    str_fmt_t t(fmt, ap);
    raw_write_locked(c, t.p, t.len);
}

// Texts side by side in one append, without a format to parse (the headers of every reply).
void put_locked(conn_impl *c, std::initializer_list<std::string_view> parts) {
    char stack[512];
    size_t n = 0;
    for (std::string_view p : parts) n += p.size();
    if (n == 0) return;
    std::vector<char> heap;
    char *o = stack;
    if (n > sizeof(stack)) {
        heap.resize(n);
        o = heap.data();
    }
    char *start = o;
    for (std::string_view p : parts) {
        memcpy(o, p.data(), p.size());
        o += p.size();
    }
    raw_write_locked(c, start, n);
}

void appendf_locked(conn_impl *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf_locked(conn_impl *c, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vappendf_locked(c, fmt, ap);
    va_end(ap);
}

void etag_text(char *buf, size_t n, s64 mtime, s64 size) {
    char t[64], *e = t + sizeof(t) - 2;
    char *o = t;
    *o++ = '"';
    o = std::to_chars(o, e, (unsigned long) mtime, 16).ptr;
    *o++ = '.';
    o = std::to_chars(o, e, (long long) size).ptr;
    *o++ = '"';
    if (n == 0) return;
    size_t k = std::min((size_t) (o - t), n - 1);
    memcpy(buf, t, k);
    buf[k] = 0;
}

// ---- HTTP requests ----

size_t arena_put(conn_impl *c, const char *p, size_t n) {
    size_t off = c->arena.size();
    c->arena.insert(c->arena.end(), p, p + n);
    c->arena.push_back('\0');
    return off;
}

void req_parser::on_request_impl(http::verb verb, beast::string_view method, beast::string_view target, int version,
                                 error_code &ec) {
    c->version = version;
    if (version != 10 && version != 11) {
        c->version_refused = true;
        ec = http::error::bad_version;
        return;
    }
    // Methods are case-sensitive: "get" is not GET.
    if (verb == http::verb::unknown) {
        c->refuse_status = 501;
        ec = http::error::bad_method;
        return;
    }
    // Absolute form ("http://host/path"): the path is what follows the authority.
    auto starts_ci = [&](const char *p) {
        size_t n = strlen(p);
        return target.size() >= n && strncasecmp(target.data(), p, n) == 0;
    };
    if (starts_ci("http://") || starts_ci("https://")) {
        size_t a = target.find("//") + 2;
        size_t e = target.find_first_of("/?", a);
        target = e == beast::string_view::npos ? beast::string_view("/") : target.substr(e);
        if (!target.empty() && target[0] == '?') {
            c->arena_tmp.assign("/");
            c->arena_tmp.append(target.data(), target.size());
            target = beast::string_view(c->arena_tmp.data(), c->arena_tmp.size());
        }
    }
    c->method_off = arena_put(c, method.data(), method.size());
    size_t q = target.find('?');
    beast::string_view path = target.substr(0, q);
    c->raw_uri_off = arena_put(c, path.data(), path.size());
    // Decoded path: never longer than the raw one.
    c->uri_off = c->arena.size();
    c->arena.resize(c->arena.size() + path.size() + 1);
    int dn = mg_url_decode(path.data(), path.size(), c->arena.data() + c->uri_off, path.size() + 1, 0);
    // A NUL decoded from the path would end it early, past every check of its end.
    if (dn > 0 && memchr(c->arena.data() + c->uri_off, '\0', dn)) {
        ec = http::error::bad_target;
        return;
    }
    c->arena.resize(c->uri_off + (dn < 0 ? 0 : dn) + 1);
    c->arena.back() = '\0';
    c->has_query = q != beast::string_view::npos;
    if (c->has_query) {
        beast::string_view qs = target.substr(q + 1);
        c->query_off = arena_put(c, qs.data(), qs.size());
    }
}

void req_parser::on_field_impl(http::field, beast::string_view name, beast::string_view value, error_code &) {
    if (c->nh >= MG_MAX_HTTP_HEADERS || is_header_done()) return;  // trailers are not kept
    c->hoffs[c->nh].name = arena_put(c, name.data(), name.size());
    c->hoffs[c->nh].value = arena_put(c, value.data(), value.size());
    c->nh++;
}

void fill_view(conn_impl *c);

// Headers complete: the body's bound for this endpoint, and room among all bodies.
void req_parser::on_header_impl(error_code &ec) {
    fill_view(c);
    const mg_limits &lim = c->srv->limits;
    size_t limit = lim.body_limit ? lim.body_limit(&c->mc) : 0;
    c->body_limit = std::min<size_t>(limit ? limit : lim.body_max, MG_MAX_BODY_SIZE);
    boost::optional<std::uint64_t> len = content_length();
    if (len && *len > c->body_limit) {
        c->refuse_status = 413;
        ec = http::error::body_limit;
    } else if (len && *len && c->srv->body_total + *len > lim.body_total) {
        c->refuse_status = 503;
        ec = http::error::body_limit;
    } else if (len) {
        // An announced body holds its room from the start: a stalled upload cannot let
        // others in that would then all fail together.
        c->srv->body_total += *len;
        c->body_counted = *len;
        c->body_reserved = true;
    }
}

bool body_add(conn_impl *c, beast::string_view b, error_code &ec) {
    mg_server *s = c->srv;
    if (c->body.size() + b.size() > c->body_limit) {
        c->refuse_status = 413;
        ec = http::error::body_limit;
        return false;
    }
    if (!c->body_reserved && s->body_total + b.size() > s->limits.body_total) {
        c->refuse_status = 503;
        ec = http::error::body_limit;
        return false;
    }
    c->body.insert(c->body.end(), b.data(), b.data() + b.size());
    if (!c->body_reserved) {
        s->body_total += b.size();
        c->body_counted += b.size();
    }
    return true;
}

std::size_t req_parser::on_body_impl(beast::string_view b, error_code &ec) {
    return body_add(c, b, ec) ? b.size() : 0;
}

std::size_t req_parser::on_chunk_body_impl(std::uint64_t, beast::string_view b, error_code &ec) {
    return body_add(c, b, ec) ? b.size() : 0;
}

void new_request(conn_impl *c) {
    c->parser.emplace();
    c->parser->c = c;
    c->parser->header_limit(MG_MAX_REQUEST_SIZE);
    c->parser->body_limit((std::uint64_t) MG_MAX_BODY_SIZE);
    c->parser->eager(true);
    c->arena.clear();
    c->nh = 0;
    body_release(c);
    c->body.clear();
    // An upload's buffer goes back; a small one stays for the next request.
    if (c->body.capacity() > (64 << 10)) std::vector<char>().swap(c->body);
    c->has_query = false;
    c->version_refused = false;
    c->refuse_status = 0;
    c->req_consumed = 0;
}

// A reply the layer makes itself; close: the connection ends after it.
void simple_reply(conn_impl *c, int status, bool close, const char *extra = "") {
    {
        mg_lock l;
        if (c->state != conn_state::open || c->closing) return;
        appendf_locked(c, "HTTP/1.1 %d %s\r\n%sContent-Length: 0\r\n%s\r\n", status, mg_status_message(status), extra,
                       close ? "Connection: close\r\n" : "");
        c->mc.status_code = status;
        if (close) c->closing = true;
    }
}

void end_headers_locked(conn_impl *c) {
    const char *t = mg_reply_end_headers(c->reply, c->version, c->keep_alive);
    raw_write_locked(c, t, strlen(t));
}

void finish_reply(conn_impl *c) {
    mg_lock l;
    if (c->state != conn_state::open) return;
    const char *t = mg_reply_finish(c->reply, c->keep_alive);
    if (*t) raw_write_locked(c, t, strlen(t));
    if (!c->keep_alive) {
        c->closing = true;
        queue_flush_locked(c);
    }
}

bool text_ok(const char *s) {
    if (!s || !*s) return false;
    for (const unsigned char *p = (const unsigned char *) s; *p; p++)
        if (*p <= 0x20 || *p >= 0x7f) return false;
    return true;
}

void https_redirect(conn_impl *c) {
    const char *host = mg_get_header(&c->mc, "Host");
    const char *uri = c->arena.data() + c->raw_uri_off;  // still percent-encoded
    if (!text_ok(host) || !text_ok(uri)) {
        simple_reply(c, 400, true);
        return;
    }
    char loc[1024];
    snprintf(loc, sizeof(loc), "https://%s%s%s", host, uri[0] == '/' ? "" : "/", uri);
    {
        mg_lock l;
        if (c->state == conn_state::open && !c->closing) {
            appendf_locked(c, "HTTP/1.1 307 Temporary Redirect\r\nLocation: %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                           loc);
            c->mc.status_code = 307;
            c->closing = true;
        }
    }
    log_printf("webserver: HTTP => HTTPS/SSL redirect <%s>\n", loc);
}

void ws_accept_key(const char *key, char out[32]) {
    static const char guid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string k = std::string(key) + guid;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdlen = 0;
    EVP_Digest(k.data(), k.size(), md, &mdlen, EVP_sha1(), nullptr);
    EVP_EncodeBlock((unsigned char *) out, md, (int) mdlen);  // 20 bytes -> 28 characters
}

bool header_has(const web_conn *mc, const char *name, const char *token) {
    const char *v = mg_get_header(mc, name);
    return v && strcasestr(v, token);
}

void websocket_upgrade(conn_impl *c, const char *key) {
    if (call(c, MG_WS_HANDSHAKE) == MG_FALSE) {
        char acc[32];
        ws_accept_key(key, acc);
        mg_lock l;
        appendf_locked(c,
                       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: %s\r\n"
                       "Access-Control-Allow-Origin: *"
                       "\r\n"
                       "\r\n",
                       acc);
        c->mc.status_code = 101;
    }
    {
        mg_lock l;
        c->mc.is_websocket = 1;
    }
    c->parser.reset();
    call(c, MG_WS_CONNECT);
}

void cache_validate(conn_impl *c, bool &not_modified) {
    web_conn &m = c->mc;
    etag_text(m.etag, sizeof(m.etag), m.cache_mtime, m.cache_size);
    const char *inm = mg_get_header(&m, "If-None-Match");
    const char *ims = mg_get_header(&m, "If-Modified-Since");
    not_modified = false;
    if (inm) {
        m.has_inm = 1;
        snprintf(m.client_etag, sizeof(m.client_etag), "%s", inm);
        m.etag_match = strcasecmp(inm, m.etag) == 0;
        not_modified = m.etag_match;
        if (tracing(c->srv, 4)) log_printf("%-16s etag_match=%c\n", "MG_CACHE_INFO", m.etag_match ? 'T' : 'F');
    } else if (ims) {
        m.has_ims = 1;
        m.file_time = m.cache_mtime;
        m.client_time = mg_parse_date_string(ims);
        m.not_mod_since = m.file_time <= m.client_time;
        not_modified = m.not_mod_since;
        if (tracing(c->srv, 4)) log_printf("%-16s not_mod_since=%c\n", "MG_CACHE_INFO", m.not_mod_since ? 'T' : 'F');
    }
    m.is_not_modified = not_modified;
    if (tracing(c->srv, 4))
        log_printf("%-16s is_not_modified = %s\n", "MG_CACHE_INFO",
                   not_modified ? "T (304_use_cache)" : "F (don't_use_cache)");
}

void reply_304(conn_impl *c) {
    web_conn &m = c->mc;
    char date[64], lm[64];
    mg_gmt_time_string(date, sizeof(date), time(nullptr));
    mg_gmt_time_string(lm, sizeof(lm), (time_t) m.cache_mtime);
    mg_lock l;
    appendf_locked(c, "HTTP/1.1 304 Not Modified\r\nDate: %s\r\nLast-Modified: %s\r\nEtag: %s\r\nConnection: %s\r\n\r\n",
                   date, lm, m.etag, c->keep_alive ? "keep-alive" : "close");
    m.status_code = 304;
    if (!c->keep_alive) c->closing = true;
}

void http_dispatch(conn_impl *c) {
    web_conn &m = c->mc;
    if (call(c, MG_AUTH) == MG_FALSE) {
        simple_reply(c, 401, !c->keep_alive);
        return;
    }
    m.cache_size = 0;
    m.cache_mtime = 0;
    m.is_not_modified = m.has_inm = m.etag_match = m.has_ims = m.not_mod_since = 0;
    m.etag[0] = m.client_etag[0] = '\0';
    m.file_time = m.client_time = 0;
    int ci = call(c, MG_CACHE_INFO);
    if (c->reply.st != mg_reply_state::none || c->raw_any) {  // the handler answered (a refusal)
        finish_reply(c);
        return;
    }
    if (ci == MG_TRUE) {
        bool nm;
        cache_validate(c, nm);
        call(c, MG_CACHE_RESULT);
        if (c->reply.st != mg_reply_state::none || c->raw_any) {
            finish_reply(c);
            return;
        }
        if (nm) {
            reply_304(c);
            return;
        }
    }
    int r = call(c, MG_REQUEST);
    if (c->defer.waiting) return;  // the reply comes later (defer_deliver)
    if (r == MG_FALSE && c->reply.st == mg_reply_state::none && !c->raw_any) {
        // No document root: whatever the handler leaves is a file that does not exist.
        simple_reply(c, 404, !c->keep_alive);
        return;
    }
    finish_reply(c);
}

// The request as the handler sees it: method, path, query, headers.
void fill_view(conn_impl *c) {
    web_conn &m = c->mc;
    char *a = c->arena.data();
    m.request_method = a + c->method_off;
    m.uri = a + c->uri_off;
    m.query_string = c->has_query ? a + c->query_off : nullptr;
    m.http_version = c->version == 10 ? "1.0" : "1.1";
    m.num_headers = c->nh;
    for (int i = 0; i < c->nh; i++) m.http_headers[i] = {a + c->hoffs[i].name, a + c->hoffs[i].value};
}

void handle_request(conn_impl *c) {
    web_conn &m = c->mc;
    fill_view(c);
    c->body.push_back('\0');
    m.content = c->body.data();
    m.content_len = c->body.size() - 1;
    m.status_code = 0;
    c->reply = mg_reply();
    c->raw_any = false;
    c->reply.head = strcmp(m.request_method, "HEAD") == 0;
    if (c->version >= 11)
        c->keep_alive = !header_has(&m, "Connection", "close");
    else
        c->keep_alive = header_has(&m, "Connection", "keep-alive");
    // The deadline now runs for the next request.
    if (c->deadline) c->deadline = now_ms() + c->srv->limits.deadline_ms;
    if (!header_has(&m, "Upgrade", "websocket")) c->unfinished = false;

    if (c->plain_on_tls) {
        https_redirect(c);
        return;
    }
    if (header_has(&m, "Upgrade", "websocket")) {
        const char *key = mg_get_header(&m, "Sec-WebSocket-Key");
        const char *ver = mg_get_header(&m, "Sec-WebSocket-Version");
        if (!mg_ws_key_valid(key) || !ver || strcmp(ver, "13") != 0) {
            simple_reply(c, 400, true, "Sec-WebSocket-Version: 13\r\n");
            return;
        }
        // Its first frame is due within the deadline, like a request.
        c->deadline = now_ms() + c->srv->limits.deadline_ms;
        websocket_upgrade(c, key);
        return;
    }
    http_dispatch(c);
}

// The request line ends in CRLF with "HTTP/d.d" before it: a version that is merely
// not ours (505), not a malformed line (400; a bare LF among them).
bool request_line_wellformed(const conn_impl *c) {
    const char *p = c->rbuf.data() + c->rpos, *end = c->rbuf.data() + c->rlen;
    const char *nl = (const char *) memchr(p, '\n', end - p);
    if (!nl || nl - p < 10 || nl[-1] != '\r') return false;
    const char *v = nl - 9;  // "HTTP/d.d\r"
    return memcmp(v, "HTTP/", 5) == 0 && isdigit((unsigned char) v[5]) && v[6] == '.' && isdigit((unsigned char) v[7]) &&
           v[-1] == ' ';
}

// One step of HTTP input; false when more input is needed or the connection ends.
bool http_step(conn_impl *c) {
    if (!c->parser) new_request(c);
    error_code ec;
    size_t n = c->parser->put(asio::buffer(c->rbuf.data() + c->rpos, c->rlen - c->rpos), ec);
    c->rpos += n;
    c->req_consumed += n;
    if (ec == http::error::need_more) {
        // The header limit holds for every line: a chunk size, extension or trailer too.
        size_t left = c->rlen - c->rpos;
        if ((!c->parser->is_header_done() && c->req_consumed + left > MG_MAX_REQUEST_SIZE) ||
            left > MG_MAX_REQUEST_SIZE)
            simple_reply(c, 413, true);
        return false;
    }
    if (ec) {
        int st = 400;
        if (ec == http::error::header_limit || ec == http::error::body_limit) st = 413;
        if (ec == http::error::bad_version && request_line_wellformed(c)) c->version_refused = true;
        if (c->version_refused) st = 505;
        if (c->refuse_status) st = c->refuse_status;
        simple_reply(c, st, true);
        return false;
    }
    if (c->parser->is_done()) {
        handle_request(c);
        if (!c->mc.is_websocket) c->parser.reset();
        return true;
    }
    return n > 0;
}

// One WebSocket frame; false when more input is needed or the connection ends.
bool ws_frame(conn_impl *c) {
    u8 *p = (u8 *) c->rbuf.data() + c->rpos;
    mg_ws_frame_info f;
    switch (mg_ws_parse(p, c->rlen - c->rpos, c->ws_fragmented, MG_MAX_WS_PAYLOAD, &f)) {
        case mg_ws_verdict::need_more:
            return false;
        case mg_ws_verdict::protocol_error:
            ws_fail(c, MG_WS_CLOSE_PROTOCOL_ERROR);
            return false;
        case mg_ws_verdict::too_big:
            ws_fail(c, MG_WS_CLOSE_TOO_BIG);
            return false;
        case mg_ws_verdict::frame:
            break;
    }
    size_t len = (size_t) f.len;
    char *payload = (char *) p + f.header_len;
    const u8 *k = p + f.header_len - 4;
    for (size_t i = 0; i < len; i++) payload[i] ^= k[i & 3];
    c->rpos += f.header_len + len;
    if (f.opcode <= WEBSOCKET_OPCODE_BINARY) c->ws_fragmented = !f.fin;
    web_conn &m = c->mc;
    m.wsbits = f.bits;
    m.content = payload;
    m.content_len = len;
    switch (f.opcode) {
        case WEBSOCKET_OPCODE_PING: {
            mg_lock l;
            if (c->state == conn_state::open && !c->closing) ws_write_locked(c, WEBSOCKET_OPCODE_PONG, payload, len);
            break;
        }
        case WEBSOCKET_OPCODE_CONNECTION_CLOSE:
            if (!mg_ws_close_valid((const u8 *) payload, len)) {
                ws_fail(c, MG_WS_CLOSE_PROTOCOL_ERROR);
                return false;
            }
            if (!c->ws_close_seen) {
                c->ws_close_seen = true;
                call(c, MG_REQUEST);
                mg_lock l;
                if (c->state == conn_state::open && !c->ws_close_sent && !c->closing)
                    ws_write_locked(c, WEBSOCKET_OPCODE_CONNECTION_CLOSE, payload, len);
                c->closing = true;
                queue_flush_locked(c);
            }
            return false;
        case WEBSOCKET_OPCODE_CONTINUATION:
        case WEBSOCKET_OPCODE_TEXT:
        case WEBSOCKET_OPCODE_BINARY:
            if (c->unfinished) {
                // The stream has begun; from here on its own keep-alive rules apply.
                c->unfinished = false;
                c->deadline = 0;
            }
            if (call(c, MG_REQUEST) == MG_FALSE) {
                mg_lock l;
                c->closing = true;
                queue_flush_locked(c);
                return false;
            }
            break;
        default:  // pong: nothing to do
            break;
    }
    return true;
}

void process_input(conn_impl *c) {
    if (c->kind != conn_kind::http) {
        c->mc.content = c->rbuf.data() + c->rpos;
        c->mc.content_len = c->rlen - c->rpos;
        int r = call(c, MG_RECV);
        if (c->kind == conn_kind::udp || r >= (int) (c->rlen - c->rpos))
            c->rpos = c->rlen;
        else if (r > 0)
            c->rpos += r;
        if (c->rlen - c->rpos > MG_MAX_BODY_SIZE) do_close(c);
        return;
    }
    // A share of the poll: after this many requests or frames the rest of the buffer
    // waits behind the other connections' work.
    int budget = 32;
    while (c->state == conn_state::open && !c->closing && c->rpos < c->rlen && !c->defer.waiting) {
        if (budget-- == 0) {
            if (!c->yielded) {
                c->yielded = true;
                c->pending++;
                asio::post(c->srv->ioc, [c] {
                    c->yielded = false;
                    if (!op_resume(c)) return;
                    process_input(c);
                    start_read(c);
                });
            }
            break;
        }
        // Between requests (and frames): a client that leaves its replies unread waits.
        if ((c->mc.is_websocket || !c->parser) && read_paused(c)) {
            c->paused = true;
            break;
        }
        if (c->mc.is_websocket) {
            if (!ws_frame(c)) break;
        } else {
            if (!http_step(c)) break;
        }
    }
}

// ---- accepting and connecting ----

conn_impl *alloc_conn(mg_server *s, conn_kind kind) {
    mg_lock l;
    conn_impl *c;
    if (!free_ids.empty()) {
        c = &slots[free_ids.front()];
        free_ids.pop_front();
    } else {
        slots.emplace_back();
        c = &slots.back();
        c->mc.conn_id = (u32) (slots.size() - 1);
        c->mc.gen = 1;
    }
    c->reset(s, kind);
    return c;
}

void addr_text(const asio::ip::address &a, char *out, size_t n) {
    if (a.is_v4())
        snprintf(out, n, "::ffff:%s", a.to_v4().to_string().c_str());
    else
        snprintf(out, n, "%s", a.to_v6().to_string().c_str());
}

void fill_endpoints(conn_impl *c, const tcp::endpoint &remote, const tcp::endpoint &local) {
    addr_text(remote.address(), c->mc.remote_ip, sizeof(c->mc.remote_ip));
    addr_text(local.address(), c->mc.local_ip, sizeof(c->mc.local_ip));
    c->mc.remote_port = remote.port();
    c->mc.local_port = local.port();
}

void start_accept(mg_server *s, listener_t *L);

void tls_begin(conn_impl *c, std::shared_ptr<asio::ssl::context> ctx) {
    c->pending++;
    c->sock->async_wait(tcp::socket::wait_read, [c, ctx](const error_code &ec) {
        if (!op_resume(c)) return;
        if (ec) {
            do_close(c);
            return;
        }
        u8 b = 0;
        error_code pe;
        size_t n = c->sock->receive(asio::buffer(&b, 1), tcp::socket::message_peek, pe);
        if (pe || n != 1) {
            do_close(c);
            return;
        }
        if (b != 0x16) {  // not a TLS handshake record: plain HTTP on the TLS port
            c->plain_on_tls = true;
            c->io_ready = true;
            start_read(c);
            return;
        }
        c->tls.emplace(std::move(*c->sock), *ctx);
        c->sock.reset();
        c->pending++;
        c->tls->async_handshake(asio::ssl::stream_base::server, [c](const error_code &hec) {
            if (!op_resume(c)) return;
            if (hec) {
                do_close(c);
                return;
            }
            c->mc.is_ssl = 1;
            c->io_ready = true;
            start_read(c);
            start_write(c);
        });
    });
}

// Before a connection from ip is taken in: the oldest unfinished connection of that address
// gives way when the address holds its share of them, and at the connection cap the oldest
// unfinished one of any address does. False: no place (every open connection is busy).
// Unfinished connections cost a client nothing to hold, so they must not shut out others.
bool make_room(mg_server *s, const char *ip) {
    conn_impl *oldest = nullptr, *oldest_here = nullptr;
    int here = 0, live = 0;
    for (conn_impl *c : s->conns) {
        if (c->kind != conn_kind::http || c->state != conn_state::open) continue;
        live++;
        if (!c->unfinished) continue;
        if (!oldest || c->accepted_seq < oldest->accepted_seq) oldest = c;
        if (strcmp(c->mc.remote_ip, ip) == 0) {
            here++;
            if (!oldest_here || c->accepted_seq < oldest_here->accepted_seq) oldest_here = c;
        }
    }
    conn_impl *victim = nullptr;
    if (s->limits.unfinished_per_ip > 0 && here >= s->limits.unfinished_per_ip)
        victim = oldest_here;
    else if (live >= s->limits.max_conns)
        victim = oldest;
    if (!victim) return s->inbound < s->limits.max_conns;
    if (s->log_evict.due())
        log_printf("webserver: %d connections open, %d unfinished from %s: the oldest unfinished gives way (%u more)\n",
                   live, here, ip, s->log_evict.take());
    do_close(victim);
    return true;
}

void on_accept(mg_server *s, listener_t *L, const error_code &ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted || !L->acc || !L->acc->is_open()) return;
    if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory) {
        // Out of descriptors: the pending connection stays ready, so accepting again at
        // once would spin. Serve the open connections and try again a little later.
        if (s->log_fd.due())
            log_printf("webserver: accept: %s, retrying in 100 ms (%u more)\n", ec.message().c_str(), s->log_fd.take());
        L->retry.emplace(s->ioc, std::chrono::milliseconds(100));
        L->retry->async_wait([s, L](const error_code &tec) {
            if (tec || !L->acc || !L->acc->is_open()) return;
            start_accept(s, L);
        });
        return;
    }
    if (!ec) {
        error_code e1, e2;
        tcp::endpoint re = sock.remote_endpoint(e1), le = sock.local_endpoint(e2);
        char ip[48] = "";
        if (!e1) addr_text(re.address(), ip, sizeof(ip));
        if (!e1 && !make_room(s, ip)) {
            if (s->log_cap.due())
                log_printf("webserver: %d connections open, closing a new one (%u more)\n", s->inbound,
                           s->log_cap.take());
            sock.close(e1);
        } else if (!e1 && !e2) {
            sock.set_option(tcp::no_delay(true), e1);
            conn_impl *c = alloc_conn(s, conn_kind::http);
            fill_endpoints(c, re, le);
            c->sock.emplace(std::move(sock));
            c->deadline = now_ms() + s->limits.deadline_ms;
            c->unfinished = true;
            c->accepted_seq = ++s->accept_seq;
            s->inbound++;
            conns_add(s, c);
            if (L->ssl) {
                c->tls_port = true;
                tls_begin(c, L->ssl);
            } else {
                c->io_ready = true;
                start_read(c);
            }
        }
    }
    start_accept(s, L);
}

void start_accept(mg_server *s, listener_t *L) {
    L->acc->async_accept([s, L](const error_code &ec, tcp::socket sock) { on_accept(s, L, ec, std::move(sock)); });
}

std::shared_ptr<asio::ssl::context> tls_context(const std::string &cert) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    error_code ec;
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 |
                         asio::ssl::context::single_dh_use,
                     ec);
    if (cert.empty()) return nullptr;
    ctx->use_certificate_chain_file(cert, ec);
    if (ec) return nullptr;
    ctx->use_private_key_file(cert, asio::ssl::context::pem, ec);
    if (ec) return nullptr;
    if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) return nullptr;
    return ctx;
}

const char *set_listening(mg_server *s, const char *value, std::string &stored) {
    stored.clear();
    for (const mg_listen_entry &en : mg_listen_parse(value)) {
        bool ok = en.ok;
        const std::string &host = en.host, &shown = en.shown;
        int port = en.port;
        bool ssl = en.ssl;
        std::shared_ptr<asio::ssl::context> ctx;
        if (ssl) {
            ctx = ok ? tls_context(en.cert) : nullptr;
            if (!ctx) {
                log_printf("webserver: SSL cert validation failure, port %.*s\n", (int) shown.size(), shown.c_str());
                log_printf("webserver: => check content of the cert.pem cert file\n");
                continue;
            }
        }
        auto L = std::make_unique<listener_t>();
        error_code ec;
        if (ok) {
            asio::ip::address addr;
            if (host.empty() || host == "::") {
                addr = asio::ip::address_v6::any();
            } else {
                addr = asio::ip::make_address(host, ec);
            }
            if (!ec) {
                tcp::endpoint ep(addr, (unsigned short) port);
                L->acc.emplace(s->ioc);
                L->acc->open(ep.protocol(), ec);
                if (ec && addr.is_v6() && addr.to_v6().is_unspecified()) {  // no IPv6 here
                    ec.clear();
                    ep = tcp::endpoint(asio::ip::address_v4::any(), (unsigned short) port);
                    L->acc->open(ep.protocol(), ec);
                }
                if (!ec && ep.address().is_v6()) L->acc->set_option(asio::ip::v6_only(false), ec);
                ec.clear();
                if (!ec) L->acc->set_option(tcp::acceptor::reuse_address(true), ec);
                if (!ec) L->acc->bind(ep, ec);
                if (!ec) L->acc->listen(asio::socket_base::max_listen_connections, ec);
            }
        }
        if (!ok || ec) {
            log_printf("webserver: cannot bind to port %.*s\n", (int) shown.size(), shown.c_str());
            return "Cannot bind to port";
        }
        log_printf("webserver: OK, port %.*s\n", (int) shown.size(), shown.c_str());
        L->ssl = ctx;
        L->name = shown;
        tcp::endpoint bound = L->acc->local_endpoint(ec);
        if (!stored.empty()) stored += ",";
        stored += (ssl ? "ssl://" : "");
        stored += bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
        stored += ":" + std::to_string(bound.port());
        start_accept(s, L.get());
        s->listeners.push_back(std::move(L));
    }
    return nullptr;
}

struct lock_maker {
    lock_maker() { lock_init(&mongoose_lock, "&mongoose_lock", true); }
} lock_maker_once;

}  // namespace

// ---- public operations ----

mg_server *mg_create_server(void *param, mg_handler_t handler) {
    signal(SIGPIPE, SIG_IGN);
    static bool tls_ready;
    if (!tls_ready) {
        OPENSSL_init_ssl(0, nullptr);
        tls_ready = true;
    }
    mg_server *s = new mg_server;
    s->param = param;
    s->handler = handler;
    s->work.emplace(s->ioc.get_executor());
    s->poll_thread = std::this_thread::get_id();
    for (int i = 0; i < N_OPTIONS; i++) {
        s->option_set[i] = default_options[i][1] != nullptr;
        if (s->option_set[i]) s->options[i] = default_options[i][1];
    }
    return s;
}

void mg_destroy_server(mg_server **sp) {
    if (!sp || !*sp) return;
    mg_server *s = *sp;
    for (auto &L : s->listeners) {
        error_code ec;
        if (L->acc) L->acc->close(ec);
        if (L->retry) L->retry->cancel();
    }
    std::vector<conn_impl *> open = s->conns;
    for (conn_impl *c : open) do_close(c);
    for (int i = 0; i < 2000 && !s->conns.empty(); i++) {
        s->ioc.run_one_for(std::chrono::milliseconds(1));
        s->ioc.poll();
    }
    s->work.reset();
    s->ioc.poll();
    s->listeners.clear();
    {
        mg_lock l;
        s->flush_list.clear();
    }
    delete s;
    *sp = nullptr;
}

const char *mg_set_option(mg_server *s, const char *name, const char *value) {
    for (int i = 0; i < N_OPTIONS; i++) {
        if (strcmp(name, default_options[i][0]) != 0) continue;
        if (strcmp(name, "listening_port") == 0) {
            std::string stored;
            const char *err = set_listening(s, value, stored);
            s->options[i] = stored;
            s->option_set[i] = true;
            return err;
        }
        s->option_set[i] = value != nullptr;
        s->options[i] = value ? value : "";
        return nullptr;
    }
    return "No such option";
}

const char *mg_get_option(const mg_server *s, const char *name) {
    for (int i = 0; i < N_OPTIONS; i++)
        if (strcmp(name, default_options[i][0]) == 0) return s->option_set[i] ? s->options[i].c_str() : "";
    return nullptr;
}

void mg_set_limits(mg_server *s, const mg_limits &limits) { s->limits = limits; }

void mg_wakeup(mg_server *s) {
    if (s) wake(s);
}

namespace {

// ---- deferred replies (poll task) ----

// The owed reply goes out through the handler; then the connection's next requests.
void defer_deliver(conn_impl *c) {
    std::string body;
    {
        mg_lock l;
        if (c->state != conn_state::open || !mg_defer_take(c->defer, &body)) return;
    }
    web_conn &m = c->mc;
    m.content = body.data();
    m.content_len = body.size();
    int r = call(c, MG_DEFERRED);
    m.content = nullptr;
    m.content_len = 0;
    if (r == MG_FALSE && c->reply.st == mg_reply_state::none && !c->raw_any)
        simple_reply(c, 404, !c->keep_alive);
    else
        finish_reply(c);
    if (c->state != conn_state::open || c->closing) return;
    c->paused = false;
    process_input(c);
    start_read(c);
}

void defer_deliver_due(mg_server *s) {
    std::vector<conn_impl *> &list = s->defer_work;
    {
        mg_lock l;
        if (s->defer_due.empty()) return;
        for (const mg_defer_t &t : s->defer_due) {
            conn_impl *c = &slots[t.conn_id];
            if (c->mc.gen == t.gen && c->defer.seq == t.seq) list.push_back(c);
        }
        s->defer_due.clear();
    }
    for (conn_impl *c : list) defer_deliver(c);
    list.clear();
}

// Connections past their deadline close; paused readers whose backlog drained resume.
void sweep(mg_server *s) {
    s64 t = now_ms();
    std::vector<conn_impl *> &list = s->scratch;
    list = s->conns;
    for (conn_impl *c : list) {
        if (c->state != conn_state::open) continue;
        if (c->defer.waiting) {
            bool due;
            {
                mg_lock l;
                due = mg_defer_expire(c->defer, t);
            }
            if (due) defer_deliver(c);
            if (c->state != conn_state::open) continue;
        }
        if (c->paused) try_resume(c);
        if (c->deadline && t >= c->deadline && c->state == conn_state::open) do_close(c);
    }
    list.clear();
}

}  // namespace

int mg_poll_server(mg_server *s, int wait_ms) {
    s->poll_thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    int n = 0;
    if (wait_ms > 0) n += (int) s->ioc.run_one_for(std::chrono::milliseconds(wait_ms));
    defer_deliver_due(s);
    // A bounded number of handlers per round: a client that keeps its socket readable
    // gets one read per round like everyone else, and the poll returns.
    size_t budget = 64 + 2 * s->conns.size();
    for (int round = 0; round < 16; round++) {
        size_t k = 0;
        while (k < budget && s->ioc.poll_one()) k++;
        n += (int) k;
        bool f = flush_all(s);
        if (!k && !f) break;
    }
    s64 t = now_ms();
    if (t >= s->next_sweep) {
        s->next_sweep = t + 100;
        sweep(s);
    }
    std::vector<conn_impl *> &list = s->scratch;
    list = s->conns;
    for (conn_impl *c : list)
        if (c->state == conn_state::open) call(c, MG_POLL);
    list.clear();
    flush_all(s);
    return n;
}

web_conn *mg_next(mg_server *s, web_conn *mc) {
    size_t i = 0;
    if (mc) {
        // A connection knows its place: walking every connection stays linear.
        conn_impl *c = mc->conn_id < slots.size() ? &slots[mc->conn_id] : nullptr;
        if (c && &c->mc == mc && c->conns_at < s->conns.size() && s->conns[c->conns_at] == c) {
            i = c->conns_at;
        } else {
            while (i < s->conns.size() && &s->conns[i]->mc != mc) i++;
        }
        i++;
    }
    for (; i < s->conns.size(); i++)
        if (s->conns[i]->state == conn_state::open) return &s->conns[i]->mc;
    return nullptr;
}

web_conn *mg_connect(mg_server *s, const char *address) {
    if (!s || !address) return nullptr;
    std::string a = address;
    bool is_udp = false;
    if (a.rfind("udp://", 0) == 0) {
        is_udp = true;
        a = a.substr(6);
    } else if (a.rfind("tcp://", 0) == 0) {
        a = a.substr(6);
    }
    std::string host, port;
    if (!a.empty() && a[0] == '[') {
        size_t j = a.find("]:");
        if (j == std::string::npos) return nullptr;
        host = a.substr(1, j - 1);
        port = a.substr(j + 2);
    } else {
        size_t j = a.rfind(':');
        if (j == std::string::npos) return nullptr;
        host = a.substr(0, j);
        port = a.substr(j + 1);
    }
    error_code ec;
    if (is_udp) {
        udp::resolver r(s->ioc);
        auto res = r.resolve(host, port, ec);
        if (ec || res.empty()) return nullptr;
        udp::endpoint ep = res.begin()->endpoint();
        conn_impl *c = alloc_conn(s, conn_kind::udp);
        {
            mg_lock l;
            c->usock.emplace(s->ioc);
            c->usock->open(ep.protocol(), ec);
            if (!ec) c->usock->connect(ep, ec);
            if (!ec) {
                udp::endpoint le = c->usock->local_endpoint(ec);
                addr_text(ep.address(), c->mc.remote_ip, sizeof(c->mc.remote_ip));
                addr_text(le.address(), c->mc.local_ip, sizeof(c->mc.local_ip));
                c->mc.remote_port = ep.port();
                c->mc.local_port = le.port();
            }
            c->connected = true;
        }
        asio::post(s->ioc, [s, c, bad = (bool) ec] {
            conns_add(s, c);
            if (bad) {
                do_close(c);
                return;
            }
            start_read(c);
        });
        if (ec) return nullptr;
        return &c->mc;
    }
    tcp::resolver r(s->ioc);
    auto res = r.resolve(host, port, ec);
    if (ec || res.empty()) return nullptr;
    tcp::endpoint ep = res.begin()->endpoint();
    conn_impl *c = alloc_conn(s, conn_kind::tcp_out);
    {
        mg_lock l;
        c->sock.emplace(s->ioc);
    }
    asio::post(s->ioc, [s, c, ep] {
        conns_add(s, c);
        c->pending++;
        c->sock->async_connect(ep, [c](const error_code &cec) {
            if (!op_resume(c)) return;
            c->mc.status_code = cec ? cec.value() : 0;
            if (!cec) {
                error_code e1, e2;
                fill_endpoints(c, c->sock->remote_endpoint(e1), c->sock->local_endpoint(e2));
                c->sock->set_option(tcp::no_delay(true), e1);
                c->connected = true;
            }
            call(c, MG_CONNECT);
            if (cec) {
                do_close(c);
                return;
            }
            start_read(c);
            start_write(c);
        });
    });
    return &c->mc;
}

size_t mg_write(web_conn *mc, const void *data, size_t len) {
    mg_lock l;
    conn_impl *c = writable_locked(mc);
    if (!c) return 0;
    c->raw_any = true;
    return raw_write_locked(c, data, len);
}

size_t mg_vprintf(web_conn *mc, const char *fmt, va_list ap) {
    mg_lock l;
    conn_impl *c = writable_locked(mc);
    if (!c) return 0;
    c->raw_any = true;
    vappendf_locked(c, fmt, ap);
    return c->sbuf.size();
}

size_t mg_printf(web_conn *mc, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    size_t r = mg_vprintf(mc, fmt, ap);
    va_end(ap);
    return r;
}

size_t mg_websocket_write(web_conn *mc, int opcode, const char *data, size_t len) {
    mg_lock l;
    conn_impl *c = writable_locked(mc);
    if (!c) return 0;
    return ws_write_locked(c, opcode, data, len);
}

size_t mg_websocket_printf(web_conn *mc, int opcode, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    str_fmt_t t(fmt, ap);
    va_end(ap);
    return mg_websocket_write(mc, opcode, t.p, t.len);
}

size_t mg_websocket_writev(web_conn *mc, int opcode, const mg_iov *iov, int n) {
    mg_lock l;
    conn_impl *c = writable_locked(mc);
    if (!c) return 0;
    return ws_writev_locked(c, opcode, iov, n);
}

mg_defer_t mg_defer_begin(web_conn *mc, int timeout_ms, const char *timeout_body) {
    mg_lock l;
    conn_impl *c = writable_locked(mc);
    mg_defer_t t;
    if (!c || c->kind != conn_kind::http || c->mc.is_websocket) return t;
    if (!mg_defer_open(c->defer, now_ms(), timeout_ms, timeout_body, &t.seq)) return t;
    t.conn_id = c->mc.conn_id;
    t.gen = c->mc.gen;
    // The time-out answer is the layer's: the request deadline must not close it first.
    if (c->deadline) c->deadline = std::max(c->deadline, c->defer.deadline + c->srv->limits.deadline_ms);
    return t;
}

bool mg_defer_complete(const mg_defer_t &t, const char *body, size_t len) {
    mg_lock l;
    if (t.seq == 0 || t.conn_id >= slots.size()) return false;
    conn_impl *c = &slots[t.conn_id];
    if (c->state != conn_state::open || c->mc.gen != t.gen || !mg_defer_fill(c->defer, t.seq, body, len))
        return false;
    c->srv->defer_due.push_back(t);
    wake(c->srv);
    return true;
}

mg_handle_t mg_conn_handle(const web_conn *mc) {
    mg_lock l;
    conn_impl *c = writable_locked(mc);
    if (!c) return 0;
    return ((u64) c->mc.conn_id << 32) | c->mc.gen;
}

web_conn *mg_handle_conn(mg_handle_t h) {
    mg_lock l;
    u32 id = (u32) (h >> 32), gen = (u32) h;
    if (!h || id >= slots.size()) return nullptr;
    conn_impl *c = &slots[id];
    if (c->state != conn_state::open || c->closing || c->mc.gen != gen) return nullptr;
    return &c->mc;
}

size_t mg_websocket_write_h(mg_handle_t h, int opcode, const char *data, size_t len) {
    mg_lock l;
    web_conn *mc = mg_handle_conn(h);
    if (!mc) return 0;
    return ws_write_locked(&slots[mc->conn_id], opcode, data, len);
}

bool mg_conn_open(const web_conn *mc) {
    mg_lock l;
    return writable_locked(mc) != nullptr;
}

size_t mg_send_backlog(const web_conn *mc) {
    mg_lock l;
    conn_impl *c = lookup_locked(mc);
    return c ? c->backlog() : 0;
}

void mg_send_status(web_conn *mc, int status) {
    mg_lock l;
    conn_impl *c = writable_locked(mc);
    if (!c || c->reply.st != mg_reply_state::none) return;
    char code[8];
    std::string_view code_t(code, std::to_chars(code, code + sizeof(code), status).ptr - code);
    put_locked(c, {"HTTP/1.1 ", code_t, " ", mg_status_message(status), "\r\n"});
    c->reply.st = mg_reply_state::headers;
    c->mc.status_code = status;
}

void mg_send_header(web_conn *mc, const char *name, const char *value) {
    mg_lock l;
    conn_impl *c = writable_locked(mc);
    if (!c) return;
    if (c->reply.st == mg_reply_state::none) mg_send_status(mc, 200);
    if (c->reply.st != mg_reply_state::headers) return;
    mg_reply_header(c->reply, name, value, c->keep_alive);
    put_locked(c, {name, ": ", value ? value : "(null)", "\r\n"});
}

size_t mg_send_data(web_conn *mc, const void *data, int len) {
    mg_lock l;
    conn_impl *c = writable_locked(mc);
    if (!c || len < 0) return 0;
    if (c->kind != conn_kind::http || c->mc.is_websocket) return raw_write_locked(c, data, len);
    mg_reply &r = c->reply;
    if (r.st == mg_reply_state::none) mg_send_status(mc, 200);
    if (r.st == mg_reply_state::headers) end_headers_locked(c);
    if (r.head) {
        r.sent += len;
        return c->sbuf.size();
    }
    if (r.st == mg_reply_state::chunked) {
        if (len == 0) return c->sbuf.size();
        char h[24];
        int hn = mg_reply_chunk_line(h, sizeof(h), (size_t) len);
        raw_write_locked(c, h, hn);
        raw_write_locked(c, data, len);
        raw_write_locked(c, "\r\n", 2);
    } else {
        raw_write_locked(c, data, len);
    }
    r.sent += len;
    return c->sbuf.size();
}

size_t mg_send_data_ref(web_conn *mc, const void *data, size_t len, void (*release)(void *), void *arg) {
    return mg_send_file_ref(mc, data, len, -1, 0, release, arg);
}

size_t mg_send_file_ref(web_conn *mc, const void *data, size_t len, int fd, off_t off, void (*release)(void *),
                        void *arg) {
    bool taken = false;
    size_t r = 0;
    {
        mg_lock l;
        conn_impl *c = writable_locked(mc);
        if (c && c->kind == conn_kind::http && !c->mc.is_websocket && len > 0) {
            mg_reply &rp = c->reply;
            if (rp.st == mg_reply_state::none) mg_send_status(mc, 200);
            if (rp.st == mg_reply_state::headers) end_headers_locked(c);
            if (rp.head) {
                rp.sent += len;
            } else {
                if (rp.st == mg_reply_state::chunked) {
                    char h[24];
                    int hn = mg_reply_chunk_line(h, sizeof(h), len);
                    raw_write_locked(c, h, hn);
                }
                taken = c->state == conn_state::open && !c->closing &&
                        ref_write_locked(c, data, len, release, arg, fd, off);
                if (taken && rp.st == mg_reply_state::chunked) raw_write_locked(c, "\r\n", 2);
                if (taken) rp.sent += len;
            }
            r = c->sbuf.size() + c->sref_bytes;
        } else if (c) {
            r = mg_send_data(mc, data, (int) len);
        }
    }
    if (!taken && release) release(arg);
    return r;
}

size_t mg_printf_data(web_conn *mc, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    str_fmt_t t(fmt, ap);
    va_end(ap);
    return mg_send_data(mc, t.p, t.len);
}

void mg_send_file_headers(web_conn *mc, int status, s64 mtime, s64 size, const char *mime, int mime_len) {
    char date[64], lm[64], etag[64];
    mg_gmt_time_string(date, sizeof(date), time(nullptr));
    mg_gmt_time_string(lm, sizeof(lm), (time_t) mtime);
    etag_text(etag, sizeof(etag), mtime, size);
    mg_lock l;
    conn_impl *c = writable_locked(mc);
    if (!c || c->reply.st != mg_reply_state::none) return;
    char code[8], len[24];
    std::string_view code_t(code, std::to_chars(code, code + sizeof(code), status).ptr - code), len_t;
    if (size >= 0) len_t = std::string_view(len, std::to_chars(len, len + sizeof(len), (long long) size).ptr - len);
    put_locked(c, {"HTTP/1.1 ", code_t, " ", mg_status_message(status), "\r\nDate: ", date, "\r\nLast-Modified: ", lm,
                   "\r\nEtag: ", etag, "\r\nContent-Type: ", std::string_view(mime, mime_len > 0 ? mime_len : 0),
                   "\r\nConnection: ", c->keep_alive ? "keep-alive" : "close", "\r\n",
                   size >= 0 ? "Content-Length: " : "", len_t, size >= 0 ? "\r\n" : ""});
    c->reply.st = mg_reply_state::headers;
    c->reply.conn_close_hdr = true;
    c->mc.status_code = status;
    if (size >= 0) c->reply.clen = size;
}

const char *mg_get_header(const web_conn *mc, const char *name) {
    if (!mc) return nullptr;
    for (int i = 0; i < mc->num_headers; i++)
        if (mc->http_headers[i].name && strcasecmp(mc->http_headers[i].name, name) == 0) return mc->http_headers[i].value;
    return nullptr;
}
