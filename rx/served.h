#pragma once
// Which client address has fetched how many files: tells browsers from programs.
struct conn_t;

#define WEB_SERVED_SENT 103
#define WEB_SERVED_CACHED 110

void web_served(int event, const char *ip, const char *fwd_ip, const char *uri);
int web_served_total(conn_t *conn);
void web_served_clear(conn_t *conn);
