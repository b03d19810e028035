#pragma once
// Message framing: every message to a browser is one binary WebSocket frame.
#include "support/types.h"

struct conn_t;
struct web_conn;

void send_msg(conn_t *conn, bool debug, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void send_msg_encoded(conn_t *conn, const char *dst, const char *name, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void send_msg_data(conn_t *conn, bool debug, u1_t cmd, const void *data, int n);
void send_msg_data2(conn_t *conn, bool debug, u1_t cmd, const void *data1, int len1, const void *data2, int len2);
void send_msg_buf(conn_t *conn, const void *buf, int len);
void send_msg_mc(web_conn *mc, bool debug, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void send_msg_mc_encoded(web_conn *mc, const char *dst, const char *name, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
int snd_send_msg_encoded(int rx_chan, bool debug, const char *dst, const char *name, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
void snd_send_msg_data(int rx_chan, bool debug, u1_t cmd, const void *data, int n);
void internal_conn_send_cmd(conn_t *conn, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// A message or command as it may be logged: passwords, keys, credentials, admin
// documents and console input become "***". Returns the length written to dst.
int msg_mask_secrets(const char *src, int len, char *dst, int cap);
// sent: 'T' for a frame going out, '<' for a command taken from a queue.
void send_msg_trace(conn_t *conn, const char *payload, int len, char sent);
