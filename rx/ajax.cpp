/*
 * Answers the web server's one-shot requests: the URI picks an entry of the stream table, the
 * client is classed as local or not, and one builder makes the reply. Replies built here are heap
 * texts; null means that nothing here answers the request, and AJAX_REFUSED and AJAX_DEFERRED are
 * markers, not texts. The S-meter is the one asynchronous path: the request starts a deferred
 * reply, takes a place in a small gate and starts a task, which tunes a channel, reads the level
 * and completes the reply. That place has to be given back exactly once, by the task or by the
 * request when no task could be created.
 */
#include "rx/ajax.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "rx/ext/ext.h"
#include "init/cfg.h"
#include "init/globals.h"
#include "net/net.h"
#include "net/services.h"
#include "pkgs/mg/mg.h"
#include "pkgs/mg/mg_defer.h"
#include "rx/conn.h"
#include "rx/data_pump.h"
#include "rx/dx/dx.h"
#include "rx/iconn.h"
#include "rx/rx_cfg.h"
#include "rx/rx_cmd.h"
#include "rx/rx_util.h"
#include "rx/snd/snd.h"
#include "rx/wf/snr.h"
#include "rx/stream_env.h"
#include "support/audio_rate.h"
#include "support/board.h"
#include "support/log.h"
#include "support/str.h"
#include "support/task.h"
#include "support/timer.h"
#include "web/web.h"
#include "zynq/clock.h"
#include "zynq/fpga.h"
#include "zynq/gps.h"

// Called through a variable, so another key check can be put in its place; ajax_pix asks it only
// for local uploads.
bool (*ajax_key_take)(const char *key) = rx_authkey_take;

