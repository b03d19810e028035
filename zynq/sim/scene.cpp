/*
 * Turns a JSON description of radio signals into complex baseband samples around a chosen centre
 * frequency. parse_scene() checks each signal, loads its recording or builds its Morse key, works
 * out its spectral lines and sorts the sources by frequency. render() then adds noise and the
 * sources within the band to the caller's buffer, using a summed spectrum, separate tones or an
 * interpolated envelope for each source. Phases follow from the absolute sample number, so blocks
 * with consecutive numbers join. RenderScratch carries buffers, transform plans and the noise
 * filter's history from call to call.
 */
#include "zynq/sim/scene.h"

#include <fftw3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "support/audio_rate.h"
#include "support/board.h"

namespace sim {

namespace {
constexpr double TWO_PI = 6.283185307179586476925;
// The receiver's S-meter: dBm = 10 log10(p x 1.4904801e-08) + S_meter_cal (-13 by default).
constexpr double SMETER_SCALE = 1.4904801e-08;
constexpr double SMETER_CAL = -13;
}  // namespace

// Inverts the S-meter formula for power and takes the root. At -13 dBm the exponent is 0 and the
// amplitude is sqrt(1 / 1.4904801e-08), about 8191; every 20 dB less divides it by ten.
double level_to_amplitude(double dbm) { return std::sqrt(std::pow(10.0, (dbm - SMETER_CAL) / 10.0) / SMETER_SCALE); }

// Power per hertz, taking noise_dbm as the level in a 1 kHz bandwidth: render() multiplies by the
// sample rate, so at 1000 samples per second the total equals noise_dbm.
double Scene::noise_density() const {
    return level_to_amplitude(noise_dbm) * level_to_amplitude(noise_dbm) / 1000.0;
}

// ---- recordings

namespace {
// The top byte is widened before the shift; as an int, a byte of 0x80 or more would be shifted
// into the sign bit.
u32 le32(const u8 *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((u32) p[3] << 24); }
u16 le16(const u8 *p) { return (u16) (p[0] | (p[1] << 8)); }

// Analytic signal of a real sequence (negative frequencies removed), by one FFT pair.
std::vector<cf32> analytic(const std::vector<float> &x) {
    int n = (int) x.size();
    std::vector<cf32> buf(n);
    for (int i = 0; i < n; i++) buf[i] = x[i];
    fftwf_complex *b = reinterpret_cast<fftwf_complex *>(buf.data());
    // FFTW_ESTIMATE plans without touching the array, so buf can be filled before planning. Both
    // plans work in place on the same storage.
    fftwf_plan f = fftwf_plan_dft_1d(n, b, b, FFTW_FORWARD, FFTW_ESTIMATE);
    fftwf_plan r = fftwf_plan_dft_1d(n, b, b, FFTW_BACKWARD, FFTW_ESTIMATE);
    fftwf_execute(f);
    // Doubling the positive bins makes up for the removed negative ones, so the real part stays
    // the input. DC, and the middle bin of an even length, have no partner and are kept once. For
    // n = 8, bins 1 to 3 double, 4 stays and 5 to 7 are cleared.
    for (int k = 1; k < n; k++) {
        if (k < (n + 1) / 2) buf[k] *= 2.0f;
        else if (!(n % 2 == 0 && k == n / 2)) buf[k] = 0;
    }
    fftwf_execute(r);
    // FFTW leaves its transforms unscaled, so a forward and backward pair multiplies by n.
    for (auto &v : buf) v /= (float) n;
    fftwf_destroy_plan(f);
    fftwf_destroy_plan(r);
    return buf;
}
}  // namespace

std::shared_ptr<const Recording> load_wav(const std::string &path, std::string *err) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        *err = "cannot open " + path;
        return nullptr;
    }
    std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const u8 *p = (const u8 *) data.data();
    size_t len = data.size();
    if (len < 12 || memcmp(p, "RIFF", 4) || memcmp(p + 8, "WAVE", 4)) {
        *err = path + ": not a WAV file";
        return nullptr;
    }
    int fmt = 0, chans = 0, bits = 0;
    u32 rate = 0;
    const u8 *pcm = nullptr;
    size_t pcm_len = 0;
    // Walks the chunks in any order and skips unknown ones. A chunk that claims more than the file
    // holds is clipped to avail, so a data chunk with an overlong size still yields its samples.
    for (size_t off = 12; off + 8 <= len;) {
        u32 sz = le32(p + off + 4);
        const u8 *body = p + off + 8;
        size_t avail = std::min<size_t>(sz, len - off - 8);
        if (!memcmp(p + off, "fmt ", 4) && avail >= 16) {
            fmt = le16(body);
            chans = le16(body + 2);
            rate = le32(body + 4);
            bits = le16(body + 14);
            // The extensible format stores its real code in the first two bytes of the sub-format
            // identifier, at offset 24.
            if (fmt == 0xfffe && avail >= 26) fmt = le16(body + 24);  // extensible: sub-format
        } else if (!memcmp(p + off, "data", 4)) {
            pcm = body;
            pcm_len = avail;
        }
        // Chunk bodies are padded to an even length, so a 5-byte body takes 6. The addition is
        // done in size_t, and the cursor advances by at least 8 each time.
        off += 8 + (size_t) sz + (sz & 1);
    }
    bool ok_fmt = (fmt == 1 && (bits == 16 || bits == 24 || bits == 32)) || (fmt == 3 && bits == 32);
    if (!pcm || !ok_fmt || (chans != 1 && chans != 2) || rate == 0) {
        *err = path + ": only PCM 16/24/32-bit or float 32-bit, one or two channels";
        return nullptr;
    }
    int bps = bits / 8;
    // An incomplete frame at the end is dropped.
    size_t frames = pcm_len / (size_t) (bps * chans);
    if (frames < 2) {
        *err = path + ": no samples";
        return nullptr;
    }
    // The index counts single values, not frames: frame i of a stereo file is at 2i and 2i + 1.
    // Non-finite floats become 0, since one NaN would spoil the sums and the FFT for the whole
    // recording.
    auto sample = [&](size_t i) -> float {
        const u8 *q = pcm + i * bps;
        if (fmt == 3) {
            float v;
            memcpy(&v, q, 4);
            return std::isfinite(v) ? v : 0.0f;
        }
        if (bits == 16) return (int16_t) le16(q) / 32768.0f;
        // The three bytes go to the top of the word, so the sign lands in bit 31 without a
        // separate extension: 00 00 80 becomes 0x80000000, which is -1.0.
        if (bits == 24) return (s32) ((u32) (q[0] << 8 | q[1] << 16 | (u32) q[2] << 24)) / 2147483648.0f;
        return (s32) le32(q) / 2147483648.0f;
    };
    auto rec = std::make_shared<Recording>();
    rec->path = path;
    rec->rate = rate;
    rec->iq = chans == 2;
    if (rec->iq) {
        rec->iq_samps.resize(frames);
        double pw = 0;
        for (size_t i = 0; i < frames; i++) {
            rec->iq_samps[i] = cf32(sample(2 * i), sample(2 * i + 1));
            pw += std::norm(rec->iq_samps[i]);
        }
        rec->rms = std::sqrt(pw / (double) frames);
        // envelope() divides by the RMS; a silent recording must not make that a division by zero.
        if (rec->rms <= 0) rec->rms = 1;
    } else {
        rec->audio.resize(frames);
        float peak = 0;
        for (size_t i = 0; i < frames; i++) {
            rec->audio[i] = sample(i);
            peak = std::max(peak, std::fabs(rec->audio[i]));
        }
        if (peak > 0)
            for (auto &v : rec->audio) v /= peak;
        rec->iq_samps = analytic(rec->audio);
        // Without its mean the running phase stays small, so floats hold it exactly enough.
        double mean = 0;
        for (float v : rec->audio) mean += v;
        mean /= (double) frames;
        // The entry at i is the integral of the audio before sample i, in cycles per hertz of
        // deviation. Source::envelope() multiplies it by dev_hz to get cycles.
        rec->fm_phase.resize(frames);
        double ph = 0;
        for (size_t i = 0; i < frames; i++) {
            rec->fm_phase[i] = (float) ph;
            ph += (rec->audio[i] - mean) / (double) rate;
        }
        // What one pass adds to the phase, near 0 once the mean is removed. The interpolation from
        // the last entry back to the first, which is 0, therefore makes no jump.
        rec->fm_phase_total = ph;
    }
    return rec;
}

