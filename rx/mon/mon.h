#pragma once
// The monitor (MON) stream: a browser that found every channel busy may camp on another
// listener's channel (hear its audio, the audio task copies the frames) or wait in the
// queue for a free channel.
#include "support/types.h"

struct conn_t;

// Earliest timer_sec at which the queue head may be told to connect.
extern u32 queue_next_go;

// What the task remembers of its connection.
struct mon_state_t {
    int camp_chan;  // -1: not camping
    bool monitor_sent;
};

// "SET MON_CAMP": leaves every camp slot, then camps on ch (-1: only leave). *left is set
// when the connection was camping. Returns 1 when it camps on ch, 0 when ch is full or
// not a channel, -1 for ch -1.
int rx_monitor_camp(conn_t *conn, mon_state_t *st, int ch, bool *left);
// Takes the connection out of every channel's camp slots; true when it was in one.
bool rx_monitor_uncamp(conn_t *conn);
// "SET MON_QPOS": position and length of the queue; *go is 1 when this connection may
// now open its channel (and the next go is held back 10 s).
int rx_monitor_qpos(conn_t *conn, int *len, int *go);
void rx_monitor_qset(conn_t *conn, bool on);
// One command of the connection (replies included); true when it was a monitor command.
bool rx_monitor_cmd(conn_t *conn, mon_state_t *st, char *cmd);
// The task's step without a command: camp end, keep-alive and close. False when the
// connection is to be removed.
bool rx_monitor_idle(conn_t *conn, mon_state_t *st);
void rx_monitor_shutdown(void *conn);
