#include "net/services.h"

#include "init/globals.h"
#include "net/file_get.h"
#include "rx/snr.h"
#include "support/task.h"
#include "zynq/led.h"

char *tzone_id, *tzone_name;
int lowres_lat, lowres_lon;
int snr_meas_task_id = -1;

// The other service tasks do not exist yet (their calls are stand-ins); the LED task shows
// what the private-address service finds (nothing until it runs: the no-address flashes).
void net_services_start() {
    if (snr_meas_at_start)
        snr_meas_task_id = create_task(snr_meas_task, "SNR_meas_task", nullptr, 30, TASK_NO_USER_LOG, 0);
    if (!no_led_task) create_task(led_task, "led_task", nullptr, 40, 0, 0);
    file_get_startup();
}
