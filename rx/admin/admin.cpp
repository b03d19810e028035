// The admin stream task and its commands.
#include "rx/admin/admin.h"

#include <arpa/inet.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rx/ext/ext.h"
#include "init/cfg.h"
#include "init/globals.h"
#include "net/blacklist.h"
#include "net/net.h"
#include "net/services.h"
#include "rx/cmd_table.h"
#include "rx/conn.h"
#include "rx/login_guard.h"
#include "rx/data_pump.h"
#include "rx/rx_cfg.h"
#include "rx/rx_cmd.h"
#include "rx/rx_util.h"
#include "rx/send_msg.h"
#include "rx/wf/snr.h"
#include "support/board.h"
#include "support/log.h"
#include "support/runner.h"
#include "support/str.h"
#include "support/task.h"
#include "support/timer.h"
#include "support/utils.h"
#include "web/iparams.h"
#include "zynq/board.h"
#include "zynq/clock.h"
#include "zynq/fpga.h"
#include "zynq/gps.h"

// Serves the admin connections of the receiver. rx_admin_task takes text commands from the
// connection's queue, offers them to the common commands first and passes the rest to
// rx_admin_cmd, which checks the administrator rights and looks the text up in admin_rows. The
// handlers parse their arguments with sscanf, give 0 when these do not fit, and answer on the same
// connection. Addresses and names bound for the network, firewall or proxy set-up are checked
// before use. GPS data is read under gps_lock, and writing to or resizing the console's terminal
// happens under conn_lock.
int duc_status, rev_status;
// duc_running is set once noip2 has accepted its set-up, and rev_registered follows the result of
// the last frpc restart. The status queries turn them into the numbers the page gets.
u1_t duc_running, rev_registered;

namespace {

// The value is copied so that the configuration's string can be released at once. An error gives
// an empty string, which callers treat like a setting that was left empty.
std::string adm_str(const char *key) {
    bool err;
    char *s = cfg_string(adm, key, &err);
    std::string r = !err && s ? s : "";
    cfg_string_free(adm, s);
    return r;
}

// Does for cfg what adm_str does for adm, with the same empty result on an error.
std::string cfg_str(const char *key) {
    bool err;
    char *s = cfg_string(cfg, key, &err);
    std::string r = !err && s ? s : "";
    cfg_string_free(cfg, s);
    return r;
}

// Decoding overwrites its argument, so it works on a copy. Null counts as an empty string.
std::string decoded(const char *s) {
    char *d = strdup(s ? s : "");
    str_decode_inplace(d);
    std::string r = d;
    free(d);
    return r;
}

// Splits at spaces and knows no quoting: "  -u  bob " gives "-u" and "bob".
std::vector<std::string> words_of(const std::string &s) {
    std::vector<std::string> w;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') i++;
        size_t j = i;
        while (j < s.size() && s[j] != ' ') j++;
        // Trailing spaces leave j equal to i, and no empty word is added for them.
        if (j > i) w.push_back(s.substr(i, j - i));
        i = j;
    }
    return w;
}

void replace_all(std::string &s, const std::string &from, const std::string &to) {
    // An empty search text would match at every position and the loop would not end.
    if (from.empty()) return;
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // text is not replaced again.
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
}

// ---- network set-up

void static_ip(conn_t *c, const char *cmd) {
    char *ip = nullptr, *nm = nullptr, *gw = nullptr;
    int nb = 0;
    // The m modifier makes sscanf allocate the strings. When the text stops matching, the later
    // pointers stay null, which free() accepts, so one clean-up at the end serves every path.
    int n = sscanf(cmd, "SET static_ip=%32ms static_nb=%d static_nm=%32ms static_gw=%32ms", &ip, &nb, &nm, &gw);
    if (n == 4) {
        log_printf("eth0: USE STATIC ip=%s nm=%s(%d) gw=%s\n", ip, nm, nb, gw);
        // The values land in the system's network set-up: only plain addresses do.
        if (!admin_is_dotted_ipv4(ip) || !admin_is_dotted_ipv4(nm) || !admin_is_dotted_ipv4(gw)) {
            log_printf("eth0: static address refused: not dotted IPv4 addresses\n");
            send_msg(c, false, "ADM static_ip_status=1");
        } else {
            run_argv_files({"cp", "/etc/network/interfaces", "/etc/network/interfaces.bak"});
            // The new set-up is written in full to /tmp first, and the live file is then replaced
            // by one copy of a finished file.
            std::string tmp = board_path("/tmp/interfaces.norva");
            FILE *f = fopen(tmp.c_str(), "w");
            if (!f) panic("/tmp/interfaces.norva fopen");
            fprintf(f,
                    "auto lo\niface lo inet loopback\nauto eth0\niface eth0 inet static\n    address %s\n"
                    "    netmask %s\n    gateway %s\niface wlan0 inet static\n    address 192.168.7.2\n"
                    "    netmask 255.255.255.252\n    network 192.168.7.0\n    gateway 192.168.7.1\n",
                    ip, nm, gw);
            fclose(f);
            run_argv_files({"cp", "/tmp/interfaces.norva", "/etc/network/interfaces"});
            run_argv_files({"rm", "/etc/network/interfaces.bak"});
            // On Alpine, lbu commit stores the changed files of /etc on the boot medium. A system
            // running from RAM would otherwise come up with the old address after a reboot.
            run_argv({"lbu", "commit", "-d"});
            send_msg(c, false, "ADM static_ip_status=0");
        }
    } else {
        log_printf("ADMIN: unknown command: %s <%s>\n", c->remote_ip, cmd);
    }
    free(ip);
    free(nm);
    free(gw);
}

