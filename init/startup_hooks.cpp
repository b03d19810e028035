// Placeholder steps of start-up for subsystems that are not built yet. Each is weak:
// the subsystem's own definition replaces it.
#include "init/startup.h"
#include "init/globals.h"
#include "support/task.h"

#define WEAK __attribute__((weak))


WEAK void board_hw_init() {}
WEAK u32 fpga_signature() { return 0x0208; }  // 8 receiver, 2 waterfall channels
WEAK u64 fpga_device_dna() { return 0; }
WEAK double ext_sample_rate(int) { return rx_decim ? adc_clock_nom / rx_decim : 0; }
WEAK void rx_conns_init() {}
WEAK void stat_task(void *) {
    for (;;) TaskSleep("stat_task", 1000000);
}
WEAK void sd_card_rw(bool) {}
WEAK int serial_number_from_env() { return -1; }
