/*
 * Turns waterfall lines from an internal connection into per-band signal-to-noise records and an
 * antenna judgement. The task opens the connection, measure sums pixel values through
 * snr_accumulate until enough lines are in, and snr_compute takes their average. Records live in a
 * ring, and snr_idx moves on only once a record is complete.
 */
#include "rx/wf/snr.h"

#include <algorithm>
#include <cstring>

#include "net/ndesc.h"
#include "net/services.h"
#include "rx/conn.h"
#include "rx/iconn.h"
#include "rx/rx_cfg.h"
#include "rx/wf/wf.h"
#include "support/log.h"
#include "support/task.h"
#include "support/timer.h"
#include "zynq/clock.h"

int snr_all, snr_HF;
int ant_connected = 1;
u32 snr_seq;
snr_rec_t snr_recs[SNR_NRECS];
int snr_idx;
int (*snr_wakeup_fn)(int mode) = reg_public_wakeup;
bool snr_meas_at_start = true;

namespace {
constexpr int MIN_LINES = 32;
constexpr int FLOOR_DB = -189;  // below: a pixel without signal path (blank line edge)
constexpr int ANT_DB = -100;
}  // namespace

const snr_rec_t *snr_rec_newest(int k) {
    if (k < 0 || k >= SNR_NRECS) return nullptr;
    int idx = __atomic_load_n(&snr_idx, __ATOMIC_ACQUIRE);
    // Adding the ring size keeps the index non-negative: with snr_idx 0 and k 0, -1 becomes slot
    // 167. The largest k, 167, lands on snr_idx itself, the slot a running measurement has
    // cleared.
    return &snr_recs[((idx - 1 - k) % SNR_NRECS + SNR_NRECS) % SNR_NRECS];
}

void snr_meas_wakeup() { TaskWakeup(snr_meas_task_id, TW_TIMED); }

// Adds sums, so the caller clears avg beforehand and divides by the total line count.
int snr_accumulate(conn_t *wf, int avg[SNR_NPIX], int want, bool *gone) {
    int lines = 0;
    *gone = false;
    while (lines < want) {
        nbuf_t *nb = nullptr;
        int n = conn_queue_next(wf, &nb, true);
        if (n < 0) {
            *gone = true;
            break;
        }
        if (!nb) break;
        if (n >= WF_HDR + SNR_NPIX && memcmp(nb->buf, "W/F", 3) == 0) {
            const u1_t *px = (const u1_t *) nb->buf + WF_HDR;
            // Undoes wf_dB_byte: -100 dB travels as byte 155 and 155 - 255 gives -100 again,
            // before wf_cal is added.
            for (int i = 0; i < SNR_NPIX; i++) avg[i] += (int) px[i] - 255 + wf_cal;
            lines++;
        }
        conn_queue_done(wf, nb);
    }
    return lines;
}

