#include "net/services.h"

char *tzone_id, *tzone_name;
int lowres_lat, lowres_lon;
int snr_meas_task_id = -1;

// Inert until the service tasks exist: start-up continues with nothing running.
void net_services_start() {}

void UPnP_port(int) {}

// No registration task exists, so there is nothing to wake (and nothing left pending).
int reg_public_wakeup(int) { return 0; }

// No HTTP client yet: the transfer cannot start.
int http_get_file(const char *, const char *, int) { return -1; }
kstr http_get_kstr(const char *, int, int *status) {
    if (status) *status = -1;
    return nullptr;
}

void update_check_trigger(int, conn_t *) {}
void update_window_tick(int) {}

const char *ip_blacklist_version() { return ""; }
const char *reg_public_status() { return ""; }
int upnp_status() { return 0; }
