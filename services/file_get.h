#pragma once
// The refresh of downloaded files (the community labels): once after start and daily in
// the update window, which the statistics task drives through `update_window_tick`.

// One pass: downloads what is due; a changed file restarts the server (`file_get_restart`).
// Returns 1 when a file changed.
int file_GET(int restart_only);
// Creates the "file_GET" task for the pass at start.
void file_get_startup();

// Seams for tests: how a pass is started (a task by default), the restart, the local hour.
extern void (*file_get_run)(int restart_only);
extern void (*file_get_restart)();
extern bool (*update_window_hour)(int *hour);
// Back to the state after start: the start-up check due, outside the window.
void update_window_reset();