namespace {

// The reply must outlive the local string it was built in, hence a heap copy.
char *dup(const std::string &s) { return strdup(s.c_str()); }

// Configuration texts; missing ones read as empty.
std::string text_of(cfg_t *c, const char *id) {
    // The text is copied before the configuration's string is given back, so callers have nothing
    // to free.
    char *s = cfg_string(c, id);
    std::string r = s ? s : "";
    if (s) cfg_string_free(c, s);
    return r;
}
// The default stands in only when the lookup reports an error: a stored 0 stays 0.
int int_of(cfg_t *c, const char *id, int dflt) {
    bool err = false;
    int v = cfg_int(c, id, &err);
    return err ? dflt : v;
}
// Whatever cfg_bool returns other than 1 reads as false.
bool bool_of(cfg_t *c, const char *id) { return cfg_bool(c, id) == 1; }

const char *peer_ip(web_conn *mc) { return web_remote_ip(mc); }

// "name=": the location is added unless one of its words is in the name already.
std::string name_line() {
    // The match ignores case and finds parts of words: "Bern SDR" with location "Bern,
    // Switzerland" stays as it is, while "Attic SDR" becomes "Attic SDR | Bern, Switzerland".
    std::string name = text_of(cfg, "rx_name"), loc = text_of(cfg, "rx_location");
    std::string lname = name;
    for (char &ch : lname) ch = (char) tolower((unsigned char) ch);
    bool found = false;
    // strtok_r overwrites the separators in its input, so it works on a copy; loc is still needed
    // whole for the result.
    std::string work = loc;
    const char *seps = ",;-:/()[]{}<>| \t\n";
    for (char *save = nullptr, *w = strtok_r(work.data(), seps, &save); w && !found; w = strtok_r(nullptr, seps, &save)) {
        std::string lw = w;
        for (char &ch : lw) ch = (char) tolower((unsigned char) ch);
        if (lname.find(lw) != std::string::npos) found = true;
    }
    return found ? name : name + " | " + loc;
}

log_rate_t log_users;

char *ajax_users(web_conn *mc, bool local) {
    if (!local) {
        if (log_users.due()) log_printf("/users NON_LOCAL FETCH ATTEMPT from %s%s\n", peer_ip(mc), log_users.more());
        return AJAX_REFUSED;
    }
    if (log_users.due()) log_printf("/users REQUESTED from %s%s\n", peer_ip(mc), log_users.more());
    return rx_users_json(true);
}

// The reply names the private address and the MAC, so only local clients get it.
char *ajax_dis(web_conn *mc, bool local) {
    if (!local) return AJAX_REFUSED;
    std::string s;
    strf_append(s, "%d %s %s %d %d %s", serial_number, net.ip_pub, net.pvt_ip, net.port, net.pvt_nm, net.mac);
    static log_rate_t log_dis;
    if (log_dis.due()) log_printf("/DIS REQUESTED from %s: <%s>%s\n", peer_ip(mc), s.c_str(), log_dis.more());
    return dup(s);
}

char *ajax_ver() {
    std::string s;
    strf_append(s, "{\"maj\":%d,\"min\":%d,\"ts\":%lld}", version_maj, version_min, (long long) rx_internal_tstamp());
    return dup(s);
}

char *ajax_adc(web_conn *mc, bool local) {
    // The last level set through this request, kept so that a request without "level=" can report
    // it; the hardware is not asked.
    static int adc_level = 8192;
    if (!local) {
        if (log_users.due()) log_printf("/users NON_LOCAL FETCH ATTEMPT from %s%s\n", peer_ip(mc), log_users.more());
        return AJAX_REFUSED;
    }
    int level;
    // %i takes decimal, hexadecimal with 0x and octal with a leading 0. Without a readable level
    // the request only reports.
    if (mc->query_string && sscanf(mc->query_string, "level=%i", &level) == 1) {
        // Only 15 bits are kept, and a result of 0 selects 8192: "level=0x9000" sets 0x1000, while
        // "level=32768" masks to 0 and so sets 8192.
        level &= 0x7fff;
        if (level == 0) level = 8192;
        adc_level = level;
        fpga_set_adc_level(level);
    }
    // 8192 is reported as 0, the same value a client sends to select it.
    unsigned shown = adc_level == 8192 ? 0 : (unsigned) adc_level;
    std::string s;
    strf_append(s,
            "{ \"adc_level_dec\":%u, \"adc_level_hex\":\"0x%x\", \"adc_count\":%u, \"ver_maj\":%d, \"ver_min\":%d }\n",
            shown, shown, 0u, version_maj, version_min);
    return dup(s);
}

char *ajax_snr(web_conn *mc) {
    static log_rate_t log_snr;
    if (log_snr.due()) log_printf("/snr REQUESTED from %s%s\n", peer_ip(mc), log_snr.more());
    return dup(ajax_snr_json());
}

// Writes the file beside path and renames it into place: path is either the old file or
// the whole new one, never a truncated one.
bool write_aside(const std::string &path, const char *data, int len) {
    // The temporary file lies in the same directory because rename replaces a file in one step
    // only within a file system.
    std::string tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    // Each step can only clear ok, and an opened file is closed whatever failed before.
    bool ok = f && fwrite(data, 1, len, f) == (size_t) len;
    if (f && fflush(f) != 0) ok = false;
    // The data must reach the card before the rename, or a power cut could leave the new name on
    // an incomplete file. EINVAL means that the file cannot be synced at all and is tolerated.
    if (f && fsync(fileno(f)) != 0 && errno != EINVAL) ok = false;
    if (f && fclose(f) != 0) ok = false;
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        log_printf("AJAX_PHOTO: %s cannot be written (%s)\n", path.c_str(), strerror(errno));
        // A failed attempt leaves no partial file behind; the file at path is untouched.
        unlink(tmp.c_str());
    }
    return ok;
}

