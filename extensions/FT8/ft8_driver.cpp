// FT8/FT4 decode driver: UTC slots, double-buffered monitors, the decode task, duplicate
// index, result lines and the per-channel call-sign hash table.
#include "extensions/FT8/ft8_driver.h"

#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "extensions/FT8/psk_reporter.h"
#include "rx/ext/ext.h"
#include "init/globals.h"
#include "net/mqtt.h"
#include "support/audio_rate.h"
#include "support/log.h"
#include "support/str.h"
#include "support/task.h"

// Turns 16-bit receiver audio into decoded FT8 or FT4 messages, separately for each channel.
// decode_ft8_samples cuts the stream into slots by the clock and feeds one of two monitors; at the
// end of a slot it flips fill_idx and wakes the channel's decode task. That task works on the
// monitor at decode_idx, sends its results out through ft8_hooks and then flips decode_idx, so
// equal indexes mean that no slot is waiting. decode_ft8_init must come before samples have any
// effect, and decode_ft8_free waits for the task to leave before the buffers go.
ft8_decode_t decode_ft8[FT8_CHANS];
ft8_conf_t ft8_conf = {0, -22.0f, -1.0f, "www.qrz.com", "www.levinecentral.com"};
ft8_hooks_t ft8_hooks;

namespace {
// Kept apart from the records, which are zeroed at every init.
struct chan_sync_t {
    std::mutex m;
    std::condition_variable cv;
    // Starts true because no task exists yet; otherwise the first decode_ft8_free would wait for
    // one that was not created. It is read and written under m.
    bool task_done = true;
    // Atomic so that the sample path can test it on each block without taking m. The two fields
    // after it are guarded by m.
    std::atomic<bool> reset_pending{false};
    int reset_freq_hz = 0;
    bool reset_ft4 = false;
};
chan_sync_t chan_sync[FT8_CHANS];

struct timespec real_now() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}
// The text goes in as an argument of "%s", here and in real_mqtt, so a percent sign in a decoded
// message is not read as a format.
void real_chars(int rx_chan, const char *text) {
    ext_send_msg_encoded(rx_chan, false, "EXT", "chars", "%s", text);
}
void real_mqtt(const char *event, const char *members) {
    mqtt_publish_event(event, "%s", members);
}

const ft8_hooks_t kDefaultHooks = {real_now, real_chars, real_mqtt, PSKReporter_spot, PSKReporter_distance,
                                   PSKReporter_uploaded, nullptr};
// The constructor fills the hooks at program start, so a decoder works without a call to
// ft8_hooks_default, which serves to put the defaults back after a replacement.
struct hooks_init_t {
    hooks_init_t() { ft8_hooks = kDefaultHooks; }
} hooks_init;

void chars(ft8_decode_t *d, const std::string &s) {
    if (ft8_hooks.chars) ft8_hooks.chars(d->rx_chan, s.c_str());
}

// Over-the-air text in HTML: the unpacker's own entities stay, anything else is escaped.
std::string html(const std::string &s) {
    std::string o;
    for (char c : s) {
        switch (c) {
            case '<': o += "&lt;"; break;
            case '>': o += "&gt;"; break;
            case '"': o += "&quot;"; break;
            case '\'': o += "&#39;"; break;
            default: o += c;
        }
    }
    return o;
}

std::string json(const std::string &s) {
    std::string o;
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') o += '\\', o += (char) c;
        else if (c < 0x20) o += strf("\\u%04x", c);
        else o += (char) c;
    }
    return o;
}

std::string call_link(const std::string &call) {
    return "<a style=\"color:blue\" target=\"_blank\" href=\"https://" + html(ft8_conf.lookup_host) + "/lookup/" +
           html(call) + "\">" + html(call) + "</a>";
}

std::string grid_link(const std::string &grid) {
    // RR73 has the shape of a grid square, two letters and two digits, but in a message it is the
    // sign-off, so it gets no map link.
    if (grid == "RR73") return "(RR73)";
    return "<a style=\"color:blue\" target=\"_blank\" href=\"http://" + html(ft8_conf.grid_host) +
           "/ham/grid_square.php?Grid=" + html(grid) + "\">" + html(grid) + "</a>";
}

// First words that are not a call to look up: general calls and the entity form of <...>, which
// stands for a hashed call that could not be resolved.
bool plain_first(const std::string &c) {
    return c == "&lt;...&gt;" || c == "CQ" || c.compare(0, 3, "CQ ") == 0 || c == "DE" || c == "QRZ";
}

bool hash_lookup_cb(void *ctx, int type, uint32_t hash, char call[12]) {
    return hashtable_lookup((ft8_decode_t *) ctx, type, hash, call);
}
void hash_save_cb(void *ctx, const char *call, uint32_t hash22, int *idx) {
    hashtable_add((ft8_decode_t *) ctx, call, hash22, idx);
}