// ---- Morse

namespace {
// Returns a static string of dots and dashes, or null for a character without a code. Lower case
// is folded to upper first.
const char *morse_of(char c) {
    static const char *letters[26] = {".-",   "-...", "-.-.", "-..",  ".",   "..-.", "--.",  "....", "..",
                                      ".---", "-.-",  ".-..", "--",   "-.",  "---",  ".--.", "--.-", ".-.",
                                      "...",  "-",    "..-",  "...-", ".--", "-..-", "-.--", "--.."};
    static const char *digits[10] = {"-----", ".----", "..---", "...--", "....-",
                                     ".....", "-....", "--...", "---..", "----."};
    c = (char) toupper((unsigned char) c);
    if (c >= 'A' && c <= 'Z') return letters[c - 'A'];
    if (c >= '0' && c <= '9') return digits[c - '0'];
    switch (c) {
        case '/': return "-..-.";
        case '?': return "..--..";
        case '.': return ".-.-.-";
        case ',': return "--..--";
        case '=': return "-...-";
        case '+': return ".-.-.";
        case '-': return "-....-";
        default: return nullptr;
    }
}
}  // namespace

// Builds a looping table with one keying level per millisecond, which envelope() reads with time
// in milliseconds. The text is first laid out in dot lengths, then stretched to milliseconds, then
// smoothed.
std::vector<float> morse_key(const std::string &text, double wpm) {
    // Written as a negation so that NaN also falls back to 20.
    if (!(wpm >= 1 && wpm <= 100)) wpm = 20;
    std::vector<u8> units;  // one entry per dot length: 1 key down
    bool word_pending = false;
    for (char c : text) {
        if (c == ' ') {
            // Spaces before the first character are ignored, and several in a row count as one
            // word gap.
            word_pending = !units.empty();
            continue;
        }
        const char *m = morse_of(c);
        if (!m) continue;
        // The gap goes in front of a character once it is known that there is one: 3 dots between
        // letters, 7 between words. Characters without a code add nothing.
        if (!units.empty()) units.insert(units.end(), word_pending ? 7 : 3, 0);
        word_pending = false;
        for (const char *e = m; *e; e++) {
            if (e != m) units.push_back(0);
            units.insert(units.end(), *e == '-' ? 3 : 1, 1);
        }
    }
    // Also keeps the table from being empty: a text with no usable characters gives seven dots of
    // silence.
    units.insert(units.end(), 7, 0);  // gap before the text repeats
    // At 20 words per minute a dot lasts 60 ms, so the text "E" gives (1 + 7) * 60 = 480 entries.
    double dot_ms = 1200.0 / wpm;
    int n = std::max(1, (int) std::lround(units.size() * dot_ms));
    std::vector<float> raw(n);
    // n is rounded, so the last i / dot_ms can reach the number of units; the min keeps the index
    // inside.
    for (int i = 0; i < n; i++) raw[i] = units[std::min(units.size() - 1, (size_t) (i / dot_ms))];
    // Raised-cosine edges: a 5-tap smoothing of the square keying, applied cyclically.
    const int R = 5;
    std::vector<float> key(n);
    for (int i = 0; i < n; i++) {
        double s = 0, w = 0;
        // Eleven weights, from -5 to +5 ms, falling to zero at 6. The double modulo keeps the
        // index positive for i + k < 0, so the end of the table blends into its start.
        for (int k = -R; k <= R; k++) {
            double wk = 0.5 + 0.5 * std::cos(M_PI * k / (R + 1));
            s += wk * raw[((i + k) % n + n) % n];
            w += wk;
        }
        // Dividing by the sum of the weights keeps a long key-down at 1.
        key[i] = (float) (s / w);
    }
    return key;
}

// ---- sources

namespace {
// Linear interpolation in a looping recording (complex or real samples).
template <typename T>
inline T interp(const std::vector<T> &v, double pos) {
    // pos counts samples and must not be negative. The last sample is joined to the first: with n
    // = 4, pos 7.25 reduces to index 3 and gives v[3] plus a quarter of the way to v[0].
    size_t n = v.size();
    double fl = std::floor(pos);
    double fr = pos - fl;
    size_t i = (size_t) std::fmod(fl, (double) n);
    size_t j = i + 1 == n ? 0 : i + 1;
    return v[i] + (v[j] - v[i]) * (float) fr;
}
}  // namespace

// The signal at t seconds relative to its own carrier, already scaled by amp; moving it to its
// frequency is left to the caller. Recordings loop for ever. Without a recording, tone_hz supplies
// the modulation.
cf32 Source::envelope(double t) const {
    const Recording *r = rec.get();
    switch (kind) {
        case Carrier: return cf32((float) amp, 0);
        case AM: {
            double a = r ? interp(r->audio, t * r->rate) : std::cos(TWO_PI * tone_hz * t);
            // The audio stays within -1 to 1 and depth within 0 to 1, so the envelope does not go
            // below zero and reverse the carrier.
            return cf32((float) (amp * (1 + depth * a)), 0);
        }
        case USB:
        case LSB: {
            cf32 e = r ? interp(r->iq_samps, t * r->rate)
                       : cf32((float) std::cos(TWO_PI * tone_hz * t), (float) std::sin(TWO_PI * tone_hz * t));
            // Conjugation mirrors the spectrum, which turns an upper sideband into a lower one.
            if (kind == LSB) e = std::conj(e);
            return e * (float) amp;
        }
        case CW: {
            double ms = std::fmod(t * 1000.0, (double) key.size());
            return cf32((float) (amp * interp(key, ms)), 0);
        }
        case NBFM: {
            double cyc;
            if (r) {
                // The phase at t is the phase of all finished passes plus the place in the current
                // one. Adding the passes separately keeps it continuous however long the recording
                // has looped.
                double pos = t * r->rate;
                double passes = std::floor(pos / (double) r->fm_phase.size());
                cyc = dev_hz * (passes * r->fm_phase_total + interp(r->fm_phase, pos));
            } else {
                // The integral of a cosine of tone_hz, in cycles. Its peak in radians is dev_hz /
                // tone_hz, for example 2500 / 1000 = 2.5.
                cyc = dev_hz / tone_hz * std::sin(TWO_PI * tone_hz * t) / TWO_PI;
            }
            double ph = TWO_PI * (cyc - std::floor(cyc));
            return cf32((float) (amp * std::cos(ph)), (float) (amp * std::sin(ph)));
        }
        case IQFile: return interp(r->iq_samps, t * r->rate) * (float) (amp / r->rms);
    }
    return 0;
}