// The reply carries a result code: 0 stored, 1 key not accepted, 2 not a complete JPEG, 3 not
// written, 4 too large, 5 client not local. Locality is tested first, so a request from elsewhere
// never reaches the key check.
char *ajax_pix(web_conn *mc, bool local) {
    static log_rate_t log_pix(2);
    bool logged = log_pix.due();
    if (logged) log_printf("PHOTO UPLOAD REQUESTED from %s len=%d%s\n", peer_ip(mc), (int) mc->content_len, log_pix.more());
    int rc;
    const char *data = nullptr;
    int data_len = 0;
    if (!local) {
        rc = 5;
    } else if (!ajax_key_take(mc->query_string)) {
        rc = 1;
    } else {
        char var[64], file[256];
        if (mg_parse_multipart(mc->content, (int) mc->content_len, var, sizeof(var), file, sizeof(file), &data,
                               &data_len) <= 0) {
            // With no usable part the length is 0, so the test for fewer than 4 bytes below
            // rejects it before the null pointer is read.
            data = nullptr;
            data_len = 0;
        }
        const u1_t *d = (const u1_t *) data;
        // The limit is exclusive: 2097151 bytes pass, 2097152 do not. A JPEG starts with FF D8 and
        // ends with FF D9, so a truncated upload, or one with bytes after the end marker, gets
        // code 2.
        if (data_len >= 0x200000)
            rc = 4;
        else if (data_len < 4 || d[0] != 0xff || d[1] != 0xd8 || d[data_len - 2] != 0xff || d[data_len - 1] != 0xd9)
            rc = 2;
        else {
            // A full or read-only card is the uploader's answer, not the end of the server;
            // the photo in place stays whole until the new one is.
            std::string path = board_path("/root/config/photo.upload");
            rc = write_aside(path, data, data_len) ? 0 : 3;
        }
    }
    // A stored photo is logged even when the rate limit suppressed the request's first line.
    if (logged || rc == 0)
        log_printf("AJAX_PHOTO: data=%p data_len=%d \"%s\" rc=%d\n", (const void *) data, data_len,
                   board_path("/root/config/photo.upload").c_str(), rc);
    std::string s;
    strf_append(s, "{\"r\":%d}", rc);
    return dup(s);
}

// An S-meter measurement runs in a task of its own and answers through a deferred reply:
// the web server never waits for a channel, and a channel that never delivers is bounded
// twice, by the task's own wait and by the layer's time-out answer.
struct smeter_job_t {
    float freq_kHz;  // measured, after the offset and the range limits
    // freq_kHz with the offset added back, as the reply prints it; a request outside the range
    // therefore shows the limit that was measured, not the number asked for.
    double dial_kHz;
    mg_defer_t reply;
    char ip[48];     // the peer's, for the gate below
};

// Readings need no login and each holds a receiver channel: only a few at a time, one per
// address, and never the channel that an arriving listener would get.
#define SMETER_MAX_READINGS 2
// An empty address marks a free place, and n equals the number of places in use. Both change
// together under the lock.
struct smeter_gate_t {
    lock_t lock;
    bool init = false;
    int n = 0;
    char ip[SMETER_MAX_READINGS][48] = {};
} smeter_gate;

// Refuses when the places are taken, when this address already has a reading, or when too few
// channels are free. The channel test leaves one spare: with no reading in flight two must be
// free, with one in flight three.
bool smeter_gate_enter(const char *ip) {
    if (!smeter_gate.init) {  // the web server task is the only one to enter
        lock_init(&smeter_gate.lock, "s-meter");
        smeter_gate.init = true;
    }
    lock_guard_t g(&smeter_gate.lock);
    int slot = -1;
    for (int i = 0; i < SMETER_MAX_READINGS; i++) {
        if (!smeter_gate.ip[i][0]) {
            // The scan goes on after a free place is found, since the same address may sit in a
            // later one.
            if (slot < 0) slot = i;
        } else if (strcmp(smeter_gate.ip[i], ip) == 0) {
            return false;
        }
    }
    // Readings in flight may not hold their channel yet: count them as if they did.
    if (slot < 0 || rx_count_free_chans(0, nullptr, nullptr, nullptr) < smeter_gate.n + 2) return false;
    // The place and the job's copy of the address are both 48 bytes, so a longer text is cut alike
    // and smeter_gate_leave still finds it.
    snprintf(smeter_gate.ip[slot], sizeof(smeter_gate.ip[slot]), "%s", ip);
    smeter_gate.n++;
    return true;
}

// Takes the text that entered. An address without a place changes nothing.
void smeter_gate_leave(const char *ip) {
    lock_guard_t g(&smeter_gate.lock);
    for (int i = 0; i < SMETER_MAX_READINGS; i++)
        if (strcmp(smeter_gate.ip[i], ip) == 0) {
            smeter_gate.ip[i][0] = '\0';
            smeter_gate.n--;
            return;
        }
}