void dns(const char *cmd) {
    char *d1 = nullptr, *d2 = nullptr;
    int n = sscanf(cmd, "SET dns dns1=%32ms dns2=%32ms", &d1, &d2);
    if (n == 2) {
        std::string v[2] = {decoded(d1), decoded(d2)};
        for (std::string &s : v)
            if (!s.empty() && s[0] == 'x') s.erase(0, 1);
        log_printf("SET dns1=%s dns2=%s\n", v[0].c_str(), v[1].c_str());
        bool ok[2] = {admin_is_dotted_ipv4(v[0].c_str()), admin_is_dotted_ipv4(v[1].c_str())};
        // The old file is replaced when at least one address is good, and a bad one is then left
        // out. With two bad ones the present name servers stay.
        if (ok[0] || ok[1]) {
            run_argv_files({"rm", "-f", "/etc/resolv.conf"});
            run_argv_files({"touch", "/etc/resolv.conf"});
            for (int i = 0; i < 2; i++)
                if (ok[i]) run_argv_files({"echo", "nameserver", v[i], ">>", "/etc/resolv.conf"});
        }
    }
    free(d1);
    free(d2);
}

// Leaves an empty interfaces file, which drops the static entry that static_ip writes, and commits
// it so that the change outlasts a reboot.
void use_dhcp() {
    log_printf("eth0: USE DHCP\n");
    run_argv_files({"rm", "/etc/network/interfaces"});
    run_argv_files({"touch", "/etc/network/interfaces"});
    run_argv({"lbu", "commit", "-d"});
}

// An address or network for the firewall: a.b.c.d or a.b.c.d/n.
bool blacklist_entry_ok(const std::string &a) {
    size_t slash = a.find('/');
    // Without a slash the position is npos, and substr then takes the whole text.
    std::string ip = a.substr(0, slash);
    if (!admin_is_dotted_ipv4(ip.c_str())) return false;
    if (slash == std::string::npos) return true;
    std::string bits = a.substr(slash + 1);
    if (bits.empty() || bits.size() > 2 || bits.find_first_not_of("0123456789") != std::string::npos) return false;
    return atoi(bits.c_str()) <= 32;
}

// ---- dynamic DNS and reverse proxy

// The command as it may be logged: user and password words masked.
std::string duc_masked(const std::vector<std::string> &argv) {
    std::string s;
    for (size_t i = 0; i < argv.size(); i++) {
        // The word after -u or -p is hidden and the option itself stays: "-u bob -p pw" is logged
        // as "-u *** -p ***".
        bool secret = i > 0 && (argv[i - 1] == "-u" || argv[i - 1] == "-p");
        s += (i ? " " : "") + (secret ? std::string("***") : argv[i]);
    }
    return s;
}

void duc_start(conn_t *c, const char *cmd) {
    char *args_m = nullptr;
    // The arguments arrive as one encoded word, because %256ms stops at a space. The spaces
    // between the options appear when the word is decoded.
    if (sscanf(cmd, "SET DUC_start args=%256ms", &args_m) != 1) {
        free(args_m);
        return;
    }
    std::vector<std::string> words = words_of(decoded(args_m));
    free(args_m);
    // The admin page never holds the stored password: without one of its own the
    // stored one is used.
    bool has_p = false;
    std::string user, pass;
    // Stopping one short of the end keeps words[i + 1] in range. If an option is repeated, its
    // last value is the one kept for masking.
    for (size_t i = 0; i + 1 < words.size(); i++) {
        if (words[i] == "-p") has_p = true, pass = words[i + 1];
        if (words[i] == "-u") user = words[i + 1];
    }
    std::string stored = adm_str("duc_pass");
    if (!has_p && !stored.empty()) {
        words.push_back("-p");
        words.push_back(stored);
        pass = stored;
    }
    // -C makes noip2 create its configuration, -c names the file for it and -I the network
    // interface.
    std::vector<std::string> argv{"/usr/bin/noip2", "-C", "-c", "/root/config/noip2.conf"};
    argv.insert(argv.end(), words.begin(), words.end());
    argv.push_back("-I");
    argv.push_back("eth0");
    log_printf("DUC: %s\n", duc_masked(argv).c_str());
    run_result_t r = run_argv(argv, true);
    // A negative status is reported as 300, so the page can tell it from noip2's own exit status,
    // which is passed on unchanged below.
    if (r.status < 0) {
        log_printf("DUC: noip2 failed?\n");
        duc_status = 300;
        send_msg(c, false, "ADM DUC_status=300");
        return;
    }
    std::string out = r.output;
    // noip2 may repeat the login in its output, so both values are masked before the output is
    // logged. The stored password is covered too, since it was copied to pass.
    if (user.size()) replace_all(out, user, "***");
    if (pass.size()) replace_all(out, pass, "***");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    log_printf("DUC: status=%d\n", r.status);
    log_printf("DUC: <%s>\n", out.c_str());
    duc_status = r.status;
    send_msg(c, false, "ADM DUC_status=%d", duc_status);
    // The service is restarted after a successful set-up, when there is a new configuration for it
    // to read.
    if (r.status == 0) {
        duc_running = 1;
        run_argv({"/etc/init.d/noip2", "restart"});
    }
}

