// The public directory registration: the task "reg_public" tells the directory (the
// admin setting "www_server") every 30 minutes, or when woken, where and what this
// receiver is; the answer's status is kept for the admin page.
#include <cstdio>
#include <cstring>
#include <string>

#include "init/cfg.h"
#include "init/globals.h"
#include "net/net.h"
#include "net/services.h"
#include "services/services_int.h"
#include "rx/admin/admin.h"
#include "support/kstr.h"
#include "support/log.h"
#include "support/runner.h"
#include "support/str.h"
#include "support/task.h"
#include "support/timer.h"

// Runs the directory registration as one endless loop: wait for the MAC, resolve the directory
// host, then on each pass decide from the settings whether to send, build the request URL, fetch
// it and turn the answer into a status or a command. The value a pass returns steers the loop: a
// positive number is the minutes to sleep, a negative one parks the task. Other threads touch this
// state only through atomics, to read the last status or to cut the sleep short. Both of those
// entries are hooked into net_service_hooks during static initialisation.
void (*reg_public_restart)() = norva_restart;

namespace {

int reg_status;          // __atomic: written here, read by the admin page
int reg_task_id = -1;    // __atomic
// Set when a wake-up is asked for while no task is running, and taken back by wakeup(1).
bool reg_wakeup_pending;  // __atomic

std::string main_string(const char *key, bool *have) {
    // The text is copied so that the configuration's string can be released here; `have` keeps a
    // missing key apart from an empty one.
    char *s = cfg_string(cfg, key);
    *have = s != nullptr;
    std::string v = s ? s : "";
    cfg_string_free(cfg, s);
    return v;
}

}  // namespace

std::string reg_public_url(const char *host, int reg) {
    bool have;
    std::string server_url = main_string("server_url", &have);
    std::string email = main_string("admin_email", &have);
    // The second main_string call has overwritten `have`, so it speaks for admin_email here. A
    // missing address goes on as null, an empty one as empty text.
    char *email_enc = str_encode(have ? email.c_str() : nullptr);
    int add_nat = cfg_bool(adm, "auto_add_nat") == 1;
    bool err = false;
    int dom = cfg_int(cfg, "pubdir_dom_sel", &err);
    if (err) dom = 0;
    int port, dom_stat;
    // Choice 4 reports the fixed port 8090 with rev_status. The others report the external port
    // with duc_status, or -1 while duc_running is false.
    if (dom == 4) {
        port = 8090;
        dom_stat = rev_status;
    } else {
        port = net.port_ext;
        dom_stat = duc_running ? duc_status : -1;
    }
    const char *pvt = __atomic_load_n(&net.pvt_valid, __ATOMIC_ACQUIRE) != 0 ? net.pvt_ip : "not_valid";
    // ipinfo_query fills net.ip_pub before its release store of pub_valid, so this acquire load
    // never lets half-written text through.
    const char *pub = __atomic_load_n(&net.pub_valid, __ATOMIC_ACQUIRE) ? net.ip_pub : "not_valid";
    // Every text value encoded: a server_url with "&" or "#" in it must not add or replace
    // the fields after it (the serial number, the MAC).
    auto enc = [](const std::string &v) {
        char *e = str_encode(v.c_str());
        std::string r = e;
        free(e);
        return r;
    };
    std::string site = enc("http://" + server_url + ":" + std::to_string(port)), mac = enc(net.mac), pv = enc(pvt),
                pb = enc(pub);
    char *url = asprintf_str(
        "https://%s/api/update?url=%s&mac=%s&email=%s&add_nat=%d&ver=%d.%d&deb=%d.%d&dom=%d&dom_stat=%d"
        "&serno=%d&dna=%08x%08x&reg=%d&pvt=%s&pub=%s&up=%d",
        host, site.c_str(), mac.c_str(), email_enc, add_nat, version_maj, version_min, debian_maj, debian_min, dom,
        dom_stat, net.serno, net.dna_hi, net.dna_lo, reg, pv.c_str(), pb.c_str(), (int) timer_sec());
    free(email_enc);
    std::string u = url;
    free(url);
    return u;
}

// Reduces the answer to one number. With board serial 1234, "status 22 42 1234" yields 42, while a
// bare "status 42" yields 0 and "status 7" stays 7. Text that does not match, or an empty answer
// (sscanf returns -1), yields 0.
int reg_public_answer(const char *answer) {
    log_printf("_reg_public <%s>\n", log_peer_text(answer).c_str());
    int status = 0, kod = 0, serno = 0;
    int n = sscanf(answer, "status %d %d %d", &status, &kod, &serno);
    if (n < 1) status = 0;
    if (n == 3 && status == 22 && serno == net.serno) {
        log_printf("_reg_public status=%d kod=%d serno=%d/%d\n", status, kod, serno, net.serno);
        status = kod;
    } else if (status >= 42 && status <= 49) {
        status = 0;  // commands count only when addressed to this board
    }
    log_printf("_reg_public status=%d\n", status);
    __atomic_store_n(&reg_status, status, __ATOMIC_RELEASE);
    if (reg_debug) log_printf("reg_norvasdr_com reg_norvasdr_com_status=0x%x\n", status);
    return status;
}

