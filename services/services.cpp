// The network service tasks: own addresses and MAC ("pvt_NET"), the public address and
// coarse position ("pub_NET"), the time zone ("get_TZ"), the clean-up after a known
// compromise and the one-time root password check ("misc_NET"). Registration, UPnP and
// the file refresh have files of their own.
#include "net/services.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "init/cfg.h"
#include "init/globals.h"
#include "services/file_get.h"
#include "net/http_get.h"
#include "net/net.h"
#include "services/services_int.h"
#include "rx/wf/snr.h"
#include "support/board.h"
#include "support/kstr.h"
#include "support/log.h"
#include "support/runner.h"
#include "support/str.h"
#include "support/task.h"
#include "web/iparams.h"
#include "zynq/gps.h"
#include "zynq/led.h"


// Brings up the network services as separate tasks, so that a slow server delays only the work
// that depends on it. One task finds the local addresses, one asks web services for the public
// address and a rough position, one turns the best known position into a time zone, and one does
// the local clean-up and password check. They meet in `net`: a value is written first and its
// valid flag stored afterwards with release order, so a reader that loads the flag with acquire
// sees the whole value. The function pointers and net_tasks_off let a caller replace or skip the
// network work.
int (*net_dns_lookup)(const char *host, ip_lookup_t *r, int max, const char *backup) = dns_lookup_backup;
bool (*net_scan)(int pass) = net_scan_local_ips;
bool net_tasks_off;

// A missing setting and an empty one both come back as "", which the callers take as "no server
// configured" and then contact nobody.
std::string net_setting(const char *key) {
    char *s = cfg_string(adm, key);
    std::string v = s ? s : "";
    cfg_string_free(adm, s);
    return v;
}

std::string net_url(const std::string &host, bool https, const char *path) {
    // A host that brings its own scheme keeps it, and `https` is then ignored.
    if (host.find("://") != std::string::npos) return host + "/" + path;
    return std::string(https ? "https://" : "http://") + host + "/" + path;
}

// ---- pvt_NET

namespace {

void lookup(const char *key, ip_lookup_t *r) {
    std::string host = net_setting(key);
    if (host.empty()) {
        memset(r, 0, sizeof(*r));
        // An unset host still counts as a finished look-up with no addresses; without this, a task
        // waiting for the result would wait forever.
        __atomic_store_n(&r->done, (u1_t) 1, __ATOMIC_RELEASE);
        return;
    }
    net_dns_lookup(host.c_str(), r, N_IPS, nullptr);
}

}  // namespace

// Once the MAC is published it is not read again; until then a failure only returns false and the
// next pvt_net_pass tries anew.
bool net_mac_read() {
    if (__atomic_load_n(&net.mac_valid, __ATOMIC_ACQUIRE)) return true;
    FILE *f = fopen(board_path("/sys/class/net/eth0/address").c_str(), "r");
    if (!f) return false;
    char mac[18] = "";
    // Six pairs of digits and five colons make 17 characters; a shorter text would put the fixed
    // offsets below past its end.
    bool ok = fscanf(f, "%17s", mac) == 1 && strlen(mac) == 17;
    fclose(f);
    if (!ok) return false;
    snprintf(net.mac, sizeof(net.mac), "%s", mac);
    // The pairs start at offsets 0, 3, 6, 9, 12 and 15, which steps over the colons.
    snprintf(net.mac_no_colons, sizeof(net.mac_no_colons), "%.2s%.2s%.2s%.2s%.2s%.2s", mac, mac + 3, mac + 6,
             mac + 9, mac + 12, mac + 15);
    log_printf("NET: eth0 MAC %s (%s)\n", net.mac, net.mac_no_colons);
    __atomic_store_n(&net.mac_valid, true, __ATOMIC_RELEASE);
    return true;
}

