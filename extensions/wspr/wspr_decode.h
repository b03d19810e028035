#pragma once
// WSPR decoder core: power spectra of a two-minute capture, candidate search, time and
// frequency synchronisation, soft symbols and the decode passes that turn one capture into
// a spot list. It owns its state (one wspr_decoder_t per channel) and sends nothing: the
// caller learns of peak changes and spots through the optional event table.
#include <atomic>
#include <cstdint>

#include "extensions/wspr/wspr_fano.h"
#include "extensions/wspr/wspr_unpack.h"

constexpr int WSPR_RATE = 375;          // Hz, complex samples of a capture
constexpr int WSPR_NSAMP = 45000;       // two minutes
constexpr int WSPR_FFT = 512;           // spectrum FFT and block length
constexpr int WSPR_NCOLS = 348;         // power columns kept per capture
constexpr int WSPR_NFFTS = 343;         // columns the decoder uses
constexpr int WSPR_NBLOCKS = 86;        // blocks of 4 columns that cover WSPR_NFFTS
constexpr int WSPR_NBINS = 411;         // searched and displayed bins, +-150 Hz
constexpr int WSPR_BIN0 = 205;          // bin of 0 Hz
constexpr float WSPR_DF = 375.0f / 512; // Hz a bin
constexpr int WSPR_MAX_CANDS = 256, WSPR_MAX_PEAKS = 12, WSPR_MAX_SPOTS = 32, WSPR_STACK_NODES = 2000;

// Peak flags, or'ed with the bin (WSPR_F_BIN) in the browser's peak list.
enum : int {
    WSPR_F_BIN = 0x0fff,
    WSPR_F_DECODING = 0x1000,
    WSPR_F_DELETE = 0x2000,
    WSPR_F_DECODED = 0x4000,
    WSPR_F_IMAGE = 0x8000,
};

// Decimation from the audio rate to WSPR_RATE. Exact integer arithmetic: the product with
// a rounded 1/375 in double precision truncates 12000 Hz to 31.
constexpr int wspr_decimation(int audio_rate) { return audio_rate / WSPR_RATE; }

struct wspr_pk_t {
    uint8_t done;   // no further attempt in later passes
    float freq;     // Hz from the band centre
    float snr;      // dB in 2500 Hz
    float drift;    // Hz over the transmission
    float sync;     // sync metric 0..1
    int shift;      // samples from the capture's start
    int bin;        // display bin 0..410
    int index;      // position in the frequency-ordered peak list
    int flags;      // WSPR_F_*
    char label[13]; // rounded SNR, then the call or "image"
};

struct wspr_spot_t {
    int type;       // 1, 2 or 3
    float freq_off; // Hz from the band centre
    char call[13];  // "..." for a hashed call not in the list
    char grid[7];   // empty for type 2
    char pwr[3];    // dBm as text
    int hour, min;  // UTC start of the cycle
    float snr, dt, drift;
    double freq;    // MHz
    int dbm;
};

// One half of the capture: samples, power columns (row = FFT bin with 0 Hz at 256) and the
// average power spectrum over all columns.
struct wspr_capture_t {
    float i[WSPR_NSAMP], q[WSPR_NSAMP];
    float ps[WSPR_FFT][WSPR_NCOLS];
    float psavg[WSPR_FFT];
    int64_t cycle_start;  // UTC seconds
};

struct wspr_decoder_t;
struct wspr_events_t {
    // Working peaks [from, to) changed (from == to: the list as a whole).
    void (*peaks)(void *arg, const wspr_decoder_t *d, int from, int to);
    // Spot index was stored.
    void (*spot)(void *arg, const wspr_decoder_t *d, int index);
};

struct wspr_spectrum_t;  // FFT plan and buffers

struct wspr_decoder_t {
    // Settings (the glue's commands set them).
    int stack_decoder = 0;       // 0 Fano, else the stack decoder
    double dialfreq_MHz = 0;  // double: a float is a hertz or more off above 8 MHz
    int bfo = 0;                 // Hz of the band centre above the dial
    std::atomic<bool> decode_limit{false};  // stop now; the caller clears it
    const wspr_events_t *events = nullptr;
    void *events_arg = nullptr;

