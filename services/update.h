#pragma once
// Software and bitstream update from the download server (admin "download_server"): the
// version file of the channel ("stable", or "alpha" with "update_channel"), then the
// server binary, the two bitstreams and the checksum list with its Ed25519 signature
// ("checksum.sig", 64 bytes) into "/media/mmcblk0p1/update/". Nothing is installed unless
// the signature verifies with the administrator's key ("update_public_key": PEM or 64 hex
// digits; the built-in key otherwise) and every file to install is on the list with its
// digest, and the list names version.txt with the digest of the one fetched: no release
// older than the running one is installed. The installed files keep their previous versions as ".old"; a failed install
// puts those back and the board is not restarted.
//
// update_window_tick and update_check_trigger are declared in net/services.h.
#include "rx/admin/admin_update.h"

struct conn_t;

// "MSG update_cb=" with the status object.
void update_status_send(conn_t *conn);

// The public key the checksum list must be signed with when none is set.
extern const char update_builtin_public_key[];

// Seams for tests: how the update task is started (a task "_update_task" by default), the
// check and install it runs (the whole update by default), and the restart that ends a
// successful install (3 s, then "reboot" through the command runner and the exit).
extern void (*update_task_spawn)(conn_t *conn);
extern void (*update_run_body)(conn_t *conn);
extern void (*update_restart)();
// Where "MSG update_cb=" objects go (the admin connection that asked, while it is there).
extern void (*update_msg_send)(const admin_ref_t &conn, const char *json);
// The wait before the restart, ms.
extern int update_reboot_delay_ms;
// Runs the update task's whole body (check, install, end) in the calling thread.
void update_task_body(conn_t *conn);
// The last run's result (0 none, 2 no Internet, 5 no version information, 6 build failed),
// whether a task runs, and the server's version read last (-1 until read).
int update_result();
bool update_task_running();
