#pragma once
// Steps of the EXT stream task, apart from its loop so that they can be driven directly.
struct conn_t;

// One EXT command that the common interpreter did not take.
void extint_cmd(conn_t *conn, char *cmd);
// Idle step: true when the connection is to close (kill or keep-alive time-out); the bound
// extension has then been closed and the channel binding cleared.
bool extint_poll(conn_t *conn);