void smeter_answer(const mg_defer_t &t, const std::string &body) { mg_defer_complete(t, body.data(), body.size()); }

void smeter_task(void *param) {
    // The task owns the job from here and frees it on each return.
    std::unique_ptr<smeter_job_t> job((smeter_job_t *) param);
    internal_conn_t ic;
    // The frequency is set 0.5 kHz low, which matches the middle of the 400 and 600 passed along:
    // a job for 7000 kHz is set up at 6999.5.
    if (!internal_conn_setup(ICONN_WS_SND, &ic, 0, 1438, job->freq_kHz - 0.5f, 0, 9, "cwn", 400, 600, "S-meter",
                             nullptr, nullptr, 0, 0, 0, 0, 0)) {
        smeter_gate_leave(job->ip);
        smeter_answer(job->reply, SMETER_BUSY);
        return;
    }
    if (ic.csnd) {
        lock_guard_t g(&conn_lock);  // read by the channel allocation under it
        ic.csnd->yields = 1;
    }
    int dBm = 0;
    bool got = smeter_read(ic.csnd, SMETER_WAIT_MS, &dBm);
    // The channel is closed before the place is given up, so the gate does not admit another
    // reading while this one still holds it. The answer goes last: a client that asks again on
    // receiving it finds its place free.
    internal_conn_close(&ic);
    smeter_gate_leave(job->ip);
    std::string s;
    if (got)
        strf_append(s, "/s-meter: %.2f kHz %d dBm\n", job->dial_kHz, dBm);
    else
        s = SMETER_NO_READING;
    smeter_answer(job->reply, s);
}

// Checks the request, then starts the reading. Bad input and a lack of tasks are answered at once;
// after the deferral has begun, each outcome goes through the deferred reply.
char *ajax_smeter(web_conn *mc) {
    const char *q = mc->query_string;
    std::string s;
    if (!q || !*q) {
        char host[128] = "localhost";
        // The last byte stays zero from the initializer, so a name that fills the buffer is still
        // terminated.
        gethostname(host, sizeof(host) - 1);
        strf_append(s, "/s_meter: missing freq, try %s:8090/s-meter/?(freq in kHz)\n", host);
        return dup(s);
    }
    char *end = nullptr;
    double dial = strtod(q, &end);
    // strtod stops at the first character it cannot use, so "7000kHz" reads as 7000 and only text
    // without a leading number fails here. It also accepts "inf" and "nan", which must not reach
    // the tuning.
    if (end == q || !std::isfinite(dial)) {
        strf_append(s, "/s_meter: freq parse error \"%s\", just enter freq in kHz\n", q);
        return dup(s);
    }
    // From the dial to the receiver's own range, then limited to it. With an offset of 116000 and
    // a bandwidth of 30000, dial 144000 gives 28000, and dial 100000 gives -16000, which becomes 0
    // and is reported as 116000.
    double f = dial - freq_offset;
    if (f < 0) f = 0;
    if (f > bandwidth_kHz) f = bandwidth_kHz;

    // Each reading is a task of its own: never one of those kept for the server.
    // A reading holds a task and a channel: beyond what listeners' streams are kept.
    if (!rx_monitor_task_free()) return strdup(SMETER_BUSY);
    // Refused readings are not logged, the others at most a few a second.
    static log_rate_t log_reading(2, 8);
    if (log_reading.due())
        log_printf("/s_meter dial=%.2f freq_offset_kHz=%.2f ui_srate_kHz=%.2f FINAL=%.2f%s\n", dial, freq_offset,
                   bandwidth_kHz, f, log_reading.more());
    // The raw peer: forwarding headers are the client's own text.
    const char *ip = web_remote_ip(mc);
    mg_defer_t t = mg_defer_begin(mc, SMETER_REPLY_MS, SMETER_NO_READING);
    // Without a sequence number there is no deferred reply to complete, so the text is returned
    // directly. The gate has not been entered yet and needs no undoing.
    if (!t.seq) return strdup(SMETER_NO_READING);
    if (!smeter_gate_enter(ip)) {
        // The reply is deferred by now, so even a refusal completes it instead of returning a
        // text.
        smeter_answer(t, SMETER_BUSY);
        return AJAX_DEFERRED;
    }
    auto *job = new smeter_job_t{(float) f, f + freq_offset, t, {}};
    snprintf(job->ip, sizeof(job->ip), "%s", ip);
    // On success the job belongs to the task, which may already have freed it: it must not be
    // touched afterwards. On failure no task will clean up, so the place, the job and the reply
    // are settled here.
    if (create_task(smeter_task, "s-meter", job, 30, 0, 0) < 0) {
        smeter_gate_leave(job->ip);
        delete job;
        smeter_answer(t, SMETER_BUSY);
    }
    return AJAX_DEFERRED;
}

}  // namespace

