// Placeholder until the web layer's frame writer exists: nothing is sent.
#include "support/send_msg.h"

// The arguments are dropped and the format is never expanded, so a caller gets no sign that
// nothing went out.
void send_msg(conn_t *, bool, const char *, ...) {}
void send_msg_encoded(conn_t *, const char *, const char *, const char *, ...) {}
void send_msg_data(conn_t *, bool, u1_t, const void *, int) {}
void send_msg_data2(conn_t *, bool, u1_t, const void *, int, const void *, int) {}
void send_msg_buf(conn_t *, const void *, int) {}
void send_msg_mc(web_conn *, bool, const char *, ...) {}
void send_msg_mc_encoded(web_conn *, const char *, const char *, const char *, ...) {}
// The one function here with a result: it returns -1 whatever the arguments, so code that tests it
// must expect that value.
int snd_send_msg_encoded(int, bool, const char *, const char *, const char *, ...) { return -1; }
void snd_send_msg_data(int, bool, u1_t, const void *, int) {}
void internal_conn_send_cmd(conn_t *, const char *, ...) {}
void send_msg_trace(conn_t *, const char *, int, char) {}
