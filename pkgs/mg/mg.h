#pragma once
// The web server layer: HTTP/1.1, HTTPS and WebSocket transport with one server object,
// non-blocking sockets polled by one task, per-connection buffers and an event callback.
// Plain header: the implementation (Boost.Asio, Beast's parser, OpenSSL) stays in mg/*.cpp.
#include <cstdarg>
#include <cstddef>
#include <sys/types.h>
#include <ctime>

#include "support/task.h"
#include "support/types.h"

// Events handed to the callback.
enum mg_event {
    MG_POLL = 100,          // every connection, once per poll
    MG_CONNECT = 101,       // outgoing connection done; status_code = 0 or an errno value
    MG_AUTH = 102,          // before each request; 0 refuses with 401
    MG_REQUEST = 103,       // an HTTP request, or one WebSocket frame (wsbits, content)
    MG_REPLY = 104,         // (not produced: outgoing connections get MG_RECV)
    MG_RECV = 105,          // outgoing connection: content holds what was received;
                            // the answer is the number of bytes consumed
    MG_CLOSE = 106,         // the connection is closing; its record is reused afterwards
    MG_WS_HANDSHAKE = 107,  // before the 101 answer; 1 = the handler answered itself
    MG_WS_CONNECT = 108,    // the WebSocket is up
    MG_CACHE_INFO = 109,    // handler sets cache_size/cache_mtime; 1 = may answer 304
    MG_CACHE_RESULT = 110,  // after every MG_CACHE_INFO answered 1; is_not_modified holds
                            // the verdict (304 follows when set)
    MG_DEFERRED = 111,      // a deferred reply is due: content holds its body (mg_defer.h)
};

enum mg_result { MG_FALSE = 0, MG_TRUE = 1, MG_MORE = 2 };

// WebSocket opcodes.
enum {
    WEBSOCKET_OPCODE_CONTINUATION = 0x0,
    WEBSOCKET_OPCODE_TEXT = 0x1,
    WEBSOCKET_OPCODE_BINARY = 0x2,
    WEBSOCKET_OPCODE_CONNECTION_CLOSE = 0x8,
    WEBSOCKET_OPCODE_PING = 0x9,
    WEBSOCKET_OPCODE_PONG = 0xa,
};

#define MG_MAX_HTTP_HEADERS 30
#define MG_MAX_REQUEST_SIZE 16384      // header bytes, or any later line, without its end: 413
#define MG_MAX_BODY_SIZE (16 << 20)    // request bodies above: 413 whatever the limits say
#define MG_MAX_WS_PAYLOAD 65535        // inbound frames above: close 1009
#define MG_WS_SEND_CAP (4 << 20)       // WebSocket send backlog: further frames dropped
#define MG_HTTP_SEND_CAP (64 << 20)    // HTTP reply backlog: connection closed

struct mg_header {
    const char *name;
    const char *value;
};

// Per-connection view handed to the callback (`mc`). Its fields belong to the polling
// task; other tasks use a web_conn only through the writers below.
struct web_conn {
    const char *request_method;  // "GET", "POST", ...
    char *uri;                   // URL-decoded path; the handler may clean it in place
    const char *http_version;    // "1.0" or "1.1"
    const char *query_string;    // text after '?', or null
    char remote_ip[48];          // IPv4 peers as "::ffff:a.b.c.d"
    char local_ip[48];
    unsigned short remote_port, local_port;
    int num_headers;
    mg_header http_headers[MG_MAX_HTTP_HEADERS];
    char *content;  // request body, WebSocket frame payload, or received bytes (MG_RECV)
    size_t content_len;

    u1_t is_ssl;       // the connection uses TLS
    int is_websocket;  // upgraded
    int status_code;   // status sent (0 until a status line is written)
    int wsbits;        // first byte of the current frame; low 4 bits = opcode

    // Cache validation (MG_CACHE_INFO / MG_CACHE_RESULT).
    int cache_size;
    s64 cache_mtime;
    u1_t is_not_modified;
    u1_t has_inm, etag_match;
    char etag[64], client_etag[64];
    u1_t has_ims, not_mod_since;
    s64 file_time, client_time;

    void *server_param;      // mg_create_server's param
    void *connection_param;  // user pointer; the program clears it on close

    // Handle: slot id and generation. The record's memory is never freed; the
    // generation changes when the connection closes, so a stale handle finds nothing.
    u32 conn_id;
    u32 gen;
};

struct mg_server;
typedef int (*mg_handler_t)(web_conn *mc, mg_event ev);

// A connection handle: (slot id << 32) | generation; 0 is no connection.
typedef u64 mg_handle_t;

// The buffer lock: every send-buffer operation runs inside it; recursive, so a task that
// holds it may compose several frames in one piece.
extern lock_t mongoose_lock;

// Bounds that keep one client, or many, from holding the server's memory or time.
struct mg_limits {
    int deadline_ms = 30000;  // to complete a request, a handshake, or the next request
    int max_conns = 256;      // accepted connections open at once; at the cap a new one takes the
                              // place of the oldest unfinished one, else it is closed at once
    int unfinished_per_ip = 32;  // connections of one address that have not completed their first
                                 // request or WebSocket data frame; more: its oldest gives way (0: no bound)
    size_t body_max = 64 << 10;     // request body, unless body_limit says otherwise
    size_t body_total = 8 << 20;    // request bodies buffered by all connections: then 503
    size_t reply_pause = 256 << 10; // nothing more is read from a client whose send backlog is above
    size_t send_total = 64 << 20;   // all send buffers: then data frames dropped, reading paused
    // Body limit of a request whose headers are complete (uri, method, headers set); 0 keeps
    // body_max. Runs in the polling task.
    size_t (*body_limit)(const web_conn *mc) = nullptr;
    // Trace bits of the program (bit 4: cache validation lines); may change at any time.
    const int *trace = nullptr;
};

