// The downloaded-file refresh: the "file_GET" task at start and the daily run from the
// update window: the IP blacklist and the community label files. Of the update machinery
// only the scheduling is here; the update check itself does not exist yet and behaves as
// a check that ends at once.
#include "net/file_get.h"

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

struct {
    bool p;                      // a check is scheduled and waits
    bool download_after_update;  // refresh the files when the update task ends
    bool download_pending;       // the daily refresh is due
    bool startup_due = true;
    int window = -1;
} upd;
// The statistics task ticks, the web task's connection removals trigger.
std::mutex upd_lock;

void restart_for_files() {
    log_printf("file_GET: RESTARTING...\n");
    norva_exit(0);
}

// Absent counts as on.
bool update_check_on() {
    bool err = false;
    int v = cfg_bool(adm, "update_check", &err);
    return err || v;
}

bool local_hour_now(int *hour) {
    int m, s;
    return local_hms(hour, &m, &s);
}

void file_get_task(void *param) { file_GET(param ? 1 : 0); }

void file_get_start(int restart_only) {
    create_task(file_get_task, "file_GET", restart_only ? (void *) 1 : nullptr, 30, 0, 0);
}

// Until the update check exists its task ends at once, and with it any refresh it held back.
void update_task_run() {
    upd.p = false;
    if (upd.download_after_update) {
        upd.download_after_update = false;
        file_get_run(1);
    }
}

void update_schedule(const char *why) {
    log_printf("UPDATE: check scheduled %s\n", why);
    upd.p = true;
    upd.startup_due = false;
    if (update_check_on()) {
        if (upd.download_pending) {
            upd.download_pending = false;
            upd.download_after_update = true;
        }
        if (upd.p && rx_conn_count(0, 0, nullptr) == 0) update_task_run();
    } else {
        upd.download_pending = false;
        file_get_run(1);
    }
}

}  // namespace

void (*file_get_restart)() = restart_for_files;
void (*file_get_run)(int restart_only) = file_get_start;
bool (*update_window_hour)(int *hour) = local_hour_now;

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

void update_window_tick(int minute) {
    int hour = 0;
    if (!update_window_hour(&hour)) return;
    std::lock_guard<std::mutex> lock(upd_lock);
    int serial = serial_number > 0 ? serial_number : 0;
    if (hour >= 1 && hour <= 5 && minute + (hour - 1) * 60 == serial % 300) {
        int w = upd.window;
        upd.window = 1;
        // The 24-hour time-limit cache is not emptied here yet: re-creating the object
        // would race the web task's readers.
        upd.download_pending = w == 0 && !upd.startup_due;
        if (upd.startup_due && cfg_int(adm, "restart_update") != 0) {
            log_printf("UPDATE: update on restart delayed until update window\n");
            upd.startup_due = false;
        }
        update_schedule(upd.startup_due ? "(startup)" : "");
    } else {
        upd.window = 0;
        upd.download_pending = false;
        if (!upd.startup_due) return;
        if (cfg_int(adm, "restart_update") != 0) {
            log_printf("UPDATE: update on restart delayed until update window\n");
            upd.startup_due = false;
            return;
        }
        update_schedule("(startup)");
    }
}

// Only the wake-up after a connection leaves exists: an admin's forced check or build
// needs the update task, which is not built.
void update_check_trigger(int kind, conn_t *) {
    if (kind != 0) return;
    std::lock_guard<std::mutex> lock(upd_lock);
    if (update_check_on()) {
        if (upd.download_pending) {
            upd.download_pending = false;
            upd.download_after_update = true;
        }
        if (upd.p && rx_conn_count(0, 0, nullptr) == 0) update_task_run();
    } else if (upd.download_pending) {
        // Not on every connection that leaves: only a refresh still due runs.
        upd.download_pending = false;
        file_get_run(1);
    }
}

void update_window_reset() {
    std::lock_guard<std::mutex> lock(upd_lock);
    upd = {};
}