// Fills m points of envelope(), dt seconds apart. Tone modulation uses one rotating phasor instead
// of a sine and cosine per point; carriers, keying and recordings go through envelope() one by
// one.
void Source::envelope_block(double t0, double dt, int m, cf32 *out) const {
    bool tone = !rec && (kind == AM || kind == USB || kind == LSB || kind == NBFM);
    if (!tone) {
        for (int i = 0; i < m; i++) out[i] = envelope(t0 + i * dt);
        return;
    }
    // The modulating tone as a rotating phasor: one sine and cosine per block.
    double c0 = tone_hz * t0;
    // Whole cycles are removed before scaling by 2 pi, which keeps the angle precise at large t0.
    std::complex<double> z = std::polar(1.0, TWO_PI * (c0 - std::floor(c0)));
    const std::complex<double> w = std::polar(1.0, TWO_PI * tone_hz * dt);
    const double beta = dev_hz / tone_hz;
    for (int i = 0; i < m; i++) {
        double zr = z.real(), zi = z.imag();
        switch (kind) {
            case AM: out[i] = cf32((float) (amp * (1 + depth * zr)), 0); break;
            case USB: out[i] = cf32((float) (amp * zr), (float) (amp * zi)); break;
            case LSB: out[i] = cf32((float) (amp * zr), (float) (-amp * zi)); break;
            // Only NBFM can get here, as the tone test above lets through just the three cases
            // before it and this one. The phase is beta times the sine of the tone, as in
            // envelope().
            default: {
                float sn, cs;
                sincosf((float) (beta * zi), &sn, &cs);
                out[i] = cf32((float) amp * cs, (float) amp * sn);
            }
        }
        z = std::complex<double>(zr * w.real() - zi * w.imag(), zr * w.imag() + zi * w.real());
        // Repeated multiplication lets the phasor's length creep away from 1; this pulls it back
        // every 256 points.
        if ((i & 255) == 255) z /= std::abs(z);
    }
}

namespace {
using json = nlohmann::json;

double num_of(const json &o, const char *key, double dflt) {
    auto it = o.find(key);
    return it != o.end() && it->is_number() ? it->get<double>() : dflt;
}
std::string str_of(const json &o, const char *key, const std::string &dflt) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : dflt;
}

// The spectrum of a tone-modulated signal as lines (none for keyed and recorded ones).
void make_lines(Source &s) {
    s.lines.clear();
    if (s.rec) return;
    const float a = (float) s.amp;
    switch (s.kind) {
        case Source::Carrier: s.lines = {{0, a}}; break;
        case Source::AM: {
            // A cosine is half a phasor on each side, so an amplitude of 1000 at depth 0.5 gives
            // two sidebands of 250.
            float sb = (float) (s.amp * s.depth / 2);
            s.lines = {{0, a}, {s.tone_hz, sb}, {-s.tone_hz, sb}};
            break;
        }
        case Source::USB: s.lines = {{s.tone_hz, a}}; break;
        case Source::LSB: s.lines = {{-s.tone_hz, a}}; break;
        case Source::NBFM: {
            // exp(j beta sin wt) = sum over k of J_k(beta) exp(j k wt); lines below -100 dB left out.
            double beta = s.dev_hz / s.tone_hz;
            int kmax = 0;
            // The scan runs to 200 instead of stopping at the first small value, because a low
            // order can be near zero while higher ones are not: J_0 vanishes near beta = 2.405.
            for (int k = 0; k <= 200; k++)
                if (std::fabs(std::cyl_bessel_j((double) k, beta)) > 1e-5) kmax = k;
            for (int k = -kmax; k <= kmax; k++) {
                double j = std::cyl_bessel_j((double) std::abs(k), beta);
                // J_-k equals J_k with the sign changed for odd k, while the library function
                // takes no negative orders.
                if (k < 0 && (k & 1)) j = -j;
                s.lines.push_back({k * s.tone_hz, (float) (s.amp * j)});
            }
            // Replaces the estimate made by parse_scene(). For 2500 Hz deviation and a 1000 Hz
            // tone, beta is 2.5 and kmax 9, so half_bw becomes 9000 instead of 3500.
            s.half_bw = kmax * s.tone_hz;
            break;
        }
        default: break;
    }
}
}  // namespace

// Returns false, leaving *out alone, only for bad syntax, a root that is no object or signals that
// are no array. A bad entry in the list is skipped with a warning, and many bad numbers are
// replaced by defaults. warnings may be null, err may not.
bool parse_scene(const std::string &text, Scene *out, std::string *err, std::vector<std::string> *warnings) {
    json root;
    // The library reports a syntax error only by throwing; it goes no further than here.
    try {
        root = json::parse(text);
    } catch (const json::parse_error &e) {
        *err = e.what();
        return false;
    }
    if (!root.is_object()) {
        *err = "the scene must be an object";
        return false;
    }
    Scene sc;
    sc.noise_dbm = num_of(root, "noise_dbm", -125);
    if (!std::isfinite(sc.noise_dbm) || sc.noise_dbm > 0) sc.noise_dbm = -125;
    auto pos = root.find("position");
    if (pos != root.end()) {
        double lat = pos->is_object() ? num_of(*pos, "lat", NAN) : NAN;
        double lon = pos->is_object() ? num_of(*pos, "lon", NAN) : NAN;
        double alt = pos->is_object() ? num_of(*pos, "alt_m", 0) : 0;
        // A missing coordinate arrives as NaN, for which each comparison is false, so it takes the
        // warning branch.
        if (std::fabs(lat) <= 90 && std::fabs(lon) <= 180 && std::fabs(alt) < 1e5) {
            sc.has_position = true;
            sc.position = {lat, lon, alt};
        } else if (warnings) {
            warnings->push_back("\"position\" needs \"lat\" (-90..90) and \"lon\" (-180..180); using the default");
        }
    }
    auto sigs = root.find("signals");
    if (sigs != root.end() && !sigs->is_array()) {
        *err = "\"signals\" must be an array";
        return false;
    }
    // Counts rejected entries too, so the number in a warning is the zero-based place in the
    // array.
    int idx = -1;
    for (const json &v : sigs != root.end() ? *sigs : json::array()) {
        idx++;
        auto warn = [&](const std::string &w) {
            if (warnings) warnings->push_back("signal " + std::to_string(idx) + ": " + w);
        };
        if (!v.is_object()) {
            warn("not an object");
            continue;
        }
        Source s;
        std::string kind = str_of(v, "kind", "");
        double fk = num_of(v, "freq_khz", NAN);
        if (!std::isfinite(fk) || fk < 0 || fk > 1e6) {
            warn("missing or bad \"freq_khz\"");
            continue;
        }
        s.freq_hz = fk * 1000.0;
        double dbm = num_of(v, "dbm", -80);
        if (!std::isfinite(dbm) || dbm > 10 || dbm < -200) {
            warn("\"dbm\" out of range, using -80");
            dbm = -80;
        }
        s.amp = level_to_amplitude(dbm);
        s.tone_hz = num_of(v, "tone_hz", 1000);
        // Must end up positive, since beta is computed as dev_hz / tone_hz.
        if (!(s.tone_hz > 0 && s.tone_hz < 20000)) s.tone_hz = 1000;
        s.depth = std::clamp(num_of(v, "depth", 0.5), 0.0, 1.0);
        s.dev_hz = std::clamp(num_of(v, "dev_hz", 2500), 1.0, 20000.0);
        std::string path = str_of(v, "path", "");
        std::string mod = kind;
        if (kind == "file") {
            if (path.empty()) {
                warn("\"file\" needs a \"path\"");
                continue;
            }
            mod = str_of(v, "mod", "am");
        }
        if (!path.empty() && kind != "carrier" && kind != "cw") {
            std::string full = path[0] == '/' ? path : board_path("/sim/" + path);
            std::string e;
            s.rec = load_wav(full, &e);
            if (!s.rec) {
                warn(e);
                continue;
            }
            // The channel count decides over the requested modulation: two channels are played as
            // I/Q whatever was asked. A one-channel "file" asked for as "iq" falls back to AM.
            if (s.rec->iq) mod = "iq";
            else if (kind == "file" && mod == "iq") mod = "am";
        }
        // For recordings this is an assumed width, half the sample rate but at most 5 kHz. It
        // feeds the band tests and the envelope rate; the audio is not filtered to it.
        double audio_bw = s.rec ? std::min(s.rec->rate / 2, 5000.0) : s.tone_hz;
        if (mod == "carrier") {
            s.kind = Source::Carrier;
        } else if (mod == "am") {
            s.kind = Source::AM;
            s.half_bw = audio_bw;
        } else if (mod == "usb" || mod == "lsb") {
            s.kind = mod == "usb" ? Source::USB : Source::LSB;
            s.half_bw = audio_bw;
        } else if (mod == "cw") {
            s.kind = Source::CW;
            s.key = morse_key(str_of(v, "text", "CQ TEST"), num_of(v, "wpm", 20));
            s.half_bw = 100;
        } else if (mod == "nbfm") {
            s.kind = Source::NBFM;
            s.half_bw = s.dev_hz + audio_bw;
        } else if (mod == "iq") {
            s.kind = Source::IQFile;
            s.half_bw = s.rec->rate / 2;
        } else {
            warn("unknown kind \"" + kind + "\"" + (kind == "file" ? " (mod \"" + mod + "\")" : ""));
            continue;
        }
        // Has to follow the settings of kind, amplitude, tone and width, and to precede the two
        // uses of half_bw below, because for tone FM it replaces that width.
        make_lines(s);
        // The keying table has 1 ms steps; everything else follows its bandwidth.
        // Envelopes are interpolated finely enough to keep their images below -60 dB.
        s.env_rate = s.kind == Source::Carrier ? 0
                     : s.kind == Source::CW    ? 4000
                     : s.kind == Source::NBFM  ? std::max(48000.0, 16 * (s.dev_hz + s.tone_hz))
                                               : std::max(48000.0, 16 * s.half_bw);
        // render() widens its frequency search by this, so that a broad signal centred outside the
        // band is still found.
        sc.max_half_bw = std::max(sc.max_half_bw, s.half_bw);
        sc.sources.push_back(std::move(s));
    }
    // render() finds its first source by binary search, which needs this order. Equal frequencies
    // keep their file order.
    std::stable_sort(sc.sources.begin(), sc.sources.end(),
                     [](const Source &a, const Source &b) { return a.freq_hz < b.freq_hz; });
    *out = std::move(sc);
    return true;
}