// A wakeup is only a hint: running is tested first, so a stop wins over a waiting slot, and equal
// indexes send the task back to sleep. Setting task_done is its last act on shared state, since
// decode_ft8_free releases the buffers as soon as it sees it.
void compute_task(void *param) {
    ft8_decode_t *d = (ft8_decode_t *) param;
    chan_sync_t &cs = chan_sync[d->rx_chan];
    for (;;) {
        TaskSleepWake("wait for slot");
        if (!d->running) break;
        if (d->decode_idx == d->fill_idx) continue;
        decode_ft8_slot(d);
    }
    std::lock_guard<std::mutex> g(cs.m);
    cs.task_done = true;
    cs.cv.notify_all();
}
}  // namespace

void ft8_hooks_default() {
    ft8_hooks = kDefaultHooks;
}

// Finds a call by its 22-bit hash (type 0) or by the top 12 or 10 bits of it (types 1 and 2). On a
// miss call becomes an empty string; without a table or with an unknown type it is left untouched,
// so callers must go by the return value. The table has no lock: in this code it is used from the
// decode task while that runs.
bool hashtable_lookup(ft8_decode_t *d, int hash_type, uint32_t hash, char call[12]) {
    static const int kShift[3] = {0, 10, 12};
    if (!d->hashtable || hash_type < 0 || hash_type > 2) return false;
    // All three types are cut to the same top ten bits, so each search starts where hashtable_add
    // started. For the 22-bit hash 0x2ABCDE, type 0 gives 0x2ABCDE >> 12 = 0x2AB, and type 1,
    // holding 0xAAF, gives 0xAAF >> 2 = 0x2AB as well.
    uint32_t h10 = hash_type == 0 ? hash >> 12 : hash_type == 1 ? hash >> 2 : hash;
    int start = (int) ((h10 & 0x3ff) * 23 % FT8_HASH_ENTRIES), i = start;
    do {
        const ft8_hash_entry_t &e = d->hashtable[i];
        if (!e.callsign[0]) break;
        // Bits 22 and up of the stored hash hold the entry's age, so they are masked off before
        // the comparison.
        if (((e.hash & 0x3fffff) >> kShift[hash_type]) == hash) {
            memcpy(call, e.callsign, 11);
            call[11] = 0;
            return true;
        }
        i = (i + 1) % FT8_HASH_ENTRIES;
    } while (i != start);
    call[0] = 0;
    return false;
}

// Stores a call or finds the entry it already has, and hands back the index, by which report later
// reaches the entry's spotted flag and age. A call already present keeps both; hearing it again
// does not make it young.
void hashtable_add(ft8_decode_t *d, const char *call, uint32_t hash22, int *idx) {
    if (!d->hashtable) return;
    hash22 &= 0x3fffff;
    // Padding with zeros makes the fixed 11-byte comparison below exact for short calls. A call of
    // 11 characters is stored without a terminator, which hashtable_lookup adds to its copy.
    char c11[11] = {};
    memcpy(c11, call, strnlen(call, 11));
    int start = (int) (((hash22 >> 12) & 0x3ff) * 23 % FT8_HASH_ENTRIES), i = start;
    do {
        ft8_hash_entry_t &e = d->hashtable[i];
        if (!e.callsign[0]) {
            memcpy(e.callsign, c11, 11);
            e.spotted = 0;
            e.hash = hash22;
            d->hashtable_count++;
            if (idx) *idx = i;
            return;
        }
        if ((e.hash & 0x3fffff) == hash22 && memcmp(e.callsign, c11, 11) == 0) {
            if (idx) *idx = i;
            return;
        }
        i = (i + 1) % FT8_HASH_ENTRIES;
    } while (i != start);
    // Full: the start entry gives way, the count stays.
    ft8_hash_entry_t &e = d->hashtable[start];
    memcpy(e.callsign, c11, 11);
    e.spotted = 0;
    e.hash = hash22;
    if (idx) *idx = start;
}

// Adds one to each entry's age and drops those already at 60. An entry thus survives 60 calls and
// goes at the 61st, and with it the spotted flag, so the same station can then be spotted anew.
void hashtable_age(ft8_decode_t *d) {
    if (!d->hashtable) return;
    for (int i = 0; i < FT8_HASH_ENTRIES; i++) {
        ft8_hash_entry_t &e = d->hashtable[i];
        if (!e.callsign[0]) continue;
        uint32_t age = (e.hash >> 22) & 0xff;
        if (age > 59) {
            e.callsign[0] = 0;
            e.spotted = 0;
            e.hash = 0;
            d->hashtable_count--;
        } else {
            e.hash = (e.hash & 0x3fffff) | ((age + 1) << 22);
        }
    }
}

void decode_ft8_setup(int rx_chan, int debug) {
    if (rx_chan < 0 || rx_chan >= FT8_CHANS) return;
    ft8_decode_t *d = &decode_ft8[rx_chan];
    d->debug = (uint8_t) debug;
    int st = PSKReporter_setup(rx_chan);
    // A zero result does not overwrite a status set earlier. decode_ft8_init carries both this and
    // debug over its clearing of the record.
    if (st) d->psk_status = st;
}

