#pragma once
// FT8/FT4 decoder core: a slot's audio becomes a magnitude map (the monitor), the map gives
// sync candidates, each candidate is decoded (likelihoods, LDPC, CRC), unpacked to text and
// erased from the map. Pure: no tasks, no output; the decode driver owns the state per channel.
#include <fftw3.h>

#include <cstdint>

#define FTX_PROTOCOL_FT4 0
#define FTX_PROTOCOL_FT8 1

#define FTX_LDPC_N 174
#define FTX_LDPC_K 91
#define FTX_LDPC_M 83
#define FT8_NN 79
#define FT4_NN 105
#define FT8_ND 58
#define FT4_ND 87

struct ft8_candidate_t {
    int16_t score;
    int16_t time_offset;  // symbol blocks from the slot start, may be negative
    int16_t freq_offset;  // bins above the monitor's min_bin
    uint8_t time_sub;
    uint8_t freq_sub;
};
static_assert(sizeof(ft8_candidate_t) == 8);

struct ft8_message_t {
    uint8_t payload[10];  // 77 bits, most significant first; low 3 bits of byte 9 zero
    uint16_t hash;        // the CRC-14
    float snr;            // dB, before the driver's calibration
};
static_assert(sizeof(ft8_message_t) == 16);

struct ft8_decode_status_t {
    int ldpc_errors;
    bool crc_ok;
    bool osd;  // belief propagation left checks open and the ordered-statistics search found it
    int hard_errors;  // code bits that disagree with the likelihoods' signs
    bool a_priori;    // decoded with the bits of "CQ" taken as known
};

// Magnitudes in 0.5 dB steps: byte v is 0.5 v - 120 dB. Block b, time sub-step t, frequency
// sub-step f, bin k: ((b * time_osr + t) * freq_osr + f) * num_bins + k.
struct ft8_waterfall_t {
    int max_blocks, num_blocks, num_bins, time_osr, freq_osr, block_stride;
    uint8_t *mag;
    int protocol;
};

struct ft8_monitor_cfg_t {
    float f_min, f_max;  // Hz
    int sample_rate;     // Hz
    int time_osr, freq_osr;
    int protocol;
};

struct ft8_monitor_t {
    float symbol_period;
    int min_bin, max_bin;
    int block_size, subblock_size, nfft;
    float fft_norm;
    float *window;
    float *last_frame;
    ft8_waterfall_t wf;
    float max_mag;
    int protocol;
    float *fft_in;
    fftwf_complex *fft_out;
    fftwf_plan plan;
};

bool ft8_monitor_init(ft8_monitor_t *me, const ft8_monitor_cfg_t *cfg);
void ft8_monitor_free(ft8_monitor_t *me);
void ft8_monitor_reset(ft8_monitor_t *me);
// One symbol block of block_size samples.
void ft8_monitor_process(ft8_monitor_t *me, const float *frame);

int ft8_sync_score(const ft8_waterfall_t *wf, const ft8_candidate_t *cand);
// Sorted by decreasing score; returns the count.
int ft8_find_candidates(const ft8_waterfall_t *wf, int max_candidates, ft8_candidate_t *cands, int min_score);
// Of sorted candidates, the best of each cluster (the others within a symbol and a bin of
// it are the same signal seen at neighbouring sub-steps), up to max_out; returns the count.
int ft8_distinct_candidates(const ft8_waterfall_t *wf, ft8_candidate_t *cands, int n, int max_out);

// LDPC and CRC. Code bits are one bit per byte: 91 message bits (77 + CRC) then 83 parity.
int ft8_bp_decode(const float llr[FTX_LDPC_N], int max_iterations, uint8_t bits[FTX_LDPC_N]);
bool ft8_osd_decode(const float llr[FTX_LDPC_N], int depth, uint8_t bits[FTX_LDPC_N], int *pattern);
uint16_t ft8_crc14(const uint8_t *bits, int n_bits);  // over one bit per byte
uint16_t ft8_crc14_bytes(const uint8_t *bytes, int n_bits);
bool ft8_check_crc(const uint8_t bits91[FTX_LDPC_K]);
void ft8_add_crc(const uint8_t payload[10], uint8_t a91[12]);
// 91 message bits (12 bytes, most significant first) to the 174 code bits.
void ft8_ldpc_encode(const uint8_t a91[12], uint8_t code[FTX_LDPC_N]);

bool ft8_decode_candidate(ft8_monitor_t *mon, const ft8_candidate_t *cand, int max_iterations,
                          ft8_message_t *msg, ft8_decode_status_t *status);