mg_server *mg_create_server(void *server_param, mg_handler_t handler);
void mg_set_limits(mg_server *server, const mg_limits &limits);
// Any task: a poll waiting in mg_poll_server returns now (a frame was queued elsewhere).
void mg_wakeup(mg_server *server);
void mg_destroy_server(mg_server **server);  // tests; closes everything
const char *mg_set_option(mg_server *server, const char *name, const char *value);
const char *mg_get_option(const mg_server *server, const char *name);
// Runs what is ready without waiting (wait_ms 0), or waits up to wait_ms for the first
// event or an mg_wakeup. Each connection gets a share of the poll. Returns the number of
// handlers run.
int mg_poll_server(mg_server *server, int wait_ms);
// Iterates the open connections (null starts, null ends).
web_conn *mg_next(mg_server *server, web_conn *mc);
// Outgoing connection: "udp://host:port", "tcp://host:port" or "host:port" (TCP).
// Host names are resolved at once. Null on failure.
web_conn *mg_connect(mg_server *server, const char *address);

// Writers. All may be called from any task; writes to a closed or closing connection are
// dropped (result 0).
size_t mg_write(web_conn *mc, const void *data, size_t len);
size_t mg_printf(web_conn *mc, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
size_t mg_vprintf(web_conn *mc, const char *fmt, va_list ap);
// One unfragmented unmasked frame; result: the send buffer's length, 0 when dropped (not
// a WebSocket, closed, any frame but a close past MG_WS_SEND_CAP, or a data frame while
// all send buffers together hold mg_limits.send_total). A record pointer may be reused
// by a later client once its connection closed: tasks that may outlive a connection keep
// a handle (mg_conn_handle) and write through mg_websocket_write_h.
size_t mg_websocket_write(web_conn *mc, int opcode, const char *data, size_t len);

// One frame whose payload is the pieces in order (no copy into a staging buffer).
struct mg_iov {
    const void *p;
    size_t len;
};
size_t mg_websocket_writev(web_conn *mc, int opcode, const mg_iov *iov, int n);

mg_handle_t mg_conn_handle(const web_conn *mc);
// Frame to a connection by handle: dropped (0) unless the handle's connection is open.
size_t mg_websocket_write_h(mg_handle_t h, int opcode, const char *data, size_t len);
// Under mongoose_lock: the connection of a handle when it is still open, else null.
web_conn *mg_handle_conn(mg_handle_t h);
// The connection is open (not closing, not closed). Takes the lock.
bool mg_conn_open(const web_conn *mc);
// Bytes waiting in the connection's send buffer.
size_t mg_send_backlog(const web_conn *mc);

// Replies (web_server task, inside the callback).
void mg_send_status(web_conn *mc, int status);
void mg_send_header(web_conn *mc, const char *name, const char *value);
// Body bytes. With headers still open: a Content-Length header sent before makes a plain
// body; else HTTP/1.1 gets chunked transfer, HTTP/1.0 a close-delimited body.
size_t mg_send_data(web_conn *mc, const void *data, int len);
size_t mg_printf_data(web_conn *mc, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Body bytes sent from where they are, without a copy (same rules as mg_send_data): they
// must stay unchanged until release(arg) runs, in the polling task, once they are written
// or dropped (at once when nothing is to be sent). Release may run under mongoose_lock.
size_t mg_send_data_ref(web_conn *mc, const void *data, size_t len, void (*release)(void *), void *arg);
// The same, for bytes that are also in file `fd` from offset `off` (held open until release):
// a plain socket sends them from the file with sendfile, without copying them; TLS from `data`.
size_t mg_send_file_ref(web_conn *mc, const void *data, size_t len, int fd, off_t off, void (*release)(void *),
                        void *arg);
// Status line, Date, Last-Modified, Etag, Content-Type, Connection, and Content-Length
// when size >= 0. The Etag is the one cache validation compares ("\"%lx.%lld\"").
void mg_send_file_headers(web_conn *mc, int status, s64 mtime, s64 size, const char *mime, int mime_len);
const char *mg_status_message(int status);

const char *mg_get_header(const web_conn *mc, const char *name);
const char *mg_get_mime_type(const char *path, const char *default_mime_type);
// Form and query handling. mg_url_decode returns the length or -1 when dst is too small;
// is_form: '+' becomes a blank.
int mg_url_decode(const char *src, size_t src_len, char *dst, size_t dst_len, int is_form);
size_t mg_url_encode(const char *src, size_t src_len, char *dst, size_t dst_len);
// Value of a variable of the query string (GET) or the urlencoded body (POST); length,
// -1 not found, -2 dst too small.
int mg_get_var(const web_conn *mc, const char *name, char *dst, size_t dst_len);
// One part of a multipart/form-data body: returns the bytes the part took (0: no more).
int mg_parse_multipart(const char *buf, int buf_len, char *var_name, int var_name_len, char *file_name,
                       int file_name_len, const char **data, int *data_len);
// In place: after every '/' or '\\' drop further slashes and "." and ".." segments.
void mg_clean_path(char *path);
// "%a, %d %b %Y %H:%M:%S GMT"
void mg_gmt_time_string(char *buf, size_t buf_len, time_t t);
// If-Modified-Since forms; 0 when none yields a valid time.
time_t mg_parse_date_string(const char *datetime);
