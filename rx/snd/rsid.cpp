/*
 * Searches a channel's audio for mode announcements. Each block is resampled and appended to
 * samples; every 512 samples a windowed transform of 2048 yields one history row of strongest-tone
 * numbers, and fifteen alternate rows are compared with the codewords at each start bin. The
 * primary table is used until the escape code is found, then the secondary one until a hit or a
 * timeout. A hit is passed to report and followed by rsid_reset. One of the init functions has to
 * run before rsid_receive.
 */
#include "rx/snd/rsid.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "rx/ext/ext.h"
#include "rx/dsp/dsp_prims.h"
#include "rx/mode.h"
#include "rx/snd/snd.h"
#include "support/audio_rate.h"
#include "support/fft_rigor.h"
#include "support/log.h"
#include "support/timer.h"

// clang-format off
const rsid_code_t rsid_primary[RSID_NPRIMARY + 1] = {
    {263, "EOT", false}, {6, "ESCAPE", true}, {1, "BPSK31", false}, {110, "QPSK31", false}, {2, "BPSK63", false},
    {3, "QPSK63", false}, {4, "BPSK125", false}, {5, "QPSK125", false}, {126, "BPSK250", false},
    {127, "QPSK250", false}, {173, "BPSK500", false}, {183, "PSK125R", false}, {186, "PSK250R", false},
    {187, "PSK500R", false}, {7, "PSKFEC31", true}, {8, "PSK10", true}, {9, "MT63_500_LG", false},
    {10, "MT63_500_ST", false}, {11, "MT63_500_VST", true}, {12, "MT63_1000_LG", false}, {13, "MT63_1000_ST", false},
    {14, "MT63_1000_VST", true}, {15, "MT63_2000_LG", false}, {17, "MT63_2000_ST", false},
    {18, "MT63_2000_VST", true}, {19, "PSKAM10", true}, {20, "PSKAM31", true}, {21, "PSKAM50", true},
    {22, "PSK63F", false}, {23, "PSK220F", true}, {24, "CHIP64", true}, {25, "CHIP128", true}, {26, "CW", false},
    {27, "CCW_OOK_12", true}, {28, "CCW_OOK_24", true}, {29, "CCW_OOK_48", true}, {30, "CCW_FSK_12", true},
    {31, "CCW_FSK_24", true}, {33, "CCW_FSK_48", true}, {34, "PACTOR1_FEC", true}, {113, "PACKET_110", true},
    {35, "PACKET_300", true}, {36, "PACKET_1200", true}, {37, "RTTY_ASCII_7", false}, {38, "RTTY_ASCII_8", false},
    {39, "RTTY_45", false}, {40, "RTTY_50", false}, {41, "RTTY_75", false}, {42, "AMTOR_FEC", true},
    {43, "THROB_1", false}, {44, "THROB_2", false}, {45, "THROB_4", false}, {46, "THROBX_1", false},
    {47, "THROBX_2", false}, {146, "THROBX_4", false}, {204, "CONTESTIA_4_125", false},
    {55, "CONTESTIA_4_250", false}, {54, "CONTESTIA_4_500", false}, {255, "CONTESTIA_4_1000", false},
    {254, "CONTESTIA_4_2000", false}, {169, "CONTESTIA_8_125", false}, {49, "CONTESTIA_8_250", false},
    {52, "CONTESTIA_8_500", false}, {117, "CONTESTIA_8_1000", false}, {247, "CONTESTIA_8_2000", false},
    {275, "CONTESTIA_16_250", false}, {50, "CONTESTIA_16_500", false}, {53, "CONTESTIA_16_1000", false},
    {259, "CONTESTIA_16_2000", false}, {51, "CONTESTIA_32_1000", false}, {201, "CONTESTIA_32_2000", false},
    {194, "CONTESTIA_64_500", false}, {193, "CONTESTIA_64_1000", false}, {191, "CONTESTIA_64_2000", false},
    {56, "VOICE", true}, {60, "MFSK8", false}, {57, "MFSK16", false}, {147, "MFSK32", false}, {148, "MFSK11", false},
    {152, "MFSK22", false}, {61, "RTTYM_8_250", true}, {62, "RTTYM_16_500", true}, {63, "RTTYM_32_1000", true},
    {65, "RTTYM_8_500", true}, {66, "RTTYM_16_1000", true}, {67, "RTTYM_4_500", true}, {68, "RTTYM_4_250", true},
    {119, "RTTYM_8_1000", true}, {170, "RTTYM_8_125", true}, {203, "OLIVIA_4_125", false},
    {75, "OLIVIA_4_250", false}, {74, "OLIVIA_4_500", false}, {229, "OLIVIA_4_1000", false},
    {238, "OLIVIA_4_2000", false}, {163, "OLIVIA_8_125", false}, {69, "OLIVIA_8_250", false},
    {72, "OLIVIA_8_500", false}, {116, "OLIVIA_8_1000", false}, {214, "OLIVIA_8_2000", false},
    {70, "OLIVIA_16_500", false}, {73, "OLIVIA_16_1000", false}, {234, "OLIVIA_16_2000", false},
    {71, "OLIVIA_32_1000", false}, {221, "OLIVIA_32_2000", false}, {211, "OLIVIA_64_2000", false}, {76, "PAX", true},
    {77, "PAX2", true}, {78, "DOMINOF", true}, {79, "FAX", true}, {81, "SSTV", true}, {84, "DOMINOEX_4", false},
    {85, "DOMINOEX_5", false}, {86, "DOMINOEX_8", false}, {87, "DOMINOEX_11", false}, {88, "DOMINOEX_16", false},
    {90, "DOMINOEX_22", false}, {92, "DOMINOEX_4_FEC", false}, {93, "DOMINOEX_5_FEC", false},
    {97, "DOMINOEX_8_FEC", false}, {98, "DOMINOEX_11_FEC", false}, {99, "DOMINOEX_16_FEC", false},
    {101, "DOMINOEX_22_FEC", false}, {104, "FELD_HELL", false}, {105, "PSK_HELL", true}, {106, "HELL_80", false},
    {107, "FM_HELL_105", false}, {108, "FM_HELL_245", false}, {114, "MODE_141A", true}, {123, "DTMF", true},
    {125, "ALE400", true}, {131, "FDMDV", true}, {132, "JT65_A", true}, {134, "JT65_B", true}, {135, "JT65_C", true},
    {136, "THOR_4", false}, {137, "THOR_8", false}, {138, "THOR_16", false}, {139, "THOR_5", false},
    {143, "THOR_11", false}, {145, "THOR_22", false}, {153, "CALL_ID", true}, {155, "PACKET_PSK1200", true},
    {156, "PACKET_PSK250", true}, {159, "PACKET_PSK63", true}, {172, "MODE_188_110A_8N1", true}, {0, "NONE", false},
};
const rsid_code_t rsid_secondary[RSID_NSECONDARY + 1] = {
    {450, "PSK63RX4", false}, {457, "PSK63RX5", false}, {458, "PSK63RX10", false}, {460, "PSK63RX20", false},
    {462, "PSK63RX32", false}, {467, "PSK125RX4", false}, {497, "PSK125RX5", false}, {513, "PSK125RX10", false},
    {519, "PSK125X12", false}, {522, "PSK125RX12", false}, {527, "PSK125RX16", false}, {529, "PSK250RX2", false},
    {533, "PSK250RX3", false}, {539, "PSK250RX5", false}, {541, "PSK250X6", false}, {545, "PSK250RX6", false},
    {551, "PSK250RX7", false}, {553, "PSK500RX2", false}, {558, "PSK500RX3", false}, {564, "PSK500RX4", false},
    {566, "PSK500X2", false}, {569, "PSK500X4", false}, {570, "PSK1000", false}, {580, "PSK1000R", false},
    {587, "PSK1000X2", false}, {595, "PSK1000RX2", false}, {604, "PSK800RX2", false}, {610, "PSK800X2", false},
    {620, "MFSK64", false}, {625, "MFSK128", false}, {639, "THOR25x4", false}, {649, "THOR50x1", false},
    {653, "THOR50x2", false}, {658, "THOR100", false}, {2119, "THOR32", false}, {2156, "THOR44", false},
    {2157, "THOR56", false}, {662, "DOMINOEX_44", false}, {681, "DOMINOEX_88", false}, {687, "MFSK31", false},
    {691, "DOMINOEX_MICRO", false}, {693, "THOR_MICRO", false}, {1026, "MFSK64L", false}, {1029, "MFSK128L", false},
    {1066, "PSK8P125", false}, {1071, "PSK8P250", false}, {1076, "PSK8P500", false}, {1047, "PSK8P1000", false},
    {1037, "PSK8P125F", false}, {1038, "PSK8P250F", false}, {1043, "PSK8P500F", false}, {1078, "PSK8P1000F", false},
    {1058, "PSK8P1200F", false}, {1239, "PSK8P125FL", false}, {2052, "PSK8P250FL", false}, {2053, "OFDM500F", false},
    {2094, "OFDM7F0F", false}, {1171, "IFKP", false}, {0, "NONE2", false},
};
// clang-format on

