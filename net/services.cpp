#include "net/services.h"

#include "init/globals.h"
#include "support/task.h"
#include "zynq/led.h"

char *tzone_id, *tzone_name;
int lowres_lat, lowres_lon;
int snr_meas_task_id = -1;

// The other service tasks do not exist yet (their calls are stand-ins); the LED task shows
// what the private-address service finds (nothing until it runs: the no-address flashes).
void net_services_start() {
    if (!no_led_task) create_task(led_task, "led_task", nullptr, 40, 0, 0);
}