namespace {
// The buffers and plans of the last decoder that ended, for the next start of its kind: a
// start otherwise maps and clears some MB and plans its transforms afresh. One set for the
// process, so that a board keeps at most one decoder's memory unused.
struct spare_t {
    bool full = false;
    int sample_rate = 0, n_samples = 0;
    bool ft4 = false;
    float *samples = nullptr;
    ft8_hash_entry_t *hashtable = nullptr;
    ft8_monitor_t mon[2];
    ft8_audio_t audio[2];
};
std::mutex spare_m;
spare_t spare;

// Releases a complete or partial set. The caller must drop its own pointers afterwards, as the
// arrays passed in may be copies of the structs that held them.
void free_buffers(float *samples, ft8_hash_entry_t *hashtable, ft8_monitor_t *mon, ft8_audio_t *audio) {
    free(samples);
    free(hashtable);
    for (int k = 0; k < 2; k++) ft8_monitor_free(&mon[k]), ft8_audio_free(&audio[k]);
}

// A whole decoder's set is kept in place of the one kept before; a part of one is freed.
void keep_spare(ft8_decode_t *d) {
    bool whole = d->samples && d->hashtable;
    // The set counts as whole only if both monitors have their plan and both transforms, because
    // take_spare clears and reuses the buffers without testing them again.
    for (auto &m : d->monitor) whole = whole && m.mon.plan && m.audio.fwd && m.audio.inv;
    std::lock_guard<std::mutex> g(spare_m);
    if (whole) {
        if (spare.full) free_buffers(spare.samples, spare.hashtable, spare.mon, spare.audio);
        spare = spare_t();
        spare.full = true;
        spare.sample_rate = d->sample_rate;
        spare.n_samples = d->n_samples;
        spare.ft4 = !d->is_ft8;
        spare.samples = d->samples;
        spare.hashtable = d->hashtable;
        for (int k = 0; k < 2; k++) spare.mon[k] = d->monitor[k].mon, spare.audio[k] = d->monitor[k].audio;
    } else {
        ft8_monitor_t mon[2];
        ft8_audio_t audio[2];
        for (int k = 0; k < 2; k++) mon[k] = d->monitor[k].mon, audio[k] = d->monitor[k].audio;
        free_buffers(d->samples, d->hashtable, mon, audio);
    }
    // Ownership has moved to the spare or the memory is gone, so the record must forget it; a
    // second decode_ft8_free would otherwise release buffers that another channel may have taken.
    // The null samples pointer also makes decode_ft8_samples ignore further audio.
    d->samples = nullptr;
    d->hashtable = nullptr;
    for (auto &m : d->monitor) memset(&m.mon, 0, sizeof(m.mon)), memset(&m.audio, 0, sizeof(m.audio));
}

// The kept set when it fits, cleared as a fresh one would be.
bool take_spare(ft8_decode_t *d, bool ft4) {
    std::lock_guard<std::mutex> g(spare_m);
    // The buffer sizes and the plans depend on mode, sample rate and slot length, so all of them
    // must agree; a set that does not fit stays kept.
    if (!spare.full || spare.ft4 != ft4 || spare.sample_rate != d->sample_rate || spare.n_samples != d->n_samples)
        return false;
    d->samples = spare.samples;
    d->hashtable = spare.hashtable;
    memset(d->samples, 0, sizeof(float) * (size_t) d->n_samples);
    memset(d->hashtable, 0, sizeof(ft8_hash_entry_t) * FT8_HASH_ENTRIES);
    for (int k = 0; k < 2; k++) {
        ft8_slot_monitor_t &m = d->monitor[k];
        m.mon = spare.mon[k];
        m.audio = spare.audio[k];
        // Audio of the previous owner must not run into the first frames of the new one, so the
        // last frame is cleared along with the monitor's own reset.
        memset(m.mon.last_frame, 0, sizeof(float) * (size_t) m.mon.nfft);
        ft8_monitor_reset(&m.mon);
        memset(m.audio.audio, 0, sizeof(float) * (size_t) m.audio.n);
    }
    // Only the pointers are dropped here, not the memory: it now belongs to the record.
    spare = spare_t();
    return true;
}
bool hold_spare = false;
}  // namespace

void decode_ft8_hold_spare(bool hold) { hold_spare = hold; }

// Gives the kept memory back, unless a hold is in force, in which case the call does nothing and
// has to be made again after the hold ends.
void decode_ft8_release_spare() {
    if (hold_spare) return;
    std::lock_guard<std::mutex> g(spare_m);
    if (spare.full) free_buffers(spare.samples, spare.hashtable, spare.mon, spare.audio);
    spare = spare_t();
}