void rev_register(conn_t *c, const char *cmd) {
    char *user_m = nullptr, *host_m = nullptr;
    int n = sscanf(cmd, "SET rev_register user=%256ms host=%256ms", &user_m, &host_m);
    // Both values are copied out before the sscanf strings are freed. With fewer than two fields
    // matched they stay empty and the command ends without a reply.
    std::string user = n == 2 ? decoded(user_m) : "", host = n == 2 ? decoded(host_m) : "";
    free(user_m);
    free(host_m);
    if (n != 2) return;
    // Both land in the proxy client's configuration: plain names only.
    // So does the setting "proxy_server": a host name, nothing more.
    std::string server = adm_str("proxy_server");
    // An empty word is refused as well, so an unset "proxy_server" ends here with status -1 before
    // a file is touched.
    if (!admin_is_name_word(user.c_str()) || !admin_is_name_word(host.c_str()) || !admin_is_name_word(server.c_str())) {
        log_printf("proxy register: user, host or \"proxy_server\" refused (letters, digits, '-', '_' and '.' only)\n");
        rev_status = -1;
        send_msg(c, false, "ADM rev_status=%d", rev_status);
        return;
    }
    rev_status = 0;
    send_msg(c, false, "ADM rev_status=%d", rev_status);
    std::string tmpl;
    if (!norva_file_read_all(board_path("/root/config/frpc.template.ini"), tmpl)) {
        log_printf("proxy register: /root/config/frpc.template.ini missing\n");
        return;
    }
    // The template's placeholders are replaced wherever they occur, and the port is the external
    // one, net.port_ext.
    replace_all(tmpl, "SERVER", server);
    replace_all(tmpl, "USER", user);
    replace_all(tmpl, "HOST", host);
    replace_all(tmpl, "PORT", std::to_string(net.port_ext));
    std::string path = board_path("/root/config/frpc.toml");
    FILE *f = fopen(path.c_str(), "w");
    if (!f) {
        log_printf("proxy register: /root/config/frpc.toml cannot be written\n");
        return;
    }
    // The mode is set while the file is still empty, so its content is not written under wider
    // permissions.
    fchmod(fileno(f), 0600);  // it carries the proxy user
    fwrite(tmpl.data(), 1, tmpl.size(), f);
    fclose(f);
    log_printf("proxy register: server=%s user=*** host=%s port=%d\n", server.c_str(), host.c_str(), net.port_ext);
    // The card is made writable just for this copy. With -u, cp skips files whose copy on the card
    // is not older.
    sd_card_rw(true);
    run_argv_files({"cp", "-u", "/root/config/*", "/media/mmcblk0p1/config/"});
    sd_card_rw(false);
    run_result_t r = run_argv({"/etc/init.d/frpc", "restart"});
    // Registered here means that the frpc restart exited with 0. rev_status_query later reports
    // this flag as 200 or 201.
    rev_registered = r.status == 0;
    web_tunnel_trusted(rev_registered);
}

void check_port_open(conn_t *c) {
    int dom_sel = cfg_int(cfg, "pubdir_dom_sel");
    // With selection 4 the port tested is 8090, the one rx_admin_setup announces with the proxy's
    // name, instead of the board's external port.
    int port = dom_sel == 4 ? 8090 : net.port_ext;
    std::string service = adm_str("port_check_service");
    int status;
    if (service.empty()) {
        log_printf("check_port_open: no port-check service set (admin \"port_check_service\")\n");
        // -2 means that no check took place, because no service is set or the request failed. A
        // reply without a "status=" gives -1 further down.
        status = -2;
    } else {
        std::string url = service + "/api/check_port_open?url=" + cfg_str("server_url") + ":" + std::to_string(port);
        log_printf("check_port_open: %s\n", url.c_str());
        int st = 0;
        kstr reply = http_get_kstr(url.c_str(), 15, &st);
        if (!reply || st != 0) {
            log_printf("check_port_open: ERROR %p 0x%x\n", (void *) reply, (unsigned) st);
            status = -2;
        } else {
            const char *t = kstr_sp(reply);
            log_printf("check_port_open: <%s>\n", t);
            const char *p = strstr(t, "status=");
            // The 7 skips the text "status=", so a reply holding "status=1" gives 1.
            status = p ? atoi(p + 7) : -1;
        }
        kstr_free(reply);
    }
    send_msg(c, false, "ADM check_port_status=%d", status);
}

// ---- saved log lines

void log_update(conn_t *c, int all) {
    log_save_t *ls = log_save_p;
    if (!ls || !ls->init) return;
    // idx can run past the array, so the count is capped at its size.
    int count = MIN(ls->idx, N_LOG_SAVE), not_shown = ls->not_shown;
    // True when the number of lines not shown has changed since this connection was last told
    // about it.
    bool dropped = not_shown && not_shown != c->log_not_shown;
    int start;
    if (dropped) {
        send_msg(c, false, "ADM log_msg_not_shown=%d", not_shown);
        // After such a change the sending starts no later than the half mark, so entries from
        // there on are sent again even if the page already had them. With all set it starts at
        // entry 0.
        start = all ? 0 : MIN(c->log_idx, N_LOG_SAVE_HALF);
    } else {
        start = all ? 0 : c->log_idx;
    }
    // The extra byte ends the text even when an entry fills its whole length without a terminator.
    char line[N_LOG_MSG_LEN + 1];
    for (int i = MAX(0, start); i < count; i++) {
        memcpy(line, ls->arr[i], N_LOG_MSG_LEN);
        line[N_LOG_MSG_LEN] = 0;
        // The entry's number goes out just before its text, so the two messages belong together
        // and must keep this order.
        send_msg(c, false, "ADM log_msg_idx=%d", i);
        send_msg_encoded(c, "ADM", "log_msg_save", "%s", line);
    }
    if (dropped) c->log_not_shown = not_shown;
    else c->log_idx = count;
}

// ---- GPS replies

