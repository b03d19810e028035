#pragma once
// Password guessing, bounded per client address: a few failed logins are free, then each
// attempt must wait a delay that doubles with every failure (up to an hour). Attempts made
// while waiting are refused unchecked, so not even the right password gets in then. Failed
// compares over all addresses are bounded too.
#include "support/types.h"

struct conn_t;

#define LOGIN_FREE_FAILURES 3
#define LOGIN_MAX_DELAY_S 3600
#define LOGIN_FORGET_S 3600  // an address quiet this long after its last failure starts afresh
#define LOGIN_ADDRESSES 256  // addresses remembered; the one quiet longest makes room
// Over all addresses: failed compares a second, and the burst the budget holds. Guesses from
// thousands of addresses (each with its free failures) are refused unchecked beyond it; an
// address that logged in lately keeps its compares, and the budget is back within seconds.
#define LOGIN_FAILS_PER_S 5
#define LOGIN_FAILS_BURST 20
#define LOGIN_TRUSTED 16  // addresses of recent good logins, exempt from the overall budget

struct login_verdict_t {
    bool refused;   // too soon: refused without comparing the password
    int failures;   // failed logins of the address so far
    int unchecked;  // attempts refused unchecked since the last checked one
    int wait_s;     // until the next attempt is checked
};

// Before a password is compared, at time now_ms (any steady clock in ms).
login_verdict_t login_guard_check(const char *ip, u64 now_ms);
// After the comparison. Returns the verdict for the log line: failures so far and the wait
// now in force.
login_verdict_t login_guard_result(const char *ip, bool ok, u64 now_ms);
void login_guard_reset();  // tests
u64 login_now_ms();  // the steady clock the stream tasks pass

// The auth command's two steps: whether c's password may be compared now (false: refused
// unchecked, nothing logged), and the log line of the comparison, which past the free
// failures carries the count instead of one line per guess.
bool login_checked(conn_t *c);
void login_logged(conn_t *c, const char *sname, const char *type, bool prot, bool ok);

// The password-entry time-out of a stream: a connection that has not logged in within
// 20 s is told so and should be closed. Logs once.
bool login_entry_timed_out(conn_t *c);