void decode_ft8_init(int rx_chan, bool ft4) {
    if (rx_chan < 0 || rx_chan >= FT8_CHANS) return;
    ft8_decode_t *d = &decode_ft8[rx_chan];
    // A second start on a running decoder must not zero the record under its task.
    bool busy;
    {
        std::lock_guard<std::mutex> g(chan_sync[rx_chan].m);
        busy = !chan_sync[rx_chan].task_done;
    }
    // Freeing first also hands the old buffers to the spare, from which take_spare below gets them
    // back at once if mode and rate are unchanged.
    if (busy || d->samples || d->hashtable) decode_ft8_free(rx_chan);
    uint8_t debug = d->debug;
    int psk = d->psk_status;
    memset((void *) d, 0, sizeof(*d));
    d->debug = debug;
    d->psk_status = psk;
    d->magic = 0xbeefcafe;
    d->rx_chan = rx_chan;
    d->is_ft8 = !ft4;
    snprintf(d->mode, sizeof(d->mode), "FT%d", ft4 ? 4 : 8);
    d->slot_period = ft4 ? 7.5f : 15.0f;
    d->sample_rate = audio_rate > 0 ? audio_rate : AUDIO_RATE_NOMINAL;
    // At 12000 samples a second an FT8 slot holds 180000 samples and is handed over after about
    // 175200 of them (14.6 s); for FT4 the figures are 90000 and about 85200. The gap must be
    // larger than one monitor block, as the last block may run past decode_after and still has to
    // fit in the buffer.
    d->n_samples = (int) (d->sample_rate * d->slot_period);
    d->decode_after = (int) (d->sample_rate * (ft4 ? 7.1 : 14.6));
    d->guard1 = 0xdeadbeec;
    d->guard2 = 0xdeadbeed;
    d->guard3 = 0xdeadbeee;
    bool ok = take_spare(d, ft4);
    if (!ok) {
        d->samples = (float *) calloc(d->n_samples, sizeof(float));
        d->hashtable = (ft8_hash_entry_t *) calloc(FT8_HASH_ENTRIES, sizeof(ft8_hash_entry_t));
        ft8_monitor_cfg_t cfg = {100, 3100, d->sample_rate, 4, 2, ft4 ? FTX_PROTOCOL_FT4 : FTX_PROTOCOL_FT8};
        ok = d->samples && d->hashtable;
        for (auto &m : d->monitor) {
            // The monitor's init stands first, so it runs for both monitors even after a failure.
            // The audio set follows only while all has gone well, as its size is taken from the
            // monitor's block_size.
            ok = ft8_monitor_init(&m.mon, &cfg) && ok;
            ok = ok && ft8_audio_init(&m.audio, cfg.protocol, d->n_samples, m.mon.block_size / 32);
        }
    }
    if (!ok) {
        log_printf("FT8: no memory for the decoder on channel %d\n", rx_chan);
        // No task has been started at this point, so this does not wait; it frees whatever parts
        // were obtained and leaves running at 0.
        decode_ft8_free(rx_chan);
        return;
    }
    PSKReporter_reset_counts(rx_chan);
    d->running = 1;
    chan_sync_t &cs = chan_sync[rx_chan];
    {
        std::lock_guard<std::mutex> g(cs.m);
        // Must be cleared before the task is created: a task that ended quickly would otherwise
        // have its true overwritten, and decode_ft8_free would wait forever. For the same reason
        // it is set back when the creation fails.
        cs.task_done = false;
    }
    d->task_id = create_task(compute_task, "decode_ft8_compute", d, 1, 0, 0);
    if (d->task_id < 0) {
        std::lock_guard<std::mutex> g(cs.m);
        cs.task_done = true;
        d->running = 0;
    }
}

// Stops the decode task and waits for it, then passes the buffers to keep_spare. It must not be
// called from that task, which includes the hooks called during a decode, because it would wait
// for itself.
void decode_ft8_free(int rx_chan) {
    if (rx_chan < 0 || rx_chan >= FT8_CHANS) return;
    ft8_decode_t *d = &decode_ft8[rx_chan];
    chan_sync_t &cs = chan_sync[rx_chan];
    // A switch asked for and not yet carried out belongs to this decoder, not to the next start.
    cs.reset_pending = false;
    d->running = 0;
    // The decode task reads the monitors and the hash table: they go only once it has left.
    {
        std::unique_lock<std::mutex> g(cs.m);
        while (!cs.task_done) {
            // The wakeup is repeated at least every 50 ms until the task reports its end, so one
            // that is missed does not leave both sides waiting. A decode in progress tests running
            // between candidates and passes and stops early.
            TaskWakeup(d->task_id);
            cs.cv.wait_for(g, std::chrono::milliseconds(50));
        }
    }
    keep_spare(d);
}

void decode_ft8_reset(int rx_chan, int freq_hz, bool ft4) {
    if (rx_chan < 0 || rx_chan >= FT8_CHANS) return;
    decode_ft8_free(rx_chan);
    decode_ft8_init(rx_chan, ft4);
    ft8_decode_t *d = &decode_ft8[rx_chan];
    // Set after the init, which zeroes the record.
    d->freq_hz = freq_hz;
    chars(d, strf("-------------------------------------------------------  new freq %.2f mode %s\n", freq_hz * 0.001,
                 d->mode));
}

