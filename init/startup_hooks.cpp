// Placeholder steps of start-up for subsystems that are not built yet. Each is weak:
// the subsystem's own definition replaces it.
#include "init/startup.h"
#include "init/globals.h"
#include "zynq/clock.h"
#include "support/task.h"

#define WEAK __attribute__((weak))


WEAK double ext_sample_rate(int) { return rx_decim ? adc_clock_nom / rx_decim : 0; }
WEAK void rx_conns_init() {}
WEAK void stat_task(void *) {
    for (;;) TaskSleep("stat_task", 1000000);
}