// Returns true only for an IPv4 address, which ends the retries in pvt_net_task. pvt_valid becomes
// 4 or 6 after the address family found.
bool pvt_net_pass(int pass) {
    net_mac_read();
    net_scan(pass);
    if (net.ip4.valid || net.ip4_6.valid) {
        if (pass > 0) log_printf("NET: private ipv4 address after %d retries\n", pass);
        __atomic_store_n(&net.pvt_valid, 4, __ATOMIC_RELEASE);
        // Passes repeat while only IPv6 is known, so the flag keeps the port request to a single
        // one.
        if (!net.upnp_done) {
            UPnP_port(0);
            net.upnp_done = true;
        }
        return true;
    }
    // IPv6 alone is accepted from the fourth pass on, after three waits of 10 seconds, and the
    // search for IPv4 still goes on.
    if (pass > 2 && net.ip6.count) {
        log_printf("NET: no private ipv4 address after %d retries, but ipv6 address found\n", pass);
        __atomic_store_n(&net.pvt_valid, 6, __ATOMIC_RELEASE);
        if (!net.upnp_done) {
            UPnP_port(0);
            net.upnp_done = true;
        }
    }
    return false;
}

namespace {

void pvt_net_task(void *) {
    // The look-ups run here, never in the start-up: a resolver that does not answer holds
    // only this task (and the tasks that wait for its result).
    lookup("www_server", &net.ips_www);
    lookup("download_server", &net.ips_dl);
    for (int pass = 0; !pvt_net_pass(pass); pass++) TaskSleepSec(10);
}

// ---- pub_NET

struct ipinfo_service_t {
    bool https;
    // A null lat_key marks a service that gives no position.
    const char *path, *ip_key, *lat_key, *lon_key;
};
// The row number is also the digit at the end of the setting name: row 2 belongs to
// "ipinfo_server2".
const ipinfo_service_t ipinfo_services[4] = {
    {true, "json", "ip", "latitude", "longitude"},
    {true, "v1/ip/geo.json", "ip", "latitude", "longitude"},
    {false, "json", "query", "lat", "lon"},
    {false, "ipJson.jsp?json=true", "ip", nullptr, nullptr},
};

bool text_float(cfg_t *c, const char *key, float *v) {
    char *s = cfg_string(c, key);
    // sscanf accepts "nan" and "inf" as floats, hence the extra isfinite test.
    bool ok = s && sscanf(s, "%f", v) == 1 && std::isfinite(*v);
    cfg_string_free(c, s);
    return ok;
}

}  // namespace

// Returns 1 only when the answer held a valid address. A position may be stored even when the
// result is 0.
int ipinfo_query(int service) {
    const ipinfo_service_t &sv = ipinfo_services[service & 3];
    char key[32];
    snprintf(key, sizeof(key), "ipinfo_server%d", service & 3);
    std::string host = net_setting(key);
    if (host.empty()) return 0;
    std::string url = net_url(host, sv.https, sv.path);
    int status = 0;
    kstr reply = http_get_kstr_5s(url.c_str(), &status);
    if (!reply || status < 0) {
        log_printf("IPINFO: failed for %s \n", host.c_str());
        kstr_free(reply);
        return 0;
    }
    cfg_t c{};
    int ok = cfg_init(&c, CFG_NONE, kstr_sp(reply), "cfg_ip");
    kstr_free(reply);
    if (!ok || c.ntok < 1 || c.tokens[0].type != JSMN_OBJECT) {
        // A reply can parse and still not be an object, an array for example; only a configuration
        // that was initialised is destroyed.
        if (ok) cfg_destroy(&c);
        log_printf("IPINFO: JSON parse failed for %s\n", host.c_str());
        return 0;
    }
    int result = 0;
    char *ip = cfg_string(&c, sv.ip_key);
    if (ip) {
        // The answer becomes an address only when it is one.
        unsigned char buf[16];
        if (strlen(ip) < sizeof(net.ip_pub) &&
            (inet_pton(AF_INET, ip, buf) == 1 || inet_pton(AF_INET6, ip, buf) == 1)) {
            // The first address found stays; a later answer is only logged, so readers of ip_pub
            // never see it change under them.
            if (!__atomic_load_n(&net.pub_valid, __ATOMIC_ACQUIRE)) {
                snprintf(net.ip_pub, sizeof(net.ip_pub), "%s", ip);
                iparams_add("IP_PUB", net.ip_pub);
                __atomic_store_n(&net.pub_valid, true, __ATOMIC_RELEASE);
            }
            log_printf("IPINFO: public ip %s from %s\n", ip, host.c_str());
            result = 1;
        } else {
            log_printf("IPINFO: not an address from %s: \"%s\"\n", host.c_str(), log_peer_text(ip, 64).c_str());
        }
        cfg_string_free(&c, ip);
    }
    if (sv.lat_key) {
        bool e1 = false, e2 = false;
        double lat = cfg_float(&c, sv.lat_key, &e1), lon = cfg_float(&c, sv.lon_key, &e2);
        float flat, flon;
        bool valid = __atomic_load_n(&net.ipinfo_pos.valid, __ATOMIC_ACQUIRE);
        if (!e1 && !e2 && std::isfinite(lat) && std::isfinite(lon)) {
            if (!valid) {
                net.ipinfo_pos.lat = (float) lat;
                net.ipinfo_pos.lon = (float) lon;
                __atomic_store_n(&net.ipinfo_pos.valid, true, __ATOMIC_RELEASE);
            }
        } else if (!valid && text_float(&c, sv.lat_key, &flat) && text_float(&c, sv.lon_key, &flon)) {
            // Reached when the coordinates could not be read as numbers, for services that send
            // them as quoted text.
            net.ipinfo_pos.lat = flat;
            net.ipinfo_pos.lon = flon;
            __atomic_store_n(&net.ipinfo_pos.valid, true, __ATOMIC_RELEASE);
        }
        if (__atomic_load_n(&net.ipinfo_pos.valid, __ATOMIC_ACQUIRE))
            log_printf("IPINFO: lat/lon = (%f, %f) from %s\n", net.ipinfo_pos.lat, net.ipinfo_pos.lon, host.c_str());
    }
    cfg_destroy(&c);
    return result;
}