// Lets another thread ask for a change of frequency or mode. The switch itself is done at the next
// call of decode_ft8_samples, so the buffers are not replaced while samples are being written to
// them. Of several requests made before that, the last one counts. The flag is raised after the
// values are stored, so that whoever sees it finds them complete.
void decode_ft8_request_reset(int rx_chan, int freq_hz, bool ft4) {
    if (rx_chan < 0 || rx_chan >= FT8_CHANS) return;
    chan_sync_t &cs = chan_sync[rx_chan];
    {
        std::lock_guard<std::mutex> g(cs.m);
        cs.reset_freq_hz = freq_hz;
        cs.reset_ft4 = ft4;
    }
    cs.reset_pending = true;
}

// Takes a block of audio, opens a slot when the clock allows it and feeds the monitor in whole
// blocks. test_sync, which may be null, is set to 1 when a slot is joined on time and to 0 while
// waiting, on a late join and at the end of a slot; in between it is left as it is.
void decode_ft8_samples(int rx_chan, const int16_t *samps, int n, int freq_hz, uint8_t *test_sync) {
    if (rx_chan < 0 || rx_chan >= FT8_CHANS) return;
    chan_sync_t &cs = chan_sync[rx_chan];
    if (cs.reset_pending.exchange(false)) {
        int f;
        bool ft4;
        {
            std::lock_guard<std::mutex> g(cs.m);
            f = cs.reset_freq_hz;
            ft4 = cs.reset_ft4;
        }
        decode_ft8_reset(rx_chan, f, ft4);
    }
    ft8_decode_t *d = &decode_ft8[rx_chan];
    d->freq_hz = freq_hz;
    if (!d->running || !d->samples) return;
    uint8_t dummy;
    if (!test_sync) test_sync = &dummy;
    if (!d->slot_active) {
        // The other hooks may be null, but this one is called without a test, so a replacement set
        // must supply it.
        struct timespec ts = ft8_hooks.now();
        double t = (double) ts.tv_sec + (float) (ts.tv_nsec / 1e9);
        // Phase counts from 0.8 s after the slot boundary, and a slot may be joined during its
        // first quarter, 3.75 s for FT8. At 12:00:02.0 the phase is 1.2 s, so the slot is joined
        // and t - phase truncates to 12:00:00. At 12:00:00.5 the phase is 14.7 s and the block is
        // discarded.
        double phase = fmod(t - 0.8, d->slot_period);
        if (phase > d->slot_period * 0.25) {
            *test_sync = 0;
            return;
        }
        ft8_slot_monitor_t &m = d->monitor[d->fill_idx];
        time_t slot = (time_t) (t - phase);
        gmtime_r(&slot, &m.tm_slot);
        m.sec = (int) ts.tv_sec;
        // A slot joined late (a decoder started mid-slot, a block lost) keeps its time axis:
        // the part missed is silence, so time offsets stay true and the slot ends on time.
        int pad = (int) (phase * d->sample_rate);
        // With a phase of 1.2 s at 12000 samples a second, 14400 samples of silence come first.
        // Only this part needs clearing, since the rest is overwritten as audio arrives.
        if (pad < 0 || pad >= d->decode_after) pad = 0;
        memset(d->samples, 0, pad * sizeof(float));
        d->wr_pos = pad;
        d->fed_pos = 0;
        // The test recording starts only with a slot joined on time, so that it meets its start.
        *test_sync = phase < 0.1 ? 1 : 0;
        d->slot_active = 1;
        d->slot_count++;
    }
    int room = d->n_samples - d->wr_pos;
    // Samples beyond the end of the slot buffer are dropped.
    if (n > room) n = room;
    for (int i = 0; i < n; i++) d->samples[d->wr_pos + i] = samps[i] * (1.0f / 32768.0f);
    d->wr_pos += n;
    ft8_slot_monitor_t &m = d->monitor[d->fill_idx];
    int bs = m.mon.block_size;
    while (d->fed_pos < d->decode_after) {
        // Less than a whole block is left: it stays in samples and is completed by the next call,
        // with slot_active still set.
        if (d->wr_pos < d->fed_pos + bs) return;
        ft8_monitor_process(&m.mon, d->samples + d->fed_pos);
        d->fed_pos += bs;
    }
    *test_sync = 0;
    if (d->decode_idx != d->fill_idx) {
        // The decoder is still on the slot before: keep its monitor, drop this slot.
        log_printf("FT8: channel %d slot dropped, the decoder is still busy\n", rx_chan);
        ft8_monitor_reset(&m.mon);
    } else {
        if (m.audio.audio) {
            memcpy(m.audio.audio, d->samples, sizeof(float) * d->wr_pos);
            // The buffer still holds the audio of an earlier slot, so the part not yet received
            // must be silenced.
            memset(m.audio.audio + d->wr_pos, 0, sizeof(float) * (d->n_samples - d->wr_pos));
        }
        // The flip comes after the copy, because from then on the decode task may read this
        // monitor. With both indexes at 0, fill_idx becomes 1 and the task decodes monitor 0; if
        // it is still busy when monitor 1 is full, the branch above drops that slot.
        d->fill_idx = d->fill_idx ^ 1;
        TaskWakeup(d->task_id);
    }
    d->slot_active = 0;
}

