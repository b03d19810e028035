#pragma once
// Slow-scan television decoder: the mode table, the VIS header, the picture (pixel grid per
// layout, frequency to luminance, YUV to RGB), sync flags and SNR, the slant correction
// (Hough transform over the sync flags, then a line fitted through the sync pulses' centres)
// with the horizontal alignment, the manual adjustment
// and the FSK identification. One object per channel; it pulls its audio from a source and
// hands rows and messages to a sink, so it runs in the channel's task, a test or a benchmark.
#include <atomic>
#include <climits>
#include <string>
#include <vector>

#include "support/audio_rate.h"
#include "support/types.h"

enum sstv_colour_t { SSTV_GBR, SSTV_RGB, SSTV_YUV, SSTV_BW };

struct sstv_mode_t {
    const char *name, *short_name;
    double sync, porch, sep, pixel, line;  // seconds
    int width, lines, line_height;
    sstv_colour_t colour;
    int layout;  // 0 sequential, 1 one channel, 2 Y + alternating chroma, 3 Y + both chroma, 4 PD, 5 Scottie
    bool dbl, not_decodable;
};

constexpr int SSTV_N_MODES = 46;
extern const sstv_mode_t sstv_modes[SSTV_N_MODES];
// Mode index of a VIS-8 code (0 unknown; the extended marker 0x23 is not a mode).
int sstv_vis8_mode(int code);
// Mode index of the second byte of an extended header (0 unknown).
int sstv_vis16_mode(int code);
// Transmitted scans and rows sent of a mode (PD modes send two rows per scan).
int sstv_scans(const sstv_mode_t &m);
int sstv_rows(const sstv_mode_t &m);

u1_t sstv_clamp_byte(double x);
// Luminance of a frequency at a header shift: 1500 Hz 0 ... 2300 Hz 255.
u1_t sstv_luminance(double f_hz, int shift);

// Where the decoder's audio comes from and where its results go.
struct sstv_io_t {
    virtual ~sstv_io_t() = default;
    // Fills n samples; false when the audio ends or a stop was asked for.
    virtual bool read(s2_t *dst, int n) = 0;
    // A row frame (cmd 0 live, 1 redrawn): 5-byte header and width x 3 bytes.
    virtual void row(u1_t cmd, const u1_t *hdr, const u1_t *rgb, int n) = 0;
    // An encoded message ("mode_name", "status", "fsk_id", "new_img").
    virtual void msg(const char *name, const char *text) = 0;
    // A plain "EXT ..." message ("img_size=...", "redraw").
    virtual void ext(const char *text) = 0;
    virtual void sleep_ms(int ms) = 0;
};

class SstvDecoder {
  public:
    SstvDecoder();
    ~SstvDecoder();
    SstvDecoder(const SstvDecoder &) = delete;
    SstvDecoder &operator=(const SstvDecoder &) = delete;

    // Header detection: scans until a header is read (its mode index, or 0 when it named no
    // mode we decode) or the audio ends (-1).
    int get_vis(sstv_io_t &io, double rate);
    // Buffers of the picture of a mode at a rate.
    void video_init(int mode, double rate);
    // Decodes the picture from the audio (redraw false) or from the stored audio again.
    void video_get(sstv_io_t &io, const char *reason, int skip, bool redraw);
    // FSK identification after the picture ("" when none is found within a few seconds).
    std::string get_fsk(sstv_io_t &io);
    // Slant correction: sets the rate and the skip; text "slant ok" or "no fix".
    const char *sync(sstv_io_t &io, double nominal_rate);
    // Manual adjustment from two points on a sloped edge; false (ignored) when the points give
    // no slope or a rate more than 25 % from the nominal one.
    bool manual_adjust(sstv_io_t &io, int x0, int y0, int x1, int y1, double nominal_rate);
    void free_buffers();
    // The whole run of one picture: header, picture, identification, slant correction and
    // redraw; returns the mode (0 none, -1 the audio ended).
    int run(sstv_io_t &io, double rate, bool adjust, bool mmsstv_only = false);

    void reset_window() { win_n_ = 0; }
    std::atomic<bool> stop{false};
    bool mmsstv_only = false;
    int mode = 0, shift = 0, skip = 0;
    int vis_shift = 0;  // the last header's, whatever it named
    double rate = AUDIO_RATE_NOMINAL, undo_rate = AUDIO_RATE_NOMINAL;
    std::string fsk_id;
    // The picture (width x rows x 3, RGB) after the last pass, and its last SNR.
    std::vector<u1_t> pic;
    int pic_rows = 0;
    double snr_db = 0;

  private:
    bool advance(sstv_io_t &io, int n);
    // Sample k after the current one (k in -2048 ... 2047).
    float at(int k) const { return win_[win_cur_ + k]; }
    void power(int nfft, const float *w, int L, int centre, bool stored, float *out, int klo = 0, int khi = INT_MAX);
    double peak_hz(const float *p, int nfft, double fs, double lo, double hi, bool *inside = nullptr);
    void line_done(sstv_io_t &io, int y, bool redraw);
    void fit_sync_pulses(double at_sync);

    // Sliding window over the audio: win_cur_ is the current sample, with 2048 before and after.
    std::vector<float> win_;
    int win_cur_ = 0, win_n_ = 0;
    // Work buffers of the transforms.
    float *fin_ = nullptr;
    void *fout_ = nullptr;
    std::vector<float> pw_;
    std::vector<float> hann_[8];
    // The picture's audio, sync flags and channel planes.
    std::vector<s2_t> audio_;
    long audio_n_ = 0;
    std::vector<u1_t> has_sync_;
    std::vector<u1_t> planes_;  // 3 x width x rows
    const float *cur_stored_ = nullptr;
    std::vector<float> stored_f_;
    int fm_interval_ = 1;
    // The live pass's luminance at each estimate, the stored samples it had, its rate and shift:
    // a redraw at the same rate and shift reads the very same windows there and takes these.
    std::vector<u1_t> live_lum_;
    long live_end_ = 0;
    double live_rate_ = 0;
    int live_shift_ = 0;
    bool sync_live_ = false;  // has_sync_ holds flags of the live pass's rate and shift
};
