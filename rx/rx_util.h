#pragma once
// Services around the connection records: user log, counts, kicks, the user list, the
// configuration texts for a browser, geolocation and the debug/info signals.
#include "support/kstr.h"
#include "support/types.h"

struct conn_t;
struct cfg_t;

#define USER_LOG_ARRIVED 0
#define USER_LOG_PERIODIC 1
#define USER_LOG_LEAVING 3
void rx_conn_user_log(conn_t *conn, int kind);

// kind: 0 SND not internal, 1 SND (flags bit 0: not preemptible), 2 TDoA service,
// 3 API clients, 4 privileged listeners besides conn's partner, 5 admin/mfg with auth,
// 6 logged-in administrators.
#define CONN_COUNT_USERS 0
#define CONN_COUNT_SND 1
#define CONN_COUNT_TDOA 2
#define CONN_COUNT_API 3
#define CONN_COUNT_PRIV 4
#define CONN_COUNT_ADMIN 5
#define CONN_COUNT_ADMIN_LOGGED 6
int rx_conn_count(int kind, int flags, conn_t *conn);

#define KICK_CHAN 0
#define KICK_USERS 1
#define KICK_ALL 2
#define KICK_ADMIN 3
void rx_server_kick(int kind, int rx_chan);

// Heap text; the caller frees it.
char *rx_users_json(bool admin);
void rx_send_config(conn_t *conn);

// Both write conn->geo only while the record still holds the connection it held at their start.
void rx_geoloc_task(void *conn);
// Forgets what the services said of every address.
void rx_geoloc_cache_clear();
bool rx_geoloc_query(conn_t *conn, const char *url, const char *country_key, const char *region_key, int host);
// Base address of geolocation service i (0-2): admin setting "geoloc_service%d" or the default.
char *rx_geoloc_service(int i);
// The HTTP GET the geolocation uses (tests may put a stand-in in).
typedef kstr (*rx_http_get_t)(const char *url, int timeout_sec, int *status);
extern rx_http_get_t rx_geoloc_get;

void rx_signals_init();
// The work of the signals, also for tests.
void rx_signal_debug();
void rx_signal_info();

// In-memory seconds-per-address of the 24-hour limit ("cfg_ipl").
extern cfg_t cfg_ipl_s;
extern cfg_t *const cfg_ipl;
void cfg_ipl_init();
// Adds secs to the entry under key (a missing one counts from 0) and returns the new total,
// all under the object's lock, so a clear never falls between the read and the write.
int cfg_ipl_add(const char *key, int secs);
// The daily clear: the same object emptied in place under its lock, so the tasks that read
// or count in it meanwhile see either the old entries or none.
void cfg_ipl_clear();
// Carrier offset of the synchronous-AM demodulator of a channel (Hz).
float sam_carrier_offset(int rx_chan);