void gps_update(conn_t *c) {
    std::string j;
    {
        // The lock is held until the reply is built, so that its values belong together. The main
        // reply is sent after the block, when the lock is free again.
        lock_guard_t g(&gps_lock);
        if (gps.pos_count > 0) {
            std::string p = static_sprintf("{\"ref_lat\":%.6f,\"ref_lon\":%.6f,\"POS\":[", gps.lat, gps.lon);
            // The count may exceed the sample array, so reading is limited to the array's size.
            int n = MIN(gps.pos_count, GPS_POS_SAMPS);
            int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
            for (int i = 0; i < n; i++) {
                const gps_pos_t &s = gps.pos[i];
                p += static_sprintf("%s%.6f,%.6f", i ? "," : "", s.lat, s.lon);
                // The first sample sets all four limits. With x values 5, 9 and 7 the span is 4;
                // starting from the initial 0 would give 9.
                if (i == 0 || s.x < x0) x0 = s.x;
                if (i == 0 || s.x > x1) x1 = s.x;
                if (i == 0 || s.y < y0) y0 = s.y;
                if (i == 0 || s.y > y1) y1 = s.y;
            }
            p += static_sprintf("],\"xspan\":%d,\"yspan\":%d}", x1 - x0, y1 - y0);
            // Clearing the count keeps the same samples from being sent again with the next poll.
            gps.pos_count = 0;
            send_msg_encoded(c, "MSG", "gps_POS_data_cb", "%s", p.c_str());
        }
        j = static_sprintf("{\"FFTch\":%d,\"ch\":[", 0);
        for (int i = 0; i < MIN(gps_chans, GPS_MAX_CHANS); i++) {
            gps_chan_t &ch = gps.ch[i];
            // A channel without a satellite in the table's range is shown with number 0, and the
            // check keeps the index inside sat_table.
            int prn = ch.sat >= 0 && ch.sat < MAX_SATS ? gps.sat_table[ch.sat].prn : 0;
            j += static_sprintf("%s{\"ch\":%d,\"prn_s\":\"%c\",\"prn\":%d,\"snr\":%d,\"rssi\":%d,\"gain\":%d,"
                                "\"age\":\"%d\",\"old\":%d,\"hold\":%d,\"wdog\":%d,\"unlock\":%d,\"parity\":%d,"
                                "\"alert\":%d,\"sub\":%d,\"sub_renew\":%d,\"soln\":%d,\"ACF\":%d,\"novfl\":%d,"
                                "\"az\":%d,\"el\":%d}",
                                i ? "," : "", i, 'N', prn < 0 ? 0 : prn, ch.snr, ch.rssi, ch.gain, ch.age, 0, ch.hold,
                                ch.wdog, ch.unlock, ch.parity, ch.alert, ch.sub, ch.sub_renew, ch.soln, ch.ACF, ch.novfl,
                                ch.az, ch.el);
            // These two are cleared once reported, so a reply shows what came up since the one
            // before.
            ch.parity = ch.alert = 0;
        }
        j += static_sprintf("],\"stype\":%d", 0);
        u32 run = (timer_ms() - gps.start_ms) / 1000;
        // Below one hour the form is minutes and seconds: 125 seconds give 2:05. From one hour on
        // the hours come first: 3725 give 1:02:05.
        if (run < 3600) j += static_sprintf(",\"run\":\"%d:%02d\"", run / 60, run % 60);
        else j += static_sprintf(",\"run\":\"%d:%02d:%02d\"", run / 3600, (run / 60) % 60, run % 60);
        if (gps.ttff) j += static_sprintf(",\"ttff\":\"%d:%02d\"", gps.ttff / 60, gps.ttff % 60);
        else j += ",\"ttff\":null";
        static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        if (gps.weekday >= 0 && gps.weekday < 7) {
            int t = (int) gps.tow;
            // The seconds are what is left after the whole minutes: for a tow of 3725.4, 62
            // minutes or 3720 seconds are taken off and 5.4 prints as 05, giving 01:02:05.
            j += static_sprintf(",\"gpstime\":\"%s %02d:%02d:%02.0f\"", days[gps.weekday], t / 3600, (t / 60) % 60,
                                gps.tow - (t / 60) * 60);
        } else {
            j += ",\"gpstime\":null";
        }
        j += ",\"utc_offset\":null";
        if (gps.fixes) {
            j += static_sprintf(",\"lat\":%.6f,\"lon\":%.6f,\"alt\":\"%1.0f m\"", gps.lat, gps.lon, gps.alt);
            j += static_sprintf(",\"map\":\"<a href='https://www.openstreetmap.org/?mlat=%.6f&mlon=%.6f&zoom=12' "
                                "target='_blank'>map</a>\"",
                                gps.lat, gps.lon);
        } else {
            // Without a fix the reply has a latitude of 0 and no longitude, altitude or map link.
            j += ",\"lat\":0";
        }
        j += static_sprintf(",\"acq\":%d,\"track\":%d,\"good\":%d,\"fixes\":%d,\"fixes_min\":%d,\"adc_clk\":%.6f,"
                            "\"adc_corr\":%d,\"is_corr\":%d}",
                            gps.acq, gps.tracking, gps.good, gps.fixes, gps.fixes_min, adc_clock_system() / 1e6, 0, 0);
    }
    send_msg_encoded(c, "MSG", "gps_update_cb", "%s", j.c_str());
}

void gps_az_el_history(conn_t *c) {
    std::string j;
    lock_guard_t g(&gps_lock);
    j = static_sprintf("{\"n_sats\":%d,\"n_samp\":%d,\"now\":%d,", MAX_SATS, 60, gps.minute);
    std::vector<int> seen;
    for (int s = 0; s < MAX_SATS; s++) {
        bool any = false;
        // A satellite counts as seen if one of the 60 minutes holds a non-zero azimuth or
        // elevation. The search ends at the first one found.
        for (int m = 0; m < 60 && !any; m++) any = gps.az_hist[m][s] || gps.el_hist[m][s];
        if (any) seen.push_back(s);
    }
    j += "\"sat_seen\":[";
    for (size_t i = 0; i < seen.size(); i++) j += static_sprintf("%s%d", i ? "," : "", seen[i]);
    j += "],\"prn_seen\":[";
    // The numbers follow the order of sat_seen, so entry i of both lists is the same satellite.
    for (size_t i = 0; i < seen.size(); i++) j += static_sprintf("%s%d", i ? "," : "", gps.sat_table[seen[i]].prn);
    j += "],\"az\":[";
    // The values form one flat list, minute by minute, with MAX_SATS entries for each, unseen
    // satellites included: minute m and satellite s stand at m * MAX_SATS + s. If nothing was seen
    // the list stays empty.
    for (int m = 0; !seen.empty() && m < 60; m++)
        for (int s = 0; s < MAX_SATS; s++) j += static_sprintf("%s%d", m || s ? "," : "", gps.az_hist[m][s]);
    j += "],\"el\":[";
    for (int m = 0; !seen.empty() && m < 60; m++)
        for (int s = 0; s < MAX_SATS; s++) j += static_sprintf("%s%d", m || s ? "," : "", gps.el_hist[m][s]);
    j += static_sprintf("],\"qzs3\":{\"az\":%d,\"el\":%d},\"shadow_map\":[", (int) gps.qzs_azel[0], (int) gps.qzs_azel[1]);
    for (int i = 0; i < 360; i++) j += static_sprintf("%s%u", i ? "," : "", gps.sky[i]);
    j += "]}";
    send_msg_encoded(c, "MSG", "gps_az_el_history_cb", "%s", j.c_str());
}