// `prev` holds the setting seen by the previous pass, so switching it off sends one last request
// with reg=0, even when the server is disabled or down.
int reg_public_pass(const char *host, bool *prev) {
    bool reg = cfg_bool(adm, "norvasdr_com_register") == 1;
    bool enabled = !down && cfg_bool(adm, "server_enabled") == 1;
    bool send = false;
    if (!reg && *prev) {
        log_printf("REG: deregister\n");
        send = true;
    } else {
        if (reg && !*prev) log_printf("REG: register\n");
        send = reg && enabled;
    }
    *prev = reg;
    if (!send) {
        __atomic_store_n(&reg_status, 0, __ATOMIC_RELEASE);
        // Two minutes instead of 30, so that a changed setting is noticed soon even without a
        // wake-up.
        return 2;
    }
    std::string url = reg_public_url(host, reg);
    if (reg_debug) log_printf("%s\n", url.c_str());
    int st = 0;
    kstr reply = http_get_kstr(url.c_str(), 15, &st);
    // A failed fetch leaves reg_status at its previous value and waits the usual 30 minutes.
    if (!reply || st < 0) {
        kstr_free(reply);
        return 30;
    }
    int status = reg_public_answer(kstr_sp(reply));
    kstr_free(reply);
    if (status == 42) {
        run_argv_files({"touch", "/root/config/opt.debug"});
        reg_public_restart();
        return -1;
    }
    if (status == 43) {
        run_argv({"reboot"});
        return -1;
    }
    return 30;
}

namespace {

// The URL carries the MAC, so nothing is sent before net_mac_read has published it.
void reg_public_task(void *) {
    while (!__atomic_load_n(&net.mac_valid, __ATOMIC_ACQUIRE)) TaskSleepSec(5);
    std::string www = net_setting("www_server");
    if (www.empty()) {
        log_printf("REG: no directory server set (admin \"www_server\"): not registering\n");
        __atomic_store_n(&reg_task_id, -1, __ATOMIC_RELEASE);
        return;
    }
    std::string host = dns_lookup_wait("reg_norvasdr_com", www.c_str(), &net.ips_www);
    // The first pass always tells the directory what the setting says.
    bool prev = cfg_bool(adm, "norvasdr_com_register") != 1;
    for (;;) {
        int min = reg_public_pass(host.c_str(), &prev);
        if (min < 0) {
            // A restart or reboot has been requested; staying here keeps further requests from
            // going out meanwhile.
            for (;;) TaskSleepMsec(100);
        }
        if (reg_debug) log_printf("reg_norvasdr_com TaskSleepSec(min=%d)\n", min);
        TaskSleepSec(min * 60);
    }
}

}  // namespace

void reg_public_start() {
    __atomic_store_n(&reg_task_id, create_task(reg_public_task, "reg_public", nullptr, 30, 0, 0), __ATOMIC_RELEASE);
}

// Mode 0 wakes the task now or remembers the request; mode 1 delivers a remembered one. The result
// is 1 only when the task was woken.
static int wakeup(int mode) {
    int id = __atomic_load_n(&reg_task_id, __ATOMIC_ACQUIRE);
    bool exists = id >= 0 && TaskIsInUse(id);
    if (mode == 0) {
        if (exists) {
            TaskWakeup(id, TW_TIMED);
            __atomic_store_n(&reg_wakeup_pending, false, __ATOMIC_RELEASE);
            return 1;
        }
        __atomic_store_n(&reg_wakeup_pending, true, __ATOMIC_RELEASE);
        return 0;
    }
    if (mode == 1) {
        // The exchange reads and clears the flag in one step, so two callers cannot both deliver
        // the same request.
        bool pending = __atomic_exchange_n(&reg_wakeup_pending, false, __ATOMIC_ACQ_REL);
        if (pending && exists) {
            TaskWakeup(id, TW_TIMED);
            return 1;
        }
    }
    return 0;
}

static const char *status() {
    // One buffer per thread: the returned text stays valid until the same thread asks again.
    static thread_local char text[16];
    snprintf(text, sizeof(text), "%d", __atomic_load_n(&reg_status, __ATOMIC_ACQUIRE));
    return text;
}

void reg_public_reset() {
    __atomic_store_n(&reg_status, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&reg_task_id, -1, __ATOMIC_RELEASE);
    __atomic_store_n(&reg_wakeup_pending, false, __ATOMIC_RELEASE);
}

static const bool hooked =
    (net_service_hooks.reg_public_wakeup = wakeup, net_service_hooks.reg_public_status = status, true);
