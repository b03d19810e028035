// The downloaded-file refresh: the "file_GET" task at start and the daily run from the
// update window (services/update.cpp).
#include "services/file_get.h"

#include <mutex>

#include "init/cfg.h"
#include "init/globals.h"
#include "net/blacklist.h"
#include "net/services.h"
#include "rx/dx/dx.h"
#include "rx/rx_util.h"
#include "support/log.h"
#include "support/task.h"
#include "support/timer.h"

namespace {

void restart_for_files() {
    log_printf("file_GET: RESTARTING...\n");
    norva_exit(0);
}

void file_get_task(void *param) { file_GET(param ? 1 : 0); }

void file_get_start(int restart_only) {
    create_task(file_get_task, "file_GET", restart_only ? (void *) 1 : nullptr, 30, 0, 0);
}

}  // namespace

void (*file_get_restart)() = restart_for_files;
void (*file_get_run)(int restart_only) = file_get_start;

int file_GET(int restart_only) {
    // The start-up pass and the start-up check's pass may overlap; they share the ".tmp" files.
    static std::mutex one_at_a_time;
    std::lock_guard<std::mutex> lock(one_at_a_time);
    log_printf("file_GET: running, %s..\n",
               restart_only ? "download/diff/restart only" : "download/diff/update-or-use-previous");
    int changed = 0;
    if (cfg_bool(adm, "ip_blacklist_auto_download") == 1) {
        changed = ip_blacklist_get(restart_only);
    } else if (!restart_only) {
        ip_blacklist_init_from_config();
        allow_admin_conns = true;
    }
    changed |= dx_community_get(restart_only);
    if (changed) file_get_restart();
    return changed;
}

void file_get_startup() { file_get_run(0); }
