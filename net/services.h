#pragma once
// Network services as the rest of the server uses them. The start creates the service
// tasks ("pvt_NET", "pub_NET", "get_TZ", "misc_NET", "reg_public", "file_GET", besides the
// SNR and LED tasks) and returns at once; every outside host is an admin setting.
#include "support/kstr.h"
#include "support/timer.h"
#include "support/types.h"

struct conn_t;

// The router port mapping task (force: also when "auto_add_nat" is off, to delete).
void UPnP_port(int force);
// 0 when a 2xx reply's body is in the file; an error status leaves the file empty and is -1.
int http_get_file(const char *url, const char *path, int timeout_sec);
// HTTP error statuses are not failures here; an empty body is (null).
kstr http_get_kstr(const char *url, int timeout_sec, int *status);
kstr http_get_kstr_5s(const char *url, int *status);

// Time-zone data and coarse position, unknown until the time-zone service runs. The UTC
// and daylight-saving offsets are `utc_offset` and `dst_offset` (support/timer.h).
extern char *tzone_id, *tzone_name;
extern int lowres_lat, lowres_lon;
extern int snr_meas_task_id;

// Status texts read by the status line and the admin replies.
const char *ip_blacklist_version();
int upnp_status();
// UPnP: the status that upnpc's output stands for.
int upnp_result(const char *output);

// The services (services/) stand above the receiver; the layers below reach them through
// these entries, which the services fill from static initialisers (unfilled: nothing runs).
struct net_service_hooks_t {
    void (*start)();
    int (*reg_public_wakeup)(int mode);
    const char *(*reg_public_status)();
    void (*update_check_trigger)(int kind, conn_t *conn);
    void (*update_window_tick)(int minute);
};
extern net_service_hooks_t net_service_hooks;

// Starts the service tasks (and returns at once).
inline void net_services_start() {
    if (net_service_hooks.start) net_service_hooks.start();
}
// Mode 0: wake the registration task (1 when it exists; else the wake-up is kept);
// mode 1: wake it only when a wake-up was kept.
inline int reg_public_wakeup(int mode) {
    return net_service_hooks.reg_public_wakeup ? net_service_hooks.reg_public_wakeup(mode) : 0;
}
inline const char *reg_public_status() {
    return net_service_hooks.reg_public_status ? net_service_hooks.reg_public_status() : "";
}
inline void update_check_trigger(int kind, conn_t *conn) {
    if (net_service_hooks.update_check_trigger) net_service_hooks.update_check_trigger(kind, conn);
}
inline void update_window_tick(int minute) {
    if (net_service_hooks.update_window_tick) net_service_hooks.update_window_tick(minute);
}
