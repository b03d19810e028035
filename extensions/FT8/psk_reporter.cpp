// PSK spot reporter: IPFIX (RFC 7011) messages in the collector's record format, built in two
// ping-pong buffers and sent over UDP by the "PSKreport" task.
#include "extensions/FT8/psk_reporter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#include "extensions/FT8/ft8.h"
#include "extensions/FT8/ft8_driver.h"
#include "rx/ext/ext.h"
#include "init/cfg.h"
#include "net/net.h"
#include "support/log.h"
#include "support/str.h"
#include "support/task.h"
#include "support/timer.h"
#include "support/utils.h"

namespace {

// Gathers decoded spots from the channels into a packet and leaves the sending to one background
// task. PSKReporter_setup has to succeed before spots are queued; until then PSKReporter_spot only
// returns a distance. A spot is appended to the buffer that ping_pong selects. A buffer that grows
// past FULL is swapped out and the task is woken for it, otherwise the task swaps the buffers
// itself when its period ends. All of this state sits in one struct under one mutex, which the
// task gives up while it waits and while it looks up the collector's name.
constexpr int BUF_SIZE = 2048;
// Sets are padded to 4 bytes, so a packet not past this limit is at most 1988 long and leaves 60
// bytes. A spot has 17 fixed bytes, so its three strings may total 43 characters; PSKReporter_spot
// checks the real size for longer ones.
constexpr int FULL = 1989;  // a packet past this is sent at once: the next spot always fits
constexpr int PORT = 4739;

// Enterprise number of the collector's own information elements.
#define EN 0x00, 0x00, 0x76, 0x8F
#define VAR 0xFF, 0xFF

// The fourth byte is the set's own length and must stay equal to the array size. The field order
// here is the order in which PSKReporter_spot writes its values, and 0x1140 is the id it puts on
// its data sets, so both places change together.
constexpr uint8_t sender_template[60] = {
    0x00, 0x02, 0x00, 60,   0x11, 0x40, 0x00, 7,
    0x80, 0x01, VAR, EN,    // sender call sign
    0x80, 0x05, 0x00, 4, EN,  // frequency
    0x80, 0x06, 0x00, 1, EN,  // SNR
    0x80, 0x0A, VAR, EN,    // mode
    0x80, 0x03, VAR, EN,    // sender locator
    0x80, 0x0B, 0x00, 1, EN,  // information source
    0x00, 150, 0x00, 4,     // flowStartSeconds
};
constexpr uint8_t receiver_template[36] = {
    0x00, 0x03, 0x00, 36, 0x11, 0x38, 0x00, 3, 0x00, 0x00,
    0x80, 0x02, VAR, EN,  // receiver call sign
    0x80, 0x04, VAR, EN,  // receiver locator
    0x80, 0x08, VAR, EN,  // decoder software
    0x00, 0x00,
};
// Differs from the plain template in its id, 0x1139, and in the antenna field before the software
// field. start_packet picks id, template and field order by the same antenna_present flag, since a
// data set can only be decoded with the template it names.
constexpr uint8_t receiver_template_antenna[44] = {
    0x00, 0x03, 0x00, 44, 0x11, 0x39, 0x00, 4, 0x00, 0x00,
    0x80, 0x02, VAR, EN,  // receiver call sign
    0x80, 0x04, VAR, EN,  // receiver locator
    0x80, 0x09, VAR, EN,  // antenna information
    0x80, 0x08, VAR, EN,  // decoder software
    0x00, 0x00,
};
#undef EN
#undef VAR
const char *const kSoftware = "Pelion";

// A buffer is reused by setting len to 0, which makes the next spot call start_packet. send_packet
// also clears the other two members, so a recycled buffer carries no old count.
struct packet_t {
    uint8_t buf[BUF_SIZE];
    int len;  // 0: no header written yet
    int spots;
    bool with_templates;
};

struct state_t {
    bool enabled;
    int task_id;
    std::string url;
    char call[16];
    char grid[8];
    latLon_t pos{LATLON_UNKNOWN, LATLON_UNKNOWN};
    bool grid_valid;
    bool antenna_present;
    std::string antenna;
    int queued[N_CHANS_MAX], uploaded[N_CHANS_MAX];
    int last_slot;
    // templates_due counts the coming packets that still get the templates; desc_interval counts
    // task wake-ups until one more is due. UDP may lose a packet and a collector may restart, so
    // the templates have to be repeated.
    int templates_due, desc_interval;
    packet_t pkt[2];
    int ping_pong;     // buffer being filled
    int waiting = -1;  // full buffer handed to the task, -1 none
    bool early;
    bool second_full;  // the buffer being filled is full too while one waits
    u32 seq, domain;
    int dropped;
    int sent;
    int fd = -1;
    sockaddr_in dst{};
    // Collector settings.
    std::string host = "report.pskreporter.info", backup = "74.116.41.13";
    int port = PORT;
    int period_ms = 0;
    bool kick = false;
    bool hold = false;
    bool quit = false, task_running = false;
};
state_t s;
std::mutex pr_lock;  // every field above
std::condition_variable pr_wake;

void put(packet_t &p, const void *d, int n) {
    memcpy(p.buf + p.len, d, n);
    p.len += n;
}
// Writes the one-byte length that the templates' variable-length fields call for, then the
// characters without their terminating zero. An empty string is a single 0 byte.
void put_text(packet_t &p, const char *t) {
    size_t n = strlen(t);
    if (n > 255) n = 255;
    p.buf[p.len++] = (uint8_t) n;
    put(p, t, (int) n);
}
// Network byte order, high byte first, whatever the machine's own order: 0x1140 becomes 0x11,
// 0x40.
void put16(uint8_t *b, unsigned v) { b[0] = (uint8_t) (v >> 8), b[1] = (uint8_t) v; }
void put32(uint8_t *b, u32 v) { put16(b, v >> 16), put16(b + 2, v & 0xffff); }
// Pads the set begun at `start` to a multiple of 4 and writes its length.
void end_set(packet_t &p, int start) {
    while ((p.len - start) & 3) p.buf[p.len++] = 0;
    // Bytes 2 and 3 of the set were left zero by its writer, because the length is known only now.
    // It includes the set's header and the padding: 22 bytes of content are padded to 24, and 24
    // is written.
    put16(p.buf + start + 2, (unsigned) (p.len - start));
}

// Must follow the fields written in PSKReporter_spot exactly, as it decides whether they fit
// before anything is written. "K1ABC", "FT8" and "FN42" give 17 fixed bytes plus 12 characters,
// 29, rounded up to 32 by the same padding as end_set.
int spot_size(const char *call, const char *mode, const char *grid) {
    int n = 4 + 1 + (int) strnlen(call, 255) + 4 + 1 + 1 + (int) strnlen(mode, 255) + 1 + (int) strnlen(grid, 255) + 1 + 4;
    return (n + 3) & ~3;
}

// Begins a packet with everything that precedes the spots: the message header, the templates if
// due, and the receiver's own data set. Called under the lock and only for an empty buffer, so a
// packet that has a header soon has a spot too.
void start_packet(packet_t &p) {
    p.len = 0;
    // Only the version is fixed here. Length, time, sequence number and domain stay zero until
    // send_packet, when they are known.
    static const uint8_t header[16] = {0x00, 0x0A};
    put(p, header, 16);
    // The templates go ahead of the data sets that refer to them. The count drops when a packet is
    // begun, not when it is sent, so after a set-up the first three packets begun carry them.
    if (s.templates_due > 0) {
        put(p, sender_template, sizeof(sender_template));
        if (s.antenna_present)
            put(p, receiver_template_antenna, sizeof(receiver_template_antenna));
        else
            put(p, receiver_template, sizeof(receiver_template));
        s.templates_due--;
        p.with_templates = true;
    }
    int start = p.len;
    uint8_t id[4];
    put16(id, s.antenna_present ? 0x1139 : 0x1138);
    put16(id + 2, 0);
    put(p, id, 4);
    put_text(p, s.call);
    put_text(p, s.grid);
    if (s.antenna_present) put_text(p, s.antenna.c_str());
    put_text(p, kSoftware);
    end_set(p, start);
}

// Under the lock.
void send_packet(packet_t &p) {
    // Bytes 2 to 15 of the header are filled at the last moment: the length is final only now, and
    // the time is that of the export, not of the first spot.
    put16(p.buf + 2, (unsigned) p.len);
    put32(p.buf + 4, (u32) time(nullptr));
    put32(p.buf + 8, s.seq++);
    put32(p.buf + 12, s.domain);
    log_printf("PSKReporter upload %d spots %sto %s\n", p.spots, p.with_templates ? "(and info desc) " : "",
               s.url.c_str());
    ext_send_msg_encoded(0, false, "EXT", "debug", "PSKReporter upload %d spots %sto %s", p.spots,
                         p.with_templates ? "(and info desc) " : "", s.url.c_str());
    // MSG_DONTWAIT because the caller holds the lock: a blocking send would stall the channels
    // that report spots. A datagram that cannot be sent is logged and not retried, and the buffer
    // is emptied in either case so that filling can go on.
    if (s.fd >= 0 && send(s.fd, p.buf, p.len, MSG_DONTWAIT) != p.len)
        log_printf("PSKReporter: send to %s failed: %s\n", s.url.c_str(), strerror(errno));
    s.sent++;
    p.len = 0;
    p.spots = 0;
    p.with_templates = false;
    for (int c = 0; c < N_CHANS_MAX; c++) s.uploaded[c] = s.queued[c];
}

// The collector's address: its name looked up here, in the task, so that a slow name server
// holds up no start-up.
void open_collector() {
    std::string host, backup;
    int port;
    {
        // The settings are copied so that the lock is free during the lookup; PSKReporter_spot can
        // queue meanwhile.
        std::lock_guard<std::mutex> g(pr_lock);
        host = s.host, backup = s.backup, port = s.port;
    }
    ip_lookup_t ips;
    int n = dns_lookup_backup(host.c_str(), &ips, N_IPS, backup.empty() ? nullptr : backup.c_str());
    u32 ip = 0;
    // Takes the first address that is not zero. The value is in host order, as the shifts for the
    // text form and the htonl below require.
    for (int i = 0; i < n && !ip; i++) ip = ips.ip[i];
    // The text forms of the addresses are heap strings that belong to this caller.
    for (int i = 0; i < n; i++) free(ips.ip_list[i]);
    std::lock_guard<std::mutex> g(pr_lock);
    if (!ip) {
        log_printf("PSKReporter: no IPv4 address for \"%s\": spots are not reported\n", host.c_str());
        return;
    }
    char url[64];
    snprintf(url, sizeof(url), "udp://%u.%u.%u.%u:%d", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255, port);
    s.url = url;
    s.dst = {};
    s.dst.sin_family = AF_INET;
    s.dst.sin_port = htons((uint16_t) port);
    s.dst.sin_addr.s_addr = htonl(ip);
    s.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Connecting a UDP socket sends nothing; it fixes the destination, so that send_packet can use
    // plain send. After a failure fd goes back to -1, which makes send_packet skip the send.
    if (s.fd >= 0 && connect(s.fd, (sockaddr *) &s.dst, sizeof(s.dst)) < 0) {
        log_printf("PSKReporter: %s: %s\n", url, strerror(errno));
        close(s.fd);
        s.fd = -1;
    }
}

void report_task(void *) {
    open_collector();
    std::unique_lock<std::mutex> g(pr_lock);
    int jitter_ms = 0;
    for (;;) {
        // Counted per wake-up, early ones included, so the templates come back after about 60
        // rounds rather than after a fixed time.
        if (s.desc_interval == 1) {
            s.templates_due = 1;
            s.desc_interval = 60;
        } else {
            s.desc_interval--;
        }
        int ms = s.period_ms > 0 ? s.period_ms : 300000 + jitter_ms;
        // The wait releases the lock, which is when spots can be added. The flags are tested
        // before sleeping too, so a buffer that filled during the name lookup is sent without
        // waiting out a period.
        pr_wake.wait_for(g, std::chrono::milliseconds(ms), [] { return ((s.early || s.kick) && !s.hold) || s.quit; });
        while (s.hold && !s.quit) pr_wake.wait(g);
        if (s.quit) break;
        s.kick = false;
        // The low bits of the microsecond clock serve as the random source for the next period's
        // jitter.
        u32 t = timer_us();
        int sent_before = s.sent;
        if (s.early) {
            s.early = false;
            ext_send_msg_encoded(0, false, "EXT", "debug", "PSKReporter task wakeup: EARLY pkt FULL\n");
            if (s.waiting >= 0) send_packet(s.pkt[s.waiting]);
            s.waiting = -1;
            // Spots went on filling the other buffer meanwhile: a full one goes at once too.
            if (s.second_full) {
                s.second_full = false;
                // Example: buffer 0 fills and waits, then buffer 1 fills before the task runs.
                // Buffer 0 has just been sent and is free, so filling moves back to it and buffer
                // 1 goes out second, which keeps the packets in the order they were filled.
                int full = s.ping_pong;
                s.ping_pong ^= 1;
                s.pkt[s.ping_pong].len = 0;
                send_packet(s.pkt[full]);
            }
        } else {
            // Reached at the period's end or by a kick. No early flag means that no buffer is
            // waiting, so the other one is free to be filled.
            int old = s.ping_pong;
            s.ping_pong ^= 1;
            s.pkt[s.ping_pong].len = 0;
            ext_send_msg_encoded(0, false, "EXT", "debug", "PSKReporter task wakeup: TIMEOUT ping_pong %d => %d\n", old,
                                 s.ping_pong);
            // A quiet period sends nothing, not even the receiver's data.
            if (s.pkt[old].len && s.pkt[old].spots) send_packet(s.pkt[old]);
        }
        // With bit 12 set the jitter is -4096 to -8191 ms, otherwise 0 to 4095 ms, so the default
        // period lies between about 291.8 and 304.1 s.
        jitter_ms = (t & 0x1000) ? -(int) (t & 0x1fff) : (int) (t & 0xfff);
        if (s.sent == sent_before)
            ext_send_msg_encoded(0, false, "EXT", "debug",
                                 "PSKReporter task wakeup: nothing to do, send_info_desc_interval=%d\n",
                                 s.desc_interval);
    }
    // The last access to the shared state before the task ends; PSKReporter_reset_for_test waits
    // for it before it destroys that state.
    s.task_running = false;
    pr_wake.notify_all();
}

}  // namespace

