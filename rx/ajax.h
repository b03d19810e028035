#pragma once
// Plain HTTP endpoints answered from the stream table's names ("VER", "status", ...).
#include "support/types.h"

struct web_conn;

// Body (heap, the caller frees it), null when the path is no endpoint, AJAX_REFUSED
// (web/web.h) when the endpoint refused the request.
char *rx_server_ajax(web_conn *mc, char *fwd_ip);

// The client counts as local: its raw peer is private or loopback and no trusted proxy
// forwarded another address for it.
bool ajax_client_local(web_conn *mc, const char *fwd_ip);

// Longest wait of an S-meter request for its measuring task (ms): the reading comes from
// a task of its own, and the request gives up after this.
#define SMETER_WAIT_MS 2500
// Where the measuring task would read its frames from: the sleep between polls (ms).
#define SMETER_POLL_MS 100

// The one-time upload key check (tests stand in).
extern bool (*ajax_key_take)(const char *key);

// The status text (heap).
char *ajax_status_text();
