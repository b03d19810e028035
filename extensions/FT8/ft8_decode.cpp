// Candidate decoding: likelihoods from the map, LDPC, CRC, then SNR and erasure of the signal.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "extensions/FT8/ft8_core.h"

namespace {
inline float db_of(uint8_t v) {
    return 0.5f * v - 120.0f;
}

// Symbol block `block` at the candidate's sub-steps and bin, or null outside the map.
const uint8_t *symbol_mag(const ft8_waterfall_t *wf, const ft8_candidate_t *cand, int block, int freq_sub) {
    if (block < 0 || block >= wf->num_blocks) return nullptr;
    return wf->mag + (size_t) block * wf->block_stride + (cand->time_sub * wf->freq_osr + freq_sub) * wf->num_bins +
           cand->freq_offset;
}

float max2(float a, float b) {
    return a > b ? a : b;
}
float max4(float a, float b, float c, float d) {
    return max2(max2(a, b), max2(c, d));
}
inline float metric_of(uint8_t v) {
    return db_of(v);
}
inline float power_of(uint8_t v) {
    return v ? exp10f(0.1f * db_of(v)) : 0.0f;
}
}  // namespace

// Signal over noise in 2500 Hz from linear powers: the sent tone's mean power against the
// noise beside the signal (two tone spacings below its lowest and above its highest tone,
// the quieter side, so that a neighbour on one side does not count). The other tones of the
// frame are no noise reference: the analysis window spans three symbols, so the neighbouring
// symbols' tones leak into them.
float ft8_snr_2500(const ft8_waterfall_t *wf, const ft8_candidate_t *cand, const uint8_t *tones) {
    bool ft8 = wf->protocol == FTX_PROTOCOL_FT8;
    int nn = ft8 ? FT8_NN : FT4_NN, n_tones = ft8 ? 8 : 4;
    double sig = 0, lo = 0, hi = 0;
    int count = 0, n_lo = 0, n_hi = 0;
    for (int i = 0; i < nn; i++) {
        const uint8_t *p = symbol_mag(wf, cand, cand->time_offset + i, cand->freq_sub);
        if (!p) continue;
        sig += power_of(p[tones[i]]);
        count++;
        for (int k = 2; k <= 3; k++) {
            if (cand->freq_offset - k >= 0) lo += power_of(p[-k]), n_lo++;
            if (cand->freq_offset + n_tones - 1 + k < wf->num_bins) hi += power_of(p[n_tones - 1 + k]), n_hi++;
        }
    }
    if (!count || (!n_lo && !n_hi)) return -30.0f;
    double noise = std::min(n_lo ? lo / n_lo : 1e30, n_hi ? hi / n_hi : 1e30);
    double ratio = noise > 0 ? sig / count / noise - 1 : 1e3;
    // A bin's noise and a tone's power pass the same window: the ratio holds in one tone spacing.
    float bw = ft8 ? 6.25f : 20.833f;
    return 10.0f * log10f((float) std::max(ratio, 1e-3)) + 10.0f * log10f(bw / 2500.0f);
}

void ft8_extract_likelihood(const ft8_waterfall_t *wf, const ft8_candidate_t *cand, float llr[FTX_LDPC_N]) {
    bool ft8 = wf->protocol == FTX_PROTOCOL_FT8;
    if (ft8) {
        for (int k = 0; k < FT8_ND; k++) {
            int sym = k + (k < 29 ? 7 : 14);
            const uint8_t *p = symbol_mag(wf, cand, cand->time_offset + sym, cand->freq_sub);
            float *b = llr + 3 * k;
            if (!p) {
                b[0] = b[1] = b[2] = 0;
                continue;
            }
            float g[8];
            for (int j = 0; j < 8; j++) g[j] = metric_of(p[kFt8Gray[j]]);
            b[0] = max4(g[4], g[5], g[6], g[7]) - max4(g[0], g[1], g[2], g[3]);
            b[1] = max4(g[2], g[3], g[6], g[7]) - max4(g[0], g[1], g[4], g[5]);
            b[2] = max4(g[1], g[3], g[5], g[7]) - max4(g[0], g[2], g[4], g[6]);
        }
    } else {
        for (int k = 0; k < FT4_ND; k++) {
            int sym = k + (k <= 28 ? 5 : k < 58 ? 9 : 13);
            const uint8_t *p = symbol_mag(wf, cand, cand->time_offset + sym, cand->freq_sub);
            float *b = llr + 2 * k;
            if (!p) {
                b[0] = b[1] = 0;
                continue;
            }
            float g[4];
            for (int j = 0; j < 4; j++) g[j] = metric_of(p[kFt4Gray[j]]);
            b[0] = max2(g[2], g[3]) - max2(g[0], g[1]);
            b[1] = max2(g[1], g[3]) - max2(g[0], g[2]);
        }
    }
    ft8_normalize_llr(llr);
}

void ft8_normalize_llr(float llr[FTX_LDPC_N]) {
    float sum = 0, sum2 = 0;
    for (int i = 0; i < FTX_LDPC_N; i++) sum += llr[i], sum2 += llr[i] * llr[i];
    float variance = (sum2 - sum * sum / FTX_LDPC_N) / FTX_LDPC_N;
    float norm = variance > 0 ? sqrtf(24.0f / variance) : 0.0f;
    for (int i = 0; i < FTX_LDPC_N; i++) llr[i] *= norm;
}