void PSKReporter_init() {
    bool changed = false;
    _cfg_default_string(cfg, "ft8.pskreporter_host", "report.pskreporter.info", &changed);
    _cfg_default_int(cfg, "ft8.pskreporter_port", PORT, &changed);
    _cfg_default_string(cfg, "ft8.pskreporter_backup", "74.116.41.13", &changed);
    char *host = cfg_string(cfg, "ft8.pskreporter_host");
    char *backup = cfg_string(cfg, "ft8.pskreporter_backup");
    int port = cfg_int(cfg, "ft8.pskreporter_port");
    std::lock_guard<std::mutex> g(pr_lock);
    s.host = host ? host : "";
    s.backup = backup ? backup : "";
    // Port 0, a negative one or one above 65535 falls back to 4739.
    s.port = port > 0 && port < 65536 ? port : PORT;
    cfg_string_free(cfg, host);
    cfg_string_free(cfg, backup);
}

int PSKReporter_setup(int rx_chan) {
    // Runs in a channel's task, which its channel's close may cancel: not while it holds
    // the settings' copies and the lock.
    int cancel_state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    // Declared before the lock guard, so it is destroyed after it: on each return the mutex is
    // released first and only then can a cancel take effect.
    struct restore_t {
        int st;
        ~restore_t() { pthread_setcancelstate(st, nullptr); }
    } restore{cancel_state};
    std::lock_guard<std::mutex> g(pr_lock);
    if (s.enabled) return 0;
    char *call = cfg_string(cfg, "ft8.callsign");
    char *grid = cfg_string(cfg, "ft8.grid");
    char *ant = cfg_string(cfg, "rx_antenna");
    s.antenna_present = ant && *ant;
    size_t gl = grid ? strlen(grid) : 0;
    s.grid_valid = false;
    // Only locators of 4 to 6 characters are considered. With others grid_valid stays false,
    // distances are 0 and the set-up returns -1.
    if (gl >= 4 && gl <= 6) {
        snprintf(s.grid, sizeof(s.grid), "%.7s", grid);
        latLon_t ll;
        grid_to_latLon(s.grid, &ll);
        s.pos = ll;
        if (ll.lat != LATLON_UNKNOWN) {
            // Degrees to radians, once, for the distance calls that take s.pos: 42.5 degrees
            // becomes about 0.742.
            s.pos.lat *= 0.017453293005625408, s.pos.lon *= 0.017453293005625408;
            s.grid_valid = true;
        }
    }
    if (s.antenna_present) {
        char a[256];
        snprintf(a, sizeof(a), "%.255s", ant);
        str_decode_inplace(a);
        s.antenna = a;
    }
    int rc = -1;
    if (call && strlen(call) > 2 && s.grid_valid) {
        snprintf(s.call, sizeof(s.call), "%.15s", call);
        str_decode_inplace(s.call);
        // Spots may come before the task runs: the packet state is ready first.
        s.seq = 1;
        s.ping_pong = 0;
        s.pkt[0].len = s.pkt[1].len = 0;
        s.waiting = -1;
        s.domain = timer_us();
        s.templates_due = 3;
        s.desc_interval = 60;
        // Set before the task exists, as the task itself clears it when it ends. The new task
        // needs the lock held here, so it gets no further than its first lock until this function
        // returns.
        s.task_running = true;
        s.task_id = create_task(report_task, "PSKreport", nullptr, 30, 0, 0);
        s.task_running = s.task_id >= 0;
        if (s.task_id >= 0) {
            s.enabled = true;
            rc = 1;
        }
    } else {
        chan_printf(rx_chan, "PSKReporter_setup: no call or grid configured\n");
    }
    cfg_string_free(cfg, call);
    cfg_string_free(cfg, grid);
    cfg_string_free(cfg, ant);
    return rc;
}