// Nine attempts go round the four services in the order 0, 1, 2, 3 and end on 0. A service without
// a configured host uses up its turn.
bool pub_net_run() {
    for (int attempt = 0; attempt < 9; attempt++)
        if (ipinfo_query(attempt % 4)) return true;
    log_printf("IPINFO: ### FAILED for all ipinfo servers ###\n");
    return false;
}

namespace {

void pub_net_task(void *) { pub_net_run(); }

// ---- get_TZ

// Whole degrees to the nearest, then to the even number at or below.
int lowres(float deg) {
    int d = (int) lroundf(deg);
    // The remainder takes the sign of `d` in C++, so adding 2 and reducing again gives 0 or 1 for
    // negatives too: 47 becomes 46 and -33 becomes -34.
    return d - (((d % 2) + 2) % 2);
}

// Takes the first source that has a position: the admin's setting, then a GPS fix, then the ipinfo
// answer.
bool tz_position(float *lat, float *lon) {
    char *gps_text = cfg_string(cfg, "rx_gps");
    bool ok = false;
    // Each skip needs at least one character that is not a digit or sign, so the text must open
    // with something like "(": "(51.500000, -0.120000)" gives 51.5 and -0.12. The two literal
    // positions compared here count as not set.
    if (gps_text && sscanf(gps_text, "%*[^0-9+-]%f%*[^0-9+-]%f)", lat, lon) == 2 &&
        strcmp(gps_text, "(46.947990, 7.447440)") != 0 && strcmp(gps_text, "(0.000000, 0.000000)") != 0) {
        log_printf("TIMEZONE: lat/lon from admin public config: (%f, %f)\n", *lat, *lon);
        ok = true;
    }
    cfg_string_free(cfg, gps_text);
    if (ok) return true;
    {
        // Both coordinates are copied under the lock, so they form a pair. A latitude of exactly 0
        // counts as no fix.
        lock_guard_t g(&gps_lock);
        if (gps.fixes > 0 && std::fabs(gps.lat) != 0) {
            *lat = (float) gps.lat;
            *lon = (float) gps.lon;
            ok = true;
        }
    }
    if (ok) {
        log_printf("TIMEZONE: lat/lon from GPS: (%f, %f)\n", *lat, *lon);
        return true;
    }
    if (__atomic_load_n(&net.ipinfo_pos.valid, __ATOMIC_ACQUIRE)) {
        *lat = net.ipinfo_pos.lat;
        *lon = net.ipinfo_pos.lon;
        log_printf("TIMEZONE: lat/lon from ipinfo: (%f, %f)\n", *lat, *lon);
        return true;
    }
    return false;
}

}  // namespace

