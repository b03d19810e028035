/*
 * Sets up a channel's audio state and does the byte-level work around it: frame headers, sample
 * packing, the down-converter's phase increment and a rate-limited debug spectrum. The packing
 * functions take everything through their arguments, while snd_spectrum_send works on the
 * channel's entry in snd_inst. snd_defaults clears a whole entry, so it belongs before the
 * commands that fill it.
 */
#include "rx/snd/snd.h"

#include "support/log.h"
#include "rx/dsp/demod/sam.h"
#include "rx/send_msg.h"
#include "support/timer.h"

snd_t snd_inst[N_CHANS_MAX];

void snd_defaults(snd_t *s) {
    memset(s, 0, sizeof(*s));
    // A first tune command with an ordinary frequency thus counts as a change and programs the
    // down-converter.
    s->freq_kHz = -1;
    s->mode = -1;
    s->agc = s->agc_p = 1;
    s->thresh = s->thresh_p = -90;
    s->decay = s->decay_p = 50;
    s->compression = 1;
    // The carrier is a constant in the synchronous modes' output: without the DC blocker it takes
    // most of the headroom and thumps on every retune. A listener who wants it sends the option
    // value without that bit.
    s->sam_param = SAM_PARAM_DC;
    s->squelch_open_seq = (u32) -1;
    memcpy(s->out_mono.id, "SND", 3);
    memcpy(s->out_iq.id, "SND", 3);
}

void snd_frame_header(u1_t *f, u1_t flags, u32 seq, float smeter_dBm) {
    f[0] = 'S';
    f[1] = 'N';
    f[2] = 'D';
    f[3] = flags;
    f[4] = (u1_t) seq;
    f[5] = (u1_t) (seq >> 8);
    f[6] = (u1_t) (seq >> 16);
    f[7] = (u1_t) (seq >> 24);
    u2_t sm = snd_smeter_value(smeter_dBm);
    f[8] = (u1_t) (sm >> 8);
    f[9] = (u1_t) sm;
}

void snd_store_pcm(u1_t *out, const s2_t *in, int n, bool little) {
    for (int i = 0; i < n; i++) {
        u2_t v = (u2_t) in[i];
        out[2 * i + (little ? 0 : 1)] = (u1_t) v;
        out[2 * i + (little ? 1 : 0)] = (u1_t) (v >> 8);
    }
}

void snd_store_iq(u1_t *out, const float *iq, int n_pairs, bool little) {
    for (int i = 0; i < 2 * n_pairs; i++) {
        u2_t v = (u2_t) snd_f2s16(iq[i]);
        out[2 * i + (little ? 0 : 1)] = (u1_t) v;
        out[2 * i + (little ? 1 : 0)] = (u1_t) (v >> 8);
    }
}

u64 snd_phase_inc(double f_hz, double adc_clock) {
    if (!(adc_clock > 0) || !std::isfinite(f_hz)) return 0;
    // The result is a 48-bit fraction of the clock: a quarter of it gives 2^46.
    double p = std::round(f_hz / adc_clock * 281474976710656.0);  // 2^48
    if (p < 0) p = 0;
    if (p >= 281474976710656.0) p = 281474976710655.0;
    return (u64) p;
}

u1_t snd_spectrum_byte(float re, bool sam_stereo) {
    double k = sam_stereo ? 7.10586113773167e-18 : 1.776465197167454e-08;
    double dB = 10.0 * std::log10((double) re * re * k + 1e-30);
    if (dB > 0) return 0xff;
    if (dB < -200) return 55;
    // The byte is dB - 1 modulo 256: -50 dB becomes 205. The floor of 55 is -201 in the same form.
    return (u1_t) (int) (dB - 1);
}

int snd_spectrum_send(int rx_chan, int, int, int, int n, TYPECPX *spectrum) {
    check(n == 1024 && "ns_out == FFT_WIDTH");
    snd_t *s = &snd_inst[rx_chan];
    u32 now = timer_ms();
    if (s->spectrum_last_ms != 0 && now - s->spectrum_last_ms < 125) return 0;
    // Adding 125 to the old mark, instead of taking now, keeps a late call from delaying the
    // frames after it.
    s->spectrum_last_ms = s->spectrum_last_ms == 0 ? now : s->spectrum_last_ms + 125;
    u1_t bytes[1024];
    for (int i = 0; i < 1024; i++) {
        // Swaps the halves, so that bin 0 lands at byte 512.
        int j = i < 512 ? i + 512 : i - 512;
        bytes[j] = snd_spectrum_byte(spectrum[i].re, s->sam_stereo);
    }
    snd_send_msg_data(rx_chan, false, 0, bytes, sizeof bytes);
    return 1;
}