rsid_t rsid_inst[16];

namespace {

// GF(16) with the field polynomial x^4 + x^3 + 1.
u1_t gf_mul(u1_t a, u1_t b) {
    u1_t p = 0;
    for (int i = 0; i < 4; i++) {
        if (b & 1) p ^= a;
        b >>= 1;
        a <<= 1;
        // Bit 4 stands for x^4, which the polynomial replaces by x^3 + 1: the XOR with 0x19 folds
        // it back and keeps a within four bits. For 8 times 2, a goes from 16 to 9, and the
        // product is 9.
        if (a & 0x10) a ^= 0x19;
    }
    return p & 15;
}

// Codewords filed by the value of their first and of their second symbol.
struct code_index_t {
    u1_t n[2][16];
    // Sized for the larger table, so even codes that all shared one symbol value would fit, and
    // 145 stays within the range of the u1_t entries and counts.
    u1_t code[2][16][RSID_NPRIMARY];
};
code_index_t index_primary, index_secondary;

void index_codes(code_index_t *ix, const u1_t (*codes)[RSID_NSYM], int ncodes) {
    memset(ix, 0, sizeof(*ix));
    for (int c = 0; c < ncodes; c++)
        for (int s = 0; s < 2; s++) {
            u1_t v = codes[c][s];
            ix->code[s][v][ix->n[s][v]++] = (u1_t) c;
        }
}

// Without a snd_t the audio counts as not reversed. The mode is read at each call, so a switch to
// or from lower sideband takes effect at the next search.
bool reversed(const rsid_t *r) { return r->snd && (mode_flags(r->snd->mode) & MODE_LSB); }

void build_tables(rsid_t *r) {
    for (int i = 0; i < RSID_FFT; i++) r->window[i] = (float) (0.54 - 0.46 * cos(2 * M_PI * i / RSID_FFT));
    for (int i = 0; i < RSID_NPRIMARY; i++) rsid_encode(rsid_primary[i].code, r->codes_primary[i]);
    for (int i = 0; i < RSID_NSECONDARY; i++) rsid_encode(rsid_secondary[i].code, r->codes_secondary[i]);
    static std::once_flag indexed;  // the same for every channel
    std::call_once(indexed, [r] {
        index_codes(&index_primary, r->codes_primary, RSID_NPRIMARY);
        index_codes(&index_secondary, r->codes_secondary, RSID_NSECONDARY);
    });
    r->tables_built = true;
}

void build_plan(rsid_t *r) {
    fft_planner_thread_safe();
    // Input and spectrum side by side: an in-place plan would allocate on every execute.
    r->fft_buf = (fftwf_complex *) fftwf_malloc(sizeof(fftwf_complex) * RSID_FFT * 2);
    // Planning can overwrite its arrays, and FFTW_DESTROY_INPUT lets each execute do the same to
    // the input, so search has to refill the whole input half before every transform.
    r->plan = fftwf_plan_dft_1d(RSID_FFT, r->fft_buf, r->fft_buf + RSID_FFT, FFTW_FORWARD,
                                fft_plan_rigor() | FFTW_DESTROY_INPUT);
    r->built = true;
}

// Per start bin t, the index of the strongest of the tones t, t+2, ..., t+30 (the first
// of equals).
void tone_buckets(rsid_t *r, int *row) {
    int lo = reversed(r) ? 1024 - 992 : 3;
    // The last start bin is 961, whose top tone lies at 961 + 30 = 991. Entries outside the range
    // keep the zeros that search has put in the row.
    for (int t = lo; t <= 961; t++) {
        const float *s = r->spectrum + t;
        int best = 0;
        float mx = s[0];
        for (int k = 1; k < RSID_NTONES; k++)
            if (s[2 * k] > mx) mx = s[2 * k], best = k;
        // The index, 0 to 15, serves directly as a GF(16) symbol. In silence, with all bins equal,
        // it is 0.
        row[t] = best;
    }
}

void report(rsid_t *r, const rsid_code_t *row, int j) {
    bool rev = reversed(r);
    // Flipped index i holds bin 1023 - i, so tones at j to j + 30 come from bins 1023 - j down to
    // 993 - j, and the last of these is the lowest.
    int bin = rev ? 993 - j : j;
    // Half a bin below the middle of the 30-bin span: j = 100, not reversed, gives 114.5 x 5.3833
    // = 616.4 Hz.
    double f = (bin + 15 - 0.5) * RSID_BIN_HZ;
    char msg[64];
    if (!row || !row->name) {
        snprintf(msg, sizeof(msg), "RSID: code %d unknown", row ? row->code : -1);
        chan_printf(r->rx_chan, "RSID: %s\n", msg);
    } else if (row->unimplemented) {
        // Only logged: name, freq and time still describe the previous detection.
        snprintf(msg, sizeof(msg), "RSID: %s unimplemented", row->name);
        chan_printf(r->rx_chan, "RSID: %s\n", msg);
    } else {
        chan_printf(r->rx_chan, "RSID: %s @ %0.1f Hz\n", row->name, f);
        snprintf(r->name, sizeof(r->name), "%s", row->name);
        r->freq = f;
        r->time = (u64) utc_time();
    }
}

void search(rsid_t *r) {
    bool rev = reversed(r);
    r->bin_hi = 992;
    r->bin_lo = rev ? 1024 - r->bin_hi : 3;
    fftwf_complex *b = r->fft_buf;
    for (int i = 0; i < RSID_FFT; i++) {
        b[i][0] = r->samples[i] * r->window[i];
        b[i][1] = 0;
    }
    fftwf_execute(r->plan);
    b += RSID_FFT;
    const float scale = 1.0f / 262144.0f;
    for (int n = 0; n < RSID_BINS; n++) {
        float p = (b[n][0] * b[n][0] + b[n][1] * b[n][1]) * scale;
        // Lower sideband turns the tone order round; filling the spectrum backwards lets one
        // ascending comparison serve both cases.
        r->spectrum[rev ? RSID_BINS - 1 - n : n] = p;
    }
    memmove(r->history[0], r->history[1], sizeof(r->history[0]) * (RSID_NHIST - 1));
    int *row = r->history[RSID_NHIST - 1];
    memset(row, 0, sizeof(r->history[0]));
    tone_buckets(r, row);

    bool secondary = r->secondary_timer > 0;
    const u1_t(*codes)[RSID_NSYM] = secondary ? r->codes_secondary : r->codes_primary;
    // The symbols a codeword is compared with, per start bin side by side: the rows of the
    // history are 4 KiB apart.
    u1_t(*cols)[RSID_NSYM + 1] = r->cols;
    for (int k = 0; k < RSID_NSYM; k++) {
        // A symbol lasts two hops, so the fifteen symbols are in rows 1, 3, ..., 29. The even rows
        // become odd ones at the next hop, so both half-symbol alignments are tried.
        const int *h = r->history[1 + 2 * k];
        for (int j = r->bin_lo; j < r->bin_hi - 30; j++) cols[j][k] = (u1_t) h[j];
    }
    // Within distance 1 a codeword agrees with the bins in its first or its second symbol:
    // only the codewords filed under those two symbol values are compared. The smallest
    // distance wins, then the first code of the table, then the lowest bin.
    const code_index_t &ix = secondary ? index_secondary : index_primary;
    // Starting one above the limit makes a distance of 2 lose: it is not smaller than best, and
    // the tie rule needs a best_code already set.
    int best = r->max_distance + 1, best_code = -1, best_j = 0;
    auto consider = [&](int c, int j, const u1_t *col) {
        const u1_t *cw = codes[c];
        int d = 0;
        for (int k = 0; k < RSID_NSYM && d <= best; k++) d += cw[k] != col[k];
        // Bins are visited upwards, and an equal distance wins only with a lower table index:
        // index 3 at bin 200 displaces index 7 at bin 40, but index 3 at bin 300 then changes
        // nothing.
        if (d < best || (d == best && best_code >= 0 && c < best_code)) best = d, best_code = c, best_j = j;
    };
    for (int j = r->bin_lo; j < r->bin_hi - 30; j++) {
        const u1_t *col = cols[j];
        for (int i = 0; i < ix.n[0][col[0]]; i++) consider(ix.code[0][col[0]][i], j, col);
        for (int i = 0; i < ix.n[1][col[1]]; i++) {
            int c = ix.code[1][col[1]][i];
            // A code that also agrees in the first symbol has been compared by the loop above.
            if (codes[c][0] != col[0]) consider(c, j, col);
        }
    }
    if (best > r->max_distance) best_code = -1;
    if (secondary)
        r->found_secondary = best_code >= 0;
    else
        r->found_primary = best_code >= 0;
    if (best_code < 0) return;
    const rsid_code_t *tab = secondary ? rsid_secondary : rsid_primary;
    if (!secondary && tab[best_code].code == RSID_ESCAPE) {
        // The return skips rsid_reset, which would set the timer back to zero and end the wait for
        // the secondary code.
        r->secondary_timer = RSID_SECONDARY_WAIT;
        return;
    }
    report(r, &tab[best_code], best_j);
    // Clears the history, so that the burst just reported cannot match again at the next hop.
    rsid_reset(r);
}

}  // namespace