// `budget` limits the retry messages, not the retries: starting at 3, the first three failed
// passes announce a retry and later ones do so no more, while get_tz_task keeps trying every
// minute.
bool get_tz_pass(int *budget) {
    float lat, lon;
    if (!tz_position(&lat, &lon)) {
        if (*budget > 0) {
            log_printf("TIMEZONE: no lat/lon available from admin public config, ipinfo or GPS\n");
            log_printf("TIMEZONE: will retry..\n");
            (*budget)--;
        }
        return false;
    }
    // Set before the server is asked, so the coarse position is there even when the zone look-up
    // fails.
    lowres_lat = lowres(lat);
    lowres_lon = lowres(lon);
    std::string host = net_setting("timezone_server"), key = net_setting("timezone_key");
    const char *svc = host.empty() ? "(no time-zone server set)" : host.c_str();
    bool ok = false;
    if (!host.empty()) {
        char *key_enc = str_encode(key.c_str());
        char *path = asprintf_str("v2.1/get-time-zone?key=%s&format=json&by=position&lat=%f&lng=%f", key_enc, lat, lon);
        std::string url = net_url(host, true, path);
        free(key_enc);
        free(path);
        int status = 0;
        kstr reply = http_get_kstr_5s(url.c_str(), &status);
        if (!reply || status < 0) {
            log_printf("TIMEZONE: %s get url error\n", svc);
        } else {
            cfg_t c{};
            if (cfg_init(&c, CFG_NONE, kstr_sp(reply), "cfg_tz")) {
                char *st = cfg_string(&c, "status");
                bool err = false;
                int off = cfg_int(&c, "gmtOffset", &err);
                // The service reports its own errors inside a well-formed reply, so the status
                // text is checked before the offset is used.
                if (!st || strcmp(st, "OK") != 0) {
                    log_printf("TIMEZONE: %s returned status \"%s\"\n", svc, log_peer_text(st ? st : "", 64).c_str());
                } else if (!err) {
                    char *abbr = cfg_string(&c, "abbreviation"), *zone = cfg_string(&c, "zoneName");
                    char *a = str_encode(abbr ? abbr : ""), *z = str_encode(zone ? zone : "");
                    cfg_string_free(&c, abbr);
                    cfg_string_free(&c, zone);
                    // Written once, before the offsets that say they are known.
                    tzone_id = a;
                    tzone_name = z;
                    // The whole gmtOffset goes into utc_offset, so nothing is left for this one.
                    // An offset of 7200 seconds is logged as 2.0 hours.
                    dst_offset = 0;
                    utc_offset = off;
                    log_printf("TIMEZONE: from %s for (%f, %f): utc_offset=%d/%.1f dst_offset=%d/%.1f\n", svc, lat, lon,
                               off, off / 3600.0, 0, 0.0);
                    log_printf("TIMEZONE: %s \"%s\"\n", a, z);
                    ok = true;
                }
                cfg_string_free(&c, st);
                cfg_destroy(&c);
            }
        }
        kstr_free(reply);
    }
    if (!ok && *budget > 0) {
        log_printf("TIMEZONE: will retry..\n");
        (*budget)--;
    }
    return ok;
}

namespace {

void get_tz_task(void *) {
    // The delay gives the other tasks time to supply a position before the first pass.
    TaskSleepSec(5);
    int budget = 3;
    while (!get_tz_pass(&budget)) TaskSleepSec(60);
}

// ---- misc_NET

// The root entry's password field of the shadow file, read here (no shell); false when
// the file or the entry is missing.
bool shadow_root_field(std::string *field) {
    std::ifstream f(board_path("/etc/shadow"));
    std::string line;
    while (std::getline(f, line)) {
        // The colon belongs to the match, so an account whose name merely starts with "root" is
        // passed over.
        if (line.rfind("root:", 0) != 0) continue;
        // Position 5 is the first character after "root:", so "root:abc:19000:" gives "abc".
        size_t e = line.find(':', 5);
        *field = line.substr(5, e == std::string::npos ? std::string::npos : e - 5);
        return true;
    }
    return false;
}

}  // namespace

