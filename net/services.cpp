#include "net/services.h"

#include "init/globals.h"
#include "support/task.h"
#include "zynq/led.h"

char *tzone_id, *tzone_name;
int lowres_lat, lowres_lon;
int snr_meas_task_id = -1;

// The other service tasks do not exist yet; the LED task shows what the private-address
// service finds (nothing until it runs: the no-address flashes).
void net_services_start() {
    if (!no_led_task) create_task(led_task, "led_task", nullptr, 40, 0, 0);
}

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