    // Results of the last decode.
    int nspots = 0;
    wspr_spot_t spot[WSPR_MAX_SPOTS];
    int npeaks = 0;
    wspr_pk_t peak[WSPR_MAX_PEAKS];  // working list, frequency order
    int attempts = 0;                // candidates tried (all passes)
    int passes = 0;
    float min_snr = 0, snr_scaling = 0;

    // Work areas.
    wspr_pk_t cand[WSPR_MAX_CANDS];
    // The coherent look's frequency and drift of each peak (by index), kept across passes
    // while the search hands it the same start.
    struct refined_t {
        bool valid;
        float f1, drift1, fb, db;
        int shift1;
    } refined[WSPR_MAX_PEAKS];
    float smspec[WSPR_NBINS], sortbuf[WSPR_NBINS];
    float psq[WSPR_FFT][WSPR_NFFTS];  // square roots of the power columns
    wspr_snode_t *stack = nullptr;   // WSPR_STACK_NODES, on first use
    wspr_spectrum_t *fft = nullptr;  // plan and buffers, on first use

    wspr_decoder_t() = default;
    wspr_decoder_t(const wspr_decoder_t &) = delete;
    wspr_decoder_t &operator=(const wspr_decoder_t &) = delete;
    ~wspr_decoder_t();
};

// Power columns 4 * block .. 4 * block + 3 of the capture (each 512 samples from
// 128 * column), added into psavg; display (512 floats, may be null) gets their sum.
void wspr_spectrum_block(wspr_decoder_t *d, wspr_capture_t *c, int block, float *display);
// All WSPR_NBLOCKS blocks, psavg cleared first.
void wspr_spectrum(wspr_decoder_t *d, wspr_capture_t *c);

// 411 bins of smoothed power relative to the noise (30th percentile), from a 512-bin power
// spectrum; sets min_snr and snr_scaling.
void wspr_renormalize(wspr_decoder_t *d, const float *psavg, float *smspec, float *sortbuf);

// Decodes one capture whose spectra are done; returns nspots.
int wspr_decode(wspr_decoder_t *d, const wspr_capture_t *c);
// The whole job for a capture of samples alone: spectra, then the decode.
int wspr_decode_capture(wspr_decoder_t *d, wspr_capture_t *c);

// Time/frequency search and soft symbols. Modes: 0 best lag over lagmin..lagmax step
// lagstep at frequency *f1; 1 best frequency of *f1 + k * fstep, k = -2..2, at lag *shift1;
// 2 soft symbols into symbols[162] at *f1 and *shift1. *sync gets the metric.
void sync_and_demodulate(const float *id, const float *qd, uint8_t *symbols, float *f1, float fstep, float drift1,
                         int *shift1, int lagmin, int lagmax, int lagstep, float *sync, int mode);

// Soft symbols at f1, drift1 and shift1 from coherent runs of nb symbols (1..4): each data
// bit is judged on the best phase-aligned sum over the unknown data bits beside it.
void wspr_block_demodulate(const float *id, const float *qd, uint8_t *symbols, float f1, float drift1, int shift1,
                           int nb);

// Frequency (+-0.3 Hz) and drift (+-0.5 Hz) at which the coherent runs of nb symbols at
// shift1 fit best: the noncoherent search leaves them too loose for phase to hold over a run.
void wspr_block_refine(const float *id, const float *qd, float *f1, float *drift1, int shift1, int nb);

// What a new decode of call at f Hz is, given the spots stored so far.
enum wspr_spot_verdict { WSPR_SPOT_NEW, WSPR_SPOT_DUPLICATE, WSPR_SPOT_IMAGE, WSPR_SPOT_FULL };
wspr_spot_verdict wspr_spot_check(const wspr_spot_t *spots, int nspots, const char *call, float f);

extern const uint8_t wspr_sync_vector[WSPR_NSYM];
