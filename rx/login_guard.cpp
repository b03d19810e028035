/*
 * Decides whether a password may be compared and records the outcome. login_guard_check runs
 * before the compare and refuses on the address's own delay or on the shared budget.
 * login_guard_result runs after it: success clears the address's failures and remembers it as a
 * recent good login, failure raises its delay and may spend budget. Both hold mu throughout, and
 * the static helpers rely on that. login_checked and login_logged apply the pair to a connection,
 * while login_entry_timed_out deals with clients that do not log in at all.
 */
#include "rx/login_guard.h"

#include <chrono>
#include <cstring>
#include <mutex>

#include "pkgs/mg/mg.h"
#include "rx/conn.h"
#include "rx/send_msg.h"
#include "support/log.h"
#include "support/timer.h"

namespace {

// An empty ip marks a free slot; find clears the other fields when it hands the slot out.
struct entry_t {
    char ip[48];
    int failures;
    int unchecked;
    u64 last_ms;     // last failure
    u64 next_ms;     // attempts before this are refused unchecked
};

std::mutex mu;
entry_t table[LOGIN_ADDRESSES];

// The overall budget of failed compares, refilled at LOGIN_FAILS_PER_S.
double budget = LOGIN_FAILS_BURST;
u64 budget_ms;
bool budget_set;

struct trusted_t {
    char ip[48];
    u64 at_ms;
};
trusted_t trusted[LOGIN_TRUSTED];

void refill(u64 now) {
    // The first call only starts the clock. Callers read the time before taking mu, so now can lie
    // behind budget_ms, and the unsigned difference would then wrap into a huge refill.
    if (!budget_set || now < budget_ms) {
        budget_set = true;
        budget_ms = now;
        return;
    }
    // Fractions are kept: 100 ms adds 0.5, and an empty budget is full again after 4 s.
    budget = MIN((double) LOGIN_FAILS_BURST, budget + (double) (now - budget_ms) * LOGIN_FAILS_PER_S / 1000.0);
    budget_ms = now;
}

bool is_trusted(const char *ip) {
    for (const trusted_t &t : trusted)
        if (t.ip[0] && strcmp(t.ip, ip) == 0) return true;
    return false;
}

void trust(const char *ip, u64 now) {
    trusted_t *slot = nullptr;
    for (trusted_t &t : trusted) {
        if (t.ip[0] && strcmp(t.ip, ip) == 0) {
            slot = &t;
            break;
        }
        // The address's own slot is preferred, then a free one, then the oldest. The scan goes on
        // past a free slot because the address may be stored further along.
        if (!slot || !t.ip[0] || (slot->ip[0] && t.at_ms < slot->at_ms)) slot = &t;
    }
    snprintf(slot->ip, sizeof(slot->ip), "%s", ip);
    slot->at_ms = now;
}

// Entries expire during this scan, with no timer of their own. The returned pointer is good only
// while mu is held, as a later call may reuse the slot.
entry_t *find(const char *ip, u64 now, bool create) {
    entry_t *free_e = nullptr, *oldest = nullptr;
    for (entry_t &e : table) {
        if (e.ip[0] && now - e.last_ms > (u64) LOGIN_FORGET_S * 1000 && now >= e.next_ms) e.ip[0] = '\0';
        if (!e.ip[0]) {
            if (!free_e) free_e = &e;
            continue;
        }
        if (strcmp(e.ip, ip) == 0) return &e;
        if (!oldest || e.last_ms < oldest->last_ms) oldest = &e;
    }
    if (!create) return nullptr;
    entry_t *e = free_e ? free_e : oldest;
    memset(e, 0, sizeof(*e));
    snprintf(e->ip, sizeof(e->ip), "%s", ip);
    return e;
}

int delay_s(int failures) {
    if (failures < LOGIN_FREE_FAILURES) return 0;
    int k = failures - LOGIN_FREE_FAILURES;
    // The third failure gives k = 0 and 1 s, the fourth 2 s, the fourteenth 2048 s. From k = 12
    // the power would pass 3600, and the early test also keeps the shift from overflowing.
    return k >= 12 ? LOGIN_MAX_DELAY_S : MIN(LOGIN_MAX_DELAY_S, 1 << k);
}

// Rounds up, so 1 ms left is reported as 1 s and not as 0.
int wait_of(const entry_t *e, u64 now) { return e->next_ms > now ? (int) ((e->next_ms - now + 999) / 1000) : 0; }

}  // namespace

