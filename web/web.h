#pragma once
// The server's side of the web server: listeners, the request handler, and the
// web_server task that polls the layer and writes every connection's queued frames.
#include <atomic>

#include "support/types.h"

struct web_conn;
struct mg_server;
struct conn_t;

extern mg_server *webserver;
extern u1_t nocache, webserver_caching;
extern std::atomic<u64> web_bytes_served;  // read by the statistics task
extern const char *web_server_name;
// The task's longest wait for socket readiness or a queued frame (tests lengthen it).
extern std::atomic<int> web_poll_ms;

void webserver_start(int phase);
int web_event(web_conn *mc, int event);
int web_request(web_conn *mc, int event);
void web_server(void *param);
web_conn *webserver_connect(const char *address);

// The receiver's side, which the receiver (rx/) fills from a static initialiser; the handler
// calls it through these pointers so that tests can stand in (null: none).
// Connection records for WebSockets (mode 0 find or create on the first frame, 1 find,
// 2 close).
typedef conn_t *(*web_conn_record_t)(int mode, web_conn *mc, int flags);
extern web_conn_record_t web_conn_record;
typedef int (*web_conn_count_t)(int kind, int flags, conn_t *conn);
extern web_conn_count_t web_conn_count;
// Endpoint body (heap, the caller frees it), null when the path is no endpoint, or
// AJAX_REFUSED when the endpoint answered or refused the request itself.
#define AJAX_REFUSED ((char *) -1)
// The endpoint took a deferred reply (pkgs/mg/mg_defer.h): its body comes as MG_DEFERRED.
#define AJAX_DEFERRED ((char *) -2)
typedef char *(*web_ajax_t)(web_conn *mc, char *fwd_ip);
extern web_ajax_t web_ajax;
// The WebSockets' streams, which the receiver fills from a static initialiser (null: none).
struct web_ws_hooks_t {
    // A browser's frame for its connection's stream, queued for the stream's task; false
    // when the socket is to close (no record, or one that takes no more).
    bool (*frame)(web_conn *mc);
    // Writes the connection's queued frames as binary frames, telling dropped(mc, rv) of
    // each one the socket did not take; true when one was written.
    bool (*write)(web_conn *mc, void (*dropped)(web_conn *mc, int rv));
    // Between polls: a stream waiting for a channel is looked at; true while one waits.
    bool (*pending_poll)();
    // "camp" in a page's query: the next stream may camp on a busy channel.
    void (*camp_request)();
};
extern web_ws_hooks_t web_ws_hooks;
// Sets the three; webserver_test_reset restores what was set here.
void web_rx_hooks(web_conn_record_t record, web_conn_count_t count, web_ajax_t ajax);

// The client is a signed-in administrator (the connection records answer; null: none is).
typedef bool (*web_conn_is_admin_t)(web_conn *mc);
extern web_conn_is_admin_t web_conn_is_admin;

// Each file sent (WEB_SERVED_SENT) or answered from the browser's cache (WEB_SERVED_CACHED)
// goes to this hook, which the receiver fills to tell browsers from programs (null: none).
#define WEB_SERVED_SENT 103
#define WEB_SERVED_CACHED 110
extern void (*web_served_hook)(int event, const char *ip, const char *fwd_ip, const char *uri);

// Tests reset the module's once-only state.
void webserver_test_reset();
