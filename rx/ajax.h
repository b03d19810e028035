#pragma once
// Plain HTTP endpoints answered from the stream table's names ("VER", "status", ...).
#include <string>

#include "support/types.h"

struct web_conn;

// Body (heap, the caller frees it), null when the path is no endpoint, AJAX_REFUSED
// (web/web.h) when the endpoint refused the request, AJAX_DEFERRED when the answer comes
// later through the web layer's deferred reply ("s-meter").
char *rx_server_ajax(web_conn *mc, char *fwd_ip);

// The client counts as local: its raw peer is private or loopback and no trusted proxy
// forwarded another address for it.
bool ajax_client_local(web_conn *mc, const char *fwd_ip);

// S-meter requests: the reading comes from a task of its own, which gives up after
// SMETER_WAIT_MS; the reply is deferred, and the web layer answers "no reading" itself
// after SMETER_REPLY_MS should the task not have answered by then.
#define SMETER_WAIT_MS 2500
#define SMETER_REPLY_MS 4000
// The sleep between looks at an empty frame queue (ms).
#define SMETER_POLL_MS 100
#define SMETER_NO_READING "s-meter: no reading\n"
#define SMETER_BUSY "s-meter: all channels busy\n"

// The reading (dBm) from the SND frames on a loop-back connection's output queue: once
// four frames each read within 0.5 dB of the one before, when the connection stops, or
// after wait_ms with the last reading. False when no frame came at all. In a task.
struct conn_t;
bool smeter_read(conn_t *snd, u32 wait_ms, int *dBm);

// The "/snr" body: the valid measurement records, newest first.
std::string ajax_snr_json();

// The one-time upload key check (tests stand in).
extern bool (*ajax_key_take)(const char *key);

// The status text (heap).
char *ajax_status_text();
