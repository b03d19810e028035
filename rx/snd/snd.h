#pragma once
// Audio stream ("SND"): per-channel audio state, the frame layouts and the command
// interpreter. The task that fills the frames is in rx/snd/snd_task.cpp.
#include <cmath>
#include <cstring>

#include "init/globals.h"
#include "rx/dsp/filter/fastfir.h"
#include "rx/dsp/ima_adpcm.h"
#include "rx/mode.h"
#include "support/types.h"

struct conn_t;

// Frame flag bits.
#define SND_FLAG_LPF 0x01
#define SND_FLAG_ADC_OVFL 0x02
#define SND_FLAG_NEW_FREQ 0x04
#define SND_FLAG_MODE_IQ 0x08
#define SND_FLAG_COMPRESSED 0x10
#define SND_FLAG_RESTART 0x20
#define SND_FLAG_SQUELCH_UI 0x40
#define SND_FLAG_LITTLE_ENDIAN 0x80

#define SMETER_BIAS 140.0f
#define SND_HDR_MONO 10
#define SND_HDR_IQ 20
#define SND_PAYLOAD 1024       // mono payload bytes per frame
#define SND_PAYLOAD_IQ 2048    // two-channel payload bytes per frame

// What the browser has set up (snd_t::setup_mask); audio flows once all five are in.
enum snd_setup_e : int {
    SND_SET_FREQ = 0x01,
    SND_SET_MODE = 0x02,
    SND_SET_PASSBAND = 0x04,
    SND_SET_AGC = 0x08,
    SND_SET_AR_OK = 0x10,  // the browser confirmed the audio rate
};
#define SND_SETUP_DONE (SND_SET_FREQ | SND_SET_MODE | SND_SET_PASSBAND | SND_SET_AGC | SND_SET_AR_OK)
static_assert(SND_SETUP_DONE == 0x1f);

#define SND_NB_TYPES 4
#define SND_NB_PARAMS 8
#define SND_SQ_HIST 65

struct snd_pkt_mono_t {
    u1_t id[3];
    u1_t flags;
    u1_t seq[4];     // little-endian
    u1_t smeter[2];  // big-endian
    u1_t buf[SND_PAYLOAD];
};
static_assert(sizeof(snd_pkt_mono_t) == SND_HDR_MONO + SND_PAYLOAD);

struct snd_pkt_iq_t {
    u1_t id[3];
    u1_t flags;
    u1_t seq[4];
    u1_t smeter[2];
    u1_t last_gps_solution;
    u1_t dummy;
    u1_t gpssec[4];   // little-endian
    u1_t gpsnsec[4];  // little-endian
    u1_t buf[SND_PAYLOAD_IQ];
};
static_assert(sizeof(snd_pkt_iq_t) == SND_HDR_IQ + SND_PAYLOAD_IQ);

struct snd_t {
    snd_pkt_mono_t out_mono;
    snd_pkt_iq_t out_iq;
    u32 seq;
    u1_t sam_mode;
    float passband_audio[3];
    int window_func;
    ima_adpcm_state_t adpcm;
    fastfir_hook_t spectrum_hook;
    int sam_second_pass;
    u32 spectrum_last_ms;
    u1_t sam_stereo;
    double freq_kHz;
    double locut, hicut;
    int mode;
    int mute;
    int test;
    int de_emp, de_emp_nfm;
    int mod_param, sam_param;
    u1_t spectral_inversion;
    int setup_mask;
    u1_t flag_lpf, flag_new_freq, flag_restart;
    int compression;
    u1_t little_endian;
    int ovld_mute;
    float rf_attn;
    // AGC: the values in force, then the values last parsed.
    int agc, hang, thresh, manGain, slope, decay;
    int agc_p, hang_p, thresh_p, manGain_p, slope_p, decay_p;
    int squelch;
    u32 squelch_open_seq;  // (u32) -1 = closed
    int squelch_tail;
    u1_t squelch_changed, squelched;
    int nb_algo, nr_algo;
    int nb_enable[SND_NB_TYPES], nr_enable[SND_NB_TYPES];
    float nb_param[SND_NB_TYPES][SND_NB_PARAMS], nr_param[SND_NB_TYPES][SND_NB_PARAMS];
    int sam_pll;
};

extern snd_t snd_inst[N_CHANS_MAX];

// Clears a channel's state and sets the task-start defaults.
void snd_defaults(snd_t *s);

// ---- frame helpers ---------------------------------------------------------------------

// S-meter field: (dBm clamped to -140 .. 3.4, plus 140) x 10, truncated.
inline u2_t snd_smeter_value(float dBm) {
    if (!(dBm >= -140.0f)) dBm = -140.0f;  // also NaN
    if (dBm > 3.4f) dBm = 3.4f;
    return (u2_t) ((dBm + SMETER_BIAS) * 10.0f);
}

// Bytes 0-9 of every SND frame.
void snd_frame_header(u1_t *frame, u1_t flags, u32 seq, float smeter_dBm);

// Float to 16-bit: truncation toward zero, held at the 16-bit limits, NaN gives 0.
inline s2_t snd_f2s16(float v) {
    if (!(v == v)) return 0;
    if (v >= 32767.0f) return 32767;
    if (v <= -32768.0f) return -32768;
    return (s2_t) v;
}

// n 16-bit samples as bytes, big-endian unless little.
void snd_store_pcm(u1_t *out, const s2_t *in, int n, bool little);
// n I/Q pairs as 16-bit pairs (I then Q), saturating, big-endian unless little.
void snd_store_iq(u1_t *out, const float *iq, int n_pairs, bool little);

// Frame sizes by kind.
constexpr int snd_frame_len(bool two_channel) {
    return two_channel ? SND_HDR_IQ + SND_PAYLOAD_IQ : SND_HDR_MONO + SND_PAYLOAD;
}
// Payload bytes one 512-sample block adds.
constexpr int snd_block_bytes(int n, bool two_channel, bool compressed) {
    return two_channel ? n * 4 : (compressed ? n / 2 : n * 2);
}

// ---- commands ---------------------------------------------------------------------------

// One command on an SND connection (after the common interpreter declined it). Returns
// true when it was taken; false when it was logged as a bad command.
bool snd_cmd(conn_t *conn, int rx_chan, const char *cmd, int sample_rate);
// The audio commands' keyword keys, built on first use.
struct str_hashes_t;
str_hashes_t *snd_cmd_keys();

// Whole entry: statistics, common interpreter, then snd_cmd.
void rx_sound_cmd(conn_t *conn, int len, const char *cmd, int sample_rate);

// Phase increment of a frequency in Hz for the channel's down-converter.
u64 snd_phase_inc(double f_hz, double adc_clock);

// Stream-table functions.
void rx_sound_init();
void rx_sound_setup(void *conn);
void rx_sound_shutdown(void *conn);
void rx_sound_task(void *conn);

// Debug spectrum: the byte of one bin from its real part, and the passband filter's
// spectrum hook (1024 complex bins, interleaved), at most one frame per 125 ms.
u1_t snd_spectrum_byte(float re, bool sam_stereo);
int snd_spectrum_send(int rx_chan, int instance, int flags, int ncomp, int n, TYPECPX *spectrum);
