#pragma once
// The simulated board's scene of signals ("/sim/scene.json" under the board root) and
// the down-conversion of that scene to one channel's complex baseband.
//
// Levels: "dbm" is what the receiver's S-meter reads for the signal (its carrier, or
// the mean power of a recording); "noise_dbm" is the noise floor in each 1 kHz of
// bandwidth. Kinds and their fields (frequency "freq_khz", level "dbm" in every one):
//   carrier                               an unmodulated carrier
//   am     "tone_hz" or "path", "depth"   double-sideband AM (depth 0..1, default 0.5)
//   usb, lsb  "tone_hz" or "path"         single sideband, suppressed carrier at freq_khz
//   cw     "wpm", "text"                  Morse keyed carrier, the text repeated
//   nbfm   "tone_hz" or "path", "dev_hz"  narrow-band FM (deviation default 2500 Hz)
//   file   "path", "mod"                  a WAV recording: two channels are I/Q, played
//                                         centred at freq_khz; one channel is audio
//                                         modulated as "mod" (am, usb, lsb, nbfm; am default)
// Relative "path"s are under the board root's "/sim" folder. Recordings loop.
// Optional "position": {"lat": deg, "lon": deg, "alt_m": m} places the board's GPS
// receiver (default 47.3769 N, 8.5417 E, 408 m). The README describes the format.
#include <complex>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "support/types.h"

namespace sim {

typedef std::complex<float> cf32;

// Receiver sample scale: S-meter dBm of a phasor of amplitude a (receiver float units).
double level_to_amplitude(double dbm);

struct Recording {
    std::string path;
    double rate = 0;
    bool iq = false;
    std::vector<cf32> iq_samps;        // I/Q files, and the analytic form of audio files
    std::vector<float> audio;          // audio files: peak-normalised samples
    std::vector<float> fm_phase;       // audio files: running phase of 1 Hz deviation (cycles)
    double fm_phase_total = 0;         // phase gained over one pass of the file (cycles)
    double rms = 1;                    // RMS of iq_samps (I/Q files)
};

// Loads a WAV file (PCM 16/24/32-bit or float 32; one or two channels); null with *err.
std::shared_ptr<const Recording> load_wav(const std::string &path, std::string *err);

// One spectral line of a tone-modulated signal: offset from the carrier and its complex
// amplitude (receiver float units).
struct Line {
    double off_hz;
    cf32 amp;
};

struct Source {
    enum Kind { Carrier, AM, USB, LSB, CW, NBFM, IQFile } kind = Carrier;
    double freq_hz = 0;
    double amp = 0;       // receiver float units
    double tone_hz = 1000;
    double depth = 0.5;
    double dev_hz = 2500;
    double half_bw = 0;   // spectrum extent either side of freq_hz
    double env_rate = 0;  // rate the envelope needs (Hz); 0: it is constant
    std::shared_ptr<const Recording> rec;
    std::vector<float> key;   // CW: keying envelope, 1 ms steps, one cycle of the text
    std::vector<Line> lines;  // tone-modulated kinds: the whole spectrum as lines
    // Complex envelope (baseband around freq_hz) at time t seconds.
    cf32 envelope(double t) const;
    // The same at t0, t0 + dt, ... (m points).
    void envelope_block(double t0, double dt, int m, cf32 *out) const;
};

struct Position {
    double lat = 47.3769, lon = 8.5417, alt_m = 408;  // degrees, metres above sea level
};

struct Scene {
    double noise_dbm = -125;
    std::vector<Source> sources;  // ordered by frequency
    double max_half_bw = 0;       // widest source's half bandwidth (Hz)
    bool has_position = false;
    Position position;            // where the board's GPS receiver is
    // Noise power per Hz in receiver float units squared.
    double noise_density() const;
};

// Parses a scene; on error the reason is in *err and false is returned. Signals of an
// unknown kind or with bad fields are skipped and named in *warnings.
bool parse_scene(const std::string &text, Scene *out, std::string *err, std::vector<std::string> *warnings);

// Morse keying of `text` at `wpm`: one cycle (the text and a word gap), 1 ms steps,
// edges shaped over 5 ms.
std::vector<float> morse_key(const std::string &text, double wpm);

// A small fast generator for the noise floor.
struct Noise {
    u64 s[2] = {0x9e3779b97f4a7c15ull, 0xbf58476d1ce4e5b9ull};
    explicit Noise(u64 seed = 1);
    u64 next();
    // Complex Gaussian with standard deviation `sigma` per component.
    cf32 gauss(float sigma);
    // Adds n of them to out[0..n) (another sequence than gauss() gives: the logarithm and
    // the phase are computed in vectors).
    void add_gauss(cf32 *out, int n, float sigma);
};

// The amplitude response of a down-converter, as a function of the offset from its centre
// frequency, for output samples at rate `fs`. Nothing outside +-fs/2 passes, so nothing
// folds back.
struct Response {
    enum Kind {
        Flat,       // no decimator: 1 across the band (the waterfall at decimation 1)
        Receiver,   // receiver channel: the droop the audio filter's CIC curve undoes,
                    // then a fall to nothing at the band edge
        Waterfall,  // waterfall decimator: the droop its CIC table undoes
    } kind = Flat;
    double fs = 1;     // output sample rate (Hz)
    double scale = 1;  // gain of the chain at the centre
    bool rate_12k = true;  // Receiver: which of the two compensation curves applies

    static Response flat(double fs);
    static Response receiver(double fs);
    // `decim` = 1 gives the flat band; above 1 the droop, scaled so that the noise keeps
    // the RMS it has without decimation.
    static Response waterfall(double adc_clock, int decim);
    // Amplitude at `f_hz` from the centre.
    double amplitude(double f_hz) const { return scale * shape(f_hz / fs); }
    // The same without the scale, at `c` = offset / fs.
    double shape(double c) const;
    // Mean of shape^2 over the band: the noise power the chain lets through, relative.
    double noise_gain() const;
};

// Receiver response's flat-compensated part: |offset| / fs up to this.
constexpr double RX_PASS_EDGE = 0.485;
// The compensation curves the server applies (for tests and the response above).
double rx_cic_curve(double c, bool rate_12k);  // audio filter, c = |f| / rate
double wf_cic_table(double d);                 // waterfall, d = |f| / rate

class Shaper;
class Synth;
// Work space for one channel's rendering (no allocation per block once sized).
struct RenderScratch {
    RenderScratch();
    ~RenderScratch();
    RenderScratch(const RenderScratch &) = delete;
    RenderScratch &operator=(const RenderScratch &) = delete;
    // Creates the noise shaper now (FFT plans) instead of at the first shaped block.
    void prepare();
    std::vector<cf32> env;
    std::vector<cf32> full;  // the envelope at every sample of a block
    std::unique_ptr<Shaper> shaper;
    // Wide bands full of narrow signals are summed as spectra, one inverse FFT per quarter
    // frame, instead of mixing every signal at every sample. Off: always mixed (to compare).
    bool freq_domain = true;
    std::unique_ptr<Synth> synth;
};

// Adds to out[0..n) the scene as a down-converter centred on `fc` with response `resp`
// delivers it, for samples at rate resp.fs whose first sample is number n0 of the stream
// (time n0 / fs): every part of every signal that lies in the band, at its place and its
// level through the response, and the noise floor shaped the same way. `gain` scales
// everything (the RF attenuator, the capture's units).
void render(const Scene &scene, double fc, const Response &resp, s64 n0, int n, double gain, Noise &noise,
            RenderScratch &scratch, cf32 *out);

}  // namespace sim