login_verdict_t login_guard_check(const char *ip, u64 now) {
    std::lock_guard<std::mutex> g(mu);
    login_verdict_t v{};
    // Looks without creating, so a mere check takes no slot in the table.
    entry_t *e = find(ip, now, false);
    if (e) {
        v.failures = e->failures;
        if (now < e->next_ms) {
            v.refused = true;
            // Counted for the log only; a refused attempt does not lengthen the delay.
            v.unchecked = ++e->unchecked;
            v.wait_s = wait_of(e, now);
            return v;
        }
    }
    refill(now);
    if (budget < 1 && !is_trusted(ip)) {
        v.refused = true;
        v.unchecked = e ? ++e->unchecked : 1;
        v.wait_s = 1;
    }
    return v;
}

login_verdict_t login_guard_result(const char *ip, bool ok, u64 now) {
    std::lock_guard<std::mutex> g(mu);
    login_verdict_t v{};
    if (ok) {
        if (entry_t *e = find(ip, now, false)) e->ip[0] = '\0';
        trust(ip, now);
        return v;
    }
    refill(now);
    // Several compares can pass the check before their results come in, so the budget may already
    // be below 1 here and stops at 0.
    if (!is_trusted(ip)) budget = budget >= 1 ? budget - 1 : 0;
    entry_t *e = find(ip, now, true);
    e->failures++;
    e->last_ms = now;
    e->next_ms = now + (u64) delay_s(e->failures) * 1000;
    v.failures = e->failures;
    v.unchecked = e->unchecked;
    // Reset after being copied to v, so each log line counts the refusals since the previous
    // checked attempt.
    e->unchecked = 0;
    v.wait_s = wait_of(e, now);
    return v;
}

u64 login_now_ms() {
    using namespace std::chrono;
    return (u64) duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void login_guard_reset() {
    std::lock_guard<std::mutex> g(mu);
    memset(table, 0, sizeof(table));
    memset(trusted, 0, sizeof(trusted));
    budget = LOGIN_FAILS_BURST;
    budget_set = false;
}

// The client's address: the raw peer, or what a trusted proxy said (the tunnel's users
// would otherwise all share one address and one guesser would slow them all).
bool login_checked(conn_t *c) { return !login_guard_check(c->remote_ip, login_now_ms()).refused; }

// The count appears from the fourth failure on; the third already brings a 1 s delay but still
// gets the short line.
void login_logged(conn_t *c, const char *sname, const char *type, bool prot, bool ok) {
    login_verdict_t v = login_guard_result(c->remote_ip, ok, login_now_ms());
    const char *mode = prot ? " (protected login)" : "";
    if (ok || v.failures <= LOGIN_FREE_FAILURES)
        log_printf("PWD %s %s %s:%s from %s\n", sname, type, ok ? "ACCEPTED" : "REJECTED", mode, c->remote_ip);
    else
        log_printf("PWD %s %s REJECTED:%s from %s (%d failed logins, %d more refused unchecked; the next is checked in "
                   "%d s)\n",
                   sname, type, mode, c->remote_ip, v.failures, v.unchecked, v.wait_s);
}

bool login_entry_timed_out(conn_t *c) {
    if (c->auth || c->internal_conn || timer_sec() - c->arrival <= 20) return false;
    // Later calls find killed set and just return true, so the message and close frame go out
    // once.
    if (!c->killed) {
        conn_printf(c, "PWD entry timeout\n");
        send_msg(c, false, "MSG password_timeout");
        // The socket closes too: a later frame would only open a fresh record.
        {
            lock_guard_t g(&mongoose_lock);
            // The payload is the WebSocket close status in network byte order: 0x03e8 is 1000,
            // normal closure.
            if (c->mc) mg_websocket_write(c->mc, WEBSOCKET_OPCODE_CONNECTION_CLOSE, "\x03\xe8", 2);
        }
        c->killed = 1;
    }
    return true;
}