namespace {
struct slot_state_t {
    int n_decoded = 0, new_spots = 0;
    bool header = false;
};

// Handles one new message: unpacks it, which also enters calls into the hash table, works out its
// figures, decides whether it is a new spot and sends it to the text, MQTT and result hooks.
// Messages with a call and a grid get links and an MQTT event; others are shown as plain text.
void report(ft8_decode_t *d, ft8_slot_monitor_t &sm, const ft8_candidate_t &cand, const ft8_message_t &msg,
            const ft8_decode_status_t &status, slot_state_t &st) {
    const ft8_monitor_t &mon = sm.mon;
    ft8_hash_if_t hif = {d, hash_lookup_cb, hash_save_cb};
    char text[FT8_TEXT_MAX];
    int hash_idx = -1;
    int rc = ft8_message_unpack(msg.payload, &hif, text, &hash_idx);
    if (rc != FT8_UNPACK_OK && rc != FT8_UNPACK_GRID && rc != FT8_UNPACK_UNSUPPORTED)
        snprintf(text, sizeof(text), "Error [%d] while unpacking!", rc);

    // Converts bins to audio frequency. With min_bin 16, offset 224, sub-step 1 of 2 and a symbol
    // of 0.16 s, this gives 240.5 / 0.16 = 1503.125 Hz.
    float freq_hz = (mon.min_bin + cand.freq_offset + (float) cand.freq_sub / mon.wf.freq_osr) / mon.symbol_period;
    // The analysis window puts a start 1.25 symbols late; the default calibration holds FT8's
    // 0.2 s, FT4's shorter symbols add the rest back.
    float dt = ft8_conf.dT_adj + (cand.time_offset + (float) cand.time_sub / mon.wf.time_osr) * mon.symbol_period +
               1.25f * (0.16f - mon.symbol_period);
    float snr = ft8_conf.SNR_adj + msg.snr * 0.5f;
    // The cast drops the fraction of a hertz: a dial frequency of 14074000 Hz, no offset and
    // 1503.125 Hz of audio give 14075.503 kHz.
    double rf_khz = (double) (long long) (ft8_conf.freq_offset_Hz + d->freq_hz + freq_hz) * 0.001;

    std::vector<std::string> tok;
    int km = 0, age = 0;
    bool new_spot = false, with_tokens = false, r_layout = false;
    std::string caller, grid;
    if (rc == FT8_UNPACK_GRID && hash_idx >= 0 && hash_idx < FT8_HASH_ENTRIES) {
        std::string s = text;
        for (size_t p = 0; tok.size() < 4;) {
            size_t a = s.find_first_not_of(" \t", p);
            if (a == std::string::npos) break;
            size_t b = s.find_first_of(" \t", a);
            tok.push_back(s.substr(a, b == std::string::npos ? std::string::npos : b - a));
            if (b == std::string::npos) break;
            p = b;
        }
        if (tok.size() == 3 || tok.size() == 4) {
            with_tokens = true;
            // The grid comes last and the caller just before it: "CQ K1ABC FN42" has the caller at
            // index 1, "CQ DX K1ABC FN42" at index 2. In "W9XYZ K1ABC R FN42" the R takes that
            // place, so the caller is one further left.
            size_t ci = tok.size() - 2;
            grid = tok.back();
            if (tok[ci] == "R") r_layout = true, ci--;
            caller = tok[ci];
            ft8_hash_entry_t &e = d->hashtable[hash_idx];
            char want[12] = {};
            memcpy(want, e.callsign, 11);
            // The flag and age below belong to the entry, so they are used only if it really holds
            // the caller's call. On a mismatch the line is still printed, without distance or age.
            if (caller.size() > 11 || strncmp(caller.c_str(), want, 11) != 0) {
                log_printf("FT8 ######## UNEXPECTED CALLSIGN IN HASHTABLE hash_idx=%d want <%.11s> got <%.11s>\n",
                           hash_idx, caller.c_str(), want);
            } else if (e.spotted) {
                km = ft8_hooks.distance ? ft8_hooks.distance(grid.c_str()) : 0;
                age = (int) ((e.hash >> 22) & 0xff);
            } else if (caller.size() < 3 || grid.size() != 4) {
                // A sign-off of RR73 falls through the next test without setting spotted, so a
                // later message with a real grid still counts as the first.
                log_printf("FT8 bad call or grid <%s> <%s> <%s>\n", text, caller.c_str(), grid.c_str());
            } else if (grid != "RR73") {
                new_spot = true;
                e.spotted = 1;
                st.new_spots++;
                if (!d->test && ft8_hooks.spot)
                    km = ft8_hooks.spot(d->rx_chan, caller.c_str(), (int) lroundf(freq_hz), (int) lroundf(snr), d->mode,
                                        grid.c_str(), sm.sec, d->slot_count);
            }
        } else {
            tok.clear();
        }
    } else if (rc == FT8_UNPACK_GRID) {
        log_printf("FT8 hash_idx=%d ??? <%s>\n", hash_idx, text);
    }

    if (!st.header) {
        st.header = true;
        chars(d, strf("     UTC   SNR    dT Freq    km age msg  freq: %.2f  mode: %s\n", d->freq_hz * 0.001, d->mode));
    }
    std::string line = strf("%02d:%02d:%02d %+05.1f %+4.2f %4.0f", sm.tm_slot.tm_hour, sm.tm_slot.tm_min,
                           sm.tm_slot.tm_sec, snr, dt, freq_hz);
    line += km > 0 ? strf(" %5d", km) : std::string(6, ' ');
    line += age ? strf("  %02d", age) : std::string(4, ' ');
    int i3 = (msg.payload[9] >> 3) & 7;
    // The message type sits in the last bits of the 77-bit payload, with n3 split over two bytes.
    // If the low bit of byte 8 is 1 and byte 9 is 0x40, i3 is 0 and n3 is 4 + 1 = 5, shown as
    // 0.5*. A non-zero i3 has no subtype and is shown as, for instance, 1.0.
    int n3 = ((msg.payload[8] & 1) << 2) | (msg.payload[9] >> 6);
    line += i3 ? strf(" %d.0 ", i3) : strf(" 0.%d*", n3);
    const char *hl = new_spot ? "\033[102m" : "";
    bool dbg = d->debug;
    if (!with_tokens) {
        chars(d, strf("%s %s%s\n", line.c_str(), dbg ? "0> " : "", html(text).c_str()));
    } else {
        std::string first = plain_first(tok[0]) ? tok[0] : call_link(tok[0]);
        if (r_layout)
            chars(d, strf("%s %s%s %s%s %s %s \033[m\n", line.c_str(), dbg ? "9> " : "", first.c_str(), hl,
                         call_link(caller).c_str(), "R", grid_link(grid).c_str()));
        else if (tok.size() == 3)
            chars(d, strf("%s %s%s %s%s %s \033[m\n", line.c_str(), dbg ? "3> " : "", first.c_str(), hl,
                         call_link(caller).c_str(), grid_link(grid).c_str()));
        else
            chars(d, strf("%s %s%s %s %s%s %s \033[m\n", line.c_str(), dbg ? "4> " : "", html(tok[0]).c_str(),
                         html(tok[1]).c_str(), hl, call_link(caller).c_str(), grid_link(grid).c_str()));
        // For four tokens the directed call ("CQ DX") is the one called.
        std::string call_to = tok.size() == 4 && !r_layout ? tok[0] + " " + tok[1] : tok[0];
        if (ft8_hooks.mqtt)
            ft8_hooks.mqtt(d->mode, strf("\"call\":\"%s\", \"call_to\":\"%s\", \"grid\":\"%s\", \"snr\":%.1f, "
                                        "\"dT\":%.2f, \"freq\":%.3f, \"km\":%d, \"age\":%d",
                                        json(caller).c_str(), json(call_to).c_str(), json(grid).c_str(), snr, dt,
                                        rf_khz, km, age)
                                        .c_str());
    }
    if (ft8_hooks.result) {
        ft8_result_t r = {};
        r.rx_chan = d->rx_chan;
        r.hour = sm.tm_slot.tm_hour, r.min = sm.tm_slot.tm_min, r.sec = sm.tm_slot.tm_sec;
        r.snr = snr, r.dt = dt, r.freq_hz = freq_hz, r.rf_khz = rf_khz;
        r.unpack_rc = rc;
        snprintf(r.text, sizeof(r.text), "%s", text);
        r.new_spot = new_spot, r.km = km, r.age = age, r.osd = status.osd, r.hard_errors = status.hard_errors;
        ft8_hooks.result(&r);
    }
}
}  // namespace