// ---- noise

Noise::Noise(u64 seed) {
    // The same seed gives the same noise. The first eight outputs are thrown away so that the
    // seed's bits spread through both state words.
    s[0] ^= seed * 0x94d049bb133111ebull;
    s[1] ^= (seed + 1) * 0xd6e8feb86659fd93ull;
    for (int i = 0; i < 8; i++) next();
}

// A xoroshiro128+ step: the sum is taken from the old state, then the state is rotated and mixed.
// Its lowest bits are the weakest, and the Gaussian code below leaves the low eight unused.
u64 Noise::next() {
    u64 s0 = s[0], s1 = s[1], r = s0 + s1;
    s1 ^= s0;
    s[0] = ((s0 << 24) | (s0 >> 40)) ^ s1 ^ (s1 << 16);
    s[1] = (s1 << 37) | (s1 >> 27);
    return r;
}

cf32 Noise::gauss(float sigma) {
    // Box-Muller from 2 x 32 random bits.
    u64 r = next();
    // Adding 1 keeps u1 above zero, so the logarithm is finite. The largest radius is sqrt(2 ln
    // 2^24), about 5.77 sigma.
    float u1 = ((r >> 40) + 1) * (1.0f / 16777217.0f);
    float u2 = ((r >> 8) & 0xffffff) * (1.0f / 16777216.0f);
    float m = sigma * std::sqrt(-2.0f * std::log(u1));
    float ph = (float) TWO_PI * u2;
    return cf32(m * std::cos(ph), m * std::sin(ph));
}

namespace {
// Box-Muller over 24-bit uniforms: a[] gives the radius, b[] the phase (its top two bits the
// quadrant). The logarithm is a minimax polynomial on the mantissa about 1; sine and cosine are
// Taylor series on a quarter turn, then turned by the quadrant. Errors stay near 1e-7.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default"), optimize("O3")))
#else
__attribute__((optimize("O3")))
#endif
void gauss_batch(const u32 *a, const u32 *b, int n, float sigma, float *o) {
    for (int j = 0; j < n; j++) {
        // Inputs must be 24-bit values, as add_gauss() makes them; only then is the signed
        // conversion right.
        const float u1 = (float) (s32) (a[j] + 1) * (1.0f / 16777217.0f);  // (0, 1); signed converts in vectors
        u32 bits;
        memcpy(&bits, &u1, 4);
        u32 mb = (bits & 0x7fffff) | 0x3f800000;
        // Bringing the mantissa m to about 0.71 to 1.41 keeps x small for the polynomial, with the
        // exponent raised by one to match. For u1 = 0.75 the mantissa 1.5 is halved to 0.75 and e
        // goes from -1 to 0.
        const u32 big = mb > 0x3fb504f3 ? 1 : 0;  // mantissa over sqrt(2): halved
        mb -= big << 23;
        const float e = (float) ((int) (bits >> 23) - 127 + (int) big);
        float m;
        memcpy(&m, &mb, 4);
        const float x = m - 1, z = x * x;
        float y = ((((((((7.0376836292e-2f * x - 1.1514610310e-1f) * x + 1.1676998740e-1f) * x - 1.2420140846e-1f) * x +
                       1.4249322787e-1f) * x - 1.6668057665e-1f) * x + 2.0000714765e-1f) * x - 2.4999993993e-1f) * x +
                   3.3333331174e-1f) * x * z;
        // ln 2 is added in two parts, 0.693359375 and -2.1219444e-4. The first has few bits, so
        // its product with e is exact, and the second restores the precision.
        y += -2.12194440e-4f * e - 0.5f * z;
        const float ln = x + y + 0.693359375f * e;
        // Selections by bit masks, so that the loop stays branch-free and vectorises.
        // The root by Newton steps from the bits' guess: sqrtf keeps errno and a branch. As
        // u1 < 1, ln < 0 (its smallest, -6e-8, comes out exact), so p > 0.
        const float p = -2.0f * ln;
        u32 pb;
        memcpy(&pb, &p, 4);
        const u32 gb = 0x5f3759df - (pb >> 1);
        float g;
        memcpy(&g, &gb, 4);
        // g approaches 1 / sqrt(p), each step roughly squaring the relative error, so p * g below
        // is the square root of p.
        g = g * (1.5f - 0.5f * p * g * g);
        g = g * (1.5f - 0.5f * p * g * g);
        g = g * (1.5f - 0.5f * p * g * g);
        const float r = sigma * p * g;

        const u32 q = b[j] >> 22;
        // The lower 22 bits place the angle within the quarter turn, centred on zero: -pi/4 to
        // pi/4, where the short series are accurate.
        const float t = ((float) (s32) (b[j] & 0x3fffff) * (1.0f / 4194304.0f) - 0.5f) * 1.57079632679f;
        const float t2 = t * t;
        const float sn = t * (1 + t2 * (-1.0f / 6 + t2 * (1.0f / 120 + t2 * (-1.0f / 5040 + t2 * (1.0f / 362880)))));
        const float cs = 1 + t2 * (-0.5f + t2 * (1.0f / 24 + t2 * (-1.0f / 720 + t2 * (1.0f / 40320))));
        u32 sb, cb, rb;
        memcpy(&sb, &sn, 4), memcpy(&cb, &cs, 4), memcpy(&rb, &r, 4);
        // All ones for an odd quadrant, which exchanges sine and cosine. The sign bits are then
        // flipped: the real part for quadrants 1 and 2, the imaginary part for 2 and 3. Quadrant 1
        // gives (-sin t, cos t), a turn by 90 degrees.
        const u32 swap = 0u - (q & 1);
        u32 reb = ((sb & swap) | (cb & ~swap)) ^ (((q ^ (q >> 1)) & 1) << 31);
        u32 imb = ((cb & swap) | (sb & ~swap)) ^ ((q & 2) << 30);
        float re, im;
        memcpy(&re, &reb, 4), memcpy(&im, &imb, 4);
        o[2 * j] += re * r;
        o[2 * j + 1] += im * r;
    }
}
}  // namespace

