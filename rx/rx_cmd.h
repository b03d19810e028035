#pragma once
// The common command interpreter every stream task offers its commands to first: the
// gate (nothing but "SET auth" before authentication), "SET auth" and the common
// commands, configuration saving included.
#include "support/types.h"

struct conn_t;
struct str_hash_t;
struct str_hashes_t;

void rx_common_cmd_init(conn_t *conn);
// 1 handled, 0 not handled (the stream's own interpreter may take it).
int rx_common_cmd(int stream_type, conn_t *conn, char *cmd);
// The common commands' keyword hash and its keys, built on first use.
str_hash_t *rx_common_cmd_hash();
str_hashes_t *rx_common_cmd_keys();
// Main setting "chan_no_pwd" limited to rx_chans - 1; with with_pwd_check, 0 while no
// user password is set.
int chan_no_pwd(bool with_pwd_check);
bool save_cfg_allowed(conn_t *conn);
// The one-time upload key: true when key is the one "SET get_authkey" handed out; the
// stored key is discarded either way.
bool rx_authkey_take(const char *key);
// Whether a socket's first frame is an administrator login with the right password (for
// an admin or mfg socket that finds no room before login): counted as a guess from ip.
bool rx_auth_frame_admin_right(const char *frame, size_t len, const char *ip);
// case 4 "cfg", 5 "dxcfg", 6 "adm".
int save_config(int key, conn_t *conn, char *cmd);
// Forgets a half-assembled document of every target (tests; a restart does the same).
void save_config_reset();

// Developer parameters and the global debug value ("SET devl.p", "SET dbug_v").
extern float p_f[8];
extern int p_i[8];
extern int debug_v;

// The common stream loop: queued commands to rx_common_cmd, then to own_cmd (may be
// null); returns when the connection is to close (killed, kick_limit or stop_data).
typedef bool (*stream_cmd_t)(conn_t *conn, char *cmd);
void rx_stream_commands(conn_t *conn, int stream_type, stream_cmd_t own_cmd);

// Hooks of later modules: label commands (keys 7-11) and "SET STATS_UPD"; 0 = not taken.
int dx_common_cmd(int key, conn_t *conn, char *cmd);
int stats_upd_cmd(conn_t *conn, char *cmd);