// Takes the code's three nibbles as polynomial coefficients, the highest nibble in s[0], and
// multiplies by (x + k) for the twelve k of gen. Those are successive powers of 2 in the field, so
// two different 12-bit codes differ in at least 13 of the 15 symbols. Code 263 (0x107) starts as
// 1, 0, 7.
void rsid_encode(int code, u1_t s[RSID_NSYM]) {
    memset(s, 0, RSID_NSYM);
    s[0] = (u1_t) ((code >> 8) & 15);
    s[1] = (u1_t) ((code >> 4) & 15);
    s[2] = (u1_t) (code & 15);
    static const u1_t gen[] = {2, 4, 8, 9, 11, 15, 7, 14, 5, 10, 13, 3};
    for (u1_t k : gen) {
        // Runs downwards because s[j] needs the value s[j - 1] had before this factor. For code 1
        // and k = 2 the first pass turns s[2] = 1 into s[2] = 2 and s[3] = 1.
        for (int j = RSID_NSYM - 1; j >= 1; j--) s[j] = s[j - 1] ^ gf_mul(s[j], k);
        s[0] = gf_mul(s[0], k);
    }
}

// Forgets the signal but keeps name, freq and time. The zeroed history reads as all-zero symbols;
// a nonzero code has at least 13 nonzero symbols, so the empty history cannot match one.
void rsid_reset(rsid_t *r) {
    r->secondary_timer = 0;
    // Half a window of zeros counts as received, so the first search comes after 1024 further
    // samples instead of 2048.
    r->fill = RSID_FFT / 2;
    r->max_distance = 1;
    r->found_primary = r->found_secondary = 0;
    memset(r->samples, 0, sizeof(r->samples));
    memset(r->spectrum, 0, sizeof(r->spectrum));
    memset(r->history, 0, sizeof(r->history));
}