// ---- console

void console_open(conn_t *c) {
    if (c->console_pid || c->console_task > 0) return;  // one shell per connection
    // A refusal goes out as console output, so the admin reads the reason in the console window.
    const char *why = admin_console_refusal(c->is_local);
    if (why) {
        send_msg_encoded(c, "ADM", "console_c2w", "%s", why);
        return;
    }
    // An earlier console may have left its key buffer behind, so that is freed first. The size of
    // 256 matches the & 0xff wrap in console_oob_key, and buffer and indexes are ready before the
    // task that gets c is created.
    free(c->console_keys);
    c->console_keys = (char *) calloc(256, 1);
    c->console_wr = c->console_rd = 0;
    c->console_task = create_task(rx_admin_console, "console_task", c, 40, 0, 0);
}

void console_write(conn_t *c, const char *cmd) {
    char *m = nullptr;
    // The typed text comes encoded, since %512ms would stop at its first space. It is decoded
    // before it goes to the terminal.
    if (sscanf(cmd, "SET console_w2c=%512ms", &m) != 1) {
        free(m);
        return;
    }
    str_decode_inplace(m);
    lock_guard_t g(&conn_lock);  // the console task closes the terminal under it
    int fd = c->console_fd;
    if (fd > 0) {
        // The text goes out in pieces of at most 32 bytes, 70 bytes as 32, 32 and 6. A short write
        // continues from where it stopped, and an error drops the rest.
        for (size_t off = 0, n = strlen(m); off < n;) {
            size_t k = MIN((size_t) 32, n - off);
            ssize_t w = write(fd, m + off, k);
            if (w <= 0) break;
            off += (size_t) w;
        }
    }
    free(m);
}

}  // namespace

bool admin_is_dotted_ipv4(const char *s) {
    if (!s || !*s || strlen(s) > 15) return false;
    for (const char *p = s; *p; p++)
        if (!(*p == '.' || (*p >= '0' && *p <= '9'))) return false;
    in_addr a;
    return inet_pton(AF_INET, s, &a) == 1;
}

// Spaces, quotes, slashes and line breaks are refused along with an empty or null text, so an
// accepted value stays a single word in the file it is put into.
bool admin_is_name_word(const char *s) {
    if (!s || !*s) return false;
    for (const char *p = s; *p; p++) {
        char ch = *p;
        if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
              ch == '_' || ch == '.'))
            return false;
    }
    return true;
}

int admin_utf8_complete_len(const char *p, int n) {
    // Walk back over at most three continuation bytes to the sequence's lead byte.
    int i = n;
    // A UTF-8 sequence has at most four bytes, so a lead byte is followed by no more than three
    // continuation bytes.
    int back = 0;
    while (i > 0 && back < 3 && ((u1_t) p[i - 1] & 0xc0) == 0x80) i--, back++;
    // Nothing but continuation bytes was found: there is no lead byte to wait for, so the text is
    // passed whole.
    if (i == 0) return n;
    u1_t lead = (u1_t) p[i - 1];
    int need = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
    if (need == 1) return n;  // ASCII or a stray continuation run: nothing to wait for
    int have = n - (i - 1);
    // If the last sequence is cut short, the length ends before its lead byte. For 'a', E2, 82 the
    // lead E2 needs three bytes and has two, so the result is 1 and the two bytes can wait for the
    // third.
    return have < need ? i - 1 : n;
}

// Null means that the console may open; otherwise the result is the text to show. The file is
// tested first and closes the console to local admins too.
const char *admin_console_refusal(bool is_local) {
    if (norva_file_exists(board_path("/root/config/opt.no_console").c_str()))
        return "CONSOLE: disabled because norva.config/opt.no_console file exists\n";
    if (cfg_bool(adm, "console_local") == 1 && !is_local) return "CONSOLE: only available to local admin connection\n";
    // A root shell never opens on a board that anyone nearby may administer without a password.
    if (adm_str("admin_password").empty()) return "CONSOLE: only available once an admin password is set\n";
    return nullptr;
}

void rx_admin_setup(void *param) {
    conn_t *c = (conn_t *) param;
    // These go out once at the start, and "ADM init" with the number of channels comes last.
    send_msg(c, false, "ADM admin_sdr_mode=%d", 1);
    send_msg_encoded(c, "ADM", "proxy_url", "%s:%d", adm_str("proxy_server").c_str(), 8090);
    send_msg_encoded(c, "ADM", "secrets_set", "%s", admin_secrets_set_json().c_str());
    send_msg(c, false, "ADM init=%d", rx_chans);
}

void rx_admin_close(void *param) {
    conn_t *c = (conn_t *) param;
    // The console task owns the terminal and closes it once the shell is gone.
    if (c->console_pid > 0 && kill(c->console_pid, 0) == 0) {
        // Signal 0 in the test above sends nothing and merely asks whether the process exists, so
        // a shell that is already gone is not killed. The test for a pid above 0 matters too,
        // because kill() with 0 would address the server's own process group.
        if (kill(c->console_pid, SIGKILL) < 0) sys_panic("console child");
    }
    // With both at 0, console_write and console_rows_cols see no terminal and do nothing.
    c->console_pid = 0;
    c->console_fd = 0;
}

