#pragma once
// Waterfall stream ("W/F "): per-channel state, the per-frame spectrum line and the
// commands. The task is in rx/wf_task.cpp.
#include <fftw3.h>

#include <cstddef>

#include "init/globals.h"
#include "support/types.h"

struct conn_t;
struct snd_t;

#define WF_NSAMPS 8192
#define WF_WIDTH 1024
#define WF_HDR 16
#define WF_ZOOM_MAX 14
#define WF_ZOOM_MAX_SHARED 11
#define WF_COMPRESSED 0x10000
#define WF_NO_SYNC 0x20000
// What the browser has set up (wf_t::setup_bits); frames flow once all four are in.
enum wf_setup_e { WF_SET_ZOOM = 0x01, WF_SET_START = 0x02, WF_SET_DB = 0x04, WF_SET_SPEED = 0x08 };
#define WF_SETUP_DONE (WF_SET_ZOOM | WF_SET_START | WF_SET_DB | WF_SET_SPEED)
#define WF_SPEEDS 5
#define WF_NB_TYPES 4
#define WF_NB_PARAMS 8
// Rows of nb_enable / nb_param: the impulse blanker (its parameters), its switch for the
// waterfall, and the test pulse (amplitude, length in samples).
enum { WF_NB_BLANKER = 0, WF_NB_BLANKER_WF = 1, WF_NB_TEST = 2 };
#define WF_ADPCM_PRE 10  // copies of pixel 0 ahead of a compressed line

inline constexpr int WF_SPEED_FPS[WF_SPEEDS] = {0, 1, 5, 13, 23};

enum wf_window_e { WINDOW_HANNING = 0, WINDOW_HAMMING, WINDOW_BLACKMAN_HARRIS, WINDOW_NONE, N_WF_WINDOWS };
enum wf_interp_e { WF_MAX = 0, WF_MIN, WF_LAST, WF_DROP, WF_CMA, N_WF_INTERP };
extern const char *const wf_interp_name[N_WF_INTERP];

struct wf_pkt_t {
    char id[4];
    u32 start;
    u32 zoom;  // zoom in bits 0-15, WF_COMPRESSED, WF_NO_SYNC
    u32 seq;
    u1_t buf[WF_ADPCM_PRE + WF_WIDTH];
};
static_assert(offsetof(wf_pkt_t, buf) == WF_HDR);

struct wf_t {
    conn_t *conn;
    int rx_chan;
    int fft_used;
    int plot_width, plot_width_clamped;
    int maxdb, mindb;
    int send_dB;
    float pixel_gain[WF_WIDTH];
    float pixel_gain_half[WF_WIDTH];
    float dB_offset;
    u2_t bin_to_pixel[WF_NSAMPS];
    u2_t pixel_to_bin[WF_WIDTH];
    // bin_to_pixel as runs: run r is bins [run_start[r], run_start[r + 1]) of pixel run_pixel[r];
    // run_len is their common length when all have one (else 0).
    u2_t run_start[WF_WIDTH + 1];
    u2_t run_pixel[WF_WIDTH];
    int n_runs, run_len;
    int start;
    int zoom;
    u32 frame_time_ms;
    int speed;
    int n_bins;
    u1_t compression;
    u1_t has_fpga_wf, no_wf;
    u1_t cic_comp;
    int interp, window_func;
    int nb_enable[WF_NB_TYPES];
    float nb_param[WF_NB_TYPES][WF_NB_PARAMS];
    u1_t nb_param_changed[WF_NB_TYPES];
    u1_t nb_ready;
    u32 nb_test_sec;
    snd_t *snd;
    u32 snd_seq;
    wf_pkt_t out;
    int out_len;
    u1_t capture_restart, capture_continuous;
    int samp_wait_us;
    // Continuous capture: the next line is read whole (after a retune or start), and when
    // the last read ended (timer_us).
    u1_t capture_fresh;
    u32 capture_us;
    int aper, aper_algo;
    float aper_param;
    int aper_eval_target, aper_eval_count, aper_sent_count;
    int aper_reset;
    int aper_maxdb, aper_mindb;
    float aper_avg[WF_WIDTH];
    u32 aper_last_eval_sec;
    int aper_last_sent_mindb, aper_last_sent_maxdb;
    u64 phase_inc;
    u2_t decim;
    // task bookkeeping
    int setup_bits;  // WF_SET_*
    u1_t maps_pending, gains_pending;
    u1_t last_inversion;
    double last_adc_clock;
};

struct wf_inst_t {
    wf_t wf[N_CHANS_MAX];
    fftwf_complex fft_in[N_CHANS_MAX][WF_NSAMPS];
    fftwf_complex fft_out[N_CHANS_MAX][WF_NSAMPS];
    s2_t samps[N_CHANS_MAX][WF_NSAMPS][2];
    fftwf_plan plan;
    float window[N_WF_WINDOWS][WF_NSAMPS];
    float cic_comp[WF_NSAMPS];
    // Mean power gain of the decimators' droop (the inverse of the table above).
    double droop_noise_gain;
};
extern wf_inst_t wf_inst;

// Highest zoom level (WF_ZOOM_MAX, or WF_ZOOM_MAX_SHARED with shared waterfall channels).
extern int wf_zoom_max;


// Window and droop tables and the FFT plan; safe to call more than once.
void wf_tables_init();

// FFT bins used, plotted width and the bin/pixel maps for the current zoom.
void wf_geometry(wf_t *w, double adc_clock, double bandwidth, bool inversion, bool rebuild_maps);

// Masked frequency ranges [lo, hi] in Hz.
struct wf_mask_t {
    const int *lo_hi;  // pairs
    int n;
};
// Per-pixel power gains; pixels whose frequency is in a masked range get 0 when masking.
void wf_pixel_gains(wf_t *w, double bandwidth, wf_mask_t mask, bool masking);

// Window the channel's 16-bit samples into the FFT input.
void wf_window_input(int rx_chan);
// The test pulse and the impulse blanker on the channel's windowed FFT input.
void wf_noise_input(int rx_chan, u32 now_sec);

// One spectrum line from the channel's FFT input into w->out; continuous = capture mode.
void wf_compute(int rx_chan, u32 now_sec, bool continuous);
void rx_waterfall_compute(int rx_chan);

// Display byte of a dB value: 256 + trunc(dB - 1), dB held in [-200, 0].
inline u1_t wf_dB_byte(float dB) {
    if (!(dB >= -200.0f)) dB = -200.0f;
    if (dB > 0.0f) dB = 0.0f;
    return (u1_t) (s1_t) (int) (dB - 1.0f);
}
int wf_byte_to_dB(int b);

// Waterfall commands (after the common interpreter declined them); false = bad command.
bool wf_cmd(conn_t *conn, int rx_chan, const char *cmd);
// The waterfall commands' keyword hash and its keys, built on first use.
struct str_hash_t;
struct str_hashes_t;
str_hash_t *wf_cmd_hash();
str_hashes_t *wf_cmd_keys();

void rx_waterfall_init();
void rx_waterfall_setup(void *conn);
void rx_waterfall_shutdown(void *conn);
void rx_waterfall_task(void *conn);
void rx_waterfall_set_compression(int rx_chan, bool on);