// Pairs of flips among the 30 least reliable message bits (435 words) on top of the single flips.
constexpr int kOsdDepth = 30;

bool ft8_decode_llr(const float llr[FTX_LDPC_N], int max_iterations, int osd_max_checks, int protocol,
                    uint8_t bits[FTX_LDPC_N], ft8_decode_status_t *status) {
    *status = {};
    status->ldpc_errors = ft8_bp_decode(llr, max_iterations, bits);
    if (status->ldpc_errors > osd_max_checks) return false;
    if (status->ldpc_errors > 0) {
        int pattern;
        if (!ft8_osd_decode(llr, kOsdDepth, bits, &pattern)) return false;
        status->osd = true;
    }
    if (!ft8_check_crc(bits)) return false;
    status->crc_ok = true;
    for (int i = 0; i < FTX_LDPC_N; i++) status->hard_errors += bits[i] != (llr[i] > 0);
    // Noise decodes that pass the CRC start at 31 such bits (FT8) and 29 (FT4, whose
    // likelihoods are spread over fewer tones); real ones reach 30 and 29 at the margin.
    int max_hard = protocol == FTX_PROTOCOL_FT8 ? 30 : 28;
    return !status->osd || status->hard_errors <= max_hard;
}

bool ft8_decode_candidate(ft8_monitor_t *mon, const ft8_candidate_t *cand, int max_iterations,
                          ft8_message_t *msg, ft8_decode_status_t *status) {
    float llr[FTX_LDPC_N];
    uint8_t bits[FTX_LDPC_N];
    ft8_extract_likelihood(&mon->wf, cand, llr);
    if (!ft8_decode_llr(llr, max_iterations, 25, mon->protocol, bits, status)) return false;
    ft8_finish_decode(mon, cand, bits, msg);
    return true;
}

void ft8_finish_decode(ft8_monitor_t *mon, const ft8_candidate_t *cand, const uint8_t bits[FTX_LDPC_N],
                       ft8_message_t *msg) {
    ft8_waterfall_t *wf = &mon->wf;
    bool ft8 = wf->protocol == FTX_PROTOCOL_FT8;
    uint8_t a91[12] = {};
    for (int i = 0; i < FTX_LDPC_K; i++)
        if (bits[i]) a91[i / 8] |= (uint8_t) (0x80 >> (i % 8));
    msg->hash = (uint16_t) (((a91[9] & 7) << 11) | (a91[10] << 3) | (a91[11] >> 5));
    memcpy(msg->payload, a91, 10);
    msg->payload[9] &= 0xf8;
    if (!ft8)
        for (int i = 0; i < 10; i++) msg->payload[i] ^= kFt4Scramble[i];

    uint8_t tones[FT4_NN];
    int nn = ft8 ? FT8_NN : FT4_NN, n_tones = ft8 ? 8 : 4;
    if (ft8)
        ft8_encode_tones(msg->payload, tones);
    else
        ft4_encode_tones(msg->payload, tones);

    msg->snr = 2 * (ft8_snr_2500(wf, cand, tones) + 22.0f);
    for (int f = 0; f < wf->freq_osr; f++) {
        float sum = 0;
        int count = 0;
        for (int i = 0; i < nn; i++) {
            const uint8_t *p = symbol_mag(wf, cand, cand->time_offset + i, f);
            if (!p) continue;
            float noise = 100000;
            for (int t = 0; t < n_tones; t++)
                if (t != tones[i]) noise = std::min(noise, db_of(p[t]));
            sum += db_of(p[tones[i]]) - noise;
            count++;
        }
        float snr_f = count ? sum / count : 0;
        for (int i = 0; i < nn; i++) {
            uint8_t *p = (uint8_t *) symbol_mag(wf, cand, cand->time_offset + i, f);
            if (!p) continue;
            int v = (int) (p[tones[i]] - 240 - 2 * snr_f);
            p[tones[i]] = (uint8_t) std::max(0, v);
        }
    }
}

void ft8_encode_tones(const uint8_t payload[10], uint8_t tones[FT8_NN]) {
    uint8_t a91[12], code[FTX_LDPC_N];
    ft8_add_crc(payload, a91);
    ft8_ldpc_encode(a91, code);
    for (int i = 0; i < 7; i++) tones[i] = tones[36 + i] = tones[72 + i] = kFt8Costas[i];
    for (int k = 0; k < FT8_ND; k++) {
        int v = code[3 * k] << 2 | code[3 * k + 1] << 1 | code[3 * k + 2];
        tones[k + (k < 29 ? 7 : 14)] = kFt8Gray[v];
    }
}

void ft4_encode_tones(const uint8_t payload[10], uint8_t tones[FT4_NN]) {
    uint8_t scrambled[10], a91[12], code[FTX_LDPC_N];
    for (int i = 0; i < 10; i++) scrambled[i] = payload[i] ^ kFt4Scramble[i];
    ft8_add_crc(scrambled, a91);
    ft8_ldpc_encode(a91, code);
    tones[0] = tones[104] = 0;
    static const int costas_at[4] = {1, 34, 67, 100};
    for (int m = 0; m < 4; m++)
        for (int i = 0; i < 4; i++) tones[costas_at[m] + i] = kFt4Costas[m][i];
    for (int k = 0; k < FT4_ND; k++) {
        int v = code[2 * k] << 1 | code[2 * k + 1];
        tones[k + (k <= 28 ? 5 : k < 58 ? 9 : 13)] = kFt4Gray[v];
    }
}
