// FAX glue: the extension record, the browser's commands, the task on the audio ring, the
// decoder's events as browser messages and the rows recorded into a PGM file.
#include "extensions/FAX/fax.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <glob.h>
#include <pthread.h>
#include <unistd.h>
#include <string>
#include <thread>

#include "extensions/FAX/fax_core.h"
#include "rx/ext/ext.h"
#include "init/globals.h"
#include "rx/conn.h"
#include "rx/data_pump.h"
#include "support/audio_rate.h"
#include "support/board.h"
#include "support/child.h"
#include "support/log.h"
#include "support/task.h"
#include "support/utils.h"

namespace {

constexpr int WIDTH = 1024;

struct fax_glue_t {
    int rx_chan;
    // The task decodes a block only while running; busy marks a block being decoded, so a
    // new configuration or a stop waits for it to end before touching the decoder.
    std::atomic<bool> running;
    std::atomic<bool> busy;
    bool task_created;
    int task_id;
    ext_ring_reader_t ring;
    std::atomic<float> shift;
};
fax_glue_t glue[N_CHANS_MAX];
int download_n[N_CHANS_MAX];
FaxDecoder dec[N_CHANS_MAX];
fax_events_t events[N_CHANS_MAX];

// The recording of a channel's rows; the EXT task opens and closes it, the channel's task appends.
struct fax_file_t {
    std::mutex mu;
    FILE *fp = nullptr;
    int height_pos = 0;
    int rows = 0;
};
fax_file_t files[N_CHANS_MAX];

std::string data_dir() { return board_path("/tmp/norva.data"); }

double measured_rate(int ch) {
    double r = ext_sample_rate(ch);
    return r > 0 ? r : audio_rate;
}

void file_close(int ch) {
    fax_file_t &f = files[ch];
    std::lock_guard<std::mutex> l(f.mu);
    if (!f.fp) return;
    pgm_file_height(f.fp, f.height_pos, f.rows);
    fclose(f.fp);
    f.fp = nullptr;
}

void send_events(int ch, fax_events_t &evs) {
    for (const fax_event_t &e : evs.ev) {
        switch (e.kind) {
            case fax_event_t::ROW: {
                const u1_t *row = &evs.rows[e.value];
                ext_send_msg_data(ch, false, 254, row, WIDTH);
                fax_file_t &f = files[ch];
                // A stop cancels this task: never inside the write, with the lock held.
                int cs;
                pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cs);
                int n = 0;
                {
                    std::lock_guard<std::mutex> l(f.mu);
                    if (f.fp && fwrite(row, 1, WIDTH, f.fp) == (size_t) WIDTH) n = ++f.rows;
                }
                pthread_setcancelstate(cs, nullptr);
                if (n) ext_send_msg(ch, false, "EXT fax_record_line=%d", n);
                break;
            }
            case fax_event_t::PHASED: ext_send_msg(ch, false, "EXT fax_phased"); break;
            case fax_event_t::AUTOSTOPPED: ext_send_msg(ch, false, "EXT fax_autostopped=%d", e.value); break;
            case fax_event_t::SPS_CHANGED: ext_send_msg(ch, false, "EXT fax_sps_changed"); break;
        }
    }
    evs.clear();
}

void fax_task(void *) {
    for (;;) {
        int ch = TaskSleep("fax_task wakeup", 0);
        if (!ext_chan_ok(ch)) continue;
        ext_ring_drain(ch, &glue[ch].ring, "FAX SEQ: @%d got %d expecting %d (%d)\n", fax_decode_block);
    }
}