int PSKReporter_spot(int rx_chan, const char *call, int audio_hz, int snr, const char *mode, const char *grid,
                     int slot_time, int slot) {
    if (!ext_chan_ok(rx_chan) || !call || !mode || !grid) return 0;
    std::unique_lock<std::mutex> g(pr_lock);
    // Computed before the enabled check: with a valid grid but no call sign nothing is reported,
    // yet callers still get distances.
    int km = s.grid_valid ? grid_to_distance_km(&s.pos, grid) : 0;
    if (!s.enabled) return km;
    // Widened to 64 bits before adding. With no offset, 14074000 Hz plus 1500 Hz of audio is
    // 14075500, logged as 14075.500 kHz.
    long long rf_hz = (long long) ft8_conf.freq_offset_Hz + decode_ft8[rx_chan].freq_hz.load() + audio_hz;
    time_t ts = slot_time;
    char tbuf[32];
    time_str(&ts, tbuf);
    chan_printf_flags(rx_chan, LL_STDOUT | (ft8_settings().syslog ? LL_SYSLOG : 0), "%s DECODE: %.3f %s %s %+d %dkm %s\n",
                      mode, rf_hz * 0.001, call, grid, snr, km, tbuf);
    ext_send_msg_encoded(rx_chan, false, "EXT", "debug", "%s %.3f %s %s %+d %dkm %s", mode, rf_hz * 0.001, call, grid,
                         snr, km, tbuf);

    packet_t &p = s.pkt[s.ping_pong];
    int need = spot_size(call, mode, grid);
    // Receiver set and templates at most ~420 bytes: a fresh packet always takes a spot.
    if (p.len && p.len + need > BUF_SIZE) {
        // Logs the 1st, 101st, 201st and so on, so that a stuck task does not flood the log.
        if (s.dropped++ % 100 == 0)
            log_printf("PSKReporter: both packet buffers are full, %d spot%s dropped so far\n", s.dropped,
                       s.dropped == 1 ? "" : "s");
        return km;
    }
    if (!p.len) start_packet(p);
    int start = p.len;
    uint8_t b[8];
    put16(b, 0x1140);
    put16(b + 2, 0);
    put(p, b, 4);
    put_text(p, call);
    put32(b, (u32) rf_hz);
    put(p, b, 4);
    // The signed value goes out as one two's complement byte: -15 becomes 0xF1.
    p.buf[p.len++] = (uint8_t) (int8_t) snr;
    put_text(p, mode);
    put_text(p, grid);
    p.buf[p.len++] = 1;
    put32(b, (u32) slot_time);
    put(p, b, 4);
    end_set(p, start);
    s.queued[rx_chan]++;
    p.spots++;

    if (p.len > FULL) {
        // The buffers may be swapped only when the other one is not waiting to be sent; otherwise
        // its unsent spots would be overwritten.
        if (s.waiting < 0 && !s.early) {
            s.waiting = s.ping_pong;
            s.ping_pong ^= 1;
            s.pkt[s.ping_pong].len = 0;
            s.early = true;
            pr_wake.notify_all();
        } else {
            // The task has not sent the waiting one yet: this one goes right after it.
            s.second_full = true;
        }
    }
    // Copied under the lock for the call after the unlock. The mutex is not recursive, so calling
    // out with it held would deadlock if the callee came back into this reporter.
    int queued = s.queued[rx_chan];
    bool new_slot = slot != s.last_slot;
    s.last_slot = slot;
    g.unlock();
    if (new_slot) ft8_autorun_spot_count(rx_chan, queued);
    return km;
}

