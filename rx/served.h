#pragma once
// Which client address has fetched how many files: tells browsers from programs.
struct conn_t;

#include "web/web.h"  // WEB_SERVED_*

// The web server's served-file hook (web_served_hook) comes here.
void web_served(int event, const char *ip, const char *fwd_ip, const char *uri);
int web_served_total(conn_t *conn);
void web_served_clear(conn_t *conn);
