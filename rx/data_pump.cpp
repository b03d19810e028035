/*
 * Each pass reads one interleaved FPGA block, converts it into the current ring slot of each
 * channel, then stamps and publishes that slot for the streaming channels and wakes the tasks that
 * consume them. Block times rest on a tick counter that advances by the block's length in ADC
 * clocks, and on a reference pair of tick and week second. The pump writes that pair and
 * data_pump_block_time reads it under a sequence counter, so neither side takes a lock. The FPGA
 * receiver is started before the task, because the first pass reads from it at once.
 */
#include "rx/data_pump.h"

#include <cmath>
#include <cstring>
#include <ctime>

#include "rx/conn.h"
#include "support/task.h"
#include "zynq/clock.h"
#include "zynq/fpga.h"

rx_dpump_t rx_dpump[N_CHANS_MAX];
static_assert(N_CHANS_MAX == 16, "one -1 per channel below");
std::atomic<int> rx_dpump_waiter[N_CHANS_MAX] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
dpump_t dpump;

namespace {
constexpr double GPS_WEEK_SEC = 604800.0;
constexpr double GPS_EPOCH_UNIX = 315964800.0;  // 1980-01-06, leap seconds not counted (as the GPS week reader)

// The count goes odd, the pair is stored, and the count goes even again. The release fence keeps
// the new pair from being seen ahead of the odd count, and the last release store keeps the even
// count from being seen ahead of the pair. The plain increments need a single writer, which is the
// pump pass.
void set_reference(u64 ticks, double week_sec) {
    __atomic_store_n(&dpump.ref_seq, dpump.ref_seq + 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    __atomic_store(&dpump.ref_ticks, &ticks, __ATOMIC_RELAXED);
    __atomic_store(&dpump.ref_week_sec, &week_sec, __ATOMIC_RELAXED);
    __atomic_store_n(&dpump.ref_seq, dpump.ref_seq + 1, __ATOMIC_RELEASE);
}

s32 raw_block[N_CHANS_MAX * NRX_SAMPS_MAX * 2];

typedef float v4f __attribute__((vector_size(16)));
typedef s32 v4i __attribute__((vector_size(16)));
typedef long long v2l __attribute__((vector_size(16)));
}  // namespace

void data_pump_convert(const s32 *raw, int nsamps, int nch, iq_f32_t *const *dst, float dc_i, float dc_q) {
    const float scale = 3.0517578125e-05f;  // 2^-15
    const v4f vscale = {scale, scale, scale, scale};
    const v4f vdc = {dc_i, dc_q, dc_i, dc_q};
    const size_t row = (size_t) nch * 2;
    for (int k = 0; k < nch; k++) {
        const s32 *src = raw + 2 * k;
        float *out = &dst[k][0].re;
        int n = 0;
        // Two samples at a time: (I, Q) of sample n and n + 1 as one vector.
        for (; n + 1 < nsamps; n += 2) {
            long long a, b;  // one sample's (I, Q) pair each
            memcpy(&a, src + n * row, 8);
            memcpy(&b, src + (n + 1) * row, 8);
            v2l x = {a, b};
            v4f f = __builtin_convertvector((v4i) x, v4f) * vscale + vdc;
            memcpy(out + 2 * n, &f, sizeof f);
        }
        // An odd nsamps leaves one sample over, converted by the same formula.
        if (n < nsamps) {
            out[2 * n] = (float) src[n * row] * scale + dc_i;
            out[2 * n + 1] = (float) src[n * row + 1] * scale + dc_q;
        }
    }
}

void data_pump_pass() {
    // Both counts are clamped to what raw_block, dst and a ring slot can hold.
    int nch = rx_chans < 0 ? 0 : (rx_chans > N_CHANS_MAX ? N_CHANS_MAX : rx_chans);
    int ns = nrx_samps < 0 ? 0 : (nrx_samps > NRX_SAMPS_MAX ? NRX_SAMPS_MAX : nrx_samps);
    iq_f32_t *dst[N_CHANS_MAX] = {};
    for (int k = 0; k < nch; k++) dst[k] = rx_dpump[k].in_samps[rx_dpump[k].wr_pos.load()];

    u32 listened = 0;
    for (int k = 0; k < nch; k++)
        if (rx_channels[k].streaming) listened |= 1u << k;
    fpga_rx_set_listened(listened);
    fpga_rx_read(raw_block, (u32) (ns * nch * 8));
    data_pump_convert(raw_block, ns, nch, dst, DC_offset_I, DC_offset_Q);
    if (!dpump.ref_set) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        double gps = (double) ts.tv_sec + ts.tv_nsec * 1e-9 - GPS_EPOCH_UNIX;
        set_reference(dpump.ticks, fmod(gps, GPS_WEEK_SEC));
        dpump.ref_set = true;
    } else {
        // Long before the 48-bit difference could wrap (days), the reference follows the blocks.
        u64 d = (dpump.ticks - dpump.ref_ticks) & DPUMP_TICK_MASK;
        double R = adc_clock_system();
        if (d >= (1ULL << 36) && R > 0) set_reference(dpump.ticks, fmod(dpump.ref_week_sec + d / R, GPS_WEEK_SEC));
    }
    u64 block_tick = dpump.ticks;
    dpump.ticks = (dpump.ticks + (u64) ns * (u64) (rx_decim > 0 ? rx_decim : 1)) & DPUMP_TICK_MASK;