void snr_compute(const int avg[SNR_NPIX], double foff, double bw, snr_rec_t *rec) {
    int fo = (int) foff;
    int fmax = (int) (foff + bw);
    const int edges[SNR_NBANDS][2] = {{fo, fmax}, {1800, fmax}, {0, 1800}, {1800, 10000}, {10000, 20000}, {20000, fmax}};
    // With a non-zero offset only the whole span is computed; the other bands keep the zeros from
    // measure's memset.
    int nbands = fo == 0 ? SNR_NBANDS : 1;
    auto bin = [&](int f) {
        float b = (float) (int) (f - foff) * (float) SNR_NPIX / (float) bw;
        // The upper clamp is one past the last pixel because band ends are exclusive. With foff 0
        // and bw 30000, 1800 gives 61.44, so pixel 61 starts the band above.
        return std::clamp((int) b, 0, SNR_NPIX);
    };
    int vals[SNR_NPIX];
    for (int b = 0; b < nbands; b++) {
        snr_band_t &o = rec->band[b];
        // A band without usable pixels keeps these zeros, so its snr reads 0.
        o = {};
        int first = bin(edges[b][0]), last = bin(edges[b][1]);
        int n = 0, strong = 0;
        if (first < last)
            for (int i = first; i < last; i++)
                if (avg[i] >= FLOOR_DB) vals[n++] = avg[i];
        if (n > 0) {
            for (int i = 0; i < n; i++) strong += vals[i] >= ANT_DB;
            std::sort(vals, vals + n);
            o.lo = edges[b][0];
            o.hi = edges[b][1];
            o.min = vals[0];
            o.max = vals[n - 1];
            // Truncation keeps the index below n: 1024 sorted values give 972 here and 512 for the
            // median.
            o.p95 = vals[(int) (0.95 * n)];
            o.p50 = vals[n / 2];
            o.snr = o.p95 - o.p50;
            log_printf("SNR_calc-%d: [%d,%d] noise(50%%)=%d signal(95%%)=%d snr=%d range=%d|%d\n", b, o.min, o.max, o.p50,
                       o.p95, o.snr, o.p95 - o.min, o.max - o.min);
        }
        if (b == 0) snr_all = o.snr;
        if (b == 1) {
            snr_HF = o.snr;
            // Either test is enough: p95 more than 3 dB over the median, or at least three pixels
            // averaging -100 dB or higher.
            int connected = o.snr > 3 || strong > 2;
            if (connected != ant_connected) {
                bool woken = snr_wakeup_fn && snr_wakeup_fn(0);
                ant_connected = connected;
                log_printf("SNR_calc-%d:%s ant_connected=%d\n", 1, woken ? " WAKEUP_REGISTRATION" : "", connected);
            }
        }
    }
    if (fo != 0) snr_HF = 0;
}

namespace {

void measure(internal_conn_t *ic) {
    snr_rec_t *r = &snr_recs[snr_idx];
    memset((void *) r, 0, sizeof(*r));
    int next = (snr_idx + 1) % SNR_NRECS;
    if (snr_local_time) {
        bool is_local = false;
        time_t t = local_time(&is_local);
        time_str(&t, r->ts);
        r->is_local = is_local;
    } else {
        utc_time_str(r->ts);
    }
    r->seq = snr_seq++;
    static int avg[SNR_NPIX];
    memset(avg, 0, sizeof(avg));
    int lines = 0;
    conn_t *wf = ic->cwf;
    for (;;) {
        bool gone = false;
        // A record taken back (preempted) or given to another client is not ours to read.
        if (!wf->valid || wf->stop_data || wf->mc != &ic->wc_wf) gone = true;
        if (!gone) lines += snr_accumulate(wf, avg, MIN_LINES - lines, &gone);
        if (gone) {
            TaskSleepMsec(39);
            // Avoids a division by zero below when the queue was lost before the first line.
            lines = std::max(lines, 1);
            break;
        }
        if (lines >= MIN_LINES) break;
        TaskSleepMsec(39);
    }
    for (int &v : avg) v /= lines;
    snr_compute(avg, freq_offset, bandwidth_kHz, r);
    __atomic_store_n(&r->valid, (u1_t) 1, __ATOMIC_RELEASE);
    // Stored last, so a reader that sees the new index also sees the filled record and its valid
    // byte.
    __atomic_store_n(&snr_idx, next, __ATOMIC_RELEASE);
}

}  // namespace

void snr_meas_task(void *) {
    TaskSleepSec(20);
    for (;;) {
        int hrs = snr_meas_interval_hrs;
        if (hrs == 0) {
            TaskSleep("SNR off", 3600ULL * 1000000);
            continue;
        }
        internal_conn_t ic;
        if (!internal_conn_setup(ICONN_WS_WF, &ic, 0, 1338, 0, (float) (adc_clock_nom * 0.25 / 1000.0), 9, nullptr, 0,
                                 0, "SNR-measure", "internal%20task", "SNR", 0, -110, -10, 4, 0)) {
            log_printf("SNR_meas: all channels busy\n");
        } else {
            measure(&ic);
            internal_conn_close(&ic);
        }
        // Busy channels also cost a full interval. The product needs 64 bits: two hours are
        // already 7.2 billion microseconds.
        TaskSleep("SNR meas", (u64) (hrs > 0 ? hrs : 1) * 3600ULL * 1000000);
    }
}