// Code bits from likelihoods: belief propagation, the ordered-statistics search when it leaves
// 1..osd_max_checks checks open, the CRC. The search tries many words near noise: one it
// settles on far from the hard decisions passed the CRC by chance, so a search's decode is
// refused past the protocol's number of disagreeing bits.
bool ft8_decode_llr(const float llr[FTX_LDPC_N], int max_iterations, int osd_max_checks, int protocol,
                    uint8_t bits[FTX_LDPC_N], ft8_decode_status_t *status);
// A decoded candidate's message, its SNR, and its tones erased from the map.
void ft8_finish_decode(ft8_monitor_t *mon, const ft8_candidate_t *cand, const uint8_t bits[FTX_LDPC_N],
                       ft8_message_t *msg);

// Second look at a candidate the map did not decode: the slot's audio mixed down to the
// candidate and decimated to 32 samples a symbol, start and frequency refined on the Costas
// arrays, and likelihoods from the complex symbol spectra, one symbol and two at a time.
struct ft8_audio_t {
    int protocol;
    int n;          // audio samples of a slot (the FFT size)
    int decim;      // 60 (FT8) or 18 (FT4): 32 samples a symbol after it
    int n_down;     // n / decim
    float *audio;   // the slot's samples
    fftwf_complex *spectrum;  // n / 2 + 1 bins
    fftwf_complex *down;      // n_down samples
    fftwf_plan fwd, inv;
};
bool ft8_audio_init(ft8_audio_t *a, int protocol, int n, int decim);
void ft8_audio_free(ft8_audio_t *a);
void ft8_audio_transform(ft8_audio_t *a);  // after audio[] holds the slot
// Takes a decoded signal (its tones) out of the audio: start and frequency refined on all
// its symbols, its complex amplitude followed over a symbol's length.
void ft8_subtract(ft8_audio_t *a, const ft8_monitor_t *mon, const ft8_candidate_t *cand, const uint8_t *tones);
// The map and the spectrum again from the audio, once signals have been taken out.
void ft8_audio_rebuild_map(ft8_audio_t *a, ft8_monitor_t *mon);
bool ft8_decode_coherent(ft8_audio_t *a, const ft8_monitor_t *mon, const ft8_candidate_t *cand,
                         int max_iterations, uint8_t bits[FTX_LDPC_N], ft8_decode_status_t *status,
                         ft8_candidate_t *found);  // the map position of what was decoded
// Scales likelihoods to a variance of 24, the belief propagation's working range.
void ft8_normalize_llr(float llr[FTX_LDPC_N]);
// The 174 log-likelihoods of a candidate, normalised (positive favours 1).
void ft8_extract_likelihood(const ft8_waterfall_t *wf, const ft8_candidate_t *cand, float llr[FTX_LDPC_N]);

// SNR (dB in 2500 Hz) of a decoded candidate whose tones are known.
float ft8_snr_2500(const ft8_waterfall_t *wf, const ft8_candidate_t *cand, const uint8_t *tones);

void ft8_encode_tones(const uint8_t payload[10], uint8_t tones[FT8_NN]);
void ft4_encode_tones(const uint8_t payload[10], uint8_t tones[FT4_NN]);

extern const uint8_t kFt8Costas[7];
extern const uint8_t kFt4Costas[4][4];
extern const uint8_t kFt8Gray[8];
extern const uint8_t kFt4Gray[4];
extern const uint8_t kFt4Scramble[10];

// Message unpacking. The hash interface resolves and saves call signs of this channel.
struct ft8_hash_if_t {
    void *ctx;
    // type 0: 22-bit, 1: 12-bit, 2: 10-bit hash; call gets up to 11 characters.
    bool (*lookup)(void *ctx, int type, uint32_t hash, char call[12]);
    void (*save)(void *ctx, const char *call, uint32_t hash22, int *idx);
};

enum {
    FT8_UNPACK_OK = 0,
    FT8_UNPACK_GRID = 1,  // standard message, real second call and a grid square
    FT8_UNPACK_BAD_CALL1 = 2,
    FT8_UNPACK_BAD_CALL2 = 3,
    FT8_UNPACK_BAD_GRID = 5,
    FT8_UNPACK_UNSUPPORTED = 6,
};
#define FT8_TEXT_MAX 64

int ft8_message_unpack(const uint8_t payload[10], const ft8_hash_if_t *hash_if, char text[FT8_TEXT_MAX],
                       int *hash_idx);
// 22-bit hash of a call (first 11 characters); false for a character outside the set.
bool ft8_hash22(const char *call, uint32_t *hash22);