    for (int k = 0; k < nch; k++) {
        // A channel that is not streaming keeps its wr_pos, so the next pass converts into the
        // same slot again.
        if (!rx_channels[k].streaming) continue;
        rx_dpump_t &d = rx_dpump[k];
        int wr = d.wr_pos.load();
        // The tick is written before wr_pos moves, so a consumer that sees the new position finds
        // samples and tick complete.
        d.ticks[wr] = block_tick;
        wr = (wr + 1) % N_DPBUF;
        d.wr_pos.store(wr);
        int rd = d.rd_pos.load();
        // Blocks not yet read, across the ring's end: wr 2 and rd 126 give 2 + 128 - 126 = 4.
        int fill = wr < rd ? wr + N_DPBUF - rd : wr - rd;
        dpump.in_hist[fill]++;
    }

    if (dpump.hist_reset) {
        dpump.hist_reset = 0;
        memset(dpump.hist, 0, sizeof dpump.hist);
        memset(dpump.in_hist, 0, sizeof dpump.in_hist);
    } else {
        dpump.hist[0]++;
    }

    for (int k = 0; k < nch; k++) {
        if (!rx_channels[k].enabled) continue;
        conn_t *c = rx_channels[k].conn;
        if (c && c->task_func) TaskWakeup(c->task_id, 0, 0);
        int w = rx_dpump_waiter[k].load();
        if (w >= 0) TaskWakeup(w, 0, 0);
    }
}

double data_pump_block_time(u64 ticks, double adc_clock) {
    // Written as a negation so that a NaN clock returns 0 too.
    if (!(adc_clock > 0)) return 0;
    u64 ref;
    double week;
    for (;;) {  // the pump may be moving the reference: read a pair it has finished
        u32 s1 = __atomic_load_n(&dpump.ref_seq, __ATOMIC_ACQUIRE);
        __atomic_load(&dpump.ref_ticks, &ref, __ATOMIC_RELAXED);
        __atomic_load(&dpump.ref_week_sec, &week, __ATOMIC_RELAXED);
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (!(s1 & 1) && __atomic_load_n(&dpump.ref_seq, __ATOMIC_RELAXED) == s1) break;
    }
    double d = (double) ((ticks - ref) & DPUMP_TICK_MASK);
    return fmod(d / adc_clock + (week + 604799.9710731618), GPS_WEEK_SEC);
}

void data_pump(void *) {
    for (;;) data_pump_pass();
}

void data_pump_start() {
    fpga_rx_start();
    create_task(data_pump, "data_pump", 0, 80, 0, 0);
}