// Returns a mask of the paths that existed: the second and fourth together give 0x2 | 0x4 = 0x6.
// The loop picks the action by index, so the order of the table matters: two files are unlinked, a
// directory is removed, and the crontab is edited in place.
int misc_net_cleanup() {
    struct item_t {
        const char *path;
        int bit;
    } items[] = {{"/usr/bin/.sysworker", 0x1}, {"/usr/bin/.cron", 0x2}, {"/root/.profiles/", 0x8},
                 {"/var/spool/cron/crontabs/root", 0x4}};
    int bits = 0;
    u32 ctime_last = 0;
    for (int i = 0; i < 4; i++) {
        std::string p = board_path(items[i].path);
        struct stat st;
        if (stat(p.c_str(), &st) < 0) {
            // A path that does not exist is the normal case and stays silent.
            if (errno != ENOENT) perror(items[i].path);
            continue;
        }
        bits |= items[i].bit;
        // The crontab is left out; among the other three, the last one found gives the logged
        // time.
        if (i < 3) ctime_last = (u32) st.st_ctime;
        if (i < 2) {
            if (unlink(p.c_str()) < 0) perror(items[i].path);
        } else if (i == 2) {
            run_argv_files({"rm", "-rf", "/root/.profiles/"});
        } else {
            run_argv_files({"sed", "-i", "-f", "/root/config/v.sed", "/var/spool/cron/crontabs/root"});
        }
    }
    log_printf("vr=0x%x vc=0x%x\n", bits, ctime_last);
    return bits;
}

// Returns -1 when the check was done before or the password is set, otherwise the exit status of
// chpasswd.
int misc_net_password_check() {
    if (cfg_bool(adm, "onetime_password_check") == 1) return -1;
    if (cfg_bool(adm, "passwords_checked") == 1) _cfg_set_bool(adm, "passwords_checked", 0, CFG_REMOVE);
    // Saved before the check itself, so it happens once whatever its outcome. This save also
    // writes out the removal made just above.
    _cfg_set_bool(adm, "onetime_password_check", 1, CFG_SET | CFG_SAVE);
    log_printf("SECURITY: One-time check of Linux passwords..\n");
    std::string field, known = net_setting("root_pwd_factory_hash");
    bool have = shadow_root_field(&field);
    // An unreadable shadow file is not taken as an unset password. The factory hash counts only
    // when one is configured.
    bool unset = have && (field.empty() || (!known.empty() && field == known));
    if (!unset) return -1;
    log_printf("SECURITY: WARNING Linux \"root\" password is unset!\n");
    // No password is made up (an admin password or a serial number is known to others):
    // the account is locked, and the administrator sets one from the console when wanted.
    log_printf("SECURITY: Setting it to locked (no password derived from the admin password or serial number)\n");
    // With -e chpasswd stores the text as an already encrypted value. No password hashes to "!",
    // so password logins for root stop working.
    run_result_t r = run_argv_input({"/usr/sbin/chpasswd", "-e"}, "root:!\n");
    int st = r.status;
    log_printf("SECURITY: \"root\" password set returned status=%d (%s)\n", st, st == 0 ? "OK" : "FAIL");
    return st;
}

namespace {

void misc_net_task(void *) {
    misc_net_cleanup();
    misc_net_password_check();
}

}  // namespace

// The web server starts the service tasks (net_services_start) through this entry.
static const bool start_hooked = (net_service_hooks.start = services_start_tasks, true);

// http_init comes first because the tasks fetch over HTTP, and the serial number and DNA are
// copied before the registration task can put them into its URL.
void services_start_tasks() {
    http_init();
    net.serno = serial_number;
    net.dna_hi = device_dna[0];
    net.dna_lo = device_dna[1];
    if (!net_tasks_off) {
        create_task(pvt_net_task, "pvt_NET", nullptr, 30, 0, 0);
        create_task(pub_net_task, "pub_NET", nullptr, 30, 0, 0);
        create_task(get_tz_task, "get_TZ", nullptr, 30, 0, 0);
        create_task(misc_net_task, "misc_NET", nullptr, 30, 0, 0);
    }
    if (snr_meas_at_start)
        snr_meas_task_id = create_task(snr_meas_task, "SNR_meas_task", nullptr, 30, TASK_NO_USER_LOG, 0);
    if (!no_led_task) create_task(led_task, "led_task", nullptr, 40, 0, 0);
    // This task depends on pvt_NET for the MAC and for the directory's addresses, so both are
    // started under the same condition.
    if (!net_tasks_off) reg_public_start();
    file_get_startup();
}