// Adds to out, with sigma for each of the real and imaginary parts. One generator step is spent
// per sample and its bits are split as in gauss(), so the draws do not depend on how a run is
// divided into calls.
void Noise::add_gauss(cf32 *out, int n, float sigma) {
    constexpr int CH = 256;
    u32 a[CH], b[CH];
    while (n > 0) {
        const int m = std::min(n, CH);
        for (int j = 0; j < m; j++) {
            const u64 r = next();
            a[j] = (u32) (r >> 40);
            b[j] = (u32) ((r >> 8) & 0xffffff);
        }
        gauss_batch(a, b, m, sigma, reinterpret_cast<float *>(out));
        out += m;
        n -= m;
    }
}

// ---- responses

double rx_cic_curve(double c, bool rate_12k) {
    // The argument is the offset as a fraction of the output rate, and the sign does not matter.
    // The result is a correction that Response::shape() divides by: at 0.5 the sinc term is about
    // 9.56, and the second term brings it to 7.65 with rate_12k or 9.46 without.
    c = std::fabs(c);
    const double K = rate_12k ? 45.625 : 41.5667, a = rate_12k ? -1.9134 : -0.1003;
    if (c == 0) return 1 + a * std::exp(-0.5 * K);
    double sn = std::sin(M_PI * c) / (M_PI * c);
    return 1 / std::pow(sn, 5) + a * std::exp((c - 0.5) * K);
}

double wf_cic_table(double d) {
    // Zero needs its own case, as sin(0) / 0 is undefined. The result is about 1 at the centre and
    // 0.5 * (1 + 9.56 - 1.31), about 4.6, at the band edge.
    d = std::fabs(d);
    double sn = d == 0 ? 1 : std::sin(M_PI * d) / (M_PI * d);
    return 0.5 * (1 + std::pow(sn, -5) - 1.3137 * std::exp(44.8742 * (d - 0.5)));
}

Response Response::flat(double fs) {
    Response r;
    r.fs = fs;
    return r;
}

Response Response::receiver(double fs) {
    Response r;
    r.kind = Receiver;
    r.fs = fs;
    r.rate_12k = std::fabs(fs / AUDIO_RATE_NOMINAL - 1) < 1e-3;
    return r;
}

Response Response::waterfall(double adc_clock, int decim) {
    if (decim <= 1) return flat(adc_clock);
    Response r;
    r.kind = Waterfall;
    r.fs = adc_clock / decim;
    // The decimator keeps as many of its grown bits as hold the noise at its undecimated RMS.
    static const double gain = r.noise_gain();
    // The gain is computed once and shared, since this shape depends on neither the clock nor
    // decim. The scale cancels both losses: power proportional to clock / decim, times decim /
    // gain, times the filter's gain, is back to the full clock's power.
    r.scale = std::sqrt(decim / gain);
    return r;
}

// c is in cycles per output sample. The result leaves out scale and is zero from half the sample
// rate outwards.
double Response::shape(double c) const {
    double ac = std::fabs(c);
    if (ac >= 0.5) return 0;
    switch (kind) {
        case Flat: return 1;
        case Receiver: {
            if (ac <= RX_PASS_EDGE) return 1 / rx_cic_curve(ac, rate_12k);
            // A raised-cosine fall from the compensated span to nothing at the band edge.
            double t = (ac - RX_PASS_EDGE) / (0.5 - RX_PASS_EDGE);
            // At the pass edge t is 0 and this equals the branch above, so the two meet without a
            // step; at 0.5 it reaches zero.
            return 0.5 * (1 + std::cos(M_PI * t)) / rx_cic_curve(RX_PASS_EDGE, rate_12k);
        }
        case Waterfall: return 1 / wf_cic_table(ac);
    }
    return 0;
}

// The share of white noise power that passes: the mean of the squared shape at the midpoints of
// 4096 equal slices of the band.
double Response::noise_gain() const {
    const int n = 4096;
    double sum = 0;
    for (int i = 0; i < n; i++) {
        double v = shape((i + 0.5) / n - 0.5);
        sum += v * v;
    }
    return sum / n;
}

// ---- noise shaping: white noise through an FIR with the response, by overlap-save

namespace {
std::mutex plan_mutex;  // FFTW's planner is not thread-safe
}

// design() must come before add(). A transform of 1024 holds 512 old and 512 new samples, and a
// filter of 513 taps leaves exactly 1024 - 513 + 1 = 512 outputs free of wrap-around.
class Shaper {
  public:
    static constexpr int B = 512, N = 2 * B;
    Shaper() : x_(N), h_(N), out_(B) {
        std::lock_guard<std::mutex> g(plan_mutex);
        // Both plans are tied to the storage of x_, so that vector must not be resized or swapped
        // later.
        auto *p = reinterpret_cast<fftwf_complex *>(x_.data());
        fwd_ = fftwf_plan_dft_1d(N, p, p, FFTW_FORWARD, FFTW_ESTIMATE);
        inv_ = fftwf_plan_dft_1d(N, p, p, FFTW_BACKWARD, FFTW_ESTIMATE);
    }
    ~Shaper() {
        std::lock_guard<std::mutex> g(plan_mutex);
        fftwf_destroy_plan(fwd_);
        fftwf_destroy_plan(inv_);
    }
    // The response's shape (scale apart) as B + 1 taps, windowed; designed again only
    // when the shape changes.
    void design(const Response &r, Noise &noise) {
        // Only what alters the shape enters the key. Level and scale reach add() through sigma, so
        // a change of gain keeps the filter and its running noise.
        int key = r.kind * 2 + (r.rate_12k ? 1 : 0);
        if (key == key_) return;
        key_ = key;
        // The shape is real and even, so its impulse response is too.
        for (int k = 0; k < N; k++) x_[k] = (float) r.shape((k < N / 2 ? k : k - N) / (double) N);
        fftwf_execute(inv_);
        std::vector<double> h(B / 2 + 1);
        for (int m = 0; m <= B / 2; m++) h[m] = x_[m].real() / N;
        std::fill(x_.begin(), x_.end(), cf32(0, 0));
        for (int j = 0; j <= B; j++) {
            // A Blackman window, zero at both ends. The taps are moved by B / 2 to start at index
            // 0, which delays the output by 256 samples; for noise that has no effect.
            double w = 0.42 - 0.5 * std::cos(2 * M_PI * j / B) + 0.08 * std::cos(4 * M_PI * j / B);
            x_[j] = (float) (h[std::abs(j - B / 2)] * w / N);  // 1/N for the unscaled inverse
        }
        fftwf_execute(fwd_);
        h_ = x_;
        // A history of noise already, so that the first block has its full level.
        for (int i = 0; i < B; i++) x_[i] = noise.gauss(1);
        // Marks the output as used up, so the next add() computes a block with the new filter.
        pos_ = B;
    }
    // Adds n samples of shaped noise (sigma per component before shaping).
    void add(int n, float sigma, Noise &noise, cf32 *out) {
        // Unused output stays for the next call, so calls of any length continue one noise stream.
        while (n > 0) {
            if (pos_ == B) block(noise);
            int m = std::min(n, B - pos_);
            for (int i = 0; i < m; i++) out[i] += out_[pos_ + i] * sigma;
            pos_ += m;
            out += m;
            n -= m;
        }
    }