void rsid_init_rate(rsid_t *r, int rx_chan, int block_size, double rate) {
    // Made at the first use, not at static initialisation (before the planner is made
    // thread-safe); the plan waits for the first block, so that a listener's start costs no
    // planning while the detector is off.
    if (!r->tables_built) build_tables(r);
    r->rx_chan = rx_chan;
    r->snd = rx_chan >= 0 && rx_chan < N_CHANS_MAX ? &snd_inst[rx_chan] : nullptr;
    r->audio_rate = rate > 0 ? rate : AUDIO_RATE_NOMINAL;
    // Output per input sample: at 12000 Hz, 11025 / 12000 = 0.91875, or about 470 samples from a
    // block of 512.
    r->resampler.InitWithRatio(block_size, (float) (RSID_RATE / r->audio_rate));
    // rsid_receive fills RSID_BLOCK entries of in, so block_size has to be that value.
    r->in.assign(r->resampler.GetInputBlockSize(), 0.0f);
    r->out.assign(r->resampler.GetOutputBlockSize(), 0.0f);
    r->resampler.Reset();
    r->bin_lo = 3;
    r->bin_hi = 992;
    r->time = 0;
    chan_printf(rx_chan, "RSID: init\n");
    rsid_reset(r);
}

void rsid_init(rsid_t *r, int rx_chan, int block_size) {
    rsid_init_rate(r, rx_chan, block_size, ext_sample_rate(rx_chan));
}