namespace {

// One admin command: the connection and the text.
struct adm_cmd_t {
    conn_t *c;
    char *cmd;
};

// For texts that need no work. Without a row for them they would be logged as unknown commands.
int accepted(adm_cmd_t &) { return 1; }

int dpump_hist_reset(adm_cmd_t &) {
    dpump.hist_reset = 1;
    return 1;
}

int server_enabled(adm_cmd_t &a) {
    int iv;
    if (sscanf(a.cmd, "SET server_enabled=%d", &iv) != 1) return 0;
    log_printf("ADMIN: server_enabled=%d\n", iv);
    if (iv) {
        down = false;
    } else {
        // Disabling sets the flag first and then kicks the users. Enabling just clears the flag.
        down = true;
        rx_server_kick(KICK_USERS, -1);
    }
    return 1;
}

int user_kick(adm_cmd_t &a) {
    int iv;
    if (sscanf(a.cmd, "SET user_kick=%d", &iv) != 1) return 0;
    rx_server_kick(KICK_CHAN, iv);
    return 1;
}

int snr_meas(adm_cmd_t &) {
    if (snr_meas_task_id > 0) snr_meas_wakeup();  // it sleeps timed
    return 1;
}

int dx_comm_download(adm_cmd_t &a) {
    int iv;
    if (sscanf(a.cmd, "SET dx_comm_download=%d", &iv) != 1) return 0;
    // The marker file is the request itself: creating it asks for the download and removing it
    // takes the request back.
    if (iv) run_argv_files({"touch", "/tmp/.norva_dx_community_download"});
    else run_argv_files({"rm", "-f", "/tmp/.norva_dx_community_download"});
    log_printf("ADMIN: dx_comm_download %s\n", iv ? "NOW" : "CANCEL");
    return 1;
}

int duc_status_query(adm_cmd_t &a) {
    // There is no reply while noip2 has not been set up, and duc_status then keeps the result of
    // the last start.
    if (duc_running) {
        duc_status = 301;
        send_msg(a.c, false, "ADM DUC_status=301");
    }
    return 1;
}

int rev_status_query(adm_cmd_t &a) {
    // This replaces the 0 or -1 that rev_register left, so rev_status tells the outcome of the
    // last command of the two.
    rev_status = rev_registered ? 200 : 201;
    send_msg(a.c, false, "ADM rev_status=%d", rev_status);
    return 1;
}

int ov_counts(adm_cmd_t &a) {
    int iv;
    if (sscanf(a.cmd, "SET ov_counts=%d", &iv) != 1) return 0;
    // Negating and keeping 16 bits turns a power of two into a mask of the bits from there up: 4
    // gives 0xfffc and 1 gives 0xffff. 0 gives an empty mask.
    fpga_set_ov_mask((u32) (-iv) & 0xffff);
    return 1;
}

int reload_index_params(adm_cmd_t &) {
    log_printf("reload_index_params\n");
    iparams_build();
    return 1;
}

int public_wakeup(adm_cmd_t &) {
    reg_public_wakeup(0);
    return 1;
}

int dither(adm_cmd_t &a) {
    int iv;
    if (sscanf(a.cmd, "SET dither=%d", &iv) != 1) return 0;
    fpga_gpio_set_dither(iv != 0);
    return 1;
}

int pga(adm_cmd_t &a) {
    int iv;
    if (sscanf(a.cmd, "SET pga=%d", &iv) != 1) return 0;
    fpga_gpio_set_pga(iv != 0);
    return 1;
}

int force_check(adm_cmd_t &a) {
    int iv, iv2;
    // Both numbers must be present, but just the second one chooses the trigger: 2 when a build is
    // forced, otherwise 1.
    if (sscanf(a.cmd, "SET force_check=%d force_build=%d", &iv, &iv2) != 2) return 0;
    update_check_trigger(iv2 ? 2 : 1, a.c);
    return 1;
}

int auto_nat_status_poll(adm_cmd_t &a) {
    send_msg(a.c, false, "ADM auto_nat=%d", upnp_status());
    return 1;
}

int auto_nat_set(adm_cmd_t &) {
    log_printf("auto NAT: auto_nat_set\n");
    UPnP_port(1);
    return 1;
}

int dns_cmd(adm_cmd_t &a) {
    dns(a.cmd);
    return 1;
}

int use_dhcp_cmd(adm_cmd_t &) {
    use_dhcp();
    return 1;
}

int blacklist_clear(adm_cmd_t &a) {
    log_printf("%s\n", a.cmd);
    // The order matters: iptables deletes a chain only when no rule jumps to it and it is empty,
    // so the jump goes first, then the rules, then the chain. The results are not looked at, so
    // without such a chain the first three fail and the last one creates it.
    run_argv({"iptables", "-D", "INPUT", "-j", "NORVA"});
    run_argv({"iptables", "-F", "NORVA"});
    run_argv({"iptables", "-X", "NORVA"});
    run_argv({"iptables", "-N", "NORVA"});
    return 1;
}

int blacklist_add(adm_cmd_t &a) {
    char *s = nullptr;
    if (sscanf(a.cmd, "SET network_ip_blacklist=%64ms", &s) != 1) {
        free(s);
        return 0;
    }
    std::string addr = decoded(s);
    free(s);
    // The address reaches the firewall's command line.
    int r = blacklist_entry_ok(addr) ? ip_blacklist_add_iptables(addr.c_str()) : -1;
    // A refused address is answered with -1 and sent back with it, so the page can tell which
    // entry failed.
    send_msg_encoded(a.c, "ADM", "network_ip_blacklist_status", "%d,%s", r, addr.c_str());
    return 1;
}

int blacklist_enable(adm_cmd_t &a) {
    log_printf("%s\n", a.cmd);
    // RETURN must be the last rule, so addresses are added between the clear and this command. A
    // packet that matched none of them goes back to INPUT, and the jump added next puts the chain
    // into use.
    run_argv({"iptables", "-A", "NORVA", "-j", "RETURN"});
    run_argv({"iptables", "-A", "INPUT", "-j", "NORVA"});
    send_msg(a.c, false, "ADM network_ip_blacklist_enabled");
    return 1;
}

int log_update_cmd(adm_cmd_t &a) {
    int iv;
    if (sscanf(a.cmd, "SET log_update=%d", &iv) != 1) return 0;
    log_update(a.c, iv);
    return 1;
}

int log_state(adm_cmd_t &) {
    rx_conn_dump();
    return 1;
}

int log_blacklist(adm_cmd_t &) {
    ip_blacklist_dump(true);
    return 1;
}

int log_clear_hist(adm_cmd_t &) {
    TaskDump(LL_STDOUT);
    return 1;
}

int console_oob_key(adm_cmd_t &a) {
    conn_t *c = a.c;
    int iv;
    if (sscanf(a.cmd, "SET console_oob_key=%d", &iv) != 1) return 0;
    // A key is one byte, and the buffer exists only once console_open has made it. Without a
    // running console the key is dropped, yet the command still counts as served.
    if (c->console_keys && c->console_task > 0 && iv >= 0 && iv <= 255) {
        c->console_keys[c->console_wr] = (char) iv;
        // The index wraps from 255 to 0. The key is stored first, so the index does not point past
        // an unwritten byte.
        c->console_wr = (c->console_wr + 1) & 0xff;
        TaskWakeup(c->console_task);
    }
    return 1;
}

int console_rows_cols(adm_cmd_t &a) {
    conn_t *c = a.c;
    int iv, iv2;
    if (sscanf(a.cmd, "SET console_rows_cols=%d,%d", &iv, &iv2) != 2) return 0;
    lock_guard_t g(&conn_lock);  // the console task closes the terminal under it
    if (c->console_fd > 0 && iv > 0 && iv2 > 0 && iv < 1000 && iv2 < 1000) {
        // The structure takes rows before columns, then two pixel sizes that are left at 0. The
        // limits above keep both values between 1 and 999, well within an unsigned short.
        struct winsize ws = {(unsigned short) iv, (unsigned short) iv2, 0, 0};
        if (ioctl(c->console_fd, TIOCSWINSZ, &ws) < 0) sys_panic("TIOCSWINSZ");
    }
    return 1;
}

// One handler per name: the table's rows take plain functions, so the name has to be part of the
// function's type arguments.
template <const char *Name>
int autorun_restart(adm_cmd_t &) {
    ext_admin_restart(Name);
    return 1;
}
// These are arrays with static storage because a string literal cannot be a template argument.
constexpr char wspr_name[] = "wspr", ft8_name[] = "FT8";

int get_gps_info(adm_cmd_t &a) {
    bool have;
    latLon_t ll{};
    {
        // The position is copied under the lock, and the conversion and the sending happen after
        // it is released.
        lock_guard_t g(&gps_lock);
        have = gps.fixes > 0;
        ll.lat = gps.lat;
        ll.lon = gps.lon;
    }
    char grid[8] = "";
    if (have && latLon_to_grid(&ll, grid) == 0) {
        // The locator is cut to six characters, such as JO62qm. Without a fix, or if the
        // conversion fails, no reply is sent.
        grid[6] = 0;
        send_msg_encoded(a.c, "ADM", "gps_info", "{\"grid\":\"%s\"}", grid);
    }
    return 1;
}

int get_ant_switch_nch(adm_cmd_t &a) {
    send_msg(a.c, false, "ADM ant_switch_nch=%d", 0);
    return 1;
}

int admin_update(adm_cmd_t &a) {
    if (cfg_bool(adm, "norvasdr_com_register") != 1) reg_public_wakeup(1);
    bool have;
    double lat, lon;
    {
        lock_guard_t g(&gps_lock);
        have = gps.fixes > 0;
        lat = gps.lat;
        lon = gps.lon;
    }
    std::string j = static_sprintf("{\"norvasdr_com\":%d", atoi(reg_public_status()));
    // Without a fix the position fields are left out and the reply holds the registration status
    // alone. With one, the coordinates are strings with two decimals: 52.5163 is sent as "52.52".
    if (have) {
        latLon_t ll{lat, lon};
        char grid[8] = "";
        latLon_to_grid(&ll, grid);
        grid[6] = 0;
        j += static_sprintf(",\"lat\":\"%4.2f\",\"lon\":\"%4.2f\",\"grid\":\"%s\"", lat, lon, grid);
    }
    j += "}";
    send_msg_encoded(a.c, "ADM", "admin_update", "%s", j.c_str());
    return 1;
}

int restart(adm_cmd_t &) {
    log_printf("ADMIN: restart requested by admin..\n");
    norva_restart();
    return 1;
}

int reboot(adm_cmd_t &) {
    log_printf("ADMIN: reboot requested by admin..\n");
    sys_reboot();
    return 1;
}

int power_off(adm_cmd_t &) {
    log_printf("ADMIN: power off requested by admin..\n");
    sys_poweroff();
    return 1;
}

// Looked up in order: the first row that takes a text serves it. The stream itself needs
// administrator rights (rx_admin_cmd), so no row asks for more.
const cmd_row_t<adm_cmd_t> admin_rows[] = {
    {"SET init", CMD_EXACT, CMD_ANY, accepted},
    {"PING", CMD_EXACT, CMD_ANY, accepted},
    {"SET dpump_hist_reset", CMD_EXACT, CMD_ANY, dpump_hist_reset},
    {"SET server_enabled=", CMD_ARGS, CMD_ANY, server_enabled},
    {"SET user_kick=", CMD_ARGS, CMD_ANY, user_kick},
    {"SET snr_meas", CMD_EXACT, CMD_ANY, snr_meas},
    {"SET dx_comm_download=", CMD_ARGS, CMD_ANY, dx_comm_download},
    {"SET DUC_status_query", CMD_EXACT, CMD_ANY, duc_status_query},
    {"SET DUC_start ", CMD_PREFIX, CMD_ANY, cmd_with_text<adm_cmd_t, duc_start>},
    {"SET rev_status_query", CMD_EXACT, CMD_ANY, rev_status_query},
    {"SET rev_register ", CMD_PREFIX, CMD_ANY, cmd_with_text<adm_cmd_t, rev_register>},
    {"SET ov_counts=", CMD_ARGS, CMD_ANY, ov_counts},
    {"SET reload_index_params", CMD_EXACT, CMD_ANY, reload_index_params},
    {"SET public_wakeup", CMD_EXACT, CMD_ANY, public_wakeup},
    {"SET dither=", CMD_ARGS, CMD_ANY, dither},
    {"SET pga=", CMD_ARGS, CMD_ANY, pga},
    {"SET force_check=", CMD_ARGS, CMD_ANY, force_check},
    {"SET auto_nat_status_poll", CMD_EXACT, CMD_ANY, auto_nat_status_poll},
    {"SET auto_nat_set", CMD_EXACT, CMD_ANY, auto_nat_set},
    {"SET check_port_open", CMD_EXACT, CMD_ANY, cmd_with_conn<adm_cmd_t, check_port_open>},
    {"SET static_ip=", CMD_PREFIX, CMD_ANY, cmd_with_text<adm_cmd_t, static_ip>},
    {"SET dns ", CMD_PREFIX, CMD_ANY, dns_cmd},
    {"SET use_DHCP", CMD_EXACT, CMD_ANY, use_dhcp_cmd},
    {"SET network_ip_blacklist_clear", CMD_EXACT, CMD_ANY, blacklist_clear},
    {"SET network_ip_blacklist=", CMD_ARGS, CMD_ANY, blacklist_add},
    {"SET network_ip_blacklist_enable", CMD_EXACT, CMD_ANY, blacklist_enable},
    {"SET gps_az_el_history", CMD_EXACT, CMD_ANY, cmd_with_conn<adm_cmd_t, gps_az_el_history>},
    {"SET gps_update", CMD_EXACT, CMD_ANY, cmd_with_conn<adm_cmd_t, gps_update>},
    {"SET log_update=", CMD_ARGS, CMD_ANY, log_update_cmd},
    {"SET log_state", CMD_EXACT, CMD_ANY, log_state},
    {"SET log_blacklist", CMD_EXACT, CMD_ANY, log_blacklist},
    {"SET log_clear_hist", CMD_EXACT, CMD_ANY, log_clear_hist},
    {"SET console_w2c=", CMD_PREFIX, CMD_ANY, cmd_with_text<adm_cmd_t, console_write>},
    {"SET console_oob_key=", CMD_ARGS, CMD_ANY, console_oob_key},
    {"SET console_rows_cols=", CMD_ARGS, CMD_ANY, console_rows_cols},
    {"SET console_open", CMD_EXACT, CMD_ANY, cmd_with_conn<adm_cmd_t, console_open>},
    {"ADM wspr_autorun_restart", CMD_EXACT, CMD_ANY, autorun_restart<wspr_name>},
    {"ADM ft8_autorun_restart", CMD_EXACT, CMD_ANY, autorun_restart<ft8_name>},
    {"ADM get_gps_info", CMD_EXACT, CMD_ANY, get_gps_info},
    {"ADM get_ant_switch_nch", CMD_EXACT, CMD_ANY, get_ant_switch_nch},
    {"SET admin_update", CMD_EXACT, CMD_ANY, admin_update},
    {"SET extint_load_extension_configs", CMD_EXACT, CMD_ANY, cmd_with_conn<adm_cmd_t, extint_config_html_calls>},
    {"SET restart", CMD_EXACT, CMD_ANY, restart},
    {"SET reboot", CMD_EXACT, CMD_ANY, reboot},
    {"SET power_off", CMD_EXACT, CMD_ANY, power_off},
};

}  // namespace

