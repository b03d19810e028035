// Stand-ins for subsystems that are not built yet, all in this one file. Each is a plain
// (strong) definition declared by the header its real code uses: when the real definition
// lands, keeping the stand-in is a duplicate-symbol link error (the library is linked whole),
// and a stand-in whose signature drifts from its header fails to compile (this file is built
// with -Werror=missing-declarations). Whoever builds a subsystem deletes its rows here.
#include <cstdlib>
#include <cstring>

#include "extensions/DRM/DRM.h"
#include "extensions/FT8/psk_reporter.h"
#include "init/cfg.h"
#include "init/globals.h"
#include "init/startup.h"
#include "net/blacklist.h"
#include "net/services.h"
#include "rx/conn.h"
#include "rx/data_pump.h"
#include "rx/rx_cfg.h"
#include "rx/rx_cmd.h"
#include "rx/rx_util.h"
#include "rx/stream_env.h"
#include "support/log.h"
#include "support/task.h"
#include "web/iparams.h"
#include "web/web.h"
#include "zynq/clock.h"

// Configuration.

// Network services: inert, start-up continues with nothing running.
// Replaced by UPnP.
void UPnP_port(int) {}
// Replaced by the public registration task (nothing to wake, nothing pending).
int reg_public_wakeup(int) { return 0; }
// Replaced by the status texts of the blacklist, registration and UPnP services.
const char *ip_blacklist_version() { return ""; }
const char *reg_public_status() { return ""; }
int upnp_status() { return 0; }

// Replaced by the IP blacklist: it is empty, nothing is blocked and nothing can be added.
int ip_blacklist_check(const char *, bool) { return 0; }
int ip_blacklist_add_iptables(const char *) { return -1; }
void ip_blacklist_dump(bool all) {
    log_printf("PROXY IP BLACKLIST: %s\n", all ? "all entries" : "only entries with drops");
}

// Replaced by the PSK spot reporter: no reporter, so spots go nowhere and no distance is known.
int PSKReporter_setup(int) { return 0; }
void PSKReporter_reset_counts(int) {}
int PSKReporter_spot(int, const char *, int, int, const char *, const char *, int, int) { return 0; }
int PSKReporter_distance(const char *) { return 0; }
int PSKReporter_uploaded(int) { return 0; }

// Connection layer.
// Replaced by the FT8 autorun.
bool ft8_config_update(bool) { return false; }
void ft8_autorun_restart_preempted(bool) {}