int PSKReporter_distance(const char *grid) {
    std::lock_guard<std::mutex> g(pr_lock);
    return s.grid_valid && grid ? grid_to_distance_km(&s.pos, grid) : 0;
}

int PSKReporter_uploaded(int rx_chan) {
    std::lock_guard<std::mutex> g(pr_lock);
    return ext_chan_ok(rx_chan) ? s.uploaded[rx_chan] : 0;
}

void PSKReporter_reset_counts(int rx_chan) {
    std::lock_guard<std::mutex> g(pr_lock);
    if (ext_chan_ok(rx_chan)) s.queued[rx_chan] = s.uploaded[rx_chan] = 0;
}

int PSKReporter_dropped() {
    std::lock_guard<std::mutex> g(pr_lock);
    return s.dropped;
}

void PSKReporter_set_period_ms(int ms) {
    std::lock_guard<std::mutex> g(pr_lock);
    s.period_ms = ms;
}

void PSKReporter_kick() {
    std::lock_guard<std::mutex> g(pr_lock);
    s.kick = true;
    pr_wake.notify_all();
}

void PSKReporter_hold(bool hold) {
    std::lock_guard<std::mutex> g(pr_lock);
    s.hold = hold;
    pr_wake.notify_all();
}

void PSKReporter_reset_for_test() {
    std::unique_lock<std::mutex> g(pr_lock);
    if (s.enabled) {
        s.quit = true;
        pr_wake.notify_all();
        // The task leaves by itself: a thread cancelled inside a condition wait cannot unwind.
        pr_wake.wait(g, [] { return !s.task_running && s.quit; });
    }
    if (s.fd >= 0) close(s.fd);
    // Rebuilding the struct in place restores each member's default, the collector settings
    // included. The mutex and the condition variable live outside it, so the lock held here stays
    // valid.
    s.~state_t();
    new (&s) state_t();
}

int PSKReporter_sent() {
    std::lock_guard<std::mutex> g(pr_lock);
    return s.sent;
}