  private:
    void block(Noise &noise) {
        // x_ holds the previous block's input in its first half; unit noise, scaled on output.
        for (int i = 0; i < B; i++) x_[B + i] = noise.gauss(1);
        // The transform overwrites x_, so the new input is saved first; it becomes the history
        // half of the next block.
        std::copy(x_.begin() + B, x_.end(), in_prev_.begin());
        fftwf_execute(fwd_);
        for (int k = 0; k < N; k++) x_[k] *= h_[k];
        fftwf_execute(inv_);
        // The first half mixes in wrapped-around samples and is dropped; the second half is the
        // true convolution.
        std::copy(x_.begin() + B, x_.end(), out_.begin());
        std::copy(in_prev_.begin(), in_prev_.end(), x_.begin());
        pos_ = 0;
    }
    std::vector<cf32> x_, h_, out_;
    std::array<cf32, B> in_prev_{};
    fftwf_plan fwd_, inv_;
    int key_ = -1;
    int pos_ = B;
};

// ---- narrow signals in a wide band, summed as spectra

namespace {
// Rounds towards minus infinity, for b > 0, where plain division rounds towards zero:
// floor_div(-1, 256) is -1, not 0.
s64 floor_div(s64 a, s64 b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
}  // namespace

// Frames of N samples, a quarter frame apart, each holding every signal under a periodic
// 4-term Blackman-Harris window; such windows a quarter apart add to 4 a0, so the frames
// overlap-add back to the signals. A signal whose envelope barely moves within a frame is
// its envelope at the frame's centre times the window's spectrum moved to its frequency:
// 2L+1 bins, as the rest of that spectrum lies below -92 dB. One inverse FFT per quarter
// frame then costs less than mixing each of many signals at every sample.
class Synth {
  public:
    static constexpr int N = 1024, H = N / 4, L = 5, W = 2 * L + 1;
    struct Item {
        const Source *s;
        double off;  // from the band's centre (Hz)
        double g;    // level through the response, times the gain
    };
    Synth() : X_(N), y_(N) {
        // Unit phasors for the offsets -8 to 8, the 11 kernel bins widened by 3 on each side for
        // the window's terms.
        for (int q = 0; q < W + 6; q++) tw_[q] = std::polar(1.0, -TWO_PI * (q - (L + 3)) / N);
        std::lock_guard<std::mutex> g(plan_mutex);
        fftwf_complex *x = reinterpret_cast<fftwf_complex *>(X_.data()), *y = reinterpret_cast<fftwf_complex *>(y_.data());
        plan_ = fftwf_plan_dft_1d(N, x, y, FFTW_BACKWARD, FFTW_ESTIMATE);
    }
    ~Synth() {
        std::lock_guard<std::mutex> g(plan_mutex);
        fftwf_destroy_plan(plan_);
    }
    // The envelope must be flat within a frame (an eighth of a bin keeps its droop under
    // 0.05 dB) and the window's bins must stay clear of the band's edge.
    static bool fits(double off, double half_bw, double fs) {
        // With fs at 12000 Hz a bin is about 11.7 Hz, so only signals up to about 1.5 Hz to either
        // side qualify.
        const double bin = fs / N;
        return half_bw <= bin / 8 && std::fabs(off) / bin + L + 1 < N / 2;
    }
    std::vector<Item> items;

    void render(double fs, s64 n0, int n, cf32 *out) {
        static constexpr double a0 = 0.35875, a1 = 0.48829, a2 = 0.14128, a3 = 0.01168;
        // The window's own spectrum: each cosine term splits into halves one, two or three bins to
        // either side, with the signs of the window's terms.
        static constexpr double c[7] = {-a3 / 2, a2 / 2, -a1 / 2, a0, -a1 / 2, a2 / 2, -a3 / 2};
        // Every frame that touches the block. For n0 = 0 and n = 256 these are -3 to 0, and each
        // sample lies in four. Frames start at absolute multiples of H, so neighbouring blocks
        // compute the same frames and their parts add up.
        const s64 k0 = floor_div(n0 - N, H) + 1, k1 = floor_div(n0 + n - 1, H);
        const int F = (int) (k1 - k0 + 1), S = (int) items.size();
        kern_.resize((size_t) S * W);
        bin_.resize(S);
        env_.resize((size_t) S * F);
        ph_.resize(S);
        rot_.resize(S);
        // The 1 / N cancels the height of D, as the inverse transform is unscaled; the 1 / (4 a0)
        // cancels the sum of the overlapping windows.
        const double unit = 1.0 / (N * 4 * a0);
        for (int i = 0; i < S; i++) {
            const Item &it = items[i];
            // The offset in bins, split into the nearest bin and a remainder of at most half. 1000
            // Hz at 12000 is 85.33, giving b0 = 85 and d = 0.33.
            const double nu = it.off * N / fs;
            const int b0 = (int) std::lround(nu);
            const double d = nu - b0;
            bin_[i] = b0;
            // The rectangular window's spectrum at j - d for j = -(L+3)..L+3.
            std::complex<double> D[W + 6];
            // At a whole bin the closed form is 0 / 0; its limit is N in the middle and 0
            // elsewhere.
            if (std::fabs(d) < 1e-9) {
                for (int q = 0; q < W + 6; q++) D[q] = q == L + 3 ? N : 0;
            } else {
                // The sum of N rotating phasors as a geometric series. Its numerator is the same
                // for every bin, because whole-bin shifts complete full turns over the frame.
                const std::complex<double> num = 1.0 - std::polar(1.0, TWO_PI * d), z = std::polar(1.0, TWO_PI * d / N);
                for (int q = 0; q < W + 6; q++) {
                    // num / (1 - e^(-2 pi i (q - L - 3 - d) / N)), written out.
                    const double tr = tw_[q].real(), ti = tw_[q].imag();
                    const double dr = 1 - (tr * z.real() - ti * z.imag()), di = -(tr * z.imag() + ti * z.real());
                    const double m = 1 / (dr * dr + di * di);
                    D[q] = std::complex<double>((num.real() * dr + num.imag() * di) * m, (num.imag() * dr - num.real() * di) * m);
                }
            }
            // Convolves D with the seven window terms. j - m + 6 runs from 0 to 16, which is why D
            // has W + 6 entries.
            for (int j = 0; j < W; j++) {
                std::complex<double> k = 0;
                for (int m = 0; m < 7; m++) k += c[m] * D[j - m + 6];
                kern_[(size_t) i * W + j] = std::complex<float>(k * (unit * it.g));
            }
            // One envelope value per frame, taken at the frame's centre and spaced by H samples.
            it.s->envelope_block(((double) (k0 * H) + N / 2) / fs, H / fs, F, &env_[(size_t) i * F]);
            // The carrier phase refers to the frame's first sample, the transform's time origin.
            // Whole cycles are dropped in long double so that large sample numbers do not cost
            // phase accuracy.
            long double cyc = (long double) it.off * (long double) (k0 * H) / (long double) fs;
            ph_[i] = std::polar(1.0, TWO_PI * (double) (cyc - floorl(cyc)));
            rot_[i] = std::polar(1.0, TWO_PI * std::fmod(it.off * H / fs, 1.0));
        }
        // Plain arithmetic below: std::complex's products check for NaNs on every use.
        float *X = reinterpret_cast<float *>(X_.data());
        for (int f = 0; f < F; f++) {
            std::fill(X_.begin(), X_.end(), cf32(0, 0));
            for (int i = 0; i < S; i++) {
                double pr = ph_[i].real(), pi = ph_[i].imag();
                const cf32 e = env_[(size_t) i * F + f];
                const float ar = (float) (pr * e.real() - pi * e.imag()), ai = (float) (pr * e.imag() + pi * e.real());
                const float *k = reinterpret_cast<const float *>(&kern_[(size_t) i * W]);
                // Negative frequencies wrap to the upper half of the transform: bin -8 becomes
                // 1016. N must be a power of two for the mask.
                const int b = (bin_[i] - L) & (N - 1);
                for (int j = 0; j < W; j++) {
                    float *x = X + 2 * ((b + j) & (N - 1));
                    x[0] += ar * k[2 * j] - ai * k[2 * j + 1];
                    x[1] += ar * k[2 * j + 1] + ai * k[2 * j];
                }
                const double rr = rot_[i].real(), ri = rot_[i].imag(), t = pr * rr - pi * ri;
                pi = pr * ri + pi * rr;
                pr = t;
                if ((f & 15) == 15) {
                    const double m = 1 / std::sqrt(pr * pr + pi * pi);
                    pr *= m, pi *= m;
                }
                ph_[i] = std::complex<double>(pr, pi);
            }
            fftwf_execute(plan_);
            // The frame's start within the output, negative when it began earlier. m0 and m1 keep
            // only the part inside: a frame starting at -768 contributes from its sample 768.
            const s64 base = (k0 + f) * H - n0;
            const int m0 = (int) std::max<s64>(0, -base), m1 = (int) std::min<s64>(N, n - base);
            float *o = reinterpret_cast<float *>(out + base);
            const float *y = reinterpret_cast<const float *>(y_.data());
            typedef float v4f __attribute__((vector_size(16)));
            int m = 2 * m0;
            // Two complex samples at a time. memcpy lets the vectors work on buffers without
            // 16-byte alignment.
            for (; m + 4 <= 2 * m1; m += 4) {
                v4f a, b;
                memcpy(&a, o + m, 16), memcpy(&b, y + m, 16);
                a += b;
                memcpy(o + m, &a, 16);
            }
            for (; m < 2 * m1; m++) o[m] += y[m];
        }
    }