// Holds the task off the decoder: after it no block is being decoded.
void pause(fax_glue_t &g) {
    g.running = false;
    // Any task may ask, or a test's own thread: a plain wait of the thread.
    while (g.busy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void stop(int ch) {
    fax_glue_t &g = glue[ch];
    pause(g);
    ext_clear_audio_task(ch);
    if (g.task_created) TaskRemove(g.task_id);
    g.rx_chan = 0;
    g.task_created = false;
    g.task_id = 0;
    g.ring = {};
    g.shift = 0;
    log_printf("FAX close\n");
}

// The netpbm pictures of the recording: the picture and a 96x32 thumbnail as GIF files.
void make_pictures(int ch, int n) {
    char cmd[1024];
    std::string dir = data_dir();
    snprintf(cmd, sizeof(cmd),
             "cd '%s'; pgmtoppm rgbi:1/1/1 fax.ch%d.pgm > fax.ch%d.ppm; ppmtogif fax.ch%d.ppm > fax.ch%d_%d.gif; "
             "pnmscale fax.ch%d.pgm -width=96 -height=32 > fax.ch%d.thumb.pgm; "
             "pgmtoppm rgbi:1/1/1 fax.ch%d.thumb.pgm > fax.ch%d.thumb.ppm; "
             "ppmtogif fax.ch%d.thumb.ppm > fax.ch%d_%d.thumb.gif",
             dir.c_str(), ch, ch, ch, ch, n, ch, ch, ch, ch, ch, ch, n);
    child_system("norva.fax", cmd, 500);
}

ext_t fax_ext = {"FAX", fax_main, fax_close, fax_msgs, EXT_MAGIC, EXT_FLAGS_HEAVY, nullptr};

}  // namespace

void fax_decode_block(int ch, const s2_t *samps, int n) {
    if (!ext_chan_ok(ch)) return;
    fax_glue_t &g = glue[ch];
    g.busy = true;
    if (g.running) {
        float shift = g.shift.exchange(0);
        dec[ch].process(samps, n, shift, measured_rate(ch), events[ch]);
        send_events(ch, events[ch]);
    }
    g.busy = false;
}

namespace {

int ready_cmd(ext_cmd_t &a) {
    // The last session's pictures of this channel go (as "rm -f fax.chN_*" there would).
    std::string pat = data_dir() + "/fax.ch" + std::to_string(a.ch) + "_*";
    glob_t g;
    int r = glob(pat.c_str(), GLOB_NOSORT, nullptr, &g);
    if (r == 0)
        for (size_t i = 0; i < g.gl_pathc; i++) unlink(g.gl_pathv[i]);
    if (r == 0 || r == GLOB_NOMATCH) globfree(&g);
    ext_send_msg(a.ch, false, "EXT ready=%d", a.ch);
    return 1;
}

int start_cmd(ext_cmd_t &a) {
    int lpm = 0, phasing = 0, autostop = 0, debug = 0;
    if (sscanf(a.cmd, "SET fax_start lpm=%d phasing=%d autostop=%d debug=%d", &lpm, &phasing, &autostop, &debug) != 4)
        return 0;
    const int ch = a.ch;
    fax_glue_t &g = glue[ch];
    log_printf("FAX configure/start lpm=%d phasing=%d autostop=%d debug=%d\n", lpm, phasing, autostop, debug);
    FaxDecoder::config_t c;
    c.lpm = lpm;
    c.width = WIDTH;
    c.filter = FaxDecoder::FIR_SET;
    c.phasing = phasing != 0;
    c.autostop = autostop != 0;
    c.debug = debug != 0;
    c.audio_rate = audio_rate;
    c.measured_rate = measured_rate(ch);
    const bool was_running = g.running;
    pause(g);
    if (!dec[ch].configure(c, true)) {
        g.running = was_running;
        log_printf("FAX lpm=%d refused: no whole line at %d samples/s\n", lpm, audio_rate);
        ext_send_msg(ch, false, "EXT fax_lpm_refused=%d", lpm);
        return 1;
    }
    if (!g.task_created && rx_task_slot_free()) {
        g.task_id = create_task(fax_task, "fax_task", nullptr, 50, TASK_CHAN | (ch & TASK_CHAN_MASK), 0);
        g.task_created = g.task_id >= 0;
    }
    g.running = true;
    g.ring.armed = false;
    // What the ring holds from before the start is not part of this transmission.
    g.ring.rd = rx_dpump[ch].real_wr_pos.load();
    if (g.task_created) ext_set_audio_task(g.task_id, ch);
    return 1;
}

int shift_cmd(ext_cmd_t &a) {
    float shift = 0;
    if (sscanf(a.cmd, "SET fax_shift=%f", &shift) != 1) return 0;
    if (std::isfinite(shift)) glue[a.ch].shift = shift;
    log_printf("FAX shift=%f\n", shift);
    return 1;
}

int stop_cmd(ext_cmd_t &a) {
    log_printf("FAX stop\n");
    stop(a.ch);
    return 1;
}

int file_open_cmd(ext_cmd_t &a) {
    log_printf("FAX fax_file_open\n");
    file_close(a.ch);
    std::string path = data_dir() + "/fax.ch" + std::to_string(a.ch) + ".pgm";
    fax_file_t &f = files[a.ch];
    std::lock_guard<std::mutex> l(f.mu);
    f.fp = pgm_file_open(path.c_str(), &f.height_pos, WIDTH, 0, 255);
    f.rows = 0;
    if (!f.fp) log_printf("FAX open %s failed: %s\n", path.c_str(), strerror(errno));
    return 1;
}

int file_close_cmd(ext_cmd_t &a) {
    log_printf("FAX fax_file_close\n");
    const int ch = a.ch;
    {
        fax_file_t &f = files[ch];
        std::lock_guard<std::mutex> l(f.mu);
        if (f.fp) fflush(f.fp);
    }
    file_close(ch);
    int n = download_n[ch];
    make_pictures(ch, n);
    ext_send_msg(ch, false, "EXT fax_download_avail=%d", n);
    download_n[ch] = n + 1;
    return 1;
}

const ext_cmd_row_t rows[] = {
    {"SET ext_server_init", CMD_EXACT, CMD_ANY, ready_cmd},
    {"SET fax_start", CMD_PREFIX, CMD_ANY, start_cmd},
    {"SET fax_shift=", CMD_PREFIX, CMD_ANY, shift_cmd},
    {"SET fax_stop", CMD_EXACT, CMD_ANY, stop_cmd},
    {"SET fax_file_open", CMD_EXACT, CMD_ANY, file_open_cmd},
    {"SET fax_file_close", CMD_EXACT, CMD_ANY, file_close_cmd},
};

}  // namespace

bool fax_msgs(char *msg, int ch) {
    if (!ext_chan_ok(ch)) return false;
    log_printf("FAX msg <%s>\n", msg);
    glue[ch].rx_chan = ch;
    return ext_cmds_run(rows, msg, ch);
}

void fax_close(int ch) {
    if (!ext_chan_ok(ch)) return;
    stop(ch);
    // A recording left open would keep its descriptor and never get its height.
    file_close(ch);
    dec[ch].release();  // the picture buffer (up to 2 MB) goes with its user
}

int fax_lines(int ch) { return ext_chan_ok(ch) ? dec[ch].lines() : 0; }
int fax_image_capacity(int ch) { return ext_chan_ok(ch) ? dec[ch].image_capacity() : 0; }

void fax_main() { ext_register(&fax_ext); }