void rx_admin_cmd(conn_t *c, char *cmd) {
    // The rights are tested for each command and not just at login, because they can be taken away
    // while the connection stays open.
    if (!c->auth || !c->auth_admin) {
        // Being static, the limit is shared by all admin connections, so opening more of them
        // gives no extra log lines.
        static log_rate_t log_revoked(1, 16);
        if (log_revoked.due())
            log_printf("ADMIN: cmd after auth revoked? auth=%d auth_admin=%d %s <%.64s>%s\n", c->auth, c->auth_admin,
                       c->remote_ip, cmd, log_revoked.more());
        return;
    }
    adm_cmd_t a{c, cmd};
    if (cmd_rows_run<adm_cmd_t>(admin_rows, a, c, cmd)) return;
    size_t len = strlen(cmd);
    std::vector<char> m(len + 8);
    // An unknown command may be a mistyped one with a password in it, so the masking comes before
    // the log line, which is then cut to 128 characters.
    msg_mask_secrets(cmd, (int) len, m.data(), (int) m.size());
    static log_rate_t log_bad(1, 64);
    if (log_bad.due()) log_printf("ADMIN: unknown command: %s <%.128s>%s\n", c->remote_ip, m.data(), log_bad.more());
}

void rx_admin_task(void *param) {
    conn_t *c = (conn_t *) param;
    rx_common_cmd_init(c);
    for (;;) {
        nbuf_t *nb;
        // A killed connection takes no more commands, even if some are still queued, and goes on
        // to the removal below.
        if (!c->killed && conn_queue_next(c, &nb, false) > 0) {
            TaskStat(TSTAT_INCR, 0, "cmd");
            char *cmd = nb->buf;
            if (!rx_common_cmd(c->type, c, cmd)) rx_admin_cmd(c, cmd);
            // The command text lies inside this buffer, so the buffer is handed back after the
            // handlers are done with it.
            conn_queue_done(c, nb);
            // Going straight to the next command empties the queue without a pause. The time
            // limits below are looked at when it is empty.
            continue;
        }
        c->keepalive_age = timer_sec() - c->keepalive_time;
        // The 60 seconds without a keepalive count only while admin_keepalive is on. A kill, a
        // kick or a login that took too long ends the connection regardless.
        if ((c->keepalive_age > 60 && admin_keepalive) || c->killed || c->kick_limit || login_entry_timed_out(c)) {
            // Logged-in connections always; the others, which anyone can open, counted.
            static log_rate_t log_closed(2, 16);
            if (c->auth || log_closed.due()) log_printf("ADMIN connection closed%s\n", c->auth ? "" : log_closed.more());
            rx_conn_remove(c);
        }
        // An idle connection looks at its queue about four times a second, so a new command may
        // wait up to a quarter of a second.
        TaskSleepMsec(250);
    }
}