void rsid_prepare(rsid_t *r) {
    if (!r->built) build_plan(r);
}

void rsid_receive(rsid_t *r, int n, const s2_t *samples) {
    if (n != RSID_BLOCK) panic("len");
    if (!r->built) build_plan(r);
    if (r->secondary_timer > 0) {
        // The wait is counted in audio, not by the clock: at 12000 Hz each block takes off 0.0427
        // s, so the 2.508 s run out at the 59th block.
        r->secondary_timer -= RSID_BLOCK / r->audio_rate;
        if (r->secondary_timer <= 0) {
            chan_printf(r->rx_chan, "RSID: Secondary timed out\n");
            rsid_reset(r);
        }
    }
    for (int i = 0; i < n; i++) r->in[i] = samples[i] * (1.0f / 32768.0f);
    r->resampler.Resample(r->in, r->out);
    int m = (int) r->out.size();
    if (r->fill + m > RSID_SAMPLES) m = RSID_SAMPLES - r->fill;  // never at rates above 11025 / 2
    memcpy(r->samples + r->fill, r->out.data(), sizeof(float) * m);
    r->fill += m;
    // With fill at 2040, 470 new samples make 2510: one search, then 1998 remain. After a
    // detection rsid_reset has put fill at 1024, so the subtraction leaves 512 and the loop ends.
    while (r->fill >= RSID_FFT) {
        search(r);
        memmove(r->samples, r->samples + RSID_HOP, sizeof(float) * (RSID_SAMPLES - RSID_HOP));
        r->fill -= RSID_HOP;
    }
}
