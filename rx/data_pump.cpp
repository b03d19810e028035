#include "rx/data_pump.h"

#include <cstring>

#include "rx/conn.h"
#include "support/task.h"
#include "zynq/fpga.h"

rx_dpump_t rx_dpump[N_CHANS_MAX];
dpump_t dpump;

// The configuration loader owns these; the defaults hold until it runs.
__attribute__((weak)) float DC_offset_I = -0.02f;
__attribute__((weak)) float DC_offset_Q = -0.02f;

namespace {
s32 raw_block[N_CHANS_MAX * NRX_SAMPS_MAX * 2];

typedef float v4f __attribute__((vector_size(16)));
typedef s32 v4i __attribute__((vector_size(16)));
}  // namespace

void data_pump_convert(const s32 *raw, int nsamps, int nch, iq_f32_t *const *dst, float dc_i, float dc_q) {
    const float scale = 3.0517578125e-05f;  // 2^-15
    const v4f vscale = {scale, scale, scale, scale};
    const v4f vdc = {dc_i, dc_q, dc_i, dc_q};
    const int row = nch * 2;
    int n = 0;
    // Two samples of a channel at a time: (I, Q) of sample n and n + 1 as one vector.
    for (; n + 1 < nsamps; n += 2) {
        const s32 *r0 = raw + (size_t) n * row;
        const s32 *r1 = r0 + row;
        for (int k = 0; k < nch; k++) {
            v4i x = {r0[2 * k], r0[2 * k + 1], r1[2 * k], r1[2 * k + 1]};
            v4f f = __builtin_convertvector(x, v4f) * vscale + vdc;
            memcpy(&dst[k][n], &f, sizeof f);
        }
    }
    for (; n < nsamps; n++) {
        const s32 *r0 = raw + (size_t) n * row;
        for (int k = 0; k < nch; k++) {
            dst[k][n].re = (float) r0[2 * k] * scale + dc_i;
            dst[k][n].im = (float) r0[2 * k + 1] * scale + dc_q;
        }
    }
}

void data_pump_pass() {
    int nch = rx_chans < 0 ? 0 : (rx_chans > N_CHANS_MAX ? N_CHANS_MAX : rx_chans);
    int ns = nrx_samps < 0 ? 0 : (nrx_samps > NRX_SAMPS_MAX ? NRX_SAMPS_MAX : nrx_samps);
    iq_f32_t *dst[N_CHANS_MAX] = {};
    for (int k = 0; k < nch; k++) dst[k] = rx_dpump[k].in_samps[rx_dpump[k].wr_pos.load()];

    fpga_rx_read(raw_block, (u32) (ns * nch * 8));
    data_pump_convert(raw_block, ns, nch, dst, DC_offset_I, DC_offset_Q);

    for (int k = 0; k < nch; k++) {
        if (!rx_channels[k].streaming) continue;
        rx_dpump_t &d = rx_dpump[k];
        int wr = d.wr_pos.load();
        d.ticks[wr] = 0;
        wr = (wr + 1) % N_DPBUF;
        d.wr_pos.store(wr);
        int rd = d.rd_pos.load();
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
    }
}

void data_pump(void *) {
    for (;;) data_pump_pass();
}

void data_pump_start() {
    fpga_rx_start();
    create_task(data_pump, "data_pump", 0, 80, 0, 0);
}