  private:
    std::vector<cf32> X_, y_;
    std::vector<cf32> kern_, env_;
    std::vector<int> bin_;
    std::vector<std::complex<double>> ph_, rot_;
    std::complex<double> tw_[W + 6];
    fftwf_plan plan_;
};

// Defined after Shaper and Synth, so that their destructors are known where the scratch is
// destroyed.
RenderScratch::RenderScratch() = default;
RenderScratch::~RenderScratch() = default;
void RenderScratch::prepare() {
    if (!shaper) shaper = std::make_unique<Shaper>();
}

// ---- rendering

namespace {
// One phasor at `off` Hz of amplitude `amp`, added to out[0..n), phase from sample n0.
void add_tone(double off, double fs, s64 n0, int n, cf32 amp, cf32 *out) {
    // Starting from the absolute sample number makes the tone continue across blocks without any
    // stored phase.
    long double cyc = (long double) off * (long double) n0 / (long double) fs;
    double frac = (double) (cyc - floorl(cyc));
    std::complex<double> ph = std::polar(1.0, TWO_PI * frac) * std::complex<double>(amp);
    const std::complex<double> rot = std::polar(1.0, TWO_PI * off / fs);
    double pr = ph.real(), pi = ph.imag();
    const double rr = rot.real(), ri = rot.imag();
    const double mag = std::abs(amp);
    for (int i = 0; i < n; i++) {
        out[i] += cf32((float) pr, (float) pi);
        double t = pr * rr - pi * ri;
        pi = pr * ri + pi * rr;
        pr = t;
        if ((i & 63) == 63) {
            double a = mag / std::sqrt(pr * pr + pi * pi);
            pr *= a;
            pi *= a;
        }
    }
}

// Mixer: phasors kept in double for eight samples side by side, each advanced by rot^8 with a
// plain complex multiply, so the lanes do not wait on each other; in vectors of four (an AVX2
// clone chosen at run time on x86-64). out[i] += e[i] ph rot^i, interleaved re/im.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default"), optimize("O3")))
#else
__attribute__((optimize("O3")))
#endif
void mix(float *o, const float *e, int n, std::complex<double> ph, std::complex<double> rot,
         std::complex<double> rot8) {
    typedef double v4d __attribute__((vector_size(32)));
    typedef float v4f __attribute__((vector_size(16)));
    v4d pr[2], pi[2];
    {
        // Lane j starts at ph times rot^j, so the eight lanes cover eight neighbouring samples.
        std::complex<double> p = ph;
        for (int j = 0; j < 8; j++, p *= rot) pr[j >> 2][j & 3] = p.real(), pi[j >> 2][j & 3] = p.imag();
    }
    const v4d rr = {rot8.real(), rot8.real(), rot8.real(), rot8.real()};
    const v4d ri = {rot8.imag(), rot8.imag(), rot8.imag(), rot8.imag()};
    int i = 0;
    for (int g = 0; i + 8 <= n; i += 8, g++) {
        for (int h = 0; h < 2; h++) {
            float *oo = o + 2 * (i + 4 * h);
            const float *ee = e + 2 * (i + 4 * h);
            v4f e0, e1, o0, o1;
            memcpy(&e0, ee, 16), memcpy(&e1, ee + 4, 16), memcpy(&o0, oo, 16), memcpy(&o1, oo + 4, 16);
            // Separates real from imaginary parts for the multiply; the shuffles below interleave
            // them again.
            const v4f a = __builtin_shufflevector(e0, e1, 0, 2, 4, 6), b = __builtin_shufflevector(e0, e1, 1, 3, 5, 7);
            const v4f fr = __builtin_convertvector(pr[h], v4f), fi = __builtin_convertvector(pi[h], v4f);
            const v4f re = a * fr - b * fi, im = a * fi + b * fr;
            o0 += __builtin_shufflevector(re, im, 0, 4, 1, 5);
            o1 += __builtin_shufflevector(re, im, 2, 6, 3, 7);
            memcpy(oo, &o0, 16), memcpy(oo + 4, &o1, 16);
            const v4d t = pr[h] * rr - pi[h] * ri;
            pi[h] = pr[h] * ri + pi[h] * rr;
            pr[h] = t;
        }
        // Every 64 samples the phasors return to length 1. The starting phasor must therefore have
        // unit length too; level belongs in the envelope.
        if ((g & 7) == 7) {
            for (int h = 0; h < 2; h++) {
                const v4d m = pr[h] * pr[h] + pi[h] * pi[h];
                for (int j = 0; j < 4; j++) {
                    const double a = 1.0 / std::sqrt(m[j]);
                    pr[h][j] *= a;
                    pi[h][j] *= a;
                }
            }
        }
    }
    // The lanes have already advanced past the full groups, so lane j is the phasor for the first
    // leftover sample plus j.
    for (int j = 0; i < n; i++, j++) {  // the last few samples, from the lanes' phasors
        const float fr = (float) pr[j >> 2][j & 3], fi = (float) pi[j >> 2][j & 3], a = e[2 * i], b = e[2 * i + 1];
        o[2 * i] += a * fr - b * fi;
        o[2 * i + 1] += a * fi + b * fr;
    }
}

float *o_ptr(cf32 *p) { return reinterpret_cast<float *>(p); }

// A source through its complex envelope, mixed to `off` and scaled by `g`.
// With `resp`, the envelope is the sum of the source's lines, each at its level through
// the response (for signals the response does not treat evenly).
void add_envelope(const Source &s, double off, double fs, s64 n0, int n, double g, RenderScratch &scratch,
                  cf32 *out, const Response *resp = nullptr) {
    long double cyc = (long double) off * (long double) n0 / (long double) fs;
    double frac = (double) (cyc - floorl(cyc));
    std::complex<double> ph = std::polar(1.0, TWO_PI * frac);
    const std::complex<double> rot = std::polar(1.0, TWO_PI * off / fs);

    // Samples between envelope points. A rate of 0 means a constant envelope, so one segment spans
    // the block. The two extra points ensure that the last segment has a right-hand neighbour: n =
    // 1000 and K = 4 give 252.
    int K = s.env_rate > 0 ? std::max(1, (int) (fs / s.env_rate)) : n;
    int ne = n / K + 2;
    if ((int) scratch.env.size() < ne) scratch.env.resize(ne);
    cf32 *env = scratch.env.data();
    if (!resp) {
        s.envelope_block((double) n0 / fs, (double) K / fs, ne, env);
        for (int m = 0; m < ne; m++) env[m] *= (float) g;
    } else {
        std::fill(env, env + ne, cf32(0, 0));
        // Each line turns at its offset from the carrier only, as mix() adds the carrier's own
        // rotation. The response is taken at the line's place in the band, off + l.off_hz.
        for (const Line &l : s.lines) {
            double a = resp->amplitude(off + l.off_hz);
            // A line outside the band has no level and must not fold back into it.
            if (a <= 0) continue;
            long double lc = (long double) l.off_hz * (long double) n0 / (long double) fs;
            std::complex<double> z = std::polar(1.0, TWO_PI * (double) (lc - floorl(lc))) *
                                     std::complex<double>(l.amp) * (a * g);
            const std::complex<double> w = std::polar(1.0, TWO_PI * l.off_hz * K / fs);
            for (int m = 0; m < ne; m++) {
                env[m] += cf32((float) z.real(), (float) z.imag());
                z *= w;
            }
        }
    }

    // The envelope at every sample, interpolated linearly between its points (K samples apart).
    if ((int) scratch.full.size() < n) scratch.full.resize(n);
    float *e = reinterpret_cast<float *>(scratch.full.data());
    const float inv = 1.0f / (float) K;
    // Each segment starts from its own point, so rounding in the slope does not build up over the
    // block. The last one may be shorter than K.
    for (int m = 0, i0 = 0; i0 < n; m++, i0 += K) {
        const float er = env[m].real(), ei = env[m].imag();
        const float dr = (env[m + 1].real() - er) * inv, di = (env[m + 1].imag() - ei) * inv;
        const int len = std::min(K, n - i0);
        float *q = e + 2 * i0;
        typedef float v4f __attribute__((vector_size(16)));
        const v4f base = {er, ei, er, ei}, step = {dr, di, dr, di}, two = {2, 2, 2, 2};
        v4f jj = {0, 0, 1, 1};
        int j = 0;
        for (; j + 2 <= len; j += 2, jj += two) {
            const v4f v = base + step * jj;
            memcpy(q + 2 * j, &v, sizeof v);
        }
        for (; j < len; j++) q[2 * j] = er + dr * (float) j, q[2 * j + 1] = ei + di * (float) j;
    }

    // rot^8 comes from the reduced angle and not from repeated products, which would add their
    // rounding to every group.
    mix(o_ptr(out), e, n, ph, rot, std::polar(1.0, TWO_PI * std::fmod(off * 8 / fs, 1.0)));
}
}  // namespace

// Adds n samples to out without clearing it. fc is the centre of the band and n0 the absolute
// number of the first sample; for a continuous signal the next call passes n0 + n with the same
// scratch and noise.
void render(const Scene &scene, double fc, const Response &resp, s64 n0, int n, double gain, Noise &noise,
            RenderScratch &scratch, cf32 *out) {
    if (n <= 0) return;
    const double fs = resp.fs;
    // Density times rate is the total noise power, and half of it goes to each component. The
    // scale is applied here because the shaper filters with the bare shape.
    float sigma = (float) (std::sqrt(scene.noise_density() * fs / 2) * gain * resp.scale);
    if (sigma > 0) {
        if (resp.kind == Response::Flat) {
            noise.add_gauss(out, n, sigma);
        } else {
            scratch.prepare();
            scratch.shaper->design(resp, noise);
            scratch.shaper->add(n, sigma, noise, out);
        }
    }

    const auto &src = scene.sources;
    // A source can reach into the band although its carrier lies outside, hence the margin of the
    // widest one. The exact test for each source follows in the loop.
    const double lo_f = fc - fs / 2 - scene.max_half_bw, hi_f = fc + fs / 2 + scene.max_half_bw;
    auto lo = std::lower_bound(src.begin(), src.end(), lo_f, [](const Source &s, double f) { return s.freq_hz < f; });
    // Where the response is the same across the whole signal (within 0.02 dB), its
    // envelope is enough.
    auto even = [&](const Source &s, double off, double a0) {
        // Besides a level response at both edges, the whole signal must lie inside the band. The
        // order matters: a0 > 0 is established before the divisions.
        return std::fabs(off) + s.half_bw < fs / 2 && a0 > 0 &&
               std::fabs(resp.amplitude(off - s.half_bw) / a0 - 1) < 2e-3 &&
               std::fabs(resp.amplitude(off + s.half_bw) / a0 - 1) < 2e-3;
    };
    // Summed as spectra only when enough signals fit to repay the transforms; which ones do
    // depends on the tuning alone, so consecutive blocks join seamlessly.
    constexpr size_t SYNTH_MIN = 8;
    Synth *synth = nullptr;
    if (scratch.freq_domain) {
        if (!scratch.synth) scratch.synth = std::make_unique<Synth>();
        synth = scratch.synth.get();
        // The scratch outlives the call, so the list of the last block has to go first.
        synth->items.clear();
        for (auto it = lo; it != src.end() && it->freq_hz <= hi_f; ++it) {
            const double off = it->freq_hz - fc, a0 = resp.amplitude(off);
            if (Synth::fits(off, it->half_bw, fs) && even(*it, off, a0)) synth->items.push_back({&*it, off, a0 * gain});
        }
        // A null pointer tells the loop below that no source has been drawn yet; with fewer than
        // eight, each is mixed on its own.
        if (synth->items.size() < SYNTH_MIN) synth = nullptr;
        else synth->render(fs, n0, n, out);
    }
    for (auto it = lo; it != src.end() && it->freq_hz <= hi_f; ++it) {
        const Source &s = *it;
        const double off = s.freq_hz - fc;
        if (off + s.half_bw <= -fs / 2 || off - s.half_bw >= fs / 2) continue;
        const double a0 = resp.amplitude(off);
        const bool ev = even(s, off, a0);
        // Must be the same test as the one that filled the list: a difference would draw a source
        // twice or not at all.
        if (synth && ev && Synth::fits(off, s.half_bw, fs)) continue;
        if (!s.lines.empty() && !ev) {
            // With at least two samples per envelope point, summing the lines at the points is the
            // cheaper way; below that, each line is drawn as a tone at the full rate.
            if (s.env_rate > 0 && fs >= 2 * s.env_rate) {
                // Lines far apart in samples: summed at the envelope's points, then mixed.
                add_envelope(s, off, fs, n0, n, gain, scratch, out, &resp);
            } else {
                for (const Line &l : s.lines) {
                    double a = resp.amplitude(off + l.off_hz);
                    if (a > 0) add_tone(off + l.off_hz, fs, n0, n, l.amp * (float) (a * gain), out);
                }
            }
        } else if (a0 > 0) {
            // Keyed and recorded signals: the response at the carrier.
            add_envelope(s, off, fs, n0, n, a0 * gain, scratch, out);
        }
    }
}

}  // namespace sim