std::string ajax_snr_json() {
    std::string s = "[";
    // A band whose bytes are all zero was not measured and is left out of the record.
    const snr_band_t none{};
    // Records can be skipped, so the comma depends on what has been written, not on k.
    bool first = true;
    for (int k = 0; k < SNR_NRECS; k++) {
        const snr_rec_t *r = snr_rec_newest(k);
        if (!r || !r->valid) continue;
        strf_append(s, "%s{\"ts\":\"%.24s\",\"seq\":%u,\"utc\":%d,\"ihr\":%d,\"snr\":[", first ? "" : ",", r->ts, r->seq,
                r->is_local ? 0 : 1, snr_meas_interval_hrs);
        first = false;
        bool first_band = true;
        for (const snr_band_t &b : r->band) {
            if (memcmp(&b, &none, sizeof(b)) == 0) continue;  // not measured
            strf_append(s, "%s{\"lo\":%d,\"hi\":%d,\"min\":%d,\"max\":%d,\"p50\":%d,\"p95\":%d,\"snr\":%d}",
                    first_band ? "" : ",", b.lo, b.hi, b.min, b.max, b.p50, b.p95, b.snr);
            first_band = false;
        }
        s += "]}";
    }
    return s + "]\n";
}

// Returns true as soon as one sound frame gave a level, even if the wait ran out before it
// settled; dBm then holds the latest level. With no frame dBm is left as it was. A null connection
// ends the loop at once.
bool smeter_read(conn_t *snd, u32 wait_ms, int *dBm) {
    int settled = 0;
    bool got = false;
    // Far from a real level, so the first frame cannot count as settled: at least five frames are
    // needed for four small differences.
    double prev = -1000;
    u32 start = timer_ms();
    while (settled < 4 && snd && snd->valid && !snd->killed && timer_ms() - start < wait_ms) {
        nbuf_t *nb = nullptr;
        // Nothing queued yet: sleep and look again, so that the channel's tasks can run. The loop
        // condition still bounds the wait.
        if (conn_queue_next(snd, &nb, true) <= 0 || !nb) {
            TaskSleep("s-meter", SMETER_POLL_MS * 1000);
            continue;
        }
        // The length is tested before the header is read; other messages in the queue are passed
        // over.
        if (nb->len >= SND_HDR_MONO && memcmp(nb->buf, "SND", 3) == 0) {
            const u1_t *p = (const u1_t *) nb->buf;
            // Bytes 8 and 9 hold tenths of a dB above -140, high byte first: 0x02 0x8A is 650, so
            // 65.0 - 140 gives -75 dBm.
            double now = ((p[8] << 8) | p[9]) / 10.0 - 140;
            // The meter's smoothing needs a moment after tuning: count frames only once
            // the reading holds still.
            if (fabs(now - prev) <= 0.5) settled++;
            prev = now;
            *dBm = (int) lround(now);
            got = true;
        }
        // Each buffer taken from the queue is given back, sound frame or not.
        conn_queue_done(snd, nb);
    }
    return got;
}

