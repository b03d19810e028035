#pragma once
// The data pump: one task moves every receiver channel's sample block from the FPGA into
// that channel's I/Q ring and wakes the channel's audio task.
#include <atomic>

#include "init/globals.h"
#include "support/shmem.h"  // iq_f32_t
#include "support/types.h"

#define NRX_SAMPS_MAX 512
#define N_DPBUF 128

struct rx_dpump_t {
    std::atomic<int> wr_pos;
    std::atomic<int> rd_pos;
    iq_f32_t in_samps[N_DPBUF][NRX_SAMPS_MAX];
    u64 ticks[N_DPBUF];
    iq_f32_t fm_iq[NRX_SAMPS_MAX];
    float fm_disc[NRX_SAMPS_MAX];
    std::atomic<int> real_wr_pos;
    std::atomic<u32> real_seq;
    u32 real_seqnum[N_DPBUF];
    int16_t real_samps[N_DPBUF][NRX_SAMPS_MAX];
    int real_freq[N_DPBUF];
};

struct dpump_t {
    u32 resets;
    u32 hist[16];
    u1_t hist_reset;
    u32 in_hist[N_DPBUF];
    u32 rx_adc_ovfl;
    u32 rx_adc_ovfl_cnt;
    u32 audio_dropped;
    // Sample clock of the blocks: the ADC tick of the next block's first sample (48 bits, as
    // the FPGA's counters) and the reference the audio time stamps count from, a tick and its
    // GPS seconds of the week (set at the first pass from the system clock, then moved along
    // so that no difference from it wraps). ref_seq is odd while the pump moves it.
    u64 ticks;
    u64 ref_ticks;
    double ref_week_sec;
    bool ref_set;
    u32 ref_seq;
};

#define DPUMP_TICK_MASK ((1ULL << 48) - 1)

extern rx_dpump_t rx_dpump[N_CHANS_MAX];
// A task that reads a channel's ring without a connection record (the SpyServer writer):
// woken after each block as the channel's connection task is; -1 none.
extern std::atomic<int> rx_dpump_waiter[N_CHANS_MAX];
extern dpump_t dpump;

// DC offsets added to every converted sample (configuration "DC_offset_I", "DC_offset_Q").
extern float DC_offset_I, DC_offset_Q;

// Raw FPGA block: nsamps x nch x (I, Q) signed 32-bit, sample-major. Each channel's
// share goes to dst[k] as I x 2^-15 + dc_i, Q x 2^-15 + dc_q.
void data_pump_convert(const s32 *raw, int nsamps, int nch, iq_f32_t *const *dst, float dc_i, float dc_q);

// One pass of the pump: read, convert, stamp and advance the streaming rings, count, wake.
void data_pump_pass();

// GPS time of the week (s) of a block's tick, from the reference and the ADC clock (Hz).
double data_pump_block_time(u64 ticks, double adc_clock);

void data_pump_start();
void data_pump(void *param);
