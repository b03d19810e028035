#pragma once
// The admin stream: the admin page's commands (receiver on/off, kicks, network set-up,
// firewall blacklist, dynamic DNS and reverse proxy, GPS and log data, updates, restart,
// reboot, power-off) and the root console in a pseudo-terminal.
#include <string>

#include "support/types.h"

struct conn_t;

void rx_admin_setup(void *conn);
void rx_admin_task(void *conn);  // also the "mfg" stream
void rx_admin_close(void *conn);
void rx_admin_console(void *conn);  // the console task

// Handles one admin command of an authenticated connection (the task's loop calls it
// for what the common interpreter left).
void rx_admin_cmd(conn_t *conn, char *cmd);

// Status of the dynamic-DNS client and the reverse proxy (read by the registration).
extern int duc_status, rev_status;
extern u1_t duc_running, rev_registered;

// Exactly a dotted IPv4 address ("a.b.c.d", each 0-255).
bool admin_is_dotted_ipv4(const char *s);
// Letters, digits, '-', '_' and '.', at least one: a proxy user or host name.
bool admin_is_name_word(const char *s);
// Length of the part of a console read that ends on a character boundary: an
// incomplete UTF-8 sequence at the end is held back for the next read.
int admin_utf8_complete_len(const char *p, int n);
// Why the console may not open for this connection (the reply text), or null.
const char *admin_console_refusal(bool is_local);

// The admin document as the admin page gets it: without the stored passwords.
char *admin_json_for_page();
// {"admin_password":1,...}: which stored passwords are set.
std::string admin_secrets_set_json();
// A document saved by the admin page keeps each stored password it does not name (the
// page never has them). Returns a malloc'ed text.
char *admin_secrets_keep(const char *doc);