// Local means a private or loopback peer that forwards for nobody else. A proxy on this machine
// has a loopback address itself, so a forwarded address that differs from the peer must rule the
// client out first.
bool ajax_client_local(web_conn *mc, const char *fwd_ip) {
    const char *peer = web_remote_ip(mc);
    if (fwd_ip && *fwd_ip && strcmp(peer, fwd_ip) != 0) return false;  // behind a proxy
    bool loopback = false;
    // The call fills loopback, so it has to stand left of the test.
    return ip_is_private(peer, &loopback, nullptr) || loopback;
}

char *ajax_status_text() {
    std::string s;
    bool reg = bool_of(adm, "norvasdr_com_register");
    std::string user_pwd = text_of(adm, "user_password");
    // An unregistered receiver reads "private" whether or not it is down; the offline line below
    // tells that separately.
    strf_append(s, "status=%s\n", reg ? (down ? "offline" : "active") : "private");
    // Only when no channel can be had without the password; a receiver with some open channels
    // does not announce one.
    if (!user_pwd.empty() && chan_no_pwd(true) == 0) s += "auth=password\n";
    strf_append(s, "offline=%s\n", down ? "yes" : "no");
    strf_append(s, "name=%s\n", name_line().c_str());

    const char *sep = " \u2063 ";
    std::string rate = audio_rate != AUDIO_RATE_NOMINAL ? std::string(sep) + "🎵 24 kHz" : "";
    std::string gpsm = clk.adc_gps_clk_corrections >= 9 ? std::string(sep) + "📡 GPS" : "";
    bool limits = inactivity_timeout_mins || ip_limit_mins;
    stream_masked_t masked = stream_masked_list();
    bool masks = masked.n > 0;
    // Both kinds of limit share one separator and one "LIMITS" word, each adding only its own
    // mark.
    bool any_limit = limits || masks;
    std::string drm = bool_of(cfg, "DRM.enable") && audio_rate == AUDIO_RATE_NOMINAL ? std::string(sep) + "📻 DRM" : "";
    std::string ant = ext_advertised(sep);
    strf_append(s, "sdr_hw=NorvaSDR v%d.%d%s%s%s%s%s%s%s%s \u2063\n", version_maj, version_min, rate.c_str(), gpsm.c_str(),
            any_limit ? sep : "", limits ? "⏳" : "", masks ? "🚫" : "", any_limit ? " LIMITS" : "", drm.c_str(), ant.c_str());

    strf_append(s, "op_email=%s\n", text_of(cfg, "admin_email").c_str());
    // Configured in kHz and published in Hz: 0 to 30000 becomes "0-30000000".
    strf_append(s, "bands=%.0f-%.0f\n", cfg_float(cfg, "pubdir_lo_kHz") * 1000, cfg_float(cfg, "pubdir_hi_kHz") * 1000);
    strf_append(s, "freq_offset=%.3f\n", freq_offset);

    int users = rx_conn_count(CONN_COUNT_USERS, 0, nullptr);
    int users_max = rx_chans;
    // With a user password only the channels open without it are offered. A registered receiver
    // then caps the user count too: five users with three open channels read users=3 and
    // users_max=3.
    if (!user_pwd.empty()) users_max = chan_no_pwd(true);
    if (reg && users > users_max) users = users_max;
    int preempt = 0;
    // Channels with an autorun are counted only if the configuration lets them be preempted;
    // otherwise the line says 0.
    if (bool_of(cfg, "any_preempt_autorun"))
        for (int i = 0; i < rx_chans; i++) preempt += rx_autorun[i].kind != AUTORUN_NONE;
    strf_append(s, "users=%d\nusers_max=%d\npreempt=%d\navatar_ctime=%u\n", users, users_max, preempt,
            (unsigned) timer_exe_mtime());

    // The factory sample position, or none set, says nothing: the fix, or a mark for none.
    std::string gps_text = text_of(cfg, "rx_gps");
    // A position set by the owner wins over the GPS fix.
    if (gps_text == "(46.947990, 7.447440)" || gps_text.find_first_not_of(" \t") == std::string::npos) {
        gps_text = "(-69.0, 90.0)";
        if (gps.fixes > 0) {
            gps_text.clear();
            strf_append(gps_text, "(%f, %f)", gps.lat, gps.lon);
        }
    }
    strf_append(s, "gps=%s\n", gps_text.c_str());
    strf_append(s, "gps_good=%d\nfixes=%d\nfixes_min=%d\nfixes_hour=%d\n", gps.good, gps.fixes, gps.fixes_min,
            gps.fixes_hour);

    // Unset or -1 means all channels. The time-stamp test comes afterwards because it reuses -1 as
    // the published value for none: with 8 channels the line says 8, or -1 when GPS_tstamp is off.
    int tdoa_ch = int_of(cfg, "tdoa_nchans", -1);
    if (tdoa_ch == -1) tdoa_ch = rx_chans;
    if (!bool_of(adm, "GPS_tstamp")) tdoa_ch = -1;
    strf_append(s, "tdoa_id=%s\ntdoa_ch=%d\nasl=%d\nloc=%s\nsw_version=%s%d.%d\nantenna=%s\n", text_of(cfg, "tdoa_id").c_str(),
            tdoa_ch, int_of(cfg, "rx_asl", 0), text_of(cfg, "rx_location").c_str(), "Pelion_v", version_maj,
            version_min, text_of(cfg, "rx_antenna").c_str());

    char date[32];
    time_t now = utc_time();
    time_str(&now, date);
    strf_append(s, "snr=%d,%d\nant_connected=%d\nadc_ov=%u\nclk_ext_gps=%d,%d\nuptime=%d\ngps_date=%d,%d\ndate=%s\n", snr_all,
            snr_HF, ant_connected,
            dpump.rx_adc_ovfl_cnt, server_flags.ext_clk ? 1 : 0, 0, (int) timer_sec(), 1, 1, date);
    strf_append(s, "ip_blacklist=%s\n", ip_blacklist_version());
    {
        int dx_n, dx_size;
        char dx_ck[9];
        dx_file_status(&dx_n, dx_ck, &dx_size);
        strf_append(s, "dx_file=%d,%s,%d\n", dx_n, dx_ck, dx_size);
    }
    return dup(s);
}