// Decodes the monitor at decode_idx and reports each distinct message once. It runs on the decode
// task and leaves early when running is cleared; decode_idx then stays as it is, since the next
// init zeroes it.
void decode_ft8_slot(ft8_decode_t *d) {
    int di = d->decode_idx;
    ft8_slot_monitor_t &sm = d->monitor[di];
    memset(d->decoded_idx, 0, sizeof(d->decoded_idx));
    ft8_audio_transform(&sm.audio);
    slot_state_t st;
    // Up to five passes; after each, what it decoded leaves the audio and the map is made again
    // from what is left, so that signals under stronger ones come up.
    int pass_first = 0;
    for (int pass = 0; pass < FT8_PASSES && d->running; pass++) {
        if (pass > 0) {
            // A pass that brought nothing new leaves nothing to subtract, so another would see the
            // same map. If pass 0 decodes 12 and pass 1 three more, pass 2 subtracts only those
            // three; if it finds none, the loop ends at pass 3.
            if (st.n_decoded == pass_first) break;
            for (int i = 0; i < FT8_MAX_DECODED; i++) {
                if (!d->decoded_idx[i] || d->decoded_pass[i] != pass - 1) continue;
                // Sized for FT4, whose 105 symbols are more than FT8's 79, so it serves both.
                uint8_t tones[FT4_NN];
                if (d->is_ft8)
                    ft8_encode_tones(d->decoded[i].payload, tones);
                else
                    ft4_encode_tones(d->decoded[i].payload, tones);
                ft8_subtract(&sm.audio, &sm.mon, &d->decoded_cand[i], tones);
            }
            ft8_audio_rebuild_map(&sm.audio, &sm.mon);
            pass_first = st.n_decoded;
        }
        // A crowded band holds more than 140 signals: more candidates, and a table for as many
        // messages; the costly second look stays with the best scores.
        // A signal scores at several neighbouring sub-steps: the best of each cluster is tried,
        // so that the candidates reach as many signals as they can.
        static thread_local std::vector<ft8_candidate_t> pool(FT8_CANDIDATE_POOL);
        int n = ft8_find_candidates(&sm.mon.wf, FT8_CANDIDATE_POOL, pool.data(), 10);
        n = ft8_distinct_candidates(&sm.mon.wf, pool.data(), n, pass ? FT8_MAX_CANDIDATES / 2 : FT8_MAX_CANDIDATES);
        memcpy(d->candidates, pool.data(), sizeof(ft8_candidate_t) * n);
        int looks = pass ? FT8_SECOND_LOOKS / 2 : FT8_SECOND_LOOKS;
        for (int c = 0; c < n && d->running; c++) {
            ft8_message_t msg;
            ft8_decode_status_t status;
            if (!ft8_decode_candidate(&sm.mon, &d->candidates[c], 25, &msg, &status)) {
                if (c >= looks) continue;
                uint8_t bits[FTX_LDPC_N];
                ft8_candidate_t found;
                if (!ft8_decode_coherent(&sm.audio, &sm.mon, &d->candidates[c], 25, bits, &status, &found)) continue;
                // The refined position replaces the candidate, because both the report and the
                // subtraction in the next pass work from it.
                d->candidates[c] = found;
                ft8_finish_decode(&sm.mon, &d->candidates[c], bits, &msg);
            }
            // A search's decode that does not unpack (a type nobody sends, a call no station
            // has) is noise or a neighbour's likelihoods that passed the CRC.
            if (status.osd) {
                char text[FT8_TEXT_MAX];
                // Unpacked without a hash interface, so that a decode about to be rejected leaves
                // no call in the table.
                int rc = ft8_message_unpack(msg.payload, nullptr, text, nullptr);
                if (rc != FT8_UNPACK_OK && rc != FT8_UNPACK_GRID) continue;
            }
            // Open addressing by message hash; a null pointer marks a free place. The index is
            // kept through all passes, so a remnant of a signal that decodes again later is
            // recognised as a duplicate. When every place is taken, new messages are dropped.
            int idx = msg.hash % FT8_MAX_DECODED, probes = 0;
            bool dup = false;
            while (d->decoded_idx[idx] && probes < FT8_MAX_DECODED) {
                if (d->decoded_idx[idx]->hash == msg.hash && memcmp(d->decoded_idx[idx]->payload, msg.payload, 10) == 0) {
                    dup = true;
                    break;
                }
                idx = (idx + 1) % FT8_MAX_DECODED;
                probes++;
            }
            if (dup || probes == FT8_MAX_DECODED) continue;
            d->decoded[idx] = msg;
            d->decoded_idx[idx] = &d->decoded[idx];
            d->decoded_cand[idx] = d->candidates[c];
            d->decoded_pass[idx] = (uint8_t) pass;
            st.n_decoded++;
            report(d, sm, d->candidates[c], msg, status, st);
        }
    }
    if (!d->running) return;
    if (st.n_decoded) {
        std::string s = strf("%02d:%02d:%02d %s decoded %d, ", sm.tm_slot.tm_hour, sm.tm_slot.tm_min, sm.tm_slot.tm_sec,
                            d->mode, st.n_decoded);
        if (st.new_spots) s += strf("new spots %d, ", st.new_spots);
        // The hook's count is a running total, so the difference from the last one seen is shown:
        // 17 before and 20 now give 3 spots. Uploads during slots without a decode appear in the
        // next summary.
        int up = ft8_hooks.uploaded ? ft8_hooks.uploaded(d->rx_chan) : 0;
        if (up > d->uploaded_seen)
            s += strf("\033[103m%d spot%s uploaded to pskreporter\033[m, ", up - d->uploaded_seen,
                     up - d->uploaded_seen == 1 ? "" : "s");
        d->uploaded_seen = up;
        s += strf("hashtable %d%%\n", d->hashtable_count * 100 / FT8_HASH_ENTRIES);
        chars(d, s);
    }
    // Only slots that begin on the full minute age the table, which makes the age count in
    // minutes: one FT8 slot in four, one FT4 slot in eight.
    if (sm.tm_slot.tm_sec == 0) hashtable_age(d);
    // The reset must come before decode_idx moves on: once the indexes are equal, the sample path
    // may turn to this monitor and begin to fill it.
    ft8_monitor_reset(&sm.mon);
    d->decode_idx = di ^ 1;
}
