#pragma once
// Checks of a configuration document before it is saved, and of the pieces that make it.
struct conn_t;
struct web_conn;

// The first member whose value the server could not start with (the web ports: whole
// numbers 0-65535, the local HTTP port 1-65535), or null when the document passes. Only
// for the admin configuration; other documents always pass.
const char *save_value_refused(bool admin_doc, const char *doc);
// A command from mc's socket was dropped because its queue was full: when it was a piece
// of a save, the save is lost and the sender is told so at once.
void save_piece_dropped(conn_t *c, web_conn *mc, const char *cmd, int len);