// Null covers an unknown path, a stream this function does not answer, a server that is down and
// an upload without its query.
char *rx_server_ajax(web_conn *mc, char *fwd_ip) {
    const char *uri = mc->uri ? mc->uri : "";
    if (*uri == '/') uri++;
    std::string path = uri;
    // One trailing slash is dropped, so "/s-meter/?7000", the form the usage text suggests, finds
    // the same entry as "/s-meter?7000".
    if (path.size() > 1 && path.back() == '/') path.pop_back();

    // The table ends at an entry without a URI. The search does not stop at a match, so the last
    // of two equal entries would count.
    const rx_stream_t *st = nullptr;
    for (const rx_stream_t *r = rx_streams; r->uri; r++)
        if (path == r->uri) st = r;
    if (!st) return nullptr;

    bool local = ajax_client_local(mc, fwd_ip);
    int t = st->type;
    // While down, only version, discovery, status and user list are still answered, so the server
    // can be found and its state read.
    if (down && t != STREAM_VER && t != STREAM_DISCOVERY && t != STREAM_STATUS && t != STREAM_USERS) return nullptr;
    // Both uploads need the query string; ajax_pix passes it straight to the key check, which thus
    // never gets null from here.
    if ((t == STREAM_PHOTO || t == STREAM_DX_UPLOAD) && !mc->query_string) {
        static log_rate_t log_q;
        if (log_q.due()) log_printf("rx_server_ajax: missing query string! uri=<%.64s>%s\n", mc->uri, log_q.more());
        return nullptr;
    }

    switch (t) {
        case STREAM_VER: return ajax_ver();
        case STREAM_DISCOVERY: return ajax_dis(mc, local);
        case STREAM_PHOTO: return ajax_pix(mc, local);
        case STREAM_STATUS: return ajax_status_text();
        case STREAM_USERS: return ajax_users(mc, local);
        case STREAM_SNR: return ajax_snr(mc);
        case STREAM_ADC: return ajax_adc(mc, local);
        case STREAM_S_METER: return ajax_smeter(mc);
        case STREAM_DX_UPLOAD: return dx_ajax_upload(mc);
        default: return nullptr;  // streams
    }
}
