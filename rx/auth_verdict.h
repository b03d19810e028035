#pragma once
// "SET auth" in three steps: the request parsed, the verdict (pure: facts in, answer out,
// nothing logged or sent) and its application in rx/rx_cmd.cpp, which gathers the facts,
// compares a password when the verdict asks for it, logs the verdict's note and sends the
// answers.
#include <optional>
#include <string>

#include "rx/auth_badp.h"

enum auth_kind_e { AUTH_NONE, AUTH_LISTENER, AUTH_PROTECTED, AUTH_ADMIN };

struct auth_req_t {
    std::string type;  // as sent (logged), at most 16 characters
    auth_kind_e kind = AUTH_NONE;
    std::optional<std::string> pwd;  // decoded; none when absent or "#"
    std::optional<std::string> ipl;  // the time-limit exemption password, decoded
};

// False when cmd is not "SET auth t=TYPE[ p=PWD[ ipl=PWD]]".
bool auth_parse(const char *cmd, auth_req_t *r);

// Whether a stream takes the request's kind: listener logins on the receiver's streams,
// administrator logins there and on the admin streams.
bool auth_kind_fits(auth_kind_e kind, bool rx_stream, bool admin_stream);

struct auth_facts_t {
    auth_kind_e kind;
    bool pwd_given;          // a non-empty password came
    bool is_local;           // on the server's own subnet
    bool local_unknown;      // whether it is local cannot be told
    bool restricted;         // an administrator address file is in force
    bool ip_match;           // and names this client
    bool internal_conn;      // one of the server's own loop-back connections
    bool prior_admin;        // the connection has administrator rights already
    bool monitor;            // a monitor (camping) stream
    bool enough_free_chans;  // a password-less channel is free for it
    bool user_pwd_set, admin_pwd_set, user_auto_login, admin_auto_login;
    bool allow_admin_conns;  // administrators may log in from afar
};

// Why the verdict went as it did: the log line apply writes (AUTH_NOTE_NONE: none).
enum auth_note_e {
    AUTH_NOTE_NONE,
    AUTH_NOTE_USER_AUTO_LOGIN,   // listener: a password is set, but local and auto-login
    AUTH_NOTE_INTERNAL,          // listener: the server's own connection
    AUTH_NOTE_PROTECTED,         // listener: protected mode needs the password
    AUTH_NOTE_NO_USER_PWD,       // listener: no password set
    AUTH_NOTE_PRIOR_ADMIN,       // administrator: rights from before
    AUTH_NOTE_LOCAL_UNKNOWN,     // administrator: locality unknown
    AUTH_NOTE_ADMIN_LOCAL,       // administrator: no password set, local
    AUTH_NOTE_ADMIN_AUTO_LOGIN,  // administrator: a password is set, but local and auto-login
    AUTH_NOTE_NO_ADMIN_PWD,      // administrator: no password set, not local
};

struct auth_verdict_t {
    int badp = BADP_OK;   // the answer, unless compare
    bool allow = false;   // let in without a password
    bool compare = false; // the password given against the stored one decides
    auth_note_e note = AUTH_NOTE_NONE;
    // Further log lines: let in ("ALLOWED: from"), no password given (an auto-login check),
    // no stored password to compare with.
    enum { END_NONE, END_ALLOWED, END_NO_PWD_GIVEN, END_NO_PWD_STORED } end = END_NONE;
};

auth_verdict_t auth_verdict(const auth_facts_t &f);

// After the password: an accepted administrator while another is logged in, or a
// password-less listener from an address that listens on another channel already.
struct auth_busy_facts_t {
    bool admin_req, already_listener;  // admin_req: the request; already_listener: auth_norva
    bool other_admin;                  // another administrator is logged in
    bool no_dup_ip;                    // the setting
    bool pwd_less_listener;            // a listener let in without a password
    bool exempt;                       // internal, exempt by password, or its audio socket is
    bool snd_or_wf;                    // the audio or waterfall stream
    bool dup_ip;                       // another listener of the address uses another channel
};
int auth_busy_verdict(int badp, const auth_busy_facts_t &f);
