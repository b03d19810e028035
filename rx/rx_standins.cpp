// Stand-ins for modules that are not built yet, as the connection code calls them.
// Each goes when its module defines the real one (a second definition fails the link).
#include "rx/conn.h"
#include "rx/rx_cfg.h"
#include "rx/rx_cmd.h"
#include "rx/rx_util.h"

// Label database and its commands.
void dx_offset_changed() {}
int dx_common_cmd(int, conn_t *, char *) { return 0; }
// Statistics task.
int stats_upd_cmd(conn_t *, char *) { return 0; }
// FT8 and WSPR autoruns.
bool ft8_config_update(bool) { return false; }
bool wspr_config_update(bool) { return false; }
void ft8_autorun_restart_preempted(bool) {}
void wspr_autorun_restart_preempted(bool) {}
// Synchronous-AM demodulator.
float sam_carrier_offset(int) { return 0; }
