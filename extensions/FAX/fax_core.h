#pragma once
// HF weather-fax decoder: FM discriminator around 1900 Hz, start/stop-tone detection,
// alignment on the phasing pulses and scaling of each line to `width` pixels with the
// vertical scaling of the 576 index of cooperation. One object per channel; it sends
// nothing, the glue turns its events into browser messages.
#include <cstdio>
#include <vector>

#include "support/audio_rate.h"
#include "support/types.h"

struct fax_event_t {
    enum kind_t { ROW, PHASED, AUTOSTOPPED, SPS_CHANGED } kind;
    int value;  // AUTOSTOPPED: 1 stopped, 0 started again; ROW: offset of the row in fax_events_t::rows
    int line;   // the line (counted from the configuration) that completed the row
};

struct fax_events_t {
    std::vector<fax_event_t> ev;
    std::vector<u1_t> rows;  // the rows of the ROW events, width bytes each
    void clear() { ev.clear(), rows.clear(); }
};

struct fax_fir_t {
    int index;  // coefficient set 0..2
    float hist[17];
    int pos;  // 16 down to 0, then 16 again
    void reset(int idx);
    float run(float x);
};

class FaxDecoder {
  public:
    static constexpr int MAX_ROWS = 2048;  // image buffer bound: beyond it the buffer is a ring
    static constexpr int PHASING_LINES = 40;
    // The FIR set at every audio rate: set 0 (-6 dB at 1.2 kHz). At 12 kHz set 1 (-6 dB at
    // 1.5 kHz) lets in noise enough to cost 2-3 dB of picture PSNR at 5 dB SNR, for no
    // sharper picture at 1024 columns.
    static constexpr int FIR_SET = 0;

    struct config_t {
        int lpm = 120;  // lines per minute, > 0 and at most audio_rate x 60 / width
        int width = 1024;
        double carrier = 1900, deviation = 400;  // Hz
        int filter = FIR_SET;  // FIR coefficient set 0..2
        bool include_headers = true, phasing = true, autostop = true, debug = false;
        double audio_rate = AUDIO_RATE_NOMINAL;  // nominal samples per second
        double measured_rate = AUDIO_RATE_NOMINAL;  // the channel's measured samples per second
    };

    // False when lpm gives no usable line (0 or below, or a line shorter than the width):
    // nothing is changed then. full_reset rebuilds the buffers and the picture.
    bool configure(const config_t &c, bool full_reset);
    bool configured() const { return size_ > 0; }
    // One block of audio. shift (in lines, finite) drops that part of a line once; measured
    // is the channel's current sample rate.
    void process(const s2_t *samps, int n, float shift, double measured, fax_events_t &out);
    void stop() { stop_ = true; }

    int size() const { return size_; }
    int lines() const { return line_count_; }
    bool phased() const { return phased_; }
    bool autostopped() const { return autostopped_; }
    int phasing_skip() const { return phasing_skip_; }
    int image_capacity() const { return capacity_; }
    // Gives the picture and line buffers back (the user has left); the next configure makes them.
    void release();
    // Header kind of a line's pixels: 0 none, 1 start tone, 2 stop tone.
    int header_kind(const u1_t *pix) const;
    // Threshold of consecutive header lines: lpm x 5 / 60 - 4 rounded, at least 1.
    int header_threshold() const;

  private:
    void line(double measured, fax_events_t &out);
    void demod(double measured);
    int phasing_position() const;
    void output_line(fax_events_t &out);
    void decode_image_line(const u1_t *pix, int n, u1_t *row, fax_events_t &out);
    void image_reset();

    config_t c_;
    int size_ = 0;
    double ratio_ = 1, pos_ = 0;
    int skip_ = 0;
    std::vector<s2_t> buf_;
    int fill_ = 0;
    std::vector<u1_t> pix_;
    fax_fir_t fir_i_{}, fir_q_{};
    float i_prev_ = 0, q_prev_ = 0;
    double prev_rate_ = 0;
    double acc_ = 0, span_ = 0, vstep_ = 0;
    bool stop_ = false;
    std::vector<u1_t> image_;
    std::vector<u1_t> newrow_;
    int capacity_ = 0, wr_row_ = 0, line_count_ = 0, rows_out_ = 0;
    int hdr_kind_ = 0, hdr_count_ = 0;
    int phasing_left_ = 0;
    int positions_[PHASING_LINES] = {};
    int phasing_skip_ = 0;
    bool phased_ = false, autostopped_ = false;
};
