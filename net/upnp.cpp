// UPnP port mapping through upnpc: the router forwards the external port (and port 80 for
// ACME challenges when HTTPS is on); upnpc's words are turned into a status for the admin page.
#include <sys/wait.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "init/cfg.h"
#include "net/net.h"
#include "net/services.h"
#include "support/child.h"
#include "support/kstr.h"
#include "support/log.h"
#include "support/task.h"

namespace {

// Release store paired with the acquire load in upnp_status(): the mapping task writes the status
// while other tasks may read it.
void set_status(int s) { __atomic_store_n(&net.auto_nat_status, s, __ATOMIC_RELEASE); }

// Peer text goes to the log a line at a time, escaped.
void log_output(const char *out) {
    // Splits at each newline and drops one trailing CR, so "a\r\n\r\nb" logs "a" and "b"; a last
    // line without a newline is logged too.
    const char *p = out;
    while (*p) {
        const char *e = strchr(p, '\n');
        std::string line(p, e ? (size_t) (e - p) : strlen(p));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) log_printf("UPnP: %s\n", log_peer_text(line.c_str()).c_str());
        if (!e) break;
        p = e + 1;
    }
}

// Runs upnpc in this task and classifies what it said: the status, or 4 when it could not
// start or died by a signal. *wait gets the raw wait status.
int upnpc_run(const std::vector<std::string> &argv, int *wait) {
    int st = -1;
    kstr out = non_blocking_cmd_argv(argv, &st, true);
    *wait = st;
    // A negative st is ruled out before WIFEXITED looks at it. The exit code itself is not
    // consulted, only the output text, which must be classified before kstr_free releases it.
    int r = (st < 0 || !WIFEXITED(st)) ? 4 : upnp_result(kstr_sp(out));
    kstr_free(out);
    return r;
}

// Joins with single spaces for the log line only; upnpc gets the vector itself, so no argument is
// split or quoted.
std::string words(const std::vector<std::string> &argv) {
    std::string s;
    for (const std::string &w : argv) s += (s.empty() ? "" : " ") + w;
    return s;
}

// Task body: a null param adds the mapping, a non-null one deletes it. It replaces the in-progress
// status 5 or 6 with the outcome.
void upnp_port_open_task(void *param) {
    bool del = param != nullptr;
    log_printf("UPnP_port_open_task: delete_nat=%d\n", del);
    std::vector<std::string> v6;
    if (__atomic_load_n(&net.pvt_valid, __ATOMIC_ACQUIRE) == 6) v6.push_back("-6");
    std::vector<std::string> argv{"upnpc"};
    if (del) {
        argv.insert(argv.end(), v6.begin(), v6.end());
        argv.insert(argv.end(), {"-d", std::to_string(net.port_ext), "TCP"});
    } else {
        argv.insert(argv.end(), {"-e", "NorvaSDR"});
        argv.insert(argv.end(), v6.begin(), v6.end());
        argv.insert(argv.end(), {"-a", net.pvt_ip, std::to_string(net.port), std::to_string(net.port_ext), "TCP"});
    }
    int wait;
    set_status(upnpc_run(argv, &wait));
    // With external port 80 the mapping above already occupies the port that the ACME mapping
    // would request.
    if (del || !net.use_ssl || net.port_ext == 80) return;
    std::vector<std::string> acme{"upnpc", "-e", "NorvaSDR"};
    acme.insert(acme.end(), v6.begin(), v6.end());
    acme.insert(acme.end(), {"-a", net.pvt_ip, "80", "80", "TCP"});
    log_printf("UPnP: %s\n", words(acme).c_str());
    // This result is only logged, so the published status stays that of the main mapping.
    int r = upnpc_run(acme, &wait);
    if (wait < 0 || !WIFEXITED(wait)) log_printf("UPnP_port_open_task: ACME HTTP-01 port status=%d\n", wait);
    else log_printf("UPnP_port_open_task: ACME HTTP-01 port exit_status=%d\n", r);
}

}  // namespace

int upnp_result(const char *output) {
    if (!output || !*output) {
        log_printf("UPnP: command failed?\n");
        return 4;
    }
    log_output(output);
    // Tested first: output holding both "code 718" and "is redirected to" yields 3, not 1.
    if (strstr(output, "code 718")) {
        log_printf("UPnP: NAT port mapping in local network firewall/router already exists\n");
        return 3;
    }
    if (strstr(output, "is redirected to")) {
        log_printf("UPnP: NAT port mapping in local network firewall/router created\n");
        return 1;
    }
    if (strstr(output, "UPNP_DeletePortMapping() returned :")) {
        log_printf("UPnP: NAT port mapping in local network firewall/router deleted\n");
        return 7;
    }
    log_printf("UPnP: No IGD UPnP local network firewall/router found\n");
    log_printf("UPnP: add the port forwarding rule on the router by hand (see the admin page's help on NAT)\n");
    return 2;
}

// A failed read of the setting counts as on. Force matters only when the setting is off: it then
// starts a delete, status 6, instead of returning with status 0.
void UPnP_port(int force) {
    set_status(0);
    bool err = false;
    int v = cfg_bool(adm, "auto_add_nat", &err);
    bool add = err || v == 1;
    log_printf("UPnP_port: auto_add_nat=%d\n", add ? 1 : 0);
    if (__atomic_load_n(&net.pvt_valid, __ATOMIC_ACQUIRE) == 6) {
        log_printf("auto NAT: not supported with IPV6\n");
        return;
    }
    if (!add && !force) {
        log_printf("auto NAT: is set false\n");
        return;
    }
    // Set before the task exists, so this in-progress value cannot overwrite the task's result.
    set_status(add ? 5 : 6);
    create_task(upnp_port_open_task, "UPnP_port_open_task", add ? nullptr : (void *) (intptr_t) 1, 30, 0, 0);
}

int upnp_status() { return __atomic_load_n(&net.auto_nat_status, __ATOMIC_ACQUIRE); }
